/*
 * Serves a mediation request by having the SDK core build an ad URL and showing the resulting ad
 * in a banner or interstitial of its own. A get call makes that hidden ad object, loadRequest
 * stores the parameters and hands the adapter to the core controller, and the answer arrives
 * through loadAdHeaders or a failure callback. The ad is then fed to the hidden object as request
 * extras, and the object's events are relayed to the connector. lock_ guards the stored
 * parameters, request ID and ad type. An instance serves one ad.
 */
#include "ads/mediation/adapters/DVAMAdURLAdapter.h"

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/mediation/adapters/DVAMAdapterSupport.h"
#include "ads/model/DVAAd.h"

namespace brimvale::ads {

std::shared_ptr<DVAMAdURLAdapter> DVAMAdURLAdapter::initWithDVAMAdNetworkConnector(
    std::weak_ptr<DVAMAdNetworkConnector> connector, std::optional<DVASlotEnvironment> environment) {
  // A live connector is required only at creation; it is held weakly, so later uses lock it again
  // and cope with its absence.
  if (connector.expired()) return nullptr;
  return std::make_shared<DVAMAdURLAdapter>(std::move(connector), std::move(environment));
}

// The banner is shared with the connector and may outlive the adapter, so the delegate links are
// cut here.
DVAMAdURLAdapter::~DVAMAdURLAdapter() { stopBeingDelegate(); }

void DVAMAdURLAdapter::getBannerWithSize(DVAAdSize size) {
  // Neither pointer is reset in these methods, so a second get call of either kind reports code 0
  // and leaves the first ad alone.
  if (banner_ || interstitial_) {
    reportAdLoadFailureWithCodeErrorMessage(0, "Adapter already initialized. Please create new instance.");
    return;
  }
  if (environment_) {
    // The frame needs concrete points, so the size is resolved for it, while the original ad size
    // is passed beside it and keeps its full-width or adaptive meaning.
    auto concrete = CGSizeFromDVAAdSize(size);
    banner_ = DVABannerView::initWithFrameAdSize({0, 0, concrete.width, concrete.height}, size, *environment_);
  } else {
    banner_ = DVABannerView::initWithAdSize(size);
  }
  if (auto connector = connector_.lock()) {
    banner_->setRootViewController(connector->viewControllerForPresentingModalView());
  }
  // A refresh of its own would take the hidden banner beyond the single ad this adapter was asked
  // for. This and the delegate are set before loadRequest, which may lead to an answer.
  banner_->slot().setReloadable(false);
  banner_->setDelegate(weak_from_this());
  loadRequest();
}

void DVAMAdURLAdapter::getInterstitial() {
  if (banner_ || interstitial_) {
    reportAdLoadFailureWithCodeErrorMessage(0, "Adapter already initialized. Please create new instance.");
    return;
  }
  // Without an environment a default one is used, whereas the banner has a separate initializer
  // for that case.
  interstitial_ = DVAInterstitial::initWithAdUnitID("", environment_.value_or(DVASlotEnvironment{}));
  interstitial_->setDelegate(weak_from_this());
  loadRequest();
}

void DVAMAdURLAdapter::loadRequest() {
  // Built before the lock is taken, so the calls into the connector, banner and device do not run
  // while it is held.
  auto parameters = buildRequestParameters();
  {
    std::lock_guard lock(lock_);
    parameters_ = std::move(parameters);
    // The type follows from the ad object that exists: 1 for a banner, 2 for an interstitial, 0
    // for neither. The get methods must therefore create the object before they call this.
    requestedAdType_ = banner_ ? 1 : interstitial_ ? 2
                                                   : 0;
  }
  auto controller = environment_ && environment_->coreController ? environment_->coreController
                                                                 : DVASDKCoreController::sharedPointer();
  // Runs after the lock is released, since setRequestID and requestParameters take the same lock
  // and the parameters must already be stored when they are asked for. shared_from_this needs an
  // adapter owned by a shared pointer, as the factory makes it.
  controller->buildAdURL(shared_from_this());
}

foundation::Dictionary DVAMAdURLAdapter::buildRequestParameters() {
  auto connector = connector_.lock();
  foundation::Dictionary requestParam;
  foundation::Dictionary data;
  std::string networkID;
  // If the connector is gone, targeting, credentials and network ID stay empty, but their keys are
  // still sent.
  if (connector) {
    requestParam = DVAMRequestWithMediationAdRequest(*connector)->parameters();
    data = connector->credentials();
    networkID = connector->networkID().value_or("");
  }
  if (interstitial_) {
    requestParam["format"] = "interstitial_mb";
  } else if (banner_) {
    requestParam["format"] = "banner";
    requestParam["ad_frame"] = DVAShortDictionaryFromCGRect(banner_->frame());
    // A banner without bounds reports its frame's size at the origin: a frame at (10, 20) sized
    // 320 by 50 gives bounds (0, 0, 320, 50).
    auto bounds = banner_->bounds().value_or(uikit::Rect{0, 0, banner_->frame().width, banner_->frame().height});
    requestParam["ad_bounds"] = DVAShortDictionaryFromCGRect(bounds);
    auto size = banner_->adSize();
    // An adaptive strip sends both strip keys, any other full-width size sends strip_w alone, and
    // the remaining sizes send neither.
    if (DVAAdSizeIsFullWidth(size)) {
      requestParam["strip_w"] = "full";
      if (DVAAdSizeIsAdaptiveStrip(size)) requestParam["strip_h"] = "auto";
    }
  }
  auto& device = device_ ? *device_ : DVADevice::sharedInstance();
  foundation::Dictionary parameters{
      {"request_param", std::move(requestParam)},
      {"lat", device.limitAdTrackingString()},
      {"data", std::move(data)},
      {"network_id", std::move(networkID)},
      {"deviri-ad-url-mediation", "1"},
  };
  // The key is always there; the advertising identifier leaves the machine only when the user
  // allows tracking.
  parameters["adid"] = device.limitAdTracking() ? std::string() : device.advertisingIdentifier();
  return parameters;
}

void DVAMAdURLAdapter::setRequestID(const std::string& requestID) {
  std::lock_guard lock(lock_);
  requestID_ = requestID;
}

std::optional<foundation::Dictionary> DVAMAdURLAdapter::requestParameters() {
  std::lock_guard lock(lock_);
  // The ID is added to a copy on each call, so it may be set after the parameters were built and
  // the stored set stays as it was.
  auto parameters = parameters_;
  parameters["request_id"] = requestID_;
  return parameters;
}

long DVAMAdURLAdapter::requestedAdType() {
  std::lock_guard lock(lock_);
  return requestedAdType_;
}

void DVAMAdURLAdapter::loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) {
  // An answer that arrives after stopBeingDelegate is dropped here, before it can start a load
  // nobody listens to.
  if (!shouldRespondToSDKCore_) return;
  if (!banner_ && !interstitial_) {
    std::string requestID;
    {
      std::lock_guard lock(lock_);
      requestID = requestID_;
    }
    reportAdLoadFailureWithCodeErrorMessage(
        2, "Ad load request received for request ID " + requestID + ", without banner and interstitial intialized.");
    return;
  }
  if (!ad) {
    reportAdLoadFailureWithCodeErrorMessage(3, "Ad received is empty.");
    return;
  }
  // The hidden ad object shows this ad instead of asking the server.
  foundation::Dictionary adDictionary;
  // HTML is used only together with its base URL. An ad with HTML but no base URL falls back to
  // its ad URL, and with neither the dictionary stays empty.
  if (ad->adHTML() && ad->adBaseURL()) {
    adDictionary["ad_html"] = *ad->adHTML();
    adDictionary["ad_base_url"] = *ad->adBaseURL();
  } else if (ad->adURL()) {
    adDictionary["ad_url"] = *ad->adURL();
  }
  DVARequest request;
  // The ad travels inside an ordinary request, so the hidden object is driven through its usual
  // loadRequest. Missing headers become an empty set, which keeps the key present.
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(foundation::Dictionary{
      {"_ad", std::move(adDictionary)},
      {"_adHeaders", DVAAdHeadersExtrasDictionary(headers.value_or(DVAHeaders{}))},
      {"_useOnce", true},
  }));
  if (banner_) {
    banner_->loadRequest(request);
  } else {
    interstitial_->loadRequest(request);
  }
}

void DVAMAdURLAdapter::loadAdURLWithParameters(const DVANotificationParameters& /*parameters*/) {
  if (shouldRespondToSDKCore_) reportAdLoadFailureWithCodeErrorMessage(1, "Adapter can't load ad URL.");
}

// Shares its message with failedJavaScriptFile; only the codes, 4 here and 5 there, tell the two
// apart.
void DVAMAdURLAdapter::invalidJavaScriptRequest() {
  if (shouldRespondToSDKCore_) reportAdLoadFailureWithCodeErrorMessage(4, "Failed to load ad. Check network connection.");
}

void DVAMAdURLAdapter::failedJavaScriptFile() {
  if (shouldRespondToSDKCore_) reportAdLoadFailureWithCodeErrorMessage(5, "Failed to load ad. Check network connection.");
}

// Passes on the error carried by the request error, without wrapping it in this adapter's own
// domain as the coded failures are.
void DVAMAdURLAdapter::adRequestDidFailWithError(const DVARequestError& error) {
  if (!shouldRespondToSDKCore_) return;
  if (auto connector = connector_.lock()) connector->adapterDidFailAd(*this, error.error());
}

void DVAMAdURLAdapter::reportAdLoadFailureWithCodeErrorMessage(long code, const std::string& message) {
  if (!banner_ && !interstitial_) return;
  if (auto connector = connector_.lock()) {
    connector->adapterDidFailAd(*this, dva_errorWithDomain(kDVAMAdURLAdapterErrorDomain, code, message));
  }
}

// Closes both ways in: events from the hidden ad object and answers from the SDK core. The ad
// objects themselves are kept, so a banner already handed over is not taken away by this call.
void DVAMAdURLAdapter::stopBeingDelegate() {
  if (banner_) banner_->setDelegate({});
  if (interstitial_) interstitial_->setDelegate({});
  shouldRespondToSDKCore_ = false;
}

void DVAMAdURLAdapter::presentInterstitialFromRootViewController(uikit::ViewController* controller) {
  // Presenting takes the controller by reference, so a null one must be stopped here; the call
  // then does nothing and the connector hears nothing.
  if (interstitial_ && controller) interstitial_->presentFromRootViewController(*controller);
}

bool DVAMAdURLAdapter::changeAdSizeTo(DVAAdSize size) {
  if (banner_) banner_->setAdSize(size);
  return true;
}

// ---- relays ----

void DVAMAdURLAdapter::adViewDidReceiveAd(DVABannerView&) {
  // Hands over the shared pointer and not the reference, so the connector can keep the view. Each
  // relay here locks the connector first and drops the event if it is gone.
  if (auto connector = connector_.lock()) connector->adapterDidReceiveAdView(*this, banner_);
}
void DVAMAdURLAdapter::adViewDidFailToReceiveAdWithError(DVABannerView&, const DVARequestError& error) {
  // The relays need no test of shouldRespondToSDKCore_, because stopBeingDelegate cuts them off at
  // the ad object.
  if (auto connector = connector_.lock()) connector->adapterDidFailAd(*this, error.error());
}
void DVAMAdURLAdapter::adViewWillPresentScreen(DVABannerView&) {
  if (auto connector = connector_.lock()) connector->adapterWillPresentFullScreenModal(*this);
}
void DVAMAdURLAdapter::adViewWillDismissScreen(DVABannerView&) {
  if (auto connector = connector_.lock()) connector->adapterWillDismissFullScreenModal(*this);
}
void DVAMAdURLAdapter::adViewDidDismissScreen(DVABannerView&) {
  if (auto connector = connector_.lock()) connector->adapterDidDismissFullScreenModal(*this);
}
void DVAMAdURLAdapter::adViewWillLeaveApplication(DVABannerView&) {
  if (auto connector = connector_.lock()) connector->adapterWillLeaveApplication(*this);
}
void DVAMAdURLAdapter::interstitialDidReceiveAd(DVAInterstitial&) {
  // No view is handed over: the interstitial stays here until
  // presentInterstitialFromRootViewController shows it.
  if (auto connector = connector_.lock()) connector->adapterDidReceiveInterstitial(*this);
}
void DVAMAdURLAdapter::interstitialDidFailToReceiveAdWithError(DVAInterstitial&, const DVARequestError& error) {
  if (auto connector = connector_.lock()) connector->adapterDidFailAd(*this, error.error());
}
void DVAMAdURLAdapter::interstitialWillPresentScreen(DVAInterstitial&) {
  // Interstitial screens map to the connector's interstitial events, while a screen opened by a
  // banner is reported as a full-screen modal.
  if (auto connector = connector_.lock()) connector->adapterWillPresentInterstitial(*this);
}
void DVAMAdURLAdapter::interstitialWillDismissScreen(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillDismissInterstitial(*this);
}
void DVAMAdURLAdapter::interstitialDidDismissScreen(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterDidDismissInterstitial(*this);
}
void DVAMAdURLAdapter::interstitialWillLeaveApplication(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillLeaveApplication(*this);
}
void DVAMAdURLAdapter::interstitialDidReceiveAdClick(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterDidGetAdClick(*this);
}

}  // namespace brimvale::ads
