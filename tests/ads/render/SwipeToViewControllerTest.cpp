// Swipe to the product page: the ad's swipe configuration, the transition's frames, the drag's
// progress, the creative's switch, the geometry samples, and whole drags fed to the slot's pan
// recognizer with the events the creative hears.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "OpenerFakes.h"
#include "XInput.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVAScheduler.h"
#include "ads/model/DVAAd.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVARadiviVazuMonitor.h"
#include "ads/render/DVASwipeToViewController.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using foundation::Array;
using foundation::Dictionary;
using testing::FakeProductSheet;

Dictionary rect(double x, double y, double w, double h) {
  return Dictionary{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// The swipe configuration the tests in this file share. Of its three rectangles the first is
// complete; the string and the dictionary with just an x must be dropped. The one that stays
// covers the left 160 points of a 320-point banner, so a drag at x 80 counts as on the swipeable
// part and one at x 250 does not.
Dictionary swipeDictionary() {
  // The product ID goes in as an integer and is read back as the string "123". A string in this
  // place is refused, as the second half of the configuration test shows.
  return Dictionary{{"app_store_product_id", std::int64_t(123)},
                    {"swipeable_rectangles", Array{rect(0, 0, 160, 50), std::string("no"), Dictionary{{"x", 1.0}}}},
                    {"swipe_animation_transition_duration", 0.5},
                    {"swipe_event_creative_metadata", Dictionary{{"k", std::string("v")}}}};
}

TEST(SwipeConfigurationTest, OnlyValuesOfTheRightKindAreTaken) {
  DVASwipeToViewControllerConfigurations c(swipeDictionary());
  EXPECT_EQ(c.swipeableInAppStoreProductID(), "123");
  ASSERT_TRUE(c.swipeableRectangles());
  EXPECT_EQ(*c.swipeableRectangles(), (std::vector<uikit::Rect>{{0, 0, 160, 50}}));
  EXPECT_EQ(c.swipeAnimationTransitionDuration(), 0.5);
  EXPECT_EQ(c.swipeEventCreativeMetadata(), (Dictionary{{"k", std::string("v")}}));
  // The dictionary carries neither direction nor draggability. Both arrive later with the
  // creative's enable message, so a fresh configuration starts with no direction and an ad that
  // stays put.
  EXPECT_EQ(c.swipeDirection(), kDVASwipeDirectionNone);
  EXPECT_FALSE(c.isAdDraggable());

  // Here each entry has the wrong kind or range: a string ID even though it spells the same
  // digits, a list without one usable rectangle, a negative duration, and metadata that is no
  // dictionary. The list must come back as absent rather than empty, and the duration falls back
  // to 1.0 instead of failing.
  DVASwipeToViewControllerConfigurations wrong(Dictionary{{"app_store_product_id", std::string("123")},
                                                          {"swipeable_rectangles", Array{std::string("no")}},
                                                          {"swipe_animation_transition_duration", -2.0},
                                                          {"swipe_event_creative_metadata", std::string("x")}});
  EXPECT_FALSE(wrong.swipeableInAppStoreProductID());
  EXPECT_FALSE(wrong.swipeableRectangles());
  EXPECT_EQ(wrong.swipeAnimationTransitionDuration(), 1.0);
  EXPECT_FALSE(wrong.swipeEventCreativeMetadata());
}

class SwipeAnimationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
};

TEST_F(SwipeAnimationTest, FramesOfThePresentationAndTheDismissal) {
  uikit::View ad({10, 400, 320, 50});
  const uikit::Rect container{0, 0, 360, 640};
  const uikit::Rect adRect{10, 400, 320, 50};
  // One row describes both ways of the transition: the presentation is checked against pageStart
  // and snapshotEnd as written, the dismissal against the same frames with start and end swapped.
  struct Case {
    long direction;
    bool draggable;
    std::optional<uikit::Rect> draggableRect;
    // With a dragged ad the page hangs on the ad's edge: coming down, its bottom sits at the ad's
    // top, 400 - 640 = -240; coming up, its top sits at the ad's bottom, 400 + 50 = 450. Without
    // one it starts at the finger: 420 - 640 = -220, or 420.
    uikit::Rect pageStart;
    // The dragged ad ends just outside the container: at y 640 going down, or at y -50, its own
    // height, going up. Without a dragged ad the frame stays empty.
    uikit::Rect snapshotEnd;
    bool dragShown;
  };
  // The finger went down at y = 420 on the ad.
  for (const Case& c : {Case{kDVASwipeDirectionTopToBottom, true, adRect, {0, 400 - 640, 360, 640}, {10, 640, 320, 50}, true},
                        Case{kDVASwipeDirectionBottomToTop, true, adRect, {0, 450, 360, 640}, {10, -50, 320, 50}, true},
                        Case{kDVASwipeDirectionTopToBottom, false, adRect, {0, 420 - 640, 360, 640}, {}, false},
                        Case{kDVASwipeDirectionBottomToTop, false, std::nullopt, {0, 420, 360, 640}, {}, false}}) {
    SCOPED_TRACE(::testing::Message() << "direction " << c.direction << " draggable " << c.draggable);
    DVAViewControllerFullScreenSwipeAnimation animation;
    animation.direction = c.direction;
    animation.startY = 420;
    // The view decides whether the ad is dragged, not the rectangle: the third row passes the ad's
    // rectangle with no view and must get no snapshot.
    animation.draggableView = c.draggable ? &ad : nullptr;
    // Sets which way the next frames run, so it comes before animationContext. The same call after
    // willAnimateDismissal returns the reverse movement.
    animation.willAnimatePresentation();
    DVAAnimationContext in = animation.animationContext(container, c.draggableRect, {});
    EXPECT_EQ(in.animatedViewStartFrame, c.pageStart);
    EXPECT_EQ(in.animatedViewEndFrame, container);
    EXPECT_EQ(in.hasDraggableViewSnapshot, c.dragShown);
    EXPECT_EQ(in.draggableViewEndFrame, c.snapshotEnd);
    EXPECT_EQ(animation.draggableViewShownOnPresentation, c.dragShown);
    EXPECT_EQ(animation.isAnimatingTopToBottom(), c.direction == kDVASwipeDirectionTopToBottom);

    // The dismissal takes the page back where it came from, and the ad back to its place.
    animation.willAnimateDismissal();
    // This reports the movement on screen and not the configured swipe, hence the swapped
    // constant: a page that came down leaves upwards.
    EXPECT_EQ(animation.isAnimatingTopToBottom(), c.direction == kDVASwipeDirectionBottomToTop);
    DVAAnimationContext out = animation.animationContext(container, c.draggableRect, container);
    EXPECT_EQ(out.animatedViewStartFrame, container);
    EXPECT_EQ(out.animatedViewEndFrame, c.pageStart);
    EXPECT_EQ(out.hasDraggableViewSnapshot, c.dragShown);
    if (c.dragShown) {
      EXPECT_EQ(out.draggableViewStartFrame, c.snapshotEnd);
      EXPECT_EQ(out.draggableViewEndFrame, adRect);
    }
  }

  // A dragged view whose frames do not keep its size loses the drag.
  DVAViewControllerFullScreenSwipeAnimation animation;
  // One dragged frame is 320 wide and the other 300, against a view of 320 by 50, so the sizes do
  // not agree and the drag must be dropped.
  DVAAnimationContext context{{}, {}, {0, 0, 320, 50}, {0, 0, 300, 50}, true};
  // A non-empty value is planted here so that the last check can tell a frame that was cleared
  // from one that was never set.
  animation.draggableViewEndFrameAfterAnimation = {1, 2, 3, 4};
  EXPECT_TRUE(animation.removeDraggableViewAnimationIfInvalidForAnimationContext(context, {320, 50}));
  EXPECT_FALSE(context.hasDraggableViewSnapshot);
  EXPECT_EQ(context.draggableViewStartFrame, uikit::Rect{});
  EXPECT_EQ(animation.draggableViewEndFrameAfterAnimation, uikit::Rect{});
}

// Progress is the distance travelled in the swipe's direction divided by the room between the
// start and the screen edge ahead, held within 0 and 1. Downwards from 100 to 300 on 500 gives 200
// / 400 = 0.5; upwards from 400 to 100 gives 300 / 400 = 0.75. Moving back to 50 would be negative
// and gives 0; reaching 900 would be 2 and gives 1.
TEST(SwipeInteractionTest, ProgressFollowsTheFingerAndNeverDividesByNothing) {
  // The controller is built once and shares this object, so the direction and start written for
  // each row are what its next progress call reads.
  auto animation = std::make_shared<DVAViewControllerFullScreenSwipeAnimation>();
  DVAPercentDrivenUserInteractionAnimationController controller(animation);
  struct Case {
    long direction;
    double startY, y, screenHeight, progress;
  };
  for (Case c : {Case{kDVASwipeDirectionTopToBottom, 100, 300, 500, 0.5}, Case{kDVASwipeDirectionBottomToTop, 400, 100, 500, 0.75},
                 Case{kDVASwipeDirectionTopToBottom, 100, 50, 500, 0}, Case{kDVASwipeDirectionTopToBottom, 100, 900, 500, 1},
                 // No room left to move: no progress rather than a division by zero.
                 Case{kDVASwipeDirectionTopToBottom, 500, 520, 500, 0}, Case{kDVASwipeDirectionBottomToTop, 0, -20, 500, 0}}) {
    animation->direction = c.direction;
    animation->startY = c.startY;
    EXPECT_EQ(controller.progressForLocation(c.y, c.screenHeight), c.progress)
        << c.direction << " " << c.startY << " " << c.y;
  }
}

// The slot's owner: the banner's part.
struct Owner : DVASlotDelegate {
  // The view the pan recognizer is attached to, and also the view that is dragged when the
  // creative asks for a draggable ad.
  uikit::View* swipeToViewControllerView() override { return &view; }
  // The product page is presented from this controller, so its presentedViewController tells
  // whether the page is up.
  uikit::ViewController* rootViewController() override { return root.get(); }
  uikit::View view{{0, 0, 320, 50}};
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
};

// Builds a slot on fake web views and a fake product sheet. A test speaks as the creative through
// send, moves the finger through the pan recognizer, and reads what the slot answered from the
// scripts run in the creative's page. The window is given the root controller but not shown, which
// the recognizer tests do not need.
class SwipeSlotTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    // The core page gets a factory that records nothing, so the creatives list holds just the
    // slot's own web view and index 0 is the ad's page.
    core = DVASDKCoreController::make(DVASDKCoreWebView::make(FakeAdWebView::factory()));
    DVASlotEnvironment env;
    env.coreController = core;
    env.webViewFactory = FakeAdWebView::factory(&creatives);
    // The slot gets no timer from this maker, so nothing timed by one can add events during a
    // test. The swipe's geometry checker does not depend on it.
    env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> { return nullptr; };
    env.productSheetFactory = FakeProductSheet::factory(sheets);
    slot = DVASlot::make({0, 0, 320, 50}, env);
    slot->setSlotDelegate(owner);
    ASSERT_EQ(creatives.size(), 1u);
    auto ad = std::make_shared<DVAAd>();
    ad->setSwipeToViewControllerConfigurations(swipeDictionary());
    slot->finishedLoadingAdResponse(ad);
    window.setRootViewController(owner->root);
  }
  void TearDown() override {
    // The checker is reached through the slot, so it has to be stopped before the slot is let go.
    slot->swipe().unscheduleSwipeToViewControllerChecker();
    slot.reset();
  }
  void settle() {
    // The condition is never met, so this runs the main loop for the full 30 ms and lets queued
    // work finish. A script run later than that shows up in the next call to heard.
    dispatch::runMainUntil([] { return false; }, 30ms);
  }
  // The creative's message, as it would send it.
  void send(const std::string& url) {
    slot->adViewDelegate()->handleVMSGURL(url, *slot->adView());
    settle();
  }
  // The events the creative heard since the last call, by name.
  std::vector<std::string> heard() {
    settle();
    std::vector<std::string> names;
    // The index into this list is kept between calls, so an event is returned once. Tests also
    // call heard and ignore the result to discard what came before the step they check.
    auto& scripts = creatives[0]->scripts;
    for (; seen < scripts.size(); ++seen) {
      const std::string& s = scripts[seen];
      auto at = s.find("VAZA_ReceiveMessage('");
      // A script that is no message is skipped but still counts as seen.
      if (at == std::string::npos) continue;
      // The searched text is 21 characters long, so this is the first character of the event's
      // name, which runs up to the next quote. The rest of the message is not returned; a test
      // that needs it looks into the raw script.
      auto from = at + 21;
      names.push_back(s.substr(from, s.find('\'', from) - from));
    }
    return names;
  }
  // A drag with the pan recognizer: down at `from`, through `to`, released `dy` points later
  // per 10 ms (the release's speed).
  void drag(uikit::Point from, uikit::Point to, double releaseDy) {
    auto* pan = slot->swipe().swipeGestureRecognizer();
    pan->touchesBegan(from, 1000);
    // For a drag from y 20 to 60 this move is at 40, far enough from the press for the pan to
    // begin. The full move after it is then a change of a running pan and not its start.
    pan->touchesMoved({from.x, from.y + (to.y - from.y) / 2}, 1020);
    pan->touchesMoved(to, 1040);
    // The last 10 ms decide the outcome: releaseDy of 5 is 500 points per second downwards, which
    // completes a top-to-bottom swipe, while a release moving up cancels it.
    pan->touchesEnded({to.x, to.y + releaseDy}, 1050);
  }

  uikit::Window window{{0, 0, 360, 640}};
  // The web view factory writes to this list by address, so it is declared before the slot and
  // outlives it.
  std::vector<FakeAdWebView*> creatives;
  std::shared_ptr<DVASDKCoreController> core;
  FakeProductSheet::Script sheets;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<DVASlot> slot;
  std::size_t seen = 0;
};

TEST_F(SwipeSlotTest, TheCreativeSwitchesTheSwipeOnAndOff) {
  send("vmsg://enableSwipeToViewController?swipe_direction=bottom_to_top&ad_draggable=1");
  ASSERT_TRUE(slot->swipe().swipeToViewControllerEnabled());
  ASSERT_NE(slot->swipe().swipeGestureRecognizer(), nullptr);
  EXPECT_EQ(slot->swipe().swipeGestureRecognizer()->view(), &owner->view);
  EXPECT_EQ(slot->swipe().animation()->direction, kDVASwipeDirectionBottomToTop);
  EXPECT_EQ(slot->swipe().animation()->draggableView, &owner->view);
  // The duration comes from the ad's configuration, while direction and draggability come from the
  // message: enabling joins the two sources.
  EXPECT_EQ(slot->swipe().animation()->transitionDuration, 0.5);

  send("vmsg://disableSwipeToViewController");
  EXPECT_FALSE(slot->swipe().swipeToViewControllerEnabled());
  // Switching off keeps the recognizer and takes it off the view, so the pointer is still there
  // but no touch on the ad reaches it.
  EXPECT_EQ(slot->swipe().swipeGestureRecognizer()->view(), nullptr);
  EXPECT_EQ(slot->swipeToViewControllerConfigurations()->swipeDirection(), kDVASwipeDirectionNone);

  // Another value than the two directions is none; only "1" drags the ad.
  send("vmsg://enableSwipeToViewController?swipe_direction=sideways&ad_draggable=yes");
  // An unknown direction does not refuse the message: the swipe is on, with no direction set.
  EXPECT_TRUE(slot->swipe().swipeToViewControllerEnabled());
  EXPECT_EQ(slot->swipe().animation()->direction, kDVASwipeDirectionNone);
  EXPECT_EQ(slot->swipe().animation()->draggableView, nullptr);
  // A new ad switches it off.
  slot->willProcessAd();
  EXPECT_FALSE(slot->swipe().swipeToViewControllerEnabled());
}

TEST_F(SwipeSlotTest, SamplesGoToTheCreativeOnlyWhenTheGeometryChanges) {
  // The core page's interval of 0 would tick without pause: the default stands in.
  core->setSwipeToViewSamplingInterval(0);
  settle();
  slot->adFinishedLoadingContent();
  ASSERT_NE(slot->swipe().swipeToViewControllerChecker(), nullptr);
  EXPECT_EQ(slot->swipe().swipeToViewControllerChecker()->interval(), DVARadiviVazuMonitor::kDefaultSamplingInterval);

  // Called directly for its effect, a geometry sample, instead of waiting for the checker. The
  // second call finds the same geometry, so the creative hears one event for the two.
  slot->swipe().canEnableSwipeToViewController();
  slot->swipe().canEnableSwipeToViewController();
  EXPECT_EQ(heard(), (std::vector<std::string>{"onAdVisible"}));
  // Read before the switch-off further down, which drops the saved sample.
  const Dictionary& sample = *slot->swipe().savedParamsForCheckingSwipeToViewController();
  EXPECT_EQ(sample.at("anySuperViewScrollable"), foundation::Value("0"));
  EXPECT_EQ(sample.at("deviceOrientation"), foundation::Value("portrait"));
  EXPECT_TRUE(sample.at("creativeFrame").is<Dictionary>());
  EXPECT_TRUE(sample.at("deviceFrame").is<Dictionary>());

  // Switching the swipe off forgets the last sample: the next one goes again.
  send("vmsg://enableSwipeToViewController?swipe_direction=top_to_bottom");
  heard();
  send("vmsg://disableSwipeToViewController");
  slot->swipe().canEnableSwipeToViewController();
  EXPECT_EQ(heard(), (std::vector<std::string>{"onAdVisible"}));
  slot->swipe().unscheduleSwipeToViewControllerChecker();
  EXPECT_EQ(slot->swipe().swipeToViewControllerChecker(), nullptr);
}

TEST_F(SwipeSlotTest, ADragOnTheAdPullsThePageInAndItsEndIsToldToTheCreative) {
  send("vmsg://enableSwipeToViewController?swipe_direction=top_to_bottom&ad_draggable=0");
  heard();
  // Down on the swipeable half, a slow drag downwards, released moving down: the page comes in.
  drag({80, 20}, {80, 60}, 5);
  auto page = slot->swipe().swipeableStoreProductViewController();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(sheets.loads, (std::vector<std::string>{"123"}));
  EXPECT_EQ(owner->root->presentedViewController(), page.get());
  EXPECT_TRUE(slot->swipe().isSwipePresentationUnderWay());
  EXPECT_EQ(heard(), (std::vector<std::string>{"onSwipeableViewControllerPresentationFinished"}));
  EXPECT_EQ(page->pageView().frame().y, 0);
  // The event carries the configuration's metadata as JSON. Since heard returns names alone, it is
  // looked for in the last script, which is the one for the finished event.
  EXPECT_NE(creatives[0]->scripts.back().find("{\"k\":\"v\"}"), std::string::npos) << creatives[0]->scripts.back();

  // The user closes the page.
  page->finish();
  // The slot forgets the page as soon as it is finished, but the root controller's dismissal needs
  // the main loop, which is why the test waits for that at the end.
  EXPECT_EQ(heard(), (std::vector<std::string>{"onSwipeToViewControllerDismissed"}));
  EXPECT_EQ(slot->swipe().swipeableStoreProductViewController(), nullptr);
  EXPECT_FALSE(slot->swipe().isSwipePresentationUnderWay());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return owner->root->presentedViewController() == nullptr; }, 3s));
}

TEST_F(SwipeSlotTest, ThePageFollowsTheFingerAndGoesBackWhenReleasedTheOtherWay) {
  send("vmsg://enableSwipeToViewController?swipe_direction=top_to_bottom");
  heard();
  auto* pan = slot->swipe().swipeGestureRecognizer();
  pan->touchesBegan({80, 20}, 1000);
  pan->touchesMoved({80, 40}, 1020);
  auto page = slot->swipe().swipeableStoreProductViewController();
  ASSERT_NE(page, nullptr);
  // No event at the start: the began state starts the transition, it does not cancel it.
  EXPECT_TRUE(heard().empty());
  double start = page->pageView().frame().y;
  EXPECT_LT(start, 0);
  pan->touchesMoved({80, 45}, 1040);
  // Progress is measured against the device's screen, not the 640-point test window, so the
  // expected value has to use the same height.
  double screen = DVADevice::sharedInstance().standardizedOrientedScreenBounds().height;
  double startY = slot->swipe().animation()->startY;
  // The pan began at y 40 (ten points from the press), so the finger is 5 points further on.
  double expected = start * (1 - 5 / (screen - startY));
  EXPECT_NEAR(page->pageView().frame().y, expected, 0.5);
  // Released while moving up: back it goes.
  pan->touchesEnded({80, 30}, 1050);
  EXPECT_EQ(heard(), (std::vector<std::string>{"onSwipeableViewControllerPresentationCanceled"}));
  EXPECT_FALSE(slot->swipe().isSwipePresentationUnderWay());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return owner->root->presentedViewController() == nullptr; }, 3s));
}

TEST_F(SwipeSlotTest, ADragOutsideTheSwipeablePartEndsAtOnceAndTheRecognizerStaysOn) {
  send("vmsg://enableSwipeToViewController?swipe_direction=top_to_bottom");
  heard();
  // The same drag as the one that brings the page in, but at x 250, past the swipeable 160 points.
  // It must leave the recognizer enabled, or the next drag on the swipeable part would do nothing.
  drag({250, 20}, {250, 60}, 5);
  EXPECT_EQ(slot->swipe().swipeableStoreProductViewController(), nullptr);
  EXPECT_EQ(owner->root->presentedViewController(), nullptr);
  EXPECT_TRUE(slot->swipe().swipeGestureRecognizer()->isEnabled());
  EXPECT_TRUE(heard().empty());
}

TEST_F(SwipeSlotTest, OnTheDesktopThePageCannotLoadAndClosesAgain) {
  slot.reset();
  // Set up as in the fixture but without a product sheet factory, so the slot uses its default
  // page, which cannot load here.
  DVASlotEnvironment env;
  env.coreController = core;
  env.webViewFactory = FakeAdWebView::factory(&creatives);
  env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> { return nullptr; };
  slot = DVASlot::make({0, 0, 320, 50}, env);
  slot->setSlotDelegate(owner);
  auto ad = std::make_shared<DVAAd>();
  ad->setSwipeToViewControllerConfigurations(swipeDictionary());
  slot->finishedLoadingAdResponse(ad);
  // The first entry belongs to the slot just let go. Removing it puts the new slot's page at index
  // 0, where heard looks; nothing has been read yet, so its index still starts at 0.
  creatives.erase(creatives.begin());
  send("vmsg://enableSwipeToViewController?swipe_direction=top_to_bottom");
  heard();
  drag({80, 20}, {80, 60}, 5);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return slot->swipe().swipeableStoreProductViewController() == nullptr; }, 3s));
  // The wait above would also pass if no page had come up at all. These two events, in this order,
  // prove that it was presented first and then closed.
  EXPECT_EQ(heard(), (std::vector<std::string>{"onSwipeableViewControllerPresentationFinished",
                                               "onSwipeToViewControllerDismissed"}));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return owner->root->presentedViewController() == nullptr; }, 3s));
}

// A real drag through the X server (XTest) on a shown window: the GTK gesture feeds the pan.
using SwipeRealInputTest = SwipeSlotTest;

TEST_F(SwipeRealInputTest, ARealDragOnTheAdPullsThePageIn) {
  owner->root->view().addSubview(owner->view);
  owner->view.setFrame({20, 300, 320, 50});
  window.makeKeyAndVisible();
  GtkWidget* top = GTK_WIDGET(window.native());
  // Being mapped is not enough: the ad must also have been laid out at y 300 in the window, or the
  // press below would miss it.
  ASSERT_TRUE(dispatch::runMainUntil([&] {
    int x = -1, y = -1;
    return gtk_widget_get_mapped(top) && gtk_widget_translate_coordinates(owner->view.widget(), top, 0, 0, &x, &y) &&
           y == 300;
  },
                                     5s));
  dispatch::runMainUntil([] { return false; }, 200ms);
  send("vmsg://enableSwipeToViewController?swipe_direction=top_to_bottom");
  heard();
  // Down on the ad, then 5 points at a time downwards, each move seen by the window.
  GdkWindow* target = gtk_widget_get_window(top);
  // Window coordinates: with the ad at (20, 300) this is (80, 20) on the ad, inside the swipeable
  // rectangle.
  brimvale::testing::xPress(target, 100, 320);
  // Sixteen moves, from 325 to 400, with the main loop run before each one. No pause follows the
  // last, so the release comes while the finger still counts as moving.
  for (int y = 325; y <= 400; y += 5) {
    dispatch::runMainUntil([] { return false; }, 20ms);
    brimvale::testing::xMove(target, 100, y);
  }
  // Released while still moving down.
  brimvale::testing::xRelease(target);
  std::vector<std::string> events;
  ASSERT_TRUE(dispatch::runMainUntil([&] {
    // Reading an event uses it up, so the results are gathered outside the condition, which may
    // run several times before something arrives.
    for (auto& e : heard()) events.push_back(e);
    return !events.empty();
  },
                                     5s));
  EXPECT_EQ(sheets.loads, (std::vector<std::string>{"123"}));
  EXPECT_EQ(events, (std::vector<std::string>{"onSwipeableViewControllerPresentationFinished"}));
  ASSERT_NE(slot->swipe().swipeableStoreProductViewController(), nullptr);
  EXPECT_EQ(slot->swipe().swipeableStoreProductViewController()->pageView().frame().y, 0);
  slot->swipe().swipeableStoreProductViewController()->finish();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return owner->root->presentedViewController() == nullptr; }, 3s));
  owner->view.removeFromSuperview();
}

}  // namespace
}  // namespace brimvale::ads
