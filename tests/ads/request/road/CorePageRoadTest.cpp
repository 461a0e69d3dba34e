// The core page road end to end: the real core page, served by a loopback ad host, in a real
// WebKitGTK web view (Xvfb), driven by the core controller. What the page received is what the
// host recorded of its decide calls: among them the keys public banners add to their requests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>

#include "../TestSupport.h"
#include "ads/core/DVAApplication.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVAMobileAds.h"
#include "ads/request/DVARewardedClipAd.h"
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

// Asks as a banner slot does: the request's own parameters plus the slot's keys.
struct Asker : testing::RecordingAsker {
  DVARequest request;
  std::string requestID;
  std::optional<Dictionary> sent;

  Asker() { request.setTestDevices({"Simulator"}); }

  std::optional<Dictionary> requestParameters() override {
    Dictionary p = request.parameters();
    p["slotname"] = "banner-unit";
    p["strip_w"] = "full";
    p["strip_h"] = "auto";
    p["request_id"] = requestID;
    sent = p;
    return p;
  }
  long requestedAdType() override { return 1; }
  void setRequestID(const std::string& id) override { requestID = id; }
  long LTRIdentifier() override { return 3; }
};

class CorePageRoadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(testing::settleOnWifi());
  }
  static void TearDownTestSuite() { testing::noLongerOnWifi(); }

  void SetUp() override {
    DVASetAdServerBaseURL(host.baseURL());
    coreWebView = DVASDKCoreWebView::make();
    controller = DVASDKCoreController::make(coreWebView);
  }
  void TearDown() override {
    DVAFlagStore::standard().remove("core_page_answer_timeout");
    controller.reset();
    coreWebView.reset();
    dispatch::runMainUntil([] { return false; }, 20ms);
  }

  // How long the controller itself lets a request wait at most (the page's load bound and the
  // answer time-out), with room for a loaded machine's timers: by then every request has its
  // answer, from the page or from the controller's own time-out.
  std::chrono::milliseconds requestBound() const {
    const double answer = DVAFlagStore::standard().interval(
        "core_page_answer_timeout", DVASDKCoreController::kDefaultAnswerTimeoutSeconds, kDVAPushedTimeoutLimits);
    return std::chrono::milliseconds(static_cast<std::int64_t>((answer + coreWebView->loadTimeoutSeconds()) * 1000)) +
           5s;
  }

  // Asks once and waits for the asker's first answer.
  std::shared_ptr<Asker> ask() {
    auto asker = std::make_shared<Asker>();
    controller->buildAdURL(asker);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return !asker->calls.empty(); }, requestBound())) << "no answer";
    return asker;
  }

  TestAdHost host;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::shared_ptr<DVASDKCoreController> controller;
};

TEST_F(CorePageRoadTest, TheRequestReachesThePageAndEachKindOfAnswerReachesTheAsker) {
  host.answerNext(TestAdHost::Answer::url(host.baseURL() + "/vzs/creative?format=banner",
                                          Dictionary{{"refresh", "30"}, {"note", "a&b=c é"}}));
  auto first = ask();
  ASSERT_EQ(first->calls, std::vector<std::string>{"url"});
  EXPECT_EQ(first->adURLParameters.at("url"), host.baseURL() + "/vzs/creative?format=banner");
  EXPECT_EQ(first->adURLParameters.at("request_id"), first->requestID);
  EXPECT_EQ(first->adURLParameters.at("note"), "a&b=c é");

  // The page got VAZA_getAd with every key the asker built, values intact.
  auto calls = host.decideCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, "VAZA_getAd");
  const auto* got = calls[0].parameters.get<Dictionary>();
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(first->sent);
  std::set<std::string> sentKeys, gotKeys;
  for (const auto& [k, v] : *first->sent) sentKeys.insert(k);
  for (const auto& [k, v] : *got) gotKeys.insert(k);
  EXPECT_EQ(gotKeys, sentKeys);
  for (const char* key : {"js", "net", "net_last", "slotname", "strip_w", "strip_h", "request_id", "platform", "u_w"})
    EXPECT_TRUE(gotKeys.count(key)) << key;
  EXPECT_EQ(got->at("js"), Value("vaza-lib-ios-3.2.0"));
  EXPECT_EQ(got->at("request_id"), Value(first->requestID));
  EXPECT_EQ(got->at("slotname"), Value("banner-unit"));
  EXPECT_EQ(got->at("_request_object_properties"),
            Value(Dictionary{{"class", "DVARequest"}, {"testDevices", foundation::Array{Value("Simulator")}}}));

  // An inline ad, marked as mediation.
  host.answerNext(TestAdHost::Answer::ad(Dictionary{{"ad_html", "<p>house</p>"},
                                                    {"ad_base_url", host.baseURL() + "/"}},
                                         true));
  auto second = ask();
  ASSERT_EQ(second->calls, std::vector<std::string>{"ad"});
  ASSERT_TRUE(second->ad);
  EXPECT_NE(dynamic_cast<DVABannerAd*>(second->ad.get()), nullptr);
  EXPECT_EQ(second->ad->adHTML(), std::optional<std::string>("<p>house</p>"));
  EXPECT_EQ(second->ad->responseType(), kDVAAdResponseTypeMediation);
  ASSERT_TRUE(second->headers);
  EXPECT_EQ(second->headers->at("x-vaza-mediation"), "1");
  EXPECT_NE(second->requestID, first->requestID) << "request IDs are never reused";

  host.answerNext(TestAdHost::Answer::invalid("no such unit"));
  auto third = ask();
  EXPECT_EQ(third->calls, std::vector<std::string>{"invalid"});

  EXPECT_EQ(host.requestsTo(adhost::kCorePagePath.data()).size(), 1u) << "the loaded page serves every request";
}

TEST_F(CorePageRoadTest, TheConstantsCallReachesThePageAndItsAnswerLandsInTheFlagStore) {
  auto flags = DVAFlagStore::standard();
  flags.remove("bad_ad_report_path");
  host.setConstants(Dictionary{{"bad_ad_report_path", host.baseURL() + "/s/reportAd?x=1&y=2"},
                               {"radivi_vazu_unload_cache_size", "5"},
                               {"refresh_intervals", R"({"radivi_vazu_sampling_interval":"0.7"})"}});
  host.answerNext(TestAdHost::Answer::invalid());
  ask();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return flags.string("bad_ad_report_path").has_value(); }, 10s));
  EXPECT_EQ(flags.string("bad_ad_report_path"), host.baseURL() + "/s/reportAd?x=1&y=2");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return controller->radiviVazuUnloadCacheMaxSize() == 5; }, 2s));
  EXPECT_DOUBLE_EQ(controller->radiviVazuSamplingInterval(), 0.7);

  auto asked = host.requestsTo("/vzs/constants");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, (std::vector<std::pair<std::string, std::string>>{{"js", "vaza-lib-ios-3.2.0"}}));

  // Once applied, the constants are not asked for again while the page stays loaded.
  host.answerNext(TestAdHost::Answer::invalid());
  ask();
  EXPECT_EQ(host.requestsTo("/vzs/constants").size(), 1u);
}

TEST_F(CorePageRoadTest, APageInitiatedFetchIsMadeByTheAppAndItsBodyBecomesTheAd) {
  host.serve("/creative/7", {200, {{"x-vaza-refresh-rate", "45"}}, "<div>fetched</div>", 0ms});
  host.answerNext({Value(Dictionary{{"answer", "fetch"},
                                    {"url", host.baseURL() + "/creative/7"},
                                    {"headers", foundation::Array{Value(Dictionary{{"key", "X-Probe"}, {"value", "p"}})}}})});
  auto asker = ask();
  ASSERT_EQ(asker->calls, std::vector<std::string>{"ad"});
  ASSERT_TRUE(asker->ad);
  EXPECT_EQ(asker->ad->adHTML(), std::optional<std::string>("<div>fetched</div>"));
  auto fetched = host.requestsTo("/creative/7");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].headers["x-probe"], "p") << "the page's headers go with the app's fetch";

  // A fetch the host refuses comes back to the page as a failure, which it turns into an
  // invalid request.
  host.serve("/creative/8", {500, {}, "down", 0ms});
  host.answerNext({Value(Dictionary{{"answer", "fetch"}, {"url", host.baseURL() + "/creative/8"}})});
  EXPECT_EQ(ask()->calls, std::vector<std::string>{"invalid"});
}

TEST_F(CorePageRoadTest, APageThatNeverAnswersEndsInTheTimeOutAndTheNextRequestStillWorks) {
  // The page is loaded first, and the time-out is long enough for a loaded page to be asked even
  // on a busy machine: a request that times out before it was sent would leave its queued answer
  // to the next one.
  host.answerNext(TestAdHost::Answer::url(host.baseURL() + "/first"));
  ASSERT_EQ(ask()->calls, std::vector<std::string>{"url"});
  DVAFlagStore::standard().set("core_page_answer_timeout", Value(1.5));
  host.answerNext(TestAdHost::Answer::none());
  const auto decidedFirst = host.decideCalls().size();
  auto silent = ask();
  ASSERT_EQ(silent->calls, std::vector<std::string>{"error"});
  EXPECT_EQ(silent->error->code(), kDVAErrorTimeout);
  EXPECT_TRUE(controller->pendingRequestIDs().empty());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return host.decideCalls().size() > decidedFirst; }, 10s));

  // An answer that comes after the time-out reaches nobody; the next request is answered. The
  // host holds it twice the time-out, whenever the page's call reached it.
  host.answerNext(TestAdHost::Answer::url(host.baseURL() + "/late").after(3s));
  host.answerNext(TestAdHost::Answer::url(host.baseURL() + "/next"));
  const auto decidedBefore = host.decideCalls().size();
  auto late = ask();
  EXPECT_EQ(late->calls, std::vector<std::string>{"error"});
  // On a loaded machine the page's call may reach the host only after the time-out; the next
  // request must not overtake it and take its queued answer.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return host.decideCalls().size() > decidedBefore; }, 10s));
  // The wait is read per request: the next one has room even on a busy machine.
  DVAFlagStore::standard().set("core_page_answer_timeout", Value(10.0));
  auto next = ask();
  ASSERT_EQ(next->calls, std::vector<std::string>{"url"});
  EXPECT_EQ(next->adURLParameters.at("url"), host.baseURL() + "/next");
  dispatch::runMainUntil([] { return false; }, 3500ms);
  EXPECT_EQ(late->calls, std::vector<std::string>{"error"}) << "the late answer reached nobody";
}

TEST_F(CorePageRoadTest, AMissingCorePageFailsTheRequestAndTheNextRequestLoadsItAgain) {
  host.setCorePage(TestAdHost::CorePage::Missing);
  // The host's error page ends the load, however long a busy machine takes to start the web
  // process and load it: the request fails then, well before any time-out would end it.
  auto failed = ask();
  ASSERT_EQ(failed->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateFailed);

  host.setCorePage(TestAdHost::CorePage::Real);
  host.answerNext(TestAdHost::Answer::invalid());
  EXPECT_EQ(ask()->calls, std::vector<std::string>{"invalid"});
  EXPECT_EQ(host.requestsTo(adhost::kCorePagePath.data()).size(), 2u);
}

// A rewarded ad over the whole road: the page names the creative, the app fetches it and shows
// it in a real web view, and the creative's own "reward" message grants the reward.
struct RewardRecorder : DVARewardedClipAdDelegate {
  std::vector<std::string> calls;
  std::shared_ptr<const DVAAdReward> reward;
  void rewardedClipAdDidReceiveAd(DVARewardedClipAd&) override { calls.push_back("received"); }
  void rewardedClipAdDidFailToLoadWithError(DVARewardedClipAd&, const DVAError& e) override {
    calls.push_back("failed " + e.localizedDescription.value_or(""));
  }
  void rewardedClipAdDidOpen(DVARewardedClipAd&) override { calls.push_back("open"); }
  void rewardedClipAdDidRewardUserWithReward(DVARewardedClipAd&, std::shared_ptr<const DVAAdReward> r) override {
    calls.push_back("reward");
    reward = std::move(r);
  }
  void rewardedClipAdDidClose(DVARewardedClipAd&) override { calls.push_back("close"); }
};

TEST_F(CorePageRoadTest, ARewardedAdFromTheHostIsShownAndItsCreativeGrantsTheReward) {
  // Each message in a fresh hidden frame, as creatives send them.
  host.serve("/creative/reward", {200, {}, R"(<p>video</p><script>
    function send(url) { var f = document.createElement('iframe'); f.style.display = 'none';
                         f.src = url; document.body.appendChild(f); }
  </script>)",
                                  0ms});
  host.answerNext(TestAdHost::Answer::url(host.baseURL() + "/creative/reward"));
  DVASlotEnvironment env;
  env.coreController = controller;
  auto ad = DVARewardedClipAd::init(env);
  auto recorder = std::make_shared<RewardRecorder>();
  ad->setDelegate(recorder);
  ad->loadRequestWithAdUnitID(DVARequest(), "reward-unit");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 20s));
  ASSERT_EQ(recorder->calls, std::vector<std::string>{"received"});
  ASSERT_TRUE(ad->isReady());
  auto calls = host.decideCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto* got = calls[0].parameters.get<Dictionary>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->at("format"), Value("reward_mb"));
  EXPECT_EQ(got->at("rbv"), Value("1"));
  EXPECT_EQ(got->at("slotname"), Value("reward-unit"));

  auto root = std::make_shared<uikit::ViewController>();
  auto window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 480, 640});
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  ad->presentFromRootViewController(*root);
  auto* shown = dynamic_cast<DVAInterstitialViewController*>(root->presentedViewController());
  ASSERT_NE(shown, nullptr);
  shown->adView()->executeJavaScriptAsynchronouslyFromString(
      "send('vmsg://reward?action=grant&type=coins&amount=12.5');");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->reward != nullptr; }, 10s)) << "no reward";
  EXPECT_EQ(recorder->reward->type(), "coins");
  EXPECT_EQ(recorder->reward->amount(), storekit::Decimal(125, 1));

  shown->closeButtonPressed();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->calls.back() == "close"; }, 5s));
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"received", "open", "reward", "close"}));

  std::weak_ptr<DVARewardedClipAd> gone = ad;
  ad.reset();
  window.reset();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return gone.expired(); }, 3s)) << "the ad outlives the test";
}

// The keys a slot adds to its ad requests, from public banners in a real window.
class RequestKeysRoadTest : public CorePageRoadTest {
protected:
  void SetUp() override {
    CorePageRoadTest::SetUp();
    env.coreController = controller;
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    banners.clear();
    env = {};
    window.reset();
    CorePageRoadTest::TearDown();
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
      if (p && p->count("slotname") && p->at("slotname") == Value(unit)) out.push_back(*p);
    }
    return out;
  }
  bool waitForCalls(const std::string& unit, std::size_t count) {
    return dispatch::runMainUntil([&] { return sentFor(unit).size() >= count; }, 20s);
  }

  DVASlotEnvironment env;
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 480, 640});
  std::shared_ptr<testing::BannerDelegateRecorder> recorder = std::make_shared<testing::BannerDelegateRecorder>();
  std::vector<std::shared_ptr<VURBannerView>> banners;
};

// A number the page got back from JSON: whole numbers arrive as integers.
std::optional<double> numeric(const Value& value) {
  if (const auto* d = value.get<double>()) return *d;
  if (const auto* i = value.get<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

double number(const Dictionary& p, const char* key) {
  const auto* text = p.count(key) ? p.at(key).get<std::string>() : nullptr;
  return text ? std::stod(*text) : -1;
}

TEST_F(RequestKeysRoadTest, BannersSharingACorrelatorSendItsNumberAndThePortraitScreenWithCrashReportingOff) {
  auto screen = uikit::Window::mainScreenBounds();
  ASSERT_GT(screen.width, screen.height) << "this test wants a landscape monitor (xvfb-run -s \"-screen 0 1280x800x24\")";
  host.answerAll([](const TestAdHost::DecideCall&) { return TestAdHost::Answer::invalid("no fill here"); });
  auto& crashes = DVACrashReporter::sharedInstance();
  const bool crashesWere = crashes.reportingEnabled();
  DVAMobileAds::disableSDKCrashReporting();

  auto shared = std::make_shared<DVACorrelator>();
  auto first = banner("unit-a", 0);
  auto second = banner("unit-b", 60);
  auto alone = banner("unit-c", 120);
  first->setCorrelator(shared);
  second->setCorrelator(shared);
  alone->setCorrelator(std::make_shared<DVACorrelator>());
  for (auto& b : banners) b->loadRequest(nullptr);
  ASSERT_TRUE(waitForCalls("unit-a", 1) && waitForCalls("unit-b", 1) && waitForCalls("unit-c", 1))
      << host.decideCalls().size() << " calls";
  crashes.setReportingEnabled(crashesWere);

  auto a = sentFor("unit-a")[0], b = sentFor("unit-b")[0], c = sentFor("unit-c")[0];
  EXPECT_EQ(a.at("correlation_id"), Value(static_cast<std::int64_t>(shared->correlationID())));
  EXPECT_EQ(b.at("correlation_id"), a.at("correlation_id")) << "one page of ads, one number";
  ASSERT_TRUE(c.count("correlation_id"));
  EXPECT_NE(c.at("correlation_id"), a.at("correlation_id"));
  for (const auto* p : {&a, &b, &c}) {
    EXPECT_EQ(p->count("cre") ? p->at("cre") : Value(), Value("0"));
    // The emulated phone is held upright on a monitor that stands the other way.
    EXPECT_GT(number(*p, "u_w"), 0);
    EXPECT_LT(number(*p, "u_w"), number(*p, "u_h"));
    EXPECT_EQ(number(*p, "u_w"), screen.height);
  }
}

TEST_F(RequestKeysRoadTest, ARefreshReportsTheSlotsAdapterStatisticsAndWhereTheAdIsOnTheScreen) {
  host.serve("/creative/road", {200, {}, "<!DOCTYPE html><body style='margin:0;background:#284'>ad</body>", 0ms});
  host.answerAll([&](const TestAdHost::DecideCall&) { return TestAdHost::Answer::url(host.baseURL() + "/creative/road"); });
  auto view = banner("unit-refresh", 40);
  view->loadRequest(nullptr);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 20s));
  ASSERT_EQ(recorder->calls, std::vector<std::string>{"received"});

  // What mediation records of a network it asked, then the refresh the reload timer makes.
  view->slot().slotStats().startTimingAdapter();
  view->slot().slotStats().endTimingAdapterWithExitCode(2);
  view->slot().slotStats().flush();
  view->slot().reloadCurrentRequest();
  ASSERT_TRUE(waitForCalls("unit-refresh", 2));
  EXPECT_TRUE(view->hasAutoRefreshed());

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
  EXPECT_EQ(numeric(position->at("width")), 320.0);
  EXPECT_EQ(numeric(position->at("height")), 50.0);
  EXPECT_EQ(position->at("visible"), Value(true)) << foundation::describe(refresh.at("ad_pos"));
  auto y = numeric(position->at("y"));
  ASSERT_TRUE(y);
  EXPECT_GE(*y, 40.0) << "the banner's place in the window, moved by the window's place on the screen";
}

}  // namespace
}  // namespace brimvale::ads
