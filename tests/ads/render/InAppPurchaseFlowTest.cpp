// Purchases offered by creatives: the purchase object's words, templates and reports; the
// built-in flow over a scripted store through every branch (refused, no product, unknown
// product, failed lookup, paid and delivered, failed and cancelled payments, two offers of the
// same thing, a payment nobody offered); the desktop's store, which has nothing to sell; and
// the slot choosing who takes an offer.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "ads/core/DVAApplication.h"
#include "ads/render/DVAInAppPurchaseFlow.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "support/Wait.h"
#include "support/storekit/FakeStore.h"
#include "support/webkit/FakeAdWebView.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::CapturedLog;
using brimvale::testing::FakePaymentQueue;
using brimvale::testing::FakeProductCatalogue;
using brimvale::testing::LoopbackHttpServer;

// Fields not set here keep their defaults. Leaving out the error code gives a transaction with
// none, which is the third case in the failed-payment test.
storekit::PaymentTransaction transaction(storekit::PaymentTransactionState state, std::string product, long quantity,
                                         std::optional<long> errorCode = std::nullopt) {
  storekit::PaymentTransaction t;
  t.transactionState = state;
  t.payment.productIdentifier = std::move(product);
  t.payment.quantity = quantity;
  t.errorCode = errorCode;
  return t;
}

// With the default formats a report sends no ping, so tests that only look at the status need no
// server. The quantity goes through setQuantity, which turns a value outside 1 to 10 into 0.
std::shared_ptr<DVAInAppPurchase> offer(std::optional<std::string> product, long quantity = 1,
                                        std::vector<std::string> formats = {}) {
  auto p = DVAInAppPurchase::initWithViewController({});
  p->setProductID(std::move(product));
  p->setQuantity(quantity);
  p->setReportingURLStringFormats(std::move(formats));
  return p;
}

// The ad log writes from its own queue: waits for the line.
bool logged(const CapturedLog& log, const std::string& line) {
  // The whole line must match, so callers include the "<Deviri> " prefix in the text they expect.
  return brimvale::testing::waitFor([&] {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

// The application's side of the flow. It records what it is asked and what it is handed, and does
// not finish a paid purchase itself, so each test decides when the goods count as delivered.
struct Shop : DVADefaultInAppPurchaseDelegate {
  void userDidPayForPurchase(const std::shared_ptr<DVADefaultInAppPurchase>& purchase) override {
    paid.push_back(purchase);
  }
  std::optional<bool> shouldStartPurchaseForProductIDQuantity(const std::string& product, long quantity) override {
    asked.push_back(product + "x" + std::to_string(quantity));
    return answer;
  }
  // Unset means the application has no opinion, and the purchase goes ahead as it would with true.
  // Only false refuses it.
  std::optional<bool> answer;
  // One entry per question, product and quantity joined by an "x": "gold" with quantity 2 becomes
  // "goldx2".
  std::vector<std::string> asked;
  std::vector<std::shared_ptr<DVADefaultInAppPurchase>> paid;
};

TEST(InAppPurchaseTest, WordsQuantitiesDescriptionAndTemplates) {
  // Values 0 to 3 have their own outcome. Anything outside that range, here 4 and -1, reads as
  // "error", the same word as 0.
  for (auto [status, word] : std::vector<std::pair<long, std::string>>{
           {0, "error"}, {1, "success"}, {2, "cancel"}, {3, "invalid product"}, {4, "error"}, {-1, "error"}})
    EXPECT_EQ(DVAInAppPurchase::stringForStatus(status), word) << status;
  // The valid range is 1 to 10, both ends included.
  for (auto [quantity, valid] : std::vector<std::pair<long, bool>>{{0, false}, {1, true}, {10, true}, {11, false}, {-3, false}})
    EXPECT_EQ(DVAInAppPurchase::quantityIsValid(quantity), valid) << quantity;

  auto p = offer("gold@1", 3);
  EXPECT_EQ(p->quantity(), 3);
  // A quantity out of range is neither clamped to 10 nor ignored in favour of the earlier 3: it
  // becomes 0.
  p->setQuantity(11);
  EXPECT_EQ(p->quantity(), 0);
  p->setQuantity(2);
  EXPECT_NE(p->description().find(">(\n  productID: gold@1,\n  quantity: 2)"), std::string::npos) << p->description();
  // The object's address differs from run to run, so only the start and the tail of the
  // description are compared. Searching backwards from position 0 can match only at the very
  // start, which makes this a prefix test.
  EXPECT_EQ(p->description().rfind("<DVAInAppPurchase: 0x", 0), 0u) << p->description();

  // The at-sign in the value survives, an unknown macro goes whole, "@@" is an at-sign.
  EXPECT_EQ(p->expandedURLStringForURLStringFormat("https://h/r?sku=@sku@&q=@quantity@&s=@status@&x=@nothing@&at=a@@b"),
            "https://h/r?sku=gold@1&q=2&s=0&x=&at=a@b");
  DVAApplication& app = DVAApplication::sharedInstance();
  // The expected text is built from the running application's own values, so the test does not
  // depend on a particular version or session.
  EXPECT_EQ(p->expandedURLStringForURLStringFormat("@appid@|@appversion@|@sdkversion@|@sessionid@"),
            app.mainBundleIdentifier() + "|" + app.version() + "|" + DVARequest::sdkVersion() + "|" +
                app.currentSession().uniqueID());
}

TEST(InAppPurchaseTest, AReportPingsEveryTemplateWithTheOutcome) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok"});
  // The two templates use different paths and macros, so the requests show that each was expanded
  // on its own. The status goes out as its number, 1, not as the word "success".
  auto p = offer("gold", 2, {server.baseURL() + "/a?s=@status@&sku=@sku@&q=@quantity@", server.baseURL() + "/b?@status@"});
  // Success with the ad already gone: nothing to close, the pings still go.
  p->reportPurchaseStatus(kDVAInAppPurchaseStatusSuccessful);
  EXPECT_EQ(p->purchaseStatus(), 1);
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return server.requests().size() >= 2; }));
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  // The two pings may arrive in either order, so they are sorted before comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a?s=1&sku=gold&q=2", "/b?1"}));
}

class DefaultFlowTest : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite. The checking form of the GTK initialiser
  // returns false when no display can be opened, which gives a readable failure here.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    // Takes the place of a real dialog: title and message are joined as "title: message" and kept,
    // so a test can compare what the user would have been told.
    flow->setAlertPresenter([this](const std::shared_ptr<uikit::AlertController>& alert) {
      alerts.push_back(alert->title().value_or("") + ": " + alert->message().value_or(""));
    });
    flow->enableDefaultPurchaseFlowWithDelegate(shop);
    // The only product the fake store knows. Tests use "silver" for a lookup that finds nothing.
    catalogue.add({"gold", storekit::Decimal(99, 2), "USD"});
  }
  // The condition is never true, so the main queue runs for the full 30 ms. Call it before
  // checking that something did not happen or happened only once, so that late work has a chance
  // to show up.
  void settle() {
    dispatch::runMainUntil([] { return false; }, 30ms);
  }
  // Runs the main queue while waiting, for up to five seconds, because the flow's results come
  // through that queue.
  bool waitMain(const std::function<bool()>& done) { return dispatch::runMainUntil(done, 5s); }

  // The order of these members matters: the cache is built on the catalogue, and the flow on the
  // queue and the cache. Members are built in this order and destroyed in reverse, so the flow's
  // own reference goes first.
  FakePaymentQueue queue;
  FakeProductCatalogue catalogue;
  DVAInAppPurchaseProductCache cache{catalogue};
  std::shared_ptr<DVADefaultInAppPurchaseFlow> flow = DVADefaultInAppPurchaseFlow::create(queue, cache);
  std::shared_ptr<Shop> shop = std::make_shared<Shop>();
  std::vector<std::string> alerts;
};

// Has the form the fixture's alert presenter produces, title and message joined by a colon.
constexpr const char* kUnavailable = "Whoops!: Sorry, the product is currently unavailable.";

TEST_F(DefaultFlowTest, SwitchingOnWatchesTheQueueOnceAndOffStops) {
  EXPECT_TRUE(flow->isDefaultPurchaseFlowEnabled());
  EXPECT_EQ(queue.observerCount(), 1u);
  // Enabling again, with the same delegate or another one, must not add a second observer, or each
  // transaction would be handled twice. The last delegate given replaces the earlier one.
  flow->enableDefaultPurchaseFlowWithDelegate(shop);
  flow->enableDefaultPurchaseFlowWithDelegate(std::make_shared<Shop>());
  EXPECT_EQ(queue.observerCount(), 1u);
  EXPECT_NE(flow->defaultInAppPurchaseDelegate(), shop);
  flow->disableDefaultPurchaseFlow();
  EXPECT_FALSE(flow->isDefaultPurchaseFlowEnabled());
  EXPECT_EQ(queue.observerCount(), 0u);
  // Enabling without a delegate leaves the flow off.
  flow->enableDefaultPurchaseFlowWithDelegate(nullptr);
  EXPECT_FALSE(flow->isDefaultPurchaseFlowEnabled());
}

TEST_F(DefaultFlowTest, OffersThatCannotBeBoughtAreReportedAndTheUserIsTold) {
  // One way for an offer to fail: what is offered, how the application and the store respond, and
  // the status and alert expected.
  struct Case {
    const char* name;
    std::optional<std::string> product;
    std::optional<bool> shopAnswer;
    bool lookupFails;
    long status;
    bool alert;
  };
  for (const Case& c : {Case{"refused by the application", "gold", false, false, 0, true},
                        Case{"no product", std::nullopt, std::nullopt, false, 3, false},
                        Case{"unknown to the store", "silver", std::nullopt, false, 3, true},
                        Case{"lookup failed", "silver", true, true, 3, true}}) {
    SCOPED_TRACE(c.name);
    alerts.clear();
    shop->answer = c.shopAnswer;
    catalogue.setFail(c.lookupFails);
    CapturedLog log;
    auto p = offer(c.product);
    // A new offer already has status 0, which is also the error outcome. Starting from -1 lets the
    // wait below tell a reported 0 from no report at all.
    p->reportPurchaseStatus(-1);  // a value no outcome has
    flow->didReceiveInAppPurchase(p);
    ASSERT_TRUE(waitMain([&] { return p->purchaseStatus() != -1; }));
    // The status and the alert need not come in the same step, so an alert that follows the report
    // is still counted.
    settle();
    EXPECT_EQ(p->purchaseStatus(), c.status);
    EXPECT_EQ(alerts, c.alert ? std::vector<std::string>{kUnavailable} : std::vector<std::string>{});
    EXPECT_TRUE(queue.payments().empty());
    // This row is picked by its name, so the text here and in the table must stay the same.
    if (std::string(c.name) == "unknown to the store") {
      EXPECT_TRUE(logged(log,
                         "<Deviri> \"silver\" is not a valid product ID or could not be validated. Verify your "
                         "ad configuration."));
      EXPECT_TRUE(cache.isInvalidProductID("silver"));
    }
  }
  catalogue.setFail(false);
}

TEST_F(DefaultFlowTest, APaidPurchaseIsDeliveredThenFinishedAndReportedOnce) {
  LoopbackHttpServer server(LoopbackHttpServer::Reply{200, "text/plain", "ok"});
  auto p = offer("gold", 2, {server.baseURL() + "/r?@status@"});
  flow->didReceiveInAppPurchase(p);
  ASSERT_TRUE(waitMain([&] { return !queue.payments().empty(); }));
  EXPECT_EQ(queue.payments()[0].productIdentifier, "gold");
  EXPECT_EQ(queue.payments()[0].quantity, 2);
  EXPECT_EQ(flow->activeInAppPurchases().size(), 1u);
  EXPECT_EQ(shop->asked, (std::vector<std::string>{"goldx2"}));

  // Both states arrive in one delivery. Purchasing is only progress, so the application must still
  // be handed exactly one purchase.
  queue.deliver({transaction(storekit::PaymentTransactionState::Purchasing, "gold", 2),
                 transaction(storekit::PaymentTransactionState::Purchased, "gold", 2)});
  ASSERT_TRUE(waitMain([&] { return !shop->paid.empty(); }));
  ASSERT_EQ(shop->paid.size(), 1u);
  EXPECT_EQ(shop->paid[0]->productID(), "gold");
  EXPECT_EQ(shop->paid[0]->quantity(), 2);
  EXPECT_EQ(shop->paid[0]->inAppPurchase(), p);
  // The offer leaves the active list as soon as the payment is matched to it, not when the
  // transaction is finished.
  EXPECT_TRUE(flow->activeInAppPurchases().empty());
  // Nothing finished or reported until the goods are delivered.
  EXPECT_TRUE(queue.finished().empty());
  EXPECT_EQ(p->purchaseStatus(), 0);

  // The second call must change nothing: one finished transaction and one ping are expected after
  // both.
  shop->paid[0]->finishTransaction();
  shop->paid[0]->finishTransaction();
  EXPECT_EQ(queue.finished().size(), 1u);
  EXPECT_EQ(p->purchaseStatus(), 1);
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return !server.requests().empty(); }));
  // The wait above ends at the first request. This pause gives a duplicate ping time to arrive
  // before the count is checked.
  settle();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/r?1");
}

TEST_F(DefaultFlowTest, FailedPaymentsAreCancelOrErrorAndFinished) {
  // Only the cancelled code gives status 2. Another code, or none, gives 0, the general error.
  for (auto [code, status] : std::vector<std::pair<std::optional<long>, long>>{
           {storekit::kPaymentErrorCancelled, 2}, {storekit::kPaymentErrorNotAllowed, 0}, {std::nullopt, 0}}) {
    auto p = offer("gold", 1);
    p->reportPurchaseStatus(-1);
    flow->didReceiveInAppPurchase(p);
    // The offer must be active before the failure is delivered, otherwise there is nothing to
    // match the transaction to.
    ASSERT_TRUE(waitMain([&] { return flow->activeInAppPurchases().size() == 1; }));
    // The queue is shared by all three rounds and its finished list keeps growing, so each round
    // compares with the count it started from.
    std::size_t finished = queue.finished().size();
    queue.deliver({transaction(storekit::PaymentTransactionState::Failed, "gold", 1, code)});
    ASSERT_TRUE(waitMain([&] { return p->purchaseStatus() != -1; }));
    EXPECT_EQ(p->purchaseStatus(), status);
    EXPECT_EQ(queue.finished().size(), finished + 1);
    EXPECT_TRUE(flow->activeInAppPurchases().empty());
  }
  EXPECT_TRUE(shop->paid.empty());
}

TEST_F(DefaultFlowTest, OnePaymentTakesOneOfTwoLikeOffersAndAnUnofferedOneStillReachesTheApplication) {
  // Same product and same quantity, so the payment cannot tell them apart. The checks accept
  // either one and insist only that the other stays active.
  auto first = offer("gold", 1), second = offer("gold", 1);
  flow->didReceiveInAppPurchase(first);
  flow->didReceiveInAppPurchase(second);
  ASSERT_TRUE(waitMain([&] { return flow->activeInAppPurchases().size() == 2; }));
  queue.deliver({transaction(storekit::PaymentTransactionState::Purchased, "gold", 1)});
  ASSERT_TRUE(waitMain([&] { return shop->paid.size() == 1; }));
  ASSERT_EQ(flow->activeInAppPurchases().size(), 1u);
  auto taken = shop->paid[0]->inAppPurchase();
  EXPECT_TRUE(taken == first || taken == second);
  EXPECT_NE(flow->activeInAppPurchases()[0], taken);

  // A payment nobody here offered: a fresh purchase object without report URLs.
  queue.deliver({transaction(storekit::PaymentTransactionState::Purchased, "ruby", 12)});
  ASSERT_TRUE(waitMain([&] { return shop->paid.size() == 2; }));
  auto fresh = shop->paid[1]->inAppPurchase();
  EXPECT_EQ(fresh->productID(), "ruby");
  EXPECT_EQ(fresh->quantity(), 0);  // out of range
  EXPECT_TRUE(fresh->reportingURLStringFormats().empty());
  // The paid purchase keeps the 12 that the transaction carries, while the purchase object beside
  // it has 0 because 12 is above the limit of 10. Code that delivers goods should read the
  // quantity from here.
  EXPECT_EQ(shop->paid[1]->quantity(), 12);
  EXPECT_EQ(flow->activeInAppPurchases().size(), 1u);
}

TEST_F(DefaultFlowTest, OnTheDesktopThereIsNothingToBuy) {
  // Declared before the flow that uses them, so they outlive it.
  storekit::UnavailablePaymentQueue desktopQueue;
  storekit::UnavailableProductCatalogue desktopCatalogue;
  DVAInAppPurchaseProductCache desktopCache(desktopCatalogue);
  auto desktop = DVADefaultInAppPurchaseFlow::create(desktopQueue, desktopCache);
  desktop->setAlertPresenter([this](const std::shared_ptr<uikit::AlertController>& alert) {
    alerts.push_back(alert->title().value_or("") + ": " + alert->message().value_or(""));
  });
  desktop->enableDefaultPurchaseFlowWithDelegate(shop);
  EXPECT_FALSE(desktopQueue.canMakePayments());

  CapturedLog log;
  auto p = offer("gold");
  p->reportPurchaseStatus(-1);
  desktop->didReceiveInAppPurchase(p);
  ASSERT_TRUE(waitMain([&] { return p->purchaseStatus() != -1; }));
  // Even "gold", which the fixture's own catalogue sells, ends as an invalid product here, because
  // this flow asks the desktop catalogue.
  EXPECT_EQ(p->purchaseStatus(), kDVAInAppPurchaseStatusInvalidProduct);
  EXPECT_EQ(alerts, (std::vector<std::string>{kUnavailable}));
  EXPECT_TRUE(logged(log, std::string("<Deviri> ") + storekit::kStoreUnavailableMessage));

  // Asked for a payment anyway, the desktop's queue fails it as not allowed.
  auto q = offer("gold");
  q->reportPurchaseStatus(-1);
  // Goes straight to the payment step with a hand-made product, since an ordinary offer already
  // stops at the lookup and would never reach the queue.
  desktop->purchaseProductInAppPurchase({"gold", std::nullopt, std::nullopt}, q);
  ASSERT_TRUE(waitMain([&] { return q->purchaseStatus() != -1; }));
  EXPECT_EQ(q->purchaseStatus(), kDVAInAppPurchaseStatusError);
  EXPECT_TRUE(shop->paid.empty());
  desktop->disableDefaultPurchaseFlow();
}

// The owner of a slot, with or without a purchase taker.
struct Owner : DVASlotDelegate {
  // May return null, which means that the owner takes no purchases. The slot reads it when an
  // offer arrives: a taker set after the slot got its delegate is still used.
  std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate() override { return taker; }
  std::shared_ptr<DVAInAppPurchaseDelegate> taker;
};
struct Taker : DVAInAppPurchaseDelegate {
  void didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) override { got.push_back(purchase); }
  std::vector<std::shared_ptr<DVAInAppPurchase>> got;
};

TEST_F(DefaultFlowTest, TheSlotHandsOffersToTheOwnersTakerOrSaysThereIsNone) {
  DVASlotEnvironment env;
  env.webViewFactory = brimvale::testing::FakeAdWebView::factory();
  env.coreController = DVASDKCoreController::make(DVASDKCoreWebView::make(brimvale::testing::FakeAdWebView::factory()));
  auto slot = DVASlot::make({0, 0, 320, 50}, env);
  auto owner = std::make_shared<Owner>();
  slot->setSlotDelegate(owner);
  // The fixture enables a flow of its own, not the shared one. With the shared flow off, an offer
  // that finds no taker ends in the log line below.
  ASSERT_FALSE(DVADefaultInAppPurchaseFlow::sharedInstance().isDefaultPurchaseFlowEnabled());
  {
    CapturedLog log;
    slot->didReceiveInAppPurchase(offer("gold"));
    EXPECT_TRUE(logged(log, "<Deviri> You must set the in-app purchase delegate. Transaction cannot be completed."));
  }
  auto taker = std::make_shared<Taker>();
  owner->taker = taker;
  auto p = offer("gold");
  slot->didReceiveInAppPurchase(p);
  ASSERT_EQ(taker->got.size(), 1u);  // on the main thread already: at once
  EXPECT_EQ(taker->got[0], p);
}

}  // namespace
}  // namespace brimvale::ads
