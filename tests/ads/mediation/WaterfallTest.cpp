// The waterfall through the public banner (and a bare slot for native ads): networks tried in
// order with their exit codes, durations and latency record, time-outs, no fill, late answers,
// answers from other threads, a response arriving mid-waterfall, and the mediation pings with
// their macros, sent to a loopback mediation event host.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <thread>

#include "FakeAdapters.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMAdManager.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMediation.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVAInterstitial.h"
#include "dispatch/Dispatch.h"
#include "foundation/Url.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "support/webkit/FakeAdWebView.h"
#include "ads/request/TestSupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using brimvale::testing::LoopbackHttpServer;
using testing::FakeAdapter;
using testing::FakeAdapterScope;
using testing::FakeLog;

// The query of a request target as a map.
std::map<std::string, std::string> query(const std::string& target) {
  // Values stay as they stand in the target, with percent escapes not decoded. A repeated name
  // keeps its last value and a piece without "=" is dropped, so "/imp?aec=4,1&x" gives the single
  // entry aec with "4,1".
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  // When no "&" is left, end is the size of the text and start becomes one more, which ends the
  // loop after the last pair. An empty query passes once with an empty piece and adds nothing.
  while (start <= rest.size()) {
    auto end = std::min(rest.find('&', start), rest.size());
    auto pair = rest.substr(start, end - start);
    auto eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Latency reports on, set before any test starts a thread that reads the setting.
struct LatencyReportsOn : ::testing::Environment {
  // Environments are set up before the first test of the program runs, which is what keeps this
  // write ahead of readers on other threads.
  void SetUp() override { DVALTR::sharedInstance().configuration().setReportingEnabled(true); }
};
::testing::Environment* const latencyReportsOn = ::testing::AddGlobalTestEnvironment(new LatencyReportsOn);

class WaterfallTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  // Sends default pings to the loopback server and gives the latency reports, switched on for the
  // whole program, a sender that drops them, so that no test reaches a real host. The banner is
  // left to the first load.
  void SetUp() override {
    previousHost = DVAAdServerBaseURL();
    DVASetAdServerBaseURL(server.baseURL());
    DVAMInstallMediation();
    DVALTR::setSender([](const std::string&, const std::string&) {});
    env.webViewFactory = FakeAdWebView::factory();
  }
  // The banner goes first, and the loop then runs for 20 ms so that leftover main-thread work
  // meets the server and the silent report sender while they are still in place. Only then are the
  // process-wide settings put back.
  void TearDown() override {
    banner.reset();
    dispatch::runMainUntil([] { return false; }, 20ms);
    DVALTR::setSender(nullptr);
    DVASetAdServerBaseURL(previousHost);
  }

  // Serves `json` as a mediation response at `path` and loads the banner with it.
  void load(const std::string& json, const std::string& path = "/med") {
    server.on(path, {200, "application/json", json, 0ms, {{"x-vaza-mediation", "1"}}});
    // The banner is made at the first load and reused by later ones. A test that loads twice
    // therefore sends the second response through the same slot, which is how the tests check what
    // one waterfall leaves behind for the next.
    if (!banner) {
      banner = DVABannerView::initWithFrameAdSize({0, 0, 320, 50}, kDVAAdSizeBanner, env);
      banner->setAdUnitID("unit-m");
      banner->setDelegate(recorder);
      banner->setRootViewController(root);
    }
    DVARequest request;
    // The extras carry the address to fetch, so each load can have a path of its own and the
    // server can tell the responses apart.
    request.registerAdNetworkExtras(std::make_shared<DVAExtras>(
        foundation::Dictionary{{"_ad", foundation::Dictionary{{"ad_url", server.baseURL() + path}}}}));
    banner->loadRequest(request);
  }
  // Returns false when the time is up. Tests that load again clear the recorded calls first, or
  // the calls of the load before would satisfy the wait at once.
  bool waitForCalls(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return dispatch::runMainUntil([&] { return recorder->calls.size() >= n; }, timeout);
  }
  // The pings that reached the event host at `path` ("/imp", "/clk", "/nofill").
  std::vector<std::string> pings(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.starts_with(path + "?")) out.push_back(r.path);
    return out;
  }
  bool waitForPings(const std::string& path, std::size_t n) {
    return dispatch::runMainUntil([&] { return pings(path).size() >= n; }, 5s);
  }
  // Gives null when the slot has no mediation or one of another kind. It needs a banner, so a test
  // must call load first.
  std::shared_ptr<DVAMAdManager> manager() {
    auto* mediation = dynamic_cast<DVASlotMediation*>(banner->slot().mediation());
    return mediation ? mediation->mediationManager() : nullptr;
  }
  // Reads one parameter of the latency record kept under the action "load_med", or nothing when it
  // was never set. The record belongs to a shared instance, not to this fixture, so it can hold
  // values from earlier loads.
  std::optional<std::string> ltr(const std::string& key) {
    auto recorder = DVALTR::sharedInstance().timeRecorderForAction("load_med");
    auto parameters = recorder->customizedParameters();
    auto it = parameters.find(key);
    if (it == parameters.end()) return std::nullopt;
    return it->second;
  }

  // Declared first and so destroyed last: the fake adapter classes stay registered until the
  // banner and the server are gone.
  FakeAdapterScope adapters;
  LoopbackHttpServer server;
  std::string previousHost;
  DVASlotEnvironment env;
  std::shared_ptr<DVABannerView> banner;
  std::shared_ptr<testing::BannerDelegateRecorder> recorder = std::make_shared<testing::BannerDelegateRecorder>();
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
};

TEST_F(WaterfallTest, NetworksAreTriedInOrderUntilOneFillsWithTheirExitCodesAndDurations) {
  // Each network ends its try in another way: no such adapter class, an immediate no fill, silence
  // for 150 ms, and a fill. In that order they produce the exit codes 4, 1, 3 and 0 checked in the
  // impression ping.
  load(R"({"ad_type": "banner", "qdata": "q1", "settings": {"ad_network_timeout_millis": 150},
           "ad_networks": [{"id": "none", "adapters": ["NotLinked"]},
                           {"id": "a", "adapters": ["FakeNoFill"]},
                           {"id": "b", "adapters": ["FakeSilent"]},
                           {"id": "c", "adapters": ["FakeFill"], "allocation_id": 9}]})");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  auto lines = FakeLog::shared().lines();
  std::vector<std::string> asked;
  // The log also holds lines such as "FakeSilent stop", so the ending picks out the banner
  // requests. NotLinked leaves no line, as it has no adapter to ask.
  for (const auto& line : lines)
    if (line.ends_with(" banner")) asked.push_back(line);
  EXPECT_EQ(asked, (std::vector<std::string>{"FakeNoFill banner", "FakeSilent banner", "FakeFill banner"}));
  // Gives the position of a line, or the number of lines when it is missing. A stop that was never
  // logged therefore counts as last and fails the comparison.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("FakeSilent stop"), at("FakeFill banner")) << "the silent network is told to stop at its time-out";
  EXPECT_EQ(banner->adNetworkClassName(), "FakeFill");
  ASSERT_TRUE(FakeAdapter::last());
  EXPECT_EQ(banner->mediatedAdView(), FakeAdapter::last()->view().get()) << "the network's view is on show";

  ASSERT_TRUE(waitForPings("/imp", 1));
  auto impression = query(pings("/imp")[0]);
  EXPECT_EQ(impression["aec"], "4,1,3,0");
  // Four tries give four durations and so three commas, one value for each exit code. The
  // durations themselves vary from run to run and are not compared.
  EXPECT_EQ(std::count(impression["adt"].begin(), impression["adt"].end(), ','), 3) << impression["adt"];
  EXPECT_EQ(impression["ad_loc"], "unit-m");
  EXPECT_EQ(impression["qdata"], "q1");
  EXPECT_EQ(impression["ad_network_id"], "c");
  EXPECT_EQ(impression["nr"], "0");
  EXPECT_EQ(impression["js"], DVARequest::sdkVersion());
  EXPECT_EQ(impression["session_id"], DVAApplication::sharedInstance().currentSession().uniqueID());
  EXPECT_FALSE(impression["seq_num"].empty());

  // The record runs adapter name and duration together with dots between them. It begins with
  // FakeNoFill although the unlinked class stood first in the list.
  auto failed = ltr("mediation_networks_fail").value_or("");
  EXPECT_TRUE(failed.starts_with("FakeNoFill.")) << failed;
  EXPECT_NE(failed.find(".FakeSilent."), std::string::npos) << failed;
  EXPECT_TRUE(ltr("mediation_network_succeed").value_or("").starts_with("FakeFill.")) << "no fill on record";
}

TEST_F(WaterfallTest, ClicksPingOncePerAdAndFullScreenEventsReachTheBanner) {
  // One click URL comes from the settings and one from the network, and both are pinged. The first
  // mixes the "gw" and "mw" spellings of the macros, which are filled alike, and has a name in
  // doubled at signs, which is no macro and passes through unchanged.
  load(R"({"ad_type": "banner", "settings": {"click_urls": [")" + server.baseURL() +
       R"(/click-a?n=@gw_adnetid@&a=@mw_allocid@&d=@gw_devid@&x=@@mw_qdata@@"]},
           "ad_networks": [{"id": "c", "adapters": ["FakeFill"], "allocation_id": 9,
                            "clickurl": [")" +
       server.baseURL() + R"(/click-b?q=@mw_qdata@"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  auto adapter = FakeAdapter::last();
  ASSERT_TRUE(adapter && adapter->connector());
  // The test plays the network's part through its connector: the screen opens, the ad is clicked,
  // the screen closes. The click adds no call to the banner's delegate, so three calls are
  // expected in all.
  adapter->connector()->adapterWillPresentFullScreenModal(*adapter);
  adapter->connector()->adapterDidGetAdClick(*adapter);
  adapter->connector()->adapterDidDismissFullScreenModal(*adapter);
  ASSERT_TRUE(waitForCalls(3));
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"received", "present", "dismissed"}));
  ASSERT_TRUE(waitForPings("/click-b", 1));
  ASSERT_TRUE(waitForPings("/click-a", 1));
  auto clicks = pings("/click-a");
  ASSERT_EQ(clicks.size(), 1u) << "the second click of the same ad sends nothing";
  EXPECT_EQ(clicks[0], "/click-a?n=c&a=9&d=&x=@@mw_qdata@@") << "escaped at signs stay; devid is empty";
  EXPECT_EQ(pings("/click-b")[0], "/click-b?q=") << "no qdata: the empty text";
}

TEST_F(WaterfallTest, ANewSizeIsOfferedToTheNetworkOnShowBeforeAnyReload) {
  load(R"({"ad_type": "banner", "ad_networks": [{"id": "c", "adapters": ["FakeFill"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  auto* shown = banner->mediatedAdView();
  ASSERT_NE(shown, nullptr);
  // Counts the ad requests by their exact path, so pings to the same server do not disturb the
  // number.
  auto asked = [&] {
    auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/med"; });
  };
  ASSERT_EQ(asked(), 1);
  banner->setAdSize(kDVAAdSizeMediumRectangle);
  // A reload would have to leave from the main loop, so the loop is given 50 ms before the checks
  // that nothing was sent.
  dispatch::runMainUntil([] { return false; }, 50ms);
  auto lines = FakeLog::shared().lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FakeFill size"), lines.end()) << "the network is asked first";
  EXPECT_EQ(banner->mediatedAdView(), shown) << "it follows the size itself and keeps its ad";
  EXPECT_EQ(banner->slot().state(), kDVASlotStateValidAd);
  EXPECT_EQ(asked(), 1) << "no new request";
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
}

TEST_F(WaterfallTest, AWaterfallWithoutAnAdFailsWithNoFillAndPingsTheEventHost) {
  // The first of three loads on one banner. Its networks fail in two ways, no fill and another
  // error, which gives the codes 1 and 2 in the ping.
  load(R"({"ad_type": "banner", "qdata": "nq", "ad_networks": [{"id": "a", "adapters": ["FakeNoFill"]},
                                                               {"id": "b", "adapters": ["FakeFail"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(recorder->error->code(), kDVAErrorMediationNoFill);
  EXPECT_EQ(recorder->error->localizedDescription(), "Request Error: No ad to show from all configured ad networks.");
  ASSERT_TRUE(waitForPings("/nofill", 1));
  auto nofill = query(pings("/nofill")[0]);
  EXPECT_EQ(nofill["aec"], "1,2") << "no fill, then another error";
  EXPECT_EQ(nofill["qdata"], "nq");
  // No network won, so the parameter is missing altogether and not merely empty.
  EXPECT_FALSE(nofill.count("ad_network_id"));

  recorder->calls.clear();
  load(R"({"ad_type": "banner", "ad_networks": []})", "/empty");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->error->code(), kDVAErrorMediationNoFill) << "an empty list fails at once";
  // The server keeps the pings of the whole test, so the wait is for two in total and the new one
  // is at index 1.
  ASSERT_TRUE(waitForPings("/nofill", 2));
  EXPECT_EQ(query(pings("/nofill")[1])["aec"], "@mw_aec@") << "no network tried: the macro stays";

  recorder->calls.clear();
  // FakeFill could fill, but the response is for an interstitial and the banner asks for a banner
  // size. The load is refused for that mismatch.
  load(R"({"ad_type": "interstitial", "ad_networks": [{"id": "a", "adapters": ["FakeFill"]}]})", "/wrong");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->error->code(), kDVAErrorMediationInvalidAdSize);
  EXPECT_EQ(recorder->error->localizedDescription(),
            "Unable to request kDVAAdSizeBanner when mediation configuration was for an interstitial.");
}

TEST_F(WaterfallTest, ALongListOfFailingNetworksIsCappedAndTriedOneMainLoopTurnAtATime) {
  brimvale::testing::CapturedLog console;
  DVAResetBoundLog();
  std::string networks;
  // Writes the objects with a comma before each but the first, to give a valid JSON list of 3000
  // networks with the ids 0 to 2999.
  for (int i = 0; i < 3000; ++i) networks += std::string(i ? "," : "") + R"({"id": ")" + std::to_string(i) + R"(", "adapters": ["FakeNoFill"]})";
  // The deepest value is shared by all fake adapters and outlives a test. With networks that fail
  // inside their request, starting each next one from the failure report would nest up to one
  // level per network; 1 means no nesting.
  FakeAdapter::deepestNesting() = 0;
  load(R"({"ad_type": "banner", "ad_networks": [)" + networks + "]}");
  ASSERT_TRUE(waitForCalls(1, 20s));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(recorder->error->code(), kDVAErrorMediationNoFill);
  auto lines = FakeLog::shared().lines();
  // The cap counts networks asked, not failures reported: the log line below names it as 50, so
  // 2950 entries are never tried and the load still ends as an ordinary no fill.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FakeNoFill banner"), kDVAMMaximumAdNetworks);
  EXPECT_EQ(FakeAdapter::deepestNesting(), 1) << "each next network starts from the main loop, not inside the last";
  // Log lines are written on a queue of their own. Running an empty block on it and waiting for
  // that block lets the lines queued earlier come out before the console is read.
  DVALoggingQueue().sync([] {});
  auto logged = console.lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "<Deviri> Kept 50 of 3000 ad networks of a mediation response: more are not allowed."),
            1);
}

// However many networks a response lists and however long each may take, the whole waterfall ends
// at its deadline with the time-out error, the try still running stopped as at its own time-out.
TEST_F(WaterfallTest, TheWholeWaterfallEndsAtItsDeadlineWithTheTimeOutError) {
  // Half a second for the whole waterfall, against 40 minutes if each of the 40 networks used its
  // full minute. Forty also stays below the cap on networks, so the cap plays no part in the
  // result.
  DVAMWaterfallDeadline::setDuration(0.5);
  std::string networks;
  for (int i = 0; i < 40; ++i) networks += std::string(i ? "," : "") + R"({"id": ")" + std::to_string(i) + R"(", "adapters": ["FakeSilent"]})";
  const auto started = std::chrono::steady_clock::now();
  load(R"({"ad_type": "banner", "settings": {"ad_network_timeout_millis": 60000}, "ad_networks": [)" + networks + "]}");
  const bool ended = waitForCalls(1, 20s);
  const auto waited = std::chrono::steady_clock::now() - started;
  // Reset before the first ASSERT, which would leave the test on failure and keep the short
  // deadline for all later ones. The load at the end of this test needs it reset as well.
  DVAMWaterfallDeadline::setDuration(0);
  ASSERT_TRUE(ended) << "40 silent networks of 60 s each";
  // Wide enough for a slow machine, yet well below the 60 s of a single network, so it still shows
  // that the deadline ended the try and not the network's own time-out.
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(recorder->error->code(), kDVAErrorTimeout);
  auto lines = FakeLog::shared().lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FakeSilent banner"), 1) << "the networks after the deadline are left out";
  EXPECT_GE(std::count(lines.begin(), lines.end(), "FakeSilent stop"), 1) << "the running try is told to stop";

  // The next load has a whole deadline of its own and fills.
  recorder->calls.clear();
  // The same banner loads again after a waterfall that was cut off. A deadline or a stopped try
  // left over from the first load would keep this one from filling.
  load(R"({"ad_type": "banner", "ad_networks": [{"id": "f", "adapters": ["FakeFill"]}]})", "/next");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
}

TEST_F(WaterfallTest, EachImpressionTemplateDrawsTheNextSequenceNumberInTheSameSession) {
  // One impression URL comes from the settings and the other from the network, and they spell the
  // two macros in opposite ways. Both pings must arrive, each with its own number.
  load(R"({"ad_type": "banner",
           "settings": {"imp_urls": [")" +
       server.baseURL() + R"(/imp-a?s=@mw_sessid@&n=@gw_seqnum@"]},
           "ad_networks": [{"id": "c", "adapters": ["FakeFill"],
                            "imp_urls": [")" +
       server.baseURL() + R"(/imp-b?s=@gw_sessid@&n=@mw_seqnum@"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  ASSERT_EQ(recorder->calls, std::vector<std::string>{"received"});
  ASSERT_TRUE(waitForPings("/imp-a", 1));
  ASSERT_TRUE(waitForPings("/imp-b", 1));
  auto a = query(pings("/imp-a")[0]);
  auto b = query(pings("/imp-b")[0]);
  EXPECT_EQ(a["s"], DVAApplication::sharedInstance().currentSession().uniqueID());
  EXPECT_EQ(b["s"], a["s"]);
  // The settings' URL is filled first. If it draws the number 7, the network's URL gets 8, with no
  // number skipped or shared between them.
  EXPECT_EQ(std::stoull(b["n"]), std::stoull(a["n"]) + 1) << "one number drawn per URL, in list order";
  // Checked after both other pings have arrived, so a default ping made along with them has had
  // its chance to show up.
  EXPECT_TRUE(pings("/imp").empty()) << "the response's templates replace the default one";
}

// The no-fill list of the response decides the pings: an empty one sends none, an absent one the
// default template, whose qdata reaches the host as the response wrote it (its own escape "%41"
// kept as an escape, the rest escaped once).
TEST_F(WaterfallTest, NoFillPingsFollowTheResponsesListAndCarryTheQdataIntact) {
  struct Case {
    std::string settings;
    std::string qdata;
    bool pinged;
  };
  // The two cases differ in the list alone: present but empty, and absent. An empty list is an
  // answer of its own and must not be taken for a missing one.
  const std::vector<Case> cases{{R"({"nofill_urls": []})", "empty-list", false},
                                {"{}", "a&b c=%41", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qdata);
    recorder->calls.clear();
    // The qdata is pasted into the JSON as it stands, so a case must not contain quotes or
    // backslashes. The path ends in the position of the case in the table, "/med-0" and then
    // "/med-1", which relies on c being a reference into it.
    load(R"({"ad_type": "banner", "qdata": ")" + c.qdata + R"(", "settings": )" + c.settings +
             R"(, "ad_networks": [{"id": "a", "adapters": ["FakeNoFill"]}]})",
         "/med-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(waitForCalls(1));
    ASSERT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  }
  // Pings leave in the order they are made: had the first response sent one, it would be here.
  ASSERT_TRUE(waitForPings("/nofill", 1));
  auto all = pings("/nofill");
  // One ping over both cases together: it belongs to the second response, and a ping from the
  // first would make it two.
  ASSERT_EQ(all.size(), 1u) << all[0];
  // The server records the target without scheme and host, so it is parsed as a reference. Its
  // query items come out with the escapes decoded, unlike those of the helper at the top, and so
  // "%41" reads as "A".
  auto url = foundation::Url::parseReference(all[0]);
  ASSERT_TRUE(url) << all[0];
  std::map<std::string, std::string> items;
  for (const auto& [name, value] : url->queryItems()) items[name] = value;
  EXPECT_EQ(items["qdata"], "a&b c=A") << all[0];
  EXPECT_EQ(items["aec"], "1");
  EXPECT_FALSE(items.count("b")) << "the qdata added no parameter of its own";
}

TEST_F(WaterfallTest, ALateAnswerAfterTheTimeOutChangesNothing) {
  load(R"({"ad_type": "banner", "settings": {"ad_network_timeout_millis": 100},
           "ad_networks": [{"id": "a", "adapters": ["FakeSilent"]}, {"id": "b", "adapters": ["FakeSilent"]}]})");
  ASSERT_TRUE(dispatch::runMainUntil([] { return FakeLog::shared().contains("FakeSilent banner"); }, 5s));
  // Both networks use the same class, so the adapter is picked by the order of making: the first
  // in the list is the one whose time runs out first.
  auto first = FakeAdapter::made().front().lock();
  ASSERT_TRUE(first);
  // A network that keeps its connector and answers late.
  auto kept = first->connector();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(dispatch::runMainUntil([] { return FakeLog::shared().contains("FakeSilent stop"); }, 5s));
  // Answers with a real view after the stop. If the answer were still accepted, "received" would
  // be recorded and the second network would not get to decide the result.
  kept->adapterDidReceiveAdView(*first, std::make_shared<uikit::View>());
  ASSERT_TRUE(waitForCalls(1)) << "the second network's time-out still ends the waterfall";
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(recorder->error->code(), kDVAErrorMediationNoFill);
}

TEST_F(WaterfallTest, AnAnswerFromAnotherThreadIsHandledOnTheMainThread) {
  // Listens at the slot itself, where the outcome of the load is first reported, and notes the
  // thread for success and failure alike.
  struct LoadRecorder : DVASlotAdLoadDelegate {
    std::vector<bool> onMain;
    void slotFinishedLoadingAdContent(DVASlot&) override { onMain.push_back(dispatch::isMainThread()); }
    void slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError&) override {
      onMain.push_back(dispatch::isMainThread());
    }
  };
  load(R"({"ad_type": "banner", "ad_networks": [{"id": "t", "adapters": ["FakeThreaded"]}]})");
  auto loads = std::make_shared<LoadRecorder>();
  // The slot exists only once load has made the banner, so the delegate is set after the request
  // has left. No result is missed, because the main loop does not run again before the wait below.
  banner->slot().setAdLoadDelegate(loads);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !loads->onMain.empty(); }, 5s));
  EXPECT_EQ(loads->onMain, std::vector<bool>{true});
  EXPECT_EQ(banner->adNetworkClassName(), "FakeThreaded");
}

TEST_F(WaterfallTest, AWaterfallKeepsTheConfigurationItStartedWith) {
  load(R"({"ad_type": "banner", "qdata": "old", "settings": {"ad_network_timeout_millis": 100},
           "ad_networks": [{"id": "a", "adapters": ["FakeSilent"]}, {"id": "b", "adapters": ["FakeNoFill"]}]})");
  ASSERT_TRUE(dispatch::runMainUntil([] { return FakeLog::shared().contains("FakeSilent banner"); }, 5s));
  auto running = manager();
  // The new configuration must arrive during a try, so the test first makes sure that one is
  // running. The silent network leaves 100 ms for the steps up to the replacement.
  ASSERT_TRUE(running && running->requestInProgress());
  // Differs from the running one in each part that could leak into it: the qdata, the time-out and
  // the networks. The number is written as a 64-bit integer to fix the type that the dictionary
  // stores.
  foundation::Dictionary replacement{
      {"ad_type", "banner"},
      {"qdata", "new"},
      {"settings", foundation::Dictionary{{"ad_network_timeout_millis", std::int64_t{60000}}}},
      {"ad_networks", foundation::Array{foundation::Dictionary{{"id", "z"}, {"adapters", foundation::Array{"FakeFill"}}}}}};
  std::optional<DVARequestError> error;
  auto config = DVAMConfig::initWithAppKeyConfigDictError("unit-m", replacement, &error);
  ASSERT_TRUE(config);
  // The manager takes the new configuration as its current one at once, while the waterfall in
  // progress goes on with the networks, time-out and qdata it began with.
  running->mediateForAdTypeConfig(DVAAdType(kDVAAdSizeBanner), config);
  EXPECT_EQ(running->config(), config);

  // Under the old 100 ms the silent network gives way and FakeNoFill ends the waterfall within the
  // 5 s wait. Under the new 60 s the wait would run out.
  ASSERT_TRUE(waitForCalls(1)) << "the old waterfall's own time-out applies, not the new one's";
  EXPECT_EQ(recorder->error->code(), kDVAErrorMediationNoFill);
  EXPECT_FALSE(FakeLog::shared().contains("FakeFill banner"));
  ASSERT_TRUE(waitForPings("/nofill", 1));
  EXPECT_EQ(query(pings("/nofill")[0])["qdata"], "old");
}

TEST_F(WaterfallTest, FailuresOfAWaterfallWithoutAnAdAreNotReportedWithTheNextSuccess) {
  // A class name used in no other test, so finding it in the shared latency record would point to
  // this test's first load and nothing else.
  adapters.add(testing::fakeAdapterClass("FakeNoFillEarlier", testing::FakeBehaviour::NoFill));
  load(R"({"ad_type": "banner", "ad_networks": [{"id": "a", "adapters": ["FakeNoFillEarlier"]}]})");
  ASSERT_TRUE(waitForCalls(1));
  // The failures collected during the first waterfall are already gone when its error has been
  // reported, without a second load to clear them.
  EXPECT_TRUE(manager()->failedAdapterNamesAndDurations().empty());
  recorder->calls.clear();
  load(R"({"ad_type": "banner", "ad_networks": [{"id": "b", "adapters": ["FakeFill"]}]})", "/second");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"received"});
  EXPECT_EQ(ltr("mediation_networks_fail").value_or("").find("FakeNoFillEarlier"), std::string::npos);
}

TEST_F(WaterfallTest, AMediatedInterstitialIsShownByItsNetworkWithTheFullScreenEventsInOrder) {
  struct Recorder : DVAInterstitialDelegate {
    std::vector<std::string> calls;
    void interstitialDidReceiveAd(DVAInterstitial&) override { calls.push_back("received"); }
    void interstitialDidFailToReceiveAdWithError(DVAInterstitial&, const DVARequestError&) override {
      calls.push_back("failed");
    }
    void interstitialWillPresentScreen(DVAInterstitial&) override { calls.push_back("present"); }
    void interstitialWillDismissScreen(DVAInterstitial&) override { calls.push_back("will-dismiss"); }
    void interstitialDidDismissScreen(DVAInterstitial&) override { calls.push_back("dismissed"); }
  };
  // The fixture's load serves the banner, so the response, the request and the ad are put together
  // by hand here.
  server.on("/inter", {200, "application/json", R"({"ad_type": "interstitial", "ad_networks": [{"id": "i", "adapters": ["FakeFill"]}]})", 0ms, {{"x-vaza-mediation", "1"}}});
  auto interstitial = DVAInterstitial::initWithAdUnitID("unit-i", env);
  auto calls = std::make_shared<Recorder>();
  interstitial->setDelegate(calls);
  DVARequest request;
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(
      foundation::Dictionary{{"_ad", foundation::Dictionary{{"ad_url", server.baseURL() + "/inter"}}}}));
  interstitial->loadRequest(request);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !calls->calls.empty(); }, 5s));
  ASSERT_EQ(calls->calls, std::vector<std::string>{"received"});
  EXPECT_TRUE(interstitial->isReady());
  EXPECT_EQ(interstitial->adNetworkClassName(), "FakeFill");
  EXPECT_TRUE(FakeLog::shared().contains("FakeFill interstitial"));

  uikit::ViewController controller;
  interstitial->presentFromRootViewController(controller);
  EXPECT_TRUE(FakeLog::shared().contains("FakeFill present")) << "the network shows its own interstitial";
  auto adapter = FakeAdapter::last();
  ASSERT_TRUE(adapter && adapter->connector());
  // The network announces that it shows its ad and later that the ad is gone, but not that it is
  // about to go. The missing "will-dismiss" is added ahead of "dismissed", which makes four calls
  // with "received".
  adapter->connector()->adapterWillPresentInterstitial(*adapter);
  adapter->connector()->adapterDidDismissInterstitial(*adapter);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return calls->calls.size() >= 4; }, 5s));
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"received", "present", "will-dismiss", "dismissed"}))
      << "a dismissal without its announcement is announced first";
  ASSERT_TRUE(waitForPings("/imp", 1)) << "the impression counts when the interstitial shows";
  // One network was tried and it filled, so the list of exit codes is a single 0.
  EXPECT_EQ(query(pings("/imp")[0])["aec"], "0");
}

// ---- native ads through a bare slot ----

struct NativeRequester : DVAAdMediationDelegate, DVAMNativeMediationDelegate, DVASlotAdResponseDelegate, DVASlotAdLoadDelegate, std::enable_shared_from_this<NativeRequester> {
  std::vector<std::string> calls;
  std::shared_ptr<DVAMediatedNativeAd> mediated;
  // The returned class name selects the kind of connector for the response, and with it native
  // requests in place of banner ones.
  std::optional<std::string> connectorClassForAd(const DVAAd&) override { return "DVAMAdNetworkConnectorNativeAd"; }
  std::optional<DVAAdLoaderConfiguration> adLoaderConfigurationForAd(const DVAAd&) override {
    calls.push_back("configuration");
    return std::nullopt;
  }
  bool adProcessMediatedAdWithCompletionHandler(const DVAAd&, std::shared_ptr<DVAMediatedNativeAd> ad,
                                                std::function<void(std::optional<DVAError>)> completion) override {
    // Keeps the ad for the test and completes at once without an error, as if its assets were
    // loaded. Until the completion runs, the network's answer is not yet a success.
    mediated = std::move(ad);
    completion(std::nullopt);
    return true;
  }
  bool slotShouldProcessAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>&, std::optional<DVARequestError>*) override {
    return true;
  }
  bool slotShouldProcessMediatedAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>& ad,
                                                std::optional<DVARequestError>*) override {
    // Makes this object the one that is asked about connector and loader configuration for the ad
    // just received. It has to be owned by a shared_ptr already, or the weak pointer would be
    // empty and nobody would be asked.
    ad->setMediationDelegate(weak_from_this());
    return true;
  }
  void slotFinishedLoadingAdContent(DVASlot&) override { calls.push_back("received"); }
  void slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError&) override { calls.push_back("failed"); }
};

// Serves the mediation response `json` at `path` and loads it into a bare slot of ad unit `unit`
// that asks `requester` what to do with it.
std::shared_ptr<DVASlot> loadNativeSlot(LoopbackHttpServer& server, const DVASlotEnvironment& env, const std::string& path,
                                        const std::string& json, const std::string& unit,
                                        const std::shared_ptr<NativeRequester>& requester) {
  server.on(path, {200, "application/json", json, 0ms, {{"x-vaza-mediation", "1"}}});
  auto slot = DVASlot::make({0, 0, 320, 50}, env);
  slot->setAdUnitID(unit);
  // The false sets the ad type without starting a request, because the delegates are not in place
  // yet and would miss its outcome.
  slot->setAdTypeAndReloadRequest(DVAAdType(kDVAAdSizeBanner), false);
  slot->setAdResponseDelegate(requester);
  slot->setAdLoadDelegate(requester);
  DVARequest request;
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(
      foundation::Dictionary{{"_ad", foundation::Dictionary{{"ad_url", server.baseURL() + path}}}}));
  slot->loadRequest(&request);
  return slot;
}

// A native network that fills after one that does not.
constexpr const char* kNoFillThenNativeFill = R"({"ad_type": "banner", "ad_networks": [{"id": "a", "adapters": ["FakeNoFill"]},
                                                                                        {"id": "n", "adapters": ["FakeFill"]}]})";

TEST_F(WaterfallTest, ANativeSuccessEndsItsAdapterTimingWithExitCodeZero) {
  auto requester = std::make_shared<NativeRequester>();
  auto slot = loadNativeSlot(server, env, "/native", kNoFillThenNativeFill, "unit-n", requester);
  // "configuration" is recorded on the way and says nothing about the outcome, so the wait goes on
  // until the last entry is something else.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !requester->calls.empty() && requester->calls.back() != "configuration"; }, 5s));
  EXPECT_EQ(requester->calls.back(), "received");
  ASSERT_TRUE(requester->mediated);
  EXPECT_EQ(requester->mediated->adNetworkClassName(), "FakeFill");
  // No view shows the native ad here, so the test reports the impression itself; the ping follows
  // from that and not from the load.
  requester->mediated->reportImpression();
  ASSERT_TRUE(waitForPings("/imp", 1));
  EXPECT_EQ(query(pings("/imp")[0])["aec"], "1,0") << "the winning native network is on record too";
}

// Keeps the mediated ad's assets loading for as long as the test runs.
struct AssetsNeverLoadRequester : NativeRequester {
  // Holding the completion without calling it keeps the try open after the network has answered. A
  // test can also tell from it that the native ad has come in.
  std::function<void(std::optional<DVAError>)> pending;
  std::optional<long> failure;
  void slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError& error) override { failure = error.code(); }
  bool adProcessMediatedAdWithCompletionHandler(const DVAAd&, std::shared_ptr<DVAMediatedNativeAd> ad,
                                                std::function<void(std::optional<DVAError>)> completion) override {
    mediated = std::move(ad);
    pending = std::move(completion);
    return true;
  }
};

// A network whose native ad came in and whose assets are still loading when its try ends after
// all (the waterfall's deadline, or the network taking its answer back) was asked once: the no-fill
// ping lists it once, with the code of its answer.
TEST_F(WaterfallTest, ANativeNetworkEndedDuringTheAssetWaitIsOnRecordOnce) {
  struct Case {
    const char* name;
    double deadline;
    bool networkFailsLater;
    long code;
  };
  // With the deadline of 0.5 s the waterfall ends while the assets are loading, as a time-out.
  // With 0 no short deadline applies, and the network's own later failure ends it as no fill. The
  // ping must be the same in both.
  const std::vector<Case> cases{{"the waterfall's deadline", 0.5, false, kDVAErrorTimeout},
                                {"a failure from the network", 0, true, kDVAErrorMediationNoFill}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DVAMWaterfallDeadline::setDuration(c.deadline);
    // Pings add up over the cases, so the number before the load is kept and one more is waited
    // for.
    const auto pinged = pings("/nofill").size();
    auto requester = std::make_shared<AssetsNeverLoadRequester>();
    auto slot = loadNativeSlot(server, env, "/assets" + std::to_string(++n), kNoFillThenNativeFill, "unit-a", requester);
    const bool waiting = dispatch::runMainUntil([&] { return requester->pending != nullptr; }, 5s);
    if (waiting && c.networkFailsLater) {
      auto adapter = FakeAdapter::last();
      ASSERT_TRUE(adapter && adapter->connector());
      // The network has already delivered its ad and now reports a failure for the same try. That
      // ends the wait for the assets but must not add a second entry for the network.
      adapter->connector()->adapterDidFailAd(*adapter, DVARequestError::errorWithCode(kDVAErrorNoFill).error());
    }
    const bool ended = waiting && dispatch::runMainUntil([&] { return requester->failure.has_value(); }, 10s);
    // Restored before the assertions that can leave the test. The one inside the branch above
    // comes earlier, but it runs in the case whose deadline is 0 already.
    DVAMWaterfallDeadline::setDuration(0);
    ASSERT_TRUE(waiting) << "the network's native ad came in";
    ASSERT_TRUE(ended);
    EXPECT_EQ(requester->failure, c.code);
    ASSERT_TRUE(waitForPings("/nofill", pinged + 1));
    auto nofill = query(pings("/nofill").back());
    // The first network's no fill and the second's fill, although the load failed. A second entry
    // for the fill network would give three codes, and the durations are checked for the same: two
    // values, one comma.
    EXPECT_EQ(nofill["aec"], "1,0");
    EXPECT_EQ(std::count(nofill["adt"].begin(), nofill["adt"].end(), ','), 1) << nofill["adt"];
  }
}

// A network whose adapter has no native ads at all.
struct NoNativeAdapter : FakeAdapter {
  using FakeAdapter::FakeAdapter;
  // Returning false says that no native request was started, so no answer will follow. The log
  // line proves that the network was asked at all.
  bool getNativeAdWithAdTypesOptions(const std::vector<std::string>&,
                                     const std::vector<std::shared_ptr<DVAAdLoaderOptions>>&) override {
    FakeLog::shared().add("FakeNoNative native");
    return false;
  }
};

struct NativeRenderedRequester : NativeRequester {
  // Chooses the connector for natively rendered ads; everything else the slot asks is answered as
  // in the base.
  std::optional<std::string> connectorClassForAd(const DVAAd&) override { return kDVAMAdNetworkConnectorNativeRenderedAd; }
};

TEST_F(WaterfallTest, ARenderedNativeTryWhoseAdapterHasNoNativeAdsMovesOnToTheNextNetwork) {
  DVAMAdapterClass noNative("FakeNoNative");
  // Makes the special adapter under the plain class name found in the response. Its behaviour is
  // silent, so no report can move the waterfall on and the refusal to take the request must do it.
  noNative.makeAdapter = [](std::weak_ptr<DVAMAdNetworkConnector> connector) {
    return std::make_shared<NoNativeAdapter>("FakeNoNative", testing::FakeBehaviour::Silent, std::move(connector));
  };
  adapters.add(noNative);
  auto requester = std::make_shared<NativeRenderedRequester>();
  auto slot = loadNativeSlot(server, env, "/rendered",
                             R"({"ad_type": "banner", "settings": {"ad_network_timeout_millis": 60000},
                                 "ad_networks": [{"id": "x", "adapters": ["FakeNoNative"]},
                                                 {"id": "a", "adapters": ["FakeNoFill"]}]})",
                             "unit-r", requester);
  // Long before the network's own time-out of a minute.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !requester->calls.empty() && requester->calls.back() == "failed"; }, 10s))
      << ::testing::PrintToString(FakeLog::shared().lines());
  auto lines = FakeLog::shared().lines();
  auto first = std::find(lines.begin(), lines.end(), "FakeNoNative native");
  auto next = std::find(lines.begin(), lines.end(), "FakeNoFill native");
  // Both lines must exist before their positions are compared: a missing one would be the end of
  // the list, and the comparison could then hold for the wrong reason.
  ASSERT_NE(first, lines.end());
  ASSERT_NE(next, lines.end());
  EXPECT_LT(first, next);
}

}  // namespace
}  // namespace brimvale::ads
