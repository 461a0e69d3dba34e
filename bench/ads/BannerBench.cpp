// The strip banner's cost.
//   load: time from DVABannerView::loadRequest to the banner's "received" (adViewDidReceiveAd),
//         with the real core page and a house creative in WebKitGTK, served by the house-ad host:
//         warm = a further load of a banner that has shown an ad (its web processes running),
//         once with the ad views' web-view cache off (as at an app's first launch) and once
//         with the capacity the house-ad host sets (2: a refresh takes a blank ad view that
//         the banner's earlier ad left, instead of making one); each in a fresh process;
//         cold = the first load in a fresh process (web processes started, core page loaded).
//   bare: the same house creative from the same host loaded by a bare WebKitGTK view (default
//         settings, in a window of the banner's size), load_uri to its load finishing; warm and
//         cold as above, interleaved with the banner's runs; the ratios banner / bare at the end.
//   warm, split: of each warm load, the part until the host has the request for the ad (for the
//         banner: its parameters, the core page's answer and the fetch's start; for the bare
//         view: the request for the creative) and the part after it (the answer, the load into
//         the view and, for the banner, its checks before "received").
//   memory: PSS of the whole app process tree (app, WebKit network and web processes) of the
//         real app with its house ads shown (banner and preloaded interstitial), against the
//         same app with ads off (a bundle with no house ads: every ad request is "no fill", so
//         no creative view loads; the hidden core page still does).
// Medians (and min / max) over the runs.
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bench/ads/bench_banner [WARM_RUNS] [COLD_RUNS] [MEMORY_RUNS]
#include <dirent.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adhost/HouseAdHost.h"
#include "ads/core/DVAApplication.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/request/DVABannerView.h"
#include "dispatch/Dispatch.h"
#include "support/Environment.h"
#include "support/app/AppProcess.h"
#include "uikit/ViewController.h"
#include "webkit/AdWebContext.h"

namespace {

using namespace brimvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* name, const char* unit, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-22s no runs completed\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-22s median %8.1f %s   min %8.1f   max %8.1f   (%zu runs)\n", name, median(v), unit, v.front(),
              v.back(), v.size());
}

struct Watcher : ads::DVABannerViewDelegate {
  int received = 0, failed = 0;
  std::optional<Clock::time_point> last;
  void adViewDidReceiveAd(ads::DVABannerView&) override {
    ++received;
    last = Clock::now();
  }
  void adViewDidFailToReceiveAdWithError(ads::DVABannerView&, const ads::DVARequestError& error) override {
    ++failed;
    std::fprintf(stderr, "the banner failed: %s\n", error.localizedDescription().value_or("").c_str());
  }
};

// When a host last had a request for an ad (the banner's decision or the bare view's creative),
// set on the server's threads.
struct AdRequestClock {
  std::atomic<Clock::rep> at{0};
  void install(adhost::HouseAdHost& host, std::string path) {
    host.setRequestHook([this, path = std::move(path)](const server::HttpRequest&, const std::string& seen) {
      if (seen == path) at = Clock::now().time_since_epoch().count();
      return std::optional<server::HttpResponse>();
    });
  }
  // Milliseconds from `start` to the request; nothing when none came after it.
  std::optional<double> since(Clock::time_point start) const {
    Clock::time_point t{Clock::duration(at.load())};
    if (t < start) return std::nullopt;
    return std::chrono::duration<double, std::milli>(t - start).count();
  }
};

// A banner as the app makes it, shown in a window, against a house-ad host; loads on demand.
// `webViewCache`: the web-view cache capacity stored before any ad view is made.
struct BannerRig {
  brimvale::testing::ScopedXdgHome home;  // the ad code's files stay out of the user's folders
  bool flagsSet;
  adhost::HouseAdHost host{{std::string(BRIMVALE_SOURCE_DIR) + "/adhost", std::string(BRIMVALE_SOURCE_DIR) + "/bundle/ads",
                            "https://portal.test/"}};
  std::shared_ptr<uikit::ViewController> controller = std::make_shared<uikit::ViewController>();
  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
  std::shared_ptr<ads::DVABannerView> banner;
  GtkWidget* window = nullptr;
  AdRequestClock asked;
  std::optional<double> lastAsk;  // of the last load: milliseconds until the host had the request

  explicit BannerRig(int webViewCache = 0) : flagsSet(storeWebViewCache(webViewCache)) {
    asked.install(host, "/vzs/decide");
    host.start();
    ads::DVASetAdServerBaseURL(host.baseURL());
    banner = ads::DVABannerView::initWithAdSize(ads::kDVAAdSizeBanner);
    banner->setAdUnitID("dv-unit-31415926/1618");
    banner->setRootViewController(controller);
    banner->setDelegate(watcher);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 50);
    gtk_container_add(GTK_CONTAINER(window), banner->widget());
    gtk_widget_show_all(window);
  }
  static bool storeWebViewCache(int capacity) {
    if (capacity > 0) ads::DVAFlagStore::standard().set("web_view_cache_max_capacity", std::to_string(capacity));
    return capacity > 0;
  }
  ~BannerRig() {
    gtk_container_remove(GTK_CONTAINER(window), banner->widget());
    banner.reset();
    gtk_widget_destroy(window);
    host.stop();
  }

  // Milliseconds from loadRequest to "received"; nothing when it failed or took over 15 s.
  std::optional<double> load() {
    ads::DVARequest request;
    request.setTestDevices({ads::kDVASimulatorID});
    int before = watcher->received, failedBefore = watcher->failed;
    auto start = Clock::now();
    banner->loadRequest(&request);
    bool done = dispatch::runMainUntil(
        [&] { return watcher->received > before || watcher->failed > failedBefore; }, 15s);
    if (!done || watcher->received == before) return std::nullopt;
    lastAsk = asked.since(start);
    return std::chrono::duration<double, std::milli>(*watcher->last - start).count();
  }
};

// A bare WebKitGTK view in a window of the banner's size, loading the house creative from a
// house-ad host of its own.
struct BareRig {
  adhost::HouseAdHost host{{std::string(BRIMVALE_SOURCE_DIR) + "/adhost", std::string(BRIMVALE_SOURCE_DIR) + "/bundle/ads",
                            "https://portal.test/"}};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool finished = false;
  AdRequestClock asked;
  std::optional<double> lastAsk;

  BareRig() {
    asked.install(host, "/vzs/creative");
    host.start();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 50);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<BareRig*>(data)->finished = true;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  }
  ~BareRig() {
    gtk_widget_destroy(window);
    host.stop();
  }

  // Milliseconds from load_uri to the load finishing; nothing when it took over 15 s.
  std::optional<double> load() {
    std::string url = host.baseURL() + "/vzs/creative?format=banner&sz=320x50&slot=bench";
    finished = false;
    auto start = Clock::now();
    webkit_web_view_load_uri(view, url.c_str());
    if (!dispatch::runMainUntil([&] { return finished; }, 15s)) return std::nullopt;
    lastAsk = asked.since(start);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

long pssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

// PSS of every live process in the group (the app started by AppProcess leads its own), and how
// many processes that is.
std::pair<long, int> groupPss(pid_t group) {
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

// Runs the app until its banner is "received" (ads on) or "failed" (no fill), lets it settle,
// and measures its tree. Nothing when the banner did neither within 60 s.
std::optional<std::pair<double, int>> appTreeMiB(bool adsOn) {
  using namespace brimvale::e2e;
  AppHome home(fs::path(BRIMVALE_SOURCE_DIR) / "bundle");
  if (!adsOn) fs::remove_all(home.bundle() / "ads");
  AppProcess app(fs::path(BRIMVALE_BINARY_DIR) / "brimvale", home, {{"BRIMVALE_AD_SERVER_URL", ""}});
  const char* wanted = adsOn ? "received" : "failed";
  auto bannerSaid = [&](const char* what) {
    for (const auto& e : home.events())
      if (e["event"] == "ad" && e["format"] == "banner" && e["what"] == what) return true;
    return false;
  };
  auto deadline = Clock::now() + 60s;
  while (!bannerSaid(wanted) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!bannerSaid(wanted)) return std::nullopt;
  std::this_thread::sleep_for(2500ms);  // the interstitial's preload and the pages settle
  auto [kib, processes] = groupPss(app.pid());
  app.stop();
  return std::pair(kib / 1024.0, processes);
}

// One cold load in this fresh process; prints its milliseconds.
template <class Rig>
int coldOnce() {
  Rig rig;
  auto ms = rig.load();
  if (!ms) return 1;
  std::printf("%.3f\n", *ms);
  std::fflush(stdout);
  return 0;
}

// Warm loads in this fresh process: a banner (with the given web-view cache capacity) and a
// bare view in turn, after one uncounted load each; prints "banner MS" and "bare MS" lines.
int warmLoads(int runs, int webViewCache) {
  BannerRig rig(webViewCache);
  BareRig bare;
  if (!rig.load() || !bare.load()) {
    std::fprintf(stderr, "the first load failed\n");
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    if (auto ms = rig.load()) {
      std::printf("banner %.3f\n", *ms);
      if (rig.lastAsk) std::printf("banner-asked %.3f %.3f\n", *rig.lastAsk, *ms - *rig.lastAsk);
    }
    if (auto ms = bare.load()) {
      std::printf("bare %.3f\n", *ms);
      if (bare.lastAsk) std::printf("bare-asked %.3f %.3f\n", *bare.lastAsk, *ms - *bare.lastAsk);
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The runs that load banners paint ad pages as the app does. Only they: the switch leaves its
  // variable in the environment, and the processes this one starts (those runs, the app) would
  // take it for a choice made before them.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--cold-once" || mode == "--warm") brimvale::webkit::prepareAdPaintingSwitch();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "needs a display (run under xvfb-run -a -s \"-screen 0 1280x800x24\")\n");
    return 1;
  }
  if (argc > 1 && std::string(argv[1]) == "--cold-once") return coldOnce<BannerRig>();
  if (argc > 1 && std::string(argv[1]) == "--bare-cold-once") return coldOnce<BareRig>();
  if (argc > 3 && std::string(argv[1]) == "--warm") return warmLoads(std::atoi(argv[2]), std::atoi(argv[3]));
  int warmRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  int coldRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  int memoryRuns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  // Warm: in a fresh process for each web-view cache capacity, one banner and one bare view
  // loading in turn; the first load of each is not counted.
  std::vector<double> bannerAsk, bannerRest, bareAsk, bareRest;  // warm, without the cache
  auto warmRun = [&](int capacity, std::vector<double>& banner, std::vector<double>& bareView) {
    std::string command = "'" + std::string(argv[0]) + "' --warm " + std::to_string(warmRuns) + " " +
                          std::to_string(capacity) + " 2>/dev/null";
    FILE* child = ::popen(command.c_str(), "r");
    char line[512];
    while (child && std::fgets(line, sizeof line, child)) {
      std::string text = line;
      if (text.rfind("banner ", 0) == 0) banner.push_back(std::atof(text.c_str() + 7));
      if (text.rfind("bare ", 0) == 0) bareView.push_back(std::atof(text.c_str() + 5));
      double ask = 0, rest = 0;
      if (capacity == 0 && std::sscanf(line, "banner-asked %lf %lf", &ask, &rest) == 2)
        bannerAsk.push_back(ask), bannerRest.push_back(rest);
      if (capacity == 0 && std::sscanf(line, "bare-asked %lf %lf", &ask, &rest) == 2)
        bareAsk.push_back(ask), bareRest.push_back(rest);
    }
    return child && ::pclose(child) == 0;
  };
  std::vector<double> warm, bareWarm, warmCached;
  if (!warmRun(0, warm, bareWarm) || !warmRun(2, warmCached, bareWarm)) {
    std::fprintf(stderr, "a warm run failed\n");
    return 1;
  }

  // Cold: a fresh process each time, banner and bare view in turn.
  auto coldRun = [&](const char* option, std::vector<double>& into) {
    // Its figure is the last line of its output (the ad code logs before it).
    std::string command = "'" + std::string(argv[0]) + "' " + option + " 2>/dev/null";
    FILE* child = ::popen(command.c_str(), "r");
    char line[512];
    std::string last;
    while (child && std::fgets(line, sizeof line, child)) last = line;
    int status = child ? ::pclose(child) : -1;
    if (status == 0 && !last.empty()) into.push_back(std::atof(last.c_str()));
  };
  std::vector<double> cold, bareCold;
  for (int i = 0; i < coldRuns; ++i) {
    coldRun("--cold-once", cold);
    coldRun("--bare-cold-once", bareCold);
  }

  report("load, warm", "ms", warm);
  report("load, warm, cache 2", "ms", warmCached);
  report("load, cold", "ms", cold);
  report("bare view, warm", "ms", bareWarm);
  report("bare view, cold", "ms", bareCold);
  report("warm, banner: asked", "ms", bannerAsk);
  report("warm, banner: rest", "ms", bannerRest);
  report("warm, bare: asked", "ms", bareAsk);
  report("warm, bare: rest", "ms", bareRest);
  if (!warm.empty() && !bareWarm.empty())
    std::printf("warm: banner / bare view = %.2f\n", median(warm) / median(bareWarm));
  if (!warmCached.empty() && !bareWarm.empty())
    std::printf("warm, web-view cache 2: banner / bare view = %.2f\n", median(warmCached) / median(bareWarm));
  if (!cold.empty() && !bareCold.empty())
    std::printf("cold: banner / bare view = %.2f\n", median(cold) / median(bareCold));

  std::vector<double> on, off;
  int processesOn = 0, processesOff = 0;
  for (int i = 0; i < memoryRuns; ++i) {
    if (auto m = appTreeMiB(true)) {
      on.push_back(m->first);
      processesOn = m->second;
    }
    if (auto m = appTreeMiB(false)) {
      off.push_back(m->first);
      processesOff = m->second;
    }
  }
  report("app PSS, ads shown", "MiB", on);
  report("app PSS, ads off", "MiB", off);
  if (!on.empty() && !off.empty()) {
    double a = median(on), b = median(off);
    std::printf("the ad views add %.1f MiB (%d processes against %d): ads shown / ads off = %.2f\n", a - b,
                processesOn, processesOff, a / b);
  }
  if (!warm.empty() && !cold.empty()) std::printf("cold / warm load = %.1f\n", median(cold) / median(warm));
  return 0;
}
