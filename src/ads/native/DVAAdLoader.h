#pragma once
// The public entry for native ads. A publisher makes a loader with an ad unit, a root view
// controller, the ad types it wants ("1" content, "2" app install, "3" custom template) and
// options, sets a delegate that adopts the delegate interface of every wanted format, and calls
// loadRequest(). The loader asks its own slot for a native response, has the ad host's
// native-ads page preprocess it, builds the format's ad, loads its assets and hands the finished
// ad to the delegate (or reports a DVARequestError). A mediation response runs the networks it
// names through the native connector; the first network whose native ad makes a usable ad of a
// wanted format wins, and each that fails hands over to the next.
//
// Main thread; delegate calls happen there too.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/DVAMAdManager.h"
#include "ads/model/DVARequest.h"
#include "ads/native/DVAAdLoaderDelegate.h"
#include "ads/native/DVAAdPreprocessor.h"
#include "ads/native/DVANativeAd.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "ads/request/DVACorrelator.h"
#include "ads/request/DVASlot.h"

namespace brimvale::ads {

class DVAAdLoader;

// Shares a correlator among the loader's requests.
class DVACorrelatorAdLoaderOptions : public DVAAdLoaderOptions {
public:
  std::shared_ptr<DVAAdLoaderOptions> copy() const override {
    return std::make_shared<DVACorrelatorAdLoaderOptions>(*this);
  }
  std::string className() const override { return "DVACorrelatorAdLoaderOptions"; }
  const std::shared_ptr<DVACorrelator>& correlator() const { return correlator_; }
  void setCorrelator(std::shared_ptr<DVACorrelator> correlator) { correlator_ = std::move(correlator); }

private:
  std::shared_ptr<DVACorrelator> correlator_;
};

// YES when the delegate adopts the delegate interface of the format class; else NO and, when
// `error` is given, the private error 3 "Delegate does not conform to the required protocol, P.
// Add P to CLASS's protocol list.".
bool DVACheckDelegateConformsToProtocol(const DVAAdLoaderDelegate* delegate, const DVANativeAdClass& adClass,
                                        std::optional<DVAError>* error = nullptr);
// The delegate interface a format class requires ("DVANativeArticleAdLoaderDelegate", ...).
std::string DVARequiredDelegateProtocol(const DVANativeAdClass& adClass);

class DVAAdLoader : public DVASlotAdLoadDelegate,
                    public DVASlotAdResponseDelegate,
                    public DVASlotDelegate,
                    public DVAAdMediationDelegate,
                    public DVAMNativeMediationDelegate,
                    public std::enable_shared_from_this<DVAAdLoader> {
public:
  static std::shared_ptr<DVAAdLoader> initWithAdUnitIDRootViewControllerAdTypesOptions(
      const std::string& adUnitID, std::weak_ptr<uikit::ViewController> rootViewController,
      const std::vector<std::string>& adTypes, const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options,
      DVASlotEnvironment environment = {});
  ~DVAAdLoader() override;
  DVAAdLoader(const DVAAdLoader&) = delete;
  DVAAdLoader& operator=(const DVAAdLoader&) = delete;

  std::shared_ptr<DVAAdLoaderDelegate> delegate() const { return delegate_.lock(); }
  // Refused (and logged) when the delegate lacks a wanted format's interface; null clears it.
  void setDelegate(std::weak_ptr<DVAAdLoaderDelegate> delegate);

  void loadRequest(const DVARequest& request);

  const std::string& adUnitID() const { return adUnitID_; }
  uikit::ViewController* rootViewController() override { return rootViewController_.lock().get(); }
  std::weak_ptr<uikit::ViewController> rootViewControllerReference() override { return rootViewController_; }
  const std::weak_ptr<uikit::ViewController>& rootViewControllerReference() const { return rootViewController_; }
  // Nothing when the ad types were empty or unknown.
  const std::optional<DVAAdLoaderConfiguration>& adLoaderConfiguration() const { return adLoaderConfiguration_; }
  // Per format class, the parameters of the last request.
  foundation::Dictionary adClassRequestParameters() const;
  void setAdClassRequestParameters(foundation::Dictionary parameters);
  const std::vector<std::shared_ptr<void>>& appEventAdLoaders() const { return appEventAdLoaders_; }
  const std::vector<std::shared_ptr<DVAAdPreprocessor>>& adPreprocessors() const { return adPreprocessors_; }
  // The ads whose assets are loading.
  const std::vector<std::shared_ptr<DVANativeAd>>& nativeAds() const { return nativeAds_; }
  const std::shared_ptr<DVASlot>& slot() const { return slot_; }

  // 0, 0 and the size of the slot's ad type (320 x 50).
  uikit::Rect frame() const;
  std::optional<uikit::Rect> slotFrame() override { return frame(); }
  std::optional<uikit::Rect> bounds() override { return frame(); }

  // ---- the slot's answers ----
  bool slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                        std::optional<DVARequestError>* error) override;
  bool slotShouldProcessMediatedAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                std::optional<DVARequestError>* error) override;
  void slotFinishedLoadingAdContent(DVASlot&) override {}
  void slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) override;

  // ---- native ads ----
  void loadAssetsForNativeAd(const std::shared_ptr<DVANativeAd>& ad);
  void nativeAdDidFinishLoadingAssets(const std::shared_ptr<DVANativeAd>& ad);
  // Drops the ad and reports code 11 "Error loading native ad assets." with the load's error.
  void nativeAdDidFailToLoadRequiredAssets(const std::shared_ptr<DVANativeAd>& ad, const std::optional<DVAError>& error);
  // No error: code 11.
  void handleFailedRequestWithRequestError(const std::optional<DVARequestError>& error);

  // ---- mediation ----
  // "DVAMAdNetworkConnectorNativeAd".
  std::optional<std::string> connectorClassForAd(const DVAAd& ad) override;
  std::optional<DVAAdLoaderConfiguration> adLoaderConfigurationForAd(const DVAAd& ad) override;
  // Always taken: `completion` gets an error when the network's ad makes no usable ad (the
  // waterfall then tries the next network), else none, and then the delegate gets the ad.
  bool adProcessMediatedAdWithCompletionHandler(const DVAAd& ad, std::shared_ptr<DVAMediatedNativeAd> mediatedAd,
                                                std::function<void(std::optional<DVAError>)> completion) override;
  void processMediatedNativeAdWithCompletionHandler(std::shared_ptr<DVAMediatedNativeAd> mediatedAd,
                                                    std::function<void(std::optional<DVAError>)> completion);

private:
  DVAAdLoader() = default;
  void preprocessorDidAnswer(const std::shared_ptr<DVAAdPreprocessor>& preprocessor,
                             const std::optional<foundation::Dictionary>& configuration,
                             const std::shared_ptr<DVASlot>& slot, const std::optional<DVAError>& error);
  void trace(const std::string& what, const std::optional<DVARequestError>& error = std::nullopt) const;
  // Gives the ad the loader's ad unit and root view controller and keeps it while it loads.
  void adoptNativeAd(const std::shared_ptr<DVANativeAd>& ad);

  DVASlotEnvironment environment_;
  std::shared_ptr<DVASlot> slot_;
  mutable std::mutex lock_;  // the request parameters
  foundation::Dictionary adClassRequestParameters_;
  std::weak_ptr<DVAAdLoaderDelegate> delegate_;
  std::optional<DVAAdLoaderConfiguration> adLoaderConfiguration_;
  std::string adUnitID_;
  std::weak_ptr<uikit::ViewController> rootViewController_;
  std::vector<std::shared_ptr<void>> appEventAdLoaders_;
  std::vector<std::shared_ptr<DVAAdPreprocessor>> adPreprocessors_;
  std::vector<std::shared_ptr<DVANativeAd>> nativeAds_;
  std::unique_ptr<DVARequest> lastRequest_;
};

}  // namespace brimvale::ads
