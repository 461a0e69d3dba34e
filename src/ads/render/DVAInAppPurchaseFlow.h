#pragma once
// Purchases offered by creatives. The opener turns an offer into a DVAInAppPurchase and hands it
// to the slot, which gives it to whoever takes purchases: the built-in flow when the application
// switched it on, else the application's own DVAInAppPurchaseDelegate. Every outcome is reported
// to the ad host by pinging the creative's report URL templates with the outcome filled in.
//
// The built-in flow looks the product up in the store, asks the payment queue for a payment,
// watches the queue and, once paid, asks the application to deliver the goods; the application
// then calls finishTransaction(). A desktop has no store: the lookup fails, so the offer is
// reported as an invalid product and the user is told it is unavailable.
// Main thread.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/model/DVAInAppPurchase.h"
#include "storekit/StoreKit.h"
#include "uikit/Alert.h"

namespace brimvale::ads {

class DVAViewController;

// Purchase outcomes.
enum DVAInAppPurchaseStatus : long {
  kDVAInAppPurchaseStatusError = 0,
  kDVAInAppPurchaseStatusSuccessful = 1,
  kDVAInAppPurchaseStatusCancel = 2,
  kDVAInAppPurchaseStatusInvalidProduct = 3,
};

class DVAInAppPurchase {
public:
  // `adViewController`: the full-screen ad the offer came from, closed by a successful purchase.
  static std::shared_ptr<DVAInAppPurchase> initWithViewController(std::weak_ptr<DVAViewController> adViewController);
  explicit DVAInAppPurchase(std::weak_ptr<DVAViewController> adViewController);

  static bool quantityIsValid(long quantity);
  // "error" (also for an unknown status), "success", "cancel", "invalid product".
  static std::string stringForStatus(long status);

  const std::optional<std::string>& productID() const { return productID_; }
  void setProductID(std::optional<std::string> productID) { productID_ = std::move(productID); }
  long quantity() const { return quantity_; }
  // A quantity outside 1 to 10 is stored as 0.
  void setQuantity(long quantity) { quantity_ = quantityIsValid(quantity) ? quantity : 0; }
  const std::vector<std::string>& reportingURLStringFormats() const { return reportingURLStringFormats_; }
  void setReportingURLStringFormats(std::vector<std::string> formats) { reportingURLStringFormats_ = std::move(formats); }
  long purchaseStatus() const { return purchaseStatus_; }
  std::shared_ptr<DVAViewController> adViewController() const { return adViewController_.lock(); }
  std::string description() const;

  // Records the outcome and pings every report URL with it; success also closes the ad.
  void reportPurchaseStatus(long status);
  // The template with "@sku@", "@quantity@", "@status@", "@sessionid@", "@appid@",
  // "@appversion@", "@osversion@", "@sdkversion@" and "@timestamp@" filled in, other macros
  // removed and "@@" made "@".
  std::string expandedURLStringForURLStringFormat(const std::string& format) const;

private:
  std::optional<std::string> productID_;
  long quantity_ = 1;
  std::vector<std::string> reportingURLStringFormats_;
  long purchaseStatus_ = kDVAInAppPurchaseStatusError;
  std::weak_ptr<DVAViewController> adViewController_;
};

// The application's own purchase handling: it runs the purchase and calls reportPurchaseStatus().
class DVAInAppPurchaseDelegate {
public:
  virtual ~DVAInAppPurchaseDelegate() = default;
  virtual void didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& /*purchase*/) {}
};

class DVADefaultInAppPurchase;

// What the built-in flow needs of the application.
class DVADefaultInAppPurchaseDelegate {
public:
  virtual ~DVADefaultInAppPurchaseDelegate() = default;
  // Paid: deliver the goods, then call purchase->finishTransaction().
  virtual void userDidPayForPurchase(const std::shared_ptr<DVADefaultInAppPurchase>& purchase) = 0;
  // False refuses the purchase; nothing: no opinion (go ahead).
  virtual std::optional<bool> shouldStartPurchaseForProductIDQuantity(const std::string& /*productID*/,
                                                                      long /*quantity*/) {
    return std::nullopt;
  }
};

// A paid purchase waiting for the application to deliver it.
class DVADefaultInAppPurchase {
public:
  // Forward to the shared flow.
  static void enableDefaultPurchaseFlowWithDelegate(std::shared_ptr<DVADefaultInAppPurchaseDelegate> delegate);
  static void disableDefaultPurchaseFlow();

  DVADefaultInAppPurchase(std::optional<std::string> productID, long quantity,
                          storekit::PaymentTransaction transaction, std::shared_ptr<DVAInAppPurchase> inAppPurchase,
                          storekit::PaymentQueue& queue);
  const std::optional<std::string>& productID() const { return productID_; }
  long quantity() const { return quantity_; }
  const std::shared_ptr<DVAInAppPurchase>& inAppPurchase() const { return inAppPurchase_; }
  // The goods are delivered: the store closes the transaction and the success is reported. Once.
  void finishTransaction();

private:
  std::optional<std::string> productID_;
  long quantity_;
  std::optional<storekit::PaymentTransaction> paymentTransaction_;
  std::shared_ptr<DVAInAppPurchase> inAppPurchase_;
  storekit::PaymentQueue* queue_;
};

class DVADefaultInAppPurchaseFlow : public DVAInAppPurchaseDelegate,
                                    public storekit::PaymentTransactionObserver,
                                    public std::enable_shared_from_this<DVADefaultInAppPurchaseFlow> {
public:
  // Over the process's payment queue and product cache.
  static DVADefaultInAppPurchaseFlow& sharedInstance();
  static std::shared_ptr<DVADefaultInAppPurchaseFlow> create(storekit::PaymentQueue& queue,
                                                             DVAInAppPurchaseProductCache& cache);
  DVADefaultInAppPurchaseFlow(storekit::PaymentQueue& queue, DVAInAppPurchaseProductCache& cache);
  ~DVADefaultInAppPurchaseFlow() override;

  bool isDefaultPurchaseFlowEnabled() const { return defaultInAppPurchaseDelegate_ != nullptr; }
  const std::shared_ptr<DVADefaultInAppPurchaseDelegate>& defaultInAppPurchaseDelegate() const {
    return defaultInAppPurchaseDelegate_;
  }
  // Holds the delegate and watches the payment queue; a null delegate is ignored.
  void enableDefaultPurchaseFlowWithDelegate(std::shared_ptr<DVADefaultInAppPurchaseDelegate> delegate);
  void disableDefaultPurchaseFlow();

  void didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) override;
  void purchaseProductInAppPurchase(const storekit::Product& product, const std::shared_ptr<DVAInAppPurchase>& purchase);
  void enqueueInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase);
  // The waiting purchase the transaction pays for, taken out of the waiting ones; else a fresh one
  // (with no report URLs) made from the payment.
  std::shared_ptr<DVAInAppPurchase> dequeueInAppPurchaseForTransaction(const storekit::PaymentTransaction& transaction);
  void completeTransaction(const storekit::PaymentTransaction& transaction);
  void failedTransaction(const storekit::PaymentTransaction& transaction);
  void notifyUserOfUnavailableProduct();
  void paymentQueueUpdatedTransactions(storekit::PaymentQueue& queue,
                                       const std::vector<storekit::PaymentTransaction>& transactions) override;

  const std::vector<std::shared_ptr<DVAInAppPurchase>>& activeInAppPurchases() const { return activeInAppPurchases_; }
  // Shows an alert (default: a dialog over the active window). For tests.
  void setAlertPresenter(std::function<void(const std::shared_ptr<uikit::AlertController>&)> presenter) {
    alertPresenter_ = std::move(presenter);
  }

private:
  storekit::PaymentQueue* queue_;
  DVAInAppPurchaseProductCache* cache_;
  std::shared_ptr<DVADefaultInAppPurchaseDelegate> defaultInAppPurchaseDelegate_;
  std::vector<std::shared_ptr<DVAInAppPurchase>> activeInAppPurchases_;
  std::function<void(const std::shared_ptr<uikit::AlertController>&)> alertPresenter_;
  // The "Whoops!" alert while it is up: offers that fail meanwhile raise no second one.
  std::weak_ptr<uikit::AlertController> unavailableAlert_;
};

}  // namespace brimvale::ads
