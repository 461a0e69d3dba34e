// Full-screen ads over a real window under Xvfb: the order of notifications and callbacks, the
// banner's reload timer, the close button, custom close, and that the game gets no input while
// an ad covers it.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/render/DisplayKeys.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVABrowserViewController.h"
#include "ads/render/DVAIntrinsicImages.h"
#include "ads/render/DVAOverlayPresenter.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Url.h"
#include "support/Files.h"
#include "support/avfoundation/FakeAudioSession.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Application.h"
#include "uikit/Window.h"
#include "WindowShot.h"
#include "XInput.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;

// A slot timer that never fires and merely tells whether it is armed. The slot owns the timer, but
// the flag is shared with the fixture, so it can be read after the timer is gone; the destructor
// clears it, so a dropped or replaced timer reads as disarmed.
struct Timer : DVASlotTimer {
  std::shared_ptr<bool> armed = std::make_shared<bool>(true);
  ~Timer() override { invalidate(); }
  void invalidate() override { *armed = false; }
};

// Writes the slot's screen events into the log that the notification observers and the tests'
// completions also use, so one comparison covers the order across all three sources.
struct Events : DVASlotAdEventDelegate {
  std::vector<std::string>* log;
  explicit Events(std::vector<std::string>* l) : log(l) {}
  void slotWillPresentScreen(DVASlot&) override { log->push_back("slot will present"); }
  void slotWillDismissScreen(DVASlot&) override { log->push_back("slot will dismiss"); }
  void slotDidDismissScreen(DVASlot&) override { log->push_back("slot did dismiss"); }
};

// The game: a widget with its own window that counts the input it gets.
struct GameView : uikit::View {
  int clicks = 0;
  int keys = 0;
  // An event box has a window of its own, which lets the game receive input directly, as a game's
  // view would.
  GameView() : uikit::View(gtk_event_box_new(), {0, 0, 640, 480}, false) {
    // An event box does not take the focus by default, and without it the key presses would never
    // be counted.
    gtk_widget_set_can_focus(widget(), TRUE);
    gtk_widget_add_events(widget(), GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
    // Returning TRUE ends the handling, so no parent sees the event as well. The handler keeps
    // `this` as its data, so the view must stay where it was built.
    g_signal_connect(widget(), "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       ++static_cast<GameView*>(data)->clicks;
                       return TRUE;
                     }),
                     this);
    g_signal_connect(widget(), "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       ++static_cast<GameView*>(data)->keys;
                       return TRUE;
                     }),
                     this);
  }
};

// Holds the game by value, so tests reach it as root->game and it lives as long as the root
// controller.
struct GameController : uikit::ViewController {
  GameView game;
  void viewDidLoad() override { view().addSubview(game); }
};

// Two slots, a banner and an interstitial, share one core controller and sit behind a 640 by 480
// window with the game in it. Web views are fakes, so a test decides when a page loads, fails or
// sends a message, while the window, clicks and keys are real.
class FullScreenTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // Requests to hold off or allow idling land in the same log, so one that came unexpectedly
    // would break the tests that compare the log exactly. The callback captures the fixture and is
    // taken out again in TearDown.
    uikit::Application::setIdleInhibitorForTesting([this](bool on) { log.push_back(on ? "inhibit idle" : "allow idle"); });
    DVASetAdServerBaseURL("http://127.0.0.1:9");
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory(&pages));
    core = DVASDKCoreController::make(coreWebView, [] { return std::uint64_t{1'000'000}; });
    banner = makeSlot(DVAAdType::bannerAdTypeForSize(DVAAdSizeFromCGSize({320, 50})));
    interstitial = makeSlot(DVAAdType::interstitialAdType());
    interstitial->setAdEventDelegate(events);
    // The placement is an opaque pointer here: what matters is that it is not null, since an
    // interstitial without one is not shown.
    interstitial->setPlacement(&placement);
    window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 640, 480});
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    // Input sent to a window that is not yet mapped would be lost, so no test starts before the
    // game is on screen.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_mapped(root->game.widget()); }, 5s));
    settle();
    auto& center = foundation::NotificationCenter::defaultCenter();
    for (const char* name : {kAdModalViewControllerWillPresentFullScreen, kAdModalViewControllerDidDismissFullScreen}) {
      observers.push_back(center.addObserver(name, [this](const foundation::Notification& n) {
        // The sender is compared with the fixture's controller at the time of the notification. A
        // test that checks these lines must store its controller in that member before presenting;
        // one held in a local is logged as "(other)".
        log.push_back(n.name + (n.sender == controller.get() ? " (controller)" : " (other)"));
      }));
    }
  }

  void TearDown() override {
    // The observers capture the fixture, so they go first, before the teardown below can post
    // anything to them.
    for (auto token : observers) foundation::NotificationCenter::defaultCenter().removeObserver(token);
    uikit::Application::setIdleInhibitorForTesting({});
    // The controller goes before the window it was presented in.
    controller.reset();
    window.reset();
    // The slots' ad-URL requests wait on the core page, which the fake never loads: the core
    // controller holds them (and, through the page's observers, itself) until it answers. End
    // the load so nothing that calls back into this fixture outlives it.
    for (FakeAdWebView* page : pages) page->failLoad(DVASDKCoreWebView::SDKCoreURL(), false);
    // Weak references are taken before the strong ones are dropped, to see whether the objects
    // really go away.
    std::weak_ptr<DVASlot> bannerGone = banner, interstitialGone = interstitial;
    std::weak_ptr<DVASDKCoreController> coreGone = core;
    banner.reset();
    interstitial.reset();
    core.reset();
    coreWebView.reset();
    // Release may need turns of the main loop, so expiry is waited for rather than checked at
    // once. A slot that survived would react to notifications of the next test.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return bannerGone.expired() && interstitialGone.expired() && coreGone.expired(); }, 3s))
        << "a slot or the core controller outlives the test and would still hear the default centre";
    settle();
  }

  std::shared_ptr<DVASlot> makeSlot(DVAAdType type) {
    DVASlotEnvironment env;
    env.coreController = core;
    env.webViewFactory = FakeAdWebView::factory(&creatives);
    // Drops both the interval and the callback: no reload ever happens by itself, and tests look
    // at whether a timer is armed. Each timer made for either slot adds its flag to reloadTimers.
    env.timerMaker = [this](double, std::function<void()>) {
      auto timer = std::make_unique<Timer>();
      reloadTimers.push_back(timer->armed);
      return timer;
    };
    env.flagDefaults = &defaults;
    auto slot = DVASlot::make({0, 0, 320, 50}, env);
    slot->setAdTypeAndReloadRequest(type, false);
    slot->setAdUnitID("unit");
    return slot;
  }

  // A valid HTML ad in the slot (state 6), its page loaded in the fake web view.
  void showValidAd(DVASlot& slot, FakeAdWebView*& page) {
    // Remembered to tell afterwards whether the load made a new web view or used the slot's
    // present one.
    std::size_t before = creatives.size();
    slot.setReloadable(true);
    // Opens a request without waiting for a server; the ad is then handed over through
    // loadAdHeaders as if it had been answered.
    slot.loadRequest(nullptr);
    auto ad = std::make_shared<DVABannerAd>();
    ad->setAdHTML("<p>ad</p>");
    ad->setReloadInterval(30);
    slot.loadAdHeaders(ad, std::nullopt);
    // The page must not be finished before the slot is rendering, so the two states are waited for
    // one after the other.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return slot.state() == kDVASlotStateRendering; }, 3s));
    // A new view is the last one in creatives. Otherwise the slot kept its view, and the reference
    // cast throws if that is not a fake.
    page = creatives.size() > before ? creatives.back() : &dynamic_cast<FakeAdWebView&>(slot.adView()->webView());
    page->startLoad();
    page->finishLoad();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return slot.state() == kDVASlotStateValidAd; }, 3s));
  }

  // The interstitial's controller, made and presented from the root window's controller.
  void presentInterstitial() {
    // Stored in the member before presenting, so that the observers recognise it as the sender.
    controller = DVAInterstitialViewController::initWithSlot(interstitial);
    // Shared rather than a local bool: if the wait fails this function returns, and the completion
    // may still run later. Callers wrap the call in ASSERT_NO_FATAL_FAILURE because a fatal
    // failure here ends just this helper, not the test.
    auto presented = std::make_shared<bool>(false);
    controller->presentFromViewControllerCompletion(root.get(), [presented] { *presented = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return *presented; }, 3s));
  }

  // Looks at the flags of both slots. A test that means one slot's timer has to clear the list and
  // quiet the other slot first.
  bool anyReloadTimerArmed() const {
    return std::any_of(reloadTimers.begin(), reloadTimers.end(), [](const auto& a) { return *a; });
  }

  // The condition is never true, so the main loop turns for the full 60 ms. Used before checking
  // that something did not happen, or did not happen twice.
  void settle() {
    dispatch::runMainUntil([] { return false; }, 60ms);
  }

  // Real input: it goes to whichever window is on top there.
  static void click(GtkWidget* widget) {
    // The middle of the widget in the toplevel's coordinates: for the 640 by 480 game at the
    // window's origin that is 320, 240.
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, toplevel, gtk_widget_get_allocated_width(widget) / 2,
                                     gtk_widget_get_allocated_height(widget) / 2, &x, &y);
    brimvale::testing::xClick(gtk_widget_get_window(toplevel), x, y);
    dispatch::runMainUntil([] { return false; }, 150ms);
  }
  void pressKey() {
    // The key goes to the window, not to a widget, so who gets it depends on the focus and on what
    // covers the game.
    brimvale::testing::xKey(gtk_widget_get_window(GTK_WIDGET(window->native())), GDK_KEY_Left);
    dispatch::runMainUntil([] { return false; }, 150ms);
  }

  // Reduces the scripts run in a page to the given names, in the order they ran. The name is
  // matched with its quotes, so a longer name that merely contains it does not count.
  std::vector<std::string> onlyScripts(FakeAdWebView* page, std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const auto& script : page->scripts)
      for (const char* name : names)
        if (script.find(std::string("'") + name + "'") != std::string::npos) out.push_back(name);
    return out;
  }

  brimvale::testing::TempDir dir;
  // Built from dir, so it must stay declared after it; members are initialised in order of
  // declaration. The flags live in a temporary folder and not in the user's own defaults.
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  std::vector<FakeAdWebView*> pages, creatives;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::shared_ptr<DVASDKCoreController> core;
  std::vector<std::shared_ptr<bool>> reloadTimers;
  std::vector<std::string> log;
  // Holds a pointer to log, which is declared first and so outlives this reference to the
  // delegate.
  std::shared_ptr<Events> events = std::make_shared<Events>(&log);
  int placement = 0;
  std::shared_ptr<DVASlot> banner, interstitial;
  std::shared_ptr<GameController> root = std::make_shared<GameController>();
  std::unique_ptr<uikit::Window> window;
  std::shared_ptr<DVAInterstitialViewController> controller;
  std::vector<foundation::ObserverToken> observers;
};

TEST_F(FullScreenTest, PresentingAndClosingRunInOrderAndPauseTheBannerReload) {
  FakeAdWebView* bannerPage = nullptr;
  FakeAdWebView* adPage = nullptr;
  showValidAd(*banner, bannerPage);
  showValidAd(*interstitial, adPage);
  // Disarm the interstitial's own timer and forget the earlier flags; from here on
  // anyReloadTimerArmed() speaks for the banner's new timer.
  interstitial->deactivateReloadTimer();
  reloadTimers.clear();
  banner->scheduleAdReloadTimer();
  ASSERT_TRUE(anyReloadTimerArmed());

  controller = DVAInterstitialViewController::initWithSlot(interstitial);
  ASSERT_TRUE(controller);
  EXPECT_TRUE(controller->isLoaded());
  bool presented = false;
  controller->presentFromViewControllerCompletion(root.get(), [&] { presented = true; log.push_back("presented"); });
  // Checked before the main loop turns again: the pause takes place within the call, not when the
  // presentation ends.
  EXPECT_FALSE(anyReloadTimerArmed()) << "the banner's reload waits while the ad is up";
  EXPECT_TRUE(controller->isBeingPresented());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
  settle();
  // The notification comes before the slot's event, and the completion is last. The comparison is
  // exact, so an extra or repeated entry fails too.
  EXPECT_EQ(log, (std::vector<std::string>{"kAdModalViewControllerWillPresentFullScreen (controller)",
                                           "slot will present", "presented"}));
  EXPECT_EQ(onlyScripts(adPage, {"onshow", "onhide"}), std::vector<std::string>{"onshow"});
  // The ad view has moved from the slot into the controller's view for as long as the ad is up.
  EXPECT_EQ(controller->adView()->superview(), &controller->view());
  EXPECT_TRUE(controller->view().isUserInteractionEnabled());
  // While shown, the controller keeps itself alive, so its caller may let go of it.
  EXPECT_TRUE(controller->isRetainingItself());
  EXPECT_EQ(root->presentedViewController(), controller.get());

  log.clear();
  bool closed = false;
  controller->relinquishScreenWithCompletion([&] { closed = true; log.push_back("closed"); });
  // Like the pause, the dismissing state is set within the call; the completion follows on the
  // main loop.
  EXPECT_TRUE(controller->isBeingDismissed());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s));
  settle();
  // Closing mirrors opening: here the notification stands between the slot's two events, and the
  // caller's completion is again last.
  EXPECT_EQ(log, (std::vector<std::string>{"slot will dismiss",
                                           "kAdModalViewControllerDidDismissFullScreen (controller)",
                                           "slot did dismiss", "closed"}));
  // The page's scripts are not cleared between the two halves, so the earlier onshow is still in
  // the list; one onhide has joined it.
  EXPECT_EQ(onlyScripts(adPage, {"onshow", "onhide"}), (std::vector<std::string>{"onshow", "onhide"}));
  EXPECT_TRUE(anyReloadTimerArmed()) << "the banner's reload is armed again";
  EXPECT_EQ(controller->adView(), nullptr) << "the slot keeps its ad view";
  // The ad view went back to the slot without a parent, which leaves it free to be put into
  // another controller's view.
  EXPECT_EQ(interstitial->adView()->superview(), nullptr);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_FALSE(controller->isRetainingItself());
  EXPECT_EQ(interstitial->intermission(), nullptr) << "the takeover is over";

  // Shown again, with a new takeover.
  log.clear();
  // A second controller on the same slot, held in a local while the member still holds the first.
  // Its notifications are therefore logged as "(other)", and the checks below count just the
  // slot's events.
  auto again = DVAInterstitialViewController::initWithSlot(interstitial);
  presented = false;
  again->presentFromViewControllerCompletion(root.get(), [&] { presented = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
  EXPECT_NE(interstitial->intermission(), nullptr);
  closed = false;
  again->relinquishScreenWithCompletion([&] { closed = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s));
  EXPECT_EQ(std::count(log.begin(), log.end(), "slot will present"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "slot did dismiss"), 1);
}

TEST_F(FullScreenTest, NothingIsShownWithoutAPlacementOrAPresentingController) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  controller = DVAInterstitialViewController::initWithSlot(interstitial);
  // Each refusal is tried alone: first a valid placement with no presenting controller, then a
  // valid controller with no placement. Both completions write to the log, so the empty log also
  // proves that neither ran.
  controller->presentFromViewControllerCompletion(nullptr, [&] { log.push_back("completion"); });
  interstitial->setPlacement(nullptr);
  controller->presentFromViewControllerCompletion(root.get(), [&] { log.push_back("completion"); });
  settle();
  EXPECT_EQ(log, std::vector<std::string>{}) << "no notification, no takeover, no completion";
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_FALSE(controller->isRetainingItself());
}

TEST_F(FullScreenTest, TheCloseButtonClosesAndTheGameGetsNoInputWhileCovered) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  // Keys reach the game only when it has the focus, and the check at the end expects that focus to
  // be given back.
  gtk_widget_grab_focus(root->game.widget());
  click(root->game.widget());
  pressKey();
  // Baseline of one click and one key. Without it, an unchanged count under the ad could just mean
  // that input never worked.
  ASSERT_EQ(root->game.clicks, 1) << "the game takes clicks while uncovered";
  ASSERT_EQ(root->game.keys, 1);

  ASSERT_NO_FATAL_FAILURE(presentInterstitial());
  settle();

  uikit::Button& close = controller->closeButton();
  EXPECT_EQ(close.accessibilityLabel(), "Close Advertisement");
  EXPECT_EQ(close.superview(), &controller->view());
  // The top-left 32 by 32 corner; the click on the game's middle below falls outside it and so
  // does not close the ad.
  EXPECT_EQ(close.frame(), (uikit::Rect{0, 0, 32, 32}));
  ASSERT_TRUE(close.image());
  EXPECT_EQ(close.image(), DVAIntrinsicImages::sharedInstance().closeButton());

  click(root->game.widget());
  pressKey();
  EXPECT_EQ(root->game.clicks, 1) << "a click over the covered game is not delivered to it";
  EXPECT_EQ(root->game.keys, 1) << "nor is a key";

  bool dismissed = false;
  // The button takes no completion from the test, so the controller's own dismissal hook tells
  // when the ad has gone.
  controller->setDismissalCompletion([&] { dismissed = true; });
  click(close.widget());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return dismissed; }, 3s)) << "the real button closes the ad";
  settle();
  EXPECT_EQ(root->presentedViewController(), nullptr);

  // Nothing focuses the game again here, so the second key arrives only if the dismissal restored
  // the focus.
  click(root->game.widget());
  pressKey();
  EXPECT_EQ(root->game.clicks, 2) << "the game has its input back";
  EXPECT_EQ(root->game.keys, 2) << "and its keyboard focus";
}

TEST_F(FullScreenTest, CustomCloseEmptiesTheButtonButKeepsItsRegion) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  // Records the visibility the ad's MRAID handler is told. The ad is given a weak pointer to it,
  // so the test's own shared_ptr keeps it alive through the loop.
  struct MRAID : DVAMRAIDEventHandling {
    std::vector<bool> visibility;
    void handleErrorAction(const std::string&, const std::string&) override {}
    void updateVisibility(bool visible) override { visibility.push_back(visible); }
  };
  auto mraid = std::make_shared<MRAID>();
  // `transparent` says which image the button must carry: custom close swaps in the transparent
  // one, yet the button stays in the view, so the player can still close the ad there.
  struct Case {
    bool isMRAID;
    std::string value;
    bool buttonShown;
    bool transparent;
  } cases[] = {
      {false, "0", true, false},
      {false, "1", true, true},  // the creative draws its own; the region still closes the ad
      {true, "1", true, true},
      {true, "0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.isMRAID ? "MRAID " : "plain ") + c.value);
    // An empty weak pointer makes the ad a plain one again, since the same ad serves all four
    // cases.
    interstitial->ad()->setMRAIDEventHandler(c.isMRAID ? std::weak_ptr<DVAMRAIDEventHandling>(mraid) : std::weak_ptr<DVAMRAIDEventHandling>());
    controller = DVAInterstitialViewController::initWithSlot(interstitial);
    bool presented = false;
    controller->presentFromViewControllerCompletion(root.get(), [&] { presented = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
    // The creative's message arrives as a navigation to a vmsg address, after the ad is up, so the
    // button already there has to change.
    adPage->navigate("vmsg://customClose?custom_close=" + c.value, webkit::NavigationType::Other);
    settle();
    EXPECT_EQ(controller->useCustomClose(), c.value == "1");
    EXPECT_EQ(controller->closeButton().superview() == &controller->view(), c.buttonShown);
    if (c.buttonShown) {
      EXPECT_EQ(controller->closeButton().image(), c.transparent ? DVAIntrinsicImages::sharedInstance().transparentImage()
                                                                 : DVAIntrinsicImages::sharedInstance().closeButton());
      // A plain ad has a 32 wide button at the top left, an MRAID ad a 50 wide region at the top
      // right. In a view 640 wide the latter starts at 590.
      uikit::Rect expected = c.isMRAID ? uikit::Rect{controller->view().frame().width - 50, 0, 50, 50} : uikit::Rect{0, 0, 32, 32};
      EXPECT_EQ(controller->closeButton().frame(), expected);
    }
    // The ad is fully gone before the next pass makes a controller for the same slot.
    bool closed = false;
    controller->relinquishScreenWithCompletion([&] { closed = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s));
  }
  // The two MRAID cases give one true and one false each; the plain cases add nothing, although
  // they ran first and with the same handler object alive.
  EXPECT_EQ(mraid->visibility, (std::vector<bool>{true, false, true, false})) << "an MRAID ad hears when it shows and hides";
}

// Said again, the creative's custom close changes nothing: the close control is rebuilt only when
// the value changes.
TEST_F(FullScreenTest, CustomCloseSaidAgainLeavesTheCloseControlAsItIs) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  ASSERT_NO_FATAL_FAILURE(presentInterstitial());
  // A view of the page's above the control: a rebuilt control is put back on top.
  uikit::View above({0, 0, 10, 10});
  controller->view().addSubview(above);
  for (const char* value : {"0", "1", "1"}) {
    SCOPED_TRACE(value);
    // Worked out before the message is sent. Starting from no custom close, "0" changes nothing,
    // the first "1" does, and the second "1" does not.
    const bool changes = controller->useCustomClose() != (std::string(value) == "1");
    adPage->navigate(std::string("vmsg://customClose?custom_close=") + value, webkit::NavigationType::Other);
    settle();
    // The last subview is the topmost. After a change that is the rebuilt close button; otherwise
    // the test's own view is still on top. The cast gives both branches one type.
    EXPECT_EQ(controller->view().subviews().back(), changes ? static_cast<uikit::View*>(&controller->closeButton()) : &above);
    // Removing and adding puts the view last again, so each pass starts from the same order.
    above.removeFromSuperview();  // on top again
    controller->view().addSubview(above);
  }
  bool closed = false;
  controller->relinquishScreenWithCompletion([&] { closed = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s));
}

// One press on an interstitial whose link asks, in its click handler, for the in-app browser (an
// anchor "#" whose onclick sends the "open" message): the engine reports the link and the message
// in either order, and either way the browser opens and the press counts one click (one ping, one
// stamp of the ad's statistics).
TEST_F(FullScreenTest, ALinkAndTheActionItsPressAskedForCountOneClickWhicheverComesFirst) {
  // Counts the clicks the slot reports to its owner, to be compared with the count kept in the
  // ad's statistics.
  struct Clicks : DVASlotDelegate {
    int pings = 0;
    void slotDidReceiveAdClick(DVASlot&) override { ++pings; }
  };
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  auto clicks = std::make_shared<Clicks>();
  interstitial->setSlotDelegate(clicks);
  ASSERT_NO_FATAL_FAILURE(presentInterstitial());
  const std::string anchor = "http://127.0.0.1:9/ad.html#";
  // The landing address is escaped because it is itself a value in the message's query.
  const std::string open = "vmsg://open?a=browser&u=" + foundation::escapeQueryParameter("http://127.0.0.1:9/landing");
  // The Escape target is the ad controller on top. The cast gives null when there is none or when
  // it is the interstitial, so a non-null result means that the browser is up.
  auto browser = [] { return dynamic_cast<DVABrowserViewController*>(DVAViewController::escapeTarget()); };
  // The key may be missing until the first click, which reads as 0.
  auto pcc = [&]() -> std::int64_t {
    auto value = interstitial->ad()->statistics()->objectForKeyedSubscript("pcc");
    return value && value->get<std::int64_t>() ? *value->get<std::int64_t>() : 0;
  };

  int presses = 0;
  for (bool linkFirst : {true, false}) {
    SCOPED_TRACE(linkFirst ? "the link first" : "the message first");
    // One recorded press per pass. The link and the message that follow both belong to it and must
    // share its one click.
    interstitial->adView()->pressLedger().recordPress();
    ++presses;
    if (linkFirst) {
      adPage->navigate(anchor, webkit::NavigationType::LinkClicked);
      adPage->navigate(open, webkit::NavigationType::Other, false);
      ASSERT_TRUE(dispatch::runMainUntil([&] { return browser() != nullptr; }, 3s));
    } else {
      adPage->navigate(open, webkit::NavigationType::Other, false);
      // The browser is already up when the link is reported, so the late report must neither count
      // again nor disturb it.
      ASSERT_TRUE(dispatch::runMainUntil([&] { return browser() != nullptr; }, 3s));
      adPage->navigate(anchor, webkit::NavigationType::LinkClicked);
    }
    settle();
    // Totals run across the passes: 1 after the first and 2 after the second. A press counted
    // twice would show as 2 already in the first.
    EXPECT_EQ(clicks->pings, presses);
    EXPECT_EQ(pcc(), presses);
    browser()->relinquishScreenWithCompletion({});
    // Both conditions must hold before the next pass: the browser no longer on top, and the opener
    // no longer seeing a presentation as up.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !browser() && !DVAOpener::adPresentationIsUp(); }, 3s));
  }
  bool closed = false;
  controller->relinquishScreenWithCompletion([&] { closed = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s));
  // The delegate is a local of this test, while the slot lives on into TearDown.
  interstitial->setSlotDelegate({});
}

// The ads' web process ended under a shown interstitial whose landing page is open over it: the
// landing page is the player's (in a process of its own) and stays; the ad, which has nothing left
// to show, closes once the player has closed the page.
TEST_F(FullScreenTest, AnAdWhosePageEndedUnderItsLandingPageClosesOnceThePageIsClosed) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  ASSERT_NO_FATAL_FAILURE(presentInterstitial());
  auto browser = [] { return dynamic_cast<DVABrowserViewController*>(DVAViewController::escapeTarget()); };
  // The press makes the open message that follows count as asked for by the player.
  interstitial->adView()->pressLedger().recordPress();
  adPage->navigate("vmsg://open?a=browser&u=" + foundation::escapeQueryParameter("http://127.0.0.1:9/landing"),
                   webkit::NavigationType::Other, false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return browser() != nullptr; }, 3s));
  DVABrowserViewController* landing = browser();
  // The landing page is presented by the ad's controller and not by the root, so taking the ad
  // away now would pull out what the page stands on.
  ASSERT_EQ(controller->presentedViewController(), landing);

  // Drops the entries from showing the ad, so that the counts below concern its closing.
  log.clear();
  webkit::NavigationError ended;
  ended.url = "http://127.0.0.1:9/ad.html";
  ended.message = "The web process showing the page ended (it passed its memory ceiling)";
  ended.pastMemoryCeiling = true;
  ended.webProcessEnded = true;
  // The view is marked as ended before the failure is reported, so code that asks it during the
  // failure sees the same state as the error describes.
  adPage->processEnded = true;
  adPage->failLoad(ended);
  settle();
  EXPECT_EQ(browser(), landing) << "the landing page stays up";
  EXPECT_EQ(controller->presentedViewController(), landing);
  // The ad has not begun to close either: it still holds itself, and the slot has not been told of
  // a dismissal.
  EXPECT_TRUE(controller->isRetainingItself()) << "the ad under it waits";
  EXPECT_EQ(std::count(log.begin(), log.end(), "slot will dismiss"), 0);

  landing->relinquishScreenWithCompletion({});
  // Nothing asks the ad to close here; closing the landing page has to set it off. The ad must
  // both release itself and leave the root.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !controller->isRetainingItself() && !root->presentedViewController(); }, 3s))
      << "the ad did not close after its landing page";
  settle();
  // Exactly one closing: the earlier failure and the page's closing must not each start one.
  EXPECT_EQ(std::count(log.begin(), log.end(), "slot will dismiss"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "slot did dismiss"), 1);
  EXPECT_FALSE(DVAOpener::adPresentationIsUp());
}

// The player can always leave: Escape closes a full-screen ad that hides its close button just
// as a click on the button's place does, with the same notifications and events.
TEST_F(FullScreenTest, EscapeClosesTheAdAsItsCloseRegionDoes) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  // Shows the ad with its close button made transparent, and clears the log last so that what
  // follows records the closing alone. It asserts inside a lambda, hence the
  // ASSERT_NO_FATAL_FAILURE around its calls.
  auto showWithCustomClose = [&] {
    controller = DVAInterstitialViewController::initWithSlot(interstitial);
    bool presented = false;
    controller->presentFromViewControllerCompletion(root.get(), [&] { presented = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
    adPage->navigate("vmsg://customClose?custom_close=1", webkit::NavigationType::Other);
    settle();
    ASSERT_TRUE(controller->useCustomClose());
    // The ad becomes the Escape target when it is up; the target must be null again after each way
    // of closing.
    ASSERT_EQ(DVAViewController::escapeTarget(), controller.get());
    log.clear();
  };
  auto closed = [&] {
    return dispatch::runMainUntil([&] { return root->presentedViewController() == nullptr; }, 3s);
  };

  ASSERT_NO_FATAL_FAILURE(showWithCustomClose());
  // Other keys stay the ad's.
  brimvale::testing::xKey(gtk_widget_get_window(GTK_WIDGET(window->native())), GDK_KEY_Left);
  settle();
  EXPECT_NE(root->presentedViewController(), nullptr);
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
  click(controller->closeButton().widget());
  ASSERT_TRUE(closed()) << "the close region closes the ad";
  settle();
  // Kept as the pattern for Escape: the second closing is compared with this one rather than with
  // a fixed list, so the two ways cannot drift apart.
  const auto byTheButton = log;
  EXPECT_FALSE(byTheButton.empty());
  EXPECT_EQ(DVAViewController::escapeTarget(), nullptr);

  ASSERT_NO_FATAL_FAILURE(showWithCustomClose());
  brimvale::testing::xKey(gtk_widget_get_window(GTK_WIDGET(window->native())), GDK_KEY_Escape);
  ASSERT_TRUE(closed()) << "Escape closes the ad";
  settle();
  // The same entries in the same order. The sender labels agree too, because both runs store their
  // controller in the fixture's member.
  EXPECT_EQ(log, byTheButton);
  EXPECT_EQ(DVAViewController::escapeTarget(), nullptr);

  // With nothing on screen Escape is the game's.
  gtk_widget_grab_focus(root->game.widget());
  const int keys = root->game.keys;
  brimvale::testing::xKey(gtk_widget_get_window(GTK_WIDGET(window->native())), GDK_KEY_Escape);
  settle();
  // Waits up to a second for the key to arrive; the exact count after it also catches a key
  // delivered twice.
  dispatch::runMainUntil([&] { return root->game.keys > keys; }, 1s);
  EXPECT_EQ(root->game.keys, keys + 1);
}

// Escape is never lost: pressed while the ad is still coming (before its presentation has
// finished) it closes the ad once it is up, and pressed while the keyboard focus has gone back
// to the game it still closes the ad; the game gets neither key.
TEST_F(FullScreenTest, EscapeWhileTheAdIsComingOrTheFocusIsOnTheGameStillClosesIt) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  // The key as GTK gets it from the display, handed over at once: no turn of the main loop
  // runs between the presentation and the key.
  auto escape = [&] {
    // Sent to the game's window and not to the ad, so the way from that window to the ad on top is
    // tested as well.
    pressKeyFromDisplay(GTK_WIDGET(window->native()), GDK_KEY_Escape);
  };
  struct Case {
    const char* what;
    bool transparent;  // laid over the window instead of presented modally
    bool whileComing;  // the key comes right after the presentation starts
  } cases[] = {
      {"modal, while coming", false, true},
      {"modal, focus on the game", false, false},
      {"transparent, while coming", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller = DVAInterstitialViewController::initWithSlot(interstitial);
    // The transparent way has to be chosen before the presentation starts; afterwards the request
    // is ignored.
    if (c.transparent) DVAAdAppVMSGHandler().setInterstitialProperties(interstitial->adView(), {{"transparentBackground", "1"}});
    bool presented = false, dismissed = false;
    controller->setDismissalCompletion([&] { dismissed = true; });
    // With the focus on the game, a key that slipped past the ad would be counted there.
    gtk_widget_grab_focus(root->game.widget());
    const int keys = root->game.keys;
    controller->presentFromViewControllerCompletion(root.get(), [&] { presented = true; });
    if (c.whileComing) {
      // Makes sure that the key really comes in the gap: if the presentation finished within the
      // call, this case would test nothing.
      ASSERT_FALSE(presented);
      escape();
    } else {
      ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
      // The presentation took the focus away, so it is put back on the game to have Escape arrive
      // outside the ad.
      gtk_widget_grab_focus(root->game.widget());
      ASSERT_TRUE(gtk_widget_has_focus(root->game.widget())) << "the focus is outside the ad";
      escape();
    }
    ASSERT_TRUE(dispatch::runMainUntil([&] { return dismissed; }, 3s)) << "Escape closes the ad";
    // In the early cases the key does not cancel the presentation: it finishes, its completion
    // runs, and the ad then closes.
    EXPECT_TRUE(presented);
    EXPECT_EQ(root->game.keys, keys) << "the game does not get the key";
    EXPECT_EQ(DVAViewController::escapeTarget(), nullptr);
    settle();
    // The completions refer to this pass's locals, so the controller is dropped before they go out
    // of scope.
    controller.reset();
  }
}

TEST_F(FullScreenTest, ATransparentBackgroundIsChosenOnlyBeforeTheAdShows) {
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  controller = DVAInterstitialViewController::initWithSlot(interstitial);
  DVAAdAppVMSGHandler handler;
  handler.setInterstitialProperties(interstitial->adView(), {{"transparentBackground", "1"}});
  // Choosing the transparent background puts the overlay presenter in place at once, ahead of any
  // presentation.
  ASSERT_TRUE(std::dynamic_pointer_cast<DVATransparentOverlayPresenter>(controller->presenter()));
  handler.setInterstitialProperties(interstitial->adView(), {{"transparentBackground", "0"}});
  EXPECT_EQ(controller->presenter(), nullptr) << "any other value: the modal one at presentation";
  handler.setInterstitialProperties(interstitial->adView(), {{"transparentBackground", "1"}});

  bool presented = false;
  controller->presentFromViewControllerCompletion(root.get(), [&] { presented = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
  // Held by the test too, so that its views can still be examined after the ad has closed.
  auto presenter = std::dynamic_pointer_cast<DVATransparentOverlayPresenter>(controller->presenter());
  ASSERT_TRUE(presenter);
  // The overlay adds a layer of its own to the window, with the ad's view inside the crop view;
  // the modal way goes through the root controller instead.
  EXPECT_TRUE(window->hasLayer(*presenter->pivotView().superview()));
  EXPECT_EQ(controller->view().superview(), &presenter->cropView());
  EXPECT_EQ(root->presentedViewController(), nullptr) << "laid over the window, not presented modally";

  handler.setInterstitialProperties(interstitial->adView(), {{"transparentBackground", "0"}});
  // Compares the object itself: a fresh presenter of the same kind would fail too, as it would not
  // know the views now on screen.
  EXPECT_EQ(controller->presenter(), presenter) << "on screen: nothing changes";

  // The game beneath still takes clicks outside the ad's own widgets.
  int before = root->game.clicks;
  click(root->game.widget());
  // The opposite of the modal case, where a click at this same place does not reach the game.
  EXPECT_EQ(root->game.clicks, before + 1);

  bool closed = false;
  controller->relinquishScreenWithCompletion([&] { closed = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s));
  // Closing has to take the layer out of the window again, or it would stay over the game.
  EXPECT_FALSE(window->hasLayer(*presenter->pivotView().superview()));
}

TEST_F(FullScreenTest, ADismissalWithNoPresentationControllerStillCompletes) {
  // A presenter that has no controller to dismiss from and runs each completion at once. It refers
  // to the presented controller weakly, because the controller is the one holding the presenter.
  struct Absent : DVAOverlayPresenting {
    std::weak_ptr<DVAViewController> presented;
    void presentFromViewControllerCompletion(uikit::ViewController&, std::function<void()> c) override { c(); }
    uikit::ViewController* presentationViewController() override { return nullptr; }
    void dismissWithCompletionHandler(std::function<void()> h) override { h(); }
    std::shared_ptr<DVAViewController> presentedViewController() const override { return presented.lock(); }
    void setPresentedViewController(std::weak_ptr<DVAViewController> c) override { presented = c; }
    bool isReadyToPresent() const override { return true; }
  };
  auto plain = std::make_shared<DVAViewController>();
  plain->setPresenter(std::make_shared<Absent>());
  bool completed = false;
  // The controller was never presented, so there is nothing to take down; the caller's completion
  // must run all the same, or code waiting for the dismissal would hang.
  plain->dismissViewControllerAnimatedCompletion(true, [&] { completed = true; });
  EXPECT_TRUE(dispatch::runMainUntil([&] { return completed; }, 2s));
}

// A session that only records is switched to play and record while the ad shows (when the slot
// agrees), and a change that took place is undone when the ad goes.
TEST_F(FullScreenTest, TheAudioSessionPlaysWhileTheAdShowsAndIsPutBack) {
  using namespace avfoundation;
  FakeAdWebView* adPage = nullptr;
  showValidAd(*interstitial, adPage);
  // Answers the slot's question with `agree` and notes the category each time, which shows both
  // whether it was asked and for what.
  struct Owner : DVASlotDelegate {
    bool agree = true;
    std::vector<std::string> asked;
    std::optional<bool> slotShouldChangeAudioSessionCategoryTo(DVASlot&, const std::string& category) override {
      asked.push_back(category);
      return agree;
    }
  };
  auto owner = std::make_shared<Owner>();
  interstitial->setSlotDelegate(owner);
  // `refused` lists categories the session will not change to, and `kept` is the original category
  // remembered while the ad shows. attemptsAfter covers the whole run, so it repeats the attempts
  // made during the show.
  struct Case {
    const char* what;
    std::string category;
    bool agree;
    std::set<std::string> refused;
    std::vector<std::string> attemptsWhileShown, attemptsAfter;
    std::optional<std::string> kept;
    std::string categoryAfter;
  } cases[] = {
      {"record, slot agrees", AVAudioSessionCategoryRecord, true, {}, {AVAudioSessionCategoryPlayAndRecord}, {AVAudioSessionCategoryPlayAndRecord, AVAudioSessionCategoryRecord}, AVAudioSessionCategoryRecord, AVAudioSessionCategoryRecord},
      {"record, slot refuses", AVAudioSessionCategoryRecord, false, {}, {}, {}, std::nullopt, AVAudioSessionCategoryRecord},
      {"record, the change fails", AVAudioSessionCategoryRecord, true, {AVAudioSessionCategoryPlayAndRecord}, {AVAudioSessionCategoryPlayAndRecord}, {AVAudioSessionCategoryPlayAndRecord}, std::nullopt, AVAudioSessionCategoryRecord},
      {"record, putting it back fails", AVAudioSessionCategoryRecord, true, {AVAudioSessionCategoryRecord}, {AVAudioSessionCategoryPlayAndRecord}, {AVAudioSessionCategoryPlayAndRecord, AVAudioSessionCategoryRecord}, AVAudioSessionCategoryRecord, AVAudioSessionCategoryPlayAndRecord},
      {"already plays", AVAudioSessionCategoryPlayback, true, {}, {}, {}, std::nullopt, AVAudioSessionCategoryPlayback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, so attempts start empty and the category is the one the case
    // names.
    brimvale::testing::FakeAudioSession session(c.category);
    session.refused = c.refused;
    owner->agree = c.agree;
    owner->asked.clear();
    controller = DVAInterstitialViewController::initWithSlot(interstitial);
    controller->setAudioSession(&session);
    bool presented = false;
    controller->presentFromViewControllerCompletion(root.get(), [&] { presented = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
    EXPECT_EQ(session.attempts, c.attemptsWhileShown);
    // The original is kept only if the change took place. In "the change fails" one attempt is
    // made and nothing is kept, so closing makes no second attempt.
    EXPECT_EQ(controller->originalAudioSessionCategory(), c.kept);
    // The slot is asked once when the session only records, even where it then refuses, and not at
    // all when the session already plays.
    EXPECT_EQ(owner->asked, c.category == AVAudioSessionCategoryRecord
                                ? std::vector<std::string>{AVAudioSessionCategoryPlayAndRecord}
                                : std::vector<std::string>{});
    bool closed = false;
    controller->relinquishScreenWithCompletion([&] { closed = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s)) << "the ad goes whatever the session says";
    // With a change that worked, closing adds one attempt to go back. If that is refused the
    // session stays at play and record, which is the last category in that row.
    EXPECT_EQ(session.attempts, c.attemptsAfter);
    EXPECT_EQ(session.category(), c.categoryAfter);
    // The remembered category is cleared even when putting it back failed, so it cannot be applied
    // later.
    EXPECT_EQ(controller->originalAudioSessionCategory(), std::nullopt);
    // The controller holds a plain pointer to this pass's session and must go before it.
    controller.reset();
  }
  interstitial->setSlotDelegate({});
}

TEST_F(FullScreenTest, ScreenshotOfAnAdOverTheWindow) {
  // A real web view showing a creative, over the game's window.
  root->game.setHidden(true);
  // A green far from the creative's yellow: about 26, 128, 51 against 240, 192, 32. The colour
  // test below can therefore not take the game's background for the ad.
  root->view().setBackgroundColor(uikit::Color{0.1, 0.5, 0.2, 1});
  auto ad = DVASupplementalAdAppViewController::init();
  ad->loadHTMLBaseURL(
      "<html><body style='margin:0;background:#f0c020;font:bold 40px sans-serif;display:flex;"
      "align-items:center;justify-content:center;height:100vh'>Star Basket Pro</body></html>",
      "http://127.0.0.1:9/");
  bool presented = false;
  ad->presentFromViewControllerCompletion(root.get(), [&] { presented = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return presented; }, 3s));
  // Presentation and loading end independently, and a real web process needs longer than the
  // fakes, hence the second wait with a longer limit.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return ad->isLoaded(); }, 10s));

  // The web process paints the loaded page some time after the load: the window is captured until
  // the close button's black disc sits in the top-left corner and the creative's yellow fills the
  // rest.
  WindowShot shot;
  std::array<int, 3> centre{}, disc{};
  bool shown = shot.waitUntil(
      gtk_widget_get_window(GTK_WIDGET(window->native())),
      [&](const WindowShot& s) {
        // Taken 20 above the bottom edge, which is clear of the centred text and of the close
        // button, so it shows the creative's plain background.
        centre = s.pixel(s.width() / 2, s.height() - 20);
        // A point within the button's 32 by 32 corner. The sum of its three channels must stay
        // below 120, so it has to be nearly black; the yellow alone would give 464.
        disc = s.pixel(15, 8);
        return centre[0] > 200 && centre[1] > 150 && centre[2] < 100 && disc[0] + disc[1] + disc[2] < 120;
      },
      30s);
  ASSERT_TRUE(shot);
  // Saved before the colours are judged, so a failed run leaves its picture to look at.
  ASSERT_TRUE(shot.saveBesideTheProgram("fullscreen-ad.png"));
  EXPECT_TRUE(shown) << "the creative's yellow, not the game's green: " << centre[0] << "," << centre[1] << ","
                     << centre[2] << "; the close button's disc: " << disc[0] << "," << disc[1] << "," << disc[2];
  // The ad is closed before the test ends because its completion and the window belong to this
  // test and its fixture.
  bool closed = false;
  ad->relinquishScreenWithCompletion([&] { closed = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return closed; }, 3s));
}

}  // namespace
}  // namespace brimvale::ads
