// The rewarded ad over a scripted core page and creative web views, its creative fetched from a
// loopback server and shown over a real window: the whole road from load to reward and close,
// the refusals while loading, the core controller's answers and the response types that end a
// load. Then the reward record itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVALog.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/request/DVARewardedClipAd.h"
#include "dispatch/Dispatch.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using brimvale::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

// Keeps the names of delegate calls in the order they came, so a test can compare the whole
// sequence at once. The error holds the latest failure, and tests reset it before each case to be
// sure that a new one arrived.
struct Recorder : DVARewardedClipAdDelegate {
  std::vector<std::string> calls;
  std::optional<DVAError> error;
  std::vector<std::shared_ptr<const DVAAdReward>> rewards;
  void rewardedClipAdDidReceiveAd(DVARewardedClipAd&) override { calls.push_back("received"); }
  void rewardedClipAdDidFailToLoadWithError(DVARewardedClipAd&, const DVAError& e) override {
    calls.push_back("failed");
    error = e;
  }
  void rewardedClipAdDidOpen(DVARewardedClipAd&) override { calls.push_back("open"); }
  void rewardedClipAdDidStartPlaying(DVARewardedClipAd&) override { calls.push_back("start"); }
  // A null reward is stored like any other, so the size of rewards counts the relayed grants and
  // not the valid records.
  void rewardedClipAdDidRewardUserWithReward(DVARewardedClipAd&, std::shared_ptr<const DVAAdReward> r) override {
    calls.push_back("reward");
    rewards.push_back(std::move(r));
  }
  void rewardedClipAdDidClose(DVARewardedClipAd&) override { calls.push_back("close"); }
  // Has the method but not the click protocol: must never be told.
  void rewardedClipAdDidReceiveAdClick(DVARewardedClipAd&) { calls.push_back("click"); }
};

// Adds the click protocol to the recorder. Its override fulfils that protocol's method, where the
// same-named method in Recorder is an ordinary one that the ad can't reach through a delegate
// interface.
struct ClickRecorder : Recorder, DVARewardedClipAdClickDelegate {
  void rewardedClipAdDidReceiveAdClick(DVARewardedClipAd&) override { calls.push_back("click"); }
};

// A timer that drops its callback and never fires, so a slow machine can't end a load by timeout.
struct IdleTimer : DVASlotTimer {
  void invalidate() override {}
};

// Builds one rewarded ad over fake pages for each test. The fake factories note every page they
// make in corePages or creatives, and the tests then play the page's part by calling startLoad,
// finishLoad, failLoad or navigate. TearDown takes it all apart and checks that nothing keeps the
// ad, its hidden interstitial or the core controller alive.
class RewardedClipAdTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // Each trace line must be valid JSON, as parse throws otherwise. The sink captures the
    // fixture, so TearDown clears it before anything else.
    DVAAdTraceSetSink([this](const std::string& line) { trace.push_back(nlohmann::json::parse(line)); });
    // The order matters: the controller is made from the web view, and the environment needs the
    // controller and factories filled in before the ad is made from it.
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory(&corePages));
    core = DVASDKCoreController::make(coreWebView);
    env.coreController = core;
    env.webViewFactory = FakeAdWebView::factory(&creatives);
    env.flagDefaults = &defaults;
    // Load bounds never fire here: the test plays the page's part itself.
    env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> {
      return std::make_unique<IdleTimer>();
    };
    ad = DVARewardedClipAd::init(env);
    ad->setDelegate(recorder);
  }

  void TearDown() override {
    DVAAdTraceSetSink(nullptr);
    window.reset();
    // Requests waiting on the fake core page are held by the controller until the page fails
    // (once it has started loading, a main-loop turn after the request).
    settle();
    // This has to come before the releases below, while the pages behind these raw pointers are
    // still there to be told.
    for (FakeAdWebView* page : corePages) page->failLoad(DVASDKCoreWebView::SDKCoreURL(), false);
    // The weak pointers are taken while the strong ones still exist. A test that never got as far
    // as an interstitial gives a null pointer here, which counts as expired at once.
    std::weak_ptr<DVARewardedClipAd> adGone = ad;
    std::weak_ptr<DVASDKCoreController> coreGone = core;
    std::weak_ptr<DVAInterstitial> hiddenGone = ad->interstitial();
    ad.reset();
    core.reset();
    coreWebView.reset();
    // The environment holds the core controller too, so without clearing it the controller could
    // not expire.
    env = {};
    // Pending main-loop work may still hold the objects, so the loop gets up to three seconds to
    // let them go. Anything alive after that is kept by a cycle or a forgotten owner.
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] { return adGone.expired() && coreGone.expired() && hiddenGone.expired(); }, 3s))
        << "the ad, its hidden interstitial or the core controller outlives the test";
    settle();
  }

  // A request that carries its ad's URL, so the creative comes from the loopback server.
  DVARequest requestFor(const std::string& path) {
    DVARequest request;
    request.registerAdNetworkExtras(std::make_shared<DVAExtras>(
        foundation::Dictionary{{"_ad", foundation::Dictionary{{"ad_url", server.baseURL() + path}}}}));
    return request;
  }

  // Plays the creative page's part until the rewarded ad is ready.
  void finishCreativeLoad() {
    // The interstitial, its slot and the rendering state come one after another as the load goes
    // on, so each is checked before the next is used.
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
          auto hidden = ad->interstitial();
          return hidden && hidden->slot() && hidden->slot()->state() == kDVASlotStateRendering;
        },
        5s));
    // The cast is to a reference, so a page that isn't the fake throws instead of giving a null
    // pointer.
    auto& page = dynamic_cast<FakeAdWebView&>(ad->interstitial()->slot()->adView()->webView());
    page.startLoad();
    page.finishLoad();
    // Any delegate call ends the wait, a failure as well as a success, so callers check which one
    // came. The recorder must be empty beforehand, or the wait ends at once. A fatal assertion in
    // this helper leaves the helper but not the calling test.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !recorder->calls.empty(); }, 3s));
  }

  // Puts the root controller in a visible window and lets the main loop run, since the ad is
  // presented from a controller that is on screen. The fixture keeps the window until TearDown.
  uikit::ViewController& shownRoot() {
    window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 480, 640});
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    settle();
    return *root;
  }

  // Returns the "what" of each trace line in order. The format check also catches a line that the
  // hidden interstitial might write under its own format.
  std::vector<std::string> traced() {
    std::vector<std::string> out;
    for (const auto& line : trace) {
      EXPECT_EQ(line["format"], "rewarded") << line.dump();
      out.push_back(line["what"]);
    }
    return out;
  }
  std::vector<std::string> publicLines() {
    // An empty block run through the logging queue lets lines queued earlier be written before the
    // log is read.
    DVALoggingQueue().sync([] {});
    // Just the "Ignoring" lines are kept. The prefix "<Deviri> " is nine characters long, so
    // substr(9) leaves text that starts with "Ignoring".
    std::vector<std::string> out;
    for (const auto& text : log.lines())
      if (text.starts_with("<Deviri> Ignoring")) out.push_back(text.substr(9));
    return out;
  }
  void settle(std::chrono::milliseconds time = 40ms) {
    // The predicate is never true, so the main loop runs for the full time. Tests use this to give
    // an unwanted late event the chance to show up.
    dispatch::runMainUntil([] { return false; }, time);
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // defaults take their path from it, and outlive them.
  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  brimvale::testing::CapturedLog log;
  LoopbackHttpServer server;
  DVASlotEnvironment env;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::shared_ptr<DVASDKCoreController> core;
  // Plain pointers that own nothing; the pages belong to the objects that asked the factories for
  // them.
  std::vector<FakeAdWebView*> corePages, creatives;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<DVARewardedClipAd> ad;
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window;
  std::vector<nlohmann::json> trace;
};

TEST_F(RewardedClipAdTest, ALoadedAdIsShownOnceRewardsTheUserAndCloses) {
  server.on("/creative", Reply{200, "text/html", "<p>watch me</p>"});
  EXPECT_FALSE(ad->isReady());
  ad->loadRequestWithAdUnitID(requestFor("/creative"), "unit-r");
  // Both answers are checked before the main loop runs, so the load must count as in progress as
  // soon as the call returns.
  EXPECT_TRUE(ad->requestInProgress());
  EXPECT_FALSE(ad->isReady());

  // A second load while the first runs changes nothing.
  ad->loadRequestWithAdUnitID(requestFor("/other"), "unit-other");
  EXPECT_EQ(publicLines(), (std::vector<std::string>{"Ignoring request. Another request is already in progress."}));
  EXPECT_EQ(ad->adUnitID(), "unit-r");

  finishCreativeLoad();
  ASSERT_EQ(recorder->calls, (std::vector<std::string>{"received"}));
  EXPECT_TRUE(ad->isReady());
  EXPECT_FALSE(ad->requestInProgress());
  ASSERT_EQ(server.requests().size(), 1u) << "the ignored load fetched nothing";
  EXPECT_EQ(server.requests()[0].path, "/creative");
  // The slot's web view is the fake page, whose record of loads shows the HTML it was given.
  auto& creative = dynamic_cast<FakeAdWebView&>(ad->interstitial()->slot()->adView()->webView());
  ASSERT_FALSE(creative.loads.empty());
  EXPECT_EQ(creative.loads.back().html, "<p>watch me</p>") << "the hidden interstitial shows the fetched ad";
  EXPECT_EQ(ad->interstitial()->adUnitID(), "unit-r");

  auto& controller = shownRoot();
  ad->presentFromRootViewController(controller);
  // Readiness ends inside the present call itself, without waiting for the main loop or for the ad
  // to close.
  EXPECT_FALSE(ad->isReady()) << "one load, one presentation";
  auto* shown = dynamic_cast<DVAInterstitialViewController*>(controller.presentedViewController());
  ASSERT_NE(shown, nullptr);
  // The first call recorded was "received", so a second one means that the ad has reported
  // opening.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->calls.size() >= 2; }, 3s));

  // The creative's messages, through the presented ad view's handlers.
  auto& page = dynamic_cast<FakeAdWebView&>(shown->adView()->webView());
  // Of these five messages, video_start gives "start" and the three grants each give a reward
  // call, while skip gives nothing. The grant without a type is passed on as a null reward, so the
  // list becomes coins, null, gems.
  page.navigate("vmsg://reward?action=video_start");
  page.navigate("vmsg://reward?action=grant&type=coins&amount=10");
  page.navigate("vmsg://reward?action=skip&type=coins&amount=3");
  page.navigate("vmsg://reward?action=grant&amount=5");
  page.navigate("vmsg://reward?action=grant&type=gems&amount=2.50");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->rewards.size() >= 3; }, 3s));
  // The wait above stops at three, so the extra time is what would let a wrongly granted fourth
  // reward arrive before the exact count.
  settle();
  ASSERT_EQ(recorder->rewards.size(), 3u) << "an unknown action grants nothing";
  ASSERT_NE(recorder->rewards[0], nullptr);
  EXPECT_EQ(recorder->rewards[0]->type(), "coins");
  EXPECT_EQ(recorder->rewards[0]->amount(), storekit::Decimal(10, 0));
  EXPECT_EQ(recorder->rewards[0]->amountText(), "10");
  EXPECT_EQ(recorder->rewards[1], nullptr) << "no type: the relay still runs, without a reward";
  ASSERT_NE(recorder->rewards[2], nullptr);
  // The decimal is a whole number and a count of decimal places: 250 with 2 places is 2.50. The
  // text keeps the trailing zero as the page sent it.
  EXPECT_EQ(recorder->rewards[2]->amount(), storekit::Decimal(250, 2));
  EXPECT_EQ(recorder->rewards[2]->amountText(), "2.50");

  // The ad has used up its one presentation, so the controller must still show the same object and
  // no further calls may be recorded.
  ad->presentFromRootViewController(controller);
  EXPECT_EQ(controller.presentedViewController(), shown) << "nothing more is shown";

  shown->closeButtonPressed();
  // Closing finishes through the main loop. The list isn't empty by now, so reading its last entry
  // is valid.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->calls.back() == "close"; }, 3s));
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"received", "open", "start", "reward", "reward", "reward", "close"}));
  EXPECT_EQ(controller.presentedViewController(), nullptr);
  // Opening is traced as "presented" and closing as "dismissed", while the video start leaves no
  // trace line. A reward without a type is still traced.
  EXPECT_EQ(traced(), (std::vector<std::string>{"request", "received", "presented", "reward", "reward", "reward",
                                                "dismissed"}))
      << "and no line of the hidden interstitial's own";
  // By the order above, entry 0 is the request, 3 the first reward and 4 the one without a type,
  // which must leave the field out.
  EXPECT_EQ(trace[0]["unit"], "unit-r");
  EXPECT_EQ(trace[3]["type"], "coins");
  EXPECT_EQ(trace[3]["amount"], "10");
  EXPECT_FALSE(trace[4].contains("type"));
}

TEST_F(RewardedClipAdTest, TheShownAdKeepsItsResponseHeadersAndClicksReachOnlyADelegateOfTheClickProtocol) {
  std::string tracker = server.baseURL() + "/click";
  // The tracking URL comes in a response header and not in the page, so it reaches the hidden
  // interstitial just when the headers travel along with the fetched ad.
  server.on("/creative", Reply{200, "text/html", "<p>ad</p>", 0ms, {{"X-Vaza-Click-Tracking-Urls", tracker}}});
  ad->loadRequestWithAdUnitID(requestFor("/creative"), "unit-r");
  finishCreativeLoad();
  auto hidden = ad->interstitial();
  ASSERT_NE(hidden->slot()->ad(), nullptr);
  EXPECT_EQ(hidden->slot()->ad()->clickURLs(), std::set<std::string>{tracker})
      << "the hidden interstitial reads the settings of the fetched ad's headers";
  // The click is reported straight to the interstitial, as its slot would do. Recorder has a
  // method of the right name but not the protocol, so its calls stay as they were.
  hidden->slotDidReceiveAdClick(*hidden->slot());
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"received"}));

  auto clicker = std::make_shared<ClickRecorder>();
  // Swapping the delegate on a loaded ad takes effect for the next click, with no new load.
  ad->setDelegate(clicker);
  hidden->slotDidReceiveAdClick(*hidden->slot());
  EXPECT_EQ(clicker->calls, (std::vector<std::string>{"click"}));
  // Both clicks are traced, so tracing doesn't depend on whether the delegate could be told.
  EXPECT_EQ(traced(), (std::vector<std::string>{"request", "received", "click", "click"}));
}

TEST_F(RewardedClipAdTest, TheHiddenInterstitialGetsTheWholeAd) {
  const std::string impression = server.baseURL() + "/imp", click = server.baseURL() + "/clk";
  DVARequest request;
  // The HTML is given inline, so no server reply is set up. Each setting is then read back from
  // the ad in the hidden slot, where the URL arrays have become sets.
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(foundation::Dictionary{
      {"_ad", foundation::Dictionary{{"ad_html", "<p>whole</p>"},
                                     {"ad_base_url", server.baseURL() + "/"},
                                     {"orientation", "portrait"},
                                     {"impression_urls", foundation::Array{impression}},
                                     {"click_urls", foundation::Array{click}}}}}));
  ad->loadRequestWithAdUnitID(request, "unit-r");
  finishCreativeLoad();
  ASSERT_EQ(recorder->calls, (std::vector<std::string>{"received"}));
  auto shown = ad->interstitial()->slot()->ad();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->adHTML(), "<p>whole</p>");
  EXPECT_EQ(shown->impressionURLs(), std::set<std::string>{impression});
  EXPECT_EQ(shown->clickURLs(), std::set<std::string>{click});
  EXPECT_EQ(shown->supportedOrientations(), kDVAOrientationMaskPortrait);
}

TEST_F(RewardedClipAdTest, AsksTheCorePageAsAnInterstitialWouldAndEndsOnItsFailures) {
  // This request has no "_ad" extras, so the load can't go straight to a fetch and waits for an
  // answer from the core page.
  ad->loadRequestWithAdUnitID(DVARequest(), "unit-r");
  EXPECT_EQ(core->waitingDelegateCount(), 1u) << "the core page is asked";
  EXPECT_EQ(ad->requestedAdType(), 2);
  EXPECT_EQ(static_cast<unsigned long>(ad->LTRIdentifier()), ~0UL);
  // The ID is set after the load began and must still show in the parameters read next.
  ad->setRequestID("7");
  auto parameters = ad->requestParameters();
  ASSERT_TRUE(parameters);
  EXPECT_EQ((*parameters)["slotname"], foundation::Value("unit-r"));
  EXPECT_EQ((*parameters)["rbv"], foundation::Value("1"));
  EXPECT_EQ((*parameters)["request_id"], foundation::Value("7"));
  EXPECT_EQ((*parameters)["format"], foundation::Value("reward_mb"));

  struct Case {
    const char* what;
    std::function<void(DVARewardedClipAd&)> answer;
    std::string domain;
    long code;
    std::string message;
  };
  std::string invalidRequest = DVARequestError::messageForCode(kDVAErrorInvalidRequest);
  // Each case plays one way in which the core page can end a load. An "errors" answer is reported
  // with the standard text for an invalid request, not with the page's own "bad".
  const std::vector<Case> cases{
      {"bad request", [](auto& a) { a.invalidJavaScriptRequest(); }, kDVAErrorDomain, 0,
       "Request object configured wrong."},
      {"script failed", [](auto& a) { a.failedJavaScriptFile(); }, kDVAErrorDomain, 2, "No network connection."},
      {"errors", [](auto& a) { a.loadAdURLWithParameters({{"errors", "bad"}}); }, kDVAErrorDomain, 0, invalidRequest},
      {"page timed out", [](auto& a) { a.adRequestDidFailWithError(DVARequestError::errorWithCode(kDVAErrorTimeout)); },
       kDVAErrorDomain, kDVAErrorTimeout, DVARequestError::messageForCode(kDVAErrorTimeout)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case ends the load started at the top of the test. Each failure leaves the ad
    // idle, so the later cases begin a load of their own, which also shows that the ad can be used
    // again after failing.
    if (!ad->requestInProgress()) ad->loadRequestWithAdUnitID(DVARequest(), "");
    recorder->error.reset();
    c.answer(*ad);
    // No main loop runs between the answer and this check, so the delegate must be told within the
    // call itself.
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->domain, c.domain);
    EXPECT_EQ(recorder->error->code, c.code);
    EXPECT_EQ(recorder->error->localizedDescription.value_or(""), c.message);
    EXPECT_FALSE(ad->requestInProgress());
    EXPECT_FALSE(ad->isReady());
  }
  EXPECT_FALSE(ad->requestParameters()->count("slotname")) << "no ad unit, no slot name";

  // Late answers for a request that already ended change nothing.
  recorder->calls.clear();
  ad->adRequestDidFailWithError(DVARequestError::errorWithCode(kDVAErrorTimeout));
  ad->invalidJavaScriptRequest();
  ad->failedJavaScriptFile();
  // This is the answer that would start a fetch if it were accepted. The missing fetcher and the
  // server's empty request list show that it was not.
  ad->loadAdURLWithParameters({{"url", server.baseURL() + "/late"}});
  settle();
  EXPECT_TRUE(recorder->calls.empty());
  EXPECT_EQ(ad->adFetcher(), nullptr);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RewardedClipAdTest, ResponsesItCannotShowEndTheLoad) {
  // The status is 200, and just the header marks the response as mediation. It ends the load with
  // an adapter error, while the 404 ends it with a server error.
  server.on("/mediation", Reply{200, "application/json", "{}", 0ms, {{"X-Vaza-Mediation", "1"}}});
  server.on("/missing", Reply{404, "text/html", "gone"});
  struct Case {
    const char* path;
    std::string domain;
    long code;
  };
  for (const auto& c : {Case{"/mediation", kDVAErrorDomain, kDVAErrorMediationAdapterError},
                        Case{"/missing", kDVAErrorDomain, kDVAErrorServerError}}) {
    SCOPED_TRACE(c.path);
    recorder->error.reset();
    // The same ad is used for both paths, so the first failure must leave it ready for another
    // load.
    ad->loadRequestWithAdUnitID(requestFor(c.path), "unit-r");
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->error.has_value(); }, 5s));
    EXPECT_EQ(recorder->error->domain, c.domain);
    EXPECT_EQ(recorder->error->code, c.code);
    EXPECT_FALSE(ad->requestInProgress());
    // The fetcher has to be dropped by the time the error is reported, as there is no further wait
    // before this check.
    EXPECT_EQ(ad->adFetcher(), nullptr);
    EXPECT_EQ(ad->interstitial(), nullptr) << "nothing was shown";
  }

  // Ads the fetcher could hand over but that cannot be shown.
  struct Direct {
    DVAAdResponseType type;
    // Tells which parts of the ad are filled in, so that a case can leave out just one.
    bool html, baseURL;
    std::string message;
  };
  // The first three ads are complete but of a type that can't be shown. The last two are HTML ads
  // lacking either the page text or the base URL, and their message differs by the word
  // "received".
  for (const auto& c : {Direct{kDVAAdResponseTypeNone, true, true, "Invalid ad response."},
                        Direct{kDVAAdResponseTypeNative, true, true, "Invalid ad response."},
                        Direct{kDVAAdResponseTypeCustomRendered, true, true, "Invalid ad response."},
                        Direct{kDVAAdResponseTypeHTML, false, true, "Invalid ad response received."},
                        Direct{kDVAAdResponseTypeHTML, true, false, "Invalid ad response received."}}) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.type));
    recorder->error.reset();
    auto fetched = std::make_shared<DVAAd>();
    fetched->setResponseType(c.type);
    if (c.html) fetched->setAdHTML("<p>ad</p>");
    if (c.baseURL) fetched->setAdBaseURL(server.baseURL() + "/");
    // The ad is handed over directly, with no fetch and no load in progress. The error comes back
    // within the call, under the private domain instead of the one used for failed responses.
    ad->loadAd(fetched);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->domain, kDVAPrivateErrorDomain);
    EXPECT_EQ(recorder->error->code, 11);
    EXPECT_EQ(recorder->error->localizedDescription.value_or(""), c.message);
  }
}

TEST(AdRewardTest, AReward) {
  using foundation::Dictionary;
  using foundation::Value;
  struct Case {
    const char* what;
    Dictionary dictionary;
    // Empty when the dictionary must give no reward at all.
    std::optional<storekit::Decimal> amount;
  };
  // The type must be text and the amount a number, with nothing converted: a numeric type and the
  // text "10" are both refused, and so is a NaN. The double 0.1 must become exactly 1 with one
  // decimal place, not the long expansion of its binary value.
  const std::vector<Case> cases{
      {"whole", {{"rb_type", Value("coins")}, {"rb_amount", Value(std::int64_t{10})}}, storekit::Decimal(10, 0)},
      {"fraction", {{"rb_type", Value("coins")}, {"rb_amount", Value(0.1)}}, storekit::Decimal(1, 1)},
      {"numeric type", {{"rb_type", Value(std::int64_t{1})}, {"rb_amount", Value(std::int64_t{10})}}, std::nullopt},
      {"text amount", {{"rb_type", Value("coins")}, {"rb_amount", Value("10")}}, std::nullopt},
      {"no amount", {{"rb_type", Value("coins")}}, std::nullopt},
      {"not a number", {{"rb_type", Value("coins")}, {"rb_amount", Value(std::nan(""))}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reward = DVAAdReward::initWithRewardDictionary(c.dictionary);
    // Holds for both outcomes: there must be a reward exactly when the case names an amount. It is
    // fatal, so the amount is never read from an empty optional below.
    ASSERT_EQ(reward != nullptr, c.amount.has_value());
    if (!reward) continue;
    EXPECT_EQ(reward->type(), "coins");
    EXPECT_EQ(reward->amount(), *c.amount);
  }
  // This way in takes the amount as text, so it must refuse text that isn't a number. In the
  // second call the amount is good, and the absent type alone prevents the reward.
  EXPECT_EQ(DVAAdReward::initWithRewardTypeRewardAmount(std::string("coins"), std::string("ten")), nullptr);
  EXPECT_EQ(DVAAdReward::initWithRewardTypeRewardAmount(std::nullopt, std::string("1")), nullptr);
}

}  // namespace
}  // namespace brimvale::ads
