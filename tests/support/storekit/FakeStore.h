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
  // The observers get them on the main thread.
  void deliver(std::vector<storekit::PaymentTransaction> transactions) {
    notifyUpdatedTransactions(std::move(transactions));
  }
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
