#pragma once
// In-app payments. A desktop has no application store, so the default queue can make no
// payments and never reports a transaction, and every product request fails; the interfaces
// exist so that the code watching purchases works unchanged against a store that has them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::storekit {

// An exact decimal amount (units / 10^scale), so prices never pick up binary fractions.
class Decimal {
public:
  Decimal(std::int64_t units, unsigned scale);
  // "[-]digits[.digits]"; nothing for other text, more than 18 decimals or a value out of range.
  static std::optional<Decimal> parse(std::string_view text);
  std::int64_t units() const { return units_; }
  unsigned scale() const { return scale_; }
  // At most `decimals` digits after the point, rounded toward negative infinity, without
  // trailing zeros (and without the point for a whole amount): 0.99 -> "0.99", 1 -> "1".
  std::string floorText(unsigned decimals) const;
  friend bool operator==(const Decimal&, const Decimal&) = default;

private:
  std::int64_t units_;
  unsigned scale_;
};

enum class PaymentTransactionState { Purchasing = 0,
                                     Purchased = 1,
                                     Failed = 2,
                                     Restored = 3,
                                     Deferred = 4 };

struct Payment {
  std::optional<std::string> productIdentifier;
  std::int64_t quantity = 1;
};

// Error codes of a failed transaction.
inline constexpr long kPaymentErrorUnknown = 0;
inline constexpr long kPaymentErrorCancelled = 2;
inline constexpr long kPaymentErrorNotAllowed = 4;

struct PaymentTransaction {
  PaymentTransactionState transactionState = PaymentTransactionState::Purchasing;
  Payment payment;
  std::optional<long> errorCode;  // a failed transaction's
  std::optional<std::string> transactionIdentifier;
  std::optional<double> transactionDate;  // seconds since 1970
};

struct Product {
  std::string productIdentifier;
  std::optional<Decimal> price;
  std::optional<std::string> priceLocaleCurrencyCode;  // "USD"
};

class PaymentQueue;

class PaymentTransactionObserver {
public:
  virtual ~PaymentTransactionObserver() = default;
  // On the main thread.
  virtual void paymentQueueUpdatedTransactions(PaymentQueue& queue,
                                               const std::vector<PaymentTransaction>& transactions) = 0;
};

// Observers are held weakly; one that is gone is skipped. Thread-safe.
class PaymentQueue {
public:
  virtual ~PaymentQueue() = default;
  // The process's queue: the desktop's, which has no store.
  static PaymentQueue& defaultQueue();

  virtual bool canMakePayments() const = 0;
  // Asks the store for a payment; its transactions reach the observers.
  virtual void addPayment(const Payment& payment) = 0;
  // Tells the store the transaction is dealt with (a purchase delivered, a failure seen).
  virtual void finishTransaction(const PaymentTransaction& transaction) = 0;
  void addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer);
  void removeTransactionObserver(const PaymentTransactionObserver* observer);
  std::size_t observerCount() const;

protected:
  // Hands the transactions to every observer, on the main thread.
  void notifyUpdatedTransactions(std::vector<PaymentTransaction> transactions);

private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<PaymentTransactionObserver>> observers_;
};

class ProductCatalogue {
public:
  virtual ~ProductCatalogue() = default;
  // The process's catalogue: the desktop's, which has no store.
  static ProductCatalogue& defaultCatalogue();

  // The products found (possibly none) or what went wrong.
  using Completion = std::function<void(std::vector<Product> products, std::optional<std::string> error)>;
  // Calls `completion` once, later, on any thread.
  virtual void requestProducts(const std::set<std::string>& productIdentifiers, Completion completion) = 0;
};

inline constexpr const char* kStoreUnavailableMessage = "In-app purchases are not available on this system";

// No store: no products, and a payment asked for anyway fails as "not allowed", as on a device
// where payments are switched off.
class UnavailablePaymentQueue final : public PaymentQueue {
public:
  bool canMakePayments() const override { return false; }
  void addPayment(const Payment& payment) override;
  void finishTransaction(const PaymentTransaction&) override {}
};

class UnavailableProductCatalogue final : public ProductCatalogue {
public:
  void requestProducts(const std::set<std::string>& productIdentifiers, Completion completion) override;
};

}  // namespace brimvale::storekit
