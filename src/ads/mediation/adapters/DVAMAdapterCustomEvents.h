#pragma once
// The built-in adapter that runs the application's custom events: the network entry's
// credentials name a class registered in DVACustomEventRegistry ("class_name") and give it a
// server parameter ("parameter") and a label ("label"); the adapter makes the custom event, asks
// it for the ad and relays its callbacks to the connector. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/adapters/DVACustomEvent.h"

namespace brimvale::ads {

inline constexpr const char* kDVACustomEventErrorDomain = "ad_mediation";

class DVAMAdapterCustomEvents : public DVAMAdNetworkAdapter,
                                public DVACustomEventBannerDelegate,
                                public DVACustomEventInterstitialDelegate,
                                public DVACustomEventNativeAdDelegate,
                                public std::enable_shared_from_this<DVAMAdapterCustomEvents> {
public:
  static std::shared_ptr<DVAMAdapterCustomEvents> initWithDVAMAdNetworkConnector(
      std::weak_ptr<DVAMAdNetworkConnector> connector);
  explicit DVAMAdapterCustomEvents(std::weak_ptr<DVAMAdNetworkConnector> connector)
      : connector_(std::move(connector)) {}
  ~DVAMAdapterCustomEvents() override;

  void getBannerWithSize(DVAAdSize size) override;
  void getInterstitial() override;
  bool getNativeAdWithAdTypesOptions(const std::vector<std::string>& adTypes,
                                     const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options) override;
  void stopBeingDelegate() override;
  bool isBannerAnimationOK(long /*animationType*/) override { return true; }
  void presentInterstitialFromRootViewController(uikit::ViewController* controller) override;
  // The native custom event's answer; no while there is none.
  std::optional<bool> handlesUserClicks() override;

  const std::shared_ptr<DVACustomEventBanner>& customEventBanner() const { return customEventBanner_; }
  const std::shared_ptr<DVACustomEventInterstitial>& customEventInterstitial() const { return customEventInterstitial_; }
  const std::shared_ptr<DVACustomEventNativeAd>& customEventNativeAd() const { return customEventNativeAd_; }

  // ---- banner custom event ----
  void customEventBannerDidReceiveAd(DVACustomEventBanner& banner, std::shared_ptr<uikit::View> view) override;
  void customEventBannerDidFailAd(DVACustomEventBanner& banner, const std::optional<DVAError>& error) override;
  void customEventBannerWasClicked(DVACustomEventBanner& banner) override;
  void customEventBannerWillPresentModal(DVACustomEventBanner& banner) override;
  void customEventBannerWillDismissModal(DVACustomEventBanner& banner) override;
  void customEventBannerDidDismissModal(DVACustomEventBanner& banner) override;
  void customEventBannerWillLeaveApplication(DVACustomEventBanner& banner) override;
  void customEventBannerClickDidOccurInAd(DVACustomEventBanner& banner, uikit::View* view) override;
  uikit::ViewController* viewControllerForPresentingModalView() override;

  // ---- interstitial custom event ----
  void customEventInterstitialDidReceiveAd(DVACustomEventInterstitial& interstitial) override;
  void customEventInterstitialDidFailAd(DVACustomEventInterstitial& interstitial,
                                        const std::optional<DVAError>& error) override;
  void customEventInterstitialWasClicked(DVACustomEventInterstitial& interstitial) override;
  void customEventInterstitialWillPresent(DVACustomEventInterstitial& interstitial) override;
  void customEventInterstitialWillDismiss(DVACustomEventInterstitial& interstitial) override;
  void customEventInterstitialDidDismiss(DVACustomEventInterstitial& interstitial) override;
  void customEventInterstitialWillLeaveApplication(DVACustomEventInterstitial& interstitial) override;
  void customEventInterstitialDidReceiveAdObject(DVACustomEventInterstitial& interstitial,
                                                 const foundation::Value& ad) override;

  // ---- native custom event ----
  void customEventNativeAdDidReceiveMediatedNativeAd(DVACustomEventNativeAd& nativeAd,
                                                     std::shared_ptr<DVAMediatedNativeAdContent> ad) override;
  void customEventNativeAdDidFailToLoadWithError(DVACustomEventNativeAd& nativeAd,
                                                 const std::optional<DVAError>& error) override;

private:
  enum class Kind { Banner,
                    Interstitial,
                    NativeAd };
  // The registered class the credentials name, checked to serve `kind`; nothing (failure sent)
  // otherwise. Nothing is made before the checks pass.
  std::shared_ptr<DVACustomEvent> customEventWithCredentials(Kind kind);
  void callBackToConnectorWithError(const std::string& message);
  void relayFailure(const std::optional<DVAError>& error);
  std::optional<std::string> credential(const char* key) const;

  std::weak_ptr<DVAMAdNetworkConnector> connector_;
  std::shared_ptr<DVACustomEventBanner> customEventBanner_;
  std::shared_ptr<DVACustomEventInterstitial> customEventInterstitial_;
  std::shared_ptr<DVACustomEventNativeAd> customEventNativeAd_;
};

}  // namespace brimvale::ads
