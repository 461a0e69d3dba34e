/*
 * Carries an in-app purchase from request to outcome and reports that outcome to tracking URLs.
 * didReceiveInAppPurchase lets the delegate refuse, finds the product in the cache or requests it,
 * then lists the purchase as active and adds a payment to the queue. The queue calls back with
 * transactions, which are matched to active purchases by product and quantity. A paid one goes to
 * the delegate, who completes it with finishTransaction; a failed one is reported and finished
 * straight away.
 */
#include "ads/render/DVAInAppPurchaseFlow.h"

#include <algorithm>
#include <cstdio>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAViewController.h"
#include "dispatch/Dispatch.h"
#include "uikit/Application.h"
#include "uikit/Window.h"

namespace brimvale::ads {

// ---- the purchase ----

std::shared_ptr<DVAInAppPurchase> DVAInAppPurchase::initWithViewController(
    std::weak_ptr<DVAViewController> adViewController) {
  return std::make_shared<DVAInAppPurchase>(std::move(adViewController));
}

DVAInAppPurchase::DVAInAppPurchase(std::weak_ptr<DVAViewController> adViewController)
    : adViewController_(std::move(adViewController)) {}

bool DVAInAppPurchase::quantityIsValid(long quantity) { return quantity >= 1 && quantity <= 10; }

std::string DVAInAppPurchase::stringForStatus(long status) {
  switch (status) {
    case kDVAInAppPurchaseStatusSuccessful: return "success";
    case kDVAInAppPurchaseStatusCancel: return "cancel";
    case kDVAInAppPurchaseStatusInvalidProduct: return "invalid product";
    // Also covers any number outside the known statuses, so the text is never empty.
    default: return "error";
  }
}

std::string DVAInAppPurchase::description() const {
  // Room enough for a 64-bit pointer, which takes 19 bytes as "0x", 16 digits and the terminator;
  // snprintf would cut anything longer.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<DVAInAppPurchase: " + std::string(address) + ">(\n  productID: " + productID_.value_or("(null)") +
         ",\n  quantity: " + std::to_string(quantity_) + ")";
}

std::string DVAInAppPurchase::expandedURLStringForURLStringFormat(const std::string& format) const {
  DVAApplication& app = DVAApplication::sharedInstance();
  DVAQueryParameters macros;
  // "sku" is left out of the macros when there is no product ID, while the others are supplied
  // each time.
  if (productID_) macros.emplace_back("sku", *productID_);
  macros.emplace_back("quantity", std::to_string(quantity_));
  // The status goes out as its number, not as the text from stringForStatus.
  macros.emplace_back("status", std::to_string(purchaseStatus_));
  macros.emplace_back("sessionid", app.currentSession().uniqueID());
  macros.emplace_back("appid", app.mainBundleIdentifier());
  macros.emplace_back("appversion", app.version());
  macros.emplace_back("osversion", DVADevice::sharedInstance().systemVersion());
  macros.emplace_back("sdkversion", DVARequest::sdkVersion());
  macros.emplace_back("timestamp", std::to_string(app.timeSinceFirstAdRequestInMilliseconds()));
  return DVAExpandURLTemplate(format, macros);
}

void DVAInAppPurchase::reportPurchaseStatus(long status) {
  if (status == kDVAInAppPurchaseStatusSuccessful) {
    // The closure holds the controller weakly, so a pending report does not keep it alive, and a
    // purchase without a controller simply skips this step.
    std::weak_ptr<DVAViewController> controller = adViewController_;
    DVARunOnMainThread([controller] {
      if (auto c = controller.lock()) c->relinquishScreenWithCompletion(nullptr);
    });
  }
  // Must be set before the URLs are expanded, since the "status" macro reads it; otherwise the
  // previous status would be reported.
  purchaseStatus_ = status;
  foundation::Array urls;
  for (const auto& format : reportingURLStringFormats_) urls.emplace_back(expandedURLStringForURLStringFormat(format));
  if (!urls.empty()) DVAClickTrackerCollection::sharedInstance().trackURLsCacheEnabled(urls, false);
}

// ---- a paid purchase ----

void DVADefaultInAppPurchase::enableDefaultPurchaseFlowWithDelegate(
    std::shared_ptr<DVADefaultInAppPurchaseDelegate> delegate) {
  DVADefaultInAppPurchaseFlow::sharedInstance().enableDefaultPurchaseFlowWithDelegate(std::move(delegate));
}

void DVADefaultInAppPurchase::disableDefaultPurchaseFlow() {
  DVADefaultInAppPurchaseFlow::sharedInstance().disableDefaultPurchaseFlow();
}

DVADefaultInAppPurchase::DVADefaultInAppPurchase(std::optional<std::string> productID, long quantity,
                                                 storekit::PaymentTransaction transaction,
                                                 std::shared_ptr<DVAInAppPurchase> inAppPurchase,
                                                 storekit::PaymentQueue& queue)
    : productID_(std::move(productID)),
      quantity_(quantity),
      paymentTransaction_(std::move(transaction)),
      inAppPurchase_(std::move(inAppPurchase)),
      queue_(&queue) {}

// Works once: the transaction is cleared after it is finished, so a second call returns at the top
// and success is not reported twice. The queue is held as a bare pointer and has to outlive this
// object.
void DVADefaultInAppPurchase::finishTransaction() {
  if (!paymentTransaction_) return;
  queue_->finishTransaction(*paymentTransaction_);
  paymentTransaction_.reset();
  if (inAppPurchase_) inAppPurchase_->reportPurchaseStatus(kDVAInAppPurchaseStatusSuccessful);
  inAppPurchase_.reset();
}

// ---- the flow ----

DVADefaultInAppPurchaseFlow& DVADefaultInAppPurchaseFlow::sharedInstance() {
  // Allocated and not deleted, so the flow lasts until the process exits and its destructor does
  // not run among those of other statics. It sits in a shared_ptr because the flow calls
  // shared_from_this.
  static auto* flow = new std::shared_ptr<DVADefaultInAppPurchaseFlow>(
      create(storekit::PaymentQueue::defaultQueue(), DVAInAppPurchaseProductCache::sharedInstance()));
  return **flow;
}

std::shared_ptr<DVADefaultInAppPurchaseFlow> DVADefaultInAppPurchaseFlow::create(storekit::PaymentQueue& queue,
                                                                                 DVAInAppPurchaseProductCache& cache) {
  return std::make_shared<DVADefaultInAppPurchaseFlow>(queue, cache);
}

DVADefaultInAppPurchaseFlow::DVADefaultInAppPurchaseFlow(storekit::PaymentQueue& queue,
                                                         DVAInAppPurchaseProductCache& cache)
    : queue_(&queue), cache_(&cache) {}

// Removal goes by bare pointer, since shared_from_this no longer works inside a destructor.
DVADefaultInAppPurchaseFlow::~DVADefaultInAppPurchaseFlow() { queue_->removeTransactionObserver(this); }

void DVADefaultInAppPurchaseFlow::enableDefaultPurchaseFlowWithDelegate(
    std::shared_ptr<DVADefaultInAppPurchaseDelegate> delegate) {
  // A null delegate is ignored and does not switch the flow off; disableDefaultPurchaseFlow does
  // that.
  if (!delegate || delegate == defaultInAppPurchaseDelegate_) return;
  // The observer is added only when there was no delegate before, so swapping one delegate for
  // another does not register the flow twice.
  if (!defaultInAppPurchaseDelegate_) queue_->addTransactionObserver(shared_from_this());
  defaultInAppPurchaseDelegate_ = std::move(delegate);
}

void DVADefaultInAppPurchaseFlow::disableDefaultPurchaseFlow() {
  if (!isDefaultPurchaseFlowEnabled()) return;
  // Active purchases stay listed, so a transaction that arrives after the flow is enabled again
  // can still find its purchase.
  defaultInAppPurchaseDelegate_.reset();
  queue_->removeTransactionObserver(this);
}

void DVADefaultInAppPurchaseFlow::didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) {
  if (!purchase) return;
  // The local copy keeps the delegate alive even if it disables the flow while answering.
  auto delegate = defaultInAppPurchaseDelegate_;
  if (delegate && purchase->productID()) {
    auto answer = delegate->shouldStartPurchaseForProductIDQuantity(*purchase->productID(), purchase->quantity());
    // Only an explicit false refuses the purchase; true or no answer lets it go on.
    if (answer && !*answer) {
      purchase->reportPurchaseStatus(kDVAInAppPurchaseStatusError);
      notifyUserOfUnavailableProduct();
      return;
    }
  }
  if (!purchase->productID()) {
    purchase->reportPurchaseStatus(kDVAInAppPurchaseStatusInvalidProduct);
    return;
  }
  std::string productID = *purchase->productID();
  if (auto product = cache_->cachedProductForProductID(productID)) {
    purchaseProductInAppPurchase(*product, purchase);
    return;
  }
  // The request holds the purchase strongly but the flow weakly. If the flow is gone when the
  // answer comes, nothing is bought or reported.
  std::weak_ptr<DVADefaultInAppPurchaseFlow> weak = shared_from_this();
  cache_->requestProductsWithProductIdentifiersQueueCompletionHandler(
      {productID}, dispatch::main(),
      [weak, purchase, productID](std::map<std::string, storekit::Product> products, std::set<std::string>,
                                  std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error) {
          if (auto it = products.find(productID); it != products.end()) {
            self->purchaseProductInAppPurchase(it->second, purchase);
            return;
          }
        }
        // Reached both when the request failed and when the answer lacks the product; the two
        // share one status, and only a failure adds its own text to the log.
        purchase->reportPurchaseStatus(kDVAInAppPurchaseStatusInvalidProduct);
        DVALogger& log = DVALogger::sharedInstance();
        if (error) log.logPublicMessage(*error);
        log.logPublicMessage("\"" + productID +
                             "\" is not a valid product ID or could not be validated. Verify your ad configuration.");
        self->notifyUserOfUnavailableProduct();
      });
}

void DVADefaultInAppPurchaseFlow::purchaseProductInAppPurchase(const storekit::Product& product,
                                                               const std::shared_ptr<DVAInAppPurchase>& purchase) {
  // Listed before the payment is added, so that a transaction delivered at once finds it. In the
  // other order the match could fail and the stand-alone purchase made for the transaction would
  // lack this one's controller and reporting URLs.
  enqueueInAppPurchase(purchase);
  storekit::Payment payment;
  payment.productIdentifier = product.productIdentifier;
  payment.quantity = purchase ? purchase->quantity() : 1;
  queue_->addPayment(payment);
}

void DVADefaultInAppPurchaseFlow::enqueueInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) {
  if (!purchase) return;
  // Compares pointers: the same object is listed once, but two purchases of the same product and
  // quantity both stay.
  if (std::find(activeInAppPurchases_.begin(), activeInAppPurchases_.end(), purchase) == activeInAppPurchases_.end())
    activeInAppPurchases_.push_back(purchase);
}

std::shared_ptr<DVAInAppPurchase> DVADefaultInAppPurchaseFlow::dequeueInAppPurchaseForTransaction(
    const storekit::PaymentTransaction& transaction) {
  const storekit::Payment& payment = transaction.payment;
  // The oldest match wins. With A×1, B×2 and A×1 listed, a transaction for A×1 takes the first
  // entry and leaves B×2 and A×1.
  auto it = std::find_if(activeInAppPurchases_.begin(), activeInAppPurchases_.end(), [&](const auto& p) {
    return p->quantity() == payment.quantity && p->productID() == payment.productIdentifier;
  });
  if (it != activeInAppPurchases_.end()) {
    auto found = *it;
    activeInAppPurchases_.erase(it);
    return found;
  }
  // A transaction without a listed purchase gets a new one built from its payment, with no view
  // controller, so callers can use the result without a null check.
  auto fresh = DVAInAppPurchase::initWithViewController({});
  fresh->setProductID(payment.productIdentifier);
  fresh->setQuantity(static_cast<long>(payment.quantity));
  return fresh;
}

void DVADefaultInAppPurchaseFlow::completeTransaction(const storekit::PaymentTransaction& transaction) {
  auto purchase = dequeueInAppPurchaseForTransaction(transaction);
  // The transaction is not finished here. The object carries it to the delegate, whose call to
  // finishTransaction closes it and reports success.
  auto paid = std::make_shared<DVADefaultInAppPurchase>(transaction.payment.productIdentifier,
                                                        static_cast<long>(transaction.payment.quantity), transaction,
                                                        purchase, *queue_);
  if (auto delegate = defaultInAppPurchaseDelegate_) delegate->userDidPayForPurchase(paid);
}

void DVADefaultInAppPurchaseFlow::failedTransaction(const storekit::PaymentTransaction& transaction) {
  auto purchase = dequeueInAppPurchaseForTransaction(transaction);
  purchase->reportPurchaseStatus(transaction.errorCode == storekit::kPaymentErrorCancelled
                                     ? kDVAInAppPurchaseStatusCancel
                                     : kDVAInAppPurchaseStatusError);
  // No delegate is told of a failure, so the transaction has to be finished here.
  queue_->finishTransaction(transaction);
}

void DVADefaultInAppPurchaseFlow::notifyUserOfUnavailableProduct() {
  // Several failures in a row show one alert. The weak pointer lets a dismissed alert be freed,
  // after which a new one may appear.
  if (auto shown = unavailableAlert_.lock(); shown && shown->isPresented()) return;
  auto alert = uikit::AlertController::alertControllerWithTitle("Whoops!", "Sorry, the product is currently unavailable.");
  alert->addAction({"OK", uikit::AlertActionStyle::Cancel, {}});
  unavailableAlert_ = alert;
  // A presenter, when set, takes over showing the alert completely.
  if (alertPresenter_) {
    alertPresenter_(alert);
    return;
  }
  uikit::Window* window = uikit::Application::shared().keyWindow();
  alert->present(window ? window->native() : nullptr);
}

void DVADefaultInAppPurchaseFlow::paymentQueueUpdatedTransactions(
    storekit::PaymentQueue&, const std::vector<storekit::PaymentTransaction>& transactions) {
  for (const auto& transaction : transactions) {
    // Transactions in other states are left alone until the queue reports them again as purchased
    // or failed.
    if (transaction.transactionState == storekit::PaymentTransactionState::Purchased)
      completeTransaction(transaction);
    else if (transaction.transactionState == storekit::PaymentTransactionState::Failed)
      failedTransaction(transaction);
  }
}

}  // namespace brimvale::ads
