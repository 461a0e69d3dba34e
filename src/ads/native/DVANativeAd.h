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
#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/DVAMAdNetworkConnectors.h"
#include "ads/mediation/DVAMediatedNativeAdProtocols.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdImage.h"
#include "ads/render/DVAOverlayView.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "ads/request/DVASlot.h"
#include "foundation/Value.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAAdLoader;
class DVANativeAd;
class DVANativeAdViewPolicy;

inline constexpr const char* kDVANativeArticleAdClass = "DVANativeArticleAd";
inline constexpr const char* kDVANativeStoreAdClass = "DVANativeStoreAd";
inline constexpr const char* kDVANativeCustomTemplateAdClass = "DVANativeCustomTemplateAd";
// The version the native-ads page is told.
inline constexpr const char* kDVANativeAdsSDKVersion = "3.2.0";
// Where the native-ads page lives on the ad host.
// The longest all the asset loads of one ad may take together: then the ad fails as when a
// required asset failed, whatever is still loading, its message saying whether a required asset
// or only optional ones were.
inline constexpr double kDVANativeAdAssetLoadTimeoutSeconds = 120;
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

// Told by a container's policy each time it checks for the impression (until one is recorded).
class DVANativeAdViewPolicyDelegate {
public:
  virtual ~DVANativeAdViewPolicyDelegate() = default;
  virtual void nativeAdViewPolicyDidStartedTrackingView(DVANativeAdViewPolicy& policy, uikit::View& view) = 0;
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

// Our own native ads are also usable where a network's native ad is expected. An ad made from a
// network's ad (a mediated ad) reads its assets from it, reports impressions, clicks and
// rendering to it, and hears the network's screen events from the moment it is made until it
// goes; those events reach the delegate on the main thread, whatever thread the network used.
class DVANativeAd : public DVASlotAdEventDelegate,
                    public virtual DVAMediatedNativeAdContent,
                    public DVANativeAdViewPolicyDelegate,
                    public std::enable_shared_from_this<DVANativeAd> {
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
  // The format of a network's ad: app install when it offers that format (tested first), else
  // content when it offers that one, else nothing.
  static std::optional<DVANativeAdClass> classFromMediatedNativeAd(const DVAMediatedNativeAd& mediatedAd);
  // The flag "native_ad_support_url" when it passes the service-URL rule (network/ServiceUrl.h),
  // else the ad host's native-ads page; a refused setting is logged once.
  static std::string supportHTMLURL();

  virtual std::string className() const { return "DVANativeAd"; }

  // ---- properties ----
  std::shared_ptr<DVANativeAdDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVANativeAdDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<uikit::ViewController> rootViewController() const { return rootViewController_.lock(); }
  void setRootViewController(std::weak_ptr<uikit::ViewController> c) { rootViewController_ = std::move(c); }
  std::optional<foundation::Dictionary> extraAssets() const override { return extraAssets_; }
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
  // The network's ad this ad came from, when it came from one.
  const std::shared_ptr<DVAMediatedNativeAd>& mediatedNativeAd() const { return mediatedNativeAd_; }
  void setMediatedNativeAd(std::shared_ptr<DVAMediatedNativeAd> ad) { mediatedNativeAd_ = std::move(ad); }
  // The hidden view that shows the creative's overlays over a container; made on first use, for
  // content and app-install ads built from a response only (else null).
  DVAOverlayView* overlayView();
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
  // the click with the ad, the asset and `environment`. A mediated ad then tells the network.
  // The click is counted (its trace line) once for the press recorded before it, and not at all
  // without one, however often it is reported; an ad without a page of its own (a mediated one)
  // has only the publisher's reports, each its player's press.
  virtual void performClickOnViewAssetNameEnvironment(uikit::View* view, const std::string& assetName,
                                                      const std::optional<foundation::Dictionary>& environment);
  // The player pressed this ad: on `view`, the publisher's view that shows it, or (null) the
  // publisher's own code reported a click on an ad it draws itself; the publisher is the app, not
  // the ad. Recorded in the ledger of the hidden view that runs the ad's page, which is where the
  // page's asks (the in-app browser, leaving the app) find and spend it; with a view they are also
  // judged by whether that view is on screen. Nothing for an ad without that page. A press whose
  // action is the publisher's own (a custom click handler) leaves the page nothing to use: it
  // counts its click only.
  enum class PressUse { PageMayAct,
                        CountOnly };
  void recordPress(uikit::View* view, PressUse use = PressUse::PageMayAct);
  // Pings the impression URLs, and reports a mediated ad's impression, the first time only.
  virtual void recordImpression();
  // A container started tracking this ad: a mediated ad tells the network it was rendered there.
  void nativeAdViewPolicyDidStartedTrackingView(DVANativeAdViewPolicy& policy, uikit::View& view) override;
  bool hasRecordedImpression() const { return hasRecordedImpression_; }

  // ---- assets ----
  // Every caller is answered once, on the main queue, in call order: no error when every
  // requested asset finished (at once when there are none), the private error 11 "Failed to
  // load a required asset." when a required one failed. A caller after the end gets the same
  // answer.
  virtual void loadAssetsWithCompletionHandler(Completion completion);
  // True for the first caller only: it starts the loads, and the asset-load time-out with them.
  bool shouldLoadAssets();
  // The asset-load time-out of ads whose loads start afterwards (the constant when 0 or less):
  // tests make it short.
  static void setAssetLoadTimeout(double seconds);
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
  // Keeps the network's ad, takes its class name and extra assets and starts listening for its
  // screen events. Needs the ad to be owned by a shared pointer already.
  void initWithMediatedNativeAd(std::shared_ptr<DVAMediatedNativeAd> mediatedAd);
  void observeNotificationsFromMediatedNativeAd();
  void stopObservingMediatedNativeAd();
  // Content and app-install ads from a response have an overlay view.
  void setMakesOverlayView(bool makes) { makesOverlayView_ = makes; }
  // The image options among `options`, if any.
  static const DVANativeAdImageAdLoaderOptions* imageOptions(const Options* options);
  // The text under `key`, when it is one.
  static std::optional<std::string> stringIn(const foundation::Dictionary& d, const char* key);

private:
  void sendClickToNativeAdsPage(const std::string& assetName, const std::optional<foundation::Dictionary>& environment);
  // Traces `what` (when given) and calls the delegate, on the main thread, if the ad is still
  // there by then.
  static void forwardScreenEvent(std::weak_ptr<DVANativeAd> weak, void (DVANativeAdDelegate::*event)(DVANativeAd&),
                                 const char* what);
  // One line of the ad trace, format "native".
  void trace(const std::string& what) const;
  // Whether a reported click is one to count now (see performClickOnViewAssetNameEnvironment).
  bool countsClick();

  bool hasRecordedImpression_ = false;
  std::set<std::string> impressionTrackingURLs_;
  std::set<std::string> requestedAssets_;
  std::set<std::string> completedAssets_;
  bool failedToLoadARequiredAsset_ = false;
  std::optional<DVAError> requiredAssetError_;
  std::mutex lock_;  // the waiting callers and the started flag
  bool assetLoadingStarted_ = false;
  std::shared_ptr<DVABlockTimer> assetLoadTimeout_;
  std::vector<Completion> assetLoadCompletionHandlers_;
  std::weak_ptr<DVANativeAdDelegate> delegate_;
  std::weak_ptr<uikit::ViewController> rootViewController_;
  std::optional<foundation::Dictionary> extraAssets_;
  std::string adNetworkClassName_;
  std::string adUnitID_;
  std::optional<foundation::Dictionary> adConfiguration_;
  std::shared_ptr<DVAMediatedNativeAd> mediatedNativeAd_;
  std::vector<std::uint64_t> mediatedAdObservers_;
  bool makesOverlayView_ = false;
  std::unique_ptr<DVAOverlayView> overlayView_;
  std::shared_ptr<DVASlot> slot_;
  std::set<std::string> thirdPartyClickTrackingURLs_;
  std::optional<std::string> deviriClickTrackingURLString_;
  foundation::Array clickActions_;
};

}  // namespace brimvale::ads
