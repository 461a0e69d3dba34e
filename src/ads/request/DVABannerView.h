#pragma once
// The public banner ad: a view the application places in its layout, gives an ad unit and a root
// view controller, and asks to load a DVARequest. The banner's own slot does the requesting,
// refreshing and rendering; the banner shows the slot's ad view inside itself, answers the slot's
// questions (may this request load, may the ad reload now, what is around the banner) and passes
// the slot's events on to its delegate on the main thread. Each public ad event is also written
// to the ad trace as format "banner".
//
// VURBannerView adds the ad-server features: valid ad sizes, app events, manual impressions,
// resizing and custom-rendered ads (VURCustomRenderedAd), which the application draws itself.
//
// Main thread only, except viewHierarchyInformationForSlot (any thread).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequest.h"
#include "ads/model/DVARequestError.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVABannerView;

// The intrinsic width of a fluid banner: none.
inline constexpr double kDVANoIntrinsicMetric = -1;

// The application's callbacks, on the main thread. Every method is optional.
class DVABannerViewDelegate {
public:
  virtual ~DVABannerViewDelegate() = default;
  virtual void adViewDidReceiveAd(DVABannerView& /*view*/) {}
  virtual void adViewDidFailToReceiveAdWithError(DVABannerView& /*view*/, const DVARequestError& /*error*/) {}
  virtual void adViewWillPresentScreen(DVABannerView& /*view*/) {}
  virtual void adViewWillDismissScreen(DVABannerView& /*view*/) {}
  virtual void adViewDidDismissScreen(DVABannerView& /*view*/) {}
  virtual void adViewWillLeaveApplication(DVABannerView& /*view*/) {}
  // Nothing: no opinion, which counts as yes.
  virtual std::optional<bool> adShouldChangeAudioSessionToCategory(DVABannerView& /*view*/,
                                                                   const std::string& /*category*/) {
    return std::nullopt;
  }
};

class DVABannerView : public uikit::View,
                      public DVASlotDelegate,
                      public DVASlotAdLoadDelegate,
                      public DVASlotAdEventDelegate,
                      public DVASlotAdResponseDelegate,
                      public DVASlotAdKeyDelegate,
                      public DVAAdMediationDelegate,
                      public std::enable_shared_from_this<DVABannerView> {
public:
  // Which ancestors the view-hierarchy description lists when the flag store says nothing.
  static constexpr std::int64_t kDefaultParentViewCount = 20;

  // A zero frame and the size of that frame.
  static std::shared_ptr<DVABannerView> init();
  // The ad size is the named size of the frame's size (a custom size otherwise).
  static std::shared_ptr<DVABannerView> initWithFrame(uikit::Rect frame);
  // At the origin; an adaptive size is resolved against the screen.
  static std::shared_ptr<DVABannerView> initWithAdSize(DVAAdSize size);
  static std::shared_ptr<DVABannerView> initWithAdSizeOrigin(DVAAdSize size, double x, double y);
  // `environment` is the slot's (tests give their own web views, core controller and timers).
  static std::shared_ptr<DVABannerView> initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                            DVASlotEnvironment environment = {});
  ~DVABannerView() override;

  std::string description() const;

  // ---- configuration ----
  std::string adUnitID() const;
  virtual void setAdUnitID(std::string adUnitID);
  // The controller ad actions present from (held weakly); nullptr when none is set or it is gone.
  uikit::ViewController* rootViewController() override;
  std::weak_ptr<uikit::ViewController> rootViewControllerReference() override { return rootViewController_; }
  void setRootViewController(std::weak_ptr<uikit::ViewController> controller);
  std::shared_ptr<DVABannerViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVABannerViewDelegate> delegate) { delegate_ = std::move(delegate); }
  // The application's taker of the purchases this banner's creatives offer (held weakly).
  std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate() override { return inAppPurchaseDelegate_.lock(); }
  void setInAppPurchaseDelegate(std::weak_ptr<DVAInAppPurchaseDelegate> d) { inAppPurchaseDelegate_ = std::move(d); }
  // A swipe to the product page starts on the banner itself.
  uikit::View* swipeToViewControllerView() override { return this; }

  // ---- size ----
  DVAAdSize adSize() const;
  // Reloads when the new size differs enough from the current one (see the .cpp).
  void setAdSize(DVAAdSize size);
  // A size that came from outside (frame or bounds); a fluid banner keeps its height.
  void setAdSizeFromExternalCGSize(uikit::Size size);
  // Frame and bounds go through the size logic (hiding View's own setter, which the banner
  // uses for the sizes it sets itself).
  virtual void setFrame(uikit::Rect frame);
  void setBounds(uikit::Rect bounds);
  uikit::Size intrinsicContentSize() const;
  // A banner is never translucent: 0 stays 0, anything else is 1.
  void setAlpha(double alpha);
  double alpha() const { return alpha_; }

  // ---- loading ----
  bool isAutoloadEnabled() const { return autoloadEnabled_; }
  void setAutoloadEnabled(bool enabled);
  // Nothing: a fresh empty request.
  virtual void loadRequest(const DVARequest* request);
  void loadRequest(const DVARequest& request) { loadRequest(&request); }

  // ---- derived ----
  bool hasAutoRefreshed() const;
  // The view of a mediated network while the slot mediates.
  uikit::View* mediatedAdView() const;
  // The adapter class that filled the banner (see DVASlot::adNetworkClassName).
  std::optional<std::string> adNetworkClassName() const { return slot_->adNetworkClassName(); }
  DVAAdView* adView() const;
  uikit::View* rootAdView() const { return rootAdView_; }
  bool hasLoadedAd() const { return hasLoadedAd_; }
  DVASlot& slot() const { return *slot_; }

  // ---- answers to the slot ----
  long slotRequestedAdType() const override { return 1; }
  std::optional<bool> slotShouldLoadRequestError(DVASlot& slot, const DVARequest& request,
                                                 std::optional<DVARequestError>* error) override;
  std::optional<bool> slotShouldReloadCurrentRequest(DVASlot& slot) override;
  void slotWillLoadAdWithRequest(DVASlot& slot, const DVARequest& request) override;
  void slotDidReceiveAdView(DVASlot& slot, uikit::View* adView) override;
  std::optional<std::string> connectorClassForAd(const DVAAd& ad) override;
  void slotContentSizeDidChange(DVASlot& slot, uikit::Size size) override;
  void setAdSizeAndReload(DVAAdSize size, bool reload) override;
  std::optional<uikit::Rect> bounds() override;
  std::optional<uikit::Rect> slotFrame() override { return frame(); }
  std::optional<uikit::Rect> frameInInterface() override;
  // Where the slot's ad view is on the screen; nothing without one.
  std::optional<foundation::Dictionary> coordinatesOfContentInScreen() override;
  void slotDidReceiveAdClick(DVASlot& slot) override;
  void slotDidMakeAdImpression(DVASlot& slot) override;
  std::optional<bool> slotShouldChangeAudioSessionCategoryTo(DVASlot& slot, const std::string& category) override;
  void slotFinishedLoadingAdContent(DVASlot& slot) override;
  void slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) override;
  void slotWillPresentScreen(DVASlot& slot) override;
  void slotWillDismissScreen(DVASlot& slot) override;
  void slotDidDismissScreen(DVASlot& slot) override;
  void slotWillLeaveApplication(DVASlot& slot) override;
  bool slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                        std::optional<DVARequestError>* error) override;
  bool slotShouldProcessMediatedAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                std::optional<DVARequestError>* error) override;
  // {"creator_class": ..., "parents": [{"type", "index_of_child", "is_hidden", "clips_to_bounds"}, ...]}
  // nearest ancestor first, at most "/deviri/ads/ad_key_parent_view_count" of them.
  void cacheViewHierarchyInformationForSlot(DVASlot& slot) override;
  // Empty before the first description.
  foundation::Dictionary viewHierarchyInformationForSlot(DVASlot& slot) override;

  void setRootAdView(uikit::View* view);

protected:
  DVABannerView(uikit::Rect frame, DVASlotEnvironment environment);
  void commonInitWithAdSize(DVAAdSize size);
  template <class T>
  static std::shared_ptr<T> made(std::shared_ptr<T> view, DVAAdSize size) {
    view->commonInitWithAdSize(size);
    return view;
  }
  // How the banner calls itself in logs and in the view-hierarchy description.
  virtual std::string className() const { return "DVABannerView"; }
  void trace(const std::string& what, const std::vector<std::pair<std::string, foundation::Value>>& extra = {});
  // Runs `block` on the main thread with the banner, unless it is gone by then.
  void onMain(std::function<void(DVABannerView&)> block);

private:
  // The banner joined or left a window: the slot starts or stops measuring its visibility.
  void didMoveToWindow();
  GtkWindow* window_ = nullptr;  // the on-screen window last seen, not owned
  bool hasLoadedAd_ = false;
  bool hasInitialized_ = false;
  std::unique_ptr<dispatch::SerialQueue> lockQueue_;
  foundation::Dictionary viewHierarchy_;  // on lockQueue_
  bool autoloadEnabled_ = false;
  std::weak_ptr<uikit::ViewController> rootViewController_;
  std::weak_ptr<DVABannerViewDelegate> delegate_;
  std::weak_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate_;
  double alpha_ = 1.0;
  uikit::View* rootAdView_ = nullptr;  // the slot's ad view, owned by the slot
  foundation::UserDefaults* flagDefaults_;
  std::shared_ptr<DVASlot> slot_;
};

class VURBannerView;
class DVAInterstitial;

// What VUR banners and interstitials tell the application beyond the plain delegate (all optional).
class DVAAppEventDelegate {
public:
  virtual ~DVAAppEventDelegate() = default;
  virtual void adViewDidReceiveAppEventWithInfo(DVABannerView& /*view*/, const std::string& /*name*/,
                                                const std::optional<std::string>& /*info*/) {}
  virtual void interstitialDidReceiveAppEventWithInfo(DVAInterstitial& /*interstitial*/, const std::string& /*name*/,
                                                      const std::optional<std::string>& /*info*/) {}
};
class DVAAdSizeDelegate {
public:
  virtual ~DVAAdSizeDelegate() = default;
  virtual void adViewWillChangeAdSizeTo(DVABannerView& view, DVAAdSize size) = 0;
};

class VURCustomRenderedAd;
class VURCustomRenderedBannerViewDelegate {
public:
  virtual ~VURCustomRenderedBannerViewDelegate() = default;
  virtual void bannerViewDidReceiveCustomRenderedAd(VURBannerView& view,
                                                    std::shared_ptr<VURCustomRenderedAd> ad) = 0;
};

// The banner or interstitial that made a custom-rendered ad, told what the application did.
class VURCustomRenderedAdEventHandler {
public:
  virtual ~VURCustomRenderedAdEventHandler() = default;
  virtual void recordClick() = 0;
  virtual void recordCustomAdImpression() = 0;
  virtual void finishedRenderingAdView(uikit::View* view) = 0;
};

// An ad the application renders itself. Clicks and impressions count only once the application
// has said the ad is rendered.
class VURCustomRenderedAd {
public:
  VURCustomRenderedAd(std::string adHTML, std::string adBaseURL, std::shared_ptr<VURCustomRenderedAdEventHandler> handler);
  // The ad's HTML with the root of its base URL ("/" when it has none).
  static std::shared_ptr<VURCustomRenderedAd> withAd(const DVAAd& ad, std::shared_ptr<VURCustomRenderedAdEventHandler> handler);
  // The refusal when the owner's custom-rendering delegate is missing: code 12, naming the protocol,
  // the owner (`ownerLabel`: "Banner view", "Interstitial") and the delegate.
  static DVARequestError nonconformingDelegateError(const std::string& protocol, const std::string& ownerLabel,
                                                    const std::string& ownerDescription, const void* delegate);
  const std::string& adHTML() const { return adHTML_; }
  const std::string& adBaseURL() const { return adBaseURL_; }
  bool isRendered() const { return isRendered_; }
  void recordClick();
  void recordImpression();
  void finishedRenderingAdView(uikit::View* view);

private:
  std::string adHTML_;
  std::string adBaseURL_;
  std::shared_ptr<VURCustomRenderedAdEventHandler> eventHandler_;
  bool isRendered_ = false;
};

class VURBannerView : public DVABannerView, public VURCustomRenderedAdEventHandler {
public:
  static std::shared_ptr<VURBannerView> initWithAdSize(DVAAdSize size);
  static std::shared_ptr<VURBannerView> initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                            DVASlotEnvironment environment = {});

  bool enableManualImpressions() const;
  void setEnableManualImpressions(bool enabled);
  void recordImpression();
  // Changes the size without reloading the ad.
  void resize(DVAAdSize size);
  std::optional<std::vector<DVAAdSize>> validAdSizes() override { return validAdSizes_; }
  void setValidAdSizes(std::optional<std::vector<DVAAdSize>> sizes) { validAdSizes_ = std::move(sizes); }
  std::uint32_t previousCorrelationID() const { return previousCorrelationID_; }
  // Shared with the other ads of the same page (the slot's); null until one is set.
  const std::shared_ptr<DVACorrelator>& correlator() const { return slot().correlator(); }
  void setCorrelator(std::shared_ptr<DVACorrelator> correlator) { slot().setCorrelator(std::move(correlator)); }

  void setAppEventDelegate(std::weak_ptr<DVAAppEventDelegate> d) { appEventDelegate_ = std::move(d); }
  void setAdSizeDelegate(std::weak_ptr<DVAAdSizeDelegate> d) { adSizeDelegate_ = std::move(d); }
  void setCustomRenderedBannerViewDelegate(std::weak_ptr<VURCustomRenderedBannerViewDelegate> d) {
    customRenderedBannerViewDelegate_ = std::move(d);
  }

  // ---- answers to the slot ----
  void slotWillResizeToAdSize(DVASlot& slot, DVAAdSize size) override;
  void slotDidReceiveAppEventWithInfo(DVASlot& slot, const std::string& name,
                                      const std::optional<std::string>& info) override;
  std::optional<bool> slotNotifyPublisherToRenderCustomRenderingAdError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                                        std::optional<DVARequestError>* error) override;
  // Remembers the correlator's number the request starts with.
  void slotWillLoadAdWithRequest(DVASlot& slot, const DVARequest& request) override;
  // Yes when the correlator was reset since the running request started.
  std::optional<bool> slotShouldPreemptInProgressRequest(DVASlot& slot) override;

  // ---- VURCustomRenderedAdEventHandler ----
  void recordClick() override;
  void recordCustomAdImpression() override;
  void finishedRenderingAdView(uikit::View* view) override;

protected:
  VURBannerView(uikit::Rect frame, DVASlotEnvironment environment) : DVABannerView(frame, std::move(environment)) {}
  std::string className() const override { return "VURBannerView"; }

private:
  std::uint32_t previousCorrelationID_ = 0;
  std::optional<std::vector<DVAAdSize>> validAdSizes_;
  std::weak_ptr<DVAAppEventDelegate> appEventDelegate_;
  std::weak_ptr<DVAAdSizeDelegate> adSizeDelegate_;
  std::weak_ptr<VURCustomRenderedBannerViewDelegate> customRenderedBannerViewDelegate_;
};

}  // namespace brimvale::ads
