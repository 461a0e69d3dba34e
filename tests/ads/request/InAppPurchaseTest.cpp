/*
 * Drives the purchase reporter with a fake payment queue and product catalogue and reads the
 * resulting conversion pings from a loopback server. A delivered purchase gets its price through
 * the product cache, is turned into a URL and leaves through the pinger, which keeps a failed ping
 * in the defaults for a later retry. Part of this needs the main queue to run, so tests go through
 * targets() or settle() before they look at requests or stored retries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/model/DVAInAppPurchase.h"
#include "ads/model/DVAPinger.h"
#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/storekit/FakeStore.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakePaymentQueue;
using brimvale::testing::FakeProductCatalogue;
using brimvale::testing::LoopbackHttpServer;
using brimvale::testing::TempDir;
using storekit::PaymentTransaction;
using State = storekit::PaymentTransactionState;
using Reply = LoopbackHttpServer::Reply;

// The default date has half a second, so that the six decimals of the reported timestamp
// (1700000000.500000) can be checked.
PaymentTransaction transaction(State state, std::optional<std::string> sku, std::optional<std::string> id = "t1",
                               std::optional<double> date = 1700000000.5, std::int64_t quantity = 1) {
  PaymentTransaction t;
  t.transactionState = state;
  t.payment.productIdentifier = std::move(sku);
  t.payment.quantity = quantity;
  t.transactionIdentifier = std::move(id);
  t.transactionDate = date;
  return t;
}

// The reporter's environment holds plain pointers to the members declared above it, so those have
// to outlive it.
struct InAppPurchaseTest : ::testing::Test {
  TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "defaults.plist"};
  LoopbackHttpServer server;
  network::HttpClient client;
  std::shared_ptr<DVAPinger> pinger = DVAPinger::create(defaults, client);
  FakePaymentQueue queue;
  FakeProductCatalogue catalogue;
  DVAInAppPurchaseProductCache products{catalogue};
  // Looked up anew at each call of the classExists function, so a test can change the set after
  // the reporter was made.
  std::set<std::string> loadedClasses;
  std::shared_ptr<DVAInAppPurchaseTransactionReporter> reporter;
  std::string previousBaseURL = DVAAdServerBaseURL();

  InAppPurchaseTest() {
    server.on("/vazad/conversion/", Reply{204, std::nullopt, ""});
    DVASetAdServerBaseURL(server.baseURL());
    DVAInAppPurchaseTransactionReporter::Environment env;
    env.paymentQueue = &queue;
    env.productCache = &products;
    env.pinger = pinger.get();
    env.defaults = &defaults;
    // There is no rdid among these parameters, and the expected URL accordingly carries an empty
    // one.
    env.applicationParameters = [] {
      return foundation::Dictionary{{"appversion", "2.1"}, {"bundleid", "com.example.game"}, {"osversion", "9.0.0"}, {"lat", "1"}, {"sdkversion", kDVASDKVersion}};
    };
    env.classExists = [this](const std::string& name) { return loadedClasses.count(name) > 0; };
    reporter = DVAInAppPurchaseTransactionReporter::create(env);
  }
  // The reporter goes first so that it starts no more pings; those under way are then waited for
  // before the base URL changes back.
  ~InAppPurchaseTest() override {
    reporter.reset();
    settle();
    DVASetAdServerBaseURL(previousBaseURL);
  }
  // Waits until no ping is in flight, then lets work already on the pinger's lock queue finish, so
  // that the retry store is up to date. Running into the time limit is not reported as a failure.
  void settle() {
    dispatch::runMainUntil([&] { return pinger->pingsInFlight() == 0; }, 15s);
    pinger->lockQueue().sync([] {});
  }
  void product(const std::string& sku, std::optional<std::string> price, std::optional<std::string> currency) {
    catalogue.add({sku, price ? storekit::Decimal::parse(*price) : std::nullopt, std::move(currency)});
  }
  // Returns all requests since the test began, not just new ones, so count is a running total. It
  // waits for at least that many; callers check the exact number themselves.
  std::vector<std::string> targets(std::size_t count) {
    EXPECT_TRUE(dispatch::runMainUntil([&] { return server.requests().size() >= count; }, 15s));
    settle();
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
  // The server records only path and query, so a dummy host completes the URL for the parser.
  static std::string query(const std::string& target, const std::string& key) {
    return dva_parameterValueForKey("http://h" + target, key).value_or("<absent>");
  }
  // The result points into a static copy of the requests that the next call replaces, so use it
  // before calling again. It is null if no request has that sku.
  const LoopbackHttpServer::Request* forSku(const std::string& sku) {
    static std::vector<LoopbackHttpServer::Request> kept;
    kept = server.requests();
    for (const auto& r : kept)
      if (query(r.path, "sku") == sku) return &r;
    return nullptr;
  }
};

TEST_F(InAppPurchaseTest, PurchasesAreReportedWithTheirPricesAfterOneProductRequest) {
  product("coins", "0.99", "USD");
  product("gems", "1", "EUR");
  product("cheap", "0.1234567", "JPY");
  product("free", std::nullopt, std::nullopt);
  reporter->enableReporting();
  // Nine transactions in one batch, of which the five in state Purchased are reported. Their
  // products are asked for together, in a single catalogue request.
  queue.deliver({transaction(State::Purchased, "coins", "t&1@x", 1700000000.5, 2),
                 transaction(State::Failed, "coins", "f"), transaction(State::Restored, "coins", "r"),
                 transaction(State::Purchasing, "coins", "p"), transaction(State::Deferred, "coins", "d"),
                 transaction(State::Purchased, "gems", std::nullopt, std::nullopt),
                 transaction(State::Purchased, "cheap", "t3", 0), transaction(State::Purchased, "free", "t4"),
                 transaction(State::Purchased, "unknown", "t5")});
  auto sent = targets(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(catalogue.requests(), (std::vector<std::set<std::string>>{{"cheap", "coins", "free", "gems", "unknown"}}));

  const auto* coins = forSku("coins");
  ASSERT_TRUE(coins);
  // The parameters are in alphabetical order, and "&" and "@" in the transaction's identifier are
  // percent-encoded.
  EXPECT_EQ(coins->path,
            "/vazad/conversion/?appversion=2.1&bundleid=com.example.game&currency_code=USD&iap_source=auto&lat=1"
            "&osversion=9.0.0&price=0.99&quantity=2&rdid=&sdkversion=vaza-lib-ios-3.2.0&sku=coins"
            "&timestamp=1700000000.500000&transaction_id=t%261%40x");
  // A missing identifier or date is sent as "missing", and so is a date of 0. The price 0.1234567
  // is cut to six decimals, not rounded up to 0.123457. A known product without a price gives
  // "missing", while a product the catalogue does not know leaves price and currency empty.
  const struct {
    const char* sku;
    const char* price;
    const char* currency;
    const char* transaction;
    const char* timestamp;
  } cases[] = {{"gems", "1", "EUR", "missing", "missing"},
               {"cheap", "0.123456", "JPY", "t3", "missing"},
               {"free", "missing", "", "t4", "1700000000.500000"},
               {"unknown", "", "", "t5", "1700000000.500000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sku);
    const auto* r = forSku(c.sku);
    ASSERT_TRUE(r);
    EXPECT_EQ(query(r->path, "price"), c.price);
    EXPECT_EQ(query(r->path, "currency_code"), c.currency);
    EXPECT_EQ(query(r->path, "transaction_id"), c.transaction);
    EXPECT_EQ(query(r->path, "timestamp"), c.timestamp);
  }
  // Sent: nothing is left to retry.
  EXPECT_TRUE(defaults.dictionary(kDVAInAppPurchaseRetryGroupKey).value_or(foundation::Dictionary{}).empty());

  // Known products need no second request.
  queue.deliver({transaction(State::Purchased, "coins", "t6")});
  // Five earlier requests and the new one.
  EXPECT_EQ(targets(6).size(), 6u);
  EXPECT_EQ(catalogue.requests().size(), 1u);
}

TEST_F(InAppPurchaseTest, AFailedProductRequestStillReportsWithoutAPrice) {
  product("coins", "0.99", "USD");
  // The catalogue's failure must not hold the purchase back: it is sent with price and currency
  // empty, after one attempt to get them.
  catalogue.setFail(true);
  reporter->enableReporting();
  queue.deliver({transaction(State::Purchased, "coins", "t1")});
  auto sent = targets(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(query(sent[0], "price"), "");
  EXPECT_EQ(query(sent[0], "currency_code"), "");
  EXPECT_EQ(catalogue.requests().size(), 1u);
}

TEST_F(InAppPurchaseTest, TheServersTemplateAndRetrySuffixAreUsed) {
  server.on("/c", Reply{500, std::nullopt, ""});
  // A name between two "@" is replaced by its encoded value, an unknown name by nothing, and "@@"
  // stands for a single "@".
  defaults.set("/deviri/ads/iap_report_format", server.baseURL() + "/c?p=@price@&s=@sku@&x=@nope@&at=a@@b");
  defaults.set("/deviri/ads/iap_retry_suffix", "&again=1");
  product("a@b&c", "4.5", "USD");
  reporter->enableReporting();
  queue.deliver({transaction(State::Purchased, "a@b&c")});
  auto sent = targets(1);
  ASSERT_EQ(sent.size(), 1u);
  const std::string target = "/c?p=4.5&s=a%40b%26c&x=&at=a@b";
  EXPECT_EQ(sent[0], target);
  // The ping failed: its retry form waits in the store for the next pass.
  auto group = defaults.dictionary(kDVAInAppPurchaseRetryGroupKey).value_or(foundation::Dictionary{});
  EXPECT_EQ(group.size(), 1u);
  // The suffix is added to the stored form only; the first ping went out without it.
  EXPECT_TRUE(group.count(server.baseURL() + target + "&again=1"));
}

TEST_F(InAppPurchaseTest, EquivalentClassesKeepReportingOffAndDisablingIsForGood) {
  // A stored list takes the place of the built-in class name, so with A and B stored the probe no
  // longer matters, and an empty list switches the check off.
  const struct {
    std::optional<std::string> stored;
    std::set<std::string> loaded;
    bool enabled;
  } cases[] = {
      {std::nullopt, {}, true},
      {std::nullopt, {"XMSMeasurementProbe"}, false},
      {R"(["A","B"])", {"B"}, false},
      {R"(["A","B"])", {"XMSMeasurementProbe"}, true},
      {"Probe", {"Probe"}, false},  // not JSON: one name
      {R"("Probe")", {"Probe"}, false},
      {"[]", {"XMSMeasurementProbe"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    if (c.stored) {
      defaults.set("/deviri/ads/iap_equivalent_classes", *c.stored);
    } else {
      defaults.set("/deviri/ads/iap_equivalent_classes", foundation::Value());
    }
    loadedClasses = c.loaded;
    EXPECT_EQ(reporter->shouldBeEnabled(), c.enabled);
  }

  // The last case left the probe loaded. With it gone, the later refusal can only come from having
  // been disabled.
  loadedClasses.clear();
  reporter->enableReporting();
  // A second call must not add a second observer to the queue.
  reporter->enableReporting();
  EXPECT_TRUE(reporter->reportingEnabled());
  EXPECT_EQ(queue.observerCount(), 1u);
  reporter->disableReporting();
  EXPECT_FALSE(reporter->reportingEnabled());
  EXPECT_TRUE(reporter->wasDisabled());
  EXPECT_EQ(queue.observerCount(), 0u);
  reporter->enableReporting();
  EXPECT_FALSE(reporter->reportingEnabled());
  EXPECT_FALSE(reporter->shouldBeEnabled());

  // Nothing reaches a reporter that stopped observing.
  queue.deliver({transaction(State::Purchased, "coins")});
  // The condition is never true, so the main queue runs for the whole 300 ms, which gives a
  // wrongly sent ping time to arrive.
  dispatch::runMainUntil([] { return false; }, 300ms);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace brimvale::ads
