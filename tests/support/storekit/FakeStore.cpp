/*
 * Answers product requests from a table guarded by one mutex: a request is logged and its answer
 * fixed during the call, then delivered on the global queue, so a later add or setFail changes
 * only later requests.
 */
#include "support/storekit/FakeStore.h"

#include "dispatch/Dispatch.h"

namespace brimvale::testing {

void FakeProductCatalogue::requestProducts(const std::set<std::string>& productIdentifiers, Completion completion) {
  std::vector<storekit::Product> found;
  bool fail;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(productIdentifiers);
    fail = fail_;
    for (const auto& id : productIdentifiers)
      if (auto it = products_.find(id); it != products_.end() && !fail) found.push_back(it->second);
  }
  // The lock is released and found is a copy, so the completion may call the catalogue again.
  dispatch::global().async([completion = std::move(completion), found = std::move(found), fail] {
    if (completion) completion(found, fail ? std::optional<std::string>("no connection") : std::nullopt);
  });
}

void FakeProductCatalogue::add(storekit::Product product) {
  std::lock_guard lock(mutex_);
  products_[product.productIdentifier] = std::move(product);
}

void FakeProductCatalogue::setFail(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

std::vector<std::set<std::string>> FakeProductCatalogue::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace brimvale::testing
