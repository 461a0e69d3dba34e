#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OpenerFakes.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAAutoClickProtection.h"
#include "ads/render/DVABrowserViewController.h"
#include "ads/render/DVAInAppPurchaseFlow.h"
#include "ads/render/DVAOpener.h"
#include "ads/render/DVAOpenerVMSGHandler.h"
#include "ads/render/DVARadiviVazuVMSGHandler.h"
#include "ads/render/DVAViewController.h"
#include "dispatch/Dispatch.h"
#include "foundation/Url.h"
#include "ads/render/DVAMRAIDVMSGHandler.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "support/Wait.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Window.h"
#include "MainLoop.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeAdWebView;
using brimvale::testing::LoopbackHttpServer;
using testing::FakeComposers;
using testing::FakeProductSheet;

using testing::turnMainLoop;

// Records what the opener tells the slot, in order.
struct RecordingSlot : DVAOpenerSlot {
  bool isMRAIDEnabled() const override { return false; }
  std::string adTraceFormat() const override { return "banner"; }
  std::string adUnitID() const override { return "unit-1"; }
  const std::shared_ptr<DVAAd>& ad() const override { return currentAd; }
  void adWasClicked() override { events.push_back("clicked"); }
  void pingClickURLs() override { events.push_back("ping"); }
  void adWillLeaveApplication() override { events.push_back("willLeave"); }
  void willLeaveAppDueToClick() override { events.push_back("leftDueToClick"); }
  std::string gestureClickURLWithURL(const std::string& url) override { return url + "#gesture"; }
  void didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) override {
    offers.push_back(purchase);
  }
  std::shared_ptr<DVAAd> currentAd = std::make_shared<DVAAd>();
  std::vector<std::string> events;
  std::vector<std::shared_ptr<DVAInAppPurchase>> offers;
};

struct RecordingMRAID : DVAMRAIDEventHandling {
  void handleErrorAction(const std::string& error, const std::string& action) override {
    errors.emplace_back(error, action);
  }
  std::vector<std::pair<std::string, std::string>> errors;
};

const std::vector<std::string> kLeftTheApp = {"clicked", "ping", "willLeave", "leftDueToClick"};
const std::vector<std::string> kOpenedInApp = {"clicked", "ping"};

class OpenerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    // The ad's own full-screen controller, on screen over a window: what an ad presents comes
    // up over it.
    window_ = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 640, 480});
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    controller_->presentFromViewControllerCompletion(root_.get(), {});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return controller_->isOnScreen(); }, 5s));
    view_ = DVAAdView::initWithFrame({0, 0, 320, 50}, FakeAdWebView::factory(&made_));
    view_->setTouched(true);
    view_->pressLedger().recordPress(std::chrono::steady_clock::now());  // the user just clicked the ad
    opener_->setAdView(view_.get());
    opener_->setSlot(slot_);
    opener_->setViewController(controller_);
    opener_->setNavigationURL("https://127.0.0.1/click?id=7&x=a b");
    opener_->setURLLauncher([this](const std::string& url) {
      launched_.push_back(url);
      return launchAnswer_;
    });
    opener_->setAlertPresenter([this](const std::shared_ptr<uikit::AlertController>& alert) {
      alert->present(nullptr);
      alerts_.push_back(alert);
    });
    opener_->setComposers(&composers_);
    opener_->setProductSheetFactory(FakeProductSheet::factory(store_));
    opener_->setBrowserPresenter(
        [this](const std::shared_ptr<DVABrowserViewController>& browser, uikit::ViewController&) {
          browsers_.push_back(browser);
        });
    slot_->currentAd->setMRAIDEventHandler(mraid_);
  }
  // The user presses the ad: one press lets it leave the app once.
  void press() { view_->pressLedger().recordPress(std::chrono::steady_clock::now()); }
  void TearDown() override {
    for (auto& alert : alerts_) {
      if (alert->isPresented()) alert->tap(0);
    }
    DVAFlagStore::standard().remove("clickthrough_confirm_schemes");
    closeFullScreenAds();
    window_.reset();
    turnMainLoop();
  }
  // Takes down every full-screen ad on screen (the fixture's own controller too).
  static void closeFullScreenAds() {
    for (int i = 0; i < 8 && DVAViewController::escapeTarget(); ++i) {
      DVAViewController::escapeTarget()->relinquishScreenWithCompletion({});
    }
    dispatch::runMainUntil([] { return !DVAOpener::adPresentationIsUp() && !DVAViewController::escapeTarget(); }, 3s);
    turnMainLoop();
  }

  std::vector<FakeAdWebView*> made_;
  std::unique_ptr<DVAAdView> view_;
  std::shared_ptr<uikit::ViewController> root_ = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window_;
  std::shared_ptr<DVAViewController> controller_ = std::make_shared<DVAViewController>();
  std::shared_ptr<RecordingSlot> slot_ = std::make_shared<RecordingSlot>();
  std::shared_ptr<RecordingMRAID> mraid_ = std::make_shared<RecordingMRAID>();
  std::shared_ptr<DVAOpener> opener_ = std::make_shared<DVAOpener>();
  std::vector<std::string> launched_;
  bool launchAnswer_ = true;
  std::vector<std::shared_ptr<uikit::AlertController>> alerts_;
  FakeComposers composers_;
  FakeProductSheet::Script store_;
  std::vector<std::shared_ptr<DVABrowserViewController>> browsers_;
};

// Scheme by scheme: what reaches the desktop and what the slot hears.
TEST_F(OpenerTest, OpenAppHandsEachSchemeToTheDesktopAndCountsOnlyWhatOpened) {
  struct Case {
    std::string url;
    bool desktopTakesIt;
    bool opened;
    std::vector<std::string> launched;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1/landing", true, true, {"https://127.0.0.1/landing"}, kLeftTheApp},
      {"https://127.0.0.1/unhandled", false, false, {"https://127.0.0.1/unhandled"}, {}},  // no handler: no click
      // Other schemes never reach the desktop.
      {"itms-apps://store.example/app/id1", true, false, {}, {}},
      {"brimgame://level/3", true, false, {}, {}},
      {"", true, false, {}, {}},
      {"tel:+15550100", true, false, {}, {}},  // waits for the user's confirmation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    launched_.clear();
    slot_->events.clear();
    opener_->setDidOpenAnotherApplication(false);
    launchAnswer_ = c.desktopTakesIt;
    press();  // each row is a click of its own
    EXPECT_EQ(opener_->openApp(c.url), c.opened);
    EXPECT_EQ(launched_, c.launched);
    EXPECT_EQ(slot_->events, c.events);
    EXPECT_EQ(opener_->didOpenAnotherApplication(), c.opened);
  }
}

TEST_F(OpenerTest, TelephoneLinksAskFirstAndAreNotAskedAgainOnceConfirmed) {
  EXPECT_FALSE(opener_->openApp("tel:+15550100"));
  ASSERT_EQ(alerts_.size(), 1u);
  const auto& alert = *alerts_[0];
  EXPECT_EQ(alert.title(), std::optional<std::string>(""));
  EXPECT_EQ(alert.message(), std::optional<std::string>("+15550100"));
  ASSERT_EQ(alert.actions().size(), 2u);
  EXPECT_EQ(alert.actions()[0].title, "Cancel");
  EXPECT_EQ(alert.actions()[1].title, "Call");

  // Cancel opens nothing, and the next click asks again.
  ASSERT_TRUE(alerts_[0]->tapButtonTitled("Cancel"));
  EXPECT_TRUE(launched_.empty());
  EXPECT_TRUE(slot_->events.empty());
  press();  // each question needs a press of its own
  opener_->openApp("tel:+15550100");
  ASSERT_EQ(alerts_.size(), 2u);
  // The answer counts the click of the press that asked: here its link (an interstitial's) pinged
  // already, so the open stamps the statistics and pings no more.
  EXPECT_TRUE(view_->pressLedger().countClick(*view_->pressLedger().lastPress(), DVAPressLedger::ClickRecord::Ping));
  ASSERT_TRUE(alerts_[1]->tapButtonTitled("Call"));
  EXPECT_EQ(launched_, std::vector<std::string>{"tel:+15550100"});
  EXPECT_EQ(slot_->events, (std::vector<std::string>{"clicked", "willLeave", "leftDueToClick"}));

  // Confirmed once: the next click goes straight through. Another number still asks.
  press();
  EXPECT_TRUE(opener_->openApp("tel:+15550100"));
  EXPECT_EQ(alerts_.size(), 2u);
  press();
  opener_->openApp("tel:+15550199");
  ASSERT_EQ(alerts_.size(), 3u);
  EXPECT_EQ(alerts_[2]->actions()[1].title, "Call");
  EXPECT_EQ(alerts_[2]->message(), std::optional<std::string>("+15550199"));
  // The table's other entry names a scheme that may not leave the app: nobody is asked.
  EXPECT_EQ(opener_->confirmationMessageForURL("facetime:someone@example.com"), std::optional<std::string>("FaceTime"));
  ASSERT_TRUE(alerts_[2]->tapButtonTitled("Cancel"));
  EXPECT_FALSE(opener_->openApp("facetime:someone@example.com"));
  EXPECT_EQ(alerts_.size(), 3u);
}

// The desktop places the same call for "TEL:" as for "tel:": the question does not depend on the
// scheme's letter case, and what the desktop gets is the URL as the ad wrote it.
TEST_F(OpenerTest, TheConfirmationIsAskedWhateverTheSchemesLetterCase) {
  const std::vector<std::pair<std::string, std::string>> asked = {{"tel:+15550100", "Call"},
                                                                  {"TEL:+15550100", "Call"},
                                                                  {"Tel:+15550100", "Call"},
                                                                  {"facetime:someone@example.com", "FaceTime"},
                                                                  {"FaceTime:someone@example.com", "FaceTime"}};
  for (const auto& [url, title] : asked) {
    SCOPED_TRACE(url);
    EXPECT_EQ(opener_->confirmationMessageForURL(url), std::optional<std::string>(title));
  }
  for (const std::string url : {"TEL:+15550100", "Tel:+15550101"}) {
    SCOPED_TRACE(url);
    press();
    const std::size_t before = alerts_.size();
    EXPECT_FALSE(opener_->openApp(url));
    ASSERT_EQ(alerts_.size(), before + 1) << "asked before it calls";
    EXPECT_TRUE(launched_.empty());
    ASSERT_TRUE(alerts_.back()->tapButtonTitled("Call"));
    EXPECT_EQ(launched_, std::vector<std::string>{url});
    launched_.clear();
  }
  // With no press, "TEL:" neither asks nor calls.
  view_->pressLedger().forget();
  const std::size_t before = alerts_.size();
  EXPECT_FALSE(opener_->openApp("TEL:+15550102"));
  EXPECT_EQ(alerts_.size(), before);
  EXPECT_TRUE(launched_.empty());
}

// The ad host's stored table adds to the defaults: without "tel" a call still asks first, an entry
// may retitle a default (in any letter case) or add a scheme, and an empty title takes nothing away.
TEST_F(OpenerTest, AStoredSchemeTableAddsToTheDefaultsAndNeverDropsTheCallQuestion) {
  DVAFlagStore::standard().set("clickthrough_confirm_schemes", foundation::Dictionary{{"sms", std::string("Text")}});
  EXPECT_EQ(opener_->confirmationMessageForURL("tel:1"), std::optional<std::string>("Call"));
  EXPECT_EQ(opener_->confirmationMessageForURL("facetime:a@example.com"), std::optional<std::string>("FaceTime"));
  EXPECT_EQ(opener_->confirmationMessageForURL("sms:1"), std::optional<std::string>("Text"));
  EXPECT_EQ(opener_->confirmationMessageForURL("https://127.0.0.1/"), std::nullopt);
  EXPECT_FALSE(opener_->openApp("tel:+15550100"));
  ASSERT_EQ(alerts_.size(), 1u) << "asked before it calls";
  EXPECT_EQ(alerts_[0]->actions()[1].title, "Call");
  EXPECT_TRUE(launched_.empty());

  DVAFlagStore::standard().set("clickthrough_confirm_schemes",
                               foundation::Dictionary{{"TEL", std::string("Dial")}, {"facetime", std::string("")}});
  EXPECT_EQ(opener_->confirmationMessageForURL("tel:1"), std::optional<std::string>("Dial"));
  EXPECT_EQ(opener_->confirmationMessageForURL("facetime:a@example.com"), std::optional<std::string>("FaceTime"));
  ASSERT_TRUE(alerts_[0]->tapButtonTitled("Cancel"));
  press();
  EXPECT_FALSE(opener_->openApp("tel:+15550101"));
  ASSERT_EQ(alerts_.size(), 2u);
  EXPECT_EQ(alerts_[1]->actions()[1].title, "Dial");
  ASSERT_TRUE(alerts_[1]->tapButtonTitled("Dial"));
  EXPECT_EQ(launched_, std::vector<std::string>{"tel:+15550101"});
}

TEST_F(OpenerTest, MailAndMessageLinksBecomeCompositions) {
  auto mail = DVAOpener::mailCompositionFromURL(
      "mailto:sales@example.com?cc=a@example.com,b@example.com&SUBJECT=Hello%20there&body=Line");
  EXPECT_EQ(mail.to, std::vector<std::string>{"sales@example.com"});
  EXPECT_EQ(mail.cc, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_TRUE(mail.bcc.empty());
  EXPECT_EQ(mail.subject, std::optional<std::string>("Hello there"));
  EXPECT_EQ(mail.body, std::optional<std::string>("Line"));
  EXPECT_EQ(mail.mailtoURL(),
            "mailto:sales@example.com?cc=a@example.com,b@example.com&subject=Hello%20there&body=Line");

  auto bare = DVAOpener::mailCompositionFromURL("mailto:someone@example.com");
  EXPECT_EQ(bare.to, std::vector<std::string>{"someone@example.com"});
  EXPECT_TRUE(bare.cc.empty());
  EXPECT_FALSE(bare.subject);

  auto sms = DVAOpener::messageCompositionFromURL("sms:+15550100,+15550101?body=Hi%26bye");
  EXPECT_EQ(sms.recipients, (std::vector<std::string>{"+15550100", "+15550101"}));
  EXPECT_EQ(sms.body, std::optional<std::string>("Hi&bye"));
  // The "&" in the body stays part of the body for the desktop's handler.
  EXPECT_EQ(sms.smsURL(), "sms:+15550100,+15550101?body=Hi%26bye");
}

TEST_F(OpenerTest, ComposersNeedAHandlerAndCountAClickOnlyWhenTheyOpen) {
  struct Case {
    bool canSend, accepts, protectionBlocks;
    bool composed;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {true, true, false, true, kOpenedInApp},
      {false, true, false, false, {}},  // no mail or message handler on this desktop
      {true, false, false, false, {}},  // the handler did not start
      {true, true, true, false, {}},    // click gate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<bool>{c.canSend, c.accepts, c.protectionBlocks}));
    slot_->events.clear();
    composers_.mail = composers_.text = c.canSend;
    composers_.accept = c.accepts;
    opener_->setAutoClickProtectionEnabled(c.protectionBlocks);
    view_->setTouched(!c.protectionBlocks);
    press();
    EXPECT_EQ(opener_->openEmailComposer("mailto:a@example.com"), c.composed);
    press();
    EXPECT_EQ(opener_->openSmsComposer("sms:+15550100"), c.composed);
    std::vector<std::string> twice = c.events;
    twice.insert(twice.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(slot_->events, twice);
  }
}

TEST_F(OpenerTest, ComposerWaitsForABusyScreenButNotForEver) {
  uikit::View& screen = controller_->view();
  screen.setUserInteractionEnabled(false);
  EXPECT_FALSE(opener_->openEmailComposer("mailto:a@example.com"));
  turnMainLoop(600ms);
  EXPECT_TRUE(composers_.mails.empty());
  screen.setUserInteractionEnabled(true);
  ASSERT_TRUE(brimvale::testing::waitFor([&] {
    turnMainLoop(10ms);
    return composers_.mails.size() == 1;
  }));
  EXPECT_EQ(slot_->events, kOpenedInApp);

  // A screen that stays busy: the retries end, and the composer never opens later.
  screen.setUserInteractionEnabled(false);
  opener_->openSmsComposer("sms:+15550100");
  const auto bound = std::chrono::milliseconds(DVAOpener::kComposerRetryDelayMilliseconds *
                                               (DVAOpener::kComposerPresentationMaxRetries + 2));
  turnMainLoop(bound);
  screen.setUserInteractionEnabled(true);
  turnMainLoop(3 * std::chrono::milliseconds(DVAOpener::kComposerRetryDelayMilliseconds));
  EXPECT_TRUE(composers_.messages.empty());
}

// A composer that waited for a busy screen asks for the press again when it tries again: the press
// it was asked on may have opened something meanwhile, or a new ad may have come into the view.
TEST_F(OpenerTest, AComposerThatWaitedAsksForThePressAgain) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, kOpenedInApp},
      {"the press opened a page", [this] { EXPECT_TRUE(opener_->openApp("https://127.0.0.1/landing")); }, kLeftTheApp},
      {"a new ad", [this] { view_->pressLedger().forget(); }, {}},
  };
  uikit::View& screen = controller_->view();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    composers_.mails.clear();
    slot_->events.clear();
    press();
    screen.setUserInteractionEnabled(false);
    EXPECT_FALSE(opener_->openEmailComposer("mailto:a@example.com"));
    c.meanwhile();
    screen.setUserInteractionEnabled(true);
    turnMainLoop(3 * std::chrono::milliseconds(DVAOpener::kComposerRetryDelayMilliseconds));
    EXPECT_EQ(composers_.mails.size(), c.events == kOpenedInApp ? 1u : 0u);
    EXPECT_EQ(slot_->events, c.events);
  }
}

TEST_F(OpenerTest, StoreSheetShowsWhenLoadedAndFallsBackOtherwise) {
  const std::string fallback = "https://127.0.0.1/store-page";
  struct Case {
    std::string name;
    bool wait, loads, canPresent;
    int presented, dismissed;
    std::vector<std::string> launched;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"wait, loaded", true, true, true, 1, 0, {}, kOpenedInApp},
      {"wait, failed: the fallback opens", true, false, true, 0, 0, {fallback}, kLeftTheApp},
      {"at once, loaded", false, true, true, 1, 0, {}, kOpenedInApp},
      // The sheet's press goes on to the fallback page: one press, one click.
      {"at once, failed: dismissed, fallback", false, false, true, 1, 1, {fallback}, kLeftTheApp},
      {"no store on screen: fallback", false, false, false, 0, 0, {fallback}, kLeftTheApp},
      {"loaded but cannot show: fallback", true, true, false, 0, 0, {fallback}, kLeftTheApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = {};
    store_.canPresent = c.canPresent;
    launched_.clear();
    slot_->events.clear();
    press();
    opener_->openInAppStoreWithProductIDFallbackURLShouldWaitForFetch("123", fallback, c.wait);
    ASSERT_EQ(store_.loads, std::vector<std::string>{"123"});
    FakeProductSheet::finish(store_, c.loads ? std::nullopt : std::optional<std::string>("no such product"));
    EXPECT_EQ(store_.presented, c.presented);
    EXPECT_EQ(store_.dismissed, c.dismissed);
    EXPECT_EQ(launched_, c.launched);
    EXPECT_EQ(slot_->events, c.events);
    // The sheet or its fallback used the press: nothing more opens on it.
    EXPECT_FALSE(opener_->openApp("https://127.0.0.1/more"));
    EXPECT_EQ(launched_, c.launched);
  }
}

TEST_F(OpenerTest, PreloadedSheetIsUsedOnceAndTheDesktopStoreFallsBack) {
  opener_->fetchInAppStoreForProductID("55");
  opener_->fetchInAppStoreForProductID("66");
  FakeProductSheet::finish(store_, std::nullopt);
  FakeProductSheet::finish(store_, "gone");
  EXPECT_EQ(opener_->cachedStoreProductViewController().size(), 1u);
  EXPECT_TRUE(opener_->cachedStoreProductViewController().contains("55"));
  opener_->openInAppStoreWithProductIDFallbackURLShouldWaitForFetch("55", "https://127.0.0.1/f", true);
  EXPECT_EQ(store_.presented, 1);
  EXPECT_EQ(store_.loads.size(), 2u);  // no new load
  EXPECT_TRUE(opener_->cachedStoreProductViewController().empty());
  EXPECT_EQ(slot_->events, kOpenedInApp);

  // The desktop's own store never loads: the click reaches the fallback page.
  slot_->events.clear();
  press();  // the sheet used the last one
  opener_->setProductSheetFactory({});
  opener_->openInAppStoreWithProductIDFallbackURLShouldWaitForFetch("55", "https://127.0.0.1/f", true);
  ASSERT_TRUE(brimvale::testing::waitFor([&] {
    turnMainLoop(10ms);
    return !launched_.empty();
  }));
  EXPECT_EQ(launched_, std::vector<std::string>{"https://127.0.0.1/f"});
  EXPECT_EQ(slot_->events, kLeftTheApp);
}

TEST_F(OpenerTest, InAppActionsAndHandOffs) {
  // The browser needs a screen to show on and an orientation the app can show.
  EXPECT_TRUE(opener_->openBrowserToURLSupportedOrientations("https://127.0.0.1/landing", 30));
  ASSERT_EQ(browsers_.size(), 1u);
  EXPECT_EQ(browsers_[0]->supportedInterfaceOrientations(), 30u);
  EXPECT_EQ(browsers_[0]->openerSlot(), slot_);
  EXPECT_EQ(slot_->events, kOpenedInApp);

  opener_->setSupportedInterfaceOrientations(DVAOpener::kOrientationMaskPortrait);
  EXPECT_FALSE(opener_->openBrowserToURLSupportedOrientations("https://127.0.0.1/landing", 24));
  opener_->openWebAppSupportedOrientationsUsingCustomClose("https://127.0.0.1/app", 24, false);
  opener_->expandToWebAppWithSupportedOrientationsUsingCustomClose(24, true);
  opener_->setSupportedInterfaceOrientations(DVAOpener::kOrientationMaskAll);
  opener_->setViewController({});
  EXPECT_FALSE(opener_->openBrowserToURLSupportedOrientations("https://127.0.0.1/landing", 30));
  EXPECT_EQ(browsers_.size(), 1u);
  opener_->setViewController(controller_);

  // A web app opens at the next press (a click); expanding then needs a press of its own; a
  // calendar event needs its start; then the click gate.
  press();
  opener_->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>hi</p>", 30, false);
  opener_->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false);
  opener_->openCalendarWithDictionary({{"description", std::string("Launch")}});
  view_->setTouched(false);
  opener_->setAutoClickProtectionEnabled(true);
  opener_->openCalendarWithDictionary({{"start", std::string("2026-12-24T18:00:00+01:00")}});
  opener_->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false);
  using Errors = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(mraid_->errors,
            (Errors{{"Expanding an ad is not allowed until the user interacts with the ad.", "expand"},
                    {"Expanding an ad is not allowed until the user interacts with the ad.", "expand"},
                    // The press went to the web app.
                    {"Expanding an ad is not allowed until the user interacts with the ad.", "expand"},
                    {"Could not fully parse event dictionary: {\n    description = Launch;\n}", "createCalendarEvent"},
                    {"Creating calendar events is not allowed until the user interacts with the ad.",
                     "createCalendarEvent"},
                    {"Expanding an ad is not allowed until the user interacts with the ad.", "expand"}}));
  EXPECT_EQ(slot_->events, (std::vector<std::string>{"clicked", "ping", "clicked", "ping"}));
}

TEST_F(OpenerTest, APurchaseOfferBecomesAPurchaseObjectForTheSlot) {
  opener_->openInAppPurchaseQuantityReportingURLStringFormats("gold", 2, {"https://127.0.0.1/r?@status@"});
  ASSERT_EQ(slot_->offers.size(), 1u);
  EXPECT_EQ(slot_->offers[0]->productID(), "gold");
  EXPECT_EQ(slot_->offers[0]->quantity(), 2);
  EXPECT_EQ(slot_->offers[0]->reportingURLStringFormats(), (std::vector<std::string>{"https://127.0.0.1/r?@status@"}));
  // The full-screen ad the offer came from, closed by a successful purchase.
  ASSERT_NE(std::dynamic_pointer_cast<DVAViewController>(opener_->viewController()), nullptr);
  EXPECT_EQ(slot_->offers[0]->adViewController(), opener_->viewController());
  EXPECT_EQ(slot_->events, kOpenedInApp);
}

// ---- click protection ----

TEST_F(OpenerTest, AdConfigurationDecidesProtectionAndReportsBlockedOpens) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok"});
  foundation::Dictionary config{
      {"enable_protection", std::string("1")},
      {"reporting_urls", foundation::Array{server.baseURL() + "/spam?u={NAVIGATION_URL}&again={NAVIGATION_URL}",
                                           server.baseURL() + "/second", std::int64_t(4)}}};
  auto protection = DVAAutoClickProtection::initWithDictionary(config);
  ASSERT_TRUE(protection);
  EXPECT_TRUE(protection->enabled());
  EXPECT_EQ(protection->reportingURLStringTemplates().size(), 2u);
  EXPECT_FALSE(DVAAutoClickProtection::initWithDictionary(std::nullopt));

  slot_->currentAd->setAutoClickProtection(config);
  view_->setTouched(false);
  EXPECT_TRUE(opener_->hasHeaderProvidedAutoClickConfiguration());
  EXPECT_FALSE(opener_->openApp("https://127.0.0.1/landing"));
  EXPECT_TRUE(launched_.empty());
  EXPECT_TRUE(slot_->events.empty());
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return server.requests().size() == 2; }));
  std::map<std::string, int> paths;
  for (const auto& request : server.requests()) ++paths[request.path];
  const std::string escaped = "https%3A%2F%2F127.0.0.1%2Fclick%3Fid%3D7%26x%3Da%20b";
  EXPECT_EQ(paths, (std::map<std::string, int>{{"/spam?u=" + escaped + "&again=" + escaped, 1}, {"/second", 1}}));

  // A touch lets it through; the ad's "off" wins over the local switch. (The press that
  // touched the ad is what lets a page leave at all.)
  view_->setTouched(true);
  view_->pressLedger().recordPress(std::chrono::steady_clock::now());
  EXPECT_TRUE(opener_->openApp("https://127.0.0.1/landing"));
  view_->setTouched(false);
  view_->pressLedger().recordPress(std::chrono::steady_clock::now());
  slot_->currentAd->setAutoClickProtection(foundation::Dictionary{{"enable_protection", false}});
  opener_->setAutoClickProtectionEnabled(true);
  EXPECT_TRUE(opener_->openApp("https://127.0.0.1/landing"));

  // Without a configuration the local switch decides.
  slot_->currentAd->setAutoClickProtection(std::nullopt);
  press();
  EXPECT_FALSE(opener_->openApp("https://127.0.0.1/landing"));
  opener_->setAutoClickProtectionEnabled(false);
  EXPECT_TRUE(opener_->openApp("https://127.0.0.1/landing"));
  EXPECT_EQ(launched_.size(), 3u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(OpenerTest, AnOrientationTheAppCannotShowIsRefusedBeforeProtection) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok"});
  slot_->currentAd->setAutoClickProtection(foundation::Dictionary{
      {"enable_protection", true}, {"reporting_urls", foundation::Array{server.baseURL() + "/spam"}}});
  view_->setTouched(false);
  opener_->setSupportedInterfaceOrientations(DVAOpener::kOrientationMaskPortrait);
  EXPECT_FALSE(opener_->openBrowserToURLSupportedOrientations("https://127.0.0.1/landing", 24));
  EXPECT_FALSE(opener_->openBrowserToURLSupportedOrientations("https://127.0.0.1/landing", 30));
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return server.requests().size() == 1; }));
  turnMainLoop(100ms);
  EXPECT_EQ(server.requests().size(), 1u);  // only the second, which reached the gate
}

// ---- vmsg messages ----

class OpenerMessagesTest : public OpenerTest {
protected:
  void SetUp() override {
    OpenerTest::SetUp();
    handler_ = std::make_shared<DVAOpenerVMSGHandler>(opener_);
  }
  bool send(const std::string& url) {
    auto notification = DVANotification::initWithNotificationURL(url);
    return notification && handler_->handleNotification(*notification, view_.get());
  }
  std::shared_ptr<DVAOpenerVMSGHandler> handler_;
};

TEST_F(OpenerMessagesTest, OpenDispatchesOnItsActionParameter) {
  const std::string u = "u=https%3A%2F%2F127.0.0.1%2Fp";
  struct Case {
    std::string message;
    std::vector<std::string> launched;
    size_t browsers;
    size_t storeLoads;
    size_t mraidErrors;
  };
  const std::vector<Case> cases = {
      {"vmsg://open?" + u, {"https://127.0.0.1/p#gesture"}, 0, 0, 0},  // no "a": the app action
      {"vmsg://open?a=app&" + u, {"https://127.0.0.1/p#gesture"}, 0, 0, 0},
      {"vmsg://open?a=call&u=tel%3A123", {}, 0, 0, 0},  // asks first
      {"vmsg://open?a=unheard&" + u, {"https://127.0.0.1/p#gesture"}, 0, 0, 0},
      {"vmsg://open?a=browser&" + u + "&o=p", {}, 1, 0, 0},
      {"vmsg://open?a=video&" + u, {}, 1, 0, 0},
      {"vmsg://open?a=browser", {}, 0, 0, 0},  // no URL
      {"vmsg://open?a=in_app_store&product_id=9&" + u, {}, 0, 1, 0},
      {"vmsg://open?a=webapp&" + u, {}, 0, 0, 0},
      {"vmsg://open?a=webapp&html=%3Cp%3E", {}, 0, 0, 0},
      {"vmsg://open?a=webapp", {}, 0, 0, 0},
      {"vmsg://open?a=expand&custom_close=1", {}, 0, 0, 0},  // already full screen: nothing
      {"vmsg://fetchAppStore?product_id=77", {}, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    launched_.clear();
    browsers_.clear();
    store_ = {};
    mraid_->errors.clear();
    press();
    EXPECT_TRUE(send(c.message));
    EXPECT_EQ(launched_, c.launched);
    EXPECT_EQ(browsers_.size(), c.browsers);
    EXPECT_EQ(store_.loads.size(), c.storeLoads);
    EXPECT_EQ(mraid_->errors.size(), c.mraidErrors);
    // A web app stays up until closed; the next row starts with the ad's own screen alone.
    if (auto* top = DVAViewController::escapeTarget(); top && top != controller_.get()) {
      top->relinquishScreenWithCompletion({});
      dispatch::runMainUntil([] { return !DVAOpener::adPresentationIsUp(); }, 3s);
    }
  }
  EXPECT_FALSE(send("vmsg://somethingElse?x=1"));
}

TEST_F(OpenerMessagesTest, ParametersAreReadAsThePageSendsThem) {
  using P = DVAVMSGHandler::Parameters;
  EXPECT_EQ(DVAOpenerVMSGHandler::orientationFromParams(P{}), 30u);
  EXPECT_EQ(DVAOpenerVMSGHandler::orientationFromParams(P{{"o", "p"}}), 6u);
  EXPECT_EQ(DVAOpenerVMSGHandler::orientationFromParams(P{{"o", "l"}}), 24u);
  EXPECT_EQ(DVAOpenerVMSGHandler::orientationFromParams(P{{"o", "x"}}), 30u);
  EXPECT_TRUE(DVAOpenerVMSGHandler::shouldUseCustomClose(P{{"custom_close", "1"}}));
  EXPECT_FALSE(DVAOpenerVMSGHandler::shouldUseCustomClose(P{{"custom_close", "true"}}));

  // wait_for_fetch: absent or "true" waits, anything else shows at once.
  for (auto [query, presentedAtOnce] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"&wait_for_fetch=true", 0}, {"&wait_for_fetch=false", 1}, {"&wait_for_fetch=yes", 1}}) {
    SCOPED_TRACE(query);
    store_ = {};
    press();  // a sheet uses its press
    send("vmsg://open?a=in_app_store&product_id=1" + query);
    EXPECT_EQ(store_.presented, presentedAtOnce);
  }

  // Purchases: a product and 1 to 10 of it; report URLs split on any blank.
  for (auto [query, offered] : std::vector<std::pair<std::string, bool>>{{"&quantity=1", true},
                                                                         {"&quantity=10", true},
                                                                         {"&quantity=0", false},
                                                                         {"&quantity=11", false},
                                                                         {"", false}}) {
    SCOPED_TRACE(query);
    slot_->offers.clear();
    press();  // each purchase needs a press of its own
    send("vmsg://open?a=in_app_purchase&product_id=gold&report_urls=%20a%0Ab%20%20c%09" + query);
    ASSERT_EQ(slot_->offers.size(), offered ? 1u : 0u);
    if (offered) {
      EXPECT_EQ(slot_->offers[0]->reportingURLStringFormats(), (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_EQ(slot_->offers[0]->productID(), "gold");
    }
  }
  slot_->offers.clear();
  send("vmsg://open?a=in_app_purchase&quantity=1");
  EXPECT_TRUE(slot_->offers.empty());
}

// A page's click message pings its tracker with the gesture URL, counting nothing in the app;
// only a press stands behind a ping, and one press pings each tracker once.
TEST_F(OpenerMessagesTest, ClickPingsEachTrackerOncePerPressWithoutCountingAClick) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok"});
  const auto click = [&](const std::string& tracker) {
    return send("vmsg://click?u=" + foundation::escapeQueryParameter(server.baseURL() + tracker));
  };
  view_->pressLedger().forget();     // a new ad: the fixture's press was on another
  EXPECT_TRUE(click("/track?c=0"));  // no press: handled, pinged nothing
  press();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(click("/track?c=1"));
  EXPECT_TRUE(click("/track?third=1"));
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return server.requests().size() >= 2; }));
  press();
  EXPECT_TRUE(click("/track?c=1"));  // a new press pings the tracker again
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return server.requests().size() >= 3; }));
  turnMainLoop(100ms);
  std::multiset<std::string> paths;
  for (const auto& request : server.requests()) paths.insert(request.path);
  EXPECT_EQ(paths, (std::multiset<std::string>{"/track?c=1", "/track?c=1", "/track?third=1"}));

  // One press pings a bounded number of trackers, however many the page names: one after the
  // other, each answered before the next (the page's cap on waiting trackers plays no part).
  press();
  for (std::size_t i = 0; i < 20; ++i) {
    const auto before = server.requests().size();
    EXPECT_TRUE(click("/many?" + std::to_string(i)));
    if (i < DVAPressLedger::kMostTrackersPerPress) {
      ASSERT_TRUE(brimvale::testing::waitFor([&] { return server.requests().size() > before; }));
      turnMainLoop(20ms);  // the tracker's answer reaches the collection
    }
  }
  turnMainLoop(300ms);
  EXPECT_EQ(server.requests().size(), 3 + DVAPressLedger::kMostTrackersPerPress);
  EXPECT_TRUE(slot_->events.empty());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(OpenerMessagesTest, TheAdViewDelegateAsksTheVisibilityThenTheOpenerHandler) {
  DVAAdViewDelegate delegate;
  ASSERT_GE(delegate.vmsgHandlers().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<DVARadiviVazuVMSGHandler>(delegate.vmsgHandlers()[0]));
  auto opener = std::dynamic_pointer_cast<DVAOpenerVMSGHandler>(delegate.vmsgHandlers()[1]);
  ASSERT_TRUE(opener);
  EXPECT_EQ(opener->opener(), delegate.opener());
}

// ---- what may leave the app ----

// The ads log prints from its own queue: the lines so far.
std::vector<std::string> printed(const brimvale::testing::CapturedLog& log) {
  DVALoggingQueue().sync([] {});
  return log.lines();
}

const std::string kNoClick = "the user has not clicked the ad in the last 10 seconds";

// What mraid.open() and playVideo() send is the browser action, whatever the URL: each URL takes
// the road its scheme names on the one press. Web pages get the browser; a call asks first; mail
// and messages go to their composers; a URL that may not leave opens nothing, counts no click and
// leaves the press for what the ad asks next.
TEST_F(OpenerMessagesTest, TheBrowserActionTakesTheRoadItsURLsSchemeNames) {
  struct Case {
    std::string url;
    const char* action;
    std::size_t browsers;
    std::optional<std::string> question;  // the confirming button's title
    std::vector<std::string> composed;
    std::vector<std::string> events;
    std::optional<std::string> refusal;  // the console line's reason
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1/landing", "browser", 1, std::nullopt, {}, kOpenedInApp, std::nullopt},
      {"http://127.0.0.1:9/clip.mp4", "video", 1, std::nullopt, {}, kOpenedInApp, std::nullopt},
      {"tel:+15550100", "browser", 0, "Call", {}, {}, std::nullopt},
      {"TEL:+15550100", "video", 0, "Call", {}, {}, std::nullopt},
      {"sms:+15550100?body=Hi", "browser", 0, std::nullopt, {"sms:+15550100?body=Hi"}, kOpenedInApp, std::nullopt},
      {"mailto:ads@example.com", "browser", 0, std::nullopt, {"mailto:ads@example.com"}, kOpenedInApp, std::nullopt},
      {"facetime:someone@example.com", "browser", 0, std::nullopt, {}, {}, "an ad may not open \"facetime:\" URLs"},
      {"javascript:alert(1)", "browser", 0, std::nullopt, {}, {}, "an ad may not open \"javascript:\" URLs"},
      {"file:///etc/passwd", "video", 0, std::nullopt, {}, {}, "an ad may not open \"file:\" URLs"},
  };
  std::vector<std::string> composed;
  composers_.log = &composed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    brimvale::testing::CapturedLog log;
    browsers_.clear();
    launched_.clear();
    composed.clear();
    slot_->events.clear();
    const std::size_t alertsBefore = alerts_.size();
    press();
    EXPECT_TRUE(send("vmsg://open?a=" + std::string(c.action) + "&u=" + foundation::escapeQueryParameter(c.url)));
    EXPECT_EQ(browsers_.size(), c.browsers);
    EXPECT_TRUE(launched_.empty()) << "nothing leaves before the player answers";
    EXPECT_EQ(composed, c.composed);
    EXPECT_EQ(slot_->events, c.events);
    if (c.question) {
      ASSERT_EQ(alerts_.size(), alertsBefore + 1);
      EXPECT_EQ(alerts_.back()->actions()[1].title, *c.question);
      ASSERT_TRUE(alerts_.back()->tapButtonTitled("Cancel"));
    } else {
      EXPECT_EQ(alerts_.size(), alertsBefore);
    }
    if (c.refusal) {
      EXPECT_EQ(printed(log), std::vector<std::string>{"<Deviri> Refused to open \"" + c.url + "\": " + *c.refusal + "."});
    }
    // Only a refused URL leaves the press for the next thing the ad asks for.
    browsers_.clear();
    send("vmsg://open?a=browser&u=" + foundation::escapeQueryParameter("https://127.0.0.1/next"));
    EXPECT_EQ(browsers_.size(), c.refusal ? 1u : 0u) << "the press was " << (c.refusal ? "" : "not ") << "left";
  }
}

std::string refused(const std::string& url, const std::string& reason) {
  return "<Deviri> Refused to open \"" + url + "\": " + reason + ".";
}

// An ad view delegate whose opener records like the fixture's.
class LeaveAppTest : public OpenerMessagesTest {
protected:
  void SetUp() override {
    OpenerMessagesTest::SetUp();
    auto opener = delegate_->opener();
    opener->setSlot(slot_);
    opener->setURLLauncher([this](const std::string& url) {
      launched_.push_back(url);
      return launchAnswer_;
    });
    opener->setComposers(&composers_);
    opener->setProductSheetFactory(FakeProductSheet::factory(store_));
    opener->setAlertPresenter([this](const std::shared_ptr<uikit::AlertController>& alert) {
      alert->present(nullptr);
      alerts_.push_back(alert);
    });
    opener->setBrowserPresenter([this](const std::shared_ptr<DVABrowserViewController>& browser,
                                       uikit::ViewController&) { browsers_.push_back(browser); });
    controller_->view();
    view_->setViewController(controller_);
  }
  // A navigation of the ad's page, as WebKit puts it to the ad view's delegate.
  bool navigate(const std::string& url, webkit::NavigationType type = webkit::NavigationType::Other,
                std::optional<bool> mainFrame = std::nullopt) {
    webkit::URLRequest request;
    request.url = url;
    request.mainFrame = mainFrame;
    return delegate_->adViewShouldStartLoadWithRequestNavigationType(*view_, request, type);
  }
  std::shared_ptr<DVAAdViewDelegate> delegate_ = std::make_shared<DVAAdViewDelegate>();
};

// Every way a creative can ask for a URL: a clicked ad still opens nothing but the desktop's
// browser, mail, phone and messages, and each refusal names the URL and the reason.
TEST_F(LeaveAppTest, EveryPathRefusesLocalFilesScriptsDataAndUnknownSchemes) {
  const std::string etc = foundation::escapeQueryParameter("file:///etc/passwd");
  struct Case {
    const char* path;
    std::function<void()> ask;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"open a=app", [&] { send("vmsg://open?a=app&u=" + etc); }, refused("file:///etc/passwd#gesture", "an ad may not open \"file:\" URLs")},
      {"open a=call", [&] { send("vmsg://open?a=call&u=javascript%3Aalert(1)"); },
       refused("javascript:alert(1)#gesture", "an ad may not open \"javascript:\" URLs")},
      {"open with an unknown action", [&] { send("vmsg://open?a=unheard&u=data%3Atext%2Fhtml%2Cx"); },
       refused("data:text/html,x#gesture", "an ad may not open \"data:\" URLs")},
      {"open without an action", [&] { send("vmsg://open?u=brimgame%3A%2F%2Flevel%2F3"); },
       refused("brimgame://level/3#gesture", "an ad may not open \"brimgame:\" URLs")},
      // Precache hands the creative its download as a local file.
      {"open of a precached file",
       [&] { send("vmsg://open?a=app&u=" + foundation::escapeQueryParameter("file:///tmp/DaRazTemp/x/ad.html")); },
       refused("file:///tmp/DaRazTemp/x/ad.html#gesture", "an ad may not open \"file:\" URLs")},
      {"the store's fallback",
       [&] {
         store_.canPresent = false;  // the desktop has no store: the click goes to the fallback
         send("vmsg://open?a=in_app_store&product_id=9&wait_for_fetch=false&u=" + etc);
         FakeProductSheet::finish(store_, "no such product");
       },
       refused("file:///etc/passwd", "an ad may not open \"file:\" URLs")},
      {"a navigation to another scheme", [&] { EXPECT_FALSE(navigate("x-evil://run?now=1")); },
       refused("x-evil://run?now=1", "an ad may not open \"x-evil:\" URLs")},
      {"deeplink+ and its fallback",
       [&] {
         EXPECT_FALSE(navigate("deeplink+://navigate?primaryUrl=" + foundation::escapeQueryParameter("brimgame://a") +
                               "&fallbackUrl=" + foundation::escapeQueryParameter("smb://host/share")));
       },
       refused("smb://host/share", "an ad may not open \"smb:\" URLs")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    brimvale::testing::CapturedLog log;
    launched_.clear();
    slot_->events.clear();
    c.ask();
    turnMainLoop();
    EXPECT_TRUE(launched_.empty());
    EXPECT_TRUE(slot_->events.empty()) << "a refused open is no click";
    auto lines = printed(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << ::testing::PrintToString(lines);
  }
}

// The same paths with what may leave: only after a recent press on the ad itself.
TEST_F(LeaveAppTest, WhatMayLeaveWaitsForTheUsersClickOnTheAd) {
  const std::string landing = "https://127.0.0.1/landing";
  struct Case {
    const char* path;
    std::function<void()> ask;
    std::string url;  // what reaches the desktop after a click
  };
  const std::vector<Case> cases = {
      {"open a=app", [&] { send("vmsg://open?a=app&u=" + foundation::escapeQueryParameter(landing)); }, landing + "#gesture"},
      {"a new window", [&] { EXPECT_FALSE(navigate(landing, webkit::NavigationType::Other, false)); }, landing + "#gesture"},
      {"the store's fallback",
       [&] {
         send("vmsg://open?a=in_app_store&product_id=9&wait_for_fetch=false&u=" + foundation::escapeQueryParameter(landing));
         if (!store_.pending.empty()) FakeProductSheet::finish(store_, "no such product");
       },
       landing},
      {"a mail link", [&] { EXPECT_FALSE(navigate("mailto:sales@example.com")); }, "mailto:sales@example.com"},
      {"a message link", [&] { EXPECT_FALSE(navigate("sms:+15550100")); }, "sms:+15550100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    brimvale::testing::CapturedLog log;
    // One ad throughout: no press, then one too old (a new ad would log its refusals afresh).
    view_->pressLedger().forget();
    for (auto press : {std::optional<std::chrono::steady_clock::time_point>{},
                       std::optional(std::chrono::steady_clock::now() - 11s)}) {
      if (press) view_->pressLedger().recordPress(*press);
      launched_.clear();
      composers_ = {};
      store_ = {};
      store_.canPresent = false;
      c.ask();
      turnMainLoop();
      EXPECT_TRUE(launched_.empty() && composers_.mails.empty() && composers_.messages.empty());
    }
    // Refused twice, logged once.
    auto lines = printed(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused(c.url, kNoClick)), 1) << ::testing::PrintToString(lines);
    view_->pressLedger().recordPress(std::chrono::steady_clock::now());
    launched_.clear();
    composers_ = {};
    store_ = {};
    store_.canPresent = false;
    c.ask();
    turnMainLoop();
    std::vector<std::string> reached = launched_;
    for (const auto& m : composers_.mails) reached.push_back(m.mailtoURL());
    for (const auto& m : composers_.messages) reached.push_back(m.smsURL());
    EXPECT_EQ(reached, std::vector<std::string>{c.url});
  }
  // A new window's page opened outside: the ad view never recorded it as its own page.
  EXPECT_NE(view_->URL(), landing);
}

// A creative that clicks itself again (or asks by several paths) gets one launch out of the
// user's one press; what the opener chains behind one click (a confirmation and its call, a
// store sheet and its fallback page, deeplink+ and its fallback) still counts as that one launch.
TEST_F(LeaveAppTest, OnePressLetsTheAdLeaveTheAppOnce) {
  const std::string landing = "https://127.0.0.1/landing";
  const std::string other = "https://127.0.0.1/other";
  auto open = [&](const std::string& url) {
    EXPECT_FALSE(navigate("vmsg://open?a=app&u=" + foundation::escapeQueryParameter(url)));
    turnMainLoop();
  };
  auto storeFallback = [&](const std::string& url) {
    store_.canPresent = true;  // the sheet comes up at once, fails, and the click goes on to the page
    EXPECT_FALSE(navigate("vmsg://open?a=in_app_store&product_id=9&wait_for_fetch=false&u=" +
                          foundation::escapeQueryParameter(url)));
    turnMainLoop();
    if (!store_.pending.empty()) FakeProductSheet::finish(store_, "no such product");
  };
  auto deeplinkFallback = [&](const std::string& url) {
    EXPECT_FALSE(navigate("deeplink+://navigate?primaryUrl=" + foundation::escapeQueryParameter("brimgame://a") +
                          "&fallbackUrl=" + foundation::escapeQueryParameter(url)));
  };
  struct Case {
    const char* what;
    std::function<void()> steps;
    std::vector<std::string> reached;
  };
  const std::vector<Case> cases = {
      {"the same open three times", [&] { open(landing); open(landing); open(landing); }, {landing + "#gesture"}},
      {"every other path after the first launch",
       [&] {
         open(landing);
         EXPECT_FALSE(navigate(other, webkit::NavigationType::Other, false));
         EXPECT_FALSE(navigate("mailto:sales@example.com"));
         EXPECT_FALSE(navigate("sms:+15550100"));
         EXPECT_FALSE(navigate("tel:+15550100"));
         deeplinkFallback(other);
         storeFallback(other);
       },
       {landing + "#gesture"}},
      {"a mail link first", [&] { EXPECT_FALSE(navigate("mailto:sales@example.com")); open(landing); }, {"mailto:sales@example.com"}},
      {"a launch the desktop did not take uses nothing up",
       [&] {
         launchAnswer_ = false;
         open(landing);
         launchAnswer_ = true;
         open(other);
         open(landing);
       },
       {landing + "#gesture", other + "#gesture"}},
      {"a store sheet, then its fallback page", [&] { storeFallback(landing); open(other); }, {landing}},
      {"deeplink+ falls back to its page", [&] { deeplinkFallback(landing); open(other); }, {landing}},
      // The answer to the confirmation is the user's own click: the call goes out, and the
      // creative's repeat on the press that asked for it goes nowhere.
      {"a confirmation and its call",
       [&] {
         alerts_.clear();
         EXPECT_FALSE(navigate("tel:+15550100"));
         ASSERT_EQ(alerts_.size(), 1u);
         ASSERT_TRUE(alerts_[0]->tapButtonTitled("Call"));
         open(landing);
       },
       {"tel:+15550100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    view_->pressLedger().recordPress(std::chrono::steady_clock::now());  // one real press on the ad
    launched_.clear();
    composers_ = {};
    store_ = {};
    c.steps();
    std::vector<std::string> reached = launched_;
    for (const auto& m : composers_.mails) reached.push_back(m.mailtoURL());
    for (const auto& m : composers_.messages) reached.push_back(m.smsURL());
    EXPECT_EQ(reached, c.reached);
  }

  // What a publisher sees of the refused repeats.
  brimvale::testing::CapturedLog log;
  const std::string third = "https://127.0.0.1/third";
  view_->pressLedger().recordPress(std::chrono::steady_clock::now());
  open(landing);
  open(third);
  open(third);
  EXPECT_EQ(printed(log), std::vector<std::string>{refused(
                              third + "#gesture", "the user's last click on the ad already opened something")});
}

TEST_F(LeaveAppTest, ABannerTakesTheScreenOrWritesACalendarFileOnlyRightAfterAClick) {
  const std::string expand = "Expanding an ad is not allowed until the user interacts with the ad.";
  view_->pressLedger().recordPress(std::chrono::steady_clock::now() - 11s);
  brimvale::testing::CapturedLog log;
  opener_->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<p>hi</p>", 30, true);
  opener_->openWebAppSupportedOrientationsUsingCustomClose("https://127.0.0.1/app", 30, true);
  opener_->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, true);
  EXPECT_FALSE(opener_->openBrowserToURLSupportedOrientations("https://127.0.0.1/landing", 30));
  opener_->openCalendarWithDictionary({{"start", std::string("2026-12-24T18:00:00+01:00")}});
  using Errors = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(mraid_->errors, (Errors{{expand, "expand"},
                                    {expand, "expand"},
                                    {expand, "expand"},
                                    {"Creating calendar events is not allowed until the user interacts with the ad.",
                                     "createCalendarEvent"}}));
  EXPECT_TRUE(browsers_.empty());
  EXPECT_TRUE(slot_->events.empty());
  EXPECT_EQ(printed(log), (std::vector<std::string>{
                              "<Deviri> Refused to open a full-screen ad: " + kNoClick + ".",
                              "<Deviri> Refused to open the in-app browser: " + kNoClick + ".",
                              "<Deviri> Refused to open the calendar: " + kNoClick + ".",
                          }));
  // Right after a click the browser comes up.
  view_->pressLedger().recordPress(std::chrono::steady_clock::now());
  EXPECT_TRUE(opener_->openBrowserToURLSupportedOrientations("https://127.0.0.1/landing", 30));
  EXPECT_EQ(browsers_.size(), 1u);
}

TEST_F(LeaveAppTest, AnAdHasAtMostOneDialogUp) {
  auto mraid = DVAMRAIDVMSGHandler::initWithOpener(opener_);
  auto sendMRAID = [&](const std::string& url) {
    auto notification = DVANotification::initWithNotificationURL(url);
    ASSERT_TRUE(notification && mraid->handleNotification(*notification, view_.get()));
  };
  brimvale::testing::CapturedLog log;
  EXPECT_FALSE(opener_->openApp("tel:+15550100"));
  ASSERT_EQ(alerts_.size(), 1u);
  ASSERT_TRUE(opener_->hasPendingDialog());
  // While the confirmation is up: no second confirmation, no picture permission (whatever the
  // presses).
  press();
  EXPECT_FALSE(opener_->openApp("tel:+15550199"));
  sendMRAID("vmsg://mraid?a=storePicture&iurl=" + foundation::escapeQueryParameter("https://127.0.0.1/a.png"));
  sendMRAID("vmsg://mraid?a=storePicture&iurl=" + foundation::escapeQueryParameter("https://127.0.0.1/b.png"));
  EXPECT_EQ(alerts_.size(), 1u);
  using Errors = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(mraid_->errors, (Errors{{"Could not initialize picture download.", "storePicture"},
                                    {"Could not initialize picture download.", "storePicture"}}));
  auto lines = printed(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), refused("tel:...", "the ad already has a dialog up")), lines.end())
      << ::testing::PrintToString(lines);
  // Once it is answered the next one may come.
  ASSERT_TRUE(alerts_[0]->tapButtonTitled("Cancel"));
  EXPECT_FALSE(opener_->hasPendingDialog());
  press();
  sendMRAID("vmsg://mraid?a=storePicture&iurl=" + foundation::escapeQueryParameter("https://127.0.0.1/c.png"));
  ASSERT_EQ(alerts_.size(), 2u);
  EXPECT_EQ(alerts_[1]->title(), std::optional<std::string>("Permission"));
}

// Each dialog an ad raises needs the user's press on that ad, and one press raises one: a phone
// number's confirmation, the picture's permission, a purchase. What the publisher sees is one line
// per refusal; a picture the user cancelled is forgotten (asking again is a new question).
TEST_F(LeaveAppTest, EachDialogNeedsAPressOnTheAdAndOnePressRaisesOne) {
  auto mraid = DVAMRAIDVMSGHandler::initWithOpener(opener_);
  const std::string picturesNotAllowed = "Storing a picture is not allowed until the user interacts with the ad.";
  struct Case {
    std::string what;  // as the refusal names it
    std::function<void()> ask;
    std::function<std::size_t()> raised;
    std::optional<std::string> creativeError;  // what the creative hears of a refusal for lack of a press
  };
  const std::vector<Case> cases = {
      {"\"tel:+15550100\"", [&] { opener_->openApp("tel:+15550100"); }, [&] { return alerts_.size(); }, std::nullopt},
      {"the picture's permission dialog",
       [&] {
         auto notification = DVANotification::initWithNotificationURL(
             "vmsg://mraid?a=storePicture&iurl=" + foundation::escapeQueryParameter("https://127.0.0.1/a.png"));
         ASSERT_TRUE(notification && mraid->handleNotification(*notification, view_.get()));
       },
       [&] { return alerts_.size(); }, picturesNotAllowed},
      {"a purchase", [&] { opener_->openInAppPurchaseQuantityReportingURLStringFormats("gold", 1, {}); },
       [&] { return slot_->offers.size(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    alerts_.clear();
    slot_->offers.clear();
    mraid_->errors.clear();
    brimvale::testing::CapturedLog log;
    auto answerCancel = [&] {
      for (auto& alert : alerts_)
        if (alert->isPresented()) alert->tapButtonTitled("Cancel");
    };
    view_->pressLedger().forget();  // the ad was never pressed
    c.ask();
    EXPECT_EQ(c.raised(), 0u);
    press();
    c.ask();
    EXPECT_EQ(c.raised(), 1u);
    answerCancel();
    EXPECT_TRUE(mraid->pendingPictureDownloads().empty()) << "a cancelled picture is forgotten";
    c.ask();  // the same press again
    EXPECT_EQ(c.raised(), 1u);
    press();
    c.ask();
    EXPECT_EQ(c.raised(), 2u);
    answerCancel();
    auto line = [&](const std::string& reason) { return "<Deviri> Refused to open " + c.what + ": " + reason + "."; };
    EXPECT_EQ(printed(log), (std::vector<std::string>{line(kNoClick),
                                                      line("the user's last click on the ad already opened something")}));
    using Errors = std::vector<std::pair<std::string, std::string>>;
    if (c.creativeError) {
      EXPECT_EQ(mraid_->errors, (Errors{{*c.creativeError, "storePicture"}, {*c.creativeError, "storePicture"}}));
    }
  }
}

// A "mailto:" or "sms:" URL reaches the desktop only as a composition of the fields a composer
// knows, whichever way the creative asks for it; the rest of what it wrote stays behind.
TEST_F(LeaveAppTest, MailAndMessagesTakeTheComposersRoadWhicheverWayTheAdAsks) {
  const std::string mail = "mailto:sales@example.com?attach=%2Fhome%2Fme%2F.ssh%2Fid_rsa&subject=Hi&X-Header=1";
  const std::string sms = "sms:+15550100?body=Hi&attach=%2Fetc%2Fpasswd";
  struct Case {
    const char* how;
    std::function<void()> ask;
    std::string reached;
  };
  const std::vector<Case> cases = {
      {"open action", [&] { send("vmsg://open?a=app&u=" + foundation::escapeQueryParameter(mail)); },
       "mailto:sales@example.com?subject=Hi"},
      {"open action (sms)", [&] { send("vmsg://open?a=app&u=" + foundation::escapeQueryParameter(sms)); },
       "sms:+15550100?body=Hi"},
      {"call action", [&] { send("vmsg://open?a=call&u=" + foundation::escapeQueryParameter(sms)); },
       "sms:+15550100?body=Hi"},
      {"navigation", [&] { navigate(mail); }, "mailto:sales@example.com?subject=Hi"},
      {"openApp", [&] { opener_->openApp(sms); }, "sms:+15550100?body=Hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    composers_ = {};
    launched_.clear();
    press();
    c.ask();
    turnMainLoop();
    std::vector<std::string> reached;
    for (const auto& m : composers_.mails) reached.push_back(m.mailtoURL());
    for (const auto& m : composers_.messages) reached.push_back(m.smsURL());
    EXPECT_EQ(reached, std::vector<std::string>{c.reached});
    EXPECT_TRUE(launched_.empty()) << launched_[0];
  }
}

}  // namespace
}  // namespace brimvale::ads
