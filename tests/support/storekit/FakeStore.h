#pragma once
// A scripted store for tests: a payment queue that delivers the transactions a test gives it,
// and a product catalogue that answers from a table the test fills.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "storekit/StoreKit.h"

namespace brimvale::testing {

class FakePaymentQueue final : public storekit::PaymentQueue {
public:
  bool canMakePayments() const override { return true; }
  // Kept for the test, which answers with deliver().
  void addPayment(const storekit::Payment& payment) override {
    std::lock_guard lock(mutex_);
    payments_.push_back(payment);
  }
  void finishTransaction(const storekit::PaymentTransaction& transaction) override {
    std::lock_guard lock(mutex_);
    finished_.push_back(transaction);
  }
  // The observers get them on the main thread.
  void deliver(std::vector<storekit::PaymentTransaction> transactions) {
    notifyUpdatedTransactions(std::move(transactions));
  }
  std::vector<storekit::Payment> payments() const {
    std::lock_guard lock(mutex_);
    return payments_;
  }
  std::vector<storekit::PaymentTransaction> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<storekit::Payment> payments_;
  std::vector<storekit::PaymentTransaction> finished_;
};

class FakeProductCatalogue final : public storekit::ProductCatalogue {
public:
  // Answers on the global queue with the known products among those asked for, or with an
  // error while `fail` is set.
  void requestProducts(const std::set<std::string>& productIdentifiers, Completion completion) override;
  void add(storekit::Product product);
  void setFail(bool fail);
  // Every request made, in order.
  std::vector<std::set<std::string>> requests() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, storekit::Product> products_;
  bool fail_ = false;
  std::vector<std::set<std::string>> requests_;
};

}  // namespace brimvale::testing
