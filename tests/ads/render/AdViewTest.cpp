/*
 * Exercises the ad view and the store of blanked web views, mainly against a fake web view whose
 * loads, failures and navigations the test triggers by hand. Calls go in through the view, the
 * fake keeps the scripts and loads that come out, and a recording delegate keeps what the view
 * reports back. Much of the work is put off to a later main-loop turn, so a test turns the loop
 * before it looks. Flags, the ad server address and the captured user agent outlive a single view,
 * so tests that change them reset or restore them. The last two tests load pages from a loopback
 * address into a real web view.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/model/DVANotification.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAWebViewCacheSet.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Application.h"
#include "MainLoop.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using foundation::Dictionary;
using foundation::Value;
using webkit::NavigationType;

using testing::turnMainLoop;

// Keeps what the view reports, in order of arrival, and gives each navigation question the same
// preset answer. A test sets the answer to false to show that the refusal travels back to the web
// view.
struct Recorder : DVAAdViewDelegateProtocol {
  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView&, const webkit::URLRequest& request,
                                                      NavigationType type) override {
    asked.push_back(request.url + " " + std::to_string(int(type)));
    return answer;
  }
  void adViewDidStartLoad(DVAAdView&) override { ++started; }
  void adViewDidFinishLoad(DVAAdView&) override { ++finished; }
  void adViewDidFailLoadWithError(DVAAdView&, const webkit::NavigationError& error) override {
    failed.push_back(error.url);
  }
  void adViewContentSizeDidChange(DVAAdView&, uikit::Size size) override { sizes.push_back(size); }
  void adViewDidMoveToPlacement(DVAAdView&, const void* p) override { placements.push_back(p); }

  bool answer = true;
  std::vector<std::string> asked, failed;
  std::vector<uikit::Size> sizes;
  std::vector<const void*> placements;
  int started = 0, finished = 0;
};

// Sets up one ad view on one fake web view. The fake plays the engine: calls such as finishLoad()
// or navigate() on it stand for what a real page would cause, and its scripts and loads show what
// the view asked of it.
class AdViewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // The factory notes each fake it makes in made_, which is how the test gets at the web view
    // inside the ad view. The pointers are raw, so web_ must not be used once view_ has been reset
    // and the main loop has turned.
    view_ = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory(&made_));
    ASSERT_EQ(made_.size(), 1u);
    web_ = made_[0];
    view_->setDelegate(delegate_);
  }
  void TearDown() override {
    view_.reset();
    turnMainLoop();  // the released web view goes on a later turn
  }

  // The events that reached the page, in order.
  std::vector<std::string> posted() {
    // Events are evaluated on a main-loop turn, so the loop has to run before the scripts are
    // read. The list is not emptied here: a test that wants only the newer scripts clears
    // web_->scripts first.
    turnMainLoop();
    return web_->scripts;
  }

  std::vector<FakeAdWebView*> made_;
  FakeAdWebView* web_ = nullptr;
  // The test owns the delegate and the view does not keep it alive. Resetting this pointer
  // therefore leaves the view without a delegate, which one test uses.
  std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
  std::unique_ptr<DVAAdView> view_;
};

TEST_F(AdViewTest, JSCommandTexts) {
  // A missing dictionary gives a call with one argument, while an empty one still passes {}. The
  // apostrophe in the nested text needs no escape because JSON puts the text in double quotes; the
  // inner double quotes do get a backslash.
  Dictionary nested{{"a", Value(std::int64_t{1})}, {"s", Value("it's \"q\"")}};
  struct Case {
    std::string name;
    std::optional<Dictionary> info;
    std::string command;
  };
  for (const Case& c : std::vector<Case>{
           {"onshow", std::nullopt, "VAZA_ReceiveMessage('onshow');"},
           {"x", Dictionary{{"a", Value(std::int64_t{1})}}, R"(VAZA_ReceiveMessage('x', {"a":1});)"},
           {"x", Dictionary{}, "VAZA_ReceiveMessage('x', {});"},
           {"x", nested, R"(VAZA_ReceiveMessage('x', {"a":1,"s":"it's \"q\""});)"},
           // JSON cannot carry a date: the text is left empty.
           {"x", Dictionary{{"d", Value(foundation::Date{})}}, "VAZA_ReceiveMessage('x', );"},
       }) {
    EXPECT_EQ(DVAAdView::JSCommandForNotificationName(c.name, c.info), c.command);
  }
}

TEST_F(AdViewTest, EventsWaitForTheLoadAndANewLoadDropsThem) {
  // Before any load finishes, events wait; the 21st and later are dropped.
  for (int i = 0; i < 25; i++) view_->dispatchSDKEvent("e" + std::to_string(i), {});
  // Of e0 to e24 the view holds e0 to e19 and drops the last five. Nothing may reach the page yet,
  // even after a turn of the loop, because no load has finished.
  EXPECT_TRUE(posted().empty());
  web_->finishLoad();
  auto scripts = posted();
  ASSERT_EQ(scripts.size(), 20u);
  auto submodel = DVADevice::sharedInstance().deviceSubmodel();
  Dictionary added{{"version", Value(DVARequest::sdkVersion())}};
  // The device entry is expected only where the device has a submodel to give, so the expectation
  // is built from the same source as the event and holds on whatever machine runs the test.
  if (submodel) added["device"] = Value(*submodel);
  EXPECT_EQ(scripts[0], DVAAdView::JSCommandForNotificationName("e0", added));
  EXPECT_EQ(scripts[19], DVAAdView::JSCommandForNotificationName("e19", added));

  // Once loaded, events go at once; the caller's keys win.
  web_->scripts.clear();
  view_->dispatchSDKEvent("now", {{"version", Value("mine")}, {"k", Value("v")}});
  Dictionary mine = added;
  mine["version"] = Value("mine");
  mine["k"] = Value("v");
  EXPECT_EQ(posted(), (std::vector<std::string>{DVAAdView::JSCommandForNotificationName("now", mine)}));

  // A new load drops what was queued for the old page and holds the rest until it finishes.
  web_->scripts.clear();
  // After this call the view counts as loading again, so "old" is queued and not sent. The second
  // load then empties the queue before "new" enters it, and the single finishLoad() delivers "new"
  // alone.
  view_->loadRequest("http://127.0.0.1:1/next");
  view_->dispatchSDKEvent("old", {});
  view_->loadHTMLStringBaseURL("<p>", "http://127.0.0.1:1/");
  view_->dispatchSDKEvent("new", {});
  EXPECT_TRUE(posted().empty());
  web_->finishLoad();
  EXPECT_EQ(posted(), (std::vector<std::string>{DVAAdView::JSCommandForNotificationName("new", added)}));
}

// The player's press belongs to the ad it was on: the next ad starting to load forgets it (its
// script runs before its load finishes), and a press during that load is on the new ad.
TEST_F(AdViewTest, APressIsForgottenWhenTheNextAdStartsToLoad) {
  view_->pointerPressed({10, 10}, 100);
  view_->pointerReleased({10, 10}, 150);
  EXPECT_TRUE(view_->touched());
  EXPECT_TRUE(view_->pressLedger().lastPress());
  view_->loadHTMLStringBaseURL("<p>next</p>", "http://127.0.0.1:1/next");
  EXPECT_FALSE(view_->touched());
  EXPECT_FALSE(view_->pressLedger().lastPress());
  EXPECT_FALSE(view_->pressLedger().pressFor("a full-screen ad"));

  // This press comes after the load was asked for but before the web view reports its start. It
  // must survive both startLoad() and finishLoad(), so the forgetting has to be tied to the load
  // call on the view and not to the web view's later reports.
  view_->pointerPressed({10, 10}, 200);
  web_->startLoad();
  web_->finishLoad();
  EXPECT_TRUE(view_->pressLedger().pressFor("a full-screen ad"));
  view_->loadRequest("http://127.0.0.1:1/third");
  EXPECT_FALSE(view_->pressLedger().lastPress());
}

// A creative's log allowance is its ad's: the page changing its own address does not renew it, the
// next ad has one of its own.
TEST_F(AdViewTest, TheLogAllowanceIsPerAdWhateverThePageCallsItself) {
  brimvale::testing::CapturedLog log;
  DVADefaultVMSGHandler handler;
  auto say = [&](const std::string& tag, int lines) {
    for (int i = 0; i < lines; ++i) {
      auto message = DVANotification::initWithNotificationURL("vmsg://log?string=" + tag + std::to_string(i));
      // ASSERT_TRUE returns from the lambda only. If a message were not handled, the rest of that
      // batch would be skipped and the test would carry on to the line count below.
      ASSERT_TRUE(message && handler.handleNotification(*message, view_.get()));
    }
  };
  const int perAd = DVADefaultVMSGHandler::kMaximumLogLinesPerAd;
  view_->loadHTMLStringBaseURL("<p>ad</p>", "http://127.0.0.1:1/ad");
  say("a", perAd + 1);
  // Goes straight to the web view and past the ad view's own loadRequest, which would count as a
  // new ad and bring a new allowance.
  web_->loadRequest("http://127.0.0.1:1/ad#elsewhere");  // the page's own doing: still the same ad
  say("b", 3);
  view_->loadHTMLStringBaseURL("<p>next</p>", "http://127.0.0.1:1/next");
  say("c", 1);
  // Log lines are written on the logging queue. An empty block run with sync returns only after
  // the lines queued before it are done, so the count below sees them all.
  DVALoggingQueue().sync([] {});
  auto lines = log.lines();
  // The first ad gives perAd lines and then one notice in place of line perAd + 1. The three "b"
  // lines vanish without a second notice, and the next ad adds "c0", which makes perAd + 2.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(perAd) + 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[perAd], "<Deviri> The ad logged more than " + std::to_string(perAd) +
                              " lines; its further lines are dropped.");
  EXPECT_EQ(lines.back(), "c0");
}

TEST_F(AdViewTest, NotificationsFromAnotherThreadAreEvaluatedOnTheMainLoop) {
  std::thread poster([&] { view_->postJSNotification("fromThread", Dictionary{{"n", Value(std::int64_t{2})}}); });
  // Joining before the loop turns makes sure the notification is already queued, so one call of
  // posted() is enough to see it.
  poster.join();
  EXPECT_EQ(posted(), (std::vector<std::string>{R"(VAZA_ReceiveMessage('fromThread', {"n":2});)"}));

  // A view that is gone by the time the main loop runs gets nothing, and nothing breaks.
  view_->postJSNotification("late", std::nullopt);
  // The view goes while its notification is still waiting, so the queued work has to notice that
  // the view is gone and not touch it. TearDown resets the empty pointer again, which does
  // nothing.
  view_.reset();
  turnMainLoop();
  EXPECT_EQ(made_.size(), 1u);
}

TEST_F(AdViewTest, OrientationIsAnnouncedOncePerChange) {
  const std::string event =
      "(function(){var event = document.createEvent('Events');event.initEvent('orientationchange', "
      "true, false);window.dispatchEvent(event);})();";
  // Six calls give three scripts. The first 3 sends 90 and the second is no change; 0 and 5 send
  // nothing; 4 sends -90 and 1 sends 0. The forced rotation also fires orientationchange in the
  // page, while didRotateToOrientation only redefines the getter.
  view_->forceRotateHTMLToOrientation(3);
  view_->forceRotateHTMLToOrientation(3);
  view_->forceRotateHTMLToOrientation(0);
  view_->forceRotateHTMLToOrientation(5);
  view_->didRotateToOrientation(4);
  view_->didRotateToOrientation(1);
  EXPECT_EQ(view_->orientation(), 1);
  EXPECT_EQ(web_->scripts,
            (std::vector<std::string>{
                "setTimeout(function(){window.__defineGetter__('orientation',function(){return 90;});" +
                    event + "}, 1);",
                "setTimeout(function(){window.__defineGetter__('orientation',function(){return -90;});}, 1);",
                "setTimeout(function(){window.__defineGetter__('orientation',function(){return 0;});}, 1);"}));
  web_->scripts.clear();
  view_->executeJavaScriptAsynchronouslyFromString("f()");
  EXPECT_EQ(web_->scripts, (std::vector<std::string>{"setTimeout(function(){f()}, 1);"}));
}

TEST_F(AdViewTest, CancelledLoadsReachTheDelegateOnlyWithTheFlag) {
  auto flags = DVAFlagStore::standard();
  // Four failures cover the choices: a cancelled one without the flag is held back, a real one
  // passes, a cancelled one passes with "YES" and is held back again with "NO". Only b and c
  // arrive. The flag is removed afterwards because the store is shared and would carry it into
  // later tests.
  web_->failLoad("http://a/", /*cancelled=*/true);
  web_->failLoad("http://b/", /*cancelled=*/false);
  flags.set("use_cancelled_url_error", Value("YES"));
  web_->failLoad("http://c/", /*cancelled=*/true);
  flags.set("use_cancelled_url_error", Value("NO"));
  web_->failLoad("http://d/", /*cancelled=*/true);
  flags.remove("use_cancelled_url_error");
  EXPECT_EQ(delegate_->failed, (std::vector<std::string>{"http://b/", "http://c/"}));
}

TEST_F(AdViewTest, AnOriginThatIsNotTheAdPagesToTakeIsNeitherLoadedNorNavigatedToAndFailsTheLoad) {
  const std::string saved = DVAAdServerBaseURL();
  DVASetAdServerBaseURL("https://ads.example.com");  // loopback pages are then not the ad's to take
  brimvale::testing::CapturedLog log;
  view_->loadHTMLStringBaseURL("<p>x</p>", "http://127.0.0.1:8123/games/");
  view_->loadRequest("http://localhost:8123/");
  view_->loadHTMLStringBaseURL("<p>x</p>", "file:///home/player/");
  view_->loadHTMLStringBaseURL("<p>ok</p>", "https://cdn.example.net/");
  // A refused navigation differs from a refused load: it is turned down before the delegate is
  // asked, and it is not reported as a failed load. That is why the list of failures below holds
  // three addresses and not four.
  EXPECT_FALSE(web_->navigate("http://[::1]:9/", NavigationType::Other, true, {}));
  EXPECT_TRUE(web_->navigate("https://cdn.example.net/next", NavigationType::Other, true, {}));
  turnMainLoop();
  // The server address is global. No ASSERT stands between the change and this line, so a failed
  // check cannot leave the changed address behind for later tests.
  DVASetAdServerBaseURL(saved);

  EXPECT_EQ(web_->loads, (std::vector<FakeAdWebView::Load>{{"<p>ok</p>", "https://cdn.example.net/", ""}}));
  EXPECT_EQ(delegate_->failed,
            (std::vector<std::string>{"http://127.0.0.1:8123/games/", "http://localhost:8123/", "file:///home/player/"}));
  EXPECT_EQ(delegate_->asked, (std::vector<std::string>{"https://cdn.example.net/next 5"})) << "the delegate never sees it";
  DVALoggingQueue().sync([] {});
  int lines = 0;
  // Loads and navigations are refused with different wording, so both are counted. Three refused
  // loads and one refused navigation still have to add up to a single line.
  for (const auto& line : log.lines()) lines += line.find("<Deviri> Refused the ") == 0 || line.find("<Deviri> Refused a navigation") == 0;
  EXPECT_EQ(lines, 1) << "one line per view: " << ::testing::PrintToString(log.lines());
}

TEST_F(AdViewTest, NavigationsAreForwardedAndTheUserAgentIsTakenOnce) {
  // The captured agent belongs to the class and not to one view, so an earlier test may already
  // have filled it. Without this reset the checks below would depend on the order in which tests
  // run.
  DVAAdView::resetUserAgentCapturedForTesting();
  delegate_->answer = false;
  EXPECT_FALSE(web_->navigate("vmsg://a", NavigationType::Other, std::nullopt, {}));
  EXPECT_FALSE(DVAAdView::userAgentCaptured());  // no header, nothing taken
  // The delegate refuses this navigation, yet its User-Agent header is taken: the capture does not
  // depend on the answer. "Agent/2" comes too late to replace it.
  EXPECT_FALSE(web_->navigate("http://x/", NavigationType::LinkClicked, true, {{"User-Agent", "Agent/1"}}));
  EXPECT_TRUE(DVAAdView::userAgentCaptured());
  web_->navigate("http://y/", NavigationType::Reload, true, {{"User-Agent", "Agent/2"}});
  EXPECT_EQ(DVADevice::sharedInstance().userAgentString(), "Agent/1");
  EXPECT_EQ(delegate_->asked, (std::vector<std::string>{"vmsg://a 5", "http://x/ 0", "http://y/ 3"}));

  web_->startLoad();
  web_->finishLoad();
  web_->changeContentSize({320, 900});
  int placement = 0;
  view_->didMoveToPlacement(&placement);
  EXPECT_EQ(delegate_->started, 1);
  EXPECT_EQ(delegate_->finished, 1);
  ASSERT_EQ(delegate_->sizes.size(), 1u);
  EXPECT_EQ(delegate_->sizes[0].height, 900);
  EXPECT_EQ(delegate_->placements, (std::vector<const void*>{&placement}));

  // Without a delegate every navigation may go on.
  delegate_.reset();
  EXPECT_TRUE(web_->navigate("vmsg://b"));
}

TEST_F(AdViewTest, LoadingConfigurationAndPlacementSaving) {
  EXPECT_FALSE(web_->isOpaque());  // ads draw over the game
  view_->configureAsBannerAdView();
  EXPECT_TRUE(view_->isHidden());
  view_->loadHTMLStringBaseURL("<p>ad</p>", "https://ads.example/creative/");
  view_->loadRequest("https://ads.example/other");
  EXPECT_EQ(web_->loads, (std::vector<FakeAdWebView::Load>{{"<p>ad</p>", "https://ads.example/creative/", ""},
                                                           {"", "", "https://ads.example/other"}}));
  EXPECT_EQ(view_->URL(), "https://ads.example/creative/");  // loadRequest leaves it
  EXPECT_EQ(view_->request(), "https://ads.example/other");
  web_->answers["document.body.innerHTML"] = "<p>ad</p>";
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("document.body.innerHTML"), "<p>ad</p>");

  uikit::View home({0, 0, 320, 480}), fullScreen({0, 0, 320, 480});
  home.addSubview(*view_);
  view_->setFrame({0, 430, 320, 50});
  // Saves the superview, the frame and the delegate together. The later changes of all three stand
  // for an ad going full screen, and restoreState() must bring back this set and then forget it.
  view_->saveState();
  auto other = std::make_shared<Recorder>();
  view_->setDelegate(other);
  fullScreen.addSubview(*view_);
  view_->setFrame({0, 0, 320, 480});
  view_->saveState();  // already saved: the first placement is kept
  view_->restoreState();
  EXPECT_EQ(view_->superview(), &home);
  EXPECT_EQ(view_->frame(), (uikit::Rect{0, 430, 320, 50}));
  EXPECT_EQ(view_->delegate(), delegate_);
  EXPECT_FALSE(view_->savedState().has_value());
  view_->restoreState();  // nothing saved: nothing changes
  EXPECT_EQ(view_->superview(), &home);
  // home and fullScreen are locals and view_ outlives them, so the view is taken out before they
  // go.
  view_->removeFromSuperview();

  // The saved container goes while the view is away (a banner destroyed while its ad was
  // expanded): restoring takes the view out of the full screen and puts it nowhere.
  {
    uikit::View banner({0, 0, 320, 50});
    banner.addSubview(*view_);
    view_->saveState();
    fullScreen.addSubview(*view_);
  }
  ASSERT_TRUE(view_->savedState().has_value());
  // The saved state itself stays when its container is destroyed; only its superview reads as
  // null. Restoring must therefore cope with a saved placement that has nowhere to go.
  EXPECT_EQ(view_->savedState()->superview(), nullptr);
  view_->restoreState();
  EXPECT_EQ(view_->superview(), nullptr);
  EXPECT_TRUE(fullScreen.subviews().empty());
  EXPECT_FALSE(view_->savedState().has_value());
}

// A creative's media start by themselves unless the ad host's flag holds a banner's back; the
// look every ad starts with (reset) frees them again, as for an expanded banner.
TEST_F(AdViewTest, BannerAutoplayFollowsTheFlag) {
  auto flags = DVAFlagStore::standard();
  struct Case {
    std::optional<std::string> flag;
    bool requiresUserAction;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {"1", true}, {"YES", true}, {"0", false}}) {
    SCOPED_TRACE(c.flag.value_or("(none)"));
    if (c.flag)
      flags.set("banner_prevent_autoplay", Value(*c.flag));
    else
      flags.remove("banner_prevent_autoplay");
    // Each row starts from reset(), which turns the need for a user action off, so a value left by
    // the row before cannot pass for the banner's own. With "1" the setting goes false, then true
    // for the banner, and the interstitial configuration leaves it true.
    view_->reset();
    EXPECT_FALSE(web_->mediaPlaybackRequiresUserAction());
    view_->configureAsBannerAdView();
    EXPECT_EQ(web_->mediaPlaybackRequiresUserAction(), c.requiresUserAction);
    view_->configureAsInterstitialAdView();
    EXPECT_EQ(web_->mediaPlaybackRequiresUserAction(), c.requiresUserAction) << "only a banner looks at the flag";
  }
  flags.remove("banner_prevent_autoplay");
}

// Where a view is in the app's window, which is its screen; "visible" while some of it lies
// within the screen's width and height and it is not hidden.
TEST_F(AdViewTest, ThePositionOfAViewInTheScreen) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 480);
  uikit::View root({0, 0, 320, 480});
  gtk_container_add(GTK_CONTAINER(window), root.widget());
  const uikit::Rect screen{0, 0, 320, 480};
  EXPECT_FALSE(DVAViewUtilities::positionOfViewInScreen(*view_, screen)) << "no superview";
  uikit::View loose({0, 0, 320, 480});
  loose.addSubview(*view_);
  EXPECT_FALSE(DVAViewUtilities::positionOfViewInScreen(*view_, screen)) << "no window";
  root.addSubview(*view_);
  gtk_widget_show_all(window);
  struct Case {
    uikit::Rect frame;
    bool hidden;
    bool visible;
  };
  // The edges are not treated alike. At x = -320 the right edge is at 0 and the view is out, while
  // -319 leaves one point inside. At y = -50 the bottom edge is at 0 and the view is out, but a
  // top at exactly 480 still counts as visible.
  for (const Case& c : std::vector<Case>{{{0, 430, 320, 50}, false, true},
                                         {{0, 430, 320, 50}, true, false},
                                         {{-320, 100, 320, 50}, false, false},  // just off the left edge
                                         {{-319, 100, 320, 50}, false, true},
                                         {{0, 480, 320, 50}, false, true},  // its top on the bottom edge
                                         {{0, -50, 320, 50}, false, false}}) {
    SCOPED_TRACE(std::to_string(c.frame.x) + "," + std::to_string(c.frame.y));
    view_->setFrame(c.frame);
    view_->setHidden(c.hidden);
    // GTK places widgets on a later loop turn, so a position read straight after setFrame() could
    // still be the old one. The wait ends as soon as the window bounds match the row's frame.
    dispatch::runMainUntil([&] { return dva_boundsInWindow(*view_) == c.frame; }, 2s);
    auto position = DVAViewUtilities::positionOfViewInScreen(*view_, screen);
    ASSERT_TRUE(position);
    EXPECT_EQ(position->at("x"), Value(c.frame.x));
    EXPECT_EQ(position->at("y"), Value(c.frame.y));
    EXPECT_EQ(position->at("width"), Value(320.0));
    EXPECT_EQ(position->at("height"), Value(50.0));
    EXPECT_EQ(position->at("visible"), Value(c.visible));
  }
  view_->removeFromSuperview();
  gtk_container_remove(GTK_CONTAINER(window), root.widget());
  gtk_widget_destroy(window);
}

TEST(WebViewCacheSetTest, CapacityComesFromTheFlagWhenItIsZeroToNine) {
  auto flags = DVAFlagStore::standard();
  flags.remove("web_view_cache_max_capacity");
  EXPECT_EQ(DVAWebViewCacheSet::capacityFromFlags(flags), 0u);
  struct Case {
    Value stored;
    std::size_t capacity;
  };
  // The flag may be a number or a text that holds one. A value out of range is not cut down to the
  // nearest limit: 10 gives 0 and not 9, which leaves the cache off.
  for (const Case& c : std::vector<Case>{{Value(std::int64_t{3}), 3},
                                         {Value("9"), 9},
                                         {Value(std::int64_t{0}), 0},
                                         {Value(std::int64_t{10}), 0},
                                         {Value(std::int64_t{-1}), 0}}) {
    flags.set("web_view_cache_max_capacity", c.stored);
    EXPECT_EQ(DVAWebViewCacheSet::capacityFromFlags(flags), c.capacity) << ::testing::PrintToString(c.capacity);
  }
  flags.remove("web_view_cache_max_capacity");
}

TEST(WebViewCacheSetTest, KeepsOnlyViewsThatComeOutBlank) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  {
    // With capacity 0 an offered view is neither blanked nor kept, so a later take finds nothing.
    DVAWebViewCacheSet off(0);
    off.addObject(std::make_shared<FakeAdWebView>());
    turnMainLoop();
    EXPECT_EQ(off.clearingCount(), 0u);
    EXPECT_EQ(off.anyObject(), nullptr);
  }

  // The capacity limits the views kept, not those being blanked: with 2 places, three of the four
  // views offered are blanked at the same time, since some may not come out blank.
  DVAWebViewCacheSet cache(2);
  std::vector<FakeAdWebView*> views;
  // The test keeps every view alive, so that it can still look at the ones the cache drops.
  std::vector<std::shared_ptr<FakeAdWebView>> owned;
  for (int i = 0; i < 4; i++) {
    auto view = std::make_shared<FakeAdWebView>();
    views.push_back(view.get());
    owned.push_back(view);
    cache.addObject(view);
  }
  EXPECT_EQ(cache.clearingCount(), 0u);  // blanking starts on a later turn
  turnMainLoop();
  EXPECT_EQ(cache.clearingCount(), 3u);  // the fourth was dropped
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(views[i]->stopCount, 1);
    EXPECT_EQ(views[i]->loads, (std::vector<FakeAdWebView::Load>{{"", "", "about:blank"}}));
  }
  // While a view is being blanked the cache is its delegate and lets it go to about:blank only, so
  // an old ad's page cannot load something new into it.
  EXPECT_TRUE(views[0]->navigate("about:blank"));
  EXPECT_FALSE(views[0]->navigate("http://127.0.0.1:1/ad"));

  views[1]->answers["document.body.innerHTML"] = "<p>left over</p>";
  views[0]->finishLoad();
  views[1]->finishLoad();
  // Three ways for blanking to end: view 0 reports no body text and is kept, view 1 still has
  // content and is dropped, and view 2 fails its load and is dropped. So one view remains of
  // three.
  views[2]->failLoad("about:blank", false);
  EXPECT_EQ(cache.clearingCount(), 0u);
  EXPECT_EQ(views[0]->delegate(), nullptr);
  EXPECT_EQ(cache.count(), 1u);
  for (auto* view : views) EXPECT_TRUE(view->waitedFor.empty()) << "the body is read through a callback, never a wait";
  auto taken = cache.anyObject();
  EXPECT_EQ(taken.get(), views[0]);
  EXPECT_EQ(cache.anyObject(), nullptr);
  taken.reset();
  turnMainLoop();
}

TEST(WebViewCacheSetTest, AMemoryWarningEmptiesIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  foundation::NotificationCenter center;
  // A notification centre of the test's own keeps the posted warning away from other listeners.
  // The test holds the view only weakly, so once the block ends the cache is what keeps it alive.
  auto cache = std::make_unique<DVAWebViewCacheSet>(2, center);
  std::weak_ptr<FakeAdWebView> kept;
  {
    auto view = std::make_shared<FakeAdWebView>();
    kept = view;
    cache->addObject(view);
  }
  turnMainLoop();
  kept.lock()->finishLoad();
  ASSERT_EQ(cache->count(), 1u);
  center.post(uikit::kApplicationDidReceiveMemoryWarningNotification, foundation::applicationSender());
  EXPECT_EQ(cache->count(), 0u);
  turnMainLoop();
  EXPECT_TRUE(kept.expired());

  // A cache that is gone no longer listens.
  cache.reset();
  center.post(uikit::kApplicationDidReceiveMemoryWarningNotification, foundation::applicationSender());
}

// A view whose blanking never ends is dropped at the blanking time-out: it neither stays in the
// list nor takes one of its places for ever.
TEST(WebViewCacheSetTest, AViewThatNeverFinishesBlankingIsDroppedAtTheTimeOut) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  foundation::NotificationCenter center;
  // The time-out lies between the two waits below: 1500 ms is short enough to see all three views
  // still blanking, and 5 s is long enough to see them dropped at 2000 ms.
  DVAWebViewCacheSet cache(2, center, 2000ms);
  std::vector<std::weak_ptr<FakeAdWebView>> stuck;
  for (int i = 0; i < 3; i++) {
    auto view = std::make_shared<FakeAdWebView>();
    stuck.push_back(view);
    cache.addObject(view);
  }
  ASSERT_TRUE(dispatch::runMainUntil([&] { return cache.clearingCount() == 3; }, 1500ms));
  EXPECT_TRUE(dispatch::runMainUntil([&] { return cache.clearingCount() == 0; }, 5s));
  EXPECT_EQ(cache.count(), 0u);
  turnMainLoop();
  for (const auto& view : stuck) EXPECT_TRUE(view.expired());

  // The places are free again: a view offered now is blanked and kept.
  auto fresh = std::make_shared<FakeAdWebView>();
  cache.addObject(fresh);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return cache.clearingCount() == 1; }, 1500ms));
  fresh->finishLoad();
  EXPECT_EQ(cache.count(), 1u);
}

// A kept view whose web process has ended since is blank for good: it is not handed out.
TEST(WebViewCacheSetTest, AViewWhoseWebProcessEndedIsNotHandedOut) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  DVAWebViewCacheSet cache(2);
  auto lost = std::make_shared<FakeAdWebView>();
  auto live = std::make_shared<FakeAdWebView>();
  cache.addObject(lost);
  cache.addObject(live);
  turnMainLoop();
  live->finishLoad();
  lost->finishLoad();  // kept last: the first one a take looks at
  ASSERT_EQ(cache.count(), 2u);
  lost->processEnded = true;
  // The take starts with the view kept last, finds its process ended, drops it and goes on to the
  // next. The dead view is not put back, so the count ends at 0 after a single successful take.
  EXPECT_EQ(cache.anyObject(), live);
  EXPECT_EQ(cache.anyObject(), nullptr);
  EXPECT_EQ(cache.count(), 0u);
  turnMainLoop();
}

// The real web view: an event dispatched before the page loads reaches it once it has.
TEST_F(AdViewTest, EventsReachARealPage) {
  brimvale::testing::LoopbackHttpServer server;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 50);
  {
    auto ad = DVAAdView::initWithFrame({0, 0, 320, 50});
    auto delegate = std::make_shared<Recorder>();
    ad->setDelegate(delegate);
    gtk_container_add(GTK_CONTAINER(window), ad->widget());
    gtk_widget_show_all(window);
    ad->loadHTMLStringBaseURL(R"(<html><body><script>
        window.got = [];
        function VAZA_ReceiveMessage(name, info) { got.push([name, info ? info.k : null]); }
      </script></body></html>)",
                              server.baseURL() + "/creative/");
    // Sent before the load has finished, so it has to wait in the view's queue. The page's own
    // function notes each call, which shows that the event arrived once and with its "k" value.
    ad->dispatchSDKEvent("onshow", {{"k", Value("v")}});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return delegate->finished == 1; }, 20s));
    std::string got;
    // The finished load only releases the queued event, and the page runs it a little later. The
    // test therefore asks again until the list is no longer empty.
    ASSERT_TRUE(dispatch::runMainUntil([&] {
      got = ad->stringByEvaluatingJavaScriptFromString("JSON.stringify(window.got)");
      return got != "[]";
    },
                                       10s));
    EXPECT_EQ(got, R"([["onshow","v"]])");
    EXPECT_EQ(ad->stringByEvaluatingJavaScriptFromString("document.baseURI"), server.baseURL() + "/creative/");
    EXPECT_EQ(ad->webView().frame().width, 320);
    gtk_container_remove(GTK_CONTAINER(window), ad->widget());
  }
  gtk_widget_destroy(window);
  turnMainLoop();
}

// Content hashing reads an ad's visible text without blocking the main loop.
TEST_F(AdViewTest, TheVisibleTextIsReadForContentHashing) {
  brimvale::testing::LoopbackHttpServer server;
  auto ad = DVAAdView::initWithFrame({0, 0, 320, 50});
  auto delegate = std::make_shared<Recorder>();
  ad->setDelegate(delegate);
  ad->loadHTMLStringBaseURL("<html><body><p>Fresh shoes</p><script>var hidden = 1;</script></body></html>",
                            server.baseURL() + "/creative/");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return delegate->finished == 1; }, 20s));
  DVAContentTextSource& source = *ad;
  std::optional<std::string> text;
  // The text comes back through a callback on the main thread. The optional tells "not answered
  // yet" from an empty answer, and the script's source must not appear in the result.
  source.contentTextWithCompletion([&](std::string t) {
    EXPECT_TRUE(dispatch::isMainThread());
    text = std::move(t);
  });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return text.has_value(); }, 10s));
  EXPECT_EQ(*text, "Fresh shoes");
  ad.reset();
  turnMainLoop();
}

}  // namespace
}  // namespace brimvale::ads
