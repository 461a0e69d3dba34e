// Ad-network script ads in a slot: the tag is loaded under its own ad view delegate, the ad counts
// as loaded only once it has drawn, and a passback, an empty tag or a tag that never draws fails
// the request and lets the slot reload.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ads/adapters/SlotWorld.h"
#include "ads/mediation/adapters/DVAAdNetworkJavaScriptAdViewDelegate.h"
#include "ads/mediation/adapters/DVAMBuiltInAdapters.h"
#include "ads/render/DVAAdView.h"
#include "ads/request/DVAAdNetworkJavaScriptHook.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;

struct Owner : DVASlotDelegate, DVASlotAdLoadDelegate {
  std::vector<std::string> events;
  // Run inside the failure callback, as a publisher that reloads at once would.
  std::function<void(DVASlot&)> onFailure;
  long slotRequestedAdType() const override { return 1; }
  void slotFinishedLoadingAdContent(DVASlot&) override { events.push_back("loaded"); }
  void slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) override {
    events.push_back("failed " + std::to_string(error.code()) + " " + error.localizedDescription().value_or(""));
    if (onFailure) onFailure(slot);
  }
};

webkit::PixelSnapshot drawn(bool anything) {
  webkit::PixelSnapshot pixels{4, 4, 16, std::vector<std::uint8_t>(64, 0)};
  if (anything) std::memset(pixels.bytes.data(), 0xFF, 32);
  return pixels;
}

class JavaScriptPassbackTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    DVAMBuiltInAdaptersEnvironment env;
    env.renderCheckInterval = 0.001;
    DVAMRegisterBuiltInAdapters(env);
    slot = DVASlot::make({0, 0, 320, 50}, world.environment);
    slot->setSlotDelegate(owner);
    slot->setAdLoadDelegate(owner);
    slot->setAdTypeAndReloadRequest(DVAAdType::bannerAdTypeForSize(kDVAAdSizeBanner), false);
    slot->setAdUnitID("unit-js");
    slot->setReloadable(true);
    slot->setReloadInterval(30);
    ASSERT_EQ(world.creatives.size(), 1u);
    creative = world.creatives[0];
  }
  void TearDown() override {
    slot->cancelPendingAndFutureActions();
    slot.reset();
    DVASetAdNetworkJavaScriptLoader({});
  }
  // Loads a script ad as the core page would hand it over.
  void load(const std::optional<std::string>& html, const std::optional<std::string>& passback = std::nullopt) {
    foundation::Dictionary d{{"ad_is_javascript", true}, {"ad_base_url", "http://127.0.0.1:9/"}};
    if (html) d["ad_html"] = *html;
    if (passback) d["ad_passback_url"] = *passback;
    slot->loadRequest(nullptr);
    owner->events.clear();
    slot->loadAdHeaders(std::make_shared<DVABannerAd>(d), std::nullopt);
  }
  // A reload timer of the slot's interval was armed after the first `since` timers, and still is.
  bool reloadScheduledSince(std::size_t since) const {
    for (std::size_t i = since; i < world.timers.size(); ++i) {
      if (world.timers[i]->seconds == 30 && !world.timers[i]->cancelled) return slot->isReloadTimerArmed();
    }
    return false;
  }
  std::shared_ptr<DVAAdNetworkJavaScriptAdViewDelegate> delegate() const {
    return std::dynamic_pointer_cast<DVAAdNetworkJavaScriptAdViewDelegate>(slot->adViewDelegate());
  }

  testing::SlotWorld world;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<DVASlot> slot;
  FakeAdWebView* creative = nullptr;
};

TEST_F(JavaScriptPassbackTest, TheAdCountsAsLoadedOnlyOnceItHasDrawn) {
  load("<script>tag()</script>");
  ASSERT_NE(delegate(), nullptr);
  ASSERT_EQ(creative->loads.size(), 1u);
  EXPECT_EQ(creative->loads[0].html, "<script>tag()</script>");
  creative->pixels = drawn(false);
  creative->finishLoad();
  creative->finishLoad();  // a tag that finishes loading again starts no second check
  EXPECT_TRUE(delegate()->isCheckingRendering());
  EXPECT_EQ(slot->state(), kDVASlotStateRendering);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return delegate()->checkRenderingCount() >= 3; }, 5s));
  EXPECT_TRUE(owner->events.empty());
  creative->pixels = drawn(true);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !owner->events.empty(); }, 5s));
  EXPECT_EQ(owner->events, std::vector<std::string>{"loaded"});
  EXPECT_EQ(slot->state(), kDVASlotStateValidAd);

  // A passback once the ad is on show takes it back: the request fails (once) and the slot
  // reloads at its interval.
  const auto timersBefore = world.timers.size();
  EXPECT_FALSE(creative->navigate("passback://late"));
  EXPECT_FALSE(creative->navigate("passback://later"));
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded", "failed 1 Passback URL received."}));
  EXPECT_EQ(slot->state(), kDVASlotStateInvalidAd);
  EXPECT_TRUE(delegate()->wasPassbackReceived());
  EXPECT_TRUE(reloadScheduledSince(timersBefore));

  // The next ordinary ad gets the standard delegate back.
  slot->loadRequest(nullptr);
  auto plain = std::make_shared<DVABannerAd>();
  plain->setAdHTML("<p>plain</p>");
  slot->loadAdHeaders(plain, std::nullopt);
  EXPECT_EQ(delegate(), nullptr);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return slot->state() != kDVASlotStateFetching; }, 5s));
  EXPECT_EQ(creative->loads.back().html, "<p>plain</p>");
}

TEST_F(JavaScriptPassbackTest, APassbackFailsTheRequestAndSchedulesTheReload) {
  struct Case {
    std::string url;
    bool passback;
  };
  const std::vector<Case> cases = {
      {"PASSBACK://no-ad", true},
      {"https://pb.example/none/", true},
      {"https://pb.example/none", true},
      {"https://other.example/none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    load("<script>tag()</script>", std::string("https://pb.example/none"));
    auto timersBefore = world.timers.size();
    bool allowed = creative->navigate(c.url);
    EXPECT_EQ(delegate()->wasPassbackReceived(), c.passback);
    if (c.passback) {
      EXPECT_FALSE(allowed);
      EXPECT_EQ(owner->events, std::vector<std::string>{"failed 1 Passback URL received."});
      EXPECT_TRUE(reloadScheduledSince(timersBefore));
      // A passback before the page finished means no check ever starts.
      creative->finishLoad();
      EXPECT_FALSE(delegate()->renderingCheckHasStarted());
    } else {
      EXPECT_TRUE(owner->events.empty());
    }
  }
}

TEST_F(JavaScriptPassbackTest, AnEmptyTagFailsAtOnce) {
  for (const auto& html : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto timersBefore = world.timers.size();
    load(html);
    EXPECT_EQ(owner->events, std::vector<std::string>{"failed 2 Empty ad HTML."});
    EXPECT_TRUE(reloadScheduledSince(timersBefore));
    EXPECT_TRUE(creative->loads.empty());
  }
}

TEST_F(JavaScriptPassbackTest, ATagThatNeverDrawsTimesOutAfterTheCheckLimit) {
  load("<script>tag()</script>");
  creative->pixels = drawn(false);
  creative->finishLoad();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !owner->events.empty(); }, 10s));
  EXPECT_EQ(owner->events, std::vector<std::string>{"failed 1 Ad check timed out."});
  EXPECT_EQ(delegate()->checkRenderingCount(), kDVAMRenderCheckLimit + 1);
  EXPECT_EQ(creative->snapshotCount, static_cast<int>(kDVAMRenderCheckLimit) + 1);
  EXPECT_FALSE(delegate()->isCheckingRendering());
}

// The slot's watchdog ends a load whose tag has not drawn yet, before the check's own bound (a
// stalled main loop runs both at once, in either order): the publisher hears the check's error, and
// the render check ends with the load and never fails the load that comes next.
TEST_F(JavaScriptPassbackTest, TheSlotEndingTheLoadEndsTheCheckBeforeItCanTouchANewerLoad) {
  load("<script>tag()</script>");
  creative->pixels = drawn(false);
  creative->finishLoad();
  auto checking = delegate();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return checking->checkRenderingCount() >= 2; }, 5s));
  std::shared_ptr<testing::TimerRecord> watchdog;
  for (const auto& timer : world.timers) {
    if (timer->seconds == kDVASlotDefaultRenderTimeoutSeconds && !timer->cancelled) watchdog = timer;
  }
  ASSERT_NE(watchdog, nullptr) << "the slot watches the rendering";
  watchdog->fire();
  EXPECT_EQ(owner->events, std::vector<std::string>{"failed 1 Ad check timed out."});
  EXPECT_EQ(slot->state(), kDVASlotStateInvalidAd);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !checking->isCheckingRendering(); }, 5s))
      << "the check outlived the load it was for";
  const auto checks = checking->checkRenderingCount();

  // A newer ad renders in the same view; nothing of the old check reaches it.
  slot->loadRequest(nullptr);
  owner->events.clear();
  auto plain = std::make_shared<DVABannerAd>();
  plain->setAdHTML("<p>plain</p>");
  slot->loadAdHeaders(plain, std::nullopt);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return slot->state() == kDVASlotStateRendering; }, 5s));
  dispatch::runMainUntil([] { return false; }, 50ms);
  EXPECT_EQ(checking->checkRenderingCount(), checks);
  EXPECT_TRUE(owner->events.empty());
  EXPECT_EQ(slot->state(), kDVASlotStateRendering);
}

// A delivered tag that passes back late, once the slot has moved on: a newer request under way,
// or a newer ad on show. The newer request or ad is left alone.
TEST_F(JavaScriptPassbackTest, ALatePassbackOfAnAdNoLongerCurrentChangesNothing) {
  struct Case {
    const char* name;
    bool newerAdShown;
  };
  for (const Case c : {Case{"a newer request under way", false}, Case{"a newer ad on show", true}}) {
    SCOPED_TRACE(c.name);
    load("<script>tag()</script>");
    creative->pixels = drawn(true);
    creative->finishLoad();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !owner->events.empty(); }, 5s));
    ASSERT_EQ(owner->events, std::vector<std::string>{"loaded"});
    auto old = delegate();

    slot->loadRequest(nullptr);
    ASSERT_TRUE(slot->isMakingRequest());
    if (c.newerAdShown) {
      // A newer script ad, drawn: the old delegate is no longer the slot's.
      foundation::Dictionary d{{"ad_is_javascript", true}, {"ad_html", "<script>newer()</script>"}, {"ad_base_url", "http://127.0.0.1:9/"}};
      slot->loadAdHeaders(std::make_shared<DVABannerAd>(d), std::nullopt);
      creative->finishLoad();
      ASSERT_TRUE(dispatch::runMainUntil([&] { return owner->events.size() == 2; }, 5s));
      ASSERT_EQ(owner->events.back(), "loaded");
      ASSERT_NE(delegate(), old);
    }
    const auto state = slot->state();
    const auto events = owner->events;
    // The old tag's page is still the one that asks.
    webkit::URLRequest late;
    late.url = "passback://late";
    EXPECT_FALSE(old->adViewShouldStartLoadWithRequestNavigationType(*slot->adView(), late, webkit::NavigationType::Other));
    EXPECT_EQ(owner->events, events) << "the publisher hears nothing";
    EXPECT_EQ(slot->state(), state);
    EXPECT_FALSE(old->wasPassbackReceived());
    slot->cancelLoad();
  }
}

// The slot's watchdog ends the load and the publisher loads again from inside the failure
// callback: the old check ends then and there, before it can hand its page to the new request.
TEST_F(JavaScriptPassbackTest, TheCheckEndsWithItsLoadAlsoWhenThePublisherReloadsFromTheFailure) {
  load("<script>tag()</script>");
  creative->pixels = drawn(false);
  creative->finishLoad();
  auto checking = delegate();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return checking->checkRenderingCount() >= 2; }, 5s));
  owner->onFailure = [](DVASlot& s) { s.loadRequest(nullptr); };
  std::shared_ptr<testing::TimerRecord> watchdog;
  for (const auto& timer : world.timers) {
    if (timer->seconds == kDVASlotDefaultRenderTimeoutSeconds && !timer->cancelled) watchdog = timer;
  }
  ASSERT_NE(watchdog, nullptr);
  watchdog->fire();
  owner->onFailure = nullptr;
  ASSERT_EQ(owner->events.size(), 1u);
  ASSERT_TRUE(slot->isMakingRequest()) << "the publisher's new request is under way";
  // The old page draws now: nothing of it reaches the new request.
  creative->pixels = drawn(true);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !checking->isCheckingRendering(); }, 5s));
  const int snapshots = creative->snapshotCount;
  dispatch::runMainUntil([] { return false; }, 50ms);
  EXPECT_EQ(owner->events.size(), 1u) << (owner->events.size() > 1 ? owner->events.back() : "");
  EXPECT_EQ(creative->snapshotCount, snapshots) << "the check stopped";
  EXPECT_TRUE(slot->isMakingRequest());
}

// With the real check period the check's own bound ends before the slot's render time-out, so the
// publisher hears "Ad check timed out.", not the slot's time-out.
TEST_F(JavaScriptPassbackTest, TheCheckTimesOutBeforeTheSlotsRenderTimeOut) {
  DVAMBuiltInAdaptersEnvironment env;  // the real period, 0.2 s
  DVAMRegisterBuiltInAdapters(env);
  world.defaults.set("/deviri/ads/slot_render_timeout", foundation::Value("0.7"));
  load("<script>tag()</script>");
  creative->pixels = drawn(false);
  creative->finishLoad();
  ASSERT_EQ(slot->state(), kDVASlotStateRendering);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !owner->events.empty(); }, 5s))
      << "the check ran past the slot's render time-out";
  EXPECT_EQ(owner->events, std::vector<std::string>{"failed 1 Ad check timed out."});
  EXPECT_LE(delegate()->checkRenderingCount(), 4u);
  EXPECT_FALSE(delegate()->isCheckingRendering());
}

TEST_F(JavaScriptPassbackTest, AnInvalidatedSlotLeavesTheCheckNothingToLookAt) {
  load("<script>tag()</script>");
  creative->pixels = drawn(false);
  creative->finishLoad();
  auto checking = delegate();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return checking->checkRenderingCount() >= 2; }, 5s));
  slot->invalidate();  // the ad view and its web view go
  creative = nullptr;
  auto count = checking->checkRenderingCount();
  dispatch::runMainUntil([] { return false; }, 30ms);
  EXPECT_EQ(checking->checkRenderingCount(), count) << "no check reaches a web view that is gone";
  EXPECT_TRUE(owner->events.empty());
}

}  // namespace
}  // namespace brimvale::ads
