// Time from buildAdURL to the asker's answer on the core page road, with the real core page in
// WebKitGTK served by the house-ad host (whose decide endpoint answers with an ad URL):
//   warm: the page already loaded (one evaluation, the page's decide fetch, one vmsg message);
//   cold: a new core web view and controller each run, so the web process start and the page
//         load are included;
//   floor: the bare WebKitGTK round trip on the same page: evaluate a script that sends a vmsg
//         message through a fresh hidden iframe, caught in decide-policy.
// Medians (and min / max) over the runs.
//   xvfb-run -a build/bench/ads/bench_core_road [WARM_RUNS] [COLD_RUNS]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adhost/HouseAdHost.h"
#include "ads/core/DVAApplication.h"
#include "ads/model/DVARequest.h"
#include "ads/request/DVASDKCoreController.h"
#include "dispatch/Dispatch.h"
#include "support/Environment.h"
#include "webkit/AdWebContext.h"
#include "webkit/AdWebView.h"

namespace {

using namespace brimvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-6s no runs completed\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("%-6s median %8.2f ms   min %8.2f   max %8.2f   (%zu runs)\n", name, median, v.front(), v.back(),
              v.size());
}

// Asks as a banner slot would; notes when the answer came.
struct Asker : ads::DVASDKCoreControllerDelegate {
  ads::DVARequest request;
  std::string id;
  std::optional<Clock::time_point> answered;
  std::string outcome;

  std::optional<foundation::Dictionary> requestParameters() override {
    auto p = request.parameters();
    p["slotname"] = "bench";
    p["format"] = "320x50_mb";
    p["request_id"] = id;
    return p;
  }
  long requestedAdType() override { return 1; }
  void setRequestID(const std::string& requestID) override { id = requestID; }
  long LTRIdentifier() override { return 1; }
  void done(const char* what) {
    answered = Clock::now();
    outcome = what;
  }
  void loadAdURLWithParameters(const ads::DVANotificationParameters&) override { done("url"); }
  void loadAdHeaders(std::shared_ptr<ads::DVAAd>, const std::optional<ads::DVAHeaders>&) override { done("ad"); }
  void invalidJavaScriptRequest() override { done("invalid"); }
  void failedJavaScriptFile() override { done("failed"); }
  void adRequestDidFailWithError(const ads::DVARequestError&) override { done("error"); }
};

// One request; the milliseconds to its answer, nothing when it was no ad URL.
std::optional<double> timeOneRequest(ads::DVASDKCoreController& controller) {
  auto asker = std::make_shared<Asker>();
  auto start = Clock::now();
  controller.buildAdURL(asker);
  if (!dispatch::runMainUntil([&] { return asker->answered.has_value(); }, 15s)) return std::nullopt;
  if (asker->outcome != "url") {
    std::fprintf(stderr, "unexpected answer: %s\n", asker->outcome.c_str());
    return std::nullopt;
  }
  return ms(*asker->answered - start);
}

// Catches the page's vmsg messages in decide-policy and notes the load's end.
struct Catcher : webkit::AdWebViewDelegate {
  bool loaded = false;
  std::optional<Clock::time_point> caught;
  bool webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView&, const webkit::URLRequest& request,
                                                       webkit::NavigationType) override {
    if (request.url.starts_with("vmsg:")) {
      caught = Clock::now();
      return false;
    }
    return true;
  }
  void webViewDidFinishLoad(webkit::AdWebView&) override { loaded = true; }
};

}  // namespace

int main(int argc, char** argv) {
  brimvale::webkit::prepareAdPaintingSwitch();  // ad pages painted as in the app
  int warmRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  int coldRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "needs a display (run under xvfb-run -a)\n");
    return 1;
  }
  brimvale::testing::ScopedXdgHome home;  // the flag store's writes stay out of the user's folders
  adhost::HouseAdHost host({std::string(BRIMVALE_SOURCE_DIR) + "/adhost", std::string(BRIMVALE_SOURCE_DIR) + "/bundle/ads",
                            "https://portal.test/"});
  host.start();
  ads::DVASetAdServerBaseURL(host.baseURL());

  // Floor: the bare round trip, on the core page itself (its send() makes the iframe).
  std::vector<double> floor;
  {
    Catcher catcher;
    auto view = webkit::AdWebView::make({0, 0, 320, 50});
    view->setDelegate(&catcher);
    view->loadRequest(host.baseURL() + std::string(adhost::kCorePagePath));
    if (!dispatch::runMainUntil([&] { return catcher.loaded; }, 15s)) {
      std::fprintf(stderr, "the core page did not load\n");
      return 1;
    }
    for (int i = 0; i < warmRuns + 3; ++i) {
      catcher.caught.reset();
      auto start = Clock::now();
      view->evaluateJavaScript("send('pong', {n: '" + std::to_string(i) + "'});");
      if (!dispatch::runMainUntil([&] { return catcher.caught.has_value(); }, 5s)) continue;
      if (i >= 3) floor.push_back(ms(*catcher.caught - start));  // the first few warm the page up
    }
    view->setDelegate(nullptr);
  }

  // Warm: one controller, its page loaded by a first request that is not counted.
  std::vector<double> warm;
  {
    auto controller = ads::DVASDKCoreController::make(ads::DVASDKCoreWebView::make());
    timeOneRequest(*controller);
    for (int i = 0; i < warmRuns; ++i)
      if (auto t = timeOneRequest(*controller)) warm.push_back(*t);
  }

  // Cold: everything new each time.
  std::vector<double> cold;
  for (int i = 0; i < coldRuns; ++i) {
    auto controller = ads::DVASDKCoreController::make(ads::DVASDKCoreWebView::make());
    if (auto t = timeOneRequest(*controller)) cold.push_back(*t);
    controller.reset();
    dispatch::runMainUntil([] { return false; }, 200ms);  // let the old web process go
  }

  report("floor", floor);
  report("warm", warm);
  report("cold", cold);
  host.stop();
  return 0;
}
