// What an ad may put over the game, on a real window under Xvfb: one full-screen presentation an
// ad asked for at a time, one per press on the ad, none over an ad that is not on screen, and one
// Escape takes a whole stack of them down, each with its own events.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ads/render/DisplayKeys.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAAd.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVABrowserViewController.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAOpener.h"
#include "ads/render/DVARenderSlot.h"
#include "ads/render/DVAViewController.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "support/Console.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;

// The slot of a banner: what the opener tells it, in order.
struct PresentingSlot : DVAOpenerSlot {
  bool isMRAIDEnabled() const override { return true; }
  std::string adTraceFormat() const override { return "banner"; }
  std::string adUnitID() const override { return "unit-p"; }
  const std::shared_ptr<DVAAd>& ad() const override { return currentAd; }
  void adWasClicked() override { events.push_back("clicked"); }
  void pingClickURLs() override { events.push_back("ping"); }
  std::shared_ptr<DVAAd> currentAd = std::make_shared<DVAAd>();
  std::vector<std::string> events;
};

struct PresentationErrors : DVAMRAIDEventHandling {
  void handleErrorAction(const std::string& error, const std::string& action) override {
    errors.push_back(action + ": " + error);
  }
  std::vector<std::string> errors;
};

// The ads log prints from its own queue: the lines so far.
std::vector<std::string> consoleLines(const brimvale::testing::CapturedLog& log) {
  DVALoggingQueue().sync([] {});
  return log.lines();
}

long countOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

const std::string kExpandRefused = "expand: Expanding an ad is not allowed until the user interacts with the ad.";

class PresentationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 640, 480});
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_mapped(root->view().widget()); }, 5s));
    view = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory(&made));
    root->view().addSubview(*view);
    slot->currentAd->setMRAIDEventHandler(mraid);
    opener = makeOpener();
    auto& center = foundation::NotificationCenter::defaultCenter();
    for (const char* name : {kAdModalViewControllerWillPresentFullScreen, kAdModalViewControllerDidDismissFullScreen}) {
      observers.push_back(center.addObserver(name, [this](const foundation::Notification& n) {
        notes.push_back({n.name, n.sender});
      }));
    }
  }

  void TearDown() override {
    for (auto token : observers) foundation::NotificationCenter::defaultCenter().removeObserver(token);
    for (int i = 0; i < 8; ++i) {
      auto* top = DVAViewController::escapeTarget();
      if (!top) break;
      top->relinquishScreenWithCompletion({});
    }
    dispatch::runMainUntil([] { return !DVAOpener::adPresentationIsUp() && !DVAViewController::escapeTarget(); }, 3s);
    settle();
    opener.reset();
    view.reset();
    window.reset();
    settle();
  }

  std::shared_ptr<DVAOpener> makeOpener() {
    auto made = std::make_shared<DVAOpener>();
    made->setAdView(view.get());
    made->setSlot(slot);
    made->setViewController(root);
    return made;
  }

  void press() { view->pressLedger().recordPress(std::chrono::steady_clock::now()); }
  static void settle(std::chrono::milliseconds time = 100ms) {
    dispatch::runMainUntil([] { return false; }, time);
  }
  long willPresent() const {
    return std::count_if(notes.begin(), notes.end(),
                         [](const auto& n) { return n.first == kAdModalViewControllerWillPresentFullScreen; });
  }

  // Escape as GTK gets it from the display for the window.
  void escape() {
    pressKeyFromDisplay(GTK_WIDGET(window->native()), GDK_KEY_Escape);
  }

  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window;
  std::vector<FakeAdWebView*> made;
  std::unique_ptr<DVAAdView> view;
  std::shared_ptr<PresentingSlot> slot = std::make_shared<PresentingSlot>();
  std::shared_ptr<PresentationErrors> mraid = std::make_shared<PresentationErrors>();
  std::shared_ptr<DVAOpener> opener;
  std::vector<std::pair<std::string, const void*>> notes;
  std::vector<foundation::ObserverToken> observers;
};

// Each way an ad takes the screen: nothing without a press, one presentation for a press however
// often the creative asks, the others refused while it is up, and the same press spent once it
// has gone. Each refusal is logged once with its reason.
TEST_F(PresentationTest, OnePressLetsAnAdTakeTheScreenOnceAndOnlyOneAtATime) {
  struct Case {
    const char* what;
    std::function<void(DVAOpener&)> ask;
    std::string logged;   // how the refusal names it
    bool reportsToTheAd;  // the MRAID error reaches the creative
  };
  const std::vector<Case> cases = {
      {"a web app from HTML",
       [](DVAOpener& o) { o.openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>app</p>", 30, false); },
       "a full-screen ad", true},
      {"the in-app browser", [](DVAOpener& o) { o.openBrowserToURLSupportedOrientations("http://127.0.0.1:9/landing", 30); },
       "the in-app browser", false},
      {"an expansion", [](DVAOpener& o) { o.expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false); },
       "a full-screen ad", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opener = makeOpener();
    view->setTouched(false);  // a new ad: no press yet
    view->pressLedger().forget();
    brimvale::testing::CapturedLog log;
    mraid->errors.clear();
    slot->events.clear();
    notes.clear();

    c.ask(*opener);
    settle();
    EXPECT_FALSE(DVAOpener::adPresentationIsUp()) << "nothing without a press";

    press();
    for (int i = 0; i < 5; ++i) {
      c.ask(*opener);
      settle(20ms);
    }
    ASSERT_TRUE(dispatch::runMainUntil([] { return DVAViewController::escapeTarget() != nullptr; }, 3s));
    EXPECT_TRUE(DVAOpener::adPresentationIsUp());
    EXPECT_EQ(willPresent(), 1) << "one presentation for five requests";
    EXPECT_EQ(slot->events, (std::vector<std::string>{"clicked", "ping"})) << "one click";

    escape();
    ASSERT_TRUE(dispatch::runMainUntil([] { return !DVAOpener::adPresentationIsUp(); }, 3s)) << "Escape takes it down";
    settle();
    // Gone, the same press brings nothing more.
    c.ask(*opener);
    settle();
    EXPECT_FALSE(DVAOpener::adPresentationIsUp());
    EXPECT_EQ(willPresent(), 1);
    EXPECT_EQ(slot->events.size(), 2u);

    auto lines = consoleLines(log);
    const std::string refused = "<Deviri> Refused to open " + c.logged + ": ";
    EXPECT_EQ(countOf(lines, refused + "the user has not clicked the ad in the last 10 seconds."), 1);
    EXPECT_EQ(countOf(lines, refused + "another full-screen ad an ad opened is still on screen."), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(countOf(lines, refused + "the user's last click on the ad already opened something."), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(countOf(mraid->errors, kExpandRefused), c.reportsToTheAd ? 6 : 0) << ::testing::PrintToString(mraid->errors);
  }
}

// An ad shown in a presentation it opened itself (its expanded view, its second page) may bring its
// landing page over it on a fresh press, once; "Done" gives that presentation back, and its close
// the banner. While it is up, another ad's press brings nothing, and neither does the first press
// nor a press on the banner under its second page.
TEST_F(PresentationTest, AnAdOpensItsLandingPageOverTheScreenItOpenedButNotOverAnothersScreen) {
  const std::string landing = "http://127.0.0.1:9/landing";
  struct Case {
    const char* what;
    bool expand;  // else the two-part expansion's second page
  };
  // Laid out, as a banner on show is: the expansion leaves a picture of it in its place.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_allocated_width(view->widget()) == 320; }, 3s));
  for (const Case c : {Case{"expanded", true}, Case{"second page", false}}) {
    SCOPED_TRACE(c.what);
    opener = makeOpener();
    view->pressLedger().forget();
    slot->events.clear();
    notes.clear();
    brimvale::testing::CapturedLog log;
    press();
    if (c.expand)
      opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false);
    else
      opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>second</p>", 30, false);
    ASSERT_TRUE(dispatch::runMainUntil(
        [] { return DVAViewController::escapeTarget() && DVAViewController::escapeTarget()->isOnScreen(); }, 3s));
    auto own = std::dynamic_pointer_cast<DVAAdAppViewController>(DVAViewController::escapeTarget()->shared_from_this());
    ASSERT_TRUE(own && own->adViewDelegate());
    // What the ad's page in that presentation asks goes through that presentation's opener.
    auto inside = own->adViewDelegate()->opener();
    inside->setSlot(slot);
    ASSERT_EQ(inside->viewController(), own);
    ASSERT_EQ(own->adView() == view.get(), c.expand);
    DVAPressLedger& ledger = own->adView()->pressLedger();
    EXPECT_EQ(slot->events, (std::vector<std::string>{"clicked", "ping"}));

    // The press that opened it brings nothing more.
    EXPECT_FALSE(inside->openBrowserToURLSupportedOrientations(landing, 30));
    // Another ad, pressed, and the banner under the second page, pressed: refused.
    auto otherView = DVAAdView::initWithFrame({0, 60, 320, 50}, FakeAdWebView::factory(&made));
    root->view().addSubview(*otherView);
    DVAOpener other;
    other.setAdView(otherView.get());
    other.setViewController(root);
    otherView->pressLedger().recordPress(std::chrono::steady_clock::now());
    EXPECT_FALSE(other.openBrowserToURLSupportedOrientations(landing, 30));
    if (!c.expand) {
      press();
      EXPECT_FALSE(opener->openBrowserToURLSupportedOrientations(landing, 30));
    }
    EXPECT_EQ(willPresent(), 1);

    // A fresh press on the ad where it is shown: its landing page, once, one click more.
    ledger.recordPress(std::chrono::steady_clock::now());
    EXPECT_TRUE(inside->openBrowserToURLSupportedOrientations(landing, 30));
    EXPECT_FALSE(inside->openBrowserToURLSupportedOrientations(landing, 30));
    EXPECT_EQ(willPresent(), 2);
    EXPECT_EQ(slot->events, (std::vector<std::string>{"clicked", "ping", "clicked", "ping"}));
    auto* browser = dynamic_cast<DVABrowserViewController*>(DVAViewController::escapeTarget());
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return browser->isOnScreen(); }, 3s));
    // Over the browser the ad's own page is no longer the top: a further press brings nothing.
    ledger.recordPress(std::chrono::steady_clock::now());
    EXPECT_FALSE(inside->openBrowserToURLSupportedOrientations(landing, 30));

    browser->doneButtonPressed();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return DVAViewController::escapeTarget() == own.get(); }, 3s));
    EXPECT_TRUE(own->isOnScreen()) << "Done gives the ad's screen back";
    own->closeButtonPressed();
    ASSERT_TRUE(dispatch::runMainUntil([] { return !DVAOpener::adPresentationIsUp(); }, 3s));
    settle();
    EXPECT_EQ(view->superview(), &root->view()) << "the banner is back in its place";
    EXPECT_EQ(slot->events.size(), 4u);

    auto lines = consoleLines(log);
    const std::string refused = "<Deviri> Refused to open the in-app browser: ";
    // The second page is a view of its own: the press that opened it was on the banner.
    EXPECT_EQ(countOf(lines, refused + (c.expand ? "the user's last click on the ad already opened something."
                                                 : "the user has not clicked the ad in the last 10 seconds.")),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(countOf(lines, refused + "another full-screen ad an ad opened is still on screen."), c.expand ? 2 : 3)
        << ::testing::PrintToString(lines);
    otherView->removeFromSuperview();
  }
}

// An interstitial that is loading, or loaded and not shown, or still coming, is not presented:
// nothing comes up over it, nothing announces a presentation, nothing counts as a click, and
// the press stays the player's for when the ad is up.
TEST_F(PresentationTest, NothingComesOverAnAdThatIsNotOnScreen) {
  brimvale::testing::CapturedLog log;
  auto interstitial = DVASupplementalAdAppViewController::init();
  opener->setViewController(interstitial);
  press();
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>app</p>", 30, false);
  EXPECT_FALSE(opener->openBrowserToURLSupportedOrientations("http://127.0.0.1:9/landing", 30));
  settle();
  EXPECT_FALSE(DVAOpener::adPresentationIsUp());
  EXPECT_EQ(willPresent(), 0);
  EXPECT_TRUE(slot->events.empty());
  EXPECT_FALSE(interstitial->isRetainingItself());

  // Coming: still not presented.
  bool up = false;
  interstitial->presentFromViewControllerCompletion(root.get(), [&] { up = true; });
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>app</p>", 30, false);
  EXPECT_FALSE(DVAOpener::adPresentationIsUp());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return up && interstitial->isOnScreen(); }, 3s));
  // Up: the press, unspent, brings the overlay.
  notes.clear();
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>app</p>", 30, false);
  EXPECT_TRUE(DVAOpener::adPresentationIsUp());
  EXPECT_EQ(willPresent(), 1);
  EXPECT_EQ(slot->events, (std::vector<std::string>{"clicked", "ping"}));

  // A screen in no window: nothing starts.
  auto lone = std::make_shared<uikit::ViewController>();
  opener->setViewController(lone);
  press();
  notes.clear();
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>app</p>", 30, false);
  EXPECT_TRUE(notes.empty());
  auto stray = DVASupplementalAdAppViewController::init();
  stray->presentFromViewControllerCompletion(lone.get(), {});
  EXPECT_FALSE(stray->isRetainingItself());
  EXPECT_TRUE(notes.empty()) << "no will-present for what cannot be shown";

  auto lines = consoleLines(log);
  EXPECT_EQ(countOf(lines, "<Deviri> Refused to open a full-screen ad: the ad is not on screen."), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(countOf(lines, "<Deviri> Refused to open the in-app browser: the ad is not on screen."), 1);
  EXPECT_EQ(countOf(lines, "<Deviri> The ad was not shown: the screen it was to cover is in no window."), 1);
}

// An ad over an interstitial over the game: one Escape takes both down, newest first, each with
// its own notification and dismissal.
TEST_F(PresentationTest, OneEscapeTakesAStackOfAdsDownEachWithItsOwnEvents) {
  auto interstitial = DVASupplementalAdAppViewController::init();
  std::vector<std::string> dismissed;
  interstitial->setDismissalCompletion([&] { dismissed.push_back("interstitial"); });
  interstitial->presentFromViewControllerCompletion(root.get(), {});
  ASSERT_TRUE(dispatch::runMainUntil([&] { return interstitial->isOnScreen(); }, 3s));
  opener->setViewController(interstitial);
  press();
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>app</p>", 30, false);
  auto* overlay = DVAViewController::escapeTarget();
  ASSERT_TRUE(overlay && overlay != interstitial.get());
  const void* overlayID = overlay;
  std::weak_ptr<DVAViewController> overlayAlive = overlay->weak_from_this();
  overlay->setDismissalCompletion([&] { dismissed.push_back("overlay"); });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return overlayAlive.lock() && overlayAlive.lock()->isOnScreen(); }, 3s));
  notes.clear();

  escape();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return dismissed.size() == 2; }, 3s)) << ::testing::PrintToString(dismissed);
  settle();
  EXPECT_EQ(dismissed, (std::vector<std::string>{"overlay", "interstitial"}));
  std::vector<std::pair<std::string, const void*>> expected{{kAdModalViewControllerDidDismissFullScreen, overlayID},
                                                            {kAdModalViewControllerDidDismissFullScreen, interstitial.get()}};
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(root->presentedViewController(), nullptr) << "back to the game";
  EXPECT_EQ(DVAViewController::escapeTarget(), nullptr);
  EXPECT_FALSE(interstitial->isRetainingItself());
}

// A native ad's page runs in a hidden view, and the player presses the publisher's view that shows
// the ad: what the page then asks for is judged by that view. Hidden or gone, nothing opens; on
// screen, the press opens the one thing asked for first.
TEST_F(PresentationTest, AHiddenPageIsJudgedByThePublishersViewItsPressNamed) {
  DVASetApplicationActiveSource([] { return true; });
  enum class Shown { OnScreen,
                     Hidden,
                     Gone };
  struct Case {
    const char* what;
    Shown shown;
    bool leaveFirst;
  };
  const std::vector<Case> cases = {{"on screen, browser first", Shown::OnScreen, false},
                                   {"on screen, leaving first", Shown::OnScreen, true},
                                   {"hidden", Shown::Hidden, false},
                                   {"gone", Shown::Gone, false}};
  const std::string landing = "http://127.0.0.1:9/landing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opener = makeOpener();
    std::vector<std::string> launched;
    opener->setURLLauncher([&launched](const std::string& url) {
      launched.push_back(url);
      return true;
    });
    view->pressLedger().forget();
    slot->events.clear();
    notes.clear();
    brimvale::testing::CapturedLog log;
    auto shown = std::make_unique<uikit::View>(uikit::Rect{0, 100, 300, 200});
    root->view().addSubview(*shown);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_allocated_width(shown->widget()) == 300; }, 3s));
    press();
    view->setPublisherView(shown.get());
    if (c.shown == Shown::Hidden) shown->setHidden(true);
    if (c.shown == Shown::Gone) shown.reset();
    settle(50ms);

    std::function<void()> browser = [&] { opener->openBrowserToURLSupportedOrientations(landing, 30); };
    std::function<void()> leave = [&] { opener->openApp(landing); };
    (c.leaveFirst ? leave : browser)();
    (c.leaveFirst ? browser : leave)();
    settle();
    auto lines = consoleLines(log);
    if (c.shown == Shown::OnScreen) {
      EXPECT_EQ(willPresent(), c.leaveFirst ? 0 : 1);
      EXPECT_EQ(launched.size(), c.leaveFirst ? 1u : 0u);
      EXPECT_EQ(slot->events, (std::vector<std::string>{"clicked", "ping"})) << "one click";
    } else {
      EXPECT_EQ(willPresent(), 0);
      EXPECT_TRUE(launched.empty());
      EXPECT_TRUE(slot->events.empty());
      EXPECT_EQ(countOf(lines, "<Deviri> Refused to open the in-app browser: the ad is not on screen."), 1)
          << ::testing::PrintToString(lines);
      EXPECT_EQ(countOf(lines, "<Deviri> Refused to open \"" + landing + "\": the ad is not on screen."), 1);
    }
    if (DVAOpener::adPresentationIsUp()) {
      escape();
      ASSERT_TRUE(dispatch::runMainUntil([] { return !DVAOpener::adPresentationIsUp(); }, 3s));
    }
    if (shown) shown->removeFromSuperview();
  }
  DVASetApplicationActiveSource({});
}

}  // namespace
}  // namespace brimvale::ads
