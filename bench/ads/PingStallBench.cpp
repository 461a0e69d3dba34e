// The main loop while a banner creative has the app ping 200 loopback host names ("httpTrack"),
// each answering 200 with 1 MiB: the real app (build/brimvale) with a main-loop probe preloaded
// (MainLoopProbe.cpp), a test ad host that serves the creative, and the ping targets.
//   stall: the longest gap between two runs of a 1 ms timeout on the app's main loop from the
//          first ping's arrival to one second after the last host had its ping; and over the
//          whole run (start-up, web processes and page loads included), for comparison;
//   quiet: the same over an equally long window that starts one second after that one, with the
//          banner on screen and nothing asked: what the machine's load alone does to the loop;
//   also the pings' span, the gaps over 16 ms in the window, and what the cache folder gained.
// The display gets a window manager's check window, as a desktop has (see WindowManagerCheck.h);
// "bare" leaves the display without one.
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bench/ads/bench_ping_stall [RUNS] [bare]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WindowManagerCheck.h"
#include "e2e/pings/PingFarm.h"
#include "foundation/UserDefaults.h"
#include "support/Ports.h"
#include "support/adhost/TestAdHost.h"
#include "support/app/AppProcess.h"

namespace {

using namespace brimvale;
using namespace std::chrono_literals;
using e2e::PingFarm;
namespace fs = std::filesystem;

constexpr const char* kDemoId = "com.vandoli.html5.Brimvale";
constexpr const char* kBannerUnit = "dv-unit-31415926/1618";

bool asked(testing::TestAdHost& host, const std::string& prefix) {
  for (const auto& r : host.requests())
    if (r.path.rfind(prefix, 0) == 0) return true;
  return false;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Run {
  double windowStallMs = 0, quietStallMs = 0, wholeStallMs = 0, spanMs = 0;
  int over16 = 0;
  std::size_t pinged = 0, gained = 0;
};

std::optional<Run> runOnce() {
  using namespace brimvale::e2e;
  PingFarm farm(200, 1u << 20);
  if (!farm.ok()) {
    std::printf("cannot listen on 127.0.0.2 to 127.0.0.201\n");
    return std::nullopt;
  }
  testing::TestAdHost host;
  const std::string path = "/creative/pings";
  host.answerAll([url = host.baseURL() + path](const testing::TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (!parameters || slot == parameters->end() || slot->second != foundation::Value(kBannerUnit))
      return testing::TestAdHost::Answer::invalid("only the banner");
    return testing::TestAdHost::Answer::url(url);
  });
  testing::TestAdHost::Reply creative;
  creative.headers = {{"x-vaza-refresh-rate", "600"}};
  creative.body = e2e::pingingCreative(farm, host.baseURL());
  host.serve(path, creative);

  AppHome home(fs::path(BRIMVALE_SOURCE_DIR) / "bundle");
  {
    foundation::UserDefaults defaults(home.defaultsFile(kDemoId));
    defaults.set("port", foundation::Value(testing::freePortInRange()));
    defaults.synchronize();
  }
  const fs::path probe = home.root() / "main-loop-gaps.txt";
  AppProcess app(fs::path(BRIMVALE_BINARY_DIR) / "brimvale", home,
                 {{"BRIMVALE_AD_SERVER_URL", host.baseURL()},
                  {"LD_PRELOAD", BRIMVALE_MAIN_LOOP_PROBE},
                  {"BRIMVALE_MAIN_LOOP_PROBE", probe.string()}});
  if (!waitUntil([&] { return asked(host, "/pinglog/started"); }, 60s)) {
    std::printf("the creative did not start\n");
    return std::nullopt;
  }
  const auto before = e2e::cacheEntries(home.cache() / "brimvale", kDemoId);
  const bool all = waitUntil([&] { return asked(host, "/pinglog/all-served"); }, 120s);
  std::this_thread::sleep_for(1s);
  if (auto window = farm.window()) std::this_thread::sleep_for(1500ms + (window->second - window->first));
  const auto after = e2e::cacheEntries(home.cache() / "brimvale", kDemoId);
  app.stop();

  Run run;
  run.pinged = farm.pinged();
  for (const auto& p : after) run.gained += !before.count(p);
  auto window = farm.window();
  if (!all || !window) {
    std::printf("only %zu of %zu hosts pinged\n", run.pinged, farm.size());
    return std::nullopt;
  }
  const auto micros = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  const long long first = micros(window->first), last = micros(window->second) + 1'000'000;
  run.spanMs = (micros(window->second) - micros(window->first)) / 1000.0;
  const long long quietFirst = last + 1'000'000, quietLast = quietFirst + (last - first);
  std::ifstream in(probe);
  long long at = 0, gap = 0;
  while (in >> at >> gap) {
    run.wholeStallMs = std::max(run.wholeStallMs, gap / 1000.0);
    // A gap counts in the window when any part of it lies there.
    if (at >= first && at - gap <= last) {
      run.windowStallMs = std::max(run.windowStallMs, gap / 1000.0);
      run.over16 += gap > 16'000;
    }
    if (at >= quietFirst && at - gap <= quietLast) run.quietStallMs = std::max(run.quietStallMs, gap / 1000.0);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::optional<bench::WindowManagerCheck> windowManager;
  if (!(argc > 2 && std::string(argv[2]) == "bare")) {
    windowManager.emplace();
    if (!windowManager->ok()) {
      std::printf("cannot open the X display\n");
      return 1;
    }
  }
  std::printf("display: %s\n", windowManager ? "a window manager's check window, as on a desktop" : "bare");
  double worst = 0;
  int completed = 0;
  for (int i = 0; i < runs; ++i) {
    auto run = runOnce();
    if (!run) continue;
    ++completed;
    worst = std::max(worst, run->windowStallMs);
    std::printf(
        "run %d: longest main-loop stall while pinging %.1f ms (%d over 16 ms), quiet %.1f ms, whole run %.1f ms; "
        "%zu hosts pinged in %.0f ms; cache folder gained %zu entries\n",
        i + 1, run->windowStallMs, run->over16, run->quietStallMs, run->wholeStallMs, run->pinged, run->spanMs,
        run->gained);
    std::fflush(stdout);
  }
  if (!completed) return 1;
  std::printf("longest main-loop stall while pinging, over %d runs: %.1f ms\n", completed, worst);
  return 0;
}
