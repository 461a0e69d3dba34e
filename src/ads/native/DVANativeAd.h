#pragma once
// The common base of the native ad formats: the ad object it was built from, its tracking URLs,
// the hidden slot whose ad view runs the native-ads page (clicks go through that page), the
// publisher's delegate, and the bookkeeping of asset loading that answers every waiting caller
// once. Also the two lookups from an ad-loader ad type, or a response's format and template
// number, to a format class.
//
// Main thread, except the list of waiting callers and the started flag, which any thread may
// touch under the ad's lock.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdImage.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "ads/request/DVASlot.h"
#include "foundation/Value.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAAdLoader;
class DVANativeAd;

// The class every first-party native ad names as its network's.
inline constexpr const char* kDVAMAdapterDeviriDaRazAds = "DVAMAdapterDeviriDaRazAds";
inline constexpr const char* kDVANativeArticleAdClass = "DVANativeArticleAd";
inline constexpr const char* kDVANativeStoreAdClass = "DVANativeStoreAd";
inline constexpr const char* kDVANativeCustomTemplateAdClass = "DVANativeCustomTemplateAd";
// The version the native-ads page is told.
inline constexpr const char* kDVANativeAdsSDKVersion = "3.2.0";
// Where the native-ads page lives on the ad host.
inline constexpr const char* kDVANativeAdsPagePath = "/vzs/static/native/native_ads.html";

// The publisher's delegate of one native ad; every method is optional.
class DVANativeAdDelegate {
public:
  virtual ~DVANativeAdDelegate() = default;
  virtual void nativeAdWillPresentScreen(DVANativeAd& /*ad*/) {}
  virtual void nativeAdWillDismissScreen(DVANativeAd& /*ad*/) {}
  virtual void nativeAdDidDismissScreen(DVANativeAd& /*ad*/) {}
  virtual void nativeAdWillLeaveApplication(DVANativeAd& /*ad*/) {}
};

// The ad-loader table: "1" content, "2" app install, "3" custom template. An unknown type gives
// nothing and, when `error` is given, code 12 "Invalid ad format requested: \"TYPE\".".
std::optional<DVANativeAdClass> DVANativeAdClassForAdLoaderAdType(const std::string& adType,
                                                                  std::optional<DVAError>* error = nullptr);
// The response table: format "native" with template 1, 2 or 3. Else nothing and the private
// error 3 "Invalid ad format: \"FORMAT\", NUMBER.".
std::optional<DVANativeAdClass> DVANativeAdClassForAdConfiguration(const std::string& format, long templateNumber,
                                                                   std::optional<DVAError>* error = nullptr);
// Hands the ad-loader table to the loader configuration; the ad loader does it when it is made.
void DVANativeAdInstallAdLoaderClassLookup();

class DVANativeAd : public DVASlotAdEventDelegate, public std::enable_shared_from_this<DVANativeAd> {
public:
  using Options = DVAAdLoaderConfiguration::Options;
  using Completion = std::function<void(const std::optional<DVAError>& error)>;

  ~DVANativeAd() override;
  DVANativeAd(const DVANativeAd&) = delete;
  DVANativeAd& operator=(const DVANativeAd&) = delete;

  // The first element of "ads" when "ads" is a list and that element a dictionary.
  static std::optional<foundation::Dictionary> firstAdObjectInAdConfigurationDictionary(
      const foundation::Dictionary& configuration);
  // The format class of the first ad object's "type" and "template_id" (a number or its text).
  static std::optional<DVANativeAdClass> classFromAdConfigurationDictionary(const foundation::Dictionary& configuration);
  // The flag "native_ad_support_url" when it is a web address, else the ad host's native-ads page.
  static std::string supportHTMLURL();

  virtual std::string className() const { return "DVANativeAd"; }

  // ---- properties ----
  std::shared_ptr<DVANativeAdDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVANativeAdDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<uikit::ViewController> rootViewController() const { return rootViewController_.lock(); }
  void setRootViewController(std::weak_ptr<uikit::ViewController> c) { rootViewController_ = std::move(c); }
  const std::optional<foundation::Dictionary>& extraAssets() const { return extraAssets_; }
  void setExtraAssets(std::optional<foundation::Dictionary> assets) { extraAssets_ = std::move(assets); }
  const std::string& adNetworkClassName() const { return adNetworkClassName_; }
  void setAdNetworkClassName(std::string name) { adNetworkClassName_ = std::move(name); }
  const std::string& adUnitID() const { return adUnitID_; }
  void setAdUnitID(std::string adUnitID) { adUnitID_ = std::move(adUnitID); }
  // Nothing for an ad that came from another network.
  const std::optional<foundation::Dictionary>& adConfiguration() const { return adConfiguration_; }
  const std::shared_ptr<DVASlot>& slot() const { return slot_; }
  // Keeps the slot and takes its screen events.
  virtual void setSlot(std::shared_ptr<DVASlot> slot);
  // Another network's ad object this ad wraps, when it wraps one.
  const std::shared_ptr<void>& mediatedNativeAd() const { return mediatedNativeAd_; }
  void setMediatedNativeAd(std::shared_ptr<void> ad) { mediatedNativeAd_ = std::move(ad); }
  const std::set<std::string>& thirdPartyClickTrackingURLs() const { return thirdPartyClickTrackingURLs_; }
  const std::optional<std::string>& deviriClickTrackingURLString() const { return deviriClickTrackingURLString_; }
  const foundation::Array& clickActions() const { return clickActions_; }
  const std::set<std::string>& impressionTrackingURLs() const { return impressionTrackingURLs_; }

  // ---- what a format decides ----
  // `parameters`: what the loader sent for this ad's class.
  virtual bool hasValidConfigurationForRequestParameters(const foundation::Dictionary* parameters) const;
  virtual std::string clickActionTemplateID() const { return ""; }
  virtual std::set<std::string> requiredAssets() const { return {}; }
  // Hands the ad to the loader's delegate in the format's own call.
  virtual void adLoaderDidReceiveAd(DVAAdLoader& /*loader*/) {}

  // ---- clicks and impressions ----
  // Nothing without an asset name or an ad configuration; else the native-ads page is told of
  // the click with the ad, the asset and `environment`.
  virtual void performClickOnViewAssetNameEnvironment(uikit::View* view, const std::string& assetName,
                                                      const std::optional<foundation::Dictionary>& environment);
  // Pings the impression URLs the first time only.
  virtual void recordImpression();
  bool hasRecordedImpression() const { return hasRecordedImpression_; }

  // ---- assets ----
  // Every caller is answered once, on the main queue, in call order: no error when every
  // requested asset finished (at once when there are none), the private error 11 "Failed to
  // load a required asset." when a required one failed. A caller after the end gets the same
  // answer.
  virtual void loadAssetsWithCompletionHandler(Completion completion);
  // True for the first caller only: it starts the loads.
  bool shouldLoadAssets();
  void addAssetWithNameToRequestedAssets(const std::string& name);
  void finishedLoadingAssetWithName(const std::optional<std::string>& name);
  void failedToLoadAssetWithName(const std::string& name);
  void notifyLoadingDelegateIfAllRequestedAssetsHaveLoaded();
  void callAndClearAssetLoadCompletionHandlersWithError(const std::optional<DVAError>& error);

  // ---- the slot's screen events, passed to the delegate on the main thread ----
  void slotWillPresentScreen(DVASlot& slot) override;
  void slotWillDismissScreen(DVASlot& slot) override;
  void slotDidDismissScreen(DVASlot& slot) override;
  void slotWillLeaveApplication(DVASlot& slot) override;

protected:
  DVANativeAd() = default;
  // The ad object's tracking entries; the format reads its own keys.
  void initWithDictionaryOptions(const foundation::Dictionary& adObject);
  // The image options among `options`, if any.
  static const DVANativeAdImageAdLoaderOptions* imageOptions(const Options* options);
  // The text under `key`, when it is one.
  static std::optional<std::string> stringIn(const foundation::Dictionary& d, const char* key);
  // Content and app-install loads: `mainImage` (logo or icon) under `mainName`, then each image
  // under "ADDRESS:URL" (a loaded one goes to `available`), then the attribution under
  // "attribution". With image loading off, every image is available at once and none is loaded.
  void loadImagesAndAttribution(bool imageLoadingDisabled, const std::shared_ptr<DVANativeAdImage>& mainImage,
                                const std::string& mainName, const std::vector<std::shared_ptr<DVANativeAdImage>>& images,
                                std::function<void(std::shared_ptr<DVANativeAdImage>)> available,
                                const std::shared_ptr<DVANativeAdAttribution>& attribution);

private:
  void forwardScreenEvent(void (DVANativeAdDelegate::*event)(DVANativeAd&));

  bool hasRecordedImpression_ = false;
  std::set<std::string> impressionTrackingURLs_;
  std::set<std::string> requestedAssets_;
  std::set<std::string> completedAssets_;
  bool failedToLoadARequiredAsset_ = false;
  std::optional<DVAError> requiredAssetError_;
  std::mutex lock_;  // the waiting callers and the started flag
  bool assetLoadingStarted_ = false;
  std::vector<Completion> assetLoadCompletionHandlers_;
  std::weak_ptr<DVANativeAdDelegate> delegate_;
  std::weak_ptr<uikit::ViewController> rootViewController_;
  std::optional<foundation::Dictionary> extraAssets_;
  std::string adNetworkClassName_;
  std::string adUnitID_;
  std::optional<foundation::Dictionary> adConfiguration_;
  std::shared_ptr<void> mediatedNativeAd_;
  std::shared_ptr<DVASlot> slot_;
  std::set<std::string> thirdPartyClickTrackingURLs_;
  std::optional<std::string> deviriClickTrackingURLString_;
  foundation::Array clickActions_;
};

}  // namespace brimvale::ads
