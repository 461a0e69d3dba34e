// The core page road with a scripted web view: the page's states, the command queue, the
// numbering of requests, the page's answers, settings, page-initiated fetches and the time-outs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVAContent.h"
#include "ads/core/DVAJSON.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/request/DVAAdFetcher.h"
#include "ads/core/DVACoreFetchRules.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/model/DVAInAppPurchase.h"
#include "ads/model/DVAPinger.h"
#include "ads/render/DVABadAdReport.h"
#include "ads/request/DVARewardedClipAd.h"
#include "ads/request/DVASlot.h"
#include "analytics/envelope/BKANWorker.h"
#include "analytics/online/OnlineConfigService.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "support/Console.h"
#include "support/HungLookups.h"
#include "support/LoopbackHttpServer.h"
#include "support/SilentServer.h"
#include "support/Files.h"
#include "support/webkit/FakeAdWebView.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;

constexpr const char* kHost = "http://127.0.0.1:9";

// An asker that records every answer.
struct Asker : testing::RecordingAsker {
  std::optional<foundation::Dictionary> parameters = foundation::Dictionary{{"format", foundation::Value("320x50_mb")}};
  long type = 1;
  // Written on the controller's request queue, read by the test on the main thread.
  mutable std::mutex idsLock;
  std::vector<std::string> idList;
  std::vector<std::string> ids() const {
    std::lock_guard guard(idsLock);
    return idList;
  }

  std::optional<foundation::Dictionary> requestParameters() override { return parameters; }
  long requestedAdType() override { return type; }
  void setRequestID(const std::string& id) override {
    std::lock_guard guard(idsLock);
    idList.push_back(id);
  }
  long LTRIdentifier() override { return 7; }
};

class SDKCoreTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    DVASetAdServerBaseURL(kHost);
    coreWebView = DVASDKCoreWebView::make(FakeAdWebView::factory(&made));
    ASSERT_EQ(made.size(), 1u);
    page = made[0];
    controller = DVASDKCoreController::make(coreWebView, [this] { return now; });
  }
  void TearDown() override {
    DVAFlagStore::standard().remove("core_page_answer_timeout");
    controller.reset();
    coreWebView.reset();
  }

  bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    return dispatch::runMainUntil(done, limit);
  }
  void settle() {
    turnUntil([] { return false; }, 50ms);
  }

  // The page's part: WebKit asks about the page's own URL, then the load finishes.
  void loadPage() {
    ASSERT_TRUE(page->navigate(DVASDKCoreWebView::SDKCoreURL()));
    page->finishLoad();
    ASSERT_TRUE(turnUntil([&] { return coreWebView->state() == kDVASDKCoreStateLoaded; }));
    settle();
  }
  // The statements sent to the page, without the asynchronous wrapper.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    const std::string head = "setTimeout(function(){", tail = "}, 1);";
    for (const auto& s : page->scripts)
      if (s.starts_with(head) && s.ends_with(tail)) out.push_back(s.substr(head.size(), s.size() - head.size() - tail.size()));
    return out;
  }
  // The first request of a controller loads the page; this one warms it up.
  void warmUp() {
    auto warm = std::make_shared<Asker>();
    controller->buildAdURL(warm);
    ASSERT_TRUE(turnUntil([&] { return page->loads.size() == 1; }));
    loadPage();
    ASSERT_TRUE(turnUntil([&] { return warm->ids().size() == 1; }));
    warmers.push_back(warm);
  }
  void message(const std::string& url) {
    EXPECT_FALSE(page->navigate(url)) << "a vmsg navigation is never loaded";
    settle();
  }
  // The asker is told its number on the request queue before its request is sent to the page: an
  // answer the page gives is only taken once the request is in the controller's list.
  bool sentToPage(const Asker& asker) {
    return turnUntil([&] {
      const auto ids = asker.ids();
      const auto pending = controller->pendingRequestIDs();
      return ids.size() == 1 && std::find(pending.begin(), pending.end(), ids[0]) != pending.end();
    });
  }

  std::vector<std::shared_ptr<Asker>> warmers;
  std::vector<FakeAdWebView*> made;
  FakeAdWebView* page = nullptr;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::shared_ptr<DVASDKCoreController> controller;
  std::uint64_t now = 10'000'000;
};

TEST_F(SDKCoreTest, PageStatesFollowTheLoadAndItsFilter) {
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateIdle);
  coreWebView->refreshSDKCoreAndNotifyObserver(nullptr);
  ASSERT_TRUE(turnUntil([&] { return coreWebView->state() == kDVASDKCoreStateLoadRequested; }));
  ASSERT_EQ(page->loads.size(), 1u);
  EXPECT_EQ(page->loads[0].url, std::string(kHost) + "/vzs/static/core/vaza-core-v12.html");

  EXPECT_FALSE(page->navigate("vmsg://loadAdURL?request_id=1")) << "messages wait for the load";
  EXPECT_TRUE(page->navigate(DVASDKCoreWebView::SDKCoreURL()));
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoading);
  EXPECT_FALSE(page->navigate("http://127.0.0.1:9/other")) << "nothing else loads while loading";
  page->finishLoad();
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoaded);
  EXPECT_TRUE(coreWebView->hasSDKCoreLoadedAtLeastOnce());
  EXPECT_FALSE(page->navigate("http://127.0.0.1:9/elsewhere"));

  // The page navigating to itself again starts another load; commands then wait for it.
  EXPECT_TRUE(page->navigate(DVASDKCoreWebView::SDKCoreURL()));
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoading);
  EXPECT_EQ(coreWebView->loadCount(), 2u);

  // A failing load of the page itself: failed; a failing sub-frame address changes nothing.
  page->failLoad("http://127.0.0.1:9/frame", false);
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoading);
  page->failLoad(DVASDKCoreWebView::SDKCoreURL(), false);
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateFailed);
  EXPECT_TRUE(coreWebView->hasSDKCoreLoadedAtLeastOnce()) << "never reset";
}

TEST_F(SDKCoreTest, APageMessageNoCoreHandlerTakesReachesTheCreativeHandlers) {
  warmUp();
  std::vector<std::array<std::int32_t, 3>> touches;
  DVADefaultVMSGHandler::setTouchRecorder([&](std::int32_t x, std::int32_t y, std::int32_t duration) {
    touches.push_back({x, y, duration});
  });
  auto& center = foundation::NotificationCenter::defaultCenter();
  std::vector<foundation::Notification> heard;
  auto token = center.addObserver("coreNote", [&](const foundation::Notification& n) { heard.push_back(n); });

  message("vmsg://touch?tx=3&ty=4&td=5");
  message("vmsg://coreNote?a=1");
  EXPECT_TRUE(turnUntil([&] { return !touches.empty() && !heard.empty(); }, 2s));
  DVADefaultVMSGHandler::setTouchRecorder({});
  center.removeObserver(token);

  EXPECT_EQ(touches, (std::vector<std::array<std::int32_t, 3>>{{3, 4, 5}})) << "the creative handler took it";
  ASSERT_EQ(heard.size(), 1u) << "a name no handler knows goes to the notification centre";
  EXPECT_EQ(heard[0].sender, &coreWebView->adView());
  EXPECT_EQ(heard[0].userInfo, (foundation::Dictionary{{"a", "1"}}));
}

TEST_F(SDKCoreTest, AFinishedLoadTellsTheHiddenPageNoOrientation) {
  auto& device = DVADevice::sharedInstance();
  DVARunOnMainThread([&] { device.updateOrientation(); });
  ASSERT_GE(device.statusBarOrientation(), 1) << "a shown page would be told this orientation";
  warmUp();
  for (const auto& script : page->scripts) EXPECT_EQ(script.find("orientation"), std::string::npos) << script;
  EXPECT_EQ(sent().size(), 2u) << "only the constants and the request";
}

TEST_F(SDKCoreTest, CommandsWaitForTheLoadKeepFiftyAndAreDroppedWhileFailed) {
  for (int i = 1; i <= 51; ++i) coreWebView->enqueueJavaScriptCommand("c" + std::to_string(i) + "();");
  auto waiting = coreWebView->pendingJSCommands();
  ASSERT_EQ(waiting.size(), 50u);
  EXPECT_EQ(waiting.front(), "c2();") << "the oldest is dropped";
  coreWebView->refreshSDKCoreAndNotifyObserver(nullptr);
  ASSERT_TRUE(turnUntil([&] { return !page->loads.empty(); }));
  loadPage();
  auto out = sent();
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out.front(), "c2();");
  EXPECT_EQ(out.back(), "c51();");

  page->failLoad(DVASDKCoreWebView::SDKCoreURL(), false);
  coreWebView->enqueueJavaScriptCommand("late();");
  settle();
  EXPECT_TRUE(coreWebView->pendingJSCommands().empty());
  EXPECT_EQ(sent().size(), 50u);
}

TEST_F(SDKCoreTest, RequestsWaitForThePageAndAreNumberedAfterTheConstantsCall) {
  auto first = std::make_shared<Asker>(), second = std::make_shared<Asker>();
  second->parameters = foundation::Dictionary{{"deviri-ad-url-mediation", foundation::Value(true)}};
  controller->buildAdURL(first);
  controller->buildAdURL(second);
  ASSERT_TRUE(turnUntil([&] { return !page->loads.empty() && controller->waitingDelegateCount() == 2; }));
  EXPECT_EQ(page->loads.size(), 1u) << "one load for both";
  loadPage();
  ASSERT_TRUE(turnUntil([&] { return sent().size() == 3; }));
  settle();
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"(VAZA_getSdkConstants({"js":"vaza-lib-ios-3.2.0"});)");
  EXPECT_EQ(out[1], R"(VAZA_getAd({"format":"320x50_mb"});)");
  EXPECT_EQ(out[2], R"(VAZA_getAdapterLessMediationAd({"deviri-ad-url-mediation":true});)");
  EXPECT_EQ(first->ids(), std::vector<std::string>{"1"});
  EXPECT_EQ(second->ids(), std::vector<std::string>{"2"});

  // Answers go by request ID; an unknown or repeated ID reaches nobody.
  message("VMSG://loadAdURL?request_id=2&url=http%3A%2F%2Fh%2Fad&Extra=a+b");
  message("vmsg://loadAdURL?request_id=2&url=again");
  message("vmsg://loadAdURL?request_id=99&url=x");
  ASSERT_TRUE(turnUntil([&] { return !second->calls.empty(); }));
  settle();
  EXPECT_EQ(second->calls, std::vector<std::string>{"url"});
  EXPECT_EQ(second->adURLParameters.at("url"), "http://h/ad");
  EXPECT_EQ(second->adURLParameters.at("Extra"), "a+b");
  EXPECT_TRUE(first->calls.empty());
  EXPECT_EQ(controller->pendingRequestIDs(), std::vector<std::string>{"1"});

  message("vmsg://invalidRequest?request_id=1&errors=bad%20unit");
  ASSERT_TRUE(turnUntil([&] { return !first->calls.empty(); }));
  EXPECT_EQ(first->calls, std::vector<std::string>{"invalid"});

  // Within the hour the loaded page is reused; after it, the page reloads first.
  auto third = std::make_shared<Asker>();
  controller->buildAdURL(third);
  // Sent, not only numbered: a reload ends only the requests the old page was given.
  ASSERT_TRUE(sentToPage(*third));
  EXPECT_EQ(third->ids()[0], "3");
  EXPECT_EQ(page->loads.size(), 1u);
  now += DVASDKCoreController::kRefreshIntervalMilliseconds + 1;
  auto fourth = std::make_shared<Asker>();
  controller->buildAdURL(fourth);
  ASSERT_TRUE(turnUntil([&] { return page->loads.size() == 2; }));
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoadRequested);
  EXPECT_TRUE(fourth->ids().empty()) << "waits for the new load";
  // The request sent to the old page cannot be answered any more: it ends at once.
  ASSERT_TRUE(turnUntil([&] { return !third->calls.empty(); }));
  EXPECT_EQ(third->calls, std::vector<std::string>{"error"});
  EXPECT_EQ(third->error->code(), kDVAErrorTimeout);
  loadPage();
  ASSERT_TRUE(turnUntil([&] { return fourth->ids().size() == 1; }));
}

TEST_F(SDKCoreTest, AdsAreMadeByTheRequestedTypeAndMarkedAsMediation) {
  struct Case {
    long type;
    const char* fetchedAd;
    bool ad;
    bool mediation;
  };
  const Case cases[] = {
      {1, R"({"ad_html":"<b>x</b>","is_mediation":true})", true, true},
      {2, R"({"ad_html":"<b>x</b>"})", true, false},
      {0, R"({"ad_html":"<b>x</b>","is_mediation":false})", true, false},
      {3, R"({"ad_html":"<b>x</b>"})", false, false},
  };
  warmUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto asker = std::make_shared<Asker>();
    asker->type = c.type;
    controller->buildAdURL(asker);
    ASSERT_TRUE(sentToPage(*asker));
    message("vmsg://loadAd?request_id=" + asker->ids()[0] + "&fetched_ad=" + dva_stringByEscapingAsURLParameter(c.fetchedAd));
    ASSERT_TRUE(turnUntil([&] { return !asker->calls.empty(); }));
    ASSERT_EQ(asker->calls, std::vector<std::string>{"ad"});
    ASSERT_EQ(asker->ad != nullptr, c.ad);
    if (!c.ad) {
      EXPECT_FALSE(asker->headers);
      continue;
    }
    EXPECT_EQ(c.type == 1, dynamic_cast<DVABannerAd*>(asker->ad.get()) != nullptr);
    EXPECT_EQ(c.type == 2, dynamic_cast<DVAInterstitialAd*>(asker->ad.get()) != nullptr);
    EXPECT_EQ(asker->ad->responseType() == kDVAAdResponseTypeMediation, c.mediation);
    if (c.mediation) {
      ASSERT_TRUE(asker->headers);
      EXPECT_EQ(asker->headers->at("x-vaza-mediation"), "1");
      EXPECT_EQ(asker->headers->at("Content-Type"), "application/json");
    }
  }
}

TEST_F(SDKCoreTest, UnansweredRequestsEndWithTheTimeOutAndAskersWithoutParametersHearAtOnce) {
  DVAFlagStore::standard().set("core_page_answer_timeout", foundation::Value(0.3));
  warmUp();
  auto silent = std::make_shared<Asker>();
  std::weak_ptr<Asker> gone;
  {
    auto empty = std::make_shared<Asker>();
    empty->parameters.reset();
    controller->buildAdURL(empty);
    ASSERT_TRUE(turnUntil([&] { return !empty->calls.empty(); }));
    EXPECT_EQ(empty->calls, std::vector<std::string>{"error"});
    EXPECT_EQ(empty->error->code(), kDVAErrorInternalError);
    EXPECT_EQ(empty->ids().size(), 1u) << "its ID is used up";
    gone = empty;
  }
  controller->buildAdURL(silent);
  // Undecodable ad: no call, so only the time-out ends the request.
  ASSERT_TRUE(sentToPage(*silent));
  message("vmsg://loadAd?request_id=" + silent->ids()[0] + "&fetched_ad=%7Bnot%20json");
  ASSERT_TRUE(turnUntil([&] { return !silent->calls.empty(); }, 3s));
  EXPECT_EQ(silent->calls, std::vector<std::string>{"error"});
  EXPECT_EQ(silent->error->code(), kDVAErrorTimeout);
  EXPECT_TRUE(controller->pendingRequestIDs().empty()) << "the asker is let go";
  EXPECT_TRUE(gone.expired());
  // A late answer finds nobody.
  message("vmsg://loadAdURL?request_id=" + silent->ids()[0] + "&url=x");
  EXPECT_EQ(silent->calls.size(), 1u);

  // A page that let a request time out is loaded again by the next request, once.
  EXPECT_EQ(page->loads.size(), 1u);
  DVAFlagStore::standard().set("core_page_answer_timeout", foundation::Value(30.0));
  auto next = std::make_shared<Asker>();
  controller->buildAdURL(next);
  ASSERT_TRUE(turnUntil([&] { return page->loads.size() == 2; }));
  loadPage();
  ASSERT_TRUE(sentToPage(*next));
  message("vmsg://loadAdURL?request_id=" + next->ids()[0] + "&url=x");
  EXPECT_EQ(next->calls, std::vector<std::string>{"url"});
  auto after = std::make_shared<Asker>();
  controller->buildAdURL(after);
  ASSERT_TRUE(turnUntil([&] { return after->ids().size() == 1; }));
  EXPECT_EQ(page->loads.size(), 2u) << "an answering page is kept";
}

TEST_F(SDKCoreTest, AFailedPageFailsTheWaitingRequestsAndTheNextRequestReloads) {
  auto asker = std::make_shared<Asker>();
  controller->buildAdURL(asker);
  ASSERT_TRUE(turnUntil([&] { return page->loads.size() == 1; }));
  ASSERT_TRUE(page->navigate(DVASDKCoreWebView::SDKCoreURL()));
  page->failLoad(DVASDKCoreWebView::SDKCoreURL(), false, "Could not connect");
  ASSERT_TRUE(turnUntil([&] { return !asker->calls.empty(); }));
  EXPECT_EQ(asker->calls, std::vector<std::string>{"failed"});
  controller->buildAdURL(std::make_shared<Asker>());
  EXPECT_TRUE(turnUntil([&] { return page->loads.size() == 2; }));

  // An error page in place of the core page fails the same way; a good page loads after it.
  auto second = std::make_shared<Asker>();
  controller->buildAdURL(second);
  ASSERT_TRUE(page->navigate(DVASDKCoreWebView::SDKCoreURL()));
  page->statusCode = 404;
  page->finishLoad();
  ASSERT_TRUE(turnUntil([&] { return second->calls.size() == 1; }));
  EXPECT_EQ(second->calls, std::vector<std::string>{"failed"});
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateFailed);
  page->statusCode = 200;
  auto third = std::make_shared<Asker>();
  controller->buildAdURL(third);
  ASSERT_TRUE(turnUntil([&] { return page->loads.size() == 3; }));
  loadPage();
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoaded);

  // The requests the failures ended while they waited are not asked when a page finally loads.
  ASSERT_TRUE(sentToPage(*third));
  ASSERT_TRUE(turnUntil([&] { return sent().size() >= 2; }));
  settle();
  EXPECT_TRUE(asker->ids().empty());
  EXPECT_TRUE(second->ids().empty());
  EXPECT_EQ(third->ids(), std::vector<std::string>{"1"}) << "no request ID went to an ended request";
  EXPECT_EQ(sent().size(), 2u) << "the constants and the one open request";
}

TEST_F(SDKCoreTest, ThePageIsKnownByItsNormalisedAddressMayBeRedirectedAndItsLoadIsBounded) {
  // Typed with the default port and a capital letter; WebKit reports the normalised form.
  DVASetAdServerBaseURL("HTTP://LocalHost:80");
  coreWebView->setLoadTimeoutSeconds(0.3);
  auto asker = std::make_shared<Asker>();
  controller->buildAdURL(asker);
  ASSERT_TRUE(turnUntil([&] { return page->loads.size() == 1; }));
  EXPECT_TRUE(page->navigate("http://localhost/vzs/static/core/vaza-core-v12.html"));
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoading);
  // The host moved the page: the redirect is followed; a click elsewhere is not.
  EXPECT_FALSE(page->navigate("http://127.0.0.1:9/clicked", webkit::NavigationType::LinkClicked, true));
  EXPECT_TRUE(page->navigate("http://127.0.0.1:9/moved/core.html", webkit::NavigationType::Other, true));
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateLoading);
  // Its failure at the new address is the page's failure.
  page->failLoad("http://127.0.0.1:9/moved/core.html", false, "Could not connect");
  EXPECT_EQ(coreWebView->state(), kDVASDKCoreStateFailed);
  ASSERT_TRUE(turnUntil([&] { return asker->calls.size() == 1; }));

  // The next request loads again; a page that never finishes fails after the load time-out, and
  // the request after that loads once more.
  auto second = std::make_shared<Asker>();
  controller->buildAdURL(second);
  ASSERT_TRUE(turnUntil([&] { return page->loads.size() == 2; }));
  EXPECT_TRUE(page->navigate("http://localhost:80/vzs/static/core/vaza-core-v12.html"));
  const int stops = page->stopCount;
  ASSERT_TRUE(turnUntil([&] { return coreWebView->state() == kDVASDKCoreStateFailed; }, 3s));
  EXPECT_GT(page->stopCount, stops);
  ASSERT_TRUE(turnUntil([&] { return second->calls.size() == 1; }));
  EXPECT_EQ(second->calls, std::vector<std::string>{"error"});
  EXPECT_EQ(second->error->code(), kDVAErrorTimeout) << "a page that never finished timed out";
  controller->buildAdURL(std::make_shared<Asker>());
  EXPECT_TRUE(turnUntil([&] { return page->loads.size() == 3; }));
  DVASetAdServerBaseURL(kHost);
}

// However the page behaves once it has loaded, a request waiting for it ends with the time-out
// error within the answer time-out and the load bound together, and the next request loads the
// page again.
TEST_F(SDKCoreTest, EveryWaitForThePageEndsWithTheTimeOutAndTheNextRequestReloads) {
  constexpr double kAnswer = 0.3, kLoad = 0.4;
  const std::string moved = "http://127.0.0.1:9/moved/core.html";
  struct Case {
    const char* name;
    // What the page does once it has loaded, before the request comes.
    std::function<void(FakeAdWebView&)> then;
    // The request finds the page gone (it then loads it at once) rather than loading.
    bool reloadsAtOnce;
  };
  const Case cases[] = {
      {"the page reloads itself and never finishes",
       [](FakeAdWebView& p) { ASSERT_TRUE(p.navigate(DVASDKCoreWebView::SDKCoreURL(), webkit::NavigationType::Reload)); },
       false},
      {"the page navigates to itself, is redirected and never finishes",
       [&](FakeAdWebView& p) {
         ASSERT_TRUE(p.navigate(DVASDKCoreWebView::SDKCoreURL()));
         ASSERT_TRUE(p.navigate(moved, webkit::NavigationType::Other, true));
       },
       false},
      {"the web process of a redirected page ends",
       [](FakeAdWebView& p) {
         p.processEnded = true;
         p.failLoad("", false, "The web process showing the page ended (crashed)");
       },
       true},
  };
  DVAFlagStore::standard().set("core_page_answer_timeout", foundation::Value(kAnswer));
  coreWebView->setLoadTimeoutSeconds(kLoad);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->processEnded = false;
    now += DVASDKCoreController::kRefreshIntervalMilliseconds + 1;  // the next request loads anew
    // The page loads (redirected once on its way) and answers a first request.
    auto first = std::make_shared<Asker>();
    controller->buildAdURL(first);
    ASSERT_TRUE(turnUntil([&] { return coreWebView->state() == kDVASDKCoreStateLoadRequested; }));
    ASSERT_TRUE(page->navigate(DVASDKCoreWebView::SDKCoreURL()));
    ASSERT_TRUE(page->navigate(moved, webkit::NavigationType::Other, true));
    page->finishLoad();
    ASSERT_TRUE(sentToPage(*first));
    message("vmsg://invalidRequest?request_id=" + first->ids()[0]);
    ASSERT_TRUE(turnUntil([&] { return first->calls.size() == 1; }));

    c.then(*page);
    const auto loads = page->loads.size();
    auto waiting = std::make_shared<Asker>();
    const auto asked = std::chrono::steady_clock::now();
    controller->buildAdURL(waiting);
    if (c.reloadsAtOnce) {
      ASSERT_TRUE(turnUntil([&] { return page->loads.size() == loads + 1; })) << "the page is gone: loaded again";
      ASSERT_TRUE(page->navigate(DVASDKCoreWebView::SDKCoreURL()));
    }
    ASSERT_TRUE(turnUntil([&] { return !waiting->calls.empty(); }, 5s));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(waiting->calls, std::vector<std::string>{"error"});
    ASSERT_TRUE(waiting->error);
    EXPECT_EQ(waiting->error->code(), kDVAErrorTimeout);
    EXPECT_GE(waited, kLoad * 0.9) << "not before the load bound";
    EXPECT_TRUE(waiting->ids().empty()) << "never sent to a page that did not load";
    EXPECT_EQ(controller->waitingDelegateCount(), 0u) << "the asker is let go";

    // The next request loads the page again, and a page that loads answers it.
    auto next = std::make_shared<Asker>();
    const auto before = page->loads.size();
    controller->buildAdURL(next);
    ASSERT_TRUE(turnUntil([&] { return page->loads.size() == before + 1; }));
    loadPage();
    ASSERT_TRUE(sentToPage(*next));
    message("vmsg://invalidRequest?request_id=" + next->ids()[0]);
    ASSERT_TRUE(turnUntil([&] { return next->calls.size() == 1; }));
    EXPECT_EQ(next->calls, std::vector<std::string>{"invalid"});
  }
}

TEST_F(SDKCoreTest, ConstantsAreAppliedAndStored) {
  ASSERT_FALSE(DVACharacterSets::sharedInstance().characterDelimitedSet().contains(U'A'));
  warmUp();
  message(
      "vmsg://loadSdkConstants?mraid_banner_path=%2Fm%2Fb.js&mraid_disable_redirect=1"
      "&radivi_vazu_unload_cache_size=-5&use_new_web_views_for_radivi_vazu=YES"
      "&refresh_intervals=%7B%22radivi_vazu_sampling_interval%22%3A%220.25%22%2C%22swipe_to_view_sampling_interval%22%3A2%7D"
      "&ping_interval=30&character_delimited_unicode_range=%5B%5B65%2C1%5D%5D");
  ASSERT_TRUE(turnUntil([&] { return DVAMRAIDInterceptor::bannerImplementationPath() == std::optional<std::string>("/m/b.js"); }));
  // The tokenizer picks up the new range without a restart.
  EXPECT_TRUE(turnUntil([] { return DVACharacterSets::sharedInstance().characterDelimitedSet().contains(U'A'); }));
  settle();
  EXPECT_FALSE(DVAMRAIDInterceptor::isAllowed());
  EXPECT_FALSE(DVAMRAIDInterceptor::interstitialImplementationPath());
  EXPECT_EQ(controller->radiviVazuUnloadCacheMaxSize(), 1u) << "a negative size is clamped, not wrapped";
  EXPECT_TRUE(controller->useNewWebViewsForRadiviVazuProcessing());
  EXPECT_DOUBLE_EQ(controller->radiviVazuSamplingInterval(), 0.25);
  EXPECT_DOUBLE_EQ(controller->swipeToViewSamplingInterval(), 2);
  EXPECT_EQ(DVAFlagStore::standard().string("ping_interval"), std::optional<std::string>("30"));
  DVAMRAIDInterceptor::allow();
  DVAFlagStore::standard().set("character_delimited_unicode_range", "none");
  DVACharacterSets::sharedInstance().updateCharacterSets();
}

TEST_F(SDKCoreTest, PageFetchesAreAnsweredOnceWithTheReplyShape) {
  brimvale::testing::LoopbackHttpServer server;
  server.on("/data", {.status = 200, .contentType = "text/plain", .body = "hello", .delay = 200ms});
  warmUp();
  DVASetAdServerBaseURL(server.baseURL());  // a loopback address is fetched only as the ad host
  auto request = [&](const std::string& id, const std::string& url) {
    std::string json = R"({"http_request_id":")" + id + R"(","url":")" + url +
                       R"(","post_body":"","content_type":"","headers":[{"key":"A","value":"b"},{"key":"C"}]})";
    message("vmsg://fetchHttpRequest?http_request=" + dva_stringByEscapingAsURLParameter(json));
  };
  request("f1", server.baseURL() + "/data");
  request("f1", server.baseURL() + "/data");  // same ID while the first runs: ignored
  request("f2", "file:///etc/passwd");
  request("f3", "");
  ASSERT_TRUE(turnUntil([&] {
    int replies = 0;
    for (const auto& s : sent()) replies += s.starts_with("VAZA_ReceiveMessage('fetchHttpRequestCompleted', ");
    return replies >= 3;
  },
                        10s));
  settle();
  std::vector<foundation::Dictionary> replies;
  for (const auto& s : sent()) {
    const std::string head = "VAZA_ReceiveMessage('fetchHttpRequestCompleted', ";
    if (!s.starts_with(head)) continue;
    auto value = dva_decodedJSONObject(s.substr(head.size(), s.size() - head.size() - 1));
    ASSERT_TRUE(value && value->get<foundation::Dictionary>()) << s;
    replies.push_back(*value->get<foundation::Dictionary>());
  }
  ASSERT_EQ(replies.size(), 3u) << "one reply per distinct fetch";
  std::map<std::string, foundation::Dictionary> byID;
  for (auto& r : replies) byID[*r.at("response").get<foundation::Dictionary>()->at("http_request_id").get<std::string>()] = r;
  const auto& ok = byID.at("f1");
  EXPECT_EQ(ok.at("success"), foundation::Value("true"));
  const auto& response = *ok.at("response").get<foundation::Dictionary>();
  EXPECT_EQ(response.at("response_code"), foundation::Value(200));
  EXPECT_EQ(response.at("body"), foundation::Value("hello"));
  bool sawHeader = false;
  for (const auto& h : *response.at("headers").get<foundation::Array>()) {
    const auto& pair = *h.get<foundation::Dictionary>();
    if (*pair.at("key").get<std::string>() == "content-type") sawHeader = pair.at("value") == foundation::Value("text/plain");
  }
  EXPECT_TRUE(sawHeader);
  for (const char* id : {"f2", "f3"}) {
    const auto& failed = byID.at(id);
    EXPECT_EQ(failed.at("success"), foundation::Value("false"));
    EXPECT_NE(failed.at("reason").get<std::string>()->find("requested for fetching"), std::string::npos);
  }
  EXPECT_EQ(*byID.at("f3").at("reason").get<std::string>(), "Invalid URL () requested for fetching");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("a"), "b");
}

struct FetchRecorder : DVAAdFetcherDelegate {
  std::optional<std::string> html;
  bool failed = false;
  void adFetcherDidFetchAd(DVAAdFetcher&, const std::shared_ptr<DVAAd>& ad) override {
    html = ad && ad->adHTML() ? *ad->adHTML() : "";
  }
  void adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher&, const std::shared_ptr<DVAAd>&,
                                                      const DVARequestError&, long) override {
    failed = true;
  }
};

struct AcceptingUploads : analytics::BKANWorkerDelegate {
  bool verifyResponseData(const std::string& body) override { return body == "taken"; }
  std::string appid() override { return "key"; }
};

// Pages holding every request their caps allow (the core page's fetches, the trackers of four
// pages, the script requests of all pages) at a server that never answers, through the process's
// HTTP client: an ad request, a usage upload and an online-parameters fetch still each complete
// well within their own time-outs. The core page's fetches from its ad host are the app's own
// requests; the pages' others hold no more than their share.
TEST_F(SDKCoreTest, PagesAtEveryCapLeaveTheAppsOwnRequestsTheirConnections) {
  brimvale::testing::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  brimvale::testing::LoopbackHttpServer own;
  own.on("/ad", {.status = 200, .contentType = "text/html", .body = "<p>ad</p>"});
  own.on("/upload", {.status = 200, .contentType = "application/thrift", .body = "taken"});
  own.on("/config", {.status = 200, .contentType = "application/json", .body = "{}"});
  warmUp();

  DVASetAdServerBaseURL(silent.baseURL());  // the core page fetches from its ad host
  for (std::size_t i = 0; i < kDVACoreFetchesAtOnce; ++i) {
    const std::string json = R"({"http_request_id":"c)" + std::to_string(i) + R"(","url":")" + silent.baseURL() +
                             "/fetch" + std::to_string(i) + R"(","post_body":"","content_type":"","headers":[]})";
    message("vmsg://fetchHttpRequest?http_request=" + dva_stringByEscapingAsURLParameter(json));
  }
  auto trackers = DVAClickTrackerCollection::create();
  for (std::uintptr_t page = 1; page <= DVAClickTrackerCollection::kMostTrackersForPages / 8; ++page)
    for (std::size_t i = 0; i < DVAClickTrackerCollection::kMostTrackersPerPage; ++i)
      ASSERT_TRUE(trackers->trackURLForPage(silent.baseURL() + "/t?p=" + std::to_string(page), page, "httpTrack"));
  // What the script pass-through sends for each page's "mraid.js".
  for (std::size_t i = 0; i < webkit::kMaxScriptRequestsAtOnce; ++i) {
    network::HttpRequest script;
    script.url = silent.baseURL() + "/s" + std::to_string(i) + "/mraid.js";
    script.guest = true;
    network::HttpClient::shared().start(script, [](network::HttpResponse) {});
  }
  const int share = static_cast<int>(network::kDefaultMaxConnections / 2);
  ASSERT_TRUE(turnUntil([&] { return silent.held() >= share; }, 20s)) << silent.held();
  settle();

  auto fetched = std::make_shared<FetchRecorder>();
  auto fetcher = std::make_shared<DVAAdFetcher>();
  DVAURLRequest adRequest;
  adRequest.url = own.baseURL() + "/ad";
  ASSERT_TRUE(fetcher->fetchRequestURLDelegateError(adRequest, fetched));
  brimvale::testing::TempDir dir;
  std::ofstream(dir.path() / "envelope.log") << "envelope";
  std::atomic<int> uploaded{-1}, configured{-1};
  std::thread upload([&] {
    AcceptingUploads delegate;
    analytics::BKANWorker::Endpoints endpoints;
    endpoints.primary = own.baseURL() + "/upload";
    analytics::BKANWorker worker(std::make_shared<std::vector<std::string>>(), delegate, endpoints);
    uploaded = worker.postDataToServer(own.baseURL() + "/upload", (dir.path() / "envelope.log").string());
  });
  std::thread config([&] {
    auto reply = analytics::online::post(own.baseURL() + "/config", "{}", {}, {});
    configured = reply.ok() && reply.status == 200;
  });
  // Each has a time-out of 30 s or more; the trackers at the silent server end after 30 s.
  const bool done = turnUntil([&] { return (fetched->html || fetched->failed) && uploaded >= 0 && configured >= 0; }, 20s);
  upload.join();
  config.join();
  ASSERT_TRUE(done) << "ad " << (fetched->html || fetched->failed) << ", upload " << uploaded << ", parameters "
                    << configured;
  EXPECT_EQ(fetched->html, "<p>ad</p>");
  EXPECT_EQ(uploaded, 1);
  EXPECT_EQ(configured, 1);
  EXPECT_LE(silent.mostHeld(), share + static_cast<int>(kDVACoreFetchesAtOnce))
      << "the pages' share of the connections, and the core page's fetches from its ad host";
}

// The core page's fetches reach the ad host wherever it is, and otherwise public addresses only
// (judged by where the connection goes: a name, a redirect), never with the headers the app or the
// connection decides, and a bounded number at once. Each refusal is a failure reply to the page,
// and each kind is logged once.
TEST_F(SDKCoreTest, PageFetchesGoToTheAdHostOrPublicAddressesWithoutTheAppsHeaders) {
  brimvale::testing::LoopbackHttpServer adHost, other;
  adHost.on("/data", {.status = 200, .contentType = "text/plain", .body = "from the ad host"});
  adHost.on("/slow", {.status = 200, .contentType = "text/plain", .body = "late", .delay = 1500ms});
  adHost.on("/away", {.status = 302, .contentType = "text/plain", .body = "", .delay = 0ms, .headers = {{"Location", other.baseURL() + "/x"}}});
  other.on("/x", {.status = 200, .contentType = "text/plain", .body = "secret"});
  warmUp();
  DVASetAdServerBaseURL(adHost.baseURL());
  DVALoggingQueue().sync([] {});
  DVAResetBoundLog();
  brimvale::testing::CapturedLog console;

  const std::string head = "VAZA_ReceiveMessage('fetchHttpRequestCompleted', ";
  auto replies = [&] {
    std::map<std::string, foundation::Dictionary> byID;
    for (const auto& s : sent()) {
      if (!s.starts_with(head)) continue;
      auto value = dva_decodedJSONObject(s.substr(head.size(), s.size() - head.size() - 1));
      if (!value || !value->get<foundation::Dictionary>()) continue;
      const auto& reply = *value->get<foundation::Dictionary>();
      byID[*reply.at("response").get<foundation::Dictionary>()->at("http_request_id").get<std::string>()] = reply;
    }
    return byID;
  };
  auto fetch = [&](const std::string& id, const std::string& url, const std::string& headers = "[]") {
    std::string json = R"({"http_request_id":")" + id + R"(","url":")" + url + R"(","headers":)" + headers + "}";
    message("vmsg://fetchHttpRequest?http_request=" + dva_stringByEscapingAsURLParameter(json));
  };
  const std::string otherPort = other.baseURL().substr(std::string("http://127.0.0.1:").size());
  fetch("host", adHost.baseURL() + "/data",
        R"([{"key":"Host","value":"evil.example"},{"key":"cookie","value":"c=1"},)"
        R"({"key":"Authorization","value":"Bearer stolen"},{"key":"Content-Length","value":"99"},)"
        R"({"key":"X-Fine","value":"yes"}])");
  fetch("written", other.baseURL() + "/x");
  fetch("named", "http://localhost:" + otherPort + "/x");
  fetch("redirected", adHost.baseURL() + "/away");
  fetch("link-local", "http://169.254.169.254/latest/meta-data/");
  fetch("private", "http://[::ffff:10.0.0.1]/");
  ASSERT_TRUE(turnUntil([&] { return replies().size() == 6; }, 20s)) << replies().size();

  auto all = replies();
  EXPECT_EQ(all.at("host").at("success"), foundation::Value("true"));
  EXPECT_EQ(all.at("host").at("response").get<foundation::Dictionary>()->at("body"), foundation::Value("from the ad host"));
  auto seen = adHost.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].headers.at("x-fine"), "yes");
  EXPECT_EQ(seen[0].headers.at("host"), adHost.baseURL().substr(7));
  EXPECT_EQ(seen[0].headers.count("cookie"), 0u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  struct Refused {
    const char* id;
    const char* says;
  } refusedCases[] = {
      {"written", "is loopback, and only the ad host may be there"},
      // Refused as the connection is made: the page hears a failed load (the publisher's log line
      // says why).
      {"named", "Received invalid response"},
      {"redirected", "Received invalid response"},
      {"link-local", "169.254.169.254 is link-local"},
      {"private", "is private"},
  };
  for (const auto& c : refusedCases) {
    SCOPED_TRACE(c.id);
    const auto& reply = all.at(c.id);
    EXPECT_EQ(reply.at("success"), foundation::Value("false"));
    EXPECT_NE(reply.at("reason").get<std::string>()->find(c.says), std::string::npos)
        << *reply.at("reason").get<std::string>();
  }
  EXPECT_TRUE(other.requests().empty()) << "nothing reached the other loopback service";

  // A bounded number at once: the rest are answered with a failure at once.
  for (std::size_t i = 0; i < kDVACoreFetchesAtOnce + 3; ++i) fetch("slow" + std::to_string(i), adHost.baseURL() + "/slow");
  ASSERT_TRUE(turnUntil([&] { return replies().size() == 6 + kDVACoreFetchesAtOnce + 3; }, 20s)) << replies().size();
  int late = 0, full = 0;
  for (const auto& [id, reply] : replies()) {
    if (!id.starts_with("slow")) continue;
    late += reply.at("success") == foundation::Value("true");
    full += reply.count("reason") && reply.at("reason") == foundation::Value(
                                                               "Refused a fetch the core page asked for: it has 8 in flight "
                                                               "already; further ones fail until one ends.");
  }
  EXPECT_EQ(late, static_cast<int>(kDVACoreFetchesAtOnce));
  EXPECT_EQ(full, 3);

  DVALoggingQueue().sync([] {});
  const std::vector<std::string> expected = {
      "<Deviri> Dropped the header \"Host\" of a fetch the core page asked for: the app sets it.",
      "<Deviri> Refused the core page's fetch of " + other.baseURL() +
          "/x: the address 127.0.0.1 is loopback, and only the ad host may be there. Further refusals of this kind "
          "are not logged.",
      "<Deviri> Refused a fetch the core page asked for: it has 8 in flight already; further ones fail until one "
      "ends.",
  };
  auto lines = console.lines();
  for (const auto& line : expected)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  DVASetAdServerBaseURL(kHost);
}

// A slot's timer that never fires: the ads below only wait.
struct QuietSlotTimer : DVASlotTimer {
  void invalidate() override {}
};

// The ad URLs the core page gives slots and the rewarded ad, a purchase report (and its retry) to
// the host the ad host's flag names, the bad-ad report to such a host and the core page's fetch
// from anywhere but its ad host go to hosts an ad host chose: their names are looked up off the
// network thread, and they hold only the guest share of the connections. The core page's fetch
// from its ad host and a usage upload are the app's own: while none of those names ever resolves,
// with the guests' share full of them, both finish within a second of their usual time.
TEST_F(SDKCoreTest, HostsAnAdHostNamesNeverHoldTheAppsOwnRequests) {
  brimvale::testing::LoopbackHttpServer adHost;
  adHost.on("/data", {.status = 200, .contentType = "text/plain", .body = "from the ad host"});
  adHost.on("/usage_upload", {.status = 200, .contentType = "text/plain", .body = ""});
  network::HttpClient client;
  auto lookups = std::make_shared<brimvale::testing::HungLookups>();
  client.setGuestNameLookup([lookups](const std::string& host) { return lookups->lookUp(host); });
  coreWebView->SDKCoreVMSGHandler()->setHTTPClient(&client);
  struct LetGoOnExit {
    brimvale::testing::HungLookups& lookups;
    DVASDKCoreVMSGHandler& handler;
    ~LetGoOnExit() {
      lookups.letGo();
      handler.setHTTPClient(nullptr);
    }
  } letGo{*lookups, *coreWebView->SDKCoreVMSGHandler()};
  warmUp();
  DVASetAdServerBaseURL(adHost.baseURL());

  const std::string head = "VAZA_ReceiveMessage('fetchHttpRequestCompleted', ";
  auto replyTo = [&](const std::string& id) -> std::optional<foundation::Dictionary> {
    for (const auto& s : sent()) {
      if (!s.starts_with(head)) continue;
      auto value = dva_decodedJSONObject(s.substr(head.size(), s.size() - head.size() - 1));
      const auto* reply = value ? value->get<foundation::Dictionary>() : nullptr;
      if (reply && reply->at("response").get<foundation::Dictionary>()->at("http_request_id") == foundation::Value(id))
        return *reply;
    }
    return std::nullopt;
  };
  auto fetch = [&](const std::string& id, const std::string& url) {
    std::string json = R"({"http_request_id":")" + id + R"(","url":")" + url + R"(","headers":[]})";
    message("vmsg://fetchHttpRequest?http_request=" + dva_stringByEscapingAsURLParameter(json));
  };
  // The longest the two own requests take, started together.
  int round = 0;
  auto ownRequestsTake = [&] {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::string id = "own" + std::to_string(round++);
    std::optional<network::HttpResponse> upload;
    Clock::duration uploadTook{}, fetchTook{};
    network::HttpRequest request;
    request.method = "POST";
    request.url = adHost.baseURL() + "/usage_upload";
    request.body = "records";
    client.start(request, [&](network::HttpResponse r) {
      uploadTook = Clock::now() - start;
      upload = std::move(r);
    });
    fetch(id, adHost.baseURL() + "/data");
    std::optional<foundation::Dictionary> reply;
    EXPECT_TRUE(turnUntil([&] {
      if (!reply && (reply = replyTo(id))) fetchTook = Clock::now() - start;
      return reply && upload;
    },
                          20s));
    EXPECT_TRUE(upload && upload->ok() && upload->status == 200);
    EXPECT_TRUE(reply && reply->at("success") == foundation::Value("true"));
    return std::max(uploadTook, fetchTook);
  };
  const auto usual = ownRequestsTake();

  // Slots and the rewarded ad, with ad URLs whose names never resolve.
  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  foundation::NotificationCenter center;
  std::vector<FakeAdWebView*> creatives;
  DVASlotEnvironment env;
  env.coreController = controller;
  env.webViewFactory = FakeAdWebView::factory(&creatives);
  env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> {
    return std::make_unique<QuietSlotTimer>();
  };
  env.center = &center;
  env.flagDefaults = &defaults;
  env.application = std::make_shared<DVAApplication>("1", "com.example.guests", defaults, center);
  env.httpClient = &client;
  const std::size_t share = network::kDefaultMaxConnections / 2;
  std::set<std::string> chosen;
  std::vector<std::shared_ptr<DVASlot>> slots;
  for (std::size_t i = 0; i + 5 < share; ++i) {
    auto slot = DVASlot::make({0, 0, 320, 50}, env);
    slot->setAdTypeAndReloadRequest(DVAAdType::bannerAdTypeForSize(DVAAdSizeFromCGSize({320, 50})), false);
    slot->setAdUnitID("unit-" + std::to_string(i));
    slot->loadRequest(nullptr);
    const std::string host = "slot-" + std::to_string(i) + ".hang.test";
    slot->loadAdURLWithParameters({{"url", "http://" + host + "/ad"}});
    ASSERT_EQ(slot->state(), kDVASlotStateFetching);
    chosen.insert(host);
    slots.push_back(slot);
  }
  auto rewarded = DVARewardedClipAd::init(env);
  rewarded->loadRequestWithAdUnitID(DVARequest(), "unit-r");
  rewarded->loadAdURLWithParameters({{"url", "https://rewarded.hang.test/ad"}});
  chosen.insert("rewarded.hang.test");

  // A purchase report where the ad host's flag says, and its retry.
  auto pinger = DVAPinger::create(defaults, client);
  defaults.set("/deviri/ads/iap_report_format", "http://purchases.hang.test/c?t=@tid@");
  DVAInAppPurchaseTransactionReporter::Environment purchases;
  purchases.pinger = pinger.get();
  purchases.defaults = &defaults;
  purchases.applicationParameters = [] { return foundation::Dictionary{}; };
  purchases.classExists = [](const std::string&) { return false; };
  auto reporter = DVAInAppPurchaseTransactionReporter::create(purchases);
  reporter->reportTransactionsFromArraySharedParameters({{{"tid", "t1"}}}, {});
  ASSERT_TRUE(turnUntil([&] { return defaults.dictionary(kDVAInAppPurchaseRetryGroupKey).has_value(); }, 10s));
  pinger->pingRetryURLs();
  chosen.insert("purchases.hang.test");

  // The bad-ad report where the ad host's flag says, and the core page's fetch from elsewhere.
  DVAFlagStore::standard().set("bad_ad_report_path", "http://reports.hang.test/r");
  DVAReportBadAd("creative 42", 0, client);
  DVAFlagStore::standard().remove("bad_ad_report_path");
  chosen.insert("reports.hang.test");
  fetch("away", "http://fetches.hang.test/x");
  chosen.insert("fetches.hang.test");

  ASSERT_TRUE(turnUntil([&] { return lookups->running() == static_cast<int>(share); }, 15s))
      << lookups->running() << " of the names are looked up as guests' names are";
  const auto names = lookups->names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), chosen);
  EXPECT_EQ(std::count(names.begin(), names.end(), "purchases.hang.test"), 2) << "the report and its retry";
  auto group = defaults.dictionary(kDVAInAppPurchaseRetryGroupKey).value_or(foundation::Dictionary{});
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group.begin()->second.get<foundation::Dictionary>()->at(kDVAPingerRetryAsGuestKey), foundation::Value(true))
      << "a later launch retries it as a guest too";

  EXPECT_LE(ownRequestsTake(), usual + 1s) << "while the guests' share waits on names that never resolve";

  lookups->letGo();
  ASSERT_TRUE(turnUntil([&] { return pinger->pingsInFlight() == 0 && replyTo("away").has_value(); }, 20s));
  if (auto s = pinger->scheduler()) s->stop();
  pinger->lockQueue().sync([] {});
  DVASetAdServerBaseURL(kHost);
}

}  // namespace
}  // namespace brimvale::ads
