// Measures the game host's start-up against the smallest honest host of the same game
// (bench_bare_game_host: one window, one web view, default settings), runs interleaved (app,
// bare, app, bare ...): wall time from fork to the host asking its web view for the game's page
// (the app's trace event "page", the bare host's line "loading"), and to the demo page's
// "loaded" script message, and one
// second after it the host process's peak resident memory (VmHWM), the number of processes in
// its tree (host, WebKit network and web processes), their proportional memory (PSS) and the
// host process's thread count; medians and app / bare ratios at the end.
// Each run of either host uses a fresh temporary bundle copy and XDG folders, so every run is a
// first launch.
//   xvfb-run -a -s "-screen 0 1280x800x24 -noreset" build/bench/startup/bench_startup [RUNS]
// (-noreset: the display has no client between two runs, and a server that resets then refuses
// the next app its display)
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "support/Files.h"
#include "support/Process.h"
#include "support/app/AppProcess.h"

namespace fs = std::filesystem;
using namespace brimvale::e2e;
using namespace std::chrono_literals;

namespace {

long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

long pssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// Proportional set size of every live process in the group (shared libraries counted once),
// and how many processes that is.
std::pair<long, int> groupPssKiB(pid_t group) {
  long total = 0;
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && ::getpgid(pid) == group) {
      total += pssKiB(pid);
      ++count;
    }
  }
  ::closedir(proc);
  return {total, count};
}

// The process of `group` that runs `binary` (the group may be led by xvfb-run); 0 when none.
pid_t hostIn(pid_t group, const fs::path& binary) {
  std::error_code ec;
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || ::getpgid(pid) != group) continue;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical(binary, ec)) found = pid;
  }
  ::closedir(proc);
  return found;
}

struct Sample {
  double pageMs = 0, loadedMs = 0, hostMiB = 0, treeMiB = 0;
  int processes = 0, threads = 0;
};

// Measures a started host one second after its "loaded".
Sample measure(pid_t group, const fs::path& binary, double pageMs, double loadedMs) {
  std::this_thread::sleep_for(1s);  // let the page settle into its frame loop
  Sample s;
  s.pageMs = pageMs;
  s.loadedMs = loadedMs;
  pid_t host = hostIn(group, binary);
  s.hostMiB = statusKiB(host, "VmHWM:") / 1024.0;
  s.threads = static_cast<int>(statusKiB(host, "Threads:"));
  auto [kib, processes] = groupPssKiB(group);
  s.treeMiB = kib / 1024.0;
  s.processes = processes;
  return s;
}

std::optional<Sample> runApp(const fs::path& binary, const fs::path& bundle) {
  AppHome home(bundle);
  AppProcess app(binary, home);
  bool loaded = false;
  std::optional<double> pageMs;
  auto deadline = Clock::now() + 60s;
  while (!loaded && Clock::now() < deadline) {
    for (const auto& e : home.events()) {
      loaded = loaded || (e["event"] == "message" && e["name"] == "loaded");
      if (!pageMs && e["event"] == "page")
        pageMs = std::chrono::duration<double, std::milli>(Clock::now() - app.started()).count();
    }
    if (!loaded) std::this_thread::sleep_for(2ms);
  }
  if (!loaded) return std::nullopt;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - app.started()).count();
  Sample s = measure(app.pid(), binary, pageMs.value_or(ms), ms);
  app.stop();
  return s;
}

std::optional<Sample> runBare(const fs::path& binary, const fs::path& bundle) {
  // A first launch, as the app's: the engine's disk cache, the drivers' shader cache and the
  // media framework's plugin list of an earlier run would spare the bare host work the app does.
  AppHome home(bundle);
  fs::path output = home.console();
  brimvale::testing::ChildProcess::Options o;
  o.env = home.xdgEnvironment();
  o.argv = {binary.string(), (home.bundle() / "www").string()};
  o.output = o.errors = output;
  brimvale::testing::ChildProcess host(o);
  bool loaded = false;
  std::optional<double> pageMs;
  auto deadline = Clock::now() + 60s;
  while (!loaded && Clock::now() < deadline) {
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      loaded = loaded || line == "loaded";
      if (!pageMs && line == "loading")
        pageMs = std::chrono::duration<double, std::milli>(Clock::now() - host.started()).count();
    }
    if (!loaded) std::this_thread::sleep_for(2ms);
  }
  if (!loaded) return std::nullopt;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - host.started()).count();
  Sample s = measure(host.pid(), binary, pageMs.value_or(ms), ms);
  host.stop();
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print(const char* who, int run, const Sample& s) {
  std::printf(
      "run %d %-4s: page asked after %5.0f ms, loaded after %5.0f ms, %d processes, tree PSS %6.1f MiB, host peak RSS %6.1f MiB, "
      "host threads %d\n",
      run, who, s.pageMs, s.loadedMs, s.processes, s.treeMiB, s.hostMiB, s.threads);
  std::fflush(stdout);
}

template <class F>
double medianOf(const std::vector<Sample>& v, F field) {
  std::vector<double> values;
  for (const auto& s : v) values.push_back(field(s));
  return median(values);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!std::getenv("DISPLAY")) {
    std::cerr << "run under a display, e.g. xvfb-run -a -s \"-screen 0 1280x800x24 -noreset\" " << argv[0] << "\n";
    return 2;
  }
  fs::path binary = fs::path(BRIMVALE_BINARY_DIR) / "brimvale";
  fs::path bare = fs::path(BRIMVALE_BINARY_DIR) / "bench" / "startup" / "bench_bare_game_host";
  fs::path bundle = fs::path(BRIMVALE_SOURCE_DIR) / "bundle";
  std::vector<Sample> app, plain;
  for (int i = 0; i < runs; ++i) {
    auto a = runApp(binary, bundle);
    if (!a) {
      std::cerr << "run " << i + 1 << ": the app posted no \"loaded\" within 60 s\n";
      return 1;
    }
    print("app", i + 1, *a);
    app.push_back(*a);
    auto b = runBare(bare, bundle);
    if (!b) {
      std::cerr << "run " << i + 1 << ": the bare host saw no \"loaded\" within 60 s\n";
      return 1;
    }
    print("bare", i + 1, *b);
    plain.push_back(*b);
  }
  auto line = [&](const char* what, const char* unit, auto field) {
    double a = medianOf(app, field), b = medianOf(plain, field);
    std::printf("%-36s app %8.1f %-4s bare %8.1f %-4s app / bare %.2f\n", what, a, unit, b, unit, a / b);
  };
  std::printf("medians over %d runs each:\n", runs);
  line("start to the page asked", "ms", [](const Sample& s) { return s.pageMs; });
  line("page asked to \"loaded\"", "ms", [](const Sample& s) { return s.loadedMs - s.pageMs; });
  line("start to \"loaded\"", "ms", [](const Sample& s) { return s.loadedMs; });
  line("process tree PSS 1 s after \"loaded\"", "MiB", [](const Sample& s) { return s.treeMiB; });
  line("processes in the tree", "", [](const Sample& s) { return double(s.processes); });
  line("host peak RSS", "MiB", [](const Sample& s) { return s.hostMiB; });
  line("threads in the host process", "", [](const Sample& s) { return double(s.threads); });
  return 0;
}
