#include "analytics/device/SystemSources.h"

#include <sys/random.h>

#include <glib.h>

namespace brimvale::analytics {

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

double nowSeconds() {
  return std::chrono::duration<double>(systemNow().time_since_epoch()).count();
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(systemNow().time_since_epoch()).count();
}

void randomBytes(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  // getrandom only returns short or fails with EINTR when a signal arrives; it blocks (once,
  // early at boot) until the kernel's pool is ready rather than giving weak bytes.
  while (got < length) {
    ssize_t n = getrandom(out + got, length - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

std::uint32_t random32() {
  std::uint32_t r = 0;
  randomBytes(&r, sizeof r);
  return r;
}

std::string randomUUID(bool upperCase) {
  // An identifier, not a secret: GLib's generator is good enough here.
  gchar* text = g_uuid_string_random();
  gchar* upper = upperCase ? g_ascii_strup(text, -1) : nullptr;
  std::string uuid = upper ? upper : text;
  g_free(upper);
  g_free(text);
  return uuid;
}

}  // namespace brimvale::analytics
