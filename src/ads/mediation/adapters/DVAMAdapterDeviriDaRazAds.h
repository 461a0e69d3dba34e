#pragma once
// The first-party adapter: serves a network entry with our own banner, interstitial or rewarded
// ad, loaded for the entry's publisher id with the request made from the connector, and turns
// their delegate callbacks into connector messages. A banner made here never reloads itself: the
// waterfall decides when to ask again. Main thread.
#include <memory>
#include <optional>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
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

  // ---- reward video ----
  bool setUp() override;
  void requestRewardedClipAd() override;
  void presentRewardedClipAdWithRootViewController(uikit::ViewController* controller) override;

  const std::shared_ptr<DVABannerView>& bannerView() const { return bannerView_; }
  const std::shared_ptr<DVAInterstitial>& interstitial() const { return interstitial_; }
  const std::shared_ptr<DVARewardedClipAd>& rewardedClipAd() const { return rewardedClipAd_; }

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

private:
  std::optional<DVASlotEnvironment> environment_;
  std::weak_ptr<DVAMAdNetworkConnector> connector_;
  std::weak_ptr<DVAMRewardedClipAdNetworkConnector> rewardedClipAdNetworkConnector_;
  std::shared_ptr<DVABannerView> bannerView_;
  std::shared_ptr<DVAInterstitial> interstitial_;
  std::shared_ptr<DVARewardedClipAd> rewardedClipAd_;
  // The connector's view controller, held for the banner (which keeps it weakly); not owned.
  std::shared_ptr<uikit::ViewController> presentingController_;
};

}  // namespace brimvale::ads
