/*
 * Reports purchases to a conversion URL. The payment queue hands its transactions to the reporter;
 * purchased ones become records, products not yet cached are asked for, and then the main queue
 * passes the records to a global queue, where a URL is built for each record and pinged with a
 * retry. The product cache supplies price and currency and is filled by the catalogue's answers.
 * Reporter and cache guard their state with a mutex each. Disabling is final for a reporter:
 * enableReporting() does nothing afterwards.
 */
#include "ads/model/DVAInAppPurchase.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVACoreFetchRules.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVABoundedJSON.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVAPinger.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

constexpr const char* kEquivalentClassesKey = "/deviri/ads/iap_equivalent_classes";

// Numbers and Booleans become text, a Boolean "1" or "0"; a value of another kind, such as an
// array, becomes empty text.
std::string textOf(const foundation::Value& value) {
  if (auto* s = value.get<std::string>()) return *s;
  if (auto* i = value.get<std::int64_t>()) return std::to_string(*i);
  if (auto* b = value.get<bool>()) return *b ? "1" : "0";
  if (auto* d = value.get<double>()) return DVAStringFromDouble(*d);
  return "";
}

void addNames(const foundation::Array& array, std::vector<std::string>& names) {
  for (const auto& e : array)
    if (auto* s = e.get<std::string>()) names.push_back(*s);
}

}  // namespace

// ---- products ----

DVAInAppPurchaseProductCache& DVAInAppPurchaseProductCache::sharedInstance() {
  static auto* cache = new DVAInAppPurchaseProductCache(storekit::ProductCatalogue::defaultCatalogue());
  return *cache;
}

std::optional<storekit::Product> DVAInAppPurchaseProductCache::cachedProductForProductID(
    const std::string& productID) const {
  std::lock_guard lock(mutex_);
  auto it = products_.find(productID);
  if (it == products_.end()) return std::nullopt;
  return it->second;
}

bool DVAInAppPurchaseProductCache::isInvalidProductID(const std::string& productID) const {
  std::lock_guard lock(mutex_);
  return invalidProducts_.count(productID) > 0;
}

void DVAInAppPurchaseProductCache::requestProductsWithProductIdentifiersQueueCompletionHandler(
    const std::set<std::string>& productIDs, dispatch::Queue& queue, Completion completion) {
  auto* q = &queue;
  // The callback keeps bare pointers to this cache and the queue, so both must outlive the lookup.
  catalogue_->requestProducts(productIDs, [this, q, productIDs, completion = std::move(completion)](
                                              std::vector<storekit::Product> found, std::optional<std::string> error) {
    if (error) DVALog("Product request failed: " + *error);
    std::map<std::string, storekit::Product> products;
    for (auto& p : found) products.emplace(p.productIdentifier, std::move(p));
    // A store that answered without a product does not know it; a failed lookup says nothing.
    std::set<std::string> invalid;
    // Asked for A and B and answered with A alone, the cache takes A as known and B as invalid.
    // After an error the set stays empty, so no id loses its cached product.
    if (!error)
      for (const auto& id : productIDs)
        if (!products.count(id)) invalid.insert(id);
    {
      // An id entering one collection leaves the other under the same lock, so it is in one of
      // them at most.
      std::lock_guard lock(mutex_);
      for (const auto& [id, product] : products) {
        products_[id] = product;
        invalidProducts_.erase(id);
      }
      for (const auto& id : invalid) {
        products_.erase(id);
        invalidProducts_.insert(id);
      }
    }
    // Posted outside the lock, so the completion can ask the cache again without blocking on this
    // call.
    if (completion)
      q->async([completion, products = std::move(products), invalid = std::move(invalid), error]() mutable {
        completion(std::move(products), std::move(invalid), std::move(error));
      });
  });
}

void DVAInAppPurchaseProductCache::requestProductsWithProductIdentifiersQueueCompletionHandler(
    const std::set<std::string>& productIDs, dispatch::Queue& queue, std::function<void()> completion) {
  // The results are dropped here, as the caller can read them from the cache. The wrapper is never
  // empty, so a missing completion is tested inside it.
  requestProductsWithProductIdentifiersQueueCompletionHandler(
      productIDs, queue,
      Completion([completion = std::move(completion)](auto&&, auto&&, auto&&) {
        if (completion) completion();
      }));
}

// ---- the reporter ----

DVAInAppPurchaseTransactionReporter& DVAInAppPurchaseTransactionReporter::sharedInstance() {
  static auto* instance = new std::shared_ptr<DVAInAppPurchaseTransactionReporter>(create({}));
  return **instance;
}

std::shared_ptr<DVAInAppPurchaseTransactionReporter> DVAInAppPurchaseTransactionReporter::create(
    Environment environment) {
  // enableReporting() and the reporting steps call shared_from_this(), which throws unless a
  // shared_ptr owns the reporter.
  return std::make_shared<DVAInAppPurchaseTransactionReporter>(std::move(environment));
}

DVAInAppPurchaseTransactionReporter::DVAInAppPurchaseTransactionReporter(Environment environment)
    : environment_(std::move(environment)) {
  // Just these two functions are filled in now; the environment's objects are resolved at each use
  // by the accessors below.
  if (!environment_.applicationParameters)
    environment_.applicationParameters = [] { return DVAApplication::sharedInstance().parameters(); };
  if (!environment_.classExists) {
    // The desktop's reading of "a class of that name is loaded": a symbol of that name.
    environment_.classExists = [](const std::string& name) {
      // Only symbols that dlsym's default search can see count, so a name hidden inside a library
      // reads as not loaded; so does an empty name.
      return !name.empty() && ::dlsym(RTLD_DEFAULT, name.c_str()) != nullptr;
    };
  }
}

DVAInAppPurchaseTransactionReporter::~DVAInAppPurchaseTransactionReporter() {
  std::lock_guard lock(mutex_);
  // Removed by plain pointer, since shared_from_this() no longer works in a destructor.
  if (reportingEnabled_) paymentQueue().removeTransactionObserver(this);
}

storekit::PaymentQueue& DVAInAppPurchaseTransactionReporter::paymentQueue() const {
  return environment_.paymentQueue ? *environment_.paymentQueue : storekit::PaymentQueue::defaultQueue();
}
DVAInAppPurchaseProductCache& DVAInAppPurchaseTransactionReporter::productCache() const {
  return environment_.productCache ? *environment_.productCache : DVAInAppPurchaseProductCache::sharedInstance();
}
DVAPinger& DVAInAppPurchaseTransactionReporter::pinger() const {
  return environment_.pinger ? *environment_.pinger : DVAPinger::sharedInstance();
}
foundation::UserDefaults& DVAInAppPurchaseTransactionReporter::defaults() const {
  return environment_.defaults ? *environment_.defaults : foundation::UserDefaults::standard();
}

// A stored list replaces the default class rather than adding to it. Text may be ["A", "B"] for
// two names, "A" in quotes for one, or bare A, which is no JSON and is taken as it stands. An
// empty list gives no names, so no class can then keep reporting off.
std::vector<std::string> DVAInAppPurchaseTransactionReporter::equivalentClassNames() const {
  auto stored = defaults().object(kEquivalentClassesKey);
  if (!stored) return {kDVAInAppPurchaseDefaultEquivalentClass};
  std::vector<std::string> names;
  if (auto* array = stored->get<foundation::Array>()) {
    addNames(*array, names);
  } else if (auto* text = stored->get<std::string>()) {
    // Stored as the server sent it: JSON text, or a bare class name.
    auto decoded = DVADecodeBoundedJSON(*text, 64 * 1024, 4);
    if (decoded && decoded->get<foundation::Array>()) {
      addNames(*decoded->get<foundation::Array>(), names);
    } else if (decoded && decoded->get<std::string>()) {
      names.push_back(*decoded->get<std::string>());
    } else if (!text->empty()) {
      names.push_back(*text);
    }
  }
  return names;
}

// One loaded class of the list is enough for false. This merely answers: enableReporting() looks
// at wasDisabled_ but not at the classes.
bool DVAInAppPurchaseTransactionReporter::shouldBeEnabled() const {
  if (wasDisabled()) return false;
  for (const auto& name : equivalentClassNames())
    if (environment_.classExists(name)) return false;
  return true;
}

void DVAInAppPurchaseTransactionReporter::enableReporting() {
  std::lock_guard lock(mutex_);
  // The member is read directly because wasDisabled() would lock mutex_ a second time.
  if (reportingEnabled_ || wasDisabled_) return;
  paymentQueue().addTransactionObserver(shared_from_this());
  reportingEnabled_ = true;
}

void DVAInAppPurchaseTransactionReporter::disableReporting() {
  std::lock_guard lock(mutex_);
  // Set even when reporting was never on, so that a later enableReporting() is refused too.
  wasDisabled_ = true;
  if (!reportingEnabled_) return;
  paymentQueue().removeTransactionObserver(this);
  reportingEnabled_ = false;
}

bool DVAInAppPurchaseTransactionReporter::reportingEnabled() const {
  std::lock_guard lock(mutex_);
  return reportingEnabled_;
}

bool DVAInAppPurchaseTransactionReporter::wasDisabled() const {
  std::lock_guard lock(mutex_);
  return wasDisabled_;
}

// Gaps are filled so that a record has all four keys: "missing" for the identifier and the date,
// with a date of 0 counted as absent, but an empty sku, which later skips the price lookup. A date
// of 1.5 is written as "1.500000".
DVAPurchaseRecord DVAInAppPurchaseTransactionReporter::purchaseRecordForTransaction(
    const storekit::PaymentTransaction& transaction) {
  DVAPurchaseRecord record;
  record["sku"] = transaction.payment.productIdentifier.value_or("");
  record["transactionid"] = transaction.transactionIdentifier.value_or("missing");
  record["quantity"] = std::to_string(transaction.payment.quantity);
  if (transaction.transactionDate && *transaction.transactionDate != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", *transaction.transactionDate);
    record["timestamp"] = buf;
  } else {
    record["timestamp"] = "missing";
  }
  return record;
}

void DVAInAppPurchaseTransactionReporter::paymentQueueUpdatedTransactions(
    storekit::PaymentQueue&, const std::vector<storekit::PaymentTransaction>& transactions) {
  std::vector<DVAPurchaseRecord> records;
  std::set<std::string> missingProducts;
  for (const auto& transaction : transactions) {
    if (transaction.transactionState != storekit::PaymentTransactionState::Purchased) continue;
    records.push_back(purchaseRecordForTransaction(transaction));
    const auto& productID = transaction.payment.productIdentifier;
    // The set asks once for a product bought twice. An id known as invalid is asked for again,
    // because just the cached products are consulted.
    if (productID && !productCache().cachedProductForProductID(*productID)) missingProducts.insert(*productID);
  }
  if (records.empty()) return;
  // Keeps the reporter alive until the queued report has run.
  auto self = shared_from_this();
  if (missingProducts.empty()) {
    dispatch::main().async([self, records = std::move(records)] { self->reportTransactionsFromArray(records); });
    return;
  }
  // Reported once the products are asked for, priced or not.
  productCache().requestProductsWithProductIdentifiersQueueCompletionHandler(
      missingProducts, dispatch::main(), [self, records = std::move(records)] { self->reportTransactionsFromArray(records); });
}

std::map<std::string, std::string> DVAInAppPurchaseTransactionReporter::sharedParameters() const {
  std::map<std::string, std::string> shared;
  for (const auto& [key, value] : environment_.applicationParameters()) shared[key] = textOf(value);
  // Set last, so it wins over an application parameter of the same name.
  shared["iapsource"] = "auto";
  return shared;
}

void DVAInAppPurchaseTransactionReporter::reportTransactionsFromArray(std::vector<DVAPurchaseRecord> records) {
  reportTransactionsFromArraySharedParameters(std::move(records), sharedParameters());
}

void DVAInAppPurchaseTransactionReporter::reportTransactionsFromArraySharedParameters(
    std::vector<DVAPurchaseRecord> records, std::map<std::string, std::string> sharedParameters) {
  auto self = shared_from_this();
  dispatch::global().async([self, records = std::move(records), shared = std::move(sharedParameters)] {
    DVAFlagStore flags(self->defaults());
    // Read once per batch, so its records share one suffix even if the flag changes meanwhile.
    const std::string suffix = flags.string("iap_retry_suffix").value_or(kDVAInAppPurchaseDefaultRetrySuffix);
    for (const auto& record : records) {
      auto url = self->reportURLForRecord(record, shared);
      if (!url) {
        DVALog("Purchase not reported: no valid conversion URL");
        continue;
      }
      // The flag "iap_report_format" lets the ad host send the report anywhere: a host other than
      // its own is a guest's, the report and its retries.
      const bool guest = !DVAGoesToTheAdHost(*url, DVAAdServerBaseURL());
      self->pinger().pingWithRetryGroupKeyURLRetryURLString(kDVAInAppPurchaseRetryGroupKey, *url, *url + suffix, guest);
    }
  });
}

std::optional<std::string> DVAInAppPurchaseTransactionReporter::reportURLForRecord(
    const DVAPurchaseRecord& record, const std::map<std::string, std::string>& sharedParameters) const {
  // Later sources win: the shared parameters, then the record, then the product's price and
  // currency.
  auto values = sharedParameters;
  for (const auto& [key, value] : record) values[key] = value;
  if (auto sku = record.find("sku"); sku != record.end() && !sku->second.empty()) {
    if (auto product = productCache().cachedProductForProductID(sku->second)) {
      // A known product without a price says "missing"; for a product that is not cached, no price
      // is set here at all.
      values["price"] = product->price ? product->price->floorText(6) : "missing";
      if (product->priceLocaleCurrencyCode) values["currencycode"] = *product->priceLocaleCurrencyCode;
    }
  }
  std::string format;
  // The stored format is used whole, so it needs no base URL; the built-in one does, and without
  // it there is no report.
  if (auto stored = DVAFlagStore(defaults()).string("iap_report_format")) {
    format = *stored;
  } else {
    std::string base = DVAAdServerBaseURL();
    if (base.empty()) return std::nullopt;
    format = base + "/vazad/conversion/?" + kDVAInAppPurchaseQuery;
  }
  DVAQueryParameters escaped;
  // Values are escaped before they are put in, so the template's own separators stay as they are.
  for (const auto& [key, value] : values) escaped.emplace_back(key, dva_stringByEscapingAsURLParameter(value));
  std::string url = DVAExpandURLTemplate(std::move(format), escaped);
  // Checked after expansion, because a stored format may hold any text.
  if (!foundation::Url::parse(url)) return std::nullopt;
  return url;
}

}  // namespace brimvale::ads
