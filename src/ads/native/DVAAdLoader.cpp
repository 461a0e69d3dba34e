/*
 * Takes a native ad request from its format parameters to a finished ad, with one table that holds
 * what differs between formats. loadRequest() saves the parameters per class and starts the slot;
 * a plain response then goes through a DVAAdPreprocessor to preprocessorDidAnswer(), a mediated
 * one to processMediatedNativeAdWithCompletionHandler(). Both paths adopt the ad, load its assets
 * and meet again in nativeAdDidFinishLoadingAssets(). Failures end in
 * handleFailedRequestWithRequestError(), except that a mediated ad that can't be built or loaded
 * is reported to its completion. Pending callbacks hold the loader weakly, so releasing it drops
 * their results.
 */
#include "ads/native/DVAAdLoader.h"

#include <algorithm>
#include <map>
#include <typeinfo>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVALog.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/native/DVANativeCustomTemplateAd.h"
#include "ads/native/DVANativeStoreAd.h"
#include "ads/render/DVAAdView.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

// What the loader needs of each format class.
struct FormatClass {
  const char* protocol;
  // False for a null delegate too, since dynamic_cast of null gives null.
  bool (*conforms)(const DVAAdLoaderDelegate*);
  std::shared_ptr<DVANativeAd> (*make)(const foundation::Dictionary& adObject, const DVANativeAd::Options* options);
  std::optional<foundation::Dictionary> (*requestParameters)(DVAAdLoader& loader);
};

// Fills a table row from a format and its delegate interface. The delegate interfaces derive
// virtually from DVAAdLoaderDelegate, so the conformance test has to be a dynamic_cast; a
// static_cast can't go down from a virtual base. The lambdas capture nothing, which is what lets
// them become plain function pointers. requestParametersForAdLoader is taken by address, so a new
// format must declare it static and with the signature of the field.
template <class Format, class Delegate>
FormatClass formatClass(const char* protocol) {
  return FormatClass{
      protocol,
      [](const DVAAdLoaderDelegate* d) { return dynamic_cast<const Delegate*>(d) != nullptr; },
      [](const foundation::Dictionary& adObject, const DVANativeAd::Options* options) -> std::shared_ptr<DVANativeAd> {
        return Format::initWithDictionaryOptions(adObject, options);
      },
      &Format::requestParametersForAdLoader,
  };
}

// Null for a class that isn't in the table, and callers must check for that. The map is static and
// const, so the returned pointer stays valid for later calls. A new format needs a row here before
// it can be requested, built or matched with a delegate.
const FormatClass* formatClassNamed(const DVANativeAdClass& name) {
  static const std::map<std::string, FormatClass> classes{
      {kDVANativeArticleAdClass,
       formatClass<DVANativeArticleAd, DVANativeArticleAdLoaderDelegate>(kDVANativeArticleAdLoaderDelegateProtocol)},
      {kDVANativeStoreAdClass,
       formatClass<DVANativeStoreAd, DVANativeStoreAdLoaderDelegate>(kDVANativeStoreAdLoaderDelegateProtocol)},
      {kDVANativeCustomTemplateAdClass,
       formatClass<DVANativeCustomTemplateAd, DVANativeCustomTemplateAdLoaderDelegate>(
           kDVANativeCustomTemplateAdLoaderDelegateProtocol)},
  };
  auto it = classes.find(name);
  return it == classes.end() ? nullptr : &it->second;
}

// typeid of a reference to a polymorphic type gives the object's own class, so the message names
// the publisher's class and not DVAAdLoaderDelegate.
std::string classNameOf(const DVAAdLoaderDelegate& delegate) { return DVADemangledName(typeid(delegate).name()); }

}  // namespace

std::string DVARequiredDelegateProtocol(const DVANativeAdClass& adClass) {
  const auto* format = formatClassNamed(adClass);
  return format ? format->protocol : "";
}

// An unknown class fails for every delegate, because there is no interface to test against.
// Whenever the result is false and `error` was given, it has been filled in; callers here
// dereference it on that basis.
bool DVACheckDelegateConformsToProtocol(const DVAAdLoaderDelegate* delegate, const DVANativeAdClass& adClass,
                                        std::optional<DVAError>* error) {
  const auto* format = formatClassNamed(adClass);
  if (format && format->conforms(delegate)) return true;
  if (error) {
    // With a known class the text names its interface, with an unknown one the class name itself.
    // A null delegate checked for the store format reads "Add DVANativeStoreAdLoaderDelegate to
    // (null)'s protocol list."
    std::string protocol = format ? format->protocol : adClass;
    *error = dva_errorWithCode(3, "Delegate does not conform to the required protocol, " + protocol + ". Add " +
                                      protocol + " to " + (delegate ? classNameOf(*delegate) : "(null)") +
                                      "'s protocol list.");
  }
  return false;
}

// The constructor is private, so a loader made here is owned by a shared_ptr from the start. The
// weak_from_this() and shared_from_this() calls in the other methods depend on that, and so does
// handing the loader to its slot as a delegate.
std::shared_ptr<DVAAdLoader> DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions(
    const std::string& adUnitID, std::weak_ptr<uikit::ViewController> rootViewController,
    const std::vector<std::string>& adTypes, const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options,
    DVASlotEnvironment environment) {
  DVANativeAdInstallAdLoaderClassLookup();
  auto loader = std::shared_ptr<DVAAdLoader>(new DVAAdLoader());
  // Copied before the parameter is moved into the slot below. The loader's copy goes to each
  // preprocessor later, so swapping the two steps would leave preprocessors with a moved-from
  // environment.
  loader->environment_ = environment;
  loader->adLoaderConfiguration_ = DVAAdLoaderConfiguration::initWithAdTypesOptions(adTypes, options);
  loader->adUnitID_ = adUnitID;
  loader->rootViewController_ = std::move(rootViewController);
  loader->slot_ = DVASlot::make({}, std::move(environment));
  loader->slot_->setSlotDelegate(loader);
  loader->slot_->setAdResponseDelegate(loader);
  loader->slot_->setAdLoadDelegate(loader);
  loader->slot_->setAdUnitID(adUnitID);
  // The correlator option's correlator is shared by this loader's requests.
  if (loader->adLoaderConfiguration_ && loader->adLoaderConfiguration_->options()) {
    const auto& options = *loader->adLoaderConfiguration_->options();
    // Options are filed under their type, and the static_cast relies on it: an entry under this
    // key has to be a DVACorrelatorAdLoaderOptions.
    if (auto it = options.find(typeid(DVACorrelatorAdLoaderOptions)); it != options.end()) {
      loader->slot_->setCorrelator(static_cast<const DVACorrelatorAdLoaderOptions&>(*it->second).correlator());
    }
  }
  if (loader->slot_->adView()) loader->slot_->adView()->configureAsBannerAdView();
  // This size is what frame() reports. The false sets the type without reloading; no request has
  // been made yet.
  loader->slot_->setAdTypeAndReloadRequest(DVAAdType::bannerAdTypeForSize(kDVAAdSizeBanner), false);
  return loader;
}

DVAAdLoader::~DVAAdLoader() {
  // slot() hands out shared ownership, so the slot can outlive the loader and must be told to
  // stop.
  if (slot_) slot_->cancelPendingAndFutureActions();
}

// One missing interface refuses the whole delegate and leaves the earlier one in place: a delegate
// with only the article interface is refused by a loader set up for article and store ads. A
// loader without a configuration takes any delegate unchecked, so that the delegate can still hear
// loadRequest() fail.
void DVAAdLoader::setDelegate(std::weak_ptr<DVAAdLoaderDelegate> delegate) {
  auto given = delegate.lock();
  // Setting the same living delegate again needs no new check. Null on both sides goes on to the
  // reset, which also clears a reference that has expired.
  if (given == delegate_.lock() && !delegate_.expired()) return;
  if (!given) {
    delegate_.reset();
    return;
  }
  if (adLoaderConfiguration_) {
    for (const auto& adClass : adLoaderConfiguration_->adTypeClasses()) {
      std::optional<DVAError> error;
      if (!DVACheckDelegateConformsToProtocol(given.get(), adClass, &error)) {
        DVALogger::sharedInstance().logPublicMessage(error->localizedDescription.value_or(""));
        return;
      }
    }
  }
  delegate_ = std::move(delegate);
}

// Returns a copy made under the lock, so a caller can go on reading it while another request
// replaces the stored parameters.
foundation::Dictionary DVAAdLoader::adClassRequestParameters() const {
  std::lock_guard lock(lock_);
  return adClassRequestParameters_;
}

void DVAAdLoader::setAdClassRequestParameters(foundation::Dictionary parameters) {
  std::lock_guard lock(lock_);
  adClassRequestParameters_ = std::move(parameters);
}

uikit::Rect DVAAdLoader::frame() const {
  if (!slot_) return {};
  auto size = CGSizeFromDVAAdSize(slot_->adType().adSize());
  return uikit::Rect{0, 0, size.width, size.height};
}

void DVAAdLoader::trace(const std::string& what, const std::optional<DVARequestError>& error) const {
  if (!DVAAdTraceEnabled()) return;
  std::vector<std::pair<std::string, foundation::Value>> extra;
  if (error) {
    extra.emplace_back("code", static_cast<std::int64_t>(error->code()));
    extra.emplace_back("message", error->localizedDescription().value_or(""));
  }
  DVAAdTraceRecord("native", adUnitID_, what, extra);
}

// Builds the request in two forms from the same parameters: an array that goes out with it, and a
// dictionary by class that the answer is checked against later.
void DVAAdLoader::loadRequest(const DVARequest& request) {
  if (!adLoaderConfiguration_ || adLoaderConfiguration_->adTypeClasses().empty()) {
    auto error = DVARequestError::errorWithCode(kDVAErrorInvalidRequest, &request, 0, "Must specify at least one ad type.");
    std::weak_ptr<DVAAdLoader> weak = weak_from_this();
    // Posted and not called directly, so the delegate never hears of the failure before
    // loadRequest() has returned.
    dispatch::main().async([weak, error] {
      if (auto self = weak.lock()) self->handleFailedRequestWithRequestError(error);
    });
    return;
  }
  foundation::Array formatParameters;
  foundation::Dictionary perClass;
  for (const auto& adClass : adLoaderConfiguration_->adTypeClasses()) {
    const auto* format = formatClassNamed(adClass);
    auto parameters = format ? format->requestParameters(*this) : std::nullopt;
    // A format with nothing to ask for is left out of both collections, so preprocessorDidAnswer()
    // finds no parameters for its class.
    if (!parameters || parameters->empty()) continue;
    formatParameters.emplace_back(*parameters);
    perClass[adClass] = *parameters;
  }
  setAdClassRequestParameters(std::move(perClass));
  // Kept for error reports, as the caller's request may be gone by then. It is a separate copy
  // without the format parameters and response type, which are set only on the one being sent.
  lastRequest_ = request.copy();
  auto copy = request.copy();
  copy->setFormatParameters(std::move(formatParameters));
  copy->setResponseType(kDVAAdResponseTypeNative);
  trace("request");
  slot_->loadRequest(copy.get());
}

// Returns false on both paths, but sets `error` only when no preprocessor could be made. Otherwise
// the answer comes later through preprocessorDidAnswer().
bool DVAAdLoader::slotShouldProcessAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>& ad,
                                                   std::optional<DVARequestError>* error) {
  auto preprocessor = DVAAdPreprocessor::initWithAdUnitID(adUnitID_, environment_);
  if (!preprocessor) {
    if (error) {
      *error = DVARequestError::errorWithCodeCustomMessage(kDVAErrorInternalError, "Ad loader failed to process ad response.");
    }
    return false;
  }
  // The callback reaches the preprocessor only through a weak reference, so this list is what
  // keeps it alive until it answers. A strong capture would make a cycle, because the preprocessor
  // stores the callback.
  adPreprocessors_.push_back(preprocessor);
  std::weak_ptr<DVAAdLoader> weak = weak_from_this();
  std::weak_ptr<DVAAdPreprocessor> weakPreprocessor = preprocessor;
  preprocessor->preprocessNativeAdJSONCompletionHandler(
      ad && ad->adHTML() ? *ad->adHTML() : std::string(),
      [weak, weakPreprocessor](const std::optional<foundation::Dictionary>& configuration,
                               const std::shared_ptr<DVASlot>& slot, const std::optional<DVAError>& error) {
        auto self = weak.lock();
        auto preprocessor = weakPreprocessor.lock();
        if (self && preprocessor) self->preprocessorDidAnswer(preprocessor, configuration, slot, error);
      });
  return false;
}

void DVAAdLoader::preprocessorDidAnswer(const std::shared_ptr<DVAAdPreprocessor>& preprocessor,
                                        const std::optional<foundation::Dictionary>& configuration,
                                        const std::shared_ptr<DVASlot>& slot, const std::optional<DVAError>& error) {
  std::optional<DVAError> why = error;
  std::shared_ptr<DVANativeAd> ad;
  std::optional<DVANativeAdClass> adClass;
  if (configuration) {
    adClass = DVANativeAd::classFromAdConfigurationDictionary(*configuration);
    auto adObject = DVANativeAd::firstAdObjectInAdConfigurationDictionary(*configuration);
    // The ad stays null when the page names no class, gives no ad object, or answers with a format
    // this loader wasn't asked for. All of these end in the invalid response error below.
    if (adClass && adObject && adLoaderConfiguration_ && adLoaderConfiguration_->adTypeClasses().count(*adClass)) {
      if (const auto* format = formatClassNamed(*adClass)) {
        const auto& options = adLoaderConfiguration_->options();
        ad = format->make(*adObject, options ? &*options : nullptr);
      }
    }
  }
  const foundation::Dictionary* parameters = nullptr;
  // A local copy that has to live as long as `parameters`, which points into it. `parameters`
  // stays null when the class sent none.
  auto perClass = adClassRequestParameters();
  if (adClass) parameters = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(perClass, *adClass);
  if (ad && ad->hasValidConfigurationForRequestParameters(parameters)) {
    ad->setSlot(slot);
    loadAssetsForNativeAd(ad);
  } else {
    // The page's or the parser's reason travels inside the public error.
    handleFailedRequestWithRequestError(
        DVARequestError::errorWithCode(kDVAErrorReceivedInvalidResponse, lastRequest_.get(), 0, std::nullopt, why));
  }
  // Done last, on success and failure alike. The caller's own shared_ptr keeps the preprocessor
  // alive through the erase.
  std::erase(adPreprocessors_, preprocessor);
}

void DVAAdLoader::slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError& error) {
  handleFailedRequestWithRequestError(error);
}

void DVAAdLoader::adoptNativeAd(const std::shared_ptr<DVANativeAd>& ad) {
  nativeAds_.push_back(ad);
  ad->setAdUnitID(adUnitID_);
  ad->setRootViewController(rootViewController_);
  if (ad->slot() && ad->slot()->adView()) ad->slot()->adView()->setViewController(rootViewController_);
}

void DVAAdLoader::loadAssetsForNativeAd(const std::shared_ptr<DVANativeAd>& ad) {
  adoptNativeAd(ad);
  std::weak_ptr<DVAAdLoader> weak = weak_from_this();
  // The handler owns the ad, so the ad survives its removal from nativeAds_ while the result is
  // being handled.
  ad->loadAssetsWithCompletionHandler([weak, ad](const std::optional<DVAError>& error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      self->nativeAdDidFailToLoadRequiredAssets(ad, error);
    } else {
      self->nativeAdDidFinishLoadingAssets(ad);
    }
  });
}

// Checks the delegate again because it is held weakly and may have gone or been replaced during
// the load. With no delegate left the check fails, and the failure is only traced.
void DVAAdLoader::nativeAdDidFinishLoadingAssets(const std::shared_ptr<DVANativeAd>& ad) {
  std::erase(nativeAds_, ad);
  std::optional<DVAError> error;
  auto delegate = this->delegate();
  if (!DVACheckDelegateConformsToProtocol(delegate.get(), ad->className(), &error)) {
    handleFailedRequestWithRequestError(DVARequestError::errorWithCode(kDVAErrorInvalidRequest, nullptr, 0,
                                                                       error->localizedDescription, error));
    return;
  }
  trace("received");
  ad->adLoaderDidReceiveAd(*this);
}

void DVAAdLoader::nativeAdDidFailToLoadRequiredAssets(const std::shared_ptr<DVANativeAd>& ad,
                                                      const std::optional<DVAError>& error) {
  std::erase(nativeAds_, ad);
  handleFailedRequestWithRequestError(DVARequestError::errorWithCode(kDVAErrorInternalError, lastRequest_.get(), 0,
                                                                     "Error loading native ad assets.", error));
}

// Traces the failure even when there is no delegate to tell.
void DVAAdLoader::handleFailedRequestWithRequestError(const std::optional<DVARequestError>& error) {
  auto reported = error.value_or(DVARequestError::errorWithCode(kDVAErrorInternalError));
  trace("failed", reported);
  if (auto delegate = this->delegate()) delegate->adLoaderDidFailToReceiveAdWithError(*this, reported);
}

// ---- mediation ----

bool DVAAdLoader::slotShouldProcessMediatedAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>& ad,
                                                           std::optional<DVARequestError>*) {
  if (ad) ad->setMediationDelegate(std::static_pointer_cast<DVAAdMediationDelegate>(shared_from_this()));
  return true;
}

std::optional<std::string> DVAAdLoader::connectorClassForAd(const DVAAd&) { return kDVAMAdNetworkConnectorNativeAd; }

std::optional<DVAAdLoaderConfiguration> DVAAdLoader::adLoaderConfigurationForAd(const DVAAd&) {
  return adLoaderConfiguration_;
}

bool DVAAdLoader::adProcessMediatedAdWithCompletionHandler(const DVAAd&, std::shared_ptr<DVAMediatedNativeAd> mediatedAd,
                                                           std::function<void(std::optional<DVAError>)> completion) {
  processMediatedNativeAdWithCompletionHandler(std::move(mediatedAd), std::move(completion));
  return true;
}

// Unlike the page's path, errors up to and including the asset load go to `completion`, not to the
// delegate, so that another network can be tried.
void DVAAdLoader::processMediatedNativeAdWithCompletionHandler(std::shared_ptr<DVAMediatedNativeAd> mediatedAd,
                                                               std::function<void(std::optional<DVAError>)> completion) {
  auto fail = [&completion](DVAError error) {
    if (completion) completion(std::move(error));
  };
  auto adClass = mediatedAd ? DVANativeAd::classFromMediatedNativeAd(*mediatedAd) : std::nullopt;
  std::optional<DVAError> error;
  auto delegate = this->delegate();
  // A null wrapper or an unrecognised ad reaches this check as an empty class name. It must be
  // refused here: mediatedAd and adClass are dereferenced below without further tests.
  if (!DVACheckDelegateConformsToProtocol(delegate.get(), adClass.value_or(""), &error)) return fail(*error);

  std::shared_ptr<DVANativeAd> ad;
  if (auto own = std::dynamic_pointer_cast<DVANativeAd>(mediatedAd->ad)) {
    // Our own ad, delivered by a network: the wrapper lets go of it so the two don't hold each other.
    ad = own;
    mediatedAd->ad.reset();
    ad->setAdNetworkClassName(mediatedAd->adNetworkClassName());
    ad->setMediatedNativeAd(mediatedAd);
  } else {
    const DVANativeAd::Options* options =
        adLoaderConfiguration_ && adLoaderConfiguration_->options() ? &*adLoaderConfiguration_->options() : nullptr;
    // Any class but the store one is built as an article ad.
    if (*adClass == kDVANativeStoreAdClass) {
      ad = DVANativeStoreAd::initWithMediatedNativeAdOptions(mediatedAd, options);
    } else {
      ad = DVANativeArticleAd::initWithMediatedNativeAdOptions(mediatedAd, options);
    }
  }
  if (!ad) return fail(dva_errorWithCode(11, "Ad loader failed to process mediated native ad response."));

  if (ad->slot()) ad->slot()->setAdUnitID(adUnitID_);
  adoptNativeAd(ad);
  std::weak_ptr<DVAAdLoader> weak = weak_from_this();
  ad->loadAssetsWithCompletionHandler([weak, ad, completion](const std::optional<DVAError>& error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      // On success the ad is removed by nativeAdDidFinishLoadingAssets() instead.
      std::erase(self->nativeAds_, ad);
      if (completion) completion(error);
      return;
    }
    // The mediation side hears of the success before the delegate gets the ad.
    if (completion) completion(std::nullopt);
    self->nativeAdDidFinishLoadingAssets(ad);
  });
}

}  // namespace brimvale::ads
