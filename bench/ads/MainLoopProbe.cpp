// Preloaded into the app by bench_ping_stall: a 1 ms timeout on GLib's default main context that
// writes each gap longer than 5 ms between its runs ("<monotonic µs at its end> <gap µs>") to the
// file named by BRIMVALE_MAIN_LOOP_PROBE. It acts only in a process named "brimvale" and takes
// itself out of the environment there, so the app's web processes run without it.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int gFile = -1;
gint64 gLast = 0;

gboolean tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  if (gLast && now - gLast > 5000) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld %lld\n", static_cast<long long>(now),
                                static_cast<long long>(now - gLast));
    if (n > 0 && ::write(gFile, line, static_cast<size_t>(n)) < 0) return G_SOURCE_REMOVE;
  }
  gLast = now;
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void startProbe() {
  if (std::strcmp(program_invocation_short_name, "brimvale") != 0) return;
  const char* file = std::getenv("BRIMVALE_MAIN_LOOP_PROBE");
  if (!file) return;
  gFile = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("BRIMVALE_MAIN_LOOP_PROBE");
  if (gFile >= 0) g_timeout_add(1, tick, nullptr);
}

}  // namespace
