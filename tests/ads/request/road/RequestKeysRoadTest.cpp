// The keys a slot adds to its ad requests, read from what the real core page got (the test ad
// host records every VAZA_getAd call): public banners in a real window, the page and the creatives
// in real WebKitGTK views (Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "../TestSupport.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVAMobileAds.h"
#include "ads/request/DVASDKCoreController.h"
#include "dispatch/Dispatch.h"
#include "support/adhost/TestAdHost.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TestAdHost;
using foundation::Dictionary;
using foundation::Value;

// Builds public banners in a real window and judges their requests by what the ad host recorded,
// not by the banners' own state. A test first tells the host how to answer, then makes banners
// with banner(), loads them, waits in waitForCalls() and reads the parameters back through
// sentFor(). The banners of a test share one core controller, held in env, and one delegate
// recorder, so the recorder does not tell which banner an entry came from. The waits run the main
// loop, so requests and answers make progress only inside them.
class RequestKeysRoadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(testing::settleOnWifi());
  }
  static void TearDownTestSuite() { testing::noLongerOnWifi(); }

  void SetUp() override {
    // Each test has its own host, so the address is set anew, before the core web view that is to
    // load its page exists.
    DVASetAdServerBaseURL(host.baseURL());
    coreWebView = DVASDKCoreWebView::make();
    env.coreController = DVASDKCoreController::make(coreWebView);
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    // The banners go first, while the window they sit in and the controller they were built with
    // still exist. Clearing env then drops the fixture's only reference to the controller.
    banners.clear();
    env = {};
    coreWebView.reset();
    window.reset();
    // The condition never holds, so the main loop runs for the full 20 ms and can finish work the
    // teardown left queued.
    dispatch::runMainUntil([] { return false; }, 20ms);
  }

  std::shared_ptr<VURBannerView> banner(const std::string& unit, double y) {
    auto view = VURBannerView::initWithFrameAdSize({0, y, 320, 50}, kDVAAdSizeBanner, env);
    view->setAdUnitID(unit);
    view->setRootViewController(root);
    view->setDelegate(recorder);
    root->view().addSubview(*view);
    banners.push_back(view);
    return view;
  }

  // The parameters of the page's calls for `unit`, oldest first.
  std::vector<Dictionary> sentFor(const std::string& unit) {
    std::vector<Dictionary> out;
    for (const auto& call : host.decideCalls()) {
      const auto* p = call.parameters.get<Dictionary>();
      // Calls without a dictionary or a slot name are skipped, so at() is reached only for a key
      // that is there.
      if (p && p->count("slotname") && p->at("slotname") == Value(unit)) out.push_back(*p);
    }
    return out;
  }
  bool waitForCalls(const std::string& unit, std::size_t count) {
    // At least `count`, since a banner may have asked again by then. Once this returns true,
    // sentFor(unit)[count - 1] exists; after 20 s without enough calls it returns false.
    return dispatch::runMainUntil([&] { return sentFor(unit).size() >= count; }, 20s);
  }

  TestAdHost host;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  DVASlotEnvironment env;
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 480, 640});
  std::shared_ptr<testing::BannerDelegateRecorder> recorder = std::make_shared<testing::BannerDelegateRecorder>();
  std::vector<std::shared_ptr<VURBannerView>> banners;
};

// A number the page got back from JSON: whole numbers arrive as integers.
std::optional<double> numeric(const Value& value) {
  if (const auto* d = value.get<double>()) return *d;
  // A width of 320 arrives as the integer 320 and becomes 320.0, so callers can compare it with a
  // double whichever form came.
  if (const auto* i = value.get<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

double number(const Dictionary& p, const char* key) {
  // Here the number is sent as text: "800" gives 800. A missing key or a value that isn't a string
  // gives -1, which fails the check for a positive width.
  const auto* text = p.count(key) ? p.at(key).get<std::string>() : nullptr;
  return text ? std::stod(*text) : -1;
}

TEST_F(RequestKeysRoadTest, BannersSharingACorrelatorSendItsNumberAndThePortraitScreenWithCrashReportingOff) {
  auto screen = uikit::Window::mainScreenBounds();
  ASSERT_GT(screen.width, screen.height) << "this test wants a landscape monitor (xvfb-run -s \"-screen 0 1280x800x24\")";
  // One answer for every call, as the three banners' requests may arrive in any order. No creative
  // is needed, only the requests.
  host.answerAll([](const TestAdHost::DecideCall&) { return TestAdHost::Answer::invalid("no fill here"); });
  auto& crashes = DVACrashReporter::sharedInstance();
  // The reporter is shared by the whole process, so its setting is kept to be put back for later
  // tests.
  const bool crashesWere = crashes.reportingEnabled();
  DVAMobileAds::disableSDKCrashReporting();

  auto shared = std::make_shared<DVACorrelator>();
  auto first = banner("unit-a", 0);
  auto second = banner("unit-b", 60);
  auto alone = banner("unit-c", 120);
  // Correlators are set before any load, so the first request can already carry their numbers.
  first->setCorrelator(shared);
  second->setCorrelator(shared);
  alone->setCorrelator(std::make_shared<DVACorrelator>());
  for (auto& b : banners) b->loadRequest(nullptr);
  ASSERT_TRUE(waitForCalls("unit-a", 1) && waitForCalls("unit-b", 1) && waitForCalls("unit-c", 1))
      << host.decideCalls().size() << " calls";
  // Put back only once all three requests have reached the host; sooner, one might still be built
  // with reporting on.
  crashes.setReportingEnabled(crashesWere);

  auto a = sentFor("unit-a")[0], b = sentFor("unit-b")[0], c = sentFor("unit-c")[0];
  EXPECT_EQ(a.at("correlation_id"), Value(static_cast<std::int64_t>(shared->correlationID())));
  EXPECT_EQ(b.at("correlation_id"), a.at("correlation_id")) << "one page of ads, one number";
  ASSERT_TRUE(c.count("correlation_id"));
  EXPECT_NE(c.at("correlation_id"), a.at("correlation_id"));
  for (const auto* p : {&a, &b, &c}) {
    // A missing key compares as an empty Value and fails the check instead of stopping at at().
    EXPECT_EQ(p->count("cre") ? p->at("cre") : Value(), Value("0"));
    // The emulated phone is held upright on a monitor that stands the other way.
    EXPECT_GT(number(*p, "u_w"), 0);
    EXPECT_LT(number(*p, "u_w"), number(*p, "u_h"));
    // On a 1280x800 monitor the page must get 800 as u_w: the screen's short side, which is the
    // monitor's height.
    EXPECT_EQ(number(*p, "u_w"), screen.height);
  }
}

TEST_F(RequestKeysRoadTest, ARefreshReportsTheSlotsAdapterStatisticsAndWhereTheAdIsOnTheScreen) {
  host.serve("/creative/road", {200, {}, "<!DOCTYPE html><body style='margin:0;background:#284'>ad</body>", 0ms});
  // The first load and the refresh both get this creative.
  host.answerAll([&](const TestAdHost::DecideCall&) { return TestAdHost::Answer::url(host.baseURL() + "/creative/road"); });
  auto view = banner("unit-refresh", 40);
  view->loadRequest(nullptr);
  // The first ad must have arrived before the refresh, which repeats the current request.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 20s));
  ASSERT_EQ(recorder->calls, std::vector<std::string>{"received"});

  // What mediation records of a network it asked, then the refresh the reload timer makes.
  view->slot().slotStats().startTimingAdapter();
  // One timed adapter with exit code 2 must come back below as a list of one string, "2".
  view->slot().slotStats().endTimingAdapterWithExitCode(2);
  view->slot().slotStats().flush();
  // Called directly, so the test need not wait for a refresh interval.
  view->slot().reloadCurrentRequest();
  ASSERT_TRUE(waitForCalls("unit-refresh", 2));
  EXPECT_TRUE(view->hasAutoRefreshed());

  // Index 0 is the first load, index 1 the refresh.
  auto refresh = sentFor("unit-refresh")[1];
  ASSERT_TRUE(refresh.count("quality_signals"));
  const auto* signals = refresh.at("quality_signals").get<Dictionary>();
  ASSERT_NE(signals, nullptr);
  ASSERT_TRUE(signals->count("slots")) << foundation::describe(refresh.at("quality_signals"));
  const auto* slots = signals->at("slots").get<Dictionary>();
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(slots->at("adapter_exit"), Value(foundation::Array{"2"}));
  EXPECT_TRUE(signals->count("app"));

  ASSERT_TRUE(refresh.count("ad_pos"));
  const auto* position = refresh.at("ad_pos").get<Dictionary>();
  ASSERT_NE(position, nullptr);
  // An empty optional never equals a number, so a value of another type fails here too.
  EXPECT_EQ(numeric(position->at("width")), 320.0);
  EXPECT_EQ(numeric(position->at("height")), 50.0);
  EXPECT_EQ(position->at("visible"), Value(true)) << foundation::describe(refresh.at("ad_pos"));
  auto y = numeric(position->at("y"));
  ASSERT_TRUE(y);
  // Only a lower bound, as the window's place on the screen isn't fixed: 100 down the screen, the
  // banner at 40 would report 140.
  EXPECT_GE(*y, 40.0) << "the banner's place in the window, moved by the window's place on the screen";
}

}  // namespace
}  // namespace brimvale::ads
