// Reward-video mediation through the public rewarded ad, its responses fetched from a loopback
// server that is also the mediation event host: set-up ahead of the request, the networks asked
// in turn with time-outs, the video presented with its pings and the reward of the settings, and
// the responses that end a load early.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

#include "FakeAdapters.h"
#include "ads/core/DVAApplication.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMRewardedClipAdMediation.h"
#include "ads/mediation/DVAMediation.h"
#include "ads/request/DVARewardedClipAd.h"
#include "dispatch/Dispatch.h"
#include "support/LoopbackHttpServer.h"
#include "support/webkit/FakeAdWebView.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using brimvale::testing::LoopbackHttpServer;
using testing::FakeBehaviour;
using testing::FakeLog;
using testing::FakeRewardedAdapter;
using testing::fakeRewardedAdapterClass;

// Writes each delegate callback down as one short word, in the order it came. The tests compare
// the whole list, so a missing, repeated or misplaced callback fails them. It also keeps the last
// load error, the rewards, and for "received" alone whether the call came on the main thread.
struct Recorder : DVARewardedClipAdDelegate {
  std::vector<std::string> calls;
  std::vector<bool> onMain;
  std::optional<DVAError> error;
  std::vector<std::shared_ptr<const DVAAdReward>> rewards;
  void rewardedClipAdDidReceiveAd(DVARewardedClipAd&) override {
    calls.push_back("received");
    onMain.push_back(dispatch::isMainThread());
  }
  void rewardedClipAdDidFailToLoadWithError(DVARewardedClipAd&, const DVAError& e) override {
    calls.push_back("failed");
    error = e;
  }
  void rewardedClipAdDidOpen(DVARewardedClipAd&) override { calls.push_back("open"); }
  void rewardedClipAdDidStartPlaying(DVARewardedClipAd&) override { calls.push_back("start"); }
  void rewardedClipAdDidRewardUserWithReward(DVARewardedClipAd&, std::shared_ptr<const DVAAdReward> r) override {
    calls.push_back("reward");
    rewards.push_back(std::move(r));
  }
  void rewardedClipAdDidClose(DVARewardedClipAd&) override { calls.push_back("close"); }
};

class RewardedMediationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  // Points the ad server base URL at the loopback server, so that the default ping templates land
  // there too, and registers the fake networks before an ad exists that could look them up. The
  // old URL is saved first, because TearDown puts it back for later tests.
  void SetUp() override {
    previousHost = DVAAdServerBaseURL();
    DVASetAdServerBaseURL(server.baseURL());
    DVAMInstallMediation();
    adapters.add(fakeRewardedAdapterClass("RewardNoFill", FakeBehaviour::NoFill));
    // The extra true holds this adapter's set-up open until a test calls finishSetUp or failSetUp
    // on it. The other adapters registered here need no such call.
    adapters.add(fakeRewardedAdapterClass("RewardLater", FakeBehaviour::Fill, true));
    adapters.add(fakeRewardedAdapterClass("RewardSilent", FakeBehaviour::Silent));
    adapters.add(fakeRewardedAdapterClass("RewardThreaded", FakeBehaviour::FillFromOtherThread));
    env.webViewFactory = FakeAdWebView::factory();
    ad = DVARewardedClipAd::init(env);
    ad->setDelegate(recorder);
  }
  // The ad goes first. The main loop then runs for the full 20 ms, as its condition is never true,
  // so work still queued for the main thread is done while the server and the fake adapters exist.
  // The base URL is restored last.
  void TearDown() override {
    ad.reset();
    dispatch::runMainUntil([] { return false; }, 20ms);
    DVASetAdServerBaseURL(previousHost);
  }

  // Serves the JSON at the path with the header that marks a mediation response, then sends the
  // ad's request there. The address travels in the request's "_ad" extras as "ad_url". The ad and
  // its delegate are the ones SetUp made.
  void load(const std::string& json, const std::string& path = "/reward") {
    server.on(path, {200, "application/json", json, 0ms, {{"x-vaza-mediation", "1"}}});
    DVARequest request;
    request.registerAdNetworkExtras(std::make_shared<DVAExtras>(
        foundation::Dictionary{{"_ad", foundation::Dictionary{{"ad_url", server.baseURL() + path}}}}));
    ad->loadRequestWithAdUnitID(request, "unit-r");
  }
  // Runs the main loop until at least n callbacks came, and returns false after 5 s. Since it
  // accepts more than n, tests compare the list afterwards to catch extra ones.
  bool waitForCalls(std::size_t n) {
    return dispatch::runMainUntil([&] { return recorder->calls.size() >= n; }, 5s);
  }
  // Matches by prefix on the whole request target, query included. A caller can therefore pick out
  // one network with "/started?n=b", and must write the "?" itself to keep similar paths apart.
  std::vector<std::string> pings(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.starts_with(path)) out.push_back(r.path);
    return out;
  }
  bool waitForPings(const std::string& path, std::size_t n) {
    return dispatch::runMainUntil([&] { return pings(path).size() >= n; }, 5s);
  }

  // Members are destroyed in reverse order, so the scope of the fake adapters, declared first,
  // outlasts the server, the environment and the ad that use them.
  testing::FakeAdapterScope adapters;
  LoopbackHttpServer server;
  std::string previousHost;
  DVASlotEnvironment env;
  std::shared_ptr<DVARewardedClipAd> ad;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(RewardedMediationTest, ANetworkStillSettingUpIsAskedWhenReadyAndItsVideoRewardsWithTheSettingsReward) {
  // Network a answers no fill at once, so b's turn comes while its set-up is still open. The macro
  // in b's start and complete URLs becomes its own id, which gives "/started?n=b" and
  // "/rewarded?n=b" below.
  load(R"({"ad_type": "interstitial",
           "settings": {"rewards": [{"rb_type": "gold", "rb_amount": 7}]},
           "ad_networks": [{"id": "a", "adapters": ["RewardNoFill"]},
                           {"id": "b", "adapters": ["RewardLater"],
                            "video_start_urls": [")" +
       server.baseURL() + R"(/started?n=@mw_adnetid@"],
                            "video_complete_urls": [")" +
       server.baseURL() + R"(/rewarded?n=@mw_adnetid@"]}]})");
  ASSERT_TRUE(dispatch::runMainUntil([] { return FakeLog::shared().contains("RewardNoFill request"); }, 5s));
  EXPECT_FALSE(FakeLog::shared().contains("RewardLater request")) << "not set up yet";
  // Adapters are listed in the order they were made, and networks are set up in response order, so
  // the last one is RewardLater. The list holds weak pointers, hence the lock and the check.
  auto later = FakeRewardedAdapter::made().back().lock();
  ASSERT_TRUE(later);
  // Nothing else moves the load forward here: b is asked for its video once its set-up reports
  // that it is done.
  later->finishSetUp();
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  EXPECT_TRUE(ad->isReady());
  // The exact list shows that both set-ups begin before the first network is asked, and that each
  // network is set up once and asked once.
  EXPECT_EQ(FakeLog::shared().lines(), (std::vector<std::string>{"RewardNoFill setup", "RewardLater setup",
                                                                 "RewardNoFill request", "RewardLater request"}));

  uikit::ViewController root;
  ad->presentFromRootViewController(root);
  // The test drives nothing after the presentation, so the four further callbacks come from the
  // fake adapter playing its video through. With "received" already recorded, that makes five.
  ASSERT_TRUE(waitForCalls(5));
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"received", "open", "start", "reward", "close"}));
  ASSERT_EQ(recorder->rewards.size(), 1u);
  ASSERT_TRUE(recorder->rewards[0]);
  EXPECT_EQ(recorder->rewards[0]->type(), "gold") << "the settings' reward, not the network's";

  ASSERT_TRUE(waitForPings("/imp?", 1));
  // The response lists no impression URLs, so the default template is used. The raw target is
  // searched because the two macros must still stand in it unfilled.
  EXPECT_NE(pings("/imp?")[0].find("adt=@mw_adt@&aec=@mw_aec@"), std::string::npos) << "no timings for reward video";
  ASSERT_TRUE(waitForPings("/started?n=b", 1));
  ASSERT_TRUE(waitForPings("/rewarded?n=b", 1));
  ASSERT_TRUE(waitForPings("/clk?", 1));
}

TEST_F(RewardedMediationTest, SilentNetworksTimeOutAndTheLoadEndsWithNoFill) {
  // Network a never answers and is given up after 100 ms. Network b names a class that exists but
  // is no reward adapter, so it never gets as far as a request. With both gone the load ends as no
  // fill, not as a time-out.
  load(R"({"ad_type": "interstitial", "qdata": "rq", "settings": {"ad_network_timeout_millis": 100},
           "ad_networks": [{"id": "a", "adapters": ["RewardSilent"]}, {"id": "b", "adapters": ["FakeFill"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(recorder->error->code, kDVAErrorMediationNoFill);
  EXPECT_EQ(recorder->error->localizedDescription, "No ad returned from any ad server.");
  EXPECT_FALSE(ad->isReady());
  ASSERT_TRUE(waitForPings("/nofill?", 1));
  EXPECT_NE(pings("/nofill?")[0].find("qdata=rq"), std::string::npos);
  // The ad hands out its mediation through a general type, and the cast reaches the connectors,
  // which are keyed by adapter class name. The pointer belongs to the ad and must not be used
  // after ad.reset().
  auto* mediation = dynamic_cast<DVARewardedClipAdMediation*>(ad->mediation());
  ASSERT_TRUE(mediation);
  EXPECT_FALSE(mediation->connectors().count("FakeFill")) << "a class that is no reward adapter fails its set-up";
  EXPECT_TRUE(mediation->connectors().count("RewardSilent")) << "connectors outlive the response";
}

TEST_F(RewardedMediationTest, ANetworkWhoseSetUpFailsWhileItIsAskedGivesWayAtOnce) {
  adapters.add(fakeRewardedAdapterClass("RewardSetUpFails", FakeBehaviour::Fill, true));
  adapters.add(fakeRewardedAdapterClass("RewardFill", FakeBehaviour::Fill));
  // A time-out far beyond the wait below: only moving on at the failure can fill in time.
  load(R"({"ad_type": "interstitial", "settings": {"ad_network_timeout_millis": 600000},
           "ad_networks": [{"id": "a", "adapters": ["RewardSetUpFails"]}, {"id": "b", "adapters": ["RewardFill"]}]})");
  // Set-ups start in response order, so once the second network's is logged the first one's has
  // begun as well and is held open. From here on the waterfall is waiting for the first network
  // alone.
  ASSERT_TRUE(dispatch::runMainUntil([] { return FakeLog::shared().contains("RewardFill setup"); }, 5s));
  EXPECT_TRUE(recorder->calls.empty()) << "the first network is waited for while it sets up";
  EXPECT_FALSE(FakeLog::shared().contains("RewardFill request"));
  // The first adapter made belongs to the first network in the list. Failing its set-up, not a
  // load, is the point here: it was never asked for an ad, which the missing request line below
  // confirms.
  auto failing = FakeRewardedAdapter::made().front().lock();
  ASSERT_TRUE(failing);
  failing->failSetUp();
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  EXPECT_TRUE(FakeLog::shared().contains("RewardFill request"));
  EXPECT_FALSE(FakeLog::shared().contains("RewardSetUpFails request"));
  auto* mediation = dynamic_cast<DVARewardedClipAdMediation*>(ad->mediation());
  ASSERT_TRUE(mediation);
  EXPECT_FALSE(mediation->connectors().count("RewardSetUpFails")) << "the failed connector is dropped";
}

// Two networks of one adapter class share a connector; each try has its own time-out, so the
// second try is waited for as long as the first, counted from its own start.
TEST_F(RewardedMediationTest, EachTryOfASharedConnectorIsWaitedForItsWholeTimeOut) {
  using Clock = std::chrono::steady_clock;
  // The figures are chosen so that a time-out carried over from the first try would show. With 400
  // ms of the first try used up, it would end the second after about 1100 ms, well under the 1500
  // ms that are checked.
  load(R"({"ad_type": "interstitial", "settings": {"ad_network_timeout_millis": 1500},
           "ad_networks": [{"id": "a", "adapters": ["RewardSilent"]}, {"id": "b", "adapters": ["RewardSilent"]}]})");
  ASSERT_TRUE(dispatch::runMainUntil([] { return FakeLog::shared().contains("RewardSilent request"); }, 5s));
  auto silent = FakeRewardedAdapter::made().front().lock();
  ASSERT_TRUE(silent);
  // Let part of the first try's time pass, then end it.
  dispatch::runMainUntil([] { return false; }, 400ms);
  // Taken before the failure is reported. The second try starts from the main loop a little later,
  // so the measured span can be longer than that try but not shorter.
  auto secondTryStarted = Clock::now();
  silent->failLoad();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 10s));
  auto waited = Clock::now() - secondTryStarted;
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(recorder->error->code, kDVAErrorMediationNoFill);
  auto lines = FakeLog::shared().lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RewardSilent request"), 2) << "the same adapter asked again";
  // The 5 ms leave room for a timer that fires slightly early and for rounding down to whole
  // milliseconds.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1500 - 5)
      << "the first try's time-out did not cut the second try short";
}

// The reward waterfall ends at its deadline with the time-out error, and each next try starts from
// the main loop, never inside the report of the network before it.
TEST_F(RewardedMediationTest, TheWaterfallEndsAtItsDeadlineAndEachNextTryStartsFromTheMainLoop) {
  // The duration is in seconds and is shared by the whole process. Thirty silent networks of 60 s
  // each would take half an hour, so an end within the 20 s wait can come from the deadline alone.
  DVAMWaterfallDeadline::setDuration(0.5);
  std::string networks;
  for (int i = 0; i < 30; ++i) networks += std::string(i ? "," : "") + R"({"id": ")" + std::to_string(i) + R"(", "adapters": ["RewardSilent"]})";
  load(R"({"ad_type": "interstitial", "settings": {"ad_network_timeout_millis": 60000}, "ad_networks": [)" + networks + "]}");
  const bool ended = dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 20s);
  // Put back before the assertion, since a failed ASSERT leaves the test at once and would hand
  // the short deadline to the tests after it.
  DVAMWaterfallDeadline::setDuration(0);
  ASSERT_TRUE(ended);
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(recorder->error->code, kDVAErrorTimeout);
  auto lines = FakeLog::shared().lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RewardSilent request"), 1);
}

// Whichever time-out ends a try, its network is told to stop before the next one is asked.
TEST_F(RewardedMediationTest, BothTimeOutsOfATryTellItsNetworkToStop) {
  struct Case {
    const char* name;
    double deadline;
    const char* networkTimeoutMillis;
    long code;
    std::vector<std::string> log;
  };
  // In the first case the try's own 100 ms run out, so the second network is still asked and its
  // refusal makes the result no fill. In the second the deadline of 0.3 s comes long before the 60
  // s, so the log ends at the stop and the code is the time-out.
  const std::vector<Case> cases{
      {"the network's own time-out", 0, "100", kDVAErrorMediationNoFill, {"RewardSilent setup", "RewardNoFill setup", "RewardSilent request", "RewardSilent stop", "RewardNoFill request"}},
      {"the waterfall's deadline", 0.3, "60000", kDVAErrorTimeout, {"RewardSilent setup", "RewardNoFill setup", "RewardSilent request", "RewardSilent stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ad.reset();  // its connectors go, and with them their adapters
    ad = DVARewardedClipAd::init(env);
    ad->setDelegate(recorder);
    // The recorder and the log outlive the ad of the case before. Both are emptied after that ad
    // is gone, so the exact comparisons below see this case alone.
    recorder->calls.clear();
    FakeLog::shared().clear();
    DVAMWaterfallDeadline::setDuration(c.deadline);
    load(std::string(R"({"ad_type": "interstitial", "settings": {"ad_network_timeout_millis": )") + c.networkTimeoutMillis +
         R"(}, "ad_networks": [{"id": "a", "adapters": ["RewardSilent"]}, {"id": "b", "adapters": ["RewardNoFill"]}]})");
    const bool ended = waitForCalls(1);
    DVAMWaterfallDeadline::setDuration(0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
    EXPECT_EQ(recorder->error->code, c.code);
    EXPECT_EQ(FakeLog::shared().lines(), c.log);
  }
}

TEST_F(RewardedMediationTest, ANetworkThatFailsAtOnceGivesWayOnTheNextTurnOfTheMainLoop) {
  // The counter is shared by all fake reward adapters and keeps its highest value, so it has to
  // start from zero here.
  FakeRewardedAdapter::deepestNesting() = 0;
  // Two networks that fail inside their own request come first. If the second were asked from
  // within the first one's failure report, the depth would reach 2 or more; the expected 1 means
  // that each request had returned before the next began.
  load(R"({"ad_type": "interstitial", "ad_networks": [{"id": "a", "adapters": ["RewardNoFill"]},
                                                      {"id": "b", "adapters": ["RewardNoFill"]},
                                                      {"id": "c", "adapters": ["RewardThreaded"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  EXPECT_EQ(FakeRewardedAdapter::deepestNesting(), 1) << "a next try started inside the last one's report";
}

TEST_F(RewardedMediationTest, AVideoReadyOnAnotherThreadIsReportedOnTheMainThread) {
  load(R"({"ad_type": "interstitial", "ad_networks": [{"id": "t", "adapters": ["RewardThreaded"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  // Comparing with a list of one entry also shows that the answer was reported once, not once on
  // each thread.
  EXPECT_EQ(recorder->onMain, std::vector<bool>{true});
}

TEST_F(RewardedMediationTest, ResponsesThatAreNoRewardWaterfallEndTheLoad) {
  load(R"({"ad_type": "banner", "ad_networks": [{"id": "b", "adapters": ["RewardLater"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->error->code, kDVAErrorMediationDataError);
  EXPECT_EQ(recorder->error->localizedDescription, "Invalid mediation adtype returned.");

  struct Case {
    std::optional<std::string> mediationHeader;
    std::string body;
    long code;
  };
  // Without the mediation header even valid JSON is refused. With it, text that does not parse is
  // a data error, while JSON that is no object is an invalid response. A code of -1 marks a body
  // that must be accepted: an empty network list still decodes, and ends the load later if at all.
  const std::vector<Case> cases{{std::nullopt, "{}", kDVAErrorReceivedInvalidResponse},
                                {"1", "{not json", kDVAErrorMediationDataError},
                                {"1", "[1, 2]", kDVAErrorReceivedInvalidResponse},
                                {"1", R"({"ad_networks": []})", -1}};
  for (const auto& c : cases) {
    DVAAd response;
    DVAHeaders headers{{"content-type", "application/json; charset=utf-8"}};
    if (c.mediationHeader) headers["x-vaza-mediation"] = *c.mediationHeader;
    response.setResponseHeaders(headers);
    response.setAdHTML(c.body);
    std::optional<DVARequestError> error;
    // The decoder is static and is called directly on a hand-made response, so these cases need
    // neither the server nor the main loop.
    auto decoded = DVARewardedClipAdMediation::decodedJSONResponseFromAd(response, &error);
    if (c.code < 0) {
      EXPECT_TRUE(decoded) << c.body;
      continue;
    }
    EXPECT_FALSE(decoded) << c.body;
    ASSERT_TRUE(error) << c.body;
    EXPECT_EQ(error->code(), c.code) << c.body;
    EXPECT_EQ(error->localizedDescription(), "Invalid server response.") << c.body;
  }
}

}  // namespace
}  // namespace brimvale::ads
