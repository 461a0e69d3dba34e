/*
 * Drives an ad view through a scripted web view and checks where each page navigation ends up:
 * loaded in the view, sent to the desktop or the in-app browser, or handed to a message handler.
 * The fixture replaces the ways out with recorders, so tests compare launched URLs, kept browsers
 * and the scripts sent back to the page. Message handlers act on a later main-loop turn, so the
 * loop must run before results are read. Precache tests add loopback servers and a temporary
 * folder. Device profile, flags and ad host are process-wide and are put back after a test.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "OpenerFakes.h"
#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAAppEventVMSGHandler.h"
#include "ads/render/DVAAppNotifications.h"
#include "ads/render/DVABrowserViewController.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVADelayPageLoadVMSGHandler.h"
#include "ads/render/DVALTRVMSGHandler.h"
#include "ads/render/DVAPrecacheVMSGHandler.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Url.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Ports.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"
#include "uikit/Device.h"
#include "MainLoop.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using brimvale::testing::LoopbackHttpServer;
using webkit::NavigationType;

using testing::turnMainLoop;

// A handler that knows the names it is given and records what it ran.
struct NamedHandler : DVAVMSGHandler {
  // Makes one table entry per name; a name given twice keeps its first entry. The log is borrowed,
  // so it has to outlive the last message this handler may get.
  NamedHandler(std::string tag, std::vector<std::string> names, std::vector<std::string>* log)
      : tag(std::move(tag)), log(log) {
    for (auto& name : names) {
      table.emplace(name, [](DVAVMSGHandler& h, DVAAdView*, const Parameters& p) {
        // The entries capture nothing and find their handler through the argument. The cast holds
        // because this table is given out only by a NamedHandler.
        auto& self = static_cast<NamedHandler&>(h);
        // A message without n is still recorded, with nothing after the colon, as in "first:".
        self.log->push_back(self.tag + ":" + (p.contains("n") ? p.at("n") : ""));
      });
    }
  }
  const ActionTable* actionBlockDictionary() const override { return &table; }
  std::string tag;
  std::vector<std::string>* log;
  ActionTable table;
};

// The using declaration makes addVMSGHandler public here, so tests can add handlers of their own.
struct TestDelegate : DVAAdViewDelegate {
  using DVAAdViewDelegate::addVMSGHandler;
};

// Plays both the opener's slot and the receiver of app events. The flags are read at each call, so
// a test can change them halfway and the next question gets the new answer.
struct Slot : DVAOpenerSlot, DVAAppEventReceiver {
  bool isMRAIDEnabled() const override { return mraid; }
  std::string adTraceFormat() const override { return "banner"; }
  std::string adUnitID() const override { return "unit-1"; }
  bool hasPlacement() const override { return placed; }
  void didReceiveAppEventWithInfo(const std::string& name, const std::optional<std::string>& info) override {
    // A missing info is written as "(none)", which keeps it apart from an info that is present but
    // empty.
    events.push_back(name + "=" + info.value_or("(none)"));
  }
  bool mraid = false;
  bool placed = false;
  std::vector<std::string> events;
};

class AdViewDelegateTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // The factory puts each web view it makes into made_, so the first entry is the one behind
    // view_. at() throws if none was made, instead of leaving web_ pointing nowhere.
    view_ = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory(&made_));
    web_ = made_.at(0);
    view_->setDelegate(delegate_);
    view_->pressLedger().recordPress(std::chrono::steady_clock::now());  // the user just clicked the ad
    // launchAnswer_ is read when a URL is launched, so a test may set it to false after this setup
    // and still play a desktop that opens nothing.
    delegate_->opener()->setURLLauncher([this](const std::string& url) {
      launched_.push_back(url);
      return launchAnswer_;
    });
    delegate_->opener()->setSlot(slot_);
    // Composers hand the desktop a URL too; record it with the launched ones.
    composers_.log = &launched_;
    delegate_->opener()->setComposers(&composers_);
    delegate_->opener()->setBrowserPresenter(
        [this](const std::shared_ptr<DVABrowserViewController>& browser, uikit::ViewController&) {
          // The browser is only kept, not shown. Tests count the entries to learn whether one was
          // asked for.
          browsers_.push_back(browser);
        });
    // Below 9.0 the device may ask the desktop about any scheme.
    savedProfile_ = DVADevice::sharedInstance().profile();
    auto profile = savedProfile_;
    profile.systemVersion = "8.0.0";
    DVADevice::sharedInstance().setProfile(profile);
    // Compares the whole URL and not just its scheme, so a test lists exactly the URLs it wants
    // reported as openable.
    uikit::device::setCanOpenURLForTesting([this](const std::string& url) { return openable_.contains(url); });
  }
  void TearDown() override {
    // This hook is process-wide and captures the fixture, so it must be gone before the fixture
    // is, or a later question would reach a destroyed object.
    uikit::device::setCanOpenURLForTesting({});
    DVADevice::sharedInstance().setProfile(savedProfile_);
    // Removed here and not in the test that stores it, so the flag also goes away when that test
    // stops early.
    DVAFlagStore::standard().remove("deeplinkplus_enabled");
    // The view goes first, then the loop turns, so blocks it left in the queue run while the
    // recorders they may write to still exist.
    view_.reset();
    turnMainLoop();
  }

  // The events that reached the page as (name, user info).
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    turnMainLoop();
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& script : web_->scripts) {
      const std::string prefix = "VAZA_ReceiveMessage('";
      if (!script.starts_with(prefix)) continue;
      auto quote = script.find('\'', prefix.size());
      std::string name = script.substr(prefix.size(), quote - prefix.size());
      // The JSON runs from the first brace after the name to the last closing parenthesis of the
      // script, so parentheses inside its strings do not cut it short.
      auto brace = script.find('{', quote);
      nlohmann::json info = brace == std::string::npos
                                ? nlohmann::json()
                                : nlohmann::json::parse(script.substr(brace, script.rfind(')') - brace));
      out.emplace_back(name, info);
    }
    return out;
  }

  // Plain pointers without ownership, to be used only while the ad view behind each of them is
  // alive.
  std::vector<FakeAdWebView*> made_;
  FakeAdWebView* web_ = nullptr;
  std::shared_ptr<TestDelegate> delegate_ = std::make_shared<TestDelegate>();
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::unique_ptr<DVAAdView> view_;
  std::vector<std::string> launched_;
  testing::FakeComposers composers_;
  std::vector<std::shared_ptr<DVABrowserViewController>> browsers_;
  // What the launcher answers for each URL; false stands for a desktop where nothing opened.
  bool launchAnswer_ = true;
  std::set<std::string> openable_;
  DVADeviceProfile savedProfile_;
};

TEST_F(AdViewDelegateTest, UnknownMessageBecomesANotificationAndIsNotLoaded) {
  std::vector<foundation::Notification> seen;
  auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      "foo", [&](const foundation::Notification& n) { seen.push_back(n); });
  // False tells the web view not to load the URL. The notification itself is posted later, which
  // is why the loop is turned before seen is looked at.
  EXPECT_FALSE(web_->navigate("vmsg://foo?a=1", NavigationType::Other));
  turnMainLoop();
  // Removed before the first ASSERT, since a failed one returns at once and would leave an
  // observer that writes into a local vector already gone.
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sender, view_.get());
  EXPECT_EQ(seen[0].userInfo, (foundation::Dictionary{{"a", "1"}}));
  EXPECT_TRUE(web_->loads.empty());
}

TEST_F(AdViewDelegateTest, APageMayNotPostTheAppsOwnNotificationNames) {
  // The names of the app's own events, from each family, and one name a page may use.
  const std::vector<std::string> names = {"ApplicationWillResignActiveNotification",
                                          "ApplicationDidBecomeActiveNotification",
                                          "ApplicationWillTerminateNotification",
                                          "ApplicationDidReceiveMemoryWarningNotification",
                                          "ApplicationDidFinishLaunchingNotification",
                                          "kAdModalViewControllerWillPresentFullScreen",
                                          "kAdModalViewControllerDidDismissFullScreen",
                                          "BeaconCrashCatch",
                                          "bkGotAppkeyNotification",
                                          "GKPlayerAuthenticationDidChangeNotificationName",
                                          "DVAMobileAdsApplicationVolumeDidChangeNotification"};
  for (const auto& name : names) EXPECT_TRUE(DVAIsAppNotificationName(name)) << name;
  // The empty name is not one of the app's, and neither is "beaconcrashcatch": the comparison
  // respects upper and lower case.
  for (const char* pages : {"jsLoaded", "nativeAdPreProcess", "loadHtml", "nativeAdCustomClick", "", "beaconcrashcatch"}) {
    EXPECT_FALSE(DVAIsAppNotificationName(pages)) << pages;
  }

  brimvale::testing::CapturedLog log;
  std::vector<std::string> heard;
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Observing the empty name hears notifications of whatever name, so the sender is compared to
  // leave out those that do not come from this view.
  auto token = center.addObserver("", [&](const foundation::Notification& n) {
    if (n.sender == view_.get()) heard.push_back(n.name);
  });
  // All eleven names are refused, but only the first of them gives a log line, which is why the
  // expected text is built from names[0].
  for (const auto& name : names) web_->navigate("vmsg://" + name + "?crashFile=%2Ftmp%2Fx&context=x", NavigationType::Other);
  web_->navigate("vmsg://jsLoaded", NavigationType::Other);
  turnMainLoop();
  // A second view with the same delegate gets its own line.
  auto other = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory(&made_));
  other->setDelegate(delegate_);
  // The second view's web view is the newest entry of made_, while web_ still points to the first
  // one.
  made_.back()->navigate("vmsg://BeaconCrashCatch", NavigationType::Other);
  turnMainLoop();
  center.removeObserver(token);

  EXPECT_EQ(heard, std::vector<std::string>{"jsLoaded"}) << "only the page's own name is posted";
  // Log lines are written on a queue. An empty block run synchronously behind them returns only
  // after they have been written, so the comparison sees them all.
  DVALoggingQueue().sync([] {});
  const std::string first = "<Deviri> Refused the message \"" + names[0] +
                            "\" of an ad page: it is the name of one of the app's own notifications, which a page "
                            "may not post.";
  const std::string second =
      "<Deviri> Refused the message \"BeaconCrashCatch\" of an ad page: it is the name of one "
      "of the app's own notifications, which a page may not post.";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{first, second})) << "once per view";
}

TEST_F(AdViewDelegateTest, RoutesEachSchemeAsTheAdExpects) {
  // Gives the view a current page. The "#more" rows need it, since a jump within a page can only
  // be told by comparing with the address already shown.
  view_->loadRequest("http://127.0.0.1/ad.html");
  struct Case {
    std::string url;
    NavigationType type;
    bool loads;
    std::optional<std::string> launched;  // what went to the desktop
  };
  // The same "#more" address is tried twice: as a click it is not loaded, as a script's navigation
  // it is. Mail and message links count as launched because the composers write into the same list
  // as the launcher.
  const std::vector<Case> cases = {
      {"file:///etc/passwd", NavigationType::LinkClicked, false, std::nullopt},
      {"about:blank", NavigationType::Other, true, std::nullopt},
      {"http://127.0.0.1/ad.html#more", NavigationType::LinkClicked, false, std::nullopt},  // anchor jump
      {"http://127.0.0.1/ad.html#more", NavigationType::Other, true, std::nullopt},         // by script
      {"mailto:a@example.com?subject=Hi", NavigationType::LinkClicked, false, "mailto:a@example.com?subject=Hi"},
      {"sms:+15550100?body=x", NavigationType::LinkClicked, false, "sms:+15550100?body=x"},
      {"itms-apps://itunes.example/app/id1", NavigationType::LinkClicked, false, std::nullopt},  // may not leave
      {"https://127.0.0.1/landing", NavigationType::LinkClicked, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    launched_.clear();
    view_->pressLedger().recordPress(std::chrono::steady_clock::now());  // each row is a click of its own
    EXPECT_EQ(web_->navigate(c.url, c.type), c.loads);
    // The opener notes the URL and the view for each row, also for those that are neither loaded
    // nor launched.
    EXPECT_EQ(delegate_->opener()->navigationURL(), c.url);
    EXPECT_EQ(delegate_->opener()->adView(), view_.get());
    if (c.launched) {
      EXPECT_EQ(launched_, std::vector<std::string>{*c.launched});
    } else {
      EXPECT_TRUE(launched_.empty());
    }
  }
  // A web page the view loads becomes its URL.
  EXPECT_EQ(view_->URL(), "https://127.0.0.1/landing");
}

TEST_F(AdViewDelegateTest, ClickedWebLinkOfAnMRAIDAdOpensTheInAppBrowser) {
  slot_->mraid = true;
  // The banner's screen, in a window: the browser comes up over it.
  auto controller = std::make_shared<uikit::ViewController>();
  uikit::Window window({0, 0, 640, 480});
  window.setRootViewController(controller);
  // The browser needs a screen to come up over, so the view is tied to a controller that is
  // already the root of a window.
  view_->setViewController(controller);
  EXPECT_FALSE(web_->navigate("https://127.0.0.1/landing", NavigationType::LinkClicked));
  ASSERT_EQ(browsers_.size(), 1u);
  EXPECT_EQ(browsers_[0]->supportedInterfaceOrientations(), DVAOpener::kOrientationMaskAll);
  EXPECT_TRUE(launched_.empty());
  // Not a click: loaded in the view.
  EXPECT_TRUE(web_->navigate("https://127.0.0.1/next", NavigationType::Other));
  EXPECT_EQ(browsers_.size(), 1u);
}

TEST_F(AdViewDelegateTest, DeeplinkPlusOpensPrimaryOrFallbackAndPingsOnlyWhatOpened) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok"});
  // Escaped because the tracker's address travels inside another URL's query, where its own
  // separators would be read as those of the outer link.
  auto t = [&](const std::string& path) { return foundation::escapeQueryParameter(server.baseURL() + path); };
  const std::string primary = "https://127.0.0.1/deep";
  const std::string appPrimary = "brimgame://level/3";  // another app: may not leave
  const std::string fallback = "https://127.0.0.1/store";
  // Builds a link with two primary trackers and one fallback tracker. The tag ends each tracker's
  // path, so a ping can be matched to its row although all rows share one server and pings arrive
  // late.
  auto deeplink = [&](bool withFallback, const std::string& tag, const std::string& first) {
    std::string url = "deeplink+://navigate?primaryUrl=" + foundation::escapeQueryParameter(first) +
                      "&primaryTrackingUrl=" + t("/p1-" + tag) + "&primaryTrackingUrl=" + t("/p2-" + tag) +
                      "&fallbackTrackingUrl=" + t("/f-" + tag);
    if (withFallback) url += "&fallbackUrl=" + foundation::escapeQueryParameter(fallback);
    return url;
  };
  struct Case {
    std::string tag;
    std::string first;
    bool primaryOpenable, withFallback, protectionOn;
    std::optional<std::string> opened;
    std::vector<std::string> pinged;
  };
  // The "fallback" row opens the fallback although openable_ is empty there, and pings only the
  // fallback's tracker. In the "app" row the primary counts as openable, yet it is refused, and
  // its web fallback is not tried in its place.
  const std::vector<Case> cases = {
      {"blocked", primary, true, true, true, std::nullopt, {}},  // the click gate refuses: no open, no ping
      {"none", primary, false, false, false, std::nullopt, {}},
      {"primary", primary, true, true, false, primary, {"/p1-primary", "/p2-primary"}},
      {"fallback", primary, false, true, false, fallback, {"/f-fallback"}},
      {"app", appPrimary, true, true, false, std::nullopt, {}},  // refused: nothing opened, nothing pinged
  };
  std::vector<std::string> expectedPaths;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    launched_.clear();
    // Only the row's own primary can be openable; the fallback is never listed.
    openable_ = c.primaryOpenable ? std::set<std::string>{c.first} : std::set<std::string>{};
    delegate_->opener()->setAutoClickProtectionEnabled(c.protectionOn);
    view_->pressLedger().recordPress(std::chrono::steady_clock::now());  // each row is a click of its own
    // A deeplink+ link is not loaded in the view whatever comes of it, so the answer is false in
    // each row.
    EXPECT_FALSE(web_->navigate(deeplink(c.withFallback, c.tag, c.first), NavigationType::LinkClicked));
    EXPECT_EQ(launched_, c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{});
    expectedPaths.insert(expectedPaths.end(), c.pinged.begin(), c.pinged.end());
  }
  // Pings may arrive in any order, so both lists are sorted. Comparing lists and not sets also
  // catches a tracker that was pinged twice.
  std::sort(expectedPaths.begin(), expectedPaths.end());
  std::vector<std::string> paths;
  dispatch::runMainUntil([&] { return server.requests().size() >= expectedPaths.size(); }, 10s);
  // The wait above ends as soon as enough requests are in. This extra time lets a ping that should
  // not have been sent arrive and spoil the comparison.
  turnMainLoop(100ms);
  for (const auto& r : server.requests()) paths.push_back(r.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, expectedPaths);

  // With the flag stored as NO, the URL is another scheme, which may not leave the app.
  DVAFlagStore::standard().set("deeplinkplus_enabled", "NO");
  launched_.clear();
  delegate_->opener()->setAutoClickProtectionEnabled(false);
  view_->pressLedger().recordPress(std::chrono::steady_clock::now());
  EXPECT_FALSE(web_->navigate(deeplink(true, "off", primary), NavigationType::LinkClicked));
  EXPECT_TRUE(launched_.empty());
}

// A deeplink+ link may name any number of trackers: they are the page's requests, counted with
// its ad's other trackers: a few at a time, the rest in turn, and dropped only over the ad's
// waiting bound. A new ad in the view drops the old ad's waiting ones; those started finish.
TEST_F(AdViewDelegateTest, DeeplinkPlusTrackersAreTheAdsRequestsUnderItsBounds) {
  using Collection = DVAClickTrackerCollection;
  auto& trackers = Collection::sharedInstance();
  // The 100 ms delay keeps the started trackers open for a while, so the limit is reached and the
  // others have to wait.
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok", 100ms});
  const std::string primary = "https://127.0.0.1/deep";
  auto link = [&](const std::string& name, std::size_t count) {
    std::string url = "deeplink+://navigate?primaryUrl=" + foundation::escapeQueryParameter(primary);
    for (std::size_t i = 0; i < count; ++i)
      url += "&primaryTrackingUrl=" + foundation::escapeQueryParameter(server.baseURL() + "/" + name + std::to_string(i));
    return url;
  };
  // Counts requests by the start of their path, so each row's name must not be the beginning of
  // another row's.
  auto sent = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with("/" + name);
    return n;
  };
  openable_ = {primary};
  delegate_->opener()->setAutoClickProtectionEnabled(false);
  // The most trackers one ad can have taken on at once: those open plus those waiting for a turn.
  const std::size_t bound = Collection::kMostTrackersPerPage + Collection::kMostWaitingTrackersPerPage;

  struct Case {
    const char* name;
    std::size_t asked;
    bool newAd;  // the next ad loads at once
    std::size_t sent;
  };
  // "burst" asks for four more than the bound, so four are dropped and the rest are all sent in
  // turn. "left" asks for 20, and as the next ad loads at once, only the kMostTrackersPerPage
  // already started are sent. 20 therefore has to stay above that constant.
  for (const Case& c : {Case{"burst", bound + 4, false, bound}, Case{"left", 20, true, Collection::kMostTrackersPerPage}}) {
    SCOPED_TRACE(c.name);
    view_->pressLedger().recordPress(std::chrono::steady_clock::now());
    launched_.clear();
    // Kept before a new ad can load, because loading one changes the view's token. The counts
    // below still ask about the old ad.
    const std::uint64_t ad = view_->adToken();
    EXPECT_FALSE(web_->navigate(link(c.name, c.asked), NavigationType::LinkClicked));
    EXPECT_EQ(launched_, std::vector<std::string>{primary});
    EXPECT_EQ(trackers.openTrackersOfPage(ad), Collection::kMostTrackersPerPage);
    if (c.newAd) {
      view_->loadHTMLStringBaseURL("<p>the next ad</p>", server.baseURL() + "/");
      EXPECT_NE(view_->adToken(), ad);
      EXPECT_EQ(trackers.waitingTrackersOfPage(ad), 0u);
    }
    std::size_t most = 0;
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
          // Sampled each time the loop checks the condition, so the highest number of open
          // trackers is known after the wait and not just the final zero.
          most = std::max(most, trackers.openTrackersOfPage(ad));
          return trackers.openTrackersOfPage(ad) == 0 && trackers.waitingTrackersOfPage(ad) == 0;
        },
        30s));
    turnMainLoop(200ms);
    EXPECT_LE(most, Collection::kMostTrackersPerPage);
    EXPECT_EQ(sent(c.name), c.sent);
  }
}

TEST_F(AdViewDelegateTest, FirstHandlerThatKnowsTheNameWinsInArrivalOrder) {
  std::vector<std::string> log;
  delegate_->addVMSGHandler(std::make_shared<NamedHandler>("first", std::vector<std::string>{"x"}, &log));
  delegate_->addVMSGHandler(std::make_shared<NamedHandler>("second", std::vector<std::string>{"x", "y"}, &log));
  for (int i = 0; i < 20; ++i) {
    // All twenty messages are sent before the loop turns. Even numbers use "x", which both
    // handlers know, and odd ones "y", which only the second knows: 0 must give "first:0" and 1
    // "second:1".
    web_->navigate("vmsg://" + std::string(i % 2 ? "y" : "x") + "?n=" + std::to_string(i));
  }
  turnMainLoop();
  ASSERT_EQ(log.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(log[i], std::string(i % 2 ? "second:" : "first:") + std::to_string(i));
  }
}

TEST_F(AdViewDelegateTest, AppEventsWaitForPlacementAndAreDeliveredOnce) {
  delegate_->addVMSGHandler(std::make_shared<DVAAppEventVMSGHandler>(slot_));
  web_->navigate("vmsg://appEvent?name=a&info=1");
  // An event without a name is dropped for good: it is missing from the list even after the
  // placement comes.
  web_->navigate("vmsg://appEvent?info=no-name");
  web_->navigate("vmsg://appEvent?name=b");
  turnMainLoop();
  EXPECT_TRUE(slot_->events.empty());
  // A move that leaves the slot without a placement must not use up the waiting events, or the
  // later move would have nothing to deliver.
  view_->didMoveToPlacement(nullptr);  // still no placement: held again
  turnMainLoop();
  EXPECT_TRUE(slot_->events.empty());
  slot_->placed = true;
  view_->didMoveToPlacement(this);
  // The second move finds the queue already emptied, so "a" and "b" are not delivered twice.
  view_->didMoveToPlacement(this);
  turnMainLoop();
  EXPECT_EQ(slot_->events, (std::vector<std::string>{"a=1", "b=(none)"}));
  // With the placement there, an event no longer needs a move to set it off.
  web_->navigate("vmsg://appEvent?name=c");
  turnMainLoop();
  EXPECT_EQ(slot_->events.back(), "c=(none)");
}

TEST_F(AdViewDelegateTest, CanOpenURLsAnswersEveryURL) {
  openable_ = {"brimgame://a"};
  // The list is escaped as one parameter and split at the comma by the handler. A URL that cannot
  // be opened still gets an entry, with false, so the page can tell a no from a missing answer.
  web_->navigate("vmsg://canOpenURLs?urls=" + foundation::escapeQueryParameter("brimgame://a,other://b"));
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "openableURLs");
  EXPECT_EQ(got[0].second, (nlohmann::json{{"brimgame://a", true}, {"other://b", false}}));
}

TEST_F(AdViewDelegateTest, HttpTrackPingsTheURL) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok"});
  // Escaping keeps ?id=7 with the tracked URL; the path compared below shows that it survived.
  web_->navigate("vmsg://httpTrack?u=" + foundation::escapeQueryParameter(server.baseURL() + "/track?id=7"));
  EXPECT_TRUE(dispatch::runMainUntil([&] { return !server.requests().empty(); }, 10s));
  EXPECT_EQ(server.requests().at(0).path, "/track?id=7");
}

TEST_F(AdViewDelegateTest, TouchValuesReachTheRecorder) {
  std::vector<std::array<std::int32_t, 3>> touches;
  DVADefaultVMSGHandler::setTouchRecorder(
      [&](std::int32_t x, std::int32_t y, std::int32_t d) { touches.push_back({x, y, d}); });
  // Values left out arrive as -1, so this message gives {10, -1, -1}. In the next one ty is
  // present but not a number and arrives as 0, giving {1, 0, 250}.
  web_->navigate("vmsg://touch?tx=10");
  web_->navigate("vmsg://touch?tx=1&ty=abc&td=250");
  turnMainLoop();
  // The recorder is static and holds a reference to the local vector, so it has to be taken away
  // before the test returns.
  DVADefaultVMSGHandler::setTouchRecorder({});
  EXPECT_EQ(touches, (std::vector<std::array<std::int32_t, 3>>{{10, -1, -1}, {1, 0, 250}}));
}

TEST_F(AdViewDelegateTest, FinishedLoadIsRemembered) {
  EXPECT_FALSE(delegate_->hasLoadedAtLeastOnce());
  web_->finishLoad();
  EXPECT_TRUE(delegate_->hasLoadedAtLeastOnce());
}

TEST_F(AdViewDelegateTest, OpenGoesToTheAdTrace) {
  std::vector<std::string> lines;
  DVAAdTraceSetSink([&](const std::string& line) { lines.push_back(line); });
  launchAnswer_ = false;                        // no handler on this desktop
  delegate_->opener()->setAdView(view_.get());  // the clicked ad
  // openApp passes on the launcher's answer, here false. The trace still gets its line, since it
  // records the attempt along with its outcome.
  EXPECT_FALSE(delegate_->opener()->openApp("https://127.0.0.1/x"));
  // The sink writes into a local vector and is shared by the process, so it is removed before the
  // vector goes and before an assertion can return.
  DVAAdTraceSetSink({});
  ASSERT_EQ(lines.size(), 1u);
  // Format and unit come from the Slot above, so this also shows that the opener takes the ad's
  // identity from its slot.
  EXPECT_EQ(lines[0],
            R"({"event":"ad","format":"banner","unit":"unit-1","what":"open_url","url":"https://127.0.0.1/x","opened":false})");
  EXPECT_FALSE(delegate_->opener()->didOpenAnotherApplication());
}

TEST(JSCommandTest, EventNamesStayOneScriptString) {
  EXPECT_EQ(DVAAdView::JSCommandForNotificationName("onshow", std::nullopt), "VAZA_ReceiveMessage('onshow');");
  // Without the backslash the quote in the name would close the string, and alert(1) would run as
  // a statement of its own.
  EXPECT_EQ(DVAAdView::JSCommandForNotificationName("a');alert(1);('", std::nullopt),
            R"(VAZA_ReceiveMessage('a\');alert(1);(\'');)");
  // The backslash is doubled and the line breaks are written as escapes. A raw newline may not
  // stand in a JavaScript string, and older engines treat U+2028, the three bytes at the end here,
  // in the same way.
  EXPECT_EQ(DVAAdView::JSCommandForNotificationName("a\\\nb\xe2\x80\xa8", std::nullopt),
            R"(VAZA_ReceiveMessage('a\\\u000ab\u2028');)");
}

TEST(LTRHandlerTest, TickStoresItsTimestampOnlyWithLabelAndTime) {
  DVALTRVMSGHandler handler;
  auto& ltr = DVALTR::sharedInstance();
  // True means the message was this handler's, not that something was stored: a missing time, a
  // time that is no number and an unknown action are all taken. Only another message name gives
  // false.
  EXPECT_TRUE(handler.handleRequest("vmsg://instrument?action=tick&label=t-ok&timestamp=1500", nullptr));
  EXPECT_TRUE(handler.handleRequest("vmsg://instrument?action=tick&label=t-none", nullptr));
  EXPECT_TRUE(handler.handleRequest("vmsg://instrument?action=tick&label=t-text&timestamp=abc", nullptr));
  EXPECT_TRUE(handler.handleRequest("vmsg://instrument?action=nope&label=t-nope&timestamp=9", nullptr));
  EXPECT_FALSE(handler.handleRequest("vmsg://tick?label=x", nullptr));
  EXPECT_EQ(ltr.timestampForLabel("t-ok"), 1500);
  // A label without a stored time reads as 0. The labels differ from case to case because the
  // store is shared by the whole process.
  EXPECT_EQ(ltr.timestampForLabel("t-none"), 0);
  EXPECT_EQ(ltr.timestampForLabel("t-text"), 0);
  EXPECT_EQ(ltr.timestampForLabel("t-nope"), 0);
}

// ---- delayed page load ----

struct DelayRecorder : DVADelayPageLoadDelegate {
  // Written as "from->to", so one string holds both the count before and the count after.
  void loadHandlerDidChangeDelayFromTo(DVADelayPageLoadVMSGHandler&, long from, long to) override {
    changes.push_back(std::to_string(from) + "->" + std::to_string(to));
  }
  void loadHandlerDidCancel(DVADelayPageLoadVMSGHandler&) override { changes.push_back("cancel"); }
  std::vector<std::string> changes;
};

TEST(DelayPageLoadHandlerTest, CountsStartsAndStopsUntilCancelled) {
  auto recorder = std::make_shared<DelayRecorder>();
  DVADelayPageLoadVMSGHandler handler(recorder);
  // The first stop finds a count of 0 and changes nothing. A start gives 0->1. With start and stop
  // together only the start counts, 1->2. The next stop gives 2->1, and after the cancel the last
  // start is ignored, so the count stays at 1.
  for (const char* url : {"vmsg://delayPageLoaded?stop=1", "vmsg://delayPageLoaded?start=1",
                          "vmsg://delayPageLoaded?start=1&stop=1", "vmsg://delayPageLoaded?stop=1",
                          "vmsg://delayPageLoaded?cancel=1", "vmsg://delayPageLoaded?start=1"}) {
    EXPECT_TRUE(handler.handleRequest(url, nullptr));
  }
  EXPECT_TRUE(recorder->changes.empty());  // acts one main-loop turn later
  turnMainLoop();
  EXPECT_EQ(recorder->changes, (std::vector<std::string>{"0->1", "1->2", "2->1", "cancel"}));
  EXPECT_EQ(handler.delayCount(), 1);
  // Cancelling lets go of the delegate. The recorder itself is still held by the test, so null
  // here is not just the sign of an object that died.
  EXPECT_EQ(handler.delegate(), nullptr);
}

// ---- precache ----

class PrecacheTest : public AdViewDelegateTest {
protected:
  // Like events(), this turns the main loop and returns all precache events since the scripts were
  // last cleared.
  std::vector<nlohmann::json> precacheEvents() {
    std::vector<nlohmann::json> out;
    for (auto& [name, info] : events())
      if (name == "onPrecacheEvent") out.push_back(info);
    return out;
  }
  // Hands the message straight to the given handler, past the web view and the delegate, so the
  // test's own handler with its own folder does the work.
  void send(DVAPrecacheVMSGHandler& handler, const std::string& url) {
    auto notification = DVANotification::initWithNotificationURL(url);
    ASSERT_TRUE(notification);
    EXPECT_TRUE(handler.handleNotification(*notification, view_.get()));
  }
  // `src` empty: of any source.
  bool waitForEvent(const std::string& event, const std::string& src = "") {
    // An event already in the scripts satisfies the wait at once. Where an older one of the same
    // kind may be there, either clear the scripts first or name the source.
    return dispatch::runMainUntil(
        [&] {
          for (auto& e : precacheEvents())
            if (e["event"] == event && (src.empty() || e["src"] == src)) return true;
          return false;
        },
        30s);
  }
  static std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts lines and not matches, so a text that appears twice in one line counts once.
  static std::size_t linesWith(const brimvale::testing::CapturedLog& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // The download is a page's request: only the ad host may be on a loopback address.
  void SetUp() override {
    AdViewDelegateTest::SetUp();
    savedAdHost_ = DVAAdServerBaseURL();
  }
  void TearDown() override {
    // The ad host is process-wide, so the earlier one is put back for the tests that follow.
    DVASetAdServerBaseURL(savedAdHost_);
    AdViewDelegateTest::TearDown();
  }
  brimvale::testing::TempDir tmp_;
  std::string savedAdHost_;
};

TEST_F(PrecacheTest, DownloadsIntoAFileOfItsOwnUnderASafeName) {
  LoopbackHttpServer server;
  server.on("/media/clip.mp4", {200, "video/mp4", "0123456789"});
  // This server suggests a file name that climbs two folders up. Only its last part may be used,
  // which gives "evil.sh" inside the download's own folder.
  server.on("/evil", {200, "text/plain", "boo", 0ms, {{"Content-Disposition", "attachment; filename=\"../../evil.sh\""}}});
  struct Case {
    std::string path, fileName, body;
  };
  for (const Case& c : {Case{"/media/clip.mp4", "clip.mp4", "0123456789"}, Case{"/evil", "evil.sh", "boo"}}) {
    SCOPED_TRACE(c.path);
    // Drops the previous row's events. Its precacheComplete would otherwise end this row's wait
    // before the download is done, and the count of three would be off.
    web_->scripts.clear();
    DVASetAdServerBaseURL(server.baseURL());
    DVAPrecacheVMSGHandler handler([&] { return tmp_.path(); });
    const std::string src = server.baseURL() + c.path;
    send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(src));
    ASSERT_TRUE(waitForEvent("precacheComplete"));
    ASSERT_TRUE(handler.cachedURL());
    std::filesystem::path file = *handler.cachedURL();
    EXPECT_EQ(file.filename(), c.fileName);
    EXPECT_EQ(file.parent_path().parent_path(), tmp_.path());  // <tmp>/<uuid>/<name>
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.body);
    long size = long(c.body.size());
    auto got = precacheEvents();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::pair<std::string, long>> seen;
    // For clip.mp4 the three events carry 0, 10 and 10 bytes: one at the start, one for the body
    // and the completion. Each already names the full size as totalBytes.
    for (auto& e : got) {
      seen.emplace_back(e["event"], e["bytesLoaded"]);
      EXPECT_EQ(e["src"], src);
      EXPECT_EQ(e["totalBytes"], size);
      // The page is never told where the file is: what it may play is the URL it asked for.
      EXPECT_EQ(e["cachedSrc"], e["event"] == "precacheComplete" ? src : "");
    }
    EXPECT_EQ(view_->precachedFileForURL(src), file) << "the ad's copy, for its player";
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, long>>{
                        {"precacheProgress", 0}, {"precacheProgress", size}, {"precacheComplete", size}}));

    // Abort deletes the file.
    send(handler, "vmsg://precache?abort=1");
    // Checked without turning the loop, so the abort has to delete the file before it returns. The
    // cancel event for the page is read further down, after a turn.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(view_->precachedFileForURL(src));
    EXPECT_FALSE(handler.hasStartedPreloading());
    auto last = precacheEvents().back();
    EXPECT_EQ(last["event"], "precacheCanceled");
  }
}

// Links planted in the temporary folder under the names a download would take lead nowhere: the
// download goes into a fresh private folder of its own, as a new file, and abort deletes only it.
TEST_F(PrecacheTest, ADownloadNeverFollowsALinkInTheTemporaryFolder) {
  namespace fs = std::filesystem;
  brimvale::testing::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  // "clip.mp4" and "evil.sh" are the names the two downloads end up with, and "unknown" is the one
  // used when no name is left. All lead to the victim, so writing through one of them would change
  // its text.
  for (const char* name : {"clip.mp4", "unknown", "evil.sh"}) fs::create_symlink(victim, tmp_.path() / name);
  // A whole folder is linked as well, for the case that the URL's path were rebuilt under the
  // temporary folder.
  fs::create_directory_symlink(elsewhere.path(), tmp_.path() / "media");
  LoopbackHttpServer server;
  server.on("/media/clip.mp4", {200, "video/mp4", "OVERWRITTEN"});
  server.on("/named", {200, "text/plain", "OVERWRITTEN", 0ms, {{"Content-Disposition", "attachment; filename=\"../evil.sh\""}}});
  DVASetAdServerBaseURL(server.baseURL());
  for (const char* path : {"/media/clip.mp4", "/named"}) {
    SCOPED_TRACE(path);
    web_->scripts.clear();
    DVAPrecacheVMSGHandler handler([&] { return tmp_.path(); });
    send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(server.baseURL() + path));
    ASSERT_TRUE(waitForEvent("precacheComplete"));
    ASSERT_TRUE(handler.cachedURL());
    const fs::path file = *handler.cachedURL();
    const fs::path folder = file.parent_path();
    EXPECT_EQ(folder.parent_path(), tmp_.path());
    // symlink_status looks at the entry itself and does not follow it. With status() a link to a
    // regular file would pass as one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    // Exact modes, 0700 for the folder and 0600 for the file, so no other user of the machine can
    // look into the download or swap it.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OVERWRITTEN");

    send(handler, "vmsg://precache?abort=1");
    EXPECT_FALSE(fs::exists(folder));
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  // The one entry allowed is victim.txt itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1) << "nothing written there";
  for (const char* name : {"clip.mp4", "unknown", "evil.sh", "media"}) EXPECT_TRUE(fs::is_symlink(tmp_.path() / name)) << name;
}

TEST_F(PrecacheTest, AFileThatCannotBeMadeEndsTheDownloadWithoutCompleting) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "data"});
  DVASetAdServerBaseURL(server.baseURL());
  std::ofstream(tmp_.path() / "plain-file") << "x";
  // The parent handed to the handler is a plain file, so making a folder under it fails whatever
  // rights the test runs with.
  DVAPrecacheVMSGHandler handler([&] { return tmp_.path() / "plain-file"; });  // no folder can go there
  send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(server.baseURL() + "/a.bin"));
  ASSERT_TRUE(waitForEvent("precacheCanceled"));
  // Gives a completion that wrongly followed the cancel time to arrive. The single event below
  // also shows that no progress was reported before the failure.
  turnMainLoop(100ms);
  auto got = precacheEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["bytesLoaded"], 0);
  EXPECT_EQ(got[0]["cachedSrc"], "");
  EXPECT_FALSE(handler.cachedURL());
}

TEST_F(PrecacheTest, AFailedDownloadIsCancelled) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort());
  // Naming the closed port as the ad host gets the download past the address rule, so what fails
  // is the connection itself and not the permission.
  DVASetAdServerBaseURL(closed);  // allowed there, and refused by the host
  DVAPrecacheVMSGHandler handler([&] { return tmp_.path(); });
  send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(closed + "/none"));
  ASSERT_TRUE(waitForEvent("precacheCanceled"));
  EXPECT_FALSE(handler.cachedURL());
}

// The core page's address rule holds for a precache too: a loopback or local address only when it
// is the ad host itself, judged where each connection is made (a name that resolves there, a
// redirect that leads there). Nothing reaches such a server; the creative hears "cancelled".
TEST_F(PrecacheTest, ADownloadGoesOnlyWhereTheCorePagesFetchesMay) {
  // Both servers are on the loopback address and differ only in their port, so the rule must
  // compare the port as well as the host.
  LoopbackHttpServer adHost, other;
  DVASetAdServerBaseURL(adHost.baseURL());
  other.on("/secret", {200, "text/plain", "the LAN's"});
  const std::string otherPort = std::to_string(other.port());
  adHost.on("/hop", {302, "text/plain", "", 0ms, {{"Location", other.baseURL() + "/secret"}}});
  struct Case {
    const char* name;
    std::string src;
    std::string line;  // in the console
  };
  // In the redirect row the console names the address the hop led to, not the one the ad asked
  // for, which shows that the check is made again for the new target.
  const std::vector<Case> cases = {
      {"a loopback address", other.baseURL() + "/secret", "Refused the ad's precache of " + other.baseURL() + "/secret"},
      {"a name of this machine", "http://localhost:" + otherPort + "/secret", "Refused the ad's precache of http://localhost:" + otherPort + "/secret"},
      {"a redirect from the ad host", adHost.baseURL() + "/hop", "Refused the ad's precache of " + other.baseURL() + "/secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::CapturedLog log;
    web_->scripts.clear();
    DVAPrecacheVMSGHandler handler([&] { return tmp_.path(); });
    send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(c.src));
    ASSERT_TRUE(waitForEvent("precacheCanceled"));
    EXPECT_FALSE(handler.cachedURL());
    std::string lines;
    for (const auto& line : log.lines()) lines += line + "\n";
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
  }
  EXPECT_TRUE(other.requests().empty()) << "nothing reached the other server";
  // A default-made directory iterator is the end, so this counts the entries. Zero means that a
  // refused download leaves not even an empty folder behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 0) << "nothing stored";
}

// An ad precaches one resource after another, each into a copy of its own, up to
// kMostPrecachesPerAd of them: one more is refused (said once) and never fetched. The copies are
// that ad's: the next ad the view loads deletes them and may precache afresh.
TEST_F(PrecacheTest, PrecachesOneAfterAnotherUpToTheAdsBound) {
  LoopbackHttpServer server;
  const std::size_t bound = DVAPrecacheVMSGHandler::kMostPrecachesPerAd;
  auto src = [&](std::size_t i) { return server.baseURL() + "/r" + std::to_string(i) + ".bin"; };
  // Runs up to and including the bound, so the one resource too many does exist on the server. If
  // it is not fetched, that is the handler's doing and not a missing page.
  for (std::size_t i = 0; i <= bound; ++i)
    server.on("/r" + std::to_string(i) + ".bin", {200, "application/octet-stream", "body " + std::to_string(i)});
  DVASetAdServerBaseURL(server.baseURL());
  auto precache = [&](const std::string& url) { return "vmsg://precache?src=" + foundation::escapeQueryParameter(url); };
  DVAPrecacheVMSGHandler handler([&] { return tmp_.path(); });
  brimvale::testing::CapturedLog log;

  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < bound; ++i) {
    send(handler, precache(src(i)));
    // Waits for this source by name, as the completions of the earlier downloads are still among
    // the scripts.
    ASSERT_TRUE(waitForEvent("precacheComplete", src(i))) << i;
    auto file = view_->precachedFileForURL(src(i));
    ASSERT_TRUE(file) << i;
    EXPECT_EQ(contents(*file), "body " + std::to_string(i));
    files.push_back(*file);
  }
  // Asked for three times to show that the refusal is logged only once per ad.
  for (int again = 0; again < 3; ++again) send(handler, precache(src(bound)));
  ASSERT_TRUE(waitForEvent("precacheCanceled", src(bound)));
  turnMainLoop(200ms);
  EXPECT_EQ(server.requests().size(), bound) << "nothing fetched over the bound";
  EXPECT_FALSE(view_->precachedFileForURL(src(bound)));
  EXPECT_EQ(linesWith(log, "an ad may precache at most 4 resources"), 1u) << "said once";
  for (const auto& file : files) EXPECT_TRUE(std::filesystem::exists(file)) << "each copy kept: " << file;

  view_->loadHTMLStringBaseURL("<p>the next ad</p>", server.baseURL() + "/");
  // Checked straight after the load, without turning the loop, so the old ad's folders have to be
  // deleted before the load call returns.
  for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file.parent_path())) << "gone with its ad";
  EXPECT_FALSE(view_->precachedFileForURL(src(0)));
  send(handler, precache(src(bound)));
  ASSERT_TRUE(waitForEvent("precacheComplete", src(bound))) << "the next ad may precache";
  EXPECT_EQ(server.requests().size(), bound + 1);
}

// What one ad's precaches take in all is bounded: a download over what the ad has left is cut off,
// cancelled and deleted (taking nothing), one that fits completes, and once nothing is left a
// precache is refused with a line and never fetched.
TEST_F(PrecacheTest, AnAdsPrecachesShareOneByteBound) {
  // The whole allowance is 32 MiB, so half is 16. The first download leaves 16. The second is one
  // byte larger, is cut off and costs nothing. The third fits exactly and leaves 0, so the fourth
  // is refused although it has only five bytes.
  const std::size_t half = DVAPrecacheVMSGHandler::kMaxDownloadBytes / 2;
  LoopbackHttpServer server;
  server.on("/one.bin", {200, "application/octet-stream", std::string(half, '1')});
  server.on("/over.bin", {200, "application/octet-stream", std::string(half + 1, 'o')});
  server.on("/two.bin", {200, "application/octet-stream", std::string(half, '2')});
  server.on("/three.bin", {200, "application/octet-stream", "small"});
  DVASetAdServerBaseURL(server.baseURL());
  DVAPrecacheVMSGHandler handler([&] { return tmp_.path(); });
  brimvale::testing::CapturedLog log;
  struct Step {
    std::string path, event;
  };
  for (const Step& step : {Step{"/one.bin", "precacheComplete"}, Step{"/over.bin", "precacheCanceled"},
                           Step{"/two.bin", "precacheComplete"}, Step{"/three.bin", "precacheCanceled"}}) {
    SCOPED_TRACE(step.path);
    const std::string src = server.baseURL() + step.path;
    send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(src));
    ASSERT_TRUE(waitForEvent(step.event, src));
    EXPECT_EQ(view_->precachedFileForURL(src).has_value(), step.event == "precacheComplete");
  }
  // Waited for and not just checked, since the folder of the download that was cut off may go a
  // little after its cancel event.
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return std::distance(std::filesystem::directory_iterator(tmp_.path()), {}) == 2; }, 10s))
      << "only the two copies are kept";
  EXPECT_EQ(linesWith(log, "the ad's precaches have taken the 32 MiB an ad may have"), 1u);
  // The log line alone would not show that nothing was sent, so the server's requests for the
  // refused file are counted too.
  std::size_t asked = 0;
  for (const auto& r : server.requests()) asked += r.path == "/three.bin";
  EXPECT_EQ(asked, 0u);
}

// A reply that comes in a piece at a time: the first megabyte, then (when the test says) the
// second. Any request gets it; the server takes one.
class TwoPartServer {
public:
  static constexpr std::size_t kHalf = 1 << 20;
  // Binding with port 0 lets the system choose a free port, which is read back before the thread
  // starts, so baseURL() is right as soon as the constructor returns. If the socket cannot listen,
  // no thread is started and port_ stays 0.
  TwoPartServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd incoming{fd_, POLLIN, 0};
      // Gives up after 20 seconds without a client. Otherwise a test that fails before it connects
      // would wait forever for this thread in the destructor.
      if (::poll(&incoming, 1, 20000) != 1) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char request[4096];
      [[maybe_unused]] auto n = ::read(c, request, sizeof request);
      // The length promises both halves, 2097152 bytes, so after the first one the client knows
      // that the body is not complete and keeps the connection open.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(2 * kHalf) + "\r\nConnection: close\r\n\r\n";
      sendAll(c, head + std::string(kHalf, 'a'));
      {
        std::unique_lock lock(mutex_);
        // The condition covers a signal given before the wait began as well as a wake-up without
        // cause. After 20 seconds the second half is sent anyway, so the thread always ends.
        go_.wait_for(lock, std::chrono::seconds(20), [&] { return second_; });
      }
      sendAll(c, std::string(kHalf, 'b'));
      ::close(c);
    });
  }
  ~TwoPartServer() {
    // Releases the thread if it is still waiting for the signal, then joins it. The listening
    // socket is closed only after that, since the thread uses it.
    sendSecondHalf();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void sendSecondHalf() {
    // The flag is set under the lock the waiting thread checks it with, so the signal cannot fall
    // between its check and its sleep.
    std::lock_guard lock(mutex_);
    second_ = true;
    go_.notify_all();
  }

private:
  static void sendAll(int c, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of a megabyte, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the client into an error return, where SIGPIPE would end the test program.
      const ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable go_;
  bool second_ = false;
};

// The body goes to the file as it comes, not whole at the end, and the main thread writes none of
// it: the second half lands in the file while the main loop does not run at all.
TEST_F(PrecacheTest, TheBodyIsWrittenAsItComesAndOffTheMainThread) {
  TwoPartServer server;
  DVASetAdServerBaseURL(server.baseURL());
  DVAPrecacheVMSGHandler handler([&] { return tmp_.path(); });
  send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(server.baseURL() + "/big.bin"));
  const auto half = static_cast<std::int64_t>(TwoPartServer::kHalf);
  std::error_code error;
  // cachedURL() is already set while the download runs, so having a path does not mean that the
  // file is complete. The size is read with an error code, so a file that is not there yet does
  // not throw.
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return handler.cachedURL() && std::filesystem::file_size(*handler.cachedURL(), error) == TwoPartServer::kHalf; },
      20s))
      << "the first half is in the file before the reply ends";
  const std::filesystem::path file = *handler.cachedURL();
  std::int64_t told = 0;
  for (auto& e : precacheEvents()) {
    EXPECT_NE(e["event"], "precacheComplete");
    // Keeps the highest count told. Reports to the page may lag behind the file, so the test asks
    // only for more than 0 and at most the first half, 1048576.
    if (e["event"] == "precacheProgress") told = std::max(told, e["bytesLoaded"].get<std::int64_t>());
  }
  EXPECT_GT(told, 0) << "and the page is told how far it got";
  EXPECT_LE(told, half);
  {
    // One download at a time: another one meanwhile is refused, and its source hears so.
    brimvale::testing::CapturedLog log;
    const std::string other = server.baseURL() + "/other.bin";
    send(handler, "vmsg://precache?src=" + foundation::escapeQueryParameter(other));
    ASSERT_TRUE(waitForEvent("precacheCanceled", other));
    EXPECT_EQ(linesWith(log, "the ad's previous precache is still under way; one at a time"), 1u);
    // The refusal concerns the second source only; the first download is still running and
    // completes below.
    EXPECT_TRUE(handler.hasStartedPreloading());
  }

  server.sendSecondHalf();
  const auto deadline = std::chrono::steady_clock::now() + 20s;  // the main loop stays still meanwhile
  // Sleeps on the main thread without running its loop, so a write that needed the main queue
  // could not happen and the size would stay at half until the deadline.
  while (std::filesystem::file_size(file) < 2 * TwoPartServer::kHalf && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(std::filesystem::file_size(file), 2 * TwoPartServer::kHalf) << "written with the main thread held";

  // Only now does the loop run again, so the completion can reach the page.
  ASSERT_TRUE(waitForEvent("precacheComplete"));
  auto last = precacheEvents().back();
  EXPECT_EQ(last["bytesLoaded"], 2 * half);
  EXPECT_EQ(last["totalBytes"], 2 * half);
  std::ifstream in(file);
  const std::string body(std::istreambuf_iterator<char>(in), {});
  // Compares the content and not only the size, which catches a half written twice or in the wrong
  // place.
  EXPECT_EQ(body, std::string(TwoPartServer::kHalf, 'a') + std::string(TwoPartServer::kHalf, 'b'));
}

TEST(PrecacheNameTest, ServerNamesAreReducedToABaseName) {
  // The name is what follows the last slash or backslash, so "a\\..\\b.txt" gives "b.txt". If that
  // is empty or "..", as for "dir/", it becomes "unknown". Line breaks are dropped, not replaced:
  // "x\ny.png" gives "xy.png".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clip.mp4", "clip.mp4"},
      {"../../etc/passwd", "passwd"},
      {"a\\..\\b.txt", "b.txt"},
      {"..", "unknown"},
      {"", "unknown"},
      {"dir/", "unknown"},
      {"x\ny.png", "xy.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DVAPrecacheVMSGHandler::safeFileName(in), out) << in;
}

}  // namespace
}  // namespace brimvale::ads
