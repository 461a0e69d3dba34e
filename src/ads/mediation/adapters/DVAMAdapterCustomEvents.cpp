/*
 * Runs the application's own ad classes as a mediation network. A load call from the connector
 * becomes a lookup of the credentials' class name in a shared, locked registry, then checks on
 * what that class serves, then a new event object that gets this adapter as its delegate before it
 * is asked for an ad. From there control flows back through the relay callbacks, which turn the
 * event's news into connector calls. The adapter holds its events strongly and the connector
 * weakly, so once the connector is gone the relays do nothing. The part before the adapter builds
 * the request handed to events and keeps the per-label extras that feed it.
 */
#include "ads/mediation/adapters/DVAMAdapterCustomEvents.h"

#include "ads/core/DVALog.h"
#include "ads/mediation/adapters/DVAMAdapterSupport.h"
#include "ads/model/DVARequestError.h"

namespace brimvale::ads {

// ---- request, extras and registry ----

DVACustomEventRequest DVACustomEventRequest::initWithConnector(const DVAMediationAdRequest& connector) {
  // Copies the targeting values one by one, so the finished request holds its own set of them and
  // the connector is not needed to read them later.
  DVACustomEventRequest request;
  request.userGender_ = connector.userGender();
  request.userBirthday_ = connector.userBirthday();
  request.userHasLocation_ = connector.userHasLocation();
  request.userLatitude_ = connector.userLatitude();
  request.userLongitude_ = connector.userLongitude();
  request.userLocationAccuracyInMeters_ = connector.userLocationAccuracyInMeters();
  request.userLocationDescription_ = connector.userLocationDescription();
  request.userKeywords_ = connector.userKeywords();
  request.isTesting_ = connector.testMode();
  // Extras of another type, or none, make the cast null and are ignored. Additional parameters are
  // filled only if the extras are of this type and the credentials hold a string "label"; with
  // label "home", the event sees just what the application stored under "home". In the other cases
  // the field keeps its initial value.
  if (auto extras = std::dynamic_pointer_cast<DVACustomEventExtras>(connector.networkExtras())) {
    auto credentials = connector.credentials();
    if (const auto* label = dva_objectForKeyIfIsKindOf<std::string>(credentials, "label")) {
      request.additionalParameters_ = extras->extrasForLabel(*label);
    }
  }
  return request;
}

void DVACustomEventExtras::setExtrasForLabel(foundation::Dictionary extras, const std::optional<std::string>& label) {
  // Without a label there is no key to store under, so the extras are logged about and dropped.
  // The caller gets no other sign of it.
  if (!label) {
    DVALogger::sharedInstance().logPublicMessage("Must specify a label for extras.");
    return;
  }
  // A second call with the same label replaces the whole earlier dictionary; the two are not
  // merged.
  extras_[*label] = std::move(extras);
}

std::optional<foundation::Dictionary> DVACustomEventExtras::extrasForLabel(const std::string& label) const {
  // An unknown label gives nullopt, which stays distinct from a label stored with an empty
  // dictionary. The caller gets a copy, so later changes to the stored extras don't reach it.
  auto it = extras_.find(label);
  if (it == extras_.end()) return std::nullopt;
  return it->second;
}

DVACustomEventRegistry& DVACustomEventRegistry::sharedInstance() {
  // Allocated once and never deleted, so the registry still works for code that runs while other
  // statics are being destroyed. The language makes this first-use initialization thread-safe.
  static auto* registry = new DVACustomEventRegistry;
  return *registry;
}

void DVACustomEventRegistry::registerClass(DVACustomEventClass entry) {
  std::lock_guard lock(lock_);
  // The key is copied out before the entry is moved, so the map key and the name inside the stored
  // entry are both intact. Registering a name again replaces the earlier entry.
  auto name = entry.name;
  classes_.insert_or_assign(std::move(name), std::move(entry));
}

void DVACustomEventRegistry::unregisterCustomEventClass(const std::string& name) {
  std::lock_guard lock(lock_);
  classes_.erase(name);
}

// Returns a copy made under the lock, so the caller can run the entry's factory with the lock
// released. A factory that itself registers a class therefore doesn't deadlock, and an entry
// unregistered in the meantime can still be used by whoever already has the copy.
std::optional<DVACustomEventClass> DVACustomEventRegistry::classNamed(const std::string& name) const {
  std::lock_guard lock(lock_);
  auto it = classes_.find(name);
  if (it == classes_.end()) return std::nullopt;
  return it->second;
}

// ---- the adapter ----

std::shared_ptr<DVAMAdapterCustomEvents> DVAMAdapterCustomEvents::initWithDVAMAdNetworkConnector(
    std::weak_ptr<DVAMAdNetworkConnector> connector) {
  // The adapter must be owned by a shared_ptr: the load methods hand out weak_from_this() as the
  // delegate, and that would be empty for an object made any other way.
  return std::make_shared<DVAMAdapterCustomEvents>(std::move(connector));
}

DVAMAdapterCustomEvents::~DVAMAdapterCustomEvents() { stopBeingDelegate(); }

// A lost connector, a missing key and a value that isn't a string all come back as nullopt, so
// callers needn't tell them apart. The string is copied because the pointer found refers into the
// local credentials dictionary.
std::optional<std::string> DVAMAdapterCustomEvents::credential(const char* key) const {
  auto connector = connector_.lock();
  if (!connector) return std::nullopt;
  auto credentials = connector->credentials();
  if (const auto* value = dva_objectForKeyIfIsKindOf<std::string>(credentials, key)) return *value;
  return std::nullopt;
}

// Every failure the adapter words itself has code 1 in the custom event domain, so only the
// message tells them apart. Errors that come from an event take the other road, relayFailure.
void DVAMAdapterCustomEvents::callBackToConnectorWithError(const std::string& message) {
  if (auto connector = connector_.lock()) {
    connector->adapterDidFailAd(*this, dva_errorWithDomain(kDVACustomEventErrorDomain, 1, message));
  }
}

// Each null return is preceded by one failure call to the connector, so callers must just stop and
// not report again. The checks run from the name to the registry to the kind: with class_name
// "Foo" registered for banners only, a request for an interstitial passes the first two and ends
// with "Custom Event class Foo does not conform to the DVACustomEventInterstitial protocol."
std::shared_ptr<DVACustomEvent> DVAMAdapterCustomEvents::customEventWithCredentials(Kind kind) {
  auto& logger = DVALogger::sharedInstance();
  auto className = credential("class_name");
  if (!className) {
    callBackToConnectorWithError("No class name for the Custom Event.");
    return nullptr;
  }
  // Only classes the application registered can be named by a response.
  auto entry = DVACustomEventRegistry::sharedInstance().classNamed(*className);
  // An entry registered without a factory is treated like an unknown name, as calling an empty one
  // would be an error.
  if (!entry || !entry->make) {
    auto message = "Cannot find Custom Event class named " + *className + ".";
    logger.logPublicMessage(message);
    callBackToConnectorWithError(message);
    return nullptr;
  }
  // Native ads have their own check because their message names the missing request method, where
  // the two other kinds name a protocol.
  if (kind == Kind::NativeAd && !entry->isNativeAd) {
    auto message = "Custom event class " + *className + " doesn't implement method " +
                   DVACustomEventNativeAd::kRequestMethodName + ".";
    logger.logPublicMessage(message);
    callBackToConnectorWithError(message);
    return nullptr;
  }
  if ((kind == Kind::Banner && !entry->isBanner) || (kind == Kind::Interstitial && !entry->isInterstitial)) {
    auto message = "Custom Event class " + *className + " does not conform to the " +
                   (kind == Kind::Banner ? "DVACustomEventBanner" : "DVACustomEventInterstitial") + " protocol.";
    logger.logPublicMessage(message);
    callBackToConnectorWithError(message);
    return nullptr;
  }
  // The factory runs only after all checks have passed, so a refused class causes none of its side
  // effects. If it yields null, the failure is sent here and the same null falls through to the
  // return below.
  auto made = entry->make();
  if (!made) {
    auto message = "Cannot find Custom Event class named " + *className + ".";
    logger.logPublicMessage(message);
    callBackToConnectorWithError(message);
  }
  return made;
}

void DVAMAdapterCustomEvents::getBannerWithSize(DVAAdSize size) {
  auto banner = std::dynamic_pointer_cast<DVACustomEventBanner>(customEventWithCredentials(Kind::Banner));
  auto connector = connector_.lock();
  // A null from customEventWithCredentials has already been reported there, and without a
  // connector there is nobody to report to, so this just returns.
  if (!banner || !connector) return;
  auto request = DVACustomEventRequest::initWithConnector(*connector);
  // The relays don't look at which banner event is calling. The old one must be cut off before it
  // is replaced, or its late callback would be passed on as the answer of the new one.
  if (customEventBanner_) customEventBanner_->setDelegate({});
  customEventBanner_ = banner;
  // The event is stored and given its delegate before the request, since it may answer from inside
  // the request call. The pointer is weak because the adapter owns the event, and a strong one
  // back would keep both alive forever.
  banner->setDelegate(weak_from_this());
  banner->requestBannerAdParameterLabelRequest(size, credential("parameter"), credential("label"), request);
}

void DVAMAdapterCustomEvents::getInterstitial() {
  auto interstitial =
      std::dynamic_pointer_cast<DVACustomEventInterstitial>(customEventWithCredentials(Kind::Interstitial));
  auto connector = connector_.lock();
  if (!interstitial || !connector) return;
  auto request = DVACustomEventRequest::initWithConnector(*connector);
  // Same replacement order as for banners: detach the old event, store the new one, set its
  // delegate, and only then request. Presenting later uses whichever event was stored last.
  if (customEventInterstitial_) customEventInterstitial_->setDelegate({});
  customEventInterstitial_ = interstitial;
  interstitial->setDelegate(weak_from_this());
  interstitial->requestInterstitialAdWithParameterLabelRequest(credential("parameter"), credential("label"), request);
}

// Returns true on every path, failures included, so the result says nothing about whether an ad
// will come. The outcome travels through the connector, and if that is already gone nothing is
// sent at all.
bool DVAMAdapterCustomEvents::getNativeAdWithAdTypesOptions(
    const std::vector<std::string>& adTypes, const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options) {
  auto connector = connector_.lock();
  if (!connector) return true;
  // Checked before the custom event is made, so a connector that can't take native ads costs no
  // factory call.
  if (!DVAMIsNativeAdConnector(*connector)) {
    callBackToConnectorWithError(DVAMNativeRequestThroughOtherConnectorMessage());
    return true;
  }
  auto nativeAd = std::dynamic_pointer_cast<DVACustomEventNativeAd>(customEventWithCredentials(Kind::NativeAd));
  if (!nativeAd) return true;
  auto request = DVACustomEventRequest::initWithConnector(*connector);
  customEventNativeAd_ = nativeAd;
  nativeAd->setDelegate(weak_from_this());
  // The locked view controller lives until the end of this whole statement, so it can't vanish
  // during the call. The event gets a bare pointer, which carries no ownership past that.
  nativeAd->requestNativeAdWithParameterRequestAdTypesOptionsRootViewController(
      credential("parameter"), request, adTypes, options,
      connector->viewControllerForPresentingModalView().lock().get());
  return true;
}

// Cuts the link back to the adapter but keeps the event objects, so a loaded interstitial can
// still be presented afterwards; its callbacks then no longer arrive here. Calling it again, as
// the destructor does, changes nothing.
void DVAMAdapterCustomEvents::stopBeingDelegate() {
  if (customEventBanner_) customEventBanner_->setDelegate({});
  if (customEventInterstitial_) customEventInterstitial_->setDelegate({});
}

// Does nothing until getInterstitial has stored an event. The controller is passed on unchecked,
// so the event must be ready for null.
void DVAMAdapterCustomEvents::presentInterstitialFromRootViewController(uikit::ViewController* controller) {
  if (customEventInterstitial_) customEventInterstitial_->presentFromRootViewController(controller);
}

std::optional<bool> DVAMAdapterCustomEvents::handlesUserClicks() {
  return customEventNativeAd_ ? customEventNativeAd_->handlesUserClicks() : false;
}

// Gives null if either the connector or its controller is gone. The caller doesn't own the result,
// so it should ask again when it needs a controller instead of keeping this one.
uikit::ViewController* DVAMAdapterCustomEvents::viewControllerForPresentingModalView() {
  auto connector = connector_.lock();
  return connector ? connector->viewControllerForPresentingModalView().lock().get() : nullptr;
}

void DVAMAdapterCustomEvents::relayFailure(const std::optional<DVAError>& error) {
  auto connector = connector_.lock();
  if (!connector) return;
  // A custom event that gives no error still fails the attempt.
  connector->adapterDidFailAd(*this, error.value_or(DVARequestError::errorWithCode(kDVAErrorInternalError).error()));
}

// ---- relays ----

void DVAMAdapterCustomEvents::customEventBannerDidReceiveAd(DVACustomEventBanner&, std::shared_ptr<uikit::View> view) {
  // The connector is locked for the length of the call, so it can't be destroyed midway. An ad
  // that arrives after it has gone is dropped silently.
  if (auto connector = connector_.lock()) connector->adapterDidReceiveAdView(*this, std::move(view));
}
void DVAMAdapterCustomEvents::customEventBannerDidFailAd(DVACustomEventBanner&, const std::optional<DVAError>& error) {
  relayFailure(error);
}
void DVAMAdapterCustomEvents::customEventBannerWasClicked(DVACustomEventBanner&) {
  if (auto connector = connector_.lock()) connector->adapterDidGetAdClick(*this);
}
// Counts exactly like customEventBannerWasClicked; the view is ignored. An event should use one of
// the two per click, because calling both reports two clicks.
void DVAMAdapterCustomEvents::customEventBannerClickDidOccurInAd(DVACustomEventBanner& banner, uikit::View*) {
  customEventBannerWasClicked(banner);
}
void DVAMAdapterCustomEvents::customEventBannerWillPresentModal(DVACustomEventBanner&) {
  if (auto connector = connector_.lock()) connector->adapterWillPresentFullScreenModal(*this);
}
void DVAMAdapterCustomEvents::customEventBannerWillDismissModal(DVACustomEventBanner&) {
  if (auto connector = connector_.lock()) connector->adapterWillDismissFullScreenModal(*this);
}
void DVAMAdapterCustomEvents::customEventBannerDidDismissModal(DVACustomEventBanner&) {
  if (auto connector = connector_.lock()) connector->adapterDidDismissFullScreenModal(*this);
}
// Sends no click of its own. An event that leaves the application because of a tap has to report
// the tap separately.
void DVAMAdapterCustomEvents::customEventBannerWillLeaveApplication(DVACustomEventBanner&) {
  if (auto connector = connector_.lock()) connector->adapterWillLeaveApplication(*this);
}

void DVAMAdapterCustomEvents::customEventInterstitialDidReceiveAd(DVACustomEventInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterDidReceiveInterstitial(*this);
}
// The ad object is discarded: the connector learns only that an interstitial is ready, and the
// event itself keeps what it needs to show it.
void DVAMAdapterCustomEvents::customEventInterstitialDidReceiveAdObject(DVACustomEventInterstitial& interstitial,
                                                                        const foundation::Value&) {
  customEventInterstitialDidReceiveAd(interstitial);
}
void DVAMAdapterCustomEvents::customEventInterstitialDidFailAd(DVACustomEventInterstitial&,
                                                               const std::optional<DVAError>& error) {
  relayFailure(error);
}
void DVAMAdapterCustomEvents::customEventInterstitialWasClicked(DVACustomEventInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterDidGetAdClick(*this);
}
// Presentation steps go out as they come in. Nothing here checks their order or fills in a skipped
// one, so the event must call will-present, will-dismiss and did-dismiss in sequence.
void DVAMAdapterCustomEvents::customEventInterstitialWillPresent(DVACustomEventInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillPresentInterstitial(*this);
}
void DVAMAdapterCustomEvents::customEventInterstitialWillDismiss(DVACustomEventInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillDismissInterstitial(*this);
}
void DVAMAdapterCustomEvents::customEventInterstitialDidDismiss(DVACustomEventInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterDidDismissInterstitial(*this);
}
void DVAMAdapterCustomEvents::customEventInterstitialWillLeaveApplication(DVACustomEventInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillLeaveApplication(*this);
}

void DVAMAdapterCustomEvents::customEventNativeAdDidReceiveMediatedNativeAd(
    DVACustomEventNativeAd&, std::shared_ptr<DVAMediatedNativeAdContent> ad) {
  auto connector = connector_.lock();
  if (!connector) return;
  // Tested again on delivery, so an ad never reaches a connector without native support, whatever
  // path led the event to call. The attempt then ends as an internal error and the ad is released.
  if (!DVAMIsNativeAdConnector(*connector)) {
    connector->adapterDidFailAd(*this, DVARequestError::errorWithCodeCustomMessage(
                                           kDVAErrorInternalError,
                                           "Native ad response received for connector which can't processed native ad.")
                                           .error());
    return;
  }
  connector->adapterDidReceiveMediatedNativeAd(*this, std::move(ad));
}
// Shares relayFailure with banners and interstitials, so a native event may also leave the error
// out and still end the attempt.
void DVAMAdapterCustomEvents::customEventNativeAdDidFailToLoadWithError(DVACustomEventNativeAd&,
                                                                        const std::optional<DVAError>& error) {
  relayFailure(error);
}

}  // namespace brimvale::ads
