// The slot's state machine with a scripted core page and creative web view, and timers the
// test fires itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ads/core/DVAAdTrace.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Application.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;

// What the test sees of a timer; it outlives the slot's handle, which cancels it when dropped.
struct TimerRecord {
  double seconds;
  std::function<void()> fire;
  // Becomes true when the handle is invalidated or destroyed. Firing does not set it, so a fired
  // timer counts as armed until the slot lets go of its handle.
  bool cancelled = false;
};
struct FakeTimer : DVASlotTimer {
  std::shared_ptr<TimerRecord> record;
  explicit FakeTimer(std::shared_ptr<TimerRecord> r) : record(std::move(r)) {}
  // A virtual call in a destructor runs this class's own version, which is the one wanted:
  // dropping the handle marks the record just as cancelling does.
  ~FakeTimer() override { invalidate(); }
  void invalidate() override { record->cancelled = true; }
};

// A scripted owner. Each optional answer left unset means that the owner gives none, and the
// callbacks append to events, so one vector comparison checks what was reported, how often and in
// what order.
struct Owner : DVASlotDelegate, DVASlotAdLoadDelegate {
  // Unset differs from false. An unset shouldLoad lets the load go ahead, an unset preempt refuses
  // a second load while one is in flight, and an unset reload makes a due refresh wait another
  // interval.
  std::optional<bool> preempt, reload, shouldLoad;
  std::vector<std::string> events;
  std::optional<DVARequestError> lastError;
  long slotRequestedAdType() const override { return 1; }
  // The error parameter is left untouched even on a refusal, which is why a refused load is
  // reported as "failed 0".
  std::optional<bool> slotShouldLoadRequestError(DVASlot&, const DVARequest&, std::optional<DVARequestError>*) override {
    return shouldLoad;
  }
  std::optional<bool> slotShouldPreemptInProgressRequest(DVASlot&) override { return preempt; }
  std::optional<bool> slotShouldReloadCurrentRequest(DVASlot&) override { return reload; }
  // While these are unset, the request describes the ad view's own frame and size instead.
  std::optional<uikit::Rect> frame, ownBounds;
  std::optional<uikit::Rect> slotFrame() override { return frame; }
  std::optional<uikit::Rect> bounds() override { return ownBounds; }
  void slotFinishedLoadingAdContent(DVASlot&) override { events.push_back("loaded"); }
  void slotDidMakeAdImpression(DVASlot&) override { events.push_back("impression"); }
  void slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError& error) override {
    // The code becomes part of the text, so expected values such as "failed 5" check the kind of
    // error along with the order of events.
    events.push_back("failed " + std::to_string(error.code()));
    lastError = error;
  }
};

class SlotTest : public ::testing::Test {
protected:
  // GTK is initialised once for the whole suite, before any slot makes its views.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // Points the ad server at the local machine, so a fetch that a test sets off does not go out
    // to a real ad host. The bad-ad report URL is built on this base too.
    DVASetAdServerBaseURL("http://127.0.0.1:9");
    // The core page and the creatives come from separate factories that fill separate lists, so
    // creatives holds only the web views the slot made.
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory(&pages));
    // The controller and the slot read the same member, so time stands still for both unless a
    // test changes clock.
    controller = DVASDKCoreController::make(coreWebView, [this] { return clock; });
    DVASlotEnvironment env;
    env.coreController = controller;
    env.webViewFactory = FakeAdWebView::factory(&creatives);
    env.timerMaker = [this](double seconds, std::function<void()> fire) {
      // The record is shared between the list and the handle: the slot owns the handle and may
      // drop it whenever it likes, while the test keeps the record.
      auto record = std::make_shared<TimerRecord>(TimerRecord{seconds, std::move(fire)});
      timers.push_back(record);
      return std::make_unique<FakeTimer>(record);
    };
    // The slot gets this fixture's own notification centre and flags, so notifications and
    // settings do not leak between tests through it.
    env.center = &center;
    env.flagDefaults = &defaults;
    env.application = application;
    env.clock = [this] { return clock; };
    slot = DVASlot::make({0, 0, 320, 50}, env);
    slot->setSlotDelegate(owner);
    slot->setAdLoadDelegate(owner);
    // With false the type is set without starting a load; each test starts its own.
    slot->setAdTypeAndReloadRequest(DVAAdType::bannerAdTypeForSize(DVAAdSizeFromCGSize({320, 50})), false);
    slot->setAdUnitID("unit-1");
    slot->setReloadable(true);
    // The tests drive the page through creatives[0], so the slot must have made exactly one web
    // view by now. The pointer does not own it and is good only while the slot keeps that view.
    ASSERT_EQ(creatives.size(), 1u);
    creative = creatives[0];
  }
  void TearDown() override {
    // Comes first because a test's sink captures that test's locals by reference. A failed ASSERT
    // leaves the test early, past its own call that removes the sink.
    DVAAdTraceSetSink(nullptr);
    // Taken down in the reverse of the order they were made: the slot uses the controller, and the
    // controller uses the core page.
    slot.reset();
    controller.reset();
    coreWebView.reset();
  }

  void settle() {
    // The condition is never true, so the main queue runs for the full 30 ms. That gives unwanted
    // work a chance to show itself as well, which waiting for an expected state would not.
    dispatch::runMainUntil([] { return false; }, 30ms);
  }
  // Timers still armed for `seconds`.
  std::vector<std::shared_ptr<TimerRecord>> armed(double seconds) const {
    // The interval is what tells the slot's timers apart: 30 for the reload of an ad from
    // render(), the default constants for the fetch and render time-outs. Exact comparison works
    // because the number is passed through without arithmetic.
    std::vector<std::shared_ptr<TimerRecord>> out;
    for (const auto& t : timers)
      if (!t->cancelled && t->seconds == seconds) out.push_back(t);
    return out;
  }
  // A fetched HTML ad in state 5, ready for its page to finish.
  std::shared_ptr<DVAAd> render(const std::string& html = "<p>ad</p>") {
    slot->loadRequest(nullptr);
    auto ad = std::make_shared<DVABannerAd>();
    ad->setAdHTML(html);
    ad->setReloadInterval(30);
    ad->addImpressionURLsFromArray({"http://127.0.0.1:9/imp"});
    // Hands the slot its ad directly, skipping the core page's answer. The HTML is already there,
    // so no download is needed, but the slot moves on only from the main queue: it is still
    // fetching right after this call.
    slot->loadAdHeaders(ad, std::nullopt);
    EXPECT_EQ(slot->state(), kDVASlotStateFetching);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. Callers that
    // depend on the outcome check the state themselves.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return slot->state() != kDVASlotStateFetching; }, 3s));
    return ad;
  }

  brimvale::testing::TempDir dir;
  // Declared after dir, whose path it uses, and before application, which is given both defaults
  // and center. Reordering these members would hand over objects not yet constructed.
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  foundation::NotificationCenter center;
  std::shared_ptr<DVAApplication> application =
      std::make_shared<DVAApplication>("1", "com.example.slot", defaults, center);
  std::vector<FakeAdWebView*> pages, creatives;
  FakeAdWebView* creative = nullptr;
  std::vector<std::shared_ptr<TimerRecord>> timers;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::shared_ptr<DVASDKCoreController> controller;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<DVASlot> slot;
  std::uint64_t clock = 1'000'000;
};

TEST_F(SlotTest, GateAdmitsOneRequestAtATime) {
  EXPECT_EQ(slot->recorder().adResponseKey(), "arf_ios" + std::to_string(slot->LTRIdentifier()));
  EXPECT_EQ(slot->recorder().totalTimeKey(), "ttc_ios" + std::to_string(slot->LTRIdentifier()));

  owner->shouldLoad = false;
  slot->loadRequest(nullptr);
  EXPECT_EQ(slot->state(), kDVASlotStateReset);
  EXPECT_EQ(owner->events, std::vector<std::string>{"failed 0"}) << "a refusal is reported";
  // A load that the owner refused still counts as an attempt, although the state is back at reset
  // and no request was made.
  EXPECT_TRUE(slot->slotHasAttemptedAnAdRequestAtLeastOnce());

  owner->shouldLoad.reset();
  slot->loadRequest(nullptr);
  EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
  ASSERT_NE(slot->loadingRequest(), nullptr);
  // The state changes at once, but the slot joins the controller's waiting delegates later,
  // through the main queue, so this has to wait.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return controller->waitingDelegateCount() == 1; }, 3s));
  EXPECT_TRUE(slot->recorder().applicationStatistics().has_value());

  // In flight: refused silently unless the owner lets it pre-empt.
  slot->loadRequest(nullptr);
  // Still only the "failed 0" from the first refusal: a load turned away because another is in
  // flight is not reported to the owner.
  EXPECT_EQ(owner->events.size(), 1u);
  owner->preempt = true;
  slot->loadRequest(nullptr);
  // The old request was cancelled and a new one took its place, so the slot ends up in the same
  // state as before.
  EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);

  slot->invalidate();
  slot->loadRequest(nullptr);
  EXPECT_EQ(slot->state(), kDVASlotStateInvalidated) << "state 8 is final";
  EXPECT_EQ(slot->adView(), nullptr);
}

// A slot raises the MRAID interceptor's counter once for its request, keeps it up through a
// cancelled request into the next one, and lowers it once: when the ad is valid, or when the slot
// is invalidated mid-request.
TEST_F(SlotTest, TheMRAIDCounterIsRaisedOncePerRequestAndLoweredOnce) {
  // The counter belongs to the whole process and not to a slot, so whatever earlier tests left in
  // it has to be cleared before exact numbers can be checked.
  DVAMRAIDInterceptor::resetCanInitWithRequestCounter();
  auto counter = [] { return DVAMRAIDInterceptor::canInitWithRequestCounter(); };
  slot->loadRequest(nullptr);
  EXPECT_EQ(counter(), 1);
  owner->preempt = true;  // cancels the request under way and starts another
  slot->loadRequest(nullptr);
  EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
  // One and not two: the new request takes over the raise made by the cancelled one.
  EXPECT_EQ(counter(), 1);
  // render() calls loadRequest() again and so pre-empts a second time; the counter must stay at 1
  // through that as well.
  render();
  EXPECT_EQ(counter(), 1) << "the page is still to ask for its script";
  creative->finishLoad();
  ASSERT_EQ(slot->state(), kDVASlotStateValidAd);
  EXPECT_EQ(counter(), 0);

  slot->loadRequest(nullptr);
  EXPECT_EQ(counter(), 1);
  // The slot is invalidated with a request under way, so the finish that would have lowered the
  // counter cannot come. Invalidation has to lower it, or it would stay raised for the rest of the
  // process.
  slot->invalidate();
  EXPECT_EQ(counter(), 0);
}

TEST_F(SlotTest, CoreControllerAnswersEndTheRequest) {
  struct Case {
    const char* name;
    // Calls the slot's method directly, as the core controller would, so every kind of answer can
    // be given without a page to produce it.
    std::function<void(DVASlot&)> answer;
    long state;
    long code;
  };
  // The first row carries both errors and a URL, and the errors win: the slot ends invalid and
  // fetches nothing. A failed page has its own end state, apart from the other rows.
  const std::vector<Case> cases = {
      {"errors", [](DVASlot& s) { s.loadAdURLWithParameters({{"errors", "bad"}, {"url", "http://x/"}}); },
       kDVASlotStateInvalidAd, kDVAErrorInvalidRequest},
      {"invalid", [](DVASlot& s) { s.invalidJavaScriptRequest(); }, kDVASlotStateInvalidAd, kDVAErrorInvalidRequest},
      {"page failed", [](DVASlot& s) { s.failedJavaScriptFile(); }, kDVASlotStateCoreFailed, kDVAErrorNetworkError},
      {"silence", [](DVASlot& s) { s.adRequestDidFailWithError(DVARequestError::errorWithCode(kDVAErrorTimeout)); },
       kDVASlotStateInvalidAd, kDVAErrorTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner->events.clear();
    // Each pass starts from the end state of the one before, so the loop also shows that an
    // invalid ad and a failed core page both let a new load in.
    slot->loadRequest(nullptr);
    ASSERT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
    c.answer(*slot);
    EXPECT_EQ(slot->state(), c.state);
    // Comparing the whole vector shows that each answer is reported exactly once.
    EXPECT_EQ(owner->events, std::vector<std::string>{"failed " + std::to_string(c.code)});
  }

  // A URL answer counts the scenario and starts the fetch.
  slot->loadRequest(nullptr);
  // A recognisable number to follow: after the offline answer below, the application's statistics
  // must hold this 7 again under "losn".
  application->statistics()->setObjectForKeyedSubscript(std::int64_t{7}, "seq_num");
  slot->loadAdURLWithParameters({{"url", "http://127.0.0.1:9/ad"},
                                 {"request_scenario", "offline_buffer"},
                                 {"enable_auto_click_protection", "1"}});
  EXPECT_EQ(slot->state(), kDVASlotStateFetching);
  ASSERT_NE(slot->loadingAd(), nullptr);
  EXPECT_EQ(slot->loadingAd()->adURL(), "http://127.0.0.1:9/ad");
  EXPECT_TRUE(slot->adViewDelegate()->opener()->autoClickProtectionEnabled());
  auto stats = application->statistics()->dictionary();
  EXPECT_EQ(stats["bas_off"], foundation::Value(std::int64_t{1}));
  EXPECT_EQ(stats["oar"], foundation::Value(std::int64_t{1}));
  EXPECT_EQ(stats["losn"], foundation::Value(std::int64_t{7}));
  // The ad's own statistics name the ad unit under slotid, not the slot's numeric identifier. The
  // two time entries are checked only for being there.
  auto adStats = slot->loadingAd()->statistics()->dictionary();
  EXPECT_EQ(adStats["slotid"], foundation::Value("unit-1"));
  EXPECT_TRUE(adStats.count("tfetch") && adStats.count("treq"));
}

TEST_F(SlotTest, BannerRequestsSayWhereTheBannerSits) {
  auto rect = [](double x, double y, double w, double h) {
    return foundation::Value(foundation::Dictionary{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
  };
  slot->loadRequest(nullptr);
  // If the slot had no description to give, the empty dictionary turns that into failed
  // comparisons instead of a crash.
  auto parameters = slot->requestParameters().value_or(foundation::Dictionary{});
  EXPECT_EQ(parameters["ad_frame"], rect(0, 0, 320, 50)) << "the ad view's, when the owner gives none";
  EXPECT_EQ(parameters["ad_bounds"], rect(0, 0, 320, 50));
  // The owner does not allow pre-emption here, so without this the next load would be refused and
  // the old description read again.
  slot->cancelLoad();

  // These sizes differ from the view's 320x50, so a match below can only come from the owner.
  owner->frame = uikit::Rect{10, 700, 360, 55};
  owner->ownBounds = uikit::Rect{0, 0, 360, 55};
  slot->loadRequest(nullptr);
  parameters = slot->requestParameters().value_or(foundation::Dictionary{});
  EXPECT_EQ(parameters["ad_frame"], rect(10, 700, 360, 55));
  EXPECT_EQ(parameters["ad_bounds"], rect(0, 0, 360, 55));
  slot->cancelLoad();

  // The owner still supplies its frame and bounds; only the type changes, so the type alone must
  // keep both keys out.
  slot->setAdTypeAndReloadRequest(DVAAdType::interstitialAdType(), false);
  slot->loadRequest(nullptr);
  parameters = slot->requestParameters().value_or(foundation::Dictionary{});
  EXPECT_FALSE(parameters.contains("ad_frame") || parameters.contains("ad_bounds")) << "banners only";
}

TEST_F(SlotTest, TheRequestIsDescribedAsTheMainThreadSawItWhenTheLoadStarted) {
  // Adds an on-screen position to the scripted owner; the frame still comes from the base class.
  struct Placed : Owner {
    std::optional<foundation::Dictionary> position;
    std::optional<foundation::Dictionary> coordinatesOfContentInScreen() override { return position; }
  };
  auto placed = std::make_shared<Placed>();
  placed->frame = uikit::Rect{10, 700, 320, 50};
  placed->position = foundation::Dictionary{{"x", 10.0}, {"y", 760.0}, {"width", 320.0}, {"height", 50.0}, {"visible", true}};
  slot->setSlotDelegate(placed);
  auto correlator = std::make_shared<DVACorrelator>();
  slot->setCorrelator(correlator);
  // One finished adapter run, timed and then flushed, gives the slot something to report: exit
  // code 3 comes back below as the text "3" in adapter_exit.
  slot->slotStats().startTimingAdapter();
  slot->slotStats().endTimingAdapterWithExitCode(3);
  slot->slotStats().flush();
  // Writes through the same defaults that SetUp gave the slot, so the slot finds the fingerprint
  // there when it describes the request.
  DVAFlagStore(defaults).set("content_url_fingerprint", foundation::Value("stored-fingerprint"));
  auto& crashes = DVACrashReporter::sharedInstance();
  // The crash reporter is shared by the whole process, so its setting is saved here and put back
  // after each load.
  const bool crashesWere = crashes.reportingEnabled();
  crashes.setReportingEnabled(false);
  slot->setManualImpressionsEnabled(true);
  slot->loadRequest(nullptr);
  // Put back before anybody asks for the parameters. The "0" expected under cre can therefore come
  // only from a value taken during loadRequest(), unless reporting was off to begin with.
  crashes.setReportingEnabled(crashesWere);

  // The core controller's queue asks while the main thread goes on changing the slot.
  std::optional<foundation::Dictionary> parameters;
  // requestParameters() runs here while the loop below changes the same settings. It must answer
  // from what was stored at the start of the load; reading live values could give "unit-57" or a
  // frame at x 57, and would be a data race.
  std::thread queue([&] { parameters = slot->requestParameters(); });
  for (int i = 0; i < 200; ++i) {
    slot->setManualImpressionsEnabled(i % 2 == 1);
    slot->setAdUnitID("unit-" + std::to_string(i));
    placed->frame = uikit::Rect{double(i), 0, 1, 1};
  }
  // Joining makes the thread's write to parameters visible here; reading it any earlier would
  // itself be a race.
  queue.join();
  ASSERT_TRUE(parameters);
  auto& p = *parameters;
  EXPECT_EQ(p["slotname"], foundation::Value("unit-1"));
  EXPECT_EQ(p["d_imp_hdr"], foundation::Value("1"));
  EXPECT_EQ(p["ad_frame"], foundation::Value(foundation::Dictionary{{"x", 10.0}, {"y", 700.0}, {"w", 320.0}, {"h", 50.0}}));
  // Widened to 64 bits because that is how the request carries the correlator's unsigned number.
  EXPECT_EQ(p["correlation_id"], foundation::Value(static_cast<std::int64_t>(correlator->correlationID())));
  // The loop did not touch the position, so comparing with the owner's current one is still right.
  EXPECT_EQ(p["ad_pos"], foundation::Value(*placed->position));
  EXPECT_EQ(p["cre"], foundation::Value("0"));
  EXPECT_EQ(p["content_info"], foundation::Value(foundation::Dictionary{{"fingerprint", "stored-fingerprint"}, {"v", std::int64_t{1}}}));
  const auto* signals = p["quality_signals"].get<foundation::Dictionary>();
  // get() gives null when the value is not a dictionary, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(signals, nullptr) << foundation::describe(p["quality_signals"]);
  ASSERT_TRUE(signals->contains("slots"));
  EXPECT_EQ(signals->at("slots").get<foundation::Dictionary>()->at("adapter_exit"), foundation::Value(foundation::Array{"3"}));
  EXPECT_EQ(p.count("iap_set"), 0u) << "nobody takes purchases";

  // Crash reporting on and no correlator: neither key.
  slot->cancelLoad();
  slot->setCorrelator(nullptr);
  // Switched on explicitly, since the setting saved from the process could be either.
  crashes.setReportingEnabled(true);
  slot->loadRequest(nullptr);
  crashes.setReportingEnabled(crashesWere);
  parameters = slot->requestParameters();
  ASSERT_TRUE(parameters);
  EXPECT_FALSE(parameters->contains("cre") || parameters->contains("correlation_id"));
}

TEST_F(SlotTest, FetchedContentResetsTheOfflineCountersToNumbersThatCountOn) {
  slot->loadRequest(nullptr);
  slot->loadAdURLWithParameters({{"url", "http://127.0.0.1:9/ad"}, {"request_scenario", "online_buffer"}});
  // Called directly, so the reset can be seen without a real download.
  slot->didFetchAdContent();
  auto stats = application->statistics();
  // All three counters must hold an integer 0, including bas_off, which this online answer did not
  // concern.
  for (const char* key : {"oar", "bas_on", "bas_off"}) EXPECT_EQ(stats->dictionary()[key], foundation::Value(std::int64_t{0})) << key;
  // The reset values must be ones the dictionary can go on adding to: one increment takes each
  // from 0 to 1.
  stats->incrementNumberForKey("oar", false);
  stats->incrementNumberForKey("bas_on", false);
  EXPECT_EQ(stats->dictionary()["oar"], foundation::Value(std::int64_t{1}));
  EXPECT_EQ(stats->dictionary()["bas_on"], foundation::Value(std::int64_t{1}));
}

TEST_F(SlotTest, EachResponseTypeEndsInRenderingOrAFailure) {
  struct Case {
    DVAAdResponseType type;
    std::string html;
    long state;
    std::string event;  // empty: none yet
  };
  // HTML of nothing but white space fails like an empty page instead of rendering blank. The value
  // 99 lies outside the named types and must end just like the "none" type, with failure 13.
  const std::vector<Case> cases = {
      {kDVAAdResponseTypeHTML, " <b>ad</b>\n", kDVASlotStateRendering, ""},
      {kDVAAdResponseTypeNative, "<b>native</b>", kDVASlotStateRendering, ""},
      {kDVAAdResponseTypeHTML, " \n\t ", kDVASlotStateInvalidAd, "failed 1"},
      {kDVAAdResponseTypeMediation, "", kDVASlotStateInvalidAd, "failed 8"},
      {kDVAAdResponseTypeNone, "<b>?</b>", kDVASlotStateInvalidAd, "failed 13"},
      {static_cast<DVAAdResponseType>(99), "<b>?</b>", kDVASlotStateInvalidAd, "failed 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " '" + c.html + "'");
    owner->events.clear();
    slot->loadRequest(nullptr);
    auto ad = std::make_shared<DVAAd>();
    // An ad with a URL but no HTML keeps the slot fetching. The test does not run the main loop
    // before giving the fetcher's answer itself, so the download does not get to decide the row.
    ad->setAdURL("http://127.0.0.1:9/never");
    slot->loadAdHeaders(ad, std::nullopt);
    ASSERT_EQ(slot->state(), kDVASlotStateFetching);
    auto fetched = std::make_shared<DVAAd>();
    fetched->setResponseType(c.type);
    fetched->setAdHTML(c.html);
    // Every row uses the same creative, so the number of loads is taken first; one more afterwards
    // means that this row loaded its page exactly once.
    auto loads = creative->loads.size();
    slot->adFetcherDidFetchAd(*slot->adFetcher(), fetched);
    EXPECT_EQ(slot->state(), c.state);
    EXPECT_EQ(owner->events, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    if (c.state == kDVASlotStateRendering) {
      ASSERT_EQ(creative->loads.size(), loads + 1);
      EXPECT_EQ(creative->loads.back().html.front(), '<') << "trimmed";
    }
  }

  // Custom rendering waits for a placement, and stops the slot's reloading for good.
  slot->loadRequest(nullptr);
  slot->loadAdHeaders(std::make_shared<DVAAd>(), std::nullopt);
  auto custom = std::make_shared<DVAAd>();
  custom->setResponseType(kDVAAdResponseTypeCustomRendered);
  slot->adFetcherDidFetchAd(*slot->adFetcher(), custom);
  // The ad is set aside, neither rendered nor failed, until setPlacement() lets the slot offer it
  // to the owner.
  EXPECT_EQ(slot->pendingCustomRenderingAd(), custom);
  EXPECT_FALSE(slot->reloadable());
  owner->events.clear();
  // Any object will do as the placement here; only its address is handed over.
  int placement = 0;
  slot->setPlacement(&placement);
  EXPECT_EQ(owner->events, std::vector<std::string>{"failed 12"}) << "the owner does not render custom ads";
  // The refusal ends the request once: no time-out is left to fail it again, and the next load
  // is taken.
  EXPECT_EQ(slot->state(), kDVASlotStateInvalidAd);
  EXPECT_TRUE(armed(kDVASlotDefaultFetchTimeoutSeconds).empty());
  EXPECT_TRUE(armed(kDVASlotDefaultRenderTimeoutSeconds).empty());
  slot->loadRequest(nullptr);
  EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
  EXPECT_EQ(owner->events, std::vector<std::string>{"failed 12"});
}

TEST_F(SlotTest, EachAdSaysWhetherItsPageMayBeScrolled) {
  // The same web view shows all three ads, so the setting has to go on and off again. Ending with
  // false catches an ad that inherits the previous one's scrolling.
  for (bool scroll : {false, true, false}) {
    SCOPED_TRACE(scroll);
    slot->loadRequest(nullptr);
    auto ad = std::make_shared<DVABannerAd>();
    ad->setAdHTML("<p>ad</p>");
    ad->setScrollEnabled(scroll);
    slot->loadAdHeaders(ad, std::nullopt);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return slot->state() == kDVASlotStateRendering; }, 3s));
    EXPECT_EQ(creative->isScrollEnabled(), scroll);
    // Finishes the ad so that the next pass starts from a completed load and not from one still
    // rendering.
    creative->finishLoad();
  }
}

TEST_F(SlotTest, AFinishedPageMakesTheAdValidOnce) {
  auto ad = render();
  ASSERT_EQ(slot->state(), kDVASlotStateRendering);
  EXPECT_EQ(creative->loads.back().html, "<p>ad</p>");
  creative->finishLoad();
  EXPECT_EQ(slot->state(), kDVASlotStateValidAd);
  // On success the same object moves from loadingAd() to ad(), so it is never both the one on its
  // way and the one shown.
  EXPECT_EQ(slot->ad(), ad);
  EXPECT_EQ(slot->loadingAd(), nullptr);
  EXPECT_TRUE(slot->viewHasMadeImpression());
  EXPECT_TRUE(ad->impressionURLs().empty()) << "impressions are pinged once";
  // The fake clock does not move during the test, so the times can be compared exactly.
  EXPECT_EQ(slot->timeLastLoaded(), clock);
  // The order is part of the contract: the impression is reported before the owner hears that the
  // ad has loaded.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"impression", "loaded"}));
  // A later navigation inside the creative, or a late failure, changes nothing.
  creative->finishLoad();
  creative->failLoad("http://127.0.0.1:9/x", false);
  EXPECT_EQ(owner->events, (std::vector<std::string>{"impression", "loaded"}));
  EXPECT_EQ(slot->state(), kDVASlotStateValidAd);
}

// A banner shown already whose page's web process passed the ads' memory ceiling shows nothing any
// more: its ad fails with the public network error. (Any other late failure changes nothing, above.)
TEST_F(SlotTest, AShownAdWhosePagePassedTheMemoryCeilingFails) {
  render();
  creative->finishLoad();
  ASSERT_EQ(slot->state(), kDVASlotStateValidAd);
  webkit::NavigationError lost;
  lost.url = "http://127.0.0.1:9/x";
  lost.message = "The web process showing the page ended (exceeded_memory_limit)";
  // This is what sets the case apart from the ordinary late failure in the test before, which a
  // valid ad ignores.
  lost.pastMemoryCeiling = true;
  lost.webProcessEnded = true;
  creative->failLoad(lost);
  EXPECT_EQ(slot->state(), kDVASlotStateInvalidAd);
  // The owner has already been told "loaded" and now hears a failure for the same ad, so code
  // handling these events must not treat "loaded" as the last word.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"impression", "loaded", "failed 2"}));
}

// The banner's click statistics ("pcc" of the ad, "pclick" of the app) count one click per press:
// after one press the banner's script navigates ten times, and one click is counted (the one open
// it got included); the next press counts one more.
TEST_F(SlotTest, OnePressCountsOneClickHoweverOftenTheBannersScriptNavigates) {
  auto ad = render();
  creative->finishLoad();
  ASSERT_EQ(slot->state(), kDVASlotStateValidAd);
  std::vector<std::string> launched;
  // Records the URL instead of opening a browser, and returns true to report the launch as done.
  slot->slotAdViewDelegate()->opener()->setURLLauncher([&](const std::string& url) {
    launched.push_back(url);
    return true;
  });
  clock += 1000;  // well after the load: a navigation may be a click
  // A statistic that is missing, or that is not an integer, counts as 0, so the helper can be used
  // before the first click.
  auto count = [](const std::shared_ptr<DVAStatisticDictionary>& statistics, const char* key) -> std::int64_t {
    auto value = statistics->objectForKeyedSubscript(key);
    auto* n = value ? value->get<std::int64_t>() : nullptr;
    return n ? *n : 0;
  };
  // The application's count is taken as a starting point and compared as +1 and +2. The ad is new,
  // so its own count can be compared with plain 0, 1 and 2.
  const std::int64_t pclick = count(application->statistics(), "pclick");
  auto navigateTenTimes = [&](int from) {
    for (int i = from; i < from + 10; ++i) {
      // Every navigation has a different number in its URL, so counting a single click cannot be
      // explained by repeated addresses being merged.
      creative->navigate("https://127.0.0.1:9/landing?n=" + std::to_string(i), webkit::NavigationType::Other);
    }
    // Lets opens still waiting on the main queue go through, so that a late extra click would show
    // up in the counts.
    settle();
  };
  navigateTenTimes(0);
  EXPECT_EQ(count(ad->statistics(), "pcc"), 0) << "no press, no click";
  EXPECT_TRUE(launched.empty());

  slot->adView()->pointerPressed({10, 10}, 1);
  slot->adView()->pointerReleased({10, 10}, 2);
  navigateTenTimes(10);
  // Ten navigations followed the press: the first allowed open uses it up, and the other nine
  // neither count nor launch.
  EXPECT_EQ(count(ad->statistics(), "pcc"), 1);
  EXPECT_EQ(count(application->statistics(), "pclick"), pclick + 1);
  EXPECT_EQ(launched.size(), 1u);

  slot->adView()->pointerPressed({10, 10}, 3);
  slot->adView()->pointerReleased({10, 10}, 4);
  navigateTenTimes(20);
  // The new press permits one more open, so thirty navigations in all end with two clicks and two
  // launches.
  EXPECT_EQ(count(ad->statistics(), "pcc"), 2);
  EXPECT_EQ(count(application->statistics(), "pclick"), pclick + 2);
  EXPECT_EQ(launched.size(), 2u);
}

TEST_F(SlotTest, ARefreshDoesNotReplayTheLastPagesFinish) {
  render();
  creative->finishLoad();
  // Fetched once and used for both ads: the same delegate serves the refreshed ad, so what it
  // remembers about the first page has to be cleared.
  auto delegate = slot->adViewDelegate();
  ASSERT_TRUE(delegate->isLoadFinished());
  owner->events.clear();

  // The next ad: its creative delays its load and lifts the delay before its page has finished.
  render("<p>second</p>");
  ASSERT_EQ(slot->state(), kDVASlotStateRendering);
  EXPECT_FALSE(delegate->isLoadFinished());
  DVADelayPageLoadVMSGHandler handler{std::weak_ptr<DVADelayPageLoadDelegate>()};
  // Going from 0 to 1 starts a delay and from 1 to 0 lifts it. Lifting is the moment when a finish
  // that was held back gets delivered, so a flag left over from the first page would make the
  // second ad valid here.
  delegate->loadHandlerDidChangeDelayFromTo(handler, 0, 1);
  delegate->loadHandlerDidChangeDelayFromTo(handler, 1, 0);
  EXPECT_EQ(slot->state(), kDVASlotStateRendering) << "no stale finish";
  EXPECT_TRUE(owner->events.empty());

  // A delay around the real finish holds the valid ad back until it is lifted.
  delegate->loadHandlerDidChangeDelayFromTo(handler, 0, 1);
  creative->finishLoad();
  EXPECT_EQ(slot->state(), kDVASlotStateRendering);
  delegate->loadHandlerDidChangeDelayFromTo(handler, 1, 0);
  // The finish that arrived during the delay is kept and delivered by the lift, once, so the owner
  // gets one impression and one "loaded".
  EXPECT_EQ(slot->state(), kDVASlotStateValidAd);
  EXPECT_EQ(owner->events, (std::vector<std::string>{"impression", "loaded"}));
}

TEST_F(SlotTest, ARenderThatNeverFinishesTimesOut) {
  for (bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "delay never lifted" : "page never finishes");
    owner->events.clear();
    render();
    ASSERT_EQ(slot->state(), kDVASlotStateRendering);
    if (delayed) {
      DVADelayPageLoadVMSGHandler handler{std::weak_ptr<DVADelayPageLoadDelegate>()};
      slot->adViewDelegate()->loadHandlerDidChangeDelayFromTo(handler, 0, 1);
      // The page has finished, but the delay holds that back. The slot is still rendering, so its
      // time-out must still be armed.
      creative->finishLoad();
    }
    auto watchdogs = armed(kDVASlotDefaultRenderTimeoutSeconds);
    ASSERT_EQ(watchdogs.size(), 1u);
    // The callback is copied out before the call, so it stays alive whatever the slot does with
    // its timer while it runs.
    auto fire = watchdogs[0]->fire;
    fire();
    EXPECT_EQ(slot->state(), kDVASlotStateInvalidAd);
    EXPECT_EQ(owner->events, std::vector<std::string>{"failed 5"});
    // The page's late end changes nothing, and the slot can load again.
    creative->finishLoad();
    EXPECT_EQ(owner->events.size(), 1u);
    slot->loadRequest(nullptr);
    EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
    // Leaves no request in flight, so the second pass's load is not refused.
    slot->cancelLoad();
  }
  // The time-out comes from the flag store when set.
  defaults.set("/deviri/ads/slot_render_timeout", foundation::Value(3.0));
  // The flag was set after the slot was made, so the time-out must be read when it is needed and
  // not fixed at construction.
  EXPECT_EQ(slot->renderTimeoutSeconds(), 3.0);
}

TEST_F(SlotTest, ReloadTimerPausesWhileCoveredOrInactive) {
  const std::vector<std::pair<double, double>> intervals = {{0.5, 0}, {1.0, 1.0}, {45, 45}, {NAN, 0}, {-3, 0}};
  for (auto [given, stored] : intervals) {
    slot->setReloadInterval(given);
    EXPECT_EQ(slot->reloadInterval(), stored) << given;
  }
  slot->scheduleAdReloadTimer();
  EXPECT_FALSE(slot->isReloadTimerArmed()) << "no load attempted yet";

  render();
  creative->finishLoad();
  // The loop left the interval at 0, since -3 is stored as off; the 30 carried by the ad from
  // render() replaces it and arms the timer.
  ASSERT_EQ(armed(30).size(), 1u) << "the ad's interval";
  // Each pause and each resumption is traced once, with the reason for the pause.
  std::vector<std::string> traced;
  // The sink receives lines from anything that traces, so it keeps only those of this slot's
  // format and ad unit. It also captures a local, and is therefore removed again before the test
  // ends.
  DVAAdTraceSetSink([&](const std::string& line) {
    auto event = nlohmann::json::parse(line);
    if (event["format"] != "banner" || event["unit"] != "unit-1") return;
    traced.push_back(event["what"].get<std::string>() + (event.contains("reason") ? " " + event["reason"].get<std::string>() : ""));
  });
  const void* app = foundation::applicationSender();
  auto expectArmed = [&](const char* notification, const void* sender, bool armedAfter,
                         std::vector<std::string> tracedAfter) {
    // Cleared before each post, so tracedAfter lists only what this one notification caused; an
    // empty list means that it was not traced at all.
    traced.clear();
    center.post(notification, sender);
    // Gives the slot's reaction time to run on the main queue; for notifications that must be
    // ignored, it gives a wrong reaction time to show.
    settle();
    EXPECT_EQ(slot->isReloadTimerArmed(), armedAfter) << notification;
    EXPECT_EQ(traced, tracedAfter) << notification;
  };
  // The same names from anyone else (an ad page's message has its ad view as sender, a stray
  // object its own address) change nothing.
  const void* page = slot->adView();
  int stranger = 0;
  for (const void* other : {page, static_cast<const void*>(&stranger)}) {
    for (const char* name : {kAdModalViewControllerWillPresentFullScreen, uikit::kApplicationWillResignActiveNotification}) {
      expectArmed(name, other, true, {});
    }
  }
  // The full-screen messages count when posted without a sender, while the activity ones below
  // must come from the application itself.
  expectArmed(kAdModalViewControllerWillPresentFullScreen, nullptr, false, {"refresh_paused full_screen_ad"});
  expectArmed(uikit::kApplicationDidBecomeActiveNotification, app, false, {});  // still covered
  expectArmed(kAdModalViewControllerDidDismissFullScreen, nullptr, true, {"refresh_resumed"});
  expectArmed(uikit::kApplicationWillResignActiveNotification, app, false, {"refresh_paused app_inactive"});
  // Resigning twice gives no second paused line, because the refresh was already being held back.
  expectArmed(uikit::kApplicationWillResignActiveNotification, app, false, {});
  for (const void* other : {page, static_cast<const void*>(&stranger)}) {
    expectArmed(uikit::kApplicationDidBecomeActiveNotification, other, false, {});
  }
  expectArmed(uikit::kApplicationDidBecomeActiveNotification, app, true, {"refresh_resumed"});
  DVAAdTraceSetSink(nullptr);

  // Firing asks the owner: no answer waits one more interval, yes reloads.
  auto fireReload = [&] {
    // at() throws if no timer of 30 seconds is armed, which fails the test at once instead of
    // calling nothing.
    auto fire = armed(30).at(0)->fire;  // the timer's handle goes when it fires
    fire();
  };
  fireReload();
  EXPECT_EQ(slot->state(), kDVASlotStateValidAd);
  // Exactly one: the fired timer is gone and a single new one waits for the next interval.
  ASSERT_EQ(armed(30).size(), 1u);
  owner->reload = true;
  fireReload();
  EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
  // This is what tells a refresh from a load that somebody asked for.
  EXPECT_TRUE(slot->hasAutoRefreshed());

  slot->cancelPendingAndFutureActions();
  EXPECT_FALSE(slot->isReloadTimerArmed());
  EXPECT_EQ(slot->state(), kDVASlotStateInvalidated);
}

// A load asked for while the window is minimised is made once, when the application is active
// again (not when someone else posts the notification), and as an ask, not a refresh.
TEST_F(SlotTest, ALoadAskedForInTheBackgroundIsMadeOnceWhenTheAppIsActiveAgain) {
  bool background = true;
  DVAApplication::setApplicationBackgroundSource([&] { return background; });
  // The source is process-wide and captures a local by reference. A destructor removes it even
  // when the test stops early, so later tests cannot call into a dead variable.
  struct Restore {
    ~Restore() { DVAApplication::setApplicationBackgroundSource({}); }
  } restore;
  application->setAppFinishedLaunching(true);
  const void* app = foundation::applicationSender();
  int stranger = 0;
  auto post = [&](const void* sender) {
    center.post(uikit::kApplicationDidBecomeActiveNotification, sender);
    settle();
  };

  slot->loadRequest(nullptr);
  // Asked twice while in the background; both asks must end in the single load counted further
  // down.
  slot->loadRequest(nullptr);
  EXPECT_EQ(slot->state(), kDVASlotStateReset);
  EXPECT_EQ(controller->waitingDelegateCount(), 0u);
  post(&stranger);
  post(app);  // the window is still minimised
  EXPECT_EQ(slot->state(), kDVASlotStateReset);

  // Leaving the background does nothing by itself; the load waits for the notification, and only
  // the application's own one will do.
  background = false;
  post(&stranger);
  EXPECT_EQ(slot->state(), kDVASlotStateReset) << "only the application's own notification";
  post(app);
  EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
  EXPECT_EQ(controller->waitingDelegateCount(), 1u);
  EXPECT_FALSE(slot->hasAutoRefreshed());

  slot->cancelLoad();
  post(app);
  EXPECT_EQ(slot->state(), kDVASlotStateReset) << "made once";
  // Still the 1 from the first load: cancelling does not lower this count, and the second
  // notification has added nothing to it.
  EXPECT_EQ(controller->waitingDelegateCount(), 1u);

  // A load held back and then cancelled with the slot's pending actions is not made.
  background = true;
  slot->loadRequest(nullptr);
  // Cancelling has to forget the load held back as well, or the notification below would start a
  // request on a slot that was told to stop.
  slot->cancelPendingAndFutureActions();
  background = false;
  post(app);
  EXPECT_EQ(controller->waitingDelegateCount(), 1u);
}

// The reload timer starts as the response arrives. Firing while that ad still renders must not
// lose the refresh: the slot waits one more interval, then reloads.
TEST_F(SlotTest, AReloadDueWhileTheAdStillRendersWaitsOneMoreInterval) {
  // The owner always says yes here, so only the ad still being rendered can hold the reload back.
  owner->reload = true;
  render();
  ASSERT_EQ(armed(30).size(), 1u);
  auto fire = armed(30).at(0)->fire;
  fire();
  EXPECT_EQ(slot->state(), kDVASlotStateRendering) << "the ad on its way is not thrown away";
  ASSERT_EQ(armed(30).size(), 1u) << "the refresh waits one more interval";
  creative->finishLoad();
  EXPECT_EQ(slot->state(), kDVASlotStateValidAd);
  // The function has to be taken again: the first timer was replaced, and this one belongs to its
  // successor.
  fire = armed(30).at(0)->fire;
  fire();
  EXPECT_EQ(slot->state(), kDVASlotStateRequestingAdURL);
  EXPECT_TRUE(slot->hasAutoRefreshed());
  slot->cancelPendingAndFutureActions();
}

TEST_F(SlotTest, BadAdReportGoesToTheAdHostOrTheFlag) {
  // With no flag set, the report goes to the ad server base from SetUp with a fixed path added.
  EXPECT_EQ(DVABadAdReportURL(), "http://127.0.0.1:9/s/reportAd");
  // This is the process-wide flag store and not the fixture's own defaults, so the flag has to be
  // removed at the end or later tests would see it.
  DVAFlagStore::standard().set("bad_ad_report_path", foundation::Value("ftp://127.0.0.1/x"));
  // A flag with an unusable scheme gives no URL at all; it does not fall back to the ad host.
  EXPECT_EQ(DVABadAdReportURL(), std::nullopt) << "only http(s)";
  DVAFlagStore::standard().set("bad_ad_report_path", foundation::Value("http://127.0.0.1:9/bad"));
  EXPECT_EQ(DVABadAdReportURL(), "http://127.0.0.1:9/bad");
  DVAFlagStore::standard().remove("bad_ad_report_path");
}

}  // namespace
}  // namespace brimvale::ads
