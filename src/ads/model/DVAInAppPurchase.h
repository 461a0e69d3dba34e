#pragma once
// Purchase conversions: the application's own completed in-app purchases, reported to the ad
// host as conversion pings (with a retry) so that purchases can be attributed to ads.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "storekit/StoreKit.h"

namespace brimvale::ads {

class DVAPinger;

inline constexpr const char* kDVAInAppPurchaseRetryGroupKey = "/deviri/ads/auto-iap";
inline constexpr const char* kDVAInAppPurchaseDefaultEquivalentClass = "XMSMeasurementProbe";
inline constexpr const char* kDVAInAppPurchaseDefaultRetrySuffix = "&retry=1";
inline constexpr const char* kDVAInAppPurchaseQuery =
    "appversion=@appversion@&bundleid=@bundleid@&currency_code=@currencycode@&iap_source=@iapsource@"
    "&lat=@lat@&osversion=@osversion@&price=@price@&quantity=@quantity@&rdid=@rdid@"
    "&sdkversion=@sdkversion@&sku=@sku@&timestamp=@timestamp@&transaction_id=@transactionid@";

// The store's product descriptions, fetched on demand and kept for the process.
class DVAInAppPurchaseProductCache {
public:
  static DVAInAppPurchaseProductCache& sharedInstance();  // over the process's catalogue
  explicit DVAInAppPurchaseProductCache(storekit::ProductCatalogue& catalogue) : catalogue_(&catalogue) {}

  std::optional<storekit::Product> cachedProductForProductID(const std::string& productID) const;
  // Identifiers the store last answered without a product.
  bool isInvalidProductID(const std::string& productID) const;
  // What a lookup found: the products by identifier, the identifiers the store does not know,
  // or why it could not answer.
  using Completion = std::function<void(std::map<std::string, storekit::Product> products,
                                        std::set<std::string> invalidProductIDs, std::optional<std::string> error)>;
  // Asks the store for the products, keeps what it learns and then calls `completion` on
  // `queue`, whatever the outcome.
  void requestProductsWithProductIdentifiersQueueCompletionHandler(const std::set<std::string>& productIDs,
                                                                   dispatch::Queue& queue, Completion completion);
  void requestProductsWithProductIdentifiersQueueCompletionHandler(const std::set<std::string>& productIDs,
                                                                   dispatch::Queue& queue,
                                                                   std::function<void()> completion);

private:
  storekit::ProductCatalogue* catalogue_;
  mutable std::mutex mutex_;
  std::map<std::string, storekit::Product> products_;
  std::set<std::string> invalidProducts_;
};

// One purchased transaction, all values text: "sku", "transactionid", "quantity", "timestamp".
using DVAPurchaseRecord = std::map<std::string, std::string>;

class DVAInAppPurchaseTransactionReporter : public storekit::PaymentTransactionObserver,
                                            public std::enable_shared_from_this<DVAInAppPurchaseTransactionReporter> {
public:
  struct Environment {
    storekit::PaymentQueue* paymentQueue = nullptr;        // default: the process's
    DVAInAppPurchaseProductCache* productCache = nullptr;  // default: the shared cache
    DVAPinger* pinger = nullptr;                           // default: the shared pinger
    foundation::UserDefaults* defaults = nullptr;          // the ad flags; default: standard
    // "appversion", "bundleid", ...; default: the shared application's parameters.
    std::function<foundation::Dictionary()> applicationParameters;
    // Whether a class of that name is in the process; default: a symbol of that name is loaded.
    std::function<bool(const std::string&)> classExists;
  };

  static DVAInAppPurchaseTransactionReporter& sharedInstance();
  static std::shared_ptr<DVAInAppPurchaseTransactionReporter> create(Environment environment);
  explicit DVAInAppPurchaseTransactionReporter(Environment environment);
  // Freeing the reporter stops its observing.
  ~DVAInAppPurchaseTransactionReporter() override;

  // False once disabled; otherwise false while any class named by "iap_equivalent_classes" exists.
  bool shouldBeEnabled() const;
  void enableReporting();
  // For good: shouldBeEnabled() stays false for the rest of the process.
  void disableReporting();
  bool reportingEnabled() const;
  bool wasDisabled() const;
  // The class names of "/deviri/ads/iap_equivalent_classes": a JSON array of names, or one name
  // when the text is not JSON; the default class when nothing is stored.
  std::vector<std::string> equivalentClassNames() const;

  // The payment queue's callback (main thread): purchased transactions only.
  void paymentQueueUpdatedTransactions(storekit::PaymentQueue& queue,
                                       const std::vector<storekit::PaymentTransaction>& transactions) override;
  void reportTransactionsFromArray(std::vector<DVAPurchaseRecord> records);
  // Builds and pings one report per record, on the global queue.
  void reportTransactionsFromArraySharedParameters(std::vector<DVAPurchaseRecord> records,
                                                   std::map<std::string, std::string> sharedParameters);
  // The ping URL for one record; nothing when it is no valid URL (no ad host, a broken template).
  std::optional<std::string> reportURLForRecord(const DVAPurchaseRecord& record,
                                                const std::map<std::string, std::string>& sharedParameters) const;

  static DVAPurchaseRecord purchaseRecordForTransaction(const storekit::PaymentTransaction& transaction);

private:
  std::map<std::string, std::string> sharedParameters() const;
  storekit::PaymentQueue& paymentQueue() const;
  DVAInAppPurchaseProductCache& productCache() const;
  DVAPinger& pinger() const;
  foundation::UserDefaults& defaults() const;

  Environment environment_;
  mutable std::mutex mutex_;
  bool reportingEnabled_ = false;
  bool wasDisabled_ = false;
};

}  // namespace brimvale::ads
