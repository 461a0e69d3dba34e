#pragma once
// The built-in adapter for network entries our own ad server fills without a network of its own:
// it asks the core page for an ad with the entry's credentials and a marker
// ("deviri-ad-url-mediation"), and plays the ad the page returns through a hidden banner or
// interstitial of its own. One adapter serves one ad. Main thread, except requestParameters and
// setRequestID (the core controller's request queue).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ads/core/DVADevice.h"
#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVAInterstitial.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASlot.h"

namespace brimvale::ads {

inline constexpr const char* kDVAMAdURLAdapterErrorDomain = "com.deviri.ads.DVAMAdURLAdapter";

class DVAMAdURLAdapter : public DVAMAdNetworkAdapter,
                         public DVASDKCoreControllerDelegate,
                         public DVABannerViewDelegate,
                         public DVAInterstitialDelegate,
                         public std::enable_shared_from_this<DVAMAdURLAdapter> {
public:
  static constexpr const char* kAdapterVersion = "1.0.0";

  // `environment`: the core controller asked and what the hidden ad objects work with (nothing:
  // the process's own).
  static std::shared_ptr<DVAMAdURLAdapter> initWithDVAMAdNetworkConnector(
      std::weak_ptr<DVAMAdNetworkConnector> connector, std::optional<DVASlotEnvironment> environment = std::nullopt);
  DVAMAdURLAdapter(std::weak_ptr<DVAMAdNetworkConnector> connector, std::optional<DVASlotEnvironment> environment)
      : connector_(std::move(connector)), environment_(std::move(environment)) {}
  ~DVAMAdURLAdapter() override;

  void getBannerWithSize(DVAAdSize size) override;
  void getInterstitial() override;
  void stopBeingDelegate() override;
  bool isBannerAnimationOK(long /*animationType*/) override { return true; }
  void presentInterstitialFromRootViewController(uikit::ViewController* controller) override;
  bool changeAdSizeTo(DVAAdSize size) override;

  // The device whose tracking setting and identifier go out (nullptr: the shared one).
  void setDevice(DVADevice* device) { device_ = device; }
  bool shouldRespondToSDKCore() const { return shouldRespondToSDKCore_; }
  const std::shared_ptr<DVABannerView>& banner() const { return banner_; }
  const std::shared_ptr<DVAInterstitial>& interstitial() const { return interstitial_; }

  // ---- the core controller ----
  void setRequestID(const std::string& requestID) override;
  std::optional<foundation::Dictionary> requestParameters() override;
  long requestedAdType() override;
  long LTRIdentifier() override { return -1; }
  void loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) override;
  void loadAdURLWithParameters(const DVANotificationParameters& parameters) override;
  void invalidJavaScriptRequest() override;
  void failedJavaScriptFile() override;
  void adRequestDidFailWithError(const DVARequestError& error) override;

  // ---- the hidden banner ----
  void adViewDidReceiveAd(DVABannerView& view) override;
  void adViewDidFailToReceiveAdWithError(DVABannerView& view, const DVARequestError& error) override;
  void adViewWillPresentScreen(DVABannerView& view) override;
  void adViewWillDismissScreen(DVABannerView& view) override;
  void adViewDidDismissScreen(DVABannerView& view) override;
  void adViewWillLeaveApplication(DVABannerView& view) override;

  // ---- the hidden interstitial ----
  void interstitialDidReceiveAd(DVAInterstitial& interstitial) override;
  void interstitialDidFailToReceiveAdWithError(DVAInterstitial& interstitial, const DVARequestError& error) override;
  void interstitialWillPresentScreen(DVAInterstitial& interstitial) override;
  void interstitialWillDismissScreen(DVAInterstitial& interstitial) override;
  void interstitialDidDismissScreen(DVAInterstitial& interstitial) override;
  void interstitialWillLeaveApplication(DVAInterstitial& interstitial) override;
  void interstitialDidReceiveAdClick(DVAInterstitial& interstitial) override;

private:
  void loadRequest();
  void reportAdLoadFailureWithCodeErrorMessage(long code, const std::string& message);
  // The parameters of the request, gathered on the main thread before the core controller asks.
  foundation::Dictionary buildRequestParameters();

  std::weak_ptr<DVAMAdNetworkConnector> connector_;
  std::optional<DVASlotEnvironment> environment_;
  DVADevice* device_ = nullptr;
  bool shouldRespondToSDKCore_ = true;
  std::shared_ptr<DVABannerView> banner_;
  std::shared_ptr<DVAInterstitial> interstitial_;
  // The connector's view controller, held for the banner (which keeps it weakly); not owned.
  mutable std::mutex lock_;
  std::string requestID_;              // guarded by lock_
  foundation::Dictionary parameters_;  // guarded by lock_
  long requestedAdType_ = 0;           // guarded by lock_
};

}  // namespace brimvale::ads
