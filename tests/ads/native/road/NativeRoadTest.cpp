// Native ads end to end: our native-ads page and the core page, served by a loopback test ad host,
// in real WebKitGTK views (Xvfb). The preprocessor against the real page (an answer, a page
// error, pages that never load or never answer), and the ad loader through its public API
// (content, app install and custom-template ads, failures, the demo bundle's house native ad),
// and mediated native ads: networks' own ads, and ours served through the first-party adapter.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMediation.h"
#include "ads/mediation/adapters/DVAMAdapterDeviriDaRazAds.h"
#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVAAdPreprocessor.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/native/DVANativeCustomTemplateAd.h"
#include "ads/native/DVANativeStoreAd.h"
#include "ads/request/TestSupport.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/render/DVAViewController.h"
#include "dispatch/Dispatch.h"
#include "foundation/ValueJson.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "support/Memory.h"
#include "support/adhost/TestAdHost.h"
#include "uikit/Window.h"
#include "webkit/AdWebView.h"
#include "../FakeNetworkAds.h"
#include "../NativeTestSupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TestAdHost;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// Adopts every native delegate interface and records what it was told.
struct Recorder : DVANativeArticleAdLoaderDelegate, DVANativeStoreAdLoaderDelegate, DVANativeCustomTemplateAdLoaderDelegate {
  // Which of the three pointers is set tells a test which delegate call the ad came through; the
  // others stay null. They are strong references, so a delivered ad lives on in the recorder after
  // its loader has let go of it, and lifetime tests must reset them first.
  std::shared_ptr<DVANativeArticleAd> article;
  std::shared_ptr<DVANativeStoreAd> store;
  std::shared_ptr<DVANativeCustomTemplateAd> custom;
  std::optional<DVARequestError> error;
  // Goes up for each of the four outcomes, the three kinds of ad and the failure, so waitFor can
  // watch one number whatever the answer is. It also shows a second answer: tests that allow one
  // outcome compare it with 1.
  int calls = 0;
  // One id is a string and one an integer, so the request has to join both kinds. With "abc"
  // appended, the custom-template test expects "10104090,42,abc" to be sent.
  foundation::Array templateIDs{Value("10104090"), Value(std::int64_t{42})};

  void adLoaderDidReceiveNativeArticleAd(DVAAdLoader&, const std::shared_ptr<DVANativeArticleAd>& ad) override {
    article = ad;
    ++calls;
  }
  void adLoaderDidReceiveNativeStoreAd(DVAAdLoader&, const std::shared_ptr<DVANativeStoreAd>& ad) override {
    store = ad;
    ++calls;
  }
  void adLoaderDidReceiveNativeCustomTemplateAd(DVAAdLoader&, const std::shared_ptr<DVANativeCustomTemplateAd>& ad) override {
    custom = ad;
    ++calls;
  }
  foundation::Array nativeCustomTemplateIDsForAdLoader(DVAAdLoader&) override { return templateIDs; }
  void adLoaderDidFailToReceiveAdWithError(DVAAdLoader&, const DVARequestError& e) override {
    error = e;
    ++calls;
  }
};

// Adopts the article interface alone, so a loader that also wants app-install ads has to turn it
// down. The expected log text in that test spells out this struct's qualified name: renaming or
// moving it means changing the text too.
struct ArticleOnly : DVANativeArticleAdLoaderDelegate {
  void adLoaderDidReceiveNativeArticleAd(DVAAdLoader&, const std::shared_ptr<DVANativeArticleAd>&) override {}
};

// Holds copies of the three things a completion hands over, so they can be checked once the main
// loop has returned. It keeps a flag and no count; tests that care about a second answer wrap
// handler() in a lambda that counts.
struct PreprocessorAnswer {
  bool answered = false;
  std::optional<Dictionary> configuration;
  std::shared_ptr<DVASlot> slot;
  std::optional<DVAError> error;
  // The returned function writes through `this`, so the struct must stay where it is until the
  // answer has come or the preprocessor is done with it. Each call overwrites what the one before
  // left.
  DVAAdPreprocessor::Completion handler() {
    return [this](const std::optional<Dictionary>& c, const std::shared_ptr<DVASlot>& s, const std::optional<DVAError>& e) {
      answered = true;
      configuration = c;
      slot = s;
      error = e;
    };
  }
};

class NativeRoadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(testing::settleOnWifi());
  }
  static void TearDownTestSuite() { testing::noLongerOnWifi(); }

  void SetUp() override { start(std::make_unique<TestAdHost>()); }
  // Lets go from the outside in: the loaders, then the environment with its core controller, then
  // the core web view that controller was made with. The short turn of the main loop afterwards
  // runs what those releases queued while the host is still there.
  void TearDown() override {
    loaders.clear();
    environment = {};
    coreWebView.reset();
    // A condition that is never true makes runMainUntil a plain "run the main loop for this long".
    // The tests below use the same form to leave room for a stray second event.
    dispatch::runMainUntil([] { return false; }, 20ms);
  }

  // Can be called again within a test to change hosts, as the demo bundle's test does after SetUp
  // has already started one. The old controller and core web view go first, so that neither
  // outlives the host it was using.
  void start(std::unique_ptr<TestAdHost> newHost) {
    environment = {};
    coreWebView.reset();
    host = std::move(newHost);
    // The base URL has to be set before the core web view is made, so that the core page is asked
    // of this host and not of the one before it.
    DVASetAdServerBaseURL(host->baseURL());
    coreWebView = DVASDKCoreWebView::make();
    environment.coreController = DVASDKCoreController::make(coreWebView);
  }

  std::shared_ptr<DVAAdLoader> loader(std::vector<std::string> adTypes, std::shared_ptr<DVAAdLoaderDelegate> delegate,
                                      std::vector<std::shared_ptr<DVAAdLoaderOptions>> options = {}) {
    auto made = DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("native-unit", root, adTypes, options,
                                                                              environment);
    made->setDelegate(delegate);
    // Tests often write loader(...)->loadRequest(...) and keep no pointer of their own. This copy
    // is what keeps such a loader alive until its answer comes. It is also why lifetime tests
    // clear `loaders` before they expect an ad to be gone.
    loaders.push_back(made);
    return made;
  }

  // The next ad request is answered with this native response, served by the host.
  void answerWith(const Value& response, const std::string& path = "/native/ad") {
    // The format header marks the body as a native response. The path is a parameter so that a
    // test with several responses can give each its own and no later one replaces a body still to
    // be fetched.
    host->serve(path, {200, {{"Content-Type", "application/json"}, {"x-vaza-ad-format", "native"}}, nlohmann::json(response).dump(), 0ms});
    // Answers are handed out in the order the requests arrive, not matched to a loader. With two
    // loads in one test, the first ad request must have been answered, or its answer queued first,
    // before the second one's is added.
    host->answerNext(TestAdHost::Answer::url(host->baseURL() + path));
  }

  static Value ads(Dictionary ad) { return Dictionary{{"ads", Array{std::move(ad)}}}; }

  // True at once if an outcome is already recorded, false when the limit passes. A recorder used
  // for a second load therefore needs its `calls` set back to 0 first, or the wait ends on the old
  // outcome.
  bool waitFor(const Recorder& recorder, std::chrono::milliseconds limit = 20s) {
    return dispatch::runMainUntil([&] { return recorder.calls > 0; }, limit);
  }

  // Declared first and so destroyed last: members go in reverse order, and the web view, the
  // environment and the loaders are gone before the host that serves them.
  std::unique_ptr<TestAdHost> host;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  DVASlotEnvironment environment;
  // One controller for all of the fixture's loaders. The click test also makes it the root of a
  // real window, which gives the in-app browser something to come up over.
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::vector<std::shared_ptr<DVAAdLoader>> loaders;
};

// ---- the preprocessor over the real native-ads page ----

TEST_F(NativeRoadTest, ThePageTurnsAResponseIntoTheAdConfigurationAndKeepsTheSlot) {
  // The headline has a letter outside ASCII, an ampersand and a tag, the characters that a wrong
  // step of quoting or decoding between the program and the page's script would change.
  auto preprocessor = DVAAdPreprocessor::initWithAdUnitID("native-unit");
  PreprocessorAnswer answer;
  preprocessor->preprocessNativeAdJSONCompletionHandler(
      R"({"ads":[{"type":"native","template_id":1,"headline":"Über & <b>","body":"b"}]})", answer.handler());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return answer.answered; }, 20s));
  // The streamed message is evaluated only when the assertion fails, which is just when `error`
  // holds a value, so dereferencing it here needs no check. The same pattern is used further down.
  ASSERT_FALSE(answer.error) << answer.error->localizedDescription.value_or("");
  ASSERT_TRUE(answer.configuration);
  // The configuration is read with the same two static functions of DVANativeAd for any format:
  // one picks the ad class from it, the other takes the first ad's own dictionary out of it.
  EXPECT_EQ(DVANativeAd::classFromAdConfigurationDictionary(*answer.configuration), kDVANativeArticleAdClass);
  auto ad = DVANativeAd::firstAdObjectInAdConfigurationDictionary(*answer.configuration);
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->at("headline"), Value("Über & <b>")) << "texts survive the round trip through the page";
  EXPECT_EQ(answer.slot, preprocessor->slot());
  EXPECT_EQ(host->requestsTo(kDVANativeAdsPagePath).size(), 1u);

  // An empty list is still an answer: what to make of it is the loader's business.
  auto second = DVAAdPreprocessor::initWithAdUnitID("native-unit");
  PreprocessorAnswer empty;
  // The page does get as far as answering here: the handler is called, with an error in place of
  // an ad. Waiting on `answered` and not on a configuration is what lets the refusal be seen.
  second->preprocessNativeAdJSONCompletionHandler(R"({"ads":[]})", empty.handler());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return empty.answered; }, 20s));
  EXPECT_TRUE(empty.error) << "our page refuses a response without an ad";
}

TEST_F(NativeRoadTest, APageErrorAndTextThatIsNoJSONEndInAnError) {
  auto preprocessor = DVAAdPreprocessor::initWithAdUnitID("native-unit");
  PreprocessorAnswer pageError;
  preprocessor->preprocessNativeAdJSONCompletionHandler(R"({"nothing":1})", pageError.handler());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return pageError.answered; }, 20s));
  ASSERT_TRUE(pageError.error);
  // The domain tells where a failure arose. What the page refuses comes under this public domain,
  // while the time-outs of the next test carry a private one with a code of their own.
  EXPECT_EQ(pageError.error->domain, "com.deviri.ads");
  EXPECT_EQ(pageError.error->code, kDVAErrorReceivedInvalidResponse);
  EXPECT_FALSE(pageError.slot);

  auto other = DVAAdPreprocessor::initWithAdUnitID("native-unit");
  PreprocessorAnswer notJSON;
  // Counted after the first preprocessor is done, since that one did load the page. The comparison
  // after the second call then shows that text which is no JSON is turned away before any page is
  // fetched.
  const auto pageLoads = host->requestsTo(kDVANativeAdsPagePath).size();
  other->preprocessNativeAdJSONCompletionHandler("not json", notJSON.handler());
  EXPECT_FALSE(notJSON.answered) << "answered on the main queue, not within the call";
  ASSERT_TRUE(dispatch::runMainUntil([&] { return notJSON.answered; }, 2s));
  EXPECT_TRUE(notJSON.error);
  EXPECT_FALSE(notJSON.configuration);
  EXPECT_EQ(host->requestsTo(kDVANativeAdsPagePath).size(), pageLoads) << "no page is loaded for it";
}

TEST_F(NativeRoadTest, APageThatNeverLoadsOrNeverAnswersEndsInTheTimeOutAndALateAnswerIsIgnored) {
  // The page's answer never comes: the server holds the page back well past the deadline.
  host->serve(kDVANativeAdsPagePath, {200, {}, "<html></html>", 20s});
  auto stuck = DVAAdPreprocessor::initWithAdUnitID("native-unit");
  // The numbers are spread so that only the deadline can explain the answer: it falls after 1
  // second, the test gives up after 10, and the server would send the page after 20.
  stuck->setDeadlineSeconds(1);
  PreprocessorAnswer never;
  stuck->preprocessNativeAdJSONCompletionHandler(R"({"ads":[]})", never.handler());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return never.answered; }, 10s));
  ASSERT_TRUE(never.error);
  EXPECT_EQ(never.error->domain, "com.deviri.ads.private");
  EXPECT_EQ(never.error->code, 2);
  EXPECT_EQ(never.error->localizedDescription, "Timed out waiting for jsLoaded or nativeAdPreProcess VMSGs.");

  // A page that loads but says nothing: the wait after loading ends it, and an answer that
  // comes later reaches nobody.
  host->serve(kDVANativeAdsPagePath, {200, {}, "<html><body>silent</body></html>", 0ms});
  auto silent = DVAAdPreprocessor::initWithAdUnitID("native-unit");
  // This is the second, separate wait, which starts once the page has loaded. The overall deadline
  // is left at its default, so an answer after about 0.3 seconds of silence comes from this one.
  silent->setPageAnswerSeconds(0.3);
  PreprocessorAnswer quiet;
  int answers = 0;
  // PreprocessorAnswer alone could not show a second call, as its flag would simply be set again.
  // The lambda counts first and then passes the three arguments on to a fresh handler of the same
  // struct.
  silent->preprocessNativeAdJSONCompletionHandler(R"({"ads":[]})", [&](const auto& c, const auto& s, const auto& e) {
    ++answers;
    quiet.handler()(c, s, e);
  });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return quiet.answered; }, 20s));
  ASSERT_TRUE(quiet.error);
  EXPECT_EQ(quiet.error->code, 2);
  // Imitates the page's late answer: the notification has the name a real one has and the slot's
  // ad view as its sender. An observer left behind after the time-out would match both and answer
  // a second time.
  foundation::NotificationCenter::defaultCenter().post(
      kDVANativeAdPreProcessNotification, silent->slot()->adView(), Dictionary{{"success", R"({"ads":[]})"}});
  dispatch::runMainUntil([] { return false; }, 50ms);
  EXPECT_EQ(answers, 1);
}

// A page that says "jsLoaded" 5,000 times in one task (then "burstDone"): the app is not
// dragged into a wait per message, the page is asked to preprocess once, and the preprocessor
// answers once.
TEST_F(NativeRoadTest, APageThatSaysItHasLoadedThousandsOfTimesAtOnceIsAskedOnce) {
  // The page stands in for the real one. Its preProcessJsonVmsg sends the response straight back
  // as the success value, URI-encoded so that JSON's quotes and ampersands survive in a URL.
  // "burstDone" goes out after the 5,000 messages and marks the end of the burst.
  host->serve(kDVANativeAdsPagePath, {200, {}, R"(<!DOCTYPE html><html><head><script>
      // Each frame goes as soon as it has asked: the engine keeps at most a thousand in a page.
      function send(message) {
        var frame = document.createElement("iframe");
        frame.style.display = "none";
        frame.src = "vmsg://" + message;
        document.body.appendChild(frame);
        frame.remove();
      }
      window.deviri = {vaza: {nativeAds: {preProcessJsonVmsg: function (response) {
        send("nativeAdPreProcess?success=" + encodeURIComponent(JSON.stringify(response)));
      }}}};
      window.addEventListener("load", function () {
        for (var i = 0; i < 5000; i++) send("jsLoaded");
        send("burstDone");
      });
    </script></head><body></body></html>)",
                                      0ms});
  auto preprocessor = DVAAdPreprocessor::initWithAdUnitID("native-unit");
  // Time enough for a loaded machine to take in the burst; what is tested is how often, not how soon.
  // The burst is one long task of the page's: its process is not taken for stuck meanwhile.
  webkit::detail::setUnansweringProcessBound(60s);
  // Puts the bound back when the test returns, by whichever way: a failed ASSERT leaves the
  // function early, and the 60 seconds would otherwise stay in force for the tests that run after
  // this one.
  struct Restore {
    ~Restore() { webkit::detail::setUnansweringProcessBound({}); }
  } restore;
  // The limits grow outwards: 30 seconds for the page's answer, 60 for the whole preprocessing, 90
  // for the test's own wait. If the burst goes wrong, the preprocessor's error is seen before the
  // test runs out of time.
  preprocessor->setPageAnswerSeconds(30);
  preprocessor->setDeadlineSeconds(60);
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Used as the sender filter for both observers, so messages from another web view do not count.
  // Both are added before preprocessing starts, or an early message could be missed.
  const void* adView = preprocessor->slot()->adView();
  bool burstDone = false;
  int pageAnswers = 0;
  auto done = center.addObserver(
      "burstDone", [&](const foundation::Notification&) { burstDone = true; }, adView);
  // Listens for the page's answer on its own, apart from the preprocessor. Every request to the
  // page brings one such notification, so asking twice would show here even if the completion
  // handler still ran just once.
  auto answered = center.addObserver(
      kDVANativeAdPreProcessNotification, [&](const foundation::Notification&) { ++pageAnswers; }, adView);
  PreprocessorAnswer answer;
  int answers = 0;
  preprocessor->preprocessNativeAdJSONCompletionHandler(
      R"({"ads":[{"type":"native","template_id":1,"headline":"h"}]})",
      [&](const auto& c, const auto& s, const auto& e) {
        ++answers;
        answer.handler()(c, s, e);
      });
  // The result is kept and asserted only after the observers are removed. An ASSERT at this point
  // would return with both still registered, and their lambdas refer to local variables of this
  // function.
  const bool finished = dispatch::runMainUntil([&] { return answer.answered && burstDone; }, 90s);
  dispatch::runMainUntil([] { return false; }, 300ms);  // room for a stray second answer
  center.removeObserver(done);
  center.removeObserver(answered);
  ASSERT_TRUE(finished) << "answered: " << answer.answered << ", burst done: " << burstDone;
  EXPECT_FALSE(answer.error) << answer.error->localizedDescription.value_or("");
  EXPECT_TRUE(answer.configuration);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(pageAnswers, 1) << "the page was asked once, for its first \"jsLoaded\"";
}

// ---- the ad loader ----

TEST_F(NativeRoadTest, AContentAdArrivesWithItsImagesAndItsClicksGoThroughThePage) {
  host->serve("/img/hero.png", {200, {{"Content-Type", "image/png"}}, testing::pngBytes(), 0ms});
  host->serve("/img/logo.png", {200, {{"Content-Type", "image/png"}}, testing::pngBytes(), 0ms});
  const std::string base = host->baseURL();
  answerWith(ads(Dictionary{
      {"type", "native"},
      {"template_id", std::int64_t{1}},
      {"headline", "Star Basket"},
      {"body", "Catch the stars"},
      {"images", Array{Dictionary{{"url", base + "/img/hero.png"}}}},
      {"secondary_image", Dictionary{{"url", base + "/img/logo.png"}}},
      {"attribution", Dictionary{{"text", "Ad"}}},
      {"tracking_urls_and_actions",
       Dictionary{{"deviri_click_tracking_url", base + "/vzs/track/click?n=1"},
                  {"click_actions", Array{Dictionary{{"url", base + "/landing"}}}}}}}));
  std::vector<nlohmann::json> trace;
  // Each trace line is one JSON object and is parsed on arrival. The sink refers to `trace` by
  // reference and is taken off with nullptr after the last expected line.
  DVAAdTraceSetSink([&](const std::string& line) { trace.push_back(nlohmann::json::parse(line)); });
  auto recorder = std::make_shared<Recorder>();
  auto adLoader = loader({"1"}, recorder);
  EXPECT_EQ(adLoader->frame(), (uikit::Rect{0, 0, 320, 50}));
  DVARequest request;
  adLoader->loadRequest(request);
  ASSERT_TRUE(waitFor(*recorder));
  ASSERT_TRUE(recorder->article) << (recorder->error ? recorder->error->localizedDescription().value_or("") : "");
  const auto& ad = recorder->article;
  EXPECT_EQ(ad->headline(), "Star Basket");
  ASSERT_EQ(ad->images().size(), 1u);
  EXPECT_TRUE(ad->images()[0]->image());
  EXPECT_TRUE(ad->logo()->image());
  EXPECT_EQ(ad->attribution()->text(), "Ad");
  EXPECT_EQ(ad->adUnitID(), "native-unit");
  // Once the ad is delivered the loader keeps neither it nor its preprocessor; from here on the
  // recorder's pointer is what holds the ad.
  EXPECT_TRUE(adLoader->nativeAds().empty());
  EXPECT_TRUE(adLoader->adPreprocessors().empty());
  ASSERT_EQ(trace.size(), 2u);
  // Compares the whole object, so a field added to the request line would fail the test. The
  // second line is checked by its "what" alone.
  EXPECT_EQ(trace[0], (nlohmann::json{{"event", "ad"}, {"format", "native"}, {"unit", "native-unit"}, {"what", "request"}}));
  EXPECT_EQ(trace[1]["what"], "received");
  // What the ad's page opens is traced as the native ad's.
  ASSERT_TRUE(ad->slot());
  EXPECT_EQ(ad->slot()->adTraceFormat(), "native");

  // The page got the native request: the content template.
  auto calls = host->decideCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto* sent = calls[0].parameters.get<Dictionary>();
  ASSERT_NE(sent, nullptr);
  // The loader's ad types become this parameter. With several they are joined by commas, as in the
  // "1,2" that the mediated tests see.
  EXPECT_EQ(sent->at("native_templates"), Value("1"));

  // A click is handed to the ad's native-ads page, which has it tracked and asks for the landing
  // page in the in-app browser. A click no press stands behind opens, pings and counts nothing.
  host->serve("/landing", {200, {}, "<p>landing</p>", 0ms});
  uikit::Window window({0, 0, 640, 480});
  window.setRootViewController(root);
  window.makeKeyAndVisible();
  brimvale::testing::CapturedLog log;
  const std::string refused =
      "<Deviri> Refused to open the in-app browser: the user has not clicked the ad in the last 10 seconds.";
  // Taken before the unpressed click so that the trace can be shown not to have grown. The refusal
  // in the log is the sign that the click has been dealt with; checking for "nothing happened" any
  // sooner would prove little.
  const auto beforeUnpressed = trace.size();
  ad->performClickOnViewAssetNameEnvironment(nullptr, "1001", std::nullopt);
  EXPECT_TRUE(dispatch::runMainUntil(
      [&] {
        // Running an empty block on the logging queue lets lines already queued there be written
        // before the captured log is read. Without it the search could keep running a step behind.
        DVALoggingQueue().sync([] {});
        auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), refused) != lines.end();
      },
      10s));
  EXPECT_TRUE(host->requestsTo("/landing").empty());
  EXPECT_TRUE(host->requestsTo("/vzs/track/click").empty());
  EXPECT_EQ(trace.size(), beforeUnpressed);

  // With the player's press on the ad (a tap on its container records one), the landing page
  // comes up in the in-app browser over the publisher's window, once.
  const auto before = trace.size();
  // The press is what the next click is held against. It has to be recorded before performClick,
  // and it is good for one click: the repeat further down neither opens nor tracks anything more.
  ad->recordPress(nullptr);
  ad->performClickOnViewAssetNameEnvironment(nullptr, "1001", std::nullopt);
  // Two new lines are due, "click" and "presented", and one request for the landing page. Waiting
  // for both covers the trace and the fetch arriving in either order.
  EXPECT_TRUE(dispatch::runMainUntil(
      [&] { return trace.size() >= before + 2 && host->requestsTo("/landing").size() == 1; }, 10s));
  dispatch::runMainUntil([] { return false; }, 300ms);  // room for a second open
  EXPECT_EQ(host->requestsTo("/landing").size(), 1u);
  // Reported again for the same press (a second view of the publisher's, say), it counts no more.
  ad->performClickOnViewAssetNameEnvironment(nullptr, "1001", std::nullopt);
  dispatch::runMainUntil([] { return false; }, 300ms);
  EXPECT_EQ(host->requestsTo("/landing").size(), 1u);
  EXPECT_EQ(host->requestsTo("/vzs/track/click").size(), 1u) << "the press's click is tracked once";
  auto* browser = DVAViewController::escapeTarget();
  ASSERT_NE(browser, nullptr);
  browser->relinquishScreenWithCompletion({});
  // The browser's "dismissed" line must be in before the screen events are called by hand below,
  // because the final comparison checks the order of all the lines.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return trace.back()["what"] == "dismissed"; }, 5s));

  // Every public event of the ad has its trace line: the clicks and what the press opened, one
  // impression however often it is recorded, and the screen events the ad's page causes.
  ad->recordImpression();
  ad->recordImpression();
  // These four calls make three trace lines, not four: will-dismiss and did-dismiss together give
  // one "dismissed".
  ad->slotWillPresentScreen(*ad->slot());
  ad->slotWillDismissScreen(*ad->slot());
  ad->slotDidDismissScreen(*ad->slot());
  ad->slotWillLeaveApplication(*ad->slot());
  // Nine in all: "request" and "received" from the load, then "click", "presented" and "dismissed"
  // from the press, then "impression", "presented", "dismissed" and "leave_app". The loop below
  // starts at index 2 to pass over the first two.
  dispatch::runMainUntil([&] { return trace.size() >= 9; }, 5s);
  DVAAdTraceSetSink(nullptr);
  std::vector<std::string> whats;
  for (std::size_t i = 2; i < trace.size(); ++i) {
    EXPECT_EQ(trace[i]["format"], "native") << trace[i];
    EXPECT_EQ(trace[i]["unit"], "native-unit") << trace[i];
    whats.push_back(trace[i]["what"]);
  }
  EXPECT_EQ(whats, (std::vector<std::string>{"click", "presented", "dismissed", "impression", "presented",
                                             "dismissed", "leave_app"}));
}

// A photograph-sized main image whose file is larger than its decoded bitmap: within the pixel
// cap, it loads whatever its byte count.
TEST_F(NativeRoadTest, AMainImageWithinThePixelCapLoadsWhateverItsByteCount) {
  // 2048 x 2048 pixels of four bytes are 16,777,216 bytes, and noise hardly compresses, so the
  // file comes out near 16 MiB. A plain-coloured picture of that size would shrink to a small file
  // and test nothing.
  const std::string noise = testing::noisePngBytes(2048, 2048);
  // Guards the test's own premise. If the generator ever yielded something compressible, the load
  // would still succeed and the test would pass without having tried a large file.
  ASSERT_GT(noise.size(), std::size_t{4} << 20) << "the picture is meant to be larger than 4 MiB";
  host->serve("/img/photo.png", {200, {{"Content-Type", "image/png"}}, noise, 0ms});
  answerWith(ads(Dictionary{{"type", "native"},
                            {"template_id", std::int64_t{1}},
                            {"headline", "Star Basket"},
                            {"body", "Catch the stars"},
                            {"images", Array{Dictionary{{"url", host->baseURL() + "/img/photo.png"}}}}}),
             "/native/photo");
  auto recorder = std::make_shared<Recorder>();
  auto adLoader = loader({"1"}, recorder);
  adLoader->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*recorder));
  ASSERT_TRUE(recorder->article) << (recorder->error ? recorder->error->localizedDescription().value_or("") : "");
  ASSERT_EQ(recorder->article->images().size(), 1u);
  const auto& image = recorder->article->images()[0]->image();
  ASSERT_TRUE(image);
  // The full size shows that the picture was neither scaled down nor swapped for a smaller one on
  // the way.
  EXPECT_DOUBLE_EQ(image->size().width, 2048.0);
  EXPECT_DOUBLE_EQ(image->size().height, 2048.0);
}

// A loopback server that answers every request with one body, sent in pieces with a pause between
// them, as a host that trickles its bytes does. It stops sending when the client goes.
class TrickleServer {
public:
  TrickleServer(std::string body, std::size_t piece, std::chrono::milliseconds pause)
      : body_(std::move(body)), piece_(piece), pause_(pause) {
    // The address is left with port 0, so the system picks a free port and test programs running
    // side by side do not collide.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // Reads back which port the system chose; baseURL() is built from it. It comes in network byte
    // order, hence ntohs.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is known. The thread uses the other
    // members, and they are all initialised before the constructor's body runs.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters. The flag is set first so that a send loop ends at its next check, then the
  // shutdown wakes a thread blocked in accept. The descriptor is closed only after the join, as
  // its number could otherwise be reused while the thread still refers to it.
  ~TrickleServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::size_t sentMost() const { return sentMost_; }

private:
  // Serves one client at a time from start to end; further connections wait in the listen queue.
  // The loop ends when accept fails, which is what shutting the listening socket down in the
  // destructor brings about.
  void run() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++requests_;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the request's headers; what was asked for does not
      // matter. If the client has gone, the loop stops and the failed send below ends this
      // connection.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // Content-Length announces the whole body at once, so the client knows the full size from
      // the start and has to wait for it. "Connection: close" fits a server that handles one
      // request per connection.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n";
      // With MSG_NOSIGNAL a client that has gone makes send fail; without it the SIGPIPE could end
      // the whole test program. A send that takes fewer bytes than offered is treated as a closed
      // connection too.
      bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      std::size_t sent = 0;
      while (open && !stop_ && sent < body_.size()) {
        // The last piece is cut to what is left: a body of 2.5 MiB in pieces of 1 MiB goes out as
        // 1, 1 and 0.5.
        const std::size_t size = std::min(piece_, body_.size() - sent);
        open = ::send(client, body_.data() + sent, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
        if (open) sent += size;
        // The largest amount sent for any one request, not a total. If one client took 3 MiB and
        // the next leaves after 1, it stays at 3 MiB. Only bytes of pieces sent in full are
        // counted.
        sentMost_ = std::max<std::size_t>(sentMost_, sent);
        std::this_thread::sleep_for(pause_);  // the trickle's pace, not a wait for anything
      }
      ::close(client);
    }
  }

  std::string body_;
  std::size_t piece_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // The flag and the two counters are shared between the serving thread and the test's thread with
  // no lock, so they are atomic. The members above them are set before the thread starts and are
  // only read by it.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> sentMost_{0};
};

// Builds one PNG chunk: the length of the data alone, the four-letter type, the data, then a CRC
// over type and data but not the length. A wrong CRC could make a decoder stop at the chunk and
// not read on, which would defeat the test.
std::string pngChunk(const std::string& type, const std::string& data) {
  // PNG numbers have their high byte first: 320 is 0x00000140 and becomes the bytes 00 00 01 40.
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  };
  std::uint32_t crc = 0xffffffffu;
  for (char c : type + data) {
    crc ^= static_cast<unsigned char>(c);
    // The usual bitwise CRC-32 with the reflected polynomial. 0 minus the low bit is all ones when
    // that bit is 1 and 0 when it is not, so the polynomial is mixed in only for a 1. The register
    // starts as all ones and is inverted when written out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(~crc);
}

// The most an image body may be (kDVANativeAdImageMaxBytes), as a PNG its decoder reads on and on:
// a 320 x 160 header, then private chunks it skips, and no image at the end.
std::string pngOfPrivateChunks(std::size_t total) {
  // Reads as width 0x140 = 320, height 0xa0 = 160, 8 bits a channel, colour type 6 (RGB with
  // alpha), then compression, filter and interlace methods of 0. The length of 13 is given because
  // a string literal would otherwise end at its first zero byte.
  std::string ihdr = std::string("\x00\x00\x01\x40\x00\x00\x00\xa0\x08\x06\x00\x00\x00", 13);
  std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
  // The lower-case first letter marks the chunk as one a decoder may ignore, and the lower-case
  // second as private. With 1 MiB of data and 12 bytes around it, each filler is 1,048,588 bytes
  // long.
  const std::string filler = pngChunk("prVt", std::string(1 << 20, 'p'));
  while (body.size() + filler.size() <= total) body += filler;
  // Pads to exactly `total` with bytes that form no chunk, once another whole filler no longer
  // fits. `total` must be at least 33, the 8 bytes of signature and the 25 of the IHDR chunk, or
  // the subtraction would wrap around.
  body += std::string(total - body.size(), 'p');
  return body;
}

// A publisher's program loading native ads whose main picture would take its decoder far past its
// memory (or is a body trickled to the cap): the program's own peak stays within 100 MiB of the
// same ad with a 320 x 160 PNG, the ad loads without that picture or fails, and another ad, whose
// picture comes from another host, loads meanwhile.
TEST_F(NativeRoadTest, APictureThatTakesItsDecoderPastItsLimitsCostsTheProgramNothingAndHoldsUpNoOtherAd) {
  brimvale::testing::LoopbackHttpServer pictures, otherHost;
  otherHost.on("/other.png", {200, "image/png", testing::pngBytes(64, 64), 0ms, {}});
  std::string otherBase = otherHost.baseURL();
  // Swaps the nine characters of the numeric address for a name that leads to the same machine.
  // The second picture's URL then differs from the first server's in host name as well as in port,
  // so it counts as another host.
  otherBase.replace(otherBase.find("127.0.0.1"), 9, "localhost");
  // A piece of 1 MiB and then a pause of 40 ms make at most 25 MiB a second, so 10 MiB take 0.4
  // seconds or more. That is slow enough for the other ad to load in between.
  TrickleServer trickle(pngOfPrivateChunks(kDVANativeAdImageMaxBytes), 1 << 20, 40ms);
  struct Row {
    std::string name;
    std::string url;  // the main picture
    // Empty for the trickled picture, which has a server of its own. Further down an empty string
    // is how the loop recognises that row, so a row served by `pictures` must have bytes.
    std::string bytes;
  };
  // The plain PNG has to stay first: its memory growth becomes the baseline that every later row
  // is held against. Its exact name is also compared below to choose the checks that demand a
  // loaded picture.
  const std::vector<Row> rows = {
      {"a 320 x 160 png", pictures.baseURL() + "/plain.png", testing::pngBytes(320, 160)},
      {"an animated webp with a canvas after its end", pictures.baseURL() + "/after-end.webp", testing::webpWithCanvasAfterItsEnd()},
      {"an animated webp with frames in a frame", pictures.baseURL() + "/nested.webp", testing::webpWithNestedFrames()},
      {"a gif with an empty first sub-block", pictures.baseURL() + "/empty-block.gif", testing::gifWithEmptyFirstSubBlock()},
      {"a body trickled to the cap", trickle.baseURL() + "/trickle.png", ""},
  };
  std::optional<std::uint64_t> plainPeak;
  int served = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The path is the URL's last part, such as "/plain.png". Every picture is announced as
    // image/png whatever its real format, so the header gives no hint of what the bytes are.
    if (!row.bytes.empty()) pictures.on(row.url.substr(row.url.rfind('/')), {200, "image/png", row.bytes, 0ms, {}});
    // Made anew for each row and before anything is requested, so the growth read at the end
    // covers both of the row's ads.
    brimvale::testing::PeakMemory peak;
    answerWith(ads(Dictionary{{"type", "native"},
                              {"template_id", std::int64_t{1}},
                              {"headline", "h"},
                              {"body", "b"},
                              {"images", Array{Dictionary{{"url", row.url}}}}}),
               "/native/row" + std::to_string(++served));
    auto first = std::make_shared<Recorder>();
    // The picture server keeps its list of requests from row to row. Only growth beyond this count
    // shows that this row's picture has been asked for.
    const std::size_t picturesBefore = pictures.requests().size();
    loader({"1"}, first)->loadRequest(DVARequest());
    // Once its picture is on its way (so that its ad request has had its answer, and the next one
    // goes to the other ad), another ad asks for its own from another host.
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
          return row.bytes.empty() ? trickle.requests() > 0 && trickle.sentMost() > 0
                                   : pictures.requests().size() > picturesBefore;
        },
        20s));
    answerWith(ads(Dictionary{{"type", "native"},
                              {"template_id", std::int64_t{1}},
                              {"headline", "other"},
                              {"body", "b"},
                              {"images", Array{Dictionary{{"url", otherBase + "/other.png"}}}}}),
               "/native/other" + std::to_string(served));
    auto other = std::make_shared<Recorder>();
    loader({"1"}, other)->loadRequest(DVARequest());
    ASSERT_TRUE(waitFor(*other, 60s));
    ASSERT_TRUE(other->article) << (other->error ? other->error->localizedDescription().value_or("") : "");
    ASSERT_EQ(other->article->images().size(), 1u)
        << "its picture failed; the other host had " << otherHost.requests().size() << " requests";
    EXPECT_TRUE(other->article->images()[0]->image());
    if (row.bytes.empty()) {
      // This gives the order its proof: the other ad has been delivered with its picture while the
      // first one is still waiting for its bytes, so one slow picture does not block the next
      // load.
      EXPECT_EQ(first->calls, 0) << "the trickle was still on its way";
    }
    ASSERT_TRUE(waitFor(*first, 90s));
    if (row.name == "a 320 x 160 png") {
      ASSERT_TRUE(first->article);
      ASSERT_TRUE(first->article->images().at(0)->image());
    } else if (first->article) {
      // The ad may come without the heavy picture or with an entry for it that has no bitmap. What
      // must not happen is a decoded image under this row's URL.
      for (const auto& image : first->article->images()) EXPECT_FALSE(image->imageURL() == row.url && image->image());
    } else {
      // With no article there has to be an error: the load may fail, but it may not end without
      // saying so.
      EXPECT_TRUE(first->error);
    }
    auto growth = peak.growth();
    ASSERT_TRUE(growth) << "the kernel's peak memory cannot be read here";
    std::printf("[ %s ] the program's peak grew by %llu MiB\n", row.name.c_str(),
                static_cast<unsigned long long>(*growth >> 20));
    // The first row fills in the baseline and is not judged itself. Each later one may exceed it
    // by less than 100 << 20 = 104,857,600 bytes: after a baseline of 30 MiB, a growth of 129 MiB
    // passes and one of 130 fails.
    if (!plainPeak) {
      plainPeak = growth;
    } else {
      EXPECT_LT(*growth, *plainPeak + (100u << 20));
    }
    // From now on this path answers 404 with an empty body, so a late repeat of the request cannot
    // bring the heavy picture into the next row's measurement.
    pictures.on(row.url.substr(row.url.rfind('/')), {404, "text/plain", "", 0ms, {}});
  }
}

TEST_F(NativeRoadTest, AnAppInstallAdAndACustomTemplateAdEachReachTheirOwnDelegateCall) {
  const std::string base = host->baseURL();
  host->serve("/img/icon.png", {200, {{"Content-Type", "image/png"}}, testing::pngBytes(), 0ms});
  // The template id is a string here and an integer in the other responses; the loader has to
  // recognise both forms.
  answerWith(ads(Dictionary{{"type", "native"},
                            {"template_id", "2"},
                            {"headline", "Get it"},
                            {"call_to_action", "Install"},
                            {"rating", 4.5},
                            {"app_icon", Dictionary{{"url", base + "/img/icon.png"}}}}),
             "/native/store");
  auto recorder = std::make_shared<Recorder>();
  auto storeLoader = loader({"1", "2"}, recorder);
  storeLoader->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*recorder));
  ASSERT_TRUE(recorder->store);
  EXPECT_EQ(recorder->store->callToAction(), "Install");
  EXPECT_EQ(recorder->store->starRating(), 4.5);
  EXPECT_TRUE(recorder->store->icon()->image());

  // The custom template id is an integer in the response while the recorder asked for it as the
  // string "10104090". The two have to be taken as the same id, or the ad would be refused as one
  // nobody asked for.
  answerWith(ads(Dictionary{{"type", "native"},
                            {"template_id", std::int64_t{3}},
                            {"custom_template_id", std::int64_t{10104090}},
                            {"custom_assets", Array{Dictionary{{"name", "title"}, {"type", "string"}, {"string_value", "Hi"}}}}}),
             "/native/custom");
  auto customRecorder = std::make_shared<Recorder>();
  auto customLoader = loader({"3"}, customRecorder);
  brimvale::testing::CapturedLog log;
  // Added before the load, as the ids are asked of the delegate for the request. An id that is no
  // number earns a warning in the log and is still sent: it stands last in the list expected
  // below.
  customRecorder->templateIDs.emplace_back("abc");
  customLoader->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*customRecorder));
  ASSERT_TRUE(customRecorder->custom);
  EXPECT_EQ(customRecorder->custom->stringForKey("title"), "Hi");
  auto calls = host->decideCalls();
  // One ad request for each loader, in the order they were loaded, so index 1 belongs to the
  // custom-template one. That order holds because the first load was waited for.
  ASSERT_EQ(calls.size(), 2u);
  const auto* sent = calls[1].parameters.get<Dictionary>();
  EXPECT_EQ(sent->at("native_templates"), Value("3"));
  EXPECT_EQ(sent->at("native_custom_templates"), Value("10104090,42,abc"));
  EXPECT_TRUE(dispatch::runMainUntil([&] {
    for (const auto& line : log.lines())
      if (line.find("Received non-numeric custom template ID. The template ID may be invalid: abc") != std::string::npos)
        return true;
    return false;
  },
                                     5s));
}

TEST_F(NativeRoadTest, FailuresReachTheDelegateWithTheirCodes) {
  // An app-install response for a content-only loader.
  answerWith(ads(Dictionary{{"type", "native"}, {"template_id", std::int64_t{2}}, {"headline", "h"}, {"call_to_action", "c"}, {"app_icon", Dictionary{{"url", host->baseURL() + "/i.png"}}}}),
             "/native/unwanted");
  auto unwanted = std::make_shared<Recorder>();
  loader({"1"}, unwanted)->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*unwanted));
  ASSERT_TRUE(unwanted->error);
  // The response itself is a well-formed app-install ad. It fails because the loader asked for
  // type 1 alone and an ad of type 2 has no delegate call to go to.
  EXPECT_EQ(unwanted->error->code(), kDVAErrorReceivedInvalidResponse);

  // The page's reason travels inside the public error.
  answerWith(Dictionary{{"nothing", std::int64_t{1}}}, "/native/broken");
  auto broken = std::make_shared<Recorder>();
  loader({"1"}, broken)->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*broken));
  ASSERT_TRUE(broken->error);
  EXPECT_EQ(broken->error->code(), kDVAErrorReceivedInvalidResponse);
  ASSERT_TRUE(broken->error->underlyingError());
  EXPECT_EQ(broken->error->underlyingError()->code, kDVAErrorReceivedInvalidResponse);

  // A custom template the delegate did not ask for.
  answerWith(ads(Dictionary{{"type", "native"}, {"template_id", std::int64_t{3}}, {"custom_template_id", "999"}}),
             "/native/other-template");
  auto notAsked = std::make_shared<Recorder>();
  loader({"3"}, notAsked)->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*notAsked));
  ASSERT_TRUE(notAsked->error);
  // The recorder asks for 10104090 and 42, so 999 is refused although the loader does want custom
  // templates.
  EXPECT_EQ(notAsked->error->code(), kDVAErrorReceivedInvalidResponse);

  // A required asset that fails: code 11, and the ad leaves the loader.
  answerWith(ads(Dictionary{{"type", "native"}, {"template_id", std::int64_t{2}}, {"headline", "h"}, {"call_to_action", "c"}, {"app_icon", Dictionary{{"url", host->baseURL() + "/gone.png"}}}}),
             "/native/no-icon");
  // Nothing is served at /gone.png, so the icon cannot load. An app-install ad needs its icon,
  // which makes this a failure of the whole ad; the public error wraps the asset's own one.
  auto noIcon = std::make_shared<Recorder>();
  auto failing = loader({"2"}, noIcon);
  failing->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*noIcon));
  ASSERT_TRUE(noIcon->error);
  EXPECT_EQ(noIcon->error->code(), kDVAErrorInternalError);
  EXPECT_EQ(noIcon->error->localizedDescription(), "Error loading native ad assets.");
  ASSERT_TRUE(noIcon->error->underlyingError());
  EXPECT_EQ(noIcon->error->underlyingError()->localizedDescription, "Failed to load a required asset.");
  EXPECT_TRUE(failing->nativeAds().empty());

  // No fill from the host.
  host->answerNext(TestAdHost::Answer::url(host->baseURL() + "/vzs/creative?format=native&templates=1"));
  auto noFill = std::make_shared<Recorder>();
  loader({"1"}, noFill)->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*noFill));
  ASSERT_TRUE(noFill->error);
  EXPECT_EQ(noFill->error->code(), kDVAErrorNoFill);
}

TEST_F(NativeRoadTest, LoadersGivenOneCorrelatorOptionSendItsNumber) {
  // One option object goes to two loaders, so both requests should carry the same number. The
  // third loader gets no option and shows that the number does not appear by itself.
  auto correlator = std::make_shared<DVACorrelator>();
  auto option = std::make_shared<DVACorrelatorAdLoaderOptions>();
  option->setCorrelator(correlator);
  // Every request is turned down, since the test looks only at what was sent. The refusal still
  // reaches each recorder as a failure, and that is what ends the waits.
  host->answerAll([](const TestAdHost::DecideCall&) { return TestAdHost::Answer::invalid("no fill here"); });
  auto one = std::make_shared<Recorder>(), two = std::make_shared<Recorder>(), plain = std::make_shared<Recorder>();
  loader({"1"}, one, {option})->loadRequest(DVARequest());
  // Each load is finished before the next begins, so the host's list of calls has a fixed order:
  // index 0 and 1 for the loaders with the option, index 2 for the plain one.
  ASSERT_TRUE(waitFor(*one));
  loader({"1"}, two, {option})->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*two));
  loader({"1"}, plain)->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*plain));

  auto calls = host->decideCalls();
  ASSERT_EQ(calls.size(), 3u);
  const Value expected(static_cast<std::int64_t>(correlator->correlationID()));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* p = calls[i].parameters.get<Dictionary>();
    ASSERT_NE(p, nullptr);
    // A missing parameter is compared as an empty Value, so the check fails with a readable
    // message and at() does not throw.
    EXPECT_EQ(p->count("correlation_id") ? p->at("correlation_id") : Value(), expected) << "loader " << i;
  }
  const auto* p = calls[2].parameters.get<Dictionary>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->count("correlation_id"), 0u) << "a loader without the option has no correlator";
}

TEST_F(NativeRoadTest, ALoaderWithoutAdTypesAnswersAtOnceAndADelegateMustAdoptEveryWantedFormat) {
  auto recorder = std::make_shared<Recorder>();
  // An empty list and a list with only an unknown type come to the same thing: "9" is dropped, no
  // type is left and no configuration is made.
  for (const auto& types : std::vector<std::vector<std::string>>{{}, {"9"}}) {
    auto empty = loader(types, recorder);
    EXPECT_FALSE(empty->adLoaderConfiguration());
    // The recorder is shared by both rounds, so the count is cleared just before the load;
    // otherwise the second wait would end on the first round's failure.
    recorder->calls = 0;
    empty->loadRequest(DVARequest());
    ASSERT_TRUE(waitFor(*recorder, 2s));
    EXPECT_EQ(recorder->error->code(), kDVAErrorInvalidRequest);
    EXPECT_EQ(recorder->error->localizedDescription(), "Must specify at least one ad type.");
  }
  EXPECT_TRUE(host->decideCalls().empty()) << "nothing was requested";

  brimvale::testing::CapturedLog log;
  auto partial = std::make_shared<ArticleOnly>();
  auto both = loader({"1", "2"}, partial);
  // The delegate lacks one of the two wanted interfaces and is refused as a whole: it does not
  // stay on for the article ads it could take. The log names the missing interface, and a delegate
  // that adopts both is accepted afterwards.
  EXPECT_FALSE(both->delegate());
  const std::string expected =
      "Delegate does not conform to the required protocol, DVANativeStoreAdLoaderDelegate. Add "
      "DVANativeStoreAdLoaderDelegate to brimvale::ads::(anonymous namespace)::ArticleOnly's protocol list.";
  EXPECT_TRUE(dispatch::runMainUntil([&] {
    for (const auto& line : log.lines())
      if (line.find(expected) != std::string::npos) return true;
    return false;
  },
                                     5s));
  both->setDelegate(recorder);
  EXPECT_EQ(both->delegate(), recorder);
}

TEST_F(NativeRoadTest, TheDemoBundlesHouseNativeAdLoadsWithNoOutsideService) {
  // Replaces the host from SetUp with one that reads the bundle's ads directory. No answer is
  // queued in this test, so the host picks the ad from that directory by itself.
  start(std::make_unique<TestAdHost>(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "bundle" / "ads"));
  auto recorder = std::make_shared<Recorder>();
  loader({"1", "2"}, recorder)->loadRequest(DVARequest());
  ASSERT_TRUE(waitFor(*recorder));
  ASSERT_TRUE(recorder->article) << (recorder->error ? recorder->error->localizedDescription().value_or("") : "");
  EXPECT_EQ(recorder->article->headline(), "Star Basket");
  EXPECT_TRUE(recorder->article->logo() && recorder->article->logo()->image());
}

// ---- mediated native ads: a mediation response to the loader, served by fake networks ----

using testing::FakeNativeAdapter;
using testing::FakeNativeBehaviour;
using testing::FakeNetworkArticleAd;

class MediatedNativeRoadTest : public NativeRoadTest {
protected:
  void SetUp() override {
    // The base fixture goes first, because it provides the host and the environment that the
    // mediated loads use.
    NativeRoadTest::SetUp();
    DVAMInstallMediation();
    const std::vector<DVAMAdapterClass> classes = {
        FakeNativeAdapter::adapterClass("FakeNativeArticle", FakeNativeBehaviour::Article),
        FakeNativeAdapter::adapterClass("FakeNativeStore", FakeNativeBehaviour::Store),
        FakeNativeAdapter::adapterClass("FakeNativeBoth", FakeNativeBehaviour::Both),
        FakeNativeAdapter::adapterClass("FakeNativeFail", FakeNativeBehaviour::Fail),
        FakeNativeAdapter::adapterClass("FakeNativeWithoutBody", FakeNativeBehaviour::ArticleWithoutBody),
        FakeNativeAdapter::adapterClass("FakeNativeCountsClicks", FakeNativeBehaviour::Article, true),
    };
    for (const auto& c : classes) {
      // The registry is shared by the whole program, so each name is remembered for TearDown to
      // take out again. A test that registers a further adapter has to add its name here as well.
      names.push_back(c.name);
      DVAMAdapterRegistry::sharedInstance().registerAdapterClass(c);
    }
    // The fake adapters keep what they were asked and what they delivered in static state, which
    // would otherwise carry over from the test before.
    FakeNativeAdapter::reset();
  }
  void TearDown() override {
    // The loaders are released by the base fixture before the adapter classes are taken out of the
    // registry, so no load is under way when they go.
    NativeRoadTest::TearDown();
    for (const auto& name : names) DVAMAdapterRegistry::sharedInstance().unregisterAdapterClass(name);
  }

  // The next ad request is answered with a mediation response naming these networks in order
  // (each with `credentials`, when given).
  void answerWithNetworks(const std::vector<std::string>& adapters, const Dictionary& credentials = {}) {
    // The order of the entries is the order in which the networks are tried, and each entry names
    // a single adapter. Its "data" key is left out altogether when no credentials are given.
    Array networks;
    for (const auto& adapter : adapters) {
      Dictionary network{{"id", adapter}, {"adapters", Array{Value(adapter)}}};
      if (!credentials.empty()) network["data"] = credentials;
      networks.emplace_back(std::move(network));
    }
    Dictionary response{{"ad_type", "banner"}, {"ad_networks", networks}};
    const std::string path = "/mediation/" + std::to_string(++responses);
    // This header makes the loader treat the body as a list of networks to try and not as an ad.
    // The counter gives every response a path of its own, so two loads in a test do not share one.
    host->serve(path, {200, {{"Content-Type", "application/json"}, {"x-vaza-mediation", "1"}}, nlohmann::json(Value(response)).dump(), 0ms});
    host->answerNext(TestAdHost::Answer::url(host->baseURL() + path));
  }
  std::shared_ptr<Recorder> load(const std::vector<std::string>& adapters) {
    auto recorder = std::make_shared<Recorder>();
    answerWithNetworks(adapters);
    loader({"1", "2"}, recorder)->loadRequest(DVARequest());
    return recorder;
  }
  std::size_t pingsTo(const std::string& path) { return host->requestsTo(path).size(); }

  std::vector<std::string> names;
  int responses = 0;
};

TEST_F(MediatedNativeRoadTest, ContentAndAppInstallAdsComeFromTheNetworksOwnAd) {
  struct Case {
    std::string adapter;
    bool store;
  };
  // An ad of both formats is taken as an app-install ad.
  for (const auto& c : std::vector<Case>{{"FakeNativeArticle", false}, {"FakeNativeStore", true}, {"FakeNativeBoth", true}}) {
    SCOPED_TRACE(c.adapter);
    // The cases run in one test body, so the fakes are cleared each time. Without this, asked()
    // would still hold the entries of the case before.
    FakeNativeAdapter::reset();
    auto recorder = load({c.adapter});
    ASSERT_TRUE(waitFor(*recorder));
    ASSERT_EQ(recorder->calls, 1);
    ASSERT_FALSE(recorder->error) << recorder->error->localizedDescription().value_or("");
    EXPECT_EQ(FakeNativeAdapter::asked(), (std::vector<std::string>{"1,2"})) << "the network is asked for the loader's types";
    // Points at the common base of whichever ad arrived, so the checks that hold for both formats
    // are written once, after the branches.
    std::shared_ptr<DVANativeAd> ad;
    if (c.store) {
      ASSERT_TRUE(recorder->store);
      ad = recorder->store;
      EXPECT_EQ(recorder->store->headline(), "Network headline");
      EXPECT_EQ(recorder->store->callToAction(), "Open");
      EXPECT_EQ(recorder->store->starRating(), 4.0);
      EXPECT_EQ(recorder->store->price(), "Free");
      ASSERT_TRUE(recorder->store->icon());
      EXPECT_TRUE(recorder->store->icon()->image()) << "the network's bitmap";
    } else {
      ASSERT_TRUE(recorder->article);
      ad = recorder->article;
      EXPECT_EQ(recorder->article->headline(), "Network headline");
      EXPECT_EQ(recorder->article->body(), "Network body");
      EXPECT_EQ(recorder->article->advertiser(), "Network Co");
      EXPECT_FALSE(recorder->article->logo()) << "a content ad without a logo loads all the same";
      ASSERT_EQ(recorder->article->images().size(), 1u);
      EXPECT_FALSE(recorder->article->images()[0]->image()) << "the network's images are shown as given, not loaded";
      EXPECT_EQ(recorder->article->overlayView(), nullptr);
    }
    EXPECT_EQ(ad->adNetworkClassName(), c.adapter);
    EXPECT_EQ(ad->adUnitID(), "native-unit");
    ASSERT_TRUE(ad->extraAssets());
    EXPECT_EQ(ad->extraAssets()->at("network_extra"), Value("x"));
    ASSERT_TRUE(ad->mediatedNativeAd());
    // The ad wraps the very object the fake network delivered and not a copy, so events reported
    // on it reach that network's own delegate.
    EXPECT_EQ(ad->mediatedNativeAd()->ad, FakeNativeAdapter::delivered());
    // A network's ad does not go through the native-ads page, so there is no configuration
    // dictionary to keep.
    EXPECT_EQ(ad->adConfiguration(), std::nullopt);

    // The publisher's impression reaches the network and the mediation host, once.
    auto network = std::dynamic_pointer_cast<testing::FakeNetworkAdFields>(FakeNativeAdapter::delivered());
    ASSERT_TRUE(network);
    // The host lives through all three cases and its requests add up, so the count is taken before
    // and only the difference is judged.
    const auto impressions = pingsTo("/imp");
    ad->recordImpression();
    ad->recordImpression();
    EXPECT_EQ(network->delegate_->count("impression"), 1u);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return pingsTo("/imp") > impressions; }, 5s));
    dispatch::runMainUntil([] { return false; }, 100ms);
    EXPECT_EQ(pingsTo("/imp"), impressions + 1);
  }
}

TEST_F(MediatedNativeRoadTest, AFailedNetworkOrAnUnusableAdHandsOverToTheNextAndNoneLeftIsNoFill) {
  // The chain ends in a success so that both ways of failing are passed on the way: a network that
  // reports failure, and one whose content ad lacks its body and is refused after delivery.
  auto filled = load({"FakeNativeFail", "FakeNativeWithoutBody", "FakeNativeArticle"});
  ASSERT_TRUE(waitFor(*filled));
  ASSERT_TRUE(filled->article) << (filled->error ? filled->error->localizedDescription().value_or("") : "");
  EXPECT_EQ(filled->article->adNetworkClassName(), "FakeNativeArticle");
  EXPECT_EQ(FakeNativeAdapter::asked().size(), 3u) << "each network was asked in turn";

  auto empty = load({"FakeNativeFail", "FakeNativeWithoutBody"});
  ASSERT_TRUE(waitFor(*empty));
  // Two networks failed, but the publisher hears of it once, when none is left. Failures along the
  // way are not reported one by one.
  EXPECT_EQ(empty->calls, 1);
  ASSERT_TRUE(empty->error);
  EXPECT_EQ(empty->error->code(), kDVAErrorMediationNoFill);
  EXPECT_FALSE(empty->article);
  EXPECT_TRUE(dispatch::runMainUntil([&] { return pingsTo("/nofill") >= 1; }, 5s));
}

// Records the screen events it hears and whether each came on the main thread.
struct ScreenEvents : DVANativeAdDelegate {
  std::vector<std::string> events;
  bool allOnMain = true;
  void note(const char* event) {
    // Once false it stays false, so a single event on another thread is still visible after all
    // the later ones.
    allOnMain = allOnMain && dispatch::isMainThread();
    events.push_back(event);
  }
  void nativeAdWillPresentScreen(DVANativeAd&) override { note("will-present"); }
  void nativeAdWillDismissScreen(DVANativeAd&) override { note("will-dismiss"); }
  void nativeAdDidDismissScreen(DVANativeAd&) override { note("did-dismiss"); }
  void nativeAdWillLeaveApplication(DVANativeAd&) override { note("will-leave"); }
};

TEST_F(MediatedNativeRoadTest, ScreenEventsANetworkPostsOnItsThreadReachThePublisherOnTheMainThread) {
  auto recorder = load({"FakeNativeCountsClicks"});
  ASSERT_TRUE(waitFor(*recorder));
  ASSERT_TRUE(recorder->article);
  auto events = std::make_shared<ScreenEvents>();
  recorder->article->setDelegate(events);
  // A strong reference of the test's own: the network's object has to outlive the publisher's ad
  // so that it can still post events at the end.
  auto network = FakeNativeAdapter::delivered();
  auto other = std::make_shared<FakeNetworkArticleAd>();
  const auto clicks = pingsTo("/clk");
  std::vector<std::string> traced;
  // Lines of other formats are dropped here, so the list compared below holds just what was traced
  // for the native ad.
  DVAAdTraceSetSink([&](const std::string& line) {
    auto json = nlohmann::json::parse(line);
    if (json["format"] == "native") traced.push_back(json["what"]);
  });

  std::thread thread([network, other] {
    using Source = DVAMediatedNativeAdNotificationSource;
    Source::mediatedNativeAdWillPresentScreen(*other);  // another network's ad: not ours
    Source::mediatedNativeAdWillPresentScreen(*network);
    Source::mediatedNativeAdDidRecordClick(*network);
    Source::mediatedNativeAdWillDismissScreen(*network);
    Source::mediatedNativeAdDidDismissScreen(*network);
    Source::mediatedNativeAdWillLeaveApplication(*network);
  });
  // The main loop does not run while the test waits here, so events meant for the main thread can
  // only arrive in the wait that follows. That makes `allOnMain` a real check of the hand-over
  // between threads.
  thread.join();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return events->events.size() >= 4; }, 5s));
  dispatch::runMainUntil([] { return false; }, 50ms);
  // Four events from six calls: the one posted for the other ad is left out, and the click is no
  // screen event. The order of posting is kept across the threads.
  EXPECT_EQ(events->events, (std::vector<std::string>{"will-present", "will-dismiss", "did-dismiss", "will-leave"}));
  EXPECT_TRUE(events->allOnMain);
  DVAAdTraceSetSink(nullptr);
  EXPECT_EQ(traced, (std::vector<std::string>{"presented", "dismissed", "leave_app"})) << "the network's screen events are traced too";
  // This network counts its own clicks: its click is the one that counts, once.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return pingsTo("/clk") > clicks; }, 5s));

  // Once the ad is gone, what the network still posts reaches nobody.
  std::weak_ptr<DVANativeArticleAd> gone = recorder->article;
  // The recorder and the loaders hold the last strong references. That the ad is gone at once
  // shows that neither its observers nor the network's object keep it alive.
  recorder->article.reset();
  loaders.clear();
  ASSERT_TRUE(gone.expired());
  std::thread late([network] { DVAMediatedNativeAdNotificationSource::mediatedNativeAdWillLeaveApplication(*network); });
  late.join();
  dispatch::runMainUntil([] { return false; }, 50ms);
  EXPECT_EQ(events->events.size(), 4u);
}

// Taps the first-party adapter's own ad loader: records what it delivers, then hands it on to the
// adapter as the loader would.
struct LoaderTap : DVANativeArticleAdLoaderDelegate, DVANativeStoreAdLoaderDelegate {
  // Weak, so the tap does not lengthen the adapter's life. If the adapter is gone by the time an
  // answer comes, the ad is recorded but handed to nobody.
  std::weak_ptr<DVAMAdapterDeviriDaRazAds> adapter;
  // Holds the ad strongly for the comparison of pointers later on, and so has to be reset before
  // the test can expect the ad to go.
  std::shared_ptr<DVANativeAd> delivered;
  void adLoaderDidReceiveNativeArticleAd(DVAAdLoader& loader, const std::shared_ptr<DVANativeArticleAd>& ad) override {
    delivered = ad;
    if (auto a = adapter.lock()) a->adLoaderDidReceiveNativeArticleAd(loader, ad);
  }
  void adLoaderDidReceiveNativeStoreAd(DVAAdLoader& loader, const std::shared_ptr<DVANativeStoreAd>& ad) override {
    delivered = ad;
    if (auto a = adapter.lock()) a->adLoaderDidReceiveNativeStoreAd(loader, ad);
  }
  void adLoaderDidFailToReceiveAdWithError(DVAAdLoader& loader, const DVARequestError& error) override {
    if (auto a = adapter.lock()) a->adLoaderDidFailToReceiveAdWithError(loader, error);
  }
};

TEST_F(MediatedNativeRoadTest, OurOwnNativeAdServedThroughTheFirstPartyAdapterIsTheOneThePublisherGets) {
  std::weak_ptr<DVAMAdapterDeviriDaRazAds> made;
  DVAMAdapterClass ours(kDVAMAdapterDeviriDaRazAds);
  ours.makeAdapter = [this, &made](std::weak_ptr<DVAMAdNetworkConnector> connector) {
    // Gives the adapter the fixture's environment, so its own ad request goes to the test host
    // through the same core page. `made` lets the test find the adapter without keeping it alive.
    auto adapter = DVAMAdapterDeviriDaRazAds::initWithDVAMAdNetworkConnector(std::move(connector), environment);
    made = adapter;
    return adapter;
  };
  DVAMAdapterRegistry::sharedInstance().registerAdapterClass(ours);
  names.push_back(ours.name);

  // The mediation response names our adapter; the request it then makes gets our native ad.
  const std::string base = host->baseURL();
  host->serve("/img/hero.png", {200, {{"Content-Type", "image/png"}}, testing::pngBytes(), 0ms});
  // Two answers are queued and their order counts: the publisher's request takes the list of
  // networks, and the request our adapter then makes takes the native ad.
  answerWithNetworks({kDVAMAdapterDeviriDaRazAds}, Dictionary{{"pubid", "first-party-unit"}});
  answerWith(ads(Dictionary{
      {"type", "native"},
      {"template_id", std::int64_t{1}},
      {"headline", "Our headline"},
      {"body", "Our body"},
      {"images", Array{Dictionary{{"url", base + "/img/hero.png"}}}},
      {"attribution", Dictionary{{"text", "Ad"}}},
      {"tracking_urls_and_actions", Dictionary{{"impression_tracking_urls", Array{Value(base + "/vzs/track/imp")}}}}}));
  auto recorder = std::make_shared<Recorder>();
  loader({"1", "2"}, recorder)->loadRequest(DVARequest());

  auto tap = std::make_shared<LoaderTap>();
  bool tapped = false;
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        auto adapter = made.lock();
        // The adapter and its loader come into being while the main loop runs, so the condition
        // looks for them on every turn and steps in once. If the ad came first, `delivered` would
        // stay null and the comparison of pointers would fail.
        if (!tapped && adapter && adapter->adLoader()) {
          // Set before the tap becomes the delegate, so that no delivery can find it without an
          // adapter to pass the ad on to.
          tap->adapter = adapter;
          adapter->adLoader()->setDelegate(tap);
          tapped = true;
        }
        return recorder->calls > 0;
      },
      20s));
  ASSERT_TRUE(tapped);
  ASSERT_EQ(recorder->calls, 1);
  ASSERT_TRUE(recorder->article) << (recorder->error ? recorder->error->localizedDescription().value_or("") : "");
  const auto& ad = recorder->article;
  EXPECT_EQ(ad, tap->delivered) << "the adapter's own ad, not a copy made from it";
  EXPECT_EQ(ad->headline(), "Our headline");
  ASSERT_EQ(ad->images().size(), 1u);
  EXPECT_TRUE(ad->images()[0]->image());
  // The ad shows the unit the publisher asked for and not "first-party-unit", the id the adapter
  // used for its own request.
  EXPECT_EQ(ad->adUnitID(), "native-unit");
  EXPECT_EQ(ad->adNetworkClassName(), kDVAMAdapterDeviriDaRazAds);
  ASSERT_TRUE(ad->mediatedNativeAd());
  EXPECT_EQ(ad->mediatedNativeAd()->adNetworkClassName(), kDVAMAdapterDeviriDaRazAds);
  // The ad already holds the wrapper. A reference back from the wrapper would close a ring that
  // never frees itself, and the check at the end of this test would fail.
  EXPECT_EQ(ad->mediatedNativeAd()->ad, nullptr) << "the wrapper lets go of the ad it wraps";

  // Our adapter asked for the network entry's publisher id.
  auto calls = host->decideCalls();
  // Two requests were made, the publisher's and the adapter's, and it is enough that one of them
  // carries the id from the credentials. The key is looked for before it is read because at()
  // throws when it is missing.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const TestAdHost::DecideCall& c) {
    const auto* parameters = c.parameters.get<Dictionary>();
    return parameters && parameters->contains("slotname") && parameters->at("slotname") == Value("first-party-unit");
  }));

  // The impression is ours and the mediation host's, once each.
  ad->recordImpression();
  // Each count is compared with exactly 1: the ad's own tracking URL and the mediation host's ping
  // are both due, and neither replaces the other.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return pingsTo("/imp") == 1 && pingsTo("/vzs/track/imp") == 1; }, 5s));

  // Nothing holds the ad in a loop: once the publisher and the loaders let go, it goes.
  std::weak_ptr<DVANativeArticleAd> gone = ad;
  // `ad` is a reference to this very pointer and is null from here on, which is why the weak
  // pointer was taken first.
  recorder->article.reset();
  tap->delivered.reset();
  loaders.clear();
  // Waits a while, as a last reference may still sit in work queued on the main loop and goes only
  // when that has run.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return gone.expired(); }, 5s));
}

}  // namespace
}  // namespace brimvale::ads
