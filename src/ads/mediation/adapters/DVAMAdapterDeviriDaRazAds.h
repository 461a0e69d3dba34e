#pragma once
// The first-party adapter: serves a network entry with our own banner, interstitial, rewarded or
// native ad, loaded for the entry's publisher id with the request made from the connector, and
// turns their delegate callbacks into connector messages. A banner made here never reloads itself:
// the waterfall decides when to ask again. A native ad comes from an ad loader of our own and is
// handed to the connector as it is: our native ads are also mediated native ads. Main thread.
#include <memory>
#include <optional>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVAAdLoaderDelegate.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVAInterstitial.h"
#include "ads/request/DVARewardedClipAd.h"
#include "ads/request/DVASlot.h"

namespace brimvale::ads {

class DVAMAdapterDeviriDaRazAds : public DVAMAdNetworkAdapter,
                                  public DVAMRewardedClipAdNetworkAdapter,
                                  public DVABannerViewDelegate,
                                  public DVAInterstitialDelegate,
                                  public DVARewardedClipAdDelegate,
                                  public DVARewardedClipAdClickDelegate,
                                  public DVANativeArticleAdLoaderDelegate,
                                  public DVANativeStoreAdLoaderDelegate,
                                  public std::enable_shared_from_this<DVAMAdapterDeviriDaRazAds> {
public:
  // `environment`: what the banner, interstitial and rewarded ad made here work with (nothing:
  // the process's own).
  static std::shared_ptr<DVAMAdapterDeviriDaRazAds> initWithDVAMAdNetworkConnector(
      std::weak_ptr<DVAMAdNetworkConnector> connector, std::optional<DVASlotEnvironment> environment = std::nullopt);
  static std::shared_ptr<DVAMAdapterDeviriDaRazAds> initWithRewardedClipAdNetworkConnector(
      std::weak_ptr<DVAMRewardedClipAdNetworkConnector> connector,
      std::optional<DVASlotEnvironment> environment = std::nullopt);
  explicit DVAMAdapterDeviriDaRazAds(std::optional<DVASlotEnvironment> environment)
      : environment_(std::move(environment)) {}
  ~DVAMAdapterDeviriDaRazAds() override;

  // ---- banner and interstitial ----
  void getBannerWithSize(DVAAdSize size) override;
  void getInterstitial() override;
  void stopBeingDelegate() override;
  bool isBannerAnimationOK(long /*animationType*/) override { return true; }
  void presentInterstitialFromRootViewController(uikit::ViewController* controller) override;
  std::optional<bool> handlesUserClicks() override { return false; }
  bool changeAdSizeTo(DVAAdSize size) override;
  // Only for the native connector; any other connector is answered with a failure (code 11).
  bool getNativeAdWithAdTypesOptions(const std::vector<std::string>& adTypes,
                                     const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options) override;

  // ---- reward video ----
  bool setUp() override;
  void requestRewardedClipAd() override;
  void presentRewardedClipAdWithRootViewController(uikit::ViewController* controller) override;

  const std::shared_ptr<DVABannerView>& bannerView() const { return bannerView_; }
  const std::shared_ptr<DVAInterstitial>& interstitial() const { return interstitial_; }
  const std::shared_ptr<DVARewardedClipAd>& rewardedClipAd() const { return rewardedClipAd_; }
  const std::shared_ptr<DVAAdLoader>& adLoader() const { return adLoader_; }

  // ---- banner callbacks ----
  void adViewDidReceiveAd(DVABannerView& view) override;
  void adViewDidFailToReceiveAdWithError(DVABannerView& view, const DVARequestError& error) override;
  void adViewWillPresentScreen(DVABannerView& view) override;
  void adViewWillDismissScreen(DVABannerView& view) override;
  void adViewDidDismissScreen(DVABannerView& view) override;
  void adViewWillLeaveApplication(DVABannerView& view) override;

  // ---- interstitial callbacks ----
  void interstitialDidReceiveAd(DVAInterstitial& interstitial) override;
  void interstitialDidFailToReceiveAdWithError(DVAInterstitial& interstitial, const DVARequestError& error) override;
  void interstitialWillPresentScreen(DVAInterstitial& interstitial) override;
  void interstitialWillDismissScreen(DVAInterstitial& interstitial) override;
  void interstitialDidDismissScreen(DVAInterstitial& interstitial) override;
  void interstitialWillLeaveApplication(DVAInterstitial& interstitial) override;
  void interstitialDidReceiveAdClick(DVAInterstitial& interstitial) override;

  // ---- rewarded ad callbacks ----
  void rewardedClipAdDidReceiveAd(DVARewardedClipAd& ad) override;
  void rewardedClipAdDidFailToLoadWithError(DVARewardedClipAd& ad, const DVAError& error) override;
  void rewardedClipAdDidOpen(DVARewardedClipAd& ad) override;
  void rewardedClipAdDidStartPlaying(DVARewardedClipAd& ad) override;
  void rewardedClipAdDidRewardUserWithReward(DVARewardedClipAd& ad, std::shared_ptr<const DVAAdReward> reward) override;
  void rewardedClipAdDidClose(DVARewardedClipAd& ad) override;
  void rewardedClipAdWillLeaveApplication(DVARewardedClipAd& ad) override;
  void rewardedClipAdDidReceiveAdClick(DVARewardedClipAd& ad) override;

  // ---- native ad loader callbacks ----
  void adLoaderDidReceiveNativeArticleAd(DVAAdLoader& loader, const std::shared_ptr<DVANativeArticleAd>& ad) override;
  void adLoaderDidReceiveNativeStoreAd(DVAAdLoader& loader, const std::shared_ptr<DVANativeStoreAd>& ad) override;
  void adLoaderDidFailToReceiveAdWithError(DVAAdLoader& loader, const DVARequestError& error) override;

private:
  void didReceiveNativeAd(DVAAdLoader& loader, std::shared_ptr<DVAMediatedNativeAdContent> ad);

  std::optional<DVASlotEnvironment> environment_;
  std::weak_ptr<DVAMAdNetworkConnector> connector_;
  std::weak_ptr<DVAMRewardedClipAdNetworkConnector> rewardedClipAdNetworkConnector_;
  std::shared_ptr<DVABannerView> bannerView_;
  std::shared_ptr<DVAInterstitial> interstitial_;
  std::shared_ptr<DVARewardedClipAd> rewardedClipAd_;
  std::shared_ptr<DVAAdLoader> adLoader_;
  // The connector's view controller, held for the banner and for the ad loader (which keep it
  // weakly); not owned.
};

}  // namespace brimvale::ads
