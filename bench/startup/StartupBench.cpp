// Measures the game host's start-up: wall time from fork to the demo page's "loaded" script
// message (as the trace records it), the host process's peak resident memory (VmHWM), and the
// proportional memory (PSS) of its whole tree (host, WebKit network and web processes) one second
// after "loaded", over several runs; medians at the end.
// Each run uses a fresh temporary bundle copy and XDG folders, so every run is a first launch.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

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

// Proportional set size of every live process in the group: shared libraries counted once.
long groupPssKiB(pid_t group) {
  long total = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && ::getpgid(pid) == group) total += pssKiB(pid);
  }
  ::closedir(proc);
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!std::getenv("DISPLAY")) {
    std::cerr << "run under a display, e.g. xvfb-run -a -s \"-screen 0 1280x800x24\" " << argv[0] << "\n";
    return 2;
  }
  fs::path binary = fs::path(BRIMVALE_BINARY_DIR) / "brimvale";
  fs::path bundle = fs::path(BRIMVALE_SOURCE_DIR) / "bundle";
  std::vector<double> loadedMs, hostMiB, treeMiB;
  for (int i = 0; i < runs; ++i) {
    AppHome home(bundle);
    AppProcess app(binary, home);
    bool loaded = false;
    auto deadline = Clock::now() + 60s;
    while (!loaded && Clock::now() < deadline) {
      for (const auto& e : home.events()) loaded = loaded || (e["event"] == "message" && e["name"] == "loaded");
      if (!loaded) std::this_thread::sleep_for(2ms);
    }
    if (!loaded) {
      std::cerr << "run " << i + 1 << ": no \"loaded\" message within 60 s\n";
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - app.started()).count();
    std::this_thread::sleep_for(1s);  // let the page settle into its frame loop
    double host = statusKiB(app.pid(), "VmHWM:") / 1024.0;
    double tree = groupPssKiB(app.pid()) / 1024.0;
    app.stop();
    loadedMs.push_back(ms);
    hostMiB.push_back(host);
    treeMiB.push_back(tree);
    std::printf("run %d: loaded after %.0f ms, host peak RSS %.1f MiB, process tree PSS %.1f MiB\n", i + 1,
                ms, host, tree);
  }
  std::printf("median over %d runs: start to \"loaded\" %.0f ms; host peak RSS %.1f MiB; "
              "host + WebKit processes PSS 1 s after \"loaded\" %.1f MiB\n",
              runs, median(loadedMs), median(hostMiB), median(treeMiB));
  return 0;
}
