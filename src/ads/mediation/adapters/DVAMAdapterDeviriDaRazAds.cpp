/*
 * Serves a mediation entry with this library's own ad objects: a banner view, an interstitial, a
 * native ad loader or a rewarded clip ad. Each load call builds a request from the connector's
 * data, detaches the ad object of the same kind from an earlier call, makes a new one, sets this
 * adapter as its delegate and starts the load. The object's callbacks are then translated into
 * connector calls. An adapter is created for either the general connector or the rewarded one;
 * both are held weakly, and methods that find theirs missing send nothing.
 */
#include "ads/mediation/adapters/DVAMAdapterDeviriDaRazAds.h"

#include "ads/mediation/DVAMAdNetworkConnectors.h"
#include "ads/mediation/adapters/DVAMAdapterSupport.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/native/DVANativeStoreAd.h"
#include "ads/request/DVABannerAdViewDelegate.h"

namespace brimvale::ads {

// Sets only the general connector. The rewarded one stays empty, so on such an adapter the
// rewarded methods find nothing to lock and have no effect.
std::shared_ptr<DVAMAdapterDeviriDaRazAds> DVAMAdapterDeviriDaRazAds::initWithDVAMAdNetworkConnector(
    std::weak_ptr<DVAMAdNetworkConnector> connector, std::optional<DVASlotEnvironment> environment) {
  auto adapter = std::make_shared<DVAMAdapterDeviriDaRazAds>(std::move(environment));
  adapter->connector_ = std::move(connector);
  return adapter;
}

// The mirror case: only the rewarded connector is set, so banner, interstitial and native requests
// return at once. Both creators go through make_shared because the load methods depend on
// weak_from_this() or shared_from_this().
std::shared_ptr<DVAMAdapterDeviriDaRazAds> DVAMAdapterDeviriDaRazAds::initWithRewardedClipAdNetworkConnector(
    std::weak_ptr<DVAMRewardedClipAdNetworkConnector> connector, std::optional<DVASlotEnvironment> environment) {
  auto adapter = std::make_shared<DVAMAdapterDeviriDaRazAds>(std::move(environment));
  adapter->rewardedClipAdNetworkConnector_ = std::move(connector);
  return adapter;
}

// The ad objects are shared and may outlive the adapter, so their delegates are cleared before the
// members go.
DVAMAdapterDeviriDaRazAds::~DVAMAdapterDeviriDaRazAds() { stopBeingDelegate(); }

void DVAMAdapterDeviriDaRazAds::getBannerWithSize(DVAAdSize size) {
  auto connector = connector_.lock();
  if (!connector) return;
  auto request = DVAMRequestWithMediationAdRequest(*connector);
  // The banner callbacks don't compare the view they are given with bannerView_, so a replaced
  // view must be silenced first. Otherwise its late result would be reported for the new one.
  if (bannerView_) bannerView_->setDelegate({});
  if (environment_) {
    // The initializer that takes an environment also wants a frame, so the ad size is turned into
    // points: a size that resolves to 320 by 50 gives the frame 0, 0, 320, 50. The ad size itself
    // is still passed along, as the frame alone doesn't carry it.
    auto concrete = CGSizeFromDVAAdSize(size);
    bannerView_ = DVABannerView::initWithFrameAdSize({0, 0, concrete.width, concrete.height}, size, *environment_);
  } else {
    bannerView_ = DVABannerView::initWithAdSize(size);
  }
  bannerView_->setDelegate(weak_from_this());
  // The slot is marked as not reloadable ahead of loadRequest, so the setting is already in force
  // when the load starts.
  bannerView_->slot().setReloadable(false);
  // A connector without a publisher ID doesn't stop the request; it goes on with an empty ad unit
  // ID.
  bannerView_->setAdUnitID(connector->publisherId().value_or(""));
  bannerView_->setRootViewController(connector->viewControllerForPresentingModalView());
  // The connector's choice on click protection has to reach the opener before the ad loads. If the
  // slot has no view delegate there is no opener to set, and the load goes ahead without it.
  if (auto delegate = bannerView_->slot().adViewDelegate()) {
    delegate->opener()->setAutoClickProtectionEnabled(connector->shouldEnableAutoClickProtection());
  }
  bannerView_->loadRequest(*request);
}

void DVAMAdapterDeviriDaRazAds::getInterstitial() {
  auto connector = connector_.lock();
  if (!connector) return;
  auto request = DVAMRequestWithMediationAdRequest(*connector);
  if (interstitial_) interstitial_->setDelegate({});
  // With no environment given, a default-constructed one is used, so a single initializer covers
  // both cases, unlike the banner above.
  interstitial_ = DVAInterstitial::initWithAdUnitID(connector->publisherId().value_or(""),
                                                    environment_.value_or(DVASlotEnvironment{}));
  interstitial_->setDelegate(weak_from_this());
  // Creates the slot ahead of the load so that its opener can be configured below. Without this
  // step slot() could still be empty here, and the click protection setting would be skipped.
  interstitial_->createSlot();
  if (const auto& slot = interstitial_->slot()) {
    if (auto delegate = slot->adViewDelegate()) {
      delegate->opener()->setAutoClickProtectionEnabled(connector->shouldEnableAutoClickProtection());
    }
  }
  interstitial_->loadRequest(*request);
}

// The banner and interstitial stay owned after this, so an interstitial that has loaded can still
// be presented, only without reports to the connector.
void DVAMAdapterDeviriDaRazAds::stopBeingDelegate() {
  // The rewarded ad keeps its delegate: a video on show still reports its reward.
  if (bannerView_) bannerView_->setDelegate({});
  if (interstitial_) interstitial_->setDelegate({});
}

void DVAMAdapterDeviriDaRazAds::presentInterstitialFromRootViewController(uikit::ViewController* controller) {
  // The interstitial takes the controller by reference, so a null one must be stopped here. A call
  // before getInterstitial is ignored too.
  if (interstitial_ && controller) interstitial_->presentFromRootViewController(*controller);
}

// Answers true even when there is no banner to resize; the size is not remembered for a later one.
bool DVAMAdapterDeviriDaRazAds::changeAdSizeTo(DVAAdSize size) {
  if (bannerView_) bannerView_->setAdSize(size);
  return true;
}

// Always returns true, whatever happens. Failure is told through adapterDidFailAd, and a missing
// connector ends the call without a word.
bool DVAMAdapterDeviriDaRazAds::getNativeAdWithAdTypesOptions(
    const std::vector<std::string>& adTypes, const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options) {
  auto connector = connector_.lock();
  if (!connector) return true;
  // Refused before a loader exists, because didReceiveNativeAd could not deliver the result to
  // such a connector anyway.
  if (!DVAMIsNativeAdConnector(*connector)) {
    connector->adapterDidFailAd(*this, DVARequestError::errorWithCodeCustomMessage(
                                           kDVAErrorInternalError, DVAMNativeRequestThroughOtherConnectorMessage())
                                           .error());
    return true;
  }
  auto request = DVAMRequestWithMediationAdRequest(*connector);
  // A loader from an earlier call is detached first, since its late ad or error would otherwise
  // count as the answer to this request.
  if (adLoader_) adLoader_->setDelegate({});
  adLoader_ = DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions(
      connector->publisherId().value_or(""), connector->viewControllerForPresentingModalView(), adTypes, options,
      environment_.value_or(DVASlotEnvironment{}));
  // The cast picks the article delegate base as the way to the loader's delegate type. The loader
  // gets a weak pointer, so it doesn't keep the adapter that owns it alive.
  std::weak_ptr<DVAAdLoaderDelegate> self = std::static_pointer_cast<DVANativeArticleAdLoaderDelegate>(shared_from_this());
  adLoader_->setDelegate(self);
  // Reading the delegate back is how a refusal shows: setDelegate returns nothing here, but the
  // loader is left without a delegate.
  if (!adLoader_->delegate() && adLoader_->adLoaderConfiguration()) {
    // A wanted format we can't deliver (a custom template): the loader refused us, so no answer
    // would ever come. Say so now rather than leave the network to time out.
    for (const auto& adClass : adLoader_->adLoaderConfiguration()->adTypeClasses()) {
      std::optional<DVAError> error;
      // Stops at the first format this adapter can't take and sends that one error. With an
      // article format followed by a custom template, the first passes, the second fails, and the
      // method ends without loading. The check must fill in the error whenever it returns false,
      // as it is dereferenced without a test. If every format passes, the load below still goes
      // ahead.
      if (!DVACheckDelegateConformsToProtocol(this, adClass, &error)) {
        connector->adapterDidFailAd(*this, *error);
        return true;
      }
    }
  }
  adLoader_->loadRequest(*request);
  return true;
}

// There is nothing to prepare, so success is reported from inside the call itself. A connector
// must expect that callback before setUp returns.
bool DVAMAdapterDeviriDaRazAds::setUp() {
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) connector->adapterDidSetUpRewardedClipAd(*this);
  return true;
}

void DVAMAdapterDeviriDaRazAds::requestRewardedClipAd() {
  auto connector = rewardedClipAdNetworkConnector_.lock();
  if (!connector) return;
  // Rewarded callbacks don't check their sender either, so the earlier ad is detached before it is
  // replaced. This is the one place where a rewarded ad loses its delegate.
  if (rewardedClipAd_) rewardedClipAd_->setDelegate({});
  rewardedClipAd_ = DVARewardedClipAd::init(environment_.value_or(DVASlotEnvironment{}));
  // Set before the load so that an answer given during the load call isn't lost.
  rewardedClipAd_->setDelegate(weak_from_this());
  auto request = DVAMRequestWithMediationAdRequest(*connector);
  rewardedClipAd_->loadRequestWithAdUnitID(*request, connector->publisherId().value_or(""));
}

void DVAMAdapterDeviriDaRazAds::presentRewardedClipAdWithRootViewController(uikit::ViewController* controller) {
  // Needs both an ad from requestRewardedClipAd and a controller. If one is missing nothing is
  // shown, and the connector isn't told.
  if (rewardedClipAd_ && controller) rewardedClipAd_->presentFromRootViewController(*controller);
}

// ---- banner ----

void DVAMAdapterDeviriDaRazAds::adViewDidReceiveAd(DVABannerView& /*view*/) {
  // Sends the held bannerView_ because the callback gives just a reference, while the connector is
  // handed a shared pointer. The two are the same view, as replaced ones no longer call here.
  if (auto connector = connector_.lock()) connector->adapterDidReceiveAdView(*this, bannerView_);
}
void DVAMAdapterDeviriDaRazAds::adViewDidFailToReceiveAdWithError(DVABannerView&, const DVARequestError& error) {
  if (auto connector = connector_.lock()) connector->adapterDidFailAd(*this, error.error());
}
void DVAMAdapterDeviriDaRazAds::adViewWillPresentScreen(DVABannerView&) {
  auto connector = connector_.lock();
  if (!connector) return;
  // Our banner opens a screen only when clicked.
  connector->adapterDidGetAdClick(*this);
  // Comes after the click, so the connector knows of the tap before it hears of the screen that
  // the tap opened.
  connector->adapterWillPresentFullScreenModal(*this);
}
void DVAMAdapterDeviriDaRazAds::adViewWillDismissScreen(DVABannerView&) {
  if (auto connector = connector_.lock()) connector->adapterWillDismissFullScreenModal(*this);
}
void DVAMAdapterDeviriDaRazAds::adViewDidDismissScreen(DVABannerView&) {
  if (auto connector = connector_.lock()) connector->adapterDidDismissFullScreenModal(*this);
}
// Leaving the application from a banner is also taken as a tap, as this delegate has no click
// callback of its own. The click goes first here too.
void DVAMAdapterDeviriDaRazAds::adViewWillLeaveApplication(DVABannerView&) {
  auto connector = connector_.lock();
  if (!connector) return;
  connector->adapterDidGetAdClick(*this);
  connector->adapterWillLeaveApplication(*this);
}

// ---- interstitial ----

void DVAMAdapterDeviriDaRazAds::interstitialDidReceiveAd(DVAInterstitial&) {
  // Only the news is sent. The ad stays in interstitial_ until the connector asks for it to be
  // presented.
  if (auto connector = connector_.lock()) connector->adapterDidReceiveInterstitial(*this);
}
void DVAMAdapterDeviriDaRazAds::interstitialDidFailToReceiveAdWithError(DVAInterstitial&, const DVARequestError& error) {
  if (auto connector = connector_.lock()) connector->adapterDidFailAd(*this, error.error());
}
void DVAMAdapterDeviriDaRazAds::interstitialWillPresentScreen(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillPresentInterstitial(*this);
}
void DVAMAdapterDeviriDaRazAds::interstitialWillDismissScreen(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillDismissInterstitial(*this);
}
void DVAMAdapterDeviriDaRazAds::interstitialDidDismissScreen(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterDidDismissInterstitial(*this);
}
// No click is added, unlike for banners: an interstitial reports its clicks through
// interstitialDidReceiveAdClick, and adding one here would count the same tap twice.
void DVAMAdapterDeviriDaRazAds::interstitialWillLeaveApplication(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterWillLeaveApplication(*this);
}
void DVAMAdapterDeviriDaRazAds::interstitialDidReceiveAdClick(DVAInterstitial&) {
  if (auto connector = connector_.lock()) connector->adapterDidGetAdClick(*this);
}

// ---- native ad loader ----

void DVAMAdapterDeviriDaRazAds::adLoaderDidReceiveNativeArticleAd(DVAAdLoader& loader,
                                                                  const std::shared_ptr<DVANativeArticleAd>& ad) {
  // Both native formats are passed on as the common mediated content type, so the connector check
  // and the delivery are written once in didReceiveNativeAd.
  didReceiveNativeAd(loader, ad);
}
void DVAMAdapterDeviriDaRazAds::adLoaderDidReceiveNativeStoreAd(DVAAdLoader& loader,
                                                                const std::shared_ptr<DVANativeStoreAd>& ad) {
  didReceiveNativeAd(loader, ad);
}
// Reached in two ways: from the loader when a load fails, and from didReceiveNativeAd when an ad
// arrives that can't be delivered.
void DVAMAdapterDeviriDaRazAds::adLoaderDidFailToReceiveAdWithError(DVAAdLoader&, const DVARequestError& error) {
  if (auto connector = connector_.lock()) connector->adapterDidFailAd(*this, error.error());
}

void DVAMAdapterDeviriDaRazAds::didReceiveNativeAd(DVAAdLoader& loader, std::shared_ptr<DVAMediatedNativeAdContent> ad) {
  auto connector = connector_.lock();
  if (!connector) return;
  // The connector is tested again because the ad arrives later than the request. A mismatch ends
  // as an ordinary load failure, so the attempt still gets an answer.
  if (!DVAMIsNativeAdConnector(*connector)) {
    adLoaderDidFailToReceiveAdWithError(
        loader, DVARequestError::errorWithCodeCustomMessage(kDVAErrorInternalError,
                                                            "Invalid connector used for handling native ad."));
    return;
  }
  connector->adapterDidReceiveMediatedNativeAd(*this, std::move(ad));
}

// ---- rewarded ad ----

void DVAMAdapterDeviriDaRazAds::rewardedClipAdDidReceiveAd(DVARewardedClipAd&) {
  // From here on the rewarded connector is used. connector_ is empty on an adapter made for
  // rewarded ads, so going through it would lose these events.
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) connector->adapterDidReceiveRewardedClipAd(*this);
}
void DVAMAdapterDeviriDaRazAds::rewardedClipAdDidFailToLoadWithError(DVARewardedClipAd&, const DVAError& error) {
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) {
    connector->adapterDidFailToLoadRewardedClipAdwithError(*this, error);
  }
}
void DVAMAdapterDeviriDaRazAds::rewardedClipAdDidOpen(DVARewardedClipAd&) {
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) connector->adapterDidOpenRewardedClipAd(*this);
}
void DVAMAdapterDeviriDaRazAds::rewardedClipAdDidStartPlaying(DVARewardedClipAd&) {
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) connector->adapterDidStartPlayingRewardedClipAd(*this);
}
void DVAMAdapterDeviriDaRazAds::rewardedClipAdDidRewardUserWithReward(DVARewardedClipAd&,
                                                                      std::shared_ptr<const DVAAdReward> reward) {
  // Can still arrive after stopBeingDelegate, as the rewarded ad keeps its delegate. It does need
  // the adapter and its connector to be alive: the ad refers to the adapter weakly, and a reward
  // with no connector left is dropped.
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) {
    connector->adapterDidRewardUserWithReward(*this, std::move(reward));
  }
}
void DVAMAdapterDeviriDaRazAds::rewardedClipAdDidClose(DVARewardedClipAd&) {
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) connector->adapterDidCloseRewardedClipAd(*this);
}
// Like the interstitial, this sends no click, because taps come separately through
// rewardedClipAdDidReceiveAdClick.
void DVAMAdapterDeviriDaRazAds::rewardedClipAdWillLeaveApplication(DVARewardedClipAd&) {
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) connector->adapterWillLeaveApplication(*this);
}
void DVAMAdapterDeviriDaRazAds::rewardedClipAdDidReceiveAdClick(DVARewardedClipAd&) {
  if (auto connector = rewardedClipAdNetworkConnector_.lock()) connector->adapterDidGetAdClick(*this);
}

}  // namespace brimvale::ads
