#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/Dispatch.h"
#include "storekit/StoreKit.h"

namespace brimvale::storekit {
namespace {

using namespace std::chrono_literals;

TEST(DecimalTest, PricesAreWrittenExactlyAndRoundedDown) {
  const struct {
    const char* text;
    const char* six;
  } cases[] = {{"0.99", "0.99"}, {"1", "1"}, {"1.000", "1"}, {"4.99", "4.99"}, {"0.1234567", "0.123456"}, {"0.1234569", "0.123456"}, {"-0.1234561", "-0.123457"}, {"-2.5", "-2.5"}, {"-0.0000001", "-0.000001"}, {"0.0000009", "0"}, {"1234567890123", "1234567890123"}, {"9223372036854.775807", "9223372036854.775807"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::parse(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->floorText(6), c.six);
  }
  EXPECT_EQ(Decimal(199, 2).floorText(0), "1");
  EXPECT_EQ(Decimal(-199, 2).floorText(0), "-2");
  for (const char* bad : {"", "-", ".5", "1.", "1,5", "0x10", "1e3", " 1", "1.2.3", "99999999999999999999",
                          "0.1234567890123456789"}) {
    EXPECT_FALSE(Decimal::parse(bad)) << bad;
  }
}

TEST(StoreKitTest, TheDesktopHasNoStore) {
  auto& queue = PaymentQueue::defaultQueue();
  EXPECT_FALSE(queue.canMakePayments());

  std::atomic<bool> answered{false};
  std::optional<std::string> error;
  std::size_t count = 99;
  ProductCatalogue::defaultCatalogue().requestProducts({"coins"}, [&](std::vector<Product> products,
                                                                      std::optional<std::string> e) {
    count = products.size();
    error = e;
    answered = true;
  });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return answered.load(); }, 5s));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(error, std::optional<std::string>(kStoreUnavailableMessage));
}

struct Watcher : PaymentTransactionObserver {
  void paymentQueueUpdatedTransactions(PaymentQueue&, const std::vector<PaymentTransaction>&) override {}
};

TEST(StoreKitTest, ObserversAreHeldWeaklyAndOnce) {
  UnavailablePaymentQueue queue;
  auto a = std::make_shared<Watcher>();
  auto b = std::make_shared<Watcher>();
  queue.addTransactionObserver(a);
  queue.addTransactionObserver(a);
  queue.addTransactionObserver(b);
  EXPECT_EQ(queue.observerCount(), 2u);
  b.reset();
  EXPECT_EQ(queue.observerCount(), 1u);
  queue.removeTransactionObserver(a.get());
  EXPECT_EQ(queue.observerCount(), 0u);
}

}  // namespace
}  // namespace brimvale::storekit
