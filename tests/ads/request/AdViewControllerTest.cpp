// The container controller: where the application's view and the banner sit for each position,
// before and after the first ad and across a rotation; the swipe that hides the banner for a
// while; when a banner is made or replaced.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "ads/core/DVAAdTrace.h"
#include "ads/render/DVAInAppPurchaseFlow.h"
#include "ads/request/DVAAdViewController.h"
#include "dispatch/Dispatch.h"
#include "support/webkit/FakeAdWebView.h"
#include "TestSupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;

// The record is shared between the test and the slot timer, so the test can still read the
// cancelled flag after the timer object has been destroyed.
struct ManualTimer {
  double seconds;
  std::function<void()> fire;
  bool cancelled = false;
};
// Never fires by itself: a test calls the record's fire function. Destroying the timer counts as
// cancelling it, just as an explicit invalidate does.
struct ManualSlotTimer : DVASlotTimer {
  std::shared_ptr<ManualTimer> record;
  explicit ManualSlotTimer(std::shared_ptr<ManualTimer> r) : record(std::move(r)) {}
  ~ManualSlotTimer() override { invalidate(); }
  void invalidate() override { record->cancelled = true; }
};

class AdViewControllerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // The count covers every traced request while the fixture lives, so tests compare it with a
    // value taken just before the step they check.
    DVAAdTraceSetSink([this](const std::string& line) {
      if (nlohmann::json::parse(line)["what"] == "request") ++requests;
    });
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory());
    env.coreController = DVASDKCoreController::make(coreWebView);
    env.webViewFactory = FakeAdWebView::factory();
    // Each timer asked for is recorded here, whatever its length, and none runs in real time.
    // Tests pick out the one they want by its seconds.
    env.timerMaker = [this](double seconds, std::function<void()> fire) {
      auto record = std::make_shared<ManualTimer>(ManualTimer{seconds, std::move(fire)});
      timers.push_back(record);
      return std::make_unique<ManualSlotTimer>(record);
    };
  }
  // The sink captures this fixture, so it has to be cleared before the fixture goes away.
  void TearDown() override { DVAAdTraceSetSink(nullptr); }

  // A controller around a 400 x 700 application view, banner at `vertical`, no animation.
  std::shared_ptr<DVAAdViewController> controller(long vertical, DVADevice* device = nullptr) {
    auto c = DVAAdViewController::init(env, device);
    // With animation off, frames have their final values as soon as a call returns, so tests can
    // compare them without running the main loop.
    c->setAnimatesVisibility(false);
    c->contentView().setFrame({0, 0, 400, 700});
    c->setView(appView);
    c->setAdViewPositionVertical(vertical);
    // Comes last because the ad unit is what lets a banner exist; by then the content frame,
    // application view and vertical position are already set.
    c->setAdViewAdUnitID("unit-1");
    return c;
  }
  // Firing a record does not mark it cancelled; only the timer's owner does that, by invalidating
  // or destroying it. The seconds are compared exactly, which works when the test passes the same
  // constant the timer was made with.
  std::vector<std::shared_ptr<ManualTimer>> armed(double seconds) const {
    std::vector<std::shared_ptr<ManualTimer>> out;
    for (const auto& t : timers)
      if (!t->cancelled && t->seconds == seconds) out.push_back(t);
    return out;
  }

  DVASlotEnvironment env;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::vector<std::shared_ptr<ManualTimer>> timers;
  uikit::View appView;
  int requests = 0;
};

TEST_F(AdViewControllerTest, BannerAndContentFramesForEachPositionBeforeAndAfterTheFirstAd) {
  struct Case {
    long vertical;
    long horizontal;
  };
  for (Case c : {Case{kDVAAdViewPositionBottom, kDVAAdViewPositionCenter}, Case{kDVAAdViewPositionTop, kDVAAdViewPositionCenter},
                 Case{kDVAAdViewPositionBottom, kDVAAdViewPositionLeading},
                 Case{kDVAAdViewPositionTop, kDVAAdViewPositionTrailing}}) {
    SCOPED_TRACE(::testing::Message() << "vertical " << c.vertical << " horizontal " << c.horizontal);
    auto vc = controller(c.vertical);
    vc->setAdViewPositionHorizontal(c.horizontal);
    DVABannerView* banner = vc->bannerView();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->superview(), &vc->contentView());
    EXPECT_EQ(appView.superview(), &vc->contentView());
    double w = banner->frame().width, h = banner->frame().height;
    ASSERT_GT(h, 0);
    // For a banner 320 wide in the 400 wide view, x is 0 when leading, 40 when centred and 80 when
    // trailing.
    double x = c.horizontal == kDVAAdViewPositionLeading ? 0 : c.horizontal == kDVAAdViewPositionCenter ? (400 - w) / 2
                                                                                                        : 400 - w;
    bool bottom = c.vertical == kDVAAdViewPositionBottom;

    // Before any ad the application has the whole view and the banner waits beyond the edge.
    EXPECT_EQ(appView.frame(), (uikit::Rect{0, 0, 400, 700}));
    // A bottom banner waits with its top edge at 700, just below the view. A top banner waits a
    // further 20 above its own height: with a height of 50 it sits at y = -70.
    EXPECT_EQ(banner->frame(), (uikit::Rect{x, bottom ? 700 : -20 - h, w, h}));

    // The delegate callback is called directly, so the layout is tested without loading an ad.
    vc->adViewDidReceiveAd(*banner);
    EXPECT_TRUE(vc->hasReceivedValidAd());
    // The banner takes its height from the application's view. With a height of 50 that view
    // becomes 650 high, and starts at y = 50 if the banner is on top.
    EXPECT_EQ(appView.frame(), (uikit::Rect{0, bottom ? 0 : h, 400, 700 - h}));
    EXPECT_EQ(banner->frame(), (uikit::Rect{x, bottom ? 700 - h : 0, w, h}));

    // Moving a shown banner to the other edge keeps it shown there.
    vc->setAdViewPositionVertical(bottom ? kDVAAdViewPositionTop : kDVAAdViewPositionBottom);
    EXPECT_EQ(appView.frame(), (uikit::Rect{0, bottom ? h : 0, 400, 700 - h}));
    EXPECT_EQ(banner->frame(), (uikit::Rect{x, bottom ? 0 : 700 - h, w, h}));
  }
}

TEST_F(AdViewControllerTest, HidingByTheApplicationGivesTheSpaceBackUntilTheNextAd) {
  auto vc = controller(kDVAAdViewPositionBottom);
  DVABannerView* banner = vc->bannerView();
  double h = banner->frame().height;
  vc->adViewDidReceiveAd(*banner);
  // The first request has ended (the fake core page never answers it).
  banner->slot().cancelLoad();
  // Taken after the load is cancelled, so the later check counts only what showing the banner
  // again starts.
  int before = requests;
  vc->setAdViewHidden(true);
  EXPECT_TRUE(banner->isHidden());
  EXPECT_EQ(appView.frame(), (uikit::Rect{0, 0, 400, 700}));
  // An ad arriving while hidden changes nothing.
  vc->adViewDidReceiveAd(*banner);
  EXPECT_EQ(appView.frame().height, 700);
  // Shown again: a new request, and the space is taken back only with its ad.
  vc->setAdViewHidden(false);
  EXPECT_FALSE(banner->isHidden());
  // Exactly one more request: neither hiding the banner nor the ad that came in while it was
  // hidden started another.
  EXPECT_EQ(requests, before + 1);
  EXPECT_EQ(appView.frame().height, 700);
  vc->adViewDidReceiveAd(*banner);
  EXPECT_EQ(appView.frame().height, 700 - h);
}

TEST_F(AdViewControllerTest, ASwipeHidesTheBannerAndReloadsItLaterASecondSwipeMeanwhileIsIgnored) {
  auto vc = controller(kDVAAdViewPositionBottom);
  DVABannerView* banner = vc->bannerView();
  vc->adViewDidReceiveAd(*banner);
  // The recognizer exists only while hiding is allowed, so there is none to fetch before the next
  // call.
  ASSERT_EQ(vc->swipeRecognizer(), nullptr);
  vc->setAllowsHidingAds(true);
  uikit::SwipeGestureRecognizer* swipe = vc->swipeRecognizer();
  ASSERT_NE(swipe, nullptr);
  EXPECT_EQ(swipe->view(), banner);

  // A drag to the left, or mostly downwards, is no swipe.
  auto drag = [&](uikit::Point from, uikit::Point to) {
    swipe->touchesBegan(from, 1000);
    swipe->touchesMoved({(from.x + to.x) / 2, (from.y + to.y) / 2}, 1050);
    swipe->touchesMoved(to, 1100);
    swipe->touchesEnded(to, 1120);
  };
  // The first drag goes 100 to the left. The second goes 40 right and 40 down, so its sideways
  // movement does not outweigh the downward one. Neither may leave a trace in the state or the
  // layout.
  drag({200, 20}, {100, 20});
  drag({100, 5}, {140, 45});
  EXPECT_FALSE(vc->isHandlingSwipe());
  EXPECT_EQ(appView.frame().height, 700 - banner->frame().height);

  banner->slot().cancelLoad();
  int before = requests;
  // This one goes 80 right and only 10 down, which is accepted. The application gets the whole
  // view back at once, while the reload waits for a timer.
  drag({100, 20}, {180, 30});
  EXPECT_TRUE(vc->isHandlingSwipe());
  EXPECT_EQ(appView.frame(), (uikit::Rect{0, 0, 400, 700}));
  EXPECT_EQ(banner->frame().y, 700);
  ASSERT_EQ(armed(DVAAdViewController::kSwipeReloadDelaySeconds).size(), 1u);
  // While the first swipe is being handled, a repeat must neither arm a second timer nor send a
  // request early.
  drag({100, 20}, {180, 30});
  EXPECT_EQ(armed(DVAAdViewController::kSwipeReloadDelaySeconds).size(), 1u);
  EXPECT_EQ(requests, before);

  // Runs the delayed reload by hand. The temporary list holds a reference to the record, so the
  // function stays alive during the call even if the callback destroys its timer.
  armed(DVAAdViewController::kSwipeReloadDelaySeconds)[0]->fire();
  EXPECT_FALSE(vc->isHandlingSwipe());
  EXPECT_EQ(requests, before + 1);

  vc->setAllowsHidingAds(false);
  EXPECT_EQ(vc->swipeRecognizer(), nullptr);
}

TEST_F(AdViewControllerTest, NoBannerWithoutAnAdUnitAndAVURRequestGetsAVURBannerWithThePurchaseDelegate) {
  auto vc = DVAAdViewController::init(env);
  EXPECT_EQ(vc->bannerView(), nullptr);
  // An empty ad unit counts as none, so still no banner is made. The checks below pin the defaults
  // of a controller nobody has configured.
  vc->setAdViewAdUnitID("");
  EXPECT_EQ(vc->bannerView(), nullptr);
  EXPECT_TRUE(DVAAdSizeEqualToSize(vc->adSize(), kDVAAdSizeAdaptiveStripPortrait));
  EXPECT_EQ(vc->adViewPositionVertical(), kDVAAdViewPositionBottom);
  EXPECT_EQ(vc->adViewPositionHorizontal(), kDVAAdViewPositionCenter);
  EXPECT_TRUE(vc->animatesVisibility());

  vc->setAdViewAdUnitID("unit-1");
  ASSERT_NE(vc->bannerView(), nullptr);
  EXPECT_EQ(dynamic_cast<VURBannerView*>(vc->bannerView()), nullptr);
  EXPECT_EQ(vc->bannerView()->rootViewController(), vc.get());
  auto purchases = std::make_shared<DVAInAppPurchaseDelegate>();
  // Set on the plain banner on purpose: the later checks show that its replacement takes the
  // delegate over, along with the ad unit and the place in the content view.
  vc->bannerView()->setInAppPurchaseDelegate(purchases);

  vc->setRequest(std::make_shared<DVARequest>());
  auto* vur = vc->bannerView();
  EXPECT_EQ(dynamic_cast<VURBannerView*>(vur), nullptr);
  // The kind of request decides the kind of banner. A plain request left the plain banner in
  // place; this one replaces it, so the banner has to be fetched again instead of using an earlier
  // pointer.
  vc->setRequest(std::make_shared<VURRequest>());
  ASSERT_NE(dynamic_cast<VURBannerView*>(vc->bannerView()), nullptr);
  EXPECT_EQ(vc->bannerView()->inAppPurchaseDelegate(), purchases);
  EXPECT_EQ(vc->bannerView()->adUnitID(), "unit-1");
  EXPECT_EQ(vc->bannerView()->superview(), &vc->contentView());
}

TEST_F(AdViewControllerTest, RotatingToLandscapeHidesTheBannerAndSwitchesItToTheLandscapeStrip) {
  testing::ScreenDevice screen(320, 568, true);
  auto vc = controller(kDVAAdViewPositionBottom, screen.device.get());
  DVABannerView* banner = vc->bannerView();
  vc->adViewDidReceiveAd(*banner);
  // Makes sure the banner is really showing; otherwise the checks that rotation hides it would
  // prove nothing.
  ASSERT_LT(appView.frame().height, 700);

  // Portrait to portrait (upside down) changes nothing.
  vc->rotateToInterfaceOrientation(2);
  EXPECT_LT(appView.frame().height, 700);
  EXPECT_TRUE(DVAAdSizeEqualToSize(banner->adSize(), kDVAAdSizeAdaptiveStripPortrait));

  // The test leaves the content view at 400 x 700, so the frames below are still measured against
  // 700. The same banner object is kept and only its ad size changes.
  vc->rotateToInterfaceOrientation(3);
  EXPECT_EQ(screen.device->profile().orientation, 3);
  EXPECT_EQ(appView.frame(), (uikit::Rect{0, 0, 400, 700}));
  EXPECT_EQ(banner->frame().y, 700);
  EXPECT_TRUE(DVAAdSizeEqualToSize(banner->adSize(), kDVAAdSizeAdaptiveStripLandscape));
  // The landscape ad shows it again, at its own height.
  vc->adViewDidReceiveAd(*banner);
  // The height is read from the banner again because the landscape strip need not be as high as
  // the portrait one.
  EXPECT_EQ(appView.frame().height, 700 - banner->frame().height);
  EXPECT_EQ(banner->frame().y, 700 - banner->frame().height);

  vc->rotateToInterfaceOrientation(1);
  EXPECT_TRUE(DVAAdSizeEqualToSize(banner->adSize(), kDVAAdSizeAdaptiveStripPortrait));
}

TEST_F(AdViewControllerTest, TheBannerSlidesInOverHalfASecond) {
  auto vc = controller(kDVAAdViewPositionBottom);
  vc->setAnimatesVisibility(true);
  DVABannerView* banner = vc->bannerView();
  double h = banner->frame().height;
  vc->adViewDidReceiveAd(*banner);
  EXPECT_TRUE(vc->isAnimating());
  // The slide has begun but the main loop has not run yet, so the banner is still at its waiting
  // place.
  EXPECT_EQ(banner->frame().y, 700);
  // Five seconds is only the upper limit; the wait ends as soon as the controller reports that the
  // animation is over.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !vc->isAnimating(); }, 5s));
  EXPECT_EQ(banner->frame().y, 700 - h);
  EXPECT_EQ(appView.frame().height, 700 - h);
}

}  // namespace
}  // namespace brimvale::ads
