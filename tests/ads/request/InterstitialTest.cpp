// The public interstitial over a slot whose web views are scripted stand-ins, shown over a real
// window: readiness, single use, the delegate's callbacks and trace lines around presentation
// and dismissal, and the refusals. Then the preloading pool with injected timers, the
// correlator and the application volume.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVAInAppPurchase.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVAOverlayPresenter.h"
#include "ads/request/DVACorrelator.h"
#include "ads/request/DVAInterstitial.h"
#include "ads/request/DVAInterstitialPool.h"
#include "ads/request/DVAMobileAds.h"
#include "dispatch/Dispatch.h"
#include "uikit/Application.h"
#include "foundation/NotificationCenter.h"
#include "support/Console.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;

struct Recorder : DVAInterstitialDelegate {
  std::vector<std::string> calls;
  std::optional<DVARequestError> error;
  void interstitialDidReceiveAd(DVAInterstitial&) override { calls.push_back("received"); }
  void interstitialDidFailToReceiveAdWithError(DVAInterstitial&, const DVARequestError& e) override {
    calls.push_back("failed");
    error = e;
  }
  void interstitialWillPresentScreen(DVAInterstitial&) override { calls.push_back("will present"); }
  void interstitialWillDismissScreen(DVAInterstitial&) override { calls.push_back("will dismiss"); }
  void interstitialDidDismissScreen(DVAInterstitial& i) override {
    calls.push_back("did dismiss");
    slotStateAtDismissal = i.slot()->state();
    hadViewController = i.viewController() != nullptr;
  }
  long slotStateAtDismissal = -1;
  bool hadViewController = true;
};

// A one-shot timer the test fires by hand.
struct ManualTimer : DVASlotTimer {
  std::shared_ptr<bool> armed = std::make_shared<bool>(true);
  ~ManualTimer() override { invalidate(); }
  void invalidate() override { *armed = false; }
};
struct Scheduled {
  double seconds;
  std::function<void()> fire;
  std::shared_ptr<bool> armed;
};

class InterstitialTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // An absolute address for the core page, which the fake view never loads: a relative one is
    // refused at once and would fail the request the test answers by hand.
    previousHost = DVAAdServerBaseURL();
    DVASetAdServerBaseURL("http://127.0.0.1:1");
    DVAAdTraceSetSink([this](const std::string& line) { trace.push_back(nlohmann::json::parse(line)); });
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory());
    env.coreController = DVASDKCoreController::make(coreWebView);
    env.webViewFactory = FakeAdWebView::factory(&made);
    env.flagDefaults = &defaults;
    env.timerMaker = [this](double seconds, std::function<void()> fire) {
      auto timer = std::make_unique<ManualTimer>();
      timers.push_back({seconds, std::move(fire), timer->armed});
      return timer;
    };
  }
  void TearDown() override {
    DVAAdTraceSetSink(nullptr);
    window.reset();
    settle();
    DVASetAdServerBaseURL(previousHost);
  }

  std::shared_ptr<DVAInterstitial> interstitial() {
    auto ad = DVAInterstitial::initWithAdUnitID("unit-9", env);
    ad->setDelegate(recorder);
    return ad;
  }

  // Plays the page's part until the slot holds a valid ad (or, with no ad, a failed response).
  static void deliver(DVASlot& slot, std::shared_ptr<DVAAd> ad) {
    bool valid = ad != nullptr;
    slot.loadAdHeaders(std::move(ad), std::nullopt);
    if (!valid) return;
    ASSERT_TRUE(dispatch::runMainUntil([&] { return slot.state() == kDVASlotStateRendering; }, 3s));
    auto& page = dynamic_cast<FakeAdWebView&>(slot.adView()->webView());
    page.startLoad();
    page.finishLoad();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return slot.state() == kDVASlotStateValidAd; }, 3s));
  }
  static std::shared_ptr<DVAAd> htmlAd(std::uint64_t orientations = kDVAOrientationMaskAll) {
    auto ad = std::make_shared<DVAInterstitialAd>();
    ad->setAdHTML("<p>ad</p>");
    ad->setSupportedOrientations(orientations);
    return ad;
  }

  uikit::ViewController& shownRoot() {
    window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 480, 640});
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    settle();
    return *root;
  }

  std::vector<std::string> traced() {
    std::vector<std::string> out;
    for (const auto& line : trace) {
      EXPECT_EQ(line["format"], "interstitial");
      EXPECT_EQ(line["unit"], "unit-9");
      out.push_back(line["what"]);
    }
    return out;
  }
  // The public lines about interstitials (the request side writes others of its own).
  std::vector<std::string> publicLines() {
    DVALoggingQueue().sync([] {});
    std::vector<std::string> out;
    for (const auto& text : log.lines())
      if (text.starts_with("<Deviri> ") && text.find("nterstitial") != std::string::npos) out.push_back(text.substr(9));
    return out;
  }
  void settle(std::chrono::milliseconds time = 40ms) {
    dispatch::runMainUntil([] { return false; }, time);
  }

  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  brimvale::testing::CapturedLog log;
  DVASlotEnvironment env;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::vector<FakeAdWebView*> made;
  std::string previousHost;
  std::vector<Scheduled> timers;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window;
  std::vector<nlohmann::json> trace;
};

TEST_F(InterstitialTest, AReadyAdIsShownOnceAndTheDismissalEndsIt) {
  auto ad = interstitial();
  EXPECT_FALSE(ad->isReady()) << "no slot yet";
  EXPECT_EQ(ad->slot(), nullptr);
  ad->loadRequest(DVARequest());
  ASSERT_NE(ad->slot(), nullptr);
  EXPECT_EQ(ad->slot()->adUnitID(), "unit-9");
  EXPECT_EQ(ad->slot()->placement(), ad.get());
  EXPECT_NE(ad->viewController(), nullptr);
  EXPECT_FALSE(ad->isReady()) << "still loading";
  deliver(*ad->slot(), htmlAd());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 2s));
  EXPECT_TRUE(ad->isReady());
  EXPECT_FALSE(ad->slotShouldReloadCurrentRequest(*ad->slot()).value_or(true)) << "an interstitial never refreshes";

  auto& controller = shownRoot();
  ad->presentFromRootViewController(controller);
  EXPECT_TRUE(ad->hasBeenUsed());
  EXPECT_EQ(ad->viewController(), nullptr) << "released once presented";
  auto* shown = dynamic_cast<DVAInterstitialViewController*>(controller.presentedViewController());
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->calls.size() >= 2; }, 3s));
  EXPECT_TRUE(ad->slot()->viewHasMadeImpression());

  // Once used: nothing more is shown and a new load is refused with code 6.
  ad->presentFromRootViewController(controller);
  EXPECT_EQ(controller.presentedViewController(), shown);
  ad->loadRequest(DVARequest());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->error.has_value(); }, 2s));
  EXPECT_EQ(recorder->error->code(), kDVAErrorInterstitialAlreadyUsed);
  std::string usedText = DVARequestError::messageForCode(kDVAErrorInterstitialAlreadyUsed);
  EXPECT_EQ(publicLines(), (std::vector<std::string>{usedText, usedText}));

  shown->closeButtonPressed();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->calls.back() == "did dismiss"; }, 3s));
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"received", "will present", "failed", "will dismiss", "did dismiss"}));
  EXPECT_EQ(recorder->slotStateAtDismissal, kDVASlotStateInvalidated) << "the slot is ended before the delegate hears";
  EXPECT_FALSE(recorder->hadViewController);
  EXPECT_EQ(controller.presentedViewController(), nullptr);
  EXPECT_EQ(traced(), (std::vector<std::string>{"request", "received", "presented", "failed", "dismissed"}));
  EXPECT_EQ(trace[3]["code"], kDVAErrorInterstitialAlreadyUsed);
}

TEST_F(InterstitialTest, TheCreativeChoosesItsCloseAndBackgroundWhileItLoads) {
  auto ad = interstitial();
  ad->loadRequest(DVARequest());
  ASSERT_NE(ad->slot(), nullptr);
  ad->slot()->loadAdHeaders(htmlAd(), std::nullopt);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return ad->slot()->state() == kDVASlotStateRendering; }, 3s));
  auto controller = ad->viewController();
  ASSERT_NE(controller, nullptr);
  ASSERT_FALSE(controller->useCustomClose());
  ASSERT_EQ(controller->presenter(), nullptr);
  // Sent by the page before it has finished loading, long before the ad is shown.
  auto& page = dynamic_cast<FakeAdWebView&>(ad->slot()->adView()->webView());
  page.navigate("vmsg://customClose?custom_close=1");
  page.navigate("vmsg://setInterstitialProperties?transparentBackground=1");
  EXPECT_TRUE(dispatch::runMainUntil([&] { return controller->useCustomClose(); }, 2s));
  EXPECT_TRUE(dispatch::runMainUntil(
      [&] { return std::dynamic_pointer_cast<DVATransparentOverlayPresenter>(controller->presenter()) != nullptr; }, 2s))
      << "a transparent interstitial";
}

TEST_F(InterstitialTest, NothingIsShownWhileNotReady) {
  auto& controller = shownRoot();
  auto fresh = interstitial();
  fresh->presentFromRootViewController(controller);

  // A response the slot cannot use fails the load: still not ready.
  auto failed = interstitial();
  failed->loadRequest(DVARequest());
  deliver(*failed->slot(), nullptr);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->error.has_value(); }, 2s));
  EXPECT_EQ(recorder->error->code(), kDVAErrorReceivedInvalidResponse);
  EXPECT_FALSE(failed->isReady());
  failed->presentFromRootViewController(controller);

  EXPECT_EQ(controller.presentedViewController(), nullptr);
  EXPECT_FALSE(fresh->hasBeenUsed());
  EXPECT_FALSE(failed->hasBeenUsed());
  EXPECT_EQ(publicLines(), (std::vector<std::string>{"Cannot present interstitial. It is not ready.",
                                                     "Cannot present interstitial. It is not ready."}));
}

// An ad for no orientation the application supports in its window cannot be shown: none at
// all, or (an application that supports portrait only) a landscape one.
TEST_F(InterstitialTest, AdsTheWindowCannotShowAreRefused) {
  auto ad = interstitial();
  ad->loadRequest(DVARequest());
  struct Case {
    std::uint64_t application, ad;
    bool accepted;
  };
  const Case cases[] = {{kDVAOrientationMaskAll, kDVAOrientationMaskAll, true},
                        {kDVAOrientationMaskAll, kDVAOrientationMaskPortrait, true},
                        {kDVAOrientationMaskAll, kDVAOrientationMaskLandscape, true},
                        {kDVAOrientationMaskAll, 0, false},
                        {kDVAOrientationMaskPortrait, kDVAOrientationMaskLandscape, false},
                        {kDVAOrientationMaskPortrait, kDVAOrientationMaskAll, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.application) + " " + std::to_string(c.ad));
    uikit::Application::shared().setSupportedInterfaceOrientations(c.application);
    std::optional<DVARequestError> error;
    EXPECT_EQ(ad->slotShouldProcessAdResponseError(*ad->slot(), htmlAd(c.ad), &error), c.accepted);
    EXPECT_EQ(error.has_value(), !c.accepted);
    if (error) {
      EXPECT_EQ(error->code(), kDVAErrorReceivedInvalidResponse);
    }
  }
  uikit::Application::shared().setSupportedInterfaceOrientations(kDVAOrientationMaskAll);
}

TEST_F(InterstitialTest, ATakenOverEntryReportsWhatItAlreadyKnows) {
  auto& controller = shownRoot();
  // Loaded before the interstitial takes it: ready at once, and shown by the interstitial.
  auto loaded = DVAInterstitialPoolEntry::initWithRequestAdUnitID(DVARequest(), "unit-9", env);
  deliver(*loaded->slot(), htmlAd());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return loaded->loaded(); }, 2s));
  auto taker = interstitial();
  taker->loadSlotFromCacheEntry(loaded);
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  EXPECT_TRUE(taker->isReady());
  EXPECT_EQ(taker->slot(), loaded->slot());
  taker->presentFromRootViewController(controller);
  EXPECT_NE(controller.presentedViewController(), nullptr);

  // Failed: the error at once.
  recorder->calls.clear();
  auto failed = DVAInterstitialPoolEntry::initWithRequestAdUnitID(DVARequest(), "unit-9", env);
  deliver(*failed->slot(), nullptr);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return failed->error().has_value(); }, 2s));
  auto second = interstitial();
  second->loadSlotFromCacheEntry(failed);
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});

  // Still loading: its later success reaches the interstitial, not the entry.
  recorder->calls.clear();
  auto loading = DVAInterstitialPoolEntry::initWithRequestAdUnitID(DVARequest(), "unit-9", env);
  auto third = interstitial();
  third->loadSlotFromCacheEntry(loading);
  EXPECT_TRUE(recorder->calls.empty());
  deliver(*loading->slot(), htmlAd());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 2s));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  EXPECT_FALSE(loading->loaded());
}

// A correlator set before loading makes the slot at once, so the request never comes from a pool;
// with custom rendering on, the application shows the ad itself.
TEST_F(InterstitialTest, VURInterstitialsTakeACorrelatorAndLeaveCustomRenderedAdsToTheApplication) {
  auto ad = VURInterstitial::initWithAdUnitID("unit-9", env);
  ad->setDelegate(recorder);
  ad->setCorrelator(nullptr);
  EXPECT_EQ(ad->slot(), nullptr) << "no correlator, no slot";
  auto correlator = std::make_shared<DVACorrelator>();
  ad->setCorrelator(correlator);
  ASSERT_NE(ad->slot(), nullptr);
  EXPECT_EQ(ad->previousCorrelationID(), 0u);
  EXPECT_EQ(ad->slot()->correlator(), correlator) << "the slot's requests carry it";
  EXPECT_EQ(ad->correlator(), correlator);
  auto* slot = ad->slot().get();
  ad->loadRequest(DVARequest());
  EXPECT_EQ(ad->slot().get(), slot);
  EXPECT_EQ(ad->previousCorrelationID(), correlator->correlationID());
  // The running request gives way only once the correlator has a new number.
  EXPECT_EQ(ad->slotShouldPreemptInProgressRequest(*ad->slot()), false);
  const auto started = correlator->correlationID();
  while (correlator->correlationID() == started) correlator->reset();
  EXPECT_EQ(ad->slotShouldPreemptInProgressRequest(*ad->slot()), true);
  correlator = std::make_shared<DVACorrelator>();
  ad->setCorrelator(correlator);
  ad->loadRequest(DVARequest());
  EXPECT_EQ(ad->previousCorrelationID(), correlator->correlationID()) << "the new request started over";

  deliver(*ad->slot(), htmlAd());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return ad->isReady(); }, 2s));
  ad->setCustomAdRenderingEnabled(true);
  auto& controller = shownRoot();
  ad->presentFromRootViewController(controller);
  EXPECT_EQ(controller.presentedViewController(), nullptr);
  EXPECT_FALSE(ad->hasBeenUsed());
  EXPECT_EQ(publicLines(), std::vector<std::string>{
                               "Custom ad rendering is enabled. Please directly present the interstitial from the root view controller."});
}

class InterstitialPoolTest : public InterstitialTest {
protected:
  std::shared_ptr<DVAInterstitialPool> pool(std::int64_t depth, double timeLimit) {
    DVAFlagStore flags(defaults);
    flags.set("dads:interstitial_ad_pool:max_pool_depth", foundation::Value(std::to_string(depth)));
    flags.set("dads:interstitial_ad_pool:time_limit_sec", foundation::Value(std::to_string(timeLimit)));
    DVARequest request;
    request.setTestDevices({kDVASimulatorID});
    return DVAInterstitialPool::initWithRequestAdUnitID(request, "unit-9", env);
  }
  // Runs the loop until the pool has made `count` entries (each makes one slot web view) and
  // settled, then a little longer to catch any extra.
  void waitForEntries(std::size_t count) {
    ASSERT_TRUE(dispatch::runMainUntil([&] { return made.size() >= count; }, 3s)) << made.size();
    settle(150ms);
  }
  std::vector<Scheduled*> expiries(double seconds) {
    std::vector<Scheduled*> out;
    for (auto& t : timers)
      if (t.seconds == seconds) out.push_back(&t);
    return out;
  }
};

TEST_F(InterstitialPoolTest, APoolKeepsItsDepthAndRefillsOneEntryPerHandOut) {
  auto p = pool(2, 600);
  waitForEntries(2);
  EXPECT_EQ(made.size(), 2u) << "never more entries than the depth";
  EXPECT_EQ(p->entryCount(), 2u);

  auto first = std::dynamic_pointer_cast<DVAInterstitialPoolEntry>(p->nextEntry());
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->loaded()) << "handed out whether or not it has loaded";
  EXPECT_EQ(first->slot()->adUnitID(), "unit-9");
  EXPECT_EQ(first->slot()->loadingRequest()->testDevices(), std::vector<std::string>{kDVASimulatorID});
  waitForEntries(3);
  EXPECT_EQ(made.size(), 3u) << "one new preload per hand-out";
  EXPECT_EQ(p->entryCount(), 2u);

  // The oldest goes first.
  auto second = p->nextEntry();
  auto third = p->nextEntry();
  EXPECT_NE(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_NE(second, third);
  waitForEntries(5);
  EXPECT_EQ(made.size(), 5u);
  EXPECT_EQ(p->entryCount(), 2u);
}

// The main thread may wait on the pool while it is making an entry: that must not deadlock, and
// asking to fill a pool that is already being filled starts no second request.
TEST_F(InterstitialPoolTest, FillingNeverWaitsOnTheMainThreadNorOverfills) {
  auto p = pool(1, 600);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p->nextEntry(), nullptr);
    p->fillQueue();
  }
  waitForEntries(1);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(p->entryCount(), 1u);
  p->fillQueue();
  settle(150ms);
  EXPECT_EQ(made.size(), 1u) << "a full pool starts no preload";
}

TEST_F(InterstitialPoolTest, AnEntryOlderThanTheTimeLimitIsReplaced) {
  auto p = pool(2, 600);
  waitForEntries(2);
  auto scheduled = expiries(600);
  ASSERT_EQ(scheduled.size(), 2u);
  scheduled[0]->fire();  // the oldest entry's time is up
  waitForEntries(3);
  EXPECT_EQ(p->entryCount(), 2u);
  // What is handed out now is the younger entry, then the fresh one: the expired one is gone.
  auto a = std::dynamic_pointer_cast<DVAInterstitialPoolEntry>(p->nextEntry());
  auto b = std::dynamic_pointer_cast<DVAInterstitialPoolEntry>(p->nextEntry());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(&a->slot()->adView()->webView(), made[1]);
  EXPECT_EQ(&b->slot()->adView()->webView(), made[2]);

  // A handed-out entry's expiry only tops the pool up.
  waitForEntries(5);
  std::size_t before = made.size();
  expiries(600)[1]->fire();
  settle(150ms);
  EXPECT_EQ(made.size(), before);
  EXPECT_EQ(p->entryCount(), 2u);
}

TEST_F(InterstitialPoolTest, ATimeLimitOfZeroOrLessNeverExpires) {
  for (double limit : {0.0, -5.0}) {
    timers.clear();
    made.clear();
    auto p = pool(2, limit);
    waitForEntries(2);
    EXPECT_TRUE(expiries(limit).empty()) << limit;
    EXPECT_EQ(p->entryCount(), 2u);
  }
}

// Each entry is an ad request and each expiry starts another: what the ad host pushes for depth
// and lifetime is kept within bounds, and the publisher is told once what was used instead.
TEST_F(InterstitialPoolTest, APushedDepthAndLifetimeAreKeptWithinBounds) {
  const std::string kLifetime = "/deviri/ads/dads:interstitial_ad_pool:time_limit_sec";
  struct Case {
    std::int64_t depth;
    double timeLimit;
    std::size_t entries;
    double expiry;  // the lifetime each entry gets
    std::string line;
  };
  const std::vector<Case> cases = {
      {1000, 600, kDVAInterstitialPoolMaximumDepth, 600,
       "Kept 5 of 1000 entries of an interstitial pool: more are not allowed."},
      {2, 0.001, 2, kDVAInterstitialPoolTimeLimits.least,
       "Raised " + kLifetime + " of 0.001 s to the least allowed, 10 s."},
      {2, 1e9, 2, kDVAInterstitialPoolTimeLimits.most,
       "Lowered " + kLifetime + " of 1e+09 s to the most allowed, 86400 s."},
      {2, 600, 2, 600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DVAResetBoundLog();
    DVALoggingQueue().sync([] {});  // the lines of the case before are in before clearing
    log.clear();
    timers.clear();
    made.clear();
    auto p = pool(c.depth, c.timeLimit);
    waitForEntries(c.entries);
    EXPECT_EQ(made.size(), c.entries);
    EXPECT_EQ(p->entryCount(), c.entries);
    EXPECT_EQ(expiries(c.expiry).size(), c.entries);
    DVALoggingQueue().sync([] {});
    std::vector<std::string> bounds;
    for (const auto& line : log.lines())
      if (line.find("allowed") != std::string::npos) bounds.push_back(line);
    EXPECT_EQ(bounds, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{"<Deviri> " + c.line});
  }
}

TEST(CorrelatorTest, IDsStayWithinTwoAndTheLargestButOne) {
  std::uint32_t low = 0xFFFFFFFFu, high = 0;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t id = DVACorrelator::draw();
    low = std::min(low, id);
    high = std::max(high, id);
  }
  EXPECT_GE(low, 2u);
  EXPECT_LE(high, 0xFFFFFFFEu);
  EXPECT_GT(high - low, 0x80000000u) << "spread over the range";

  DVACorrelator correlator;
  std::uint32_t before = correlator.correlationID();
  EXPECT_GE(before, 2u);
  EXPECT_EQ(correlator.correlationID(), before) << "stable until reset";
  bool changed = false;
  for (int i = 0; i < 5 && !changed; ++i) {
    correlator.reset();
    changed = correlator.correlationID() != before;
  }
  EXPECT_TRUE(changed);
}

TEST(MobileAdsTest, VolumeIsClampedWhenReportedAndOnlyChangesAreAnnounced) {
  auto& ads = DVAMobileAds::sharedInstance();
  int posts = 0;
  auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      kDVAMobileAdsApplicationVolumeDidChangeNotification, [&](const foundation::Notification& n) {
        EXPECT_EQ(n.sender, &ads);
        ++posts;
      });
  struct Case {
    float set, stored, clamped;
  };
  for (auto c : std::vector<Case>{{1.5f, 1.5f, 1.0f}, {-0.2f, -0.2f, 0.0f}, {0.4f, 0.4f, 0.4f}}) {
    posts = 0;
    ads.setApplicationVolume(c.set);
    ads.setApplicationVolume(c.set);
    EXPECT_EQ(posts, 1) << c.set;
    EXPECT_FLOAT_EQ(ads.applicationVolume(), c.stored);
    EXPECT_FLOAT_EQ(ads.clampedApplicationVolume(), c.clamped);
    EXPECT_FLOAT_EQ(DVAApplication::applicationAudio().first, c.clamped) << "what ad requests report";
  }
  posts = 0;
  ads.setApplicationMuted(true);
  ads.setApplicationMuted(true);
  EXPECT_EQ(posts, 1);
  EXPECT_TRUE(DVAApplication::applicationAudio().second);
  ads.setApplicationMuted(false);
  ads.setApplicationVolume(1.0f);
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

// The purchase reporter stays off for the rest of the process once disabled: 0 when it does, in
// a process of its own ("threadsafe": this program started again for this test alone).
int disableThePurchaseReporter() {
  brimvale::testing::TempDir dir;
  brimvale::testing::ScopedXdgHome home(dir.path());
  auto& reporter = DVAInAppPurchaseTransactionReporter::sharedInstance();
  if (reporter.wasDisabled()) return 10;
  DVAMobileAds::disableAutomatedInAppPurchaseReporting();
  if (!reporter.wasDisabled() || reporter.shouldBeEnabled()) return 11;
  return 0;
}

TEST(MobileAdsDeathTest, ThePurchaseReportingSwitchDisablesTheReporter) {
  EXPECT_EXIT(brimvale::testing::exitWith(disableThePurchaseReporter()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimvale::ads
