#pragma once
// One ad placement's engine: a banner view or an interstitial owns exactly one slot. The slot
// drives one request at a time from the publisher's DVARequest through the core page and the
// fetcher to a creative rendered in its DVAAdView, keeps the per-request statistics, arms the
// banner reload timer and forwards the creative's events to its delegates.
//
// States: 0 reset, 1 core page failed, 2 requesting the ad URL, 3 ad URL received, 4 fetching
// (or processing a mediation response), 5 rendering, 6 valid ad, 7 invalid ad, 8 invalidated
// (final). Every state between a request and a valid or invalid ad is bounded: a fetch or a
// render that does not end in time fails the load with the time-out error, and the slot can load
// again.
//
// Main thread only, except requestParameters() and setRequestID(), which the core controller
// calls on its request queue. Make with DVASlot::make(): the core controller and the fetcher hold
// the slot by shared_ptr / weak_ptr.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVAStatistics.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequest.h"
#include "ads/model/DVARequestError.h"
#include "ads/render/DVAAppEventVMSGHandler.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAOpener.h"
#include "ads/render/DVARadiviVazuMonitor.h"
#include "ads/render/DVARenderSlot.h"
#include "ads/render/DVASwipeToViewController.h"
#include "ads/request/DVAAdFetcher.h"
#include "ads/request/DVACorrelator.h"
#include "ads/request/DVAMediationHooks.h"
#include "ads/request/DVASDKCoreController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "storekit/ProductSheet.h"
#include "uikit/GestureRecognizer.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

class DVAAdView;
class DVABannerAdViewDelegate;
class DVAClickTrackerCollection;
class DVAInAppPurchaseDelegate;
class DVAIntermission;
class DVAScheduler;
class DVASlot;
struct DVASlotRequestInput;

// The values of DVASlot::state().
enum DVASlotStateValue : long {
  kDVASlotStateReset = 0,
  kDVASlotStateCoreFailed = 1,
  kDVASlotStateRequestingAdURL = 2,
  kDVASlotStateReceivedAdURL = 3,
  kDVASlotStateFetching = 4,
  kDVASlotStateRendering = 5,
  kDVASlotStateValidAd = 6,
  kDVASlotStateInvalidAd = 7,
  kDVASlotStateInvalidated = 8,
};

// Notifications every slot listens to (default centre, any object).
inline constexpr const char* kDVAMobileAdsApplicationVolumeDidChangeNotification =
    "DVAMobileAdsApplicationVolumeDidChangeNotification";

// Defaults of the bounds on fetching and rendering (flags "/deviri/ads/slot_fetch_timeout" and
// "/deviri/ads/slot_render_timeout", seconds).
inline constexpr double kDVASlotDefaultFetchTimeoutSeconds = 30;
inline constexpr double kDVASlotDefaultRenderTimeoutSeconds = 15;

// The owning public object (banner view, interstitial). Every method is optional: a method that
// answers std::optional returns nothing when the owner has no opinion.
class DVASlotDelegate {
public:
  virtual ~DVASlotDelegate() = default;
  // 1 for a banner view, 2 for an interstitial, 0 otherwise (sent to the core page).
  virtual long slotRequestedAdType() const { return 0; }
  // False refuses the load; `error` may say why (else code 0 with the request is reported).
  virtual std::optional<bool> slotShouldLoadRequestError(DVASlot& /*slot*/, const DVARequest& /*request*/,
                                                         std::optional<DVARequestError>* /*error*/) {
    return std::nullopt;
  }
  virtual std::optional<bool> slotShouldReloadCurrentRequest(DVASlot& /*slot*/) { return std::nullopt; }
  virtual std::optional<bool> slotShouldPreemptInProgressRequest(DVASlot& /*slot*/) { return std::nullopt; }
  virtual void slotWillLoadAdWithRequest(DVASlot& /*slot*/, const DVARequest& /*request*/) {}
  // The view to show: the slot's ad view or a mediated network's view. nullptr: the current ad
  // view is no longer usable (the ad type changed).
  virtual void slotDidReceiveAdView(DVASlot& /*slot*/, uikit::View* /*adView*/) {}
  virtual void slotContentSizeDidChange(DVASlot& /*slot*/, uikit::Size /*size*/) {}
  virtual std::optional<std::vector<DVAAdSize>> validAdSizes() { return std::nullopt; }
  virtual void slotWillResizeToAdSize(DVASlot& /*slot*/, DVAAdSize /*size*/) {}
  virtual void setAdSizeAndReload(DVAAdSize /*size*/, bool /*reload*/) {}
  virtual std::optional<uikit::Rect> bounds() { return std::nullopt; }
  // The owner's frame in its superview (named apart from a view's own frame()).
  virtual std::optional<uikit::Rect> slotFrame() { return std::nullopt; }
  // The owner's frame in its window's coordinates (the public banner view); nothing otherwise.
  virtual std::optional<uikit::Rect> frameInInterface() { return std::nullopt; }
  // Where the ad's content is on the screen ("x", "y", "width", "height", "visible"); nothing
  // when the owner cannot tell.
  virtual std::optional<foundation::Dictionary> coordinatesOfContentInScreen() { return std::nullopt; }
  virtual uikit::ViewController* rootViewController() { return nullptr; }
  // Who takes the purchases the owner's creatives offer; nobody by default.
  virtual std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate() { return nullptr; }
  // The view a swipe to the product page starts on (the swipe's rectangles are in its coordinates).
  virtual uikit::View* swipeToViewControllerView() { return nullptr; }
  virtual void slotDidReceiveAppEventWithInfo(DVASlot& /*slot*/, const std::string& /*name*/,
                                              const std::optional<std::string>& /*info*/) {}
  // Nothing: custom rendering is not supported by the owner.
  virtual std::optional<bool> slotNotifyPublisherToRenderCustomRenderingAdError(
      DVASlot& /*slot*/, const std::shared_ptr<DVAAd>& /*ad*/, std::optional<DVARequestError>* /*error*/) {
    return std::nullopt;
  }
  virtual void slotDidReceiveAdClick(DVASlot& /*slot*/) {}
  // The shown ad made its impression (its impression URLs are pinged by then).
  virtual void slotDidMakeAdImpression(DVASlot& /*slot*/) {}
  virtual std::optional<bool> slotShouldChangeAudioSessionCategoryTo(DVASlot& /*slot*/,
                                                                     const std::string& /*category*/) {
    return std::nullopt;
  }
};

class DVASlotAdLoadDelegate {
public:
  virtual ~DVASlotAdLoadDelegate() = default;
  virtual void slotFinishedLoadingAdContent(DVASlot& slot) = 0;
  virtual void slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) = 0;
};

class DVASlotAdEventDelegate {
public:
  virtual ~DVASlotAdEventDelegate() = default;
  virtual void slotWillPresentScreen(DVASlot& /*slot*/) {}
  virtual void slotWillDismissScreen(DVASlot& /*slot*/) {}
  virtual void slotDidDismissScreen(DVASlot& /*slot*/) {}
  virtual void slotWillLeaveApplication(DVASlot& /*slot*/) {}
};

// May veto or take over a response: false with an error fails the load, false without one means
// the delegate has taken the ad over.
class DVASlotAdResponseDelegate {
public:
  virtual ~DVASlotAdResponseDelegate() = default;
  virtual bool slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                std::optional<DVARequestError>* error) = 0;
  virtual bool slotShouldProcessMediatedAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                        std::optional<DVARequestError>* error) = 0;
};

class DVASlotAdKeyDelegate {
public:
  virtual ~DVASlotAdKeyDelegate() = default;
  virtual void cacheViewHierarchyInformationForSlot(DVASlot& slot) = 0;
  virtual foundation::Dictionary viewHierarchyInformationForSlot(DVASlot& slot) = 0;
};

// A one-shot timer on the main loop; it never fires once cancelled or destroyed.
class DVASlotTimer {
public:
  virtual ~DVASlotTimer() = default;
  virtual void invalidate() = 0;
};
using DVASlotTimerMaker =
    std::function<std::unique_ptr<DVASlotTimer>(double seconds, std::function<void()> fire)>;
// The GLib one-shot timer slots use when their environment gives no timer maker.
std::unique_ptr<DVASlotTimer> DVAMakeMainLoopSlotTimer(double seconds, std::function<void()> fire);

// What a slot works with; every empty member takes the process's own.
struct DVASlotEnvironment {
  std::shared_ptr<DVASDKCoreController> coreController;  // DVASDKCoreController::sharedPointer()
  webkit::AdWebViewFactory webViewFactory;               // the WebKitGTK view
  DVASlotTimerMaker timerMaker;                          // GLib one-shot timers
  foundation::NotificationCenter* center = nullptr;      // the default centre
  foundation::UserDefaults* flagDefaults = nullptr;      // the per-game user defaults
  DVAClickTrackerCollection* clickTrackers = nullptr;    // the shared collection
  std::shared_ptr<DVAApplication> application;           // DVAApplication::sharedPointer()
  std::function<std::uint64_t()> clock;                  // DVAAbsoluteTime, milliseconds
  storekit::ProductSheetFactory productSheetFactory;     // the desktop's (no store)
};

// Built-in ad-server domain suffixes, used when the flag "/deviri/ads/as_domains" is empty.
inline constexpr const char* kDVADefaultAdServerDomains = ".deviri.example,.daraz.example,.vazad.example";

class DVASlot : public DVASDKCoreControllerDelegate,
                public DVAAdFetcherDelegate,
                public DVASlotState,
                public DVARenderSlot,
                public DVARadiviVazuMonitorDelegate,
                public DVARadiviVazuObserver,
                public DVAAdViewRadiviVazuReporterObserver,
                public DVAMRAIDEventHandling,
                public DVAPercentDrivenUserInteractionAnimationControllerDelegate,
                public DVAStoreProductViewControllerDelegate,
                public std::enable_shared_from_this<DVASlot> {
public:
  static std::shared_ptr<DVASlot> make(uikit::Rect frame = {}, DVASlotEnvironment environment = {});
  ~DVASlot() override;
  DVASlot(const DVASlot&) = delete;
  DVASlot& operator=(const DVASlot&) = delete;

  std::string description() const;

  // ---- state ----
  long state() const { return state_; }
  bool hasValidAd() const override { return state_ == kDVASlotStateValidAd; }
  const void* notificationObject() const override { return this; }
  // True in states 2 to 5.
  bool isMakingRequest() const;
  void invalidate();

  // ---- configuration ----
  // Empty when none is set.
  std::string adUnitID() const override { return adUnitID_; }
  void setAdUnitID(std::string adUnitID);
  // How the ad trace names the slot: "interstitial" or "banner".
  std::string adTraceFormat() const override;
  const DVAAdType& adType() const override { return adType_; }
  void setAdTypeAndReloadRequest(const DVAAdType& adType, bool reload);
  bool reloadable() const { return reloadable_; }
  void setReloadable(bool reloadable) { reloadable_ = reloadable; }
  bool manualImpressionsEnabled() const { return manualImpressionsEnabled_; }
  void setManualImpressionsEnabled(bool on) { manualImpressionsEnabled_ = on; }
  bool calledLoadAndDisplayRequest() const { return calledLoadAndDisplayRequest_; }
  void setCalledLoadAndDisplayRequest(bool on) { calledLoadAndDisplayRequest_ = on; }
  bool slotHasAttemptedAnAdRequestAtLeastOnce() const { return slotHasAttemptedAnAdRequestAtLeastOnce_; }
  bool hasAutoRefreshed() const { return hasAutoRefreshed_; }
  // Seconds between reloads; a value below 1.0 (or NaN) is stored as 0: off.
  double reloadInterval() const { return reloadInterval_; }
  void setReloadInterval(double seconds);
  uikit::Size newAdSize() const { return newAdSize_; }

  // ---- delegates (held weakly) ----
  std::shared_ptr<DVASlotDelegate> slotDelegate() const { return slotDelegate_.lock(); }
  void setSlotDelegate(std::weak_ptr<DVASlotDelegate> d) { slotDelegate_ = std::move(d); }
  std::shared_ptr<DVASlotAdLoadDelegate> adLoadDelegate() const { return adLoadDelegate_.lock(); }
  void setAdLoadDelegate(std::weak_ptr<DVASlotAdLoadDelegate> d) { adLoadDelegate_ = std::move(d); }
  std::shared_ptr<DVASlotAdEventDelegate> adEventDelegate() const { return adEventDelegate_.lock(); }
  void setAdEventDelegate(std::weak_ptr<DVASlotAdEventDelegate> d) { adEventDelegate_ = std::move(d); }
  std::shared_ptr<DVASlotAdResponseDelegate> adResponseDelegate() const { return adResponseDelegate_.lock(); }
  void setAdResponseDelegate(std::weak_ptr<DVASlotAdResponseDelegate> d) { adResponseDelegate_ = std::move(d); }
  std::shared_ptr<DVASlotAdKeyDelegate> adKeyDelegate() const { return adKeyDelegate_.lock(); }
  void setAdKeyDelegate(std::weak_ptr<DVASlotAdKeyDelegate> d) { adKeyDelegate_ = std::move(d); }

  // ---- what the slot holds ----
  // Null after invalidate().
  DVAAdView* adView() const override { return adView_.get(); }
  std::shared_ptr<DVABannerAdViewDelegate> adViewDelegate() const { return adViewDelegate_; }
  std::shared_ptr<DVAAdViewDelegate> slotAdViewDelegate() const override;
  // Replaces the ad view's delegate (an ad that needs its own handling of the page); null is ignored.
  void setAdViewDelegate(std::shared_ptr<DVABannerAdViewDelegate> delegate);
  const std::shared_ptr<DVAAd>& ad() const override { return ad_; }
  const std::shared_ptr<DVAAd>& loadingAd() const { return loadingAd_; }
  const std::shared_ptr<DVAAd>& pendingCustomRenderingAd() const { return pendingCustomRenderingAd_; }
  const DVARequest* loadingRequest() const { return loadingRequest_.get(); }
  const DVARequest* nextRequest() const { return nextRequest_.get(); }
  const std::shared_ptr<DVAAdFetcher>& adFetcher() const { return adFetcher_; }
  std::string requestID() const;
  const std::optional<foundation::Dictionary>& applicationStatistics() const { return applicationStatistics_; }
  const std::set<std::shared_ptr<DVAStatisticDictionary>>& pendingAdStatistics() const { return pendingAdStatistics_; }
  std::optional<std::uint64_t> timeLastLoaded() const { return timeLastLoaded_; }
  DVASlotStatistics& slotStats() { return *slotStats_; }
  bool viewHasMadeImpression() const { return viewHasMadeImpression_; }
  bool isReloadTimerArmed() const { return reloadTimer_ != nullptr; }
  const void* placement() const override { return placement_; }
  // The screen takeover under way (held by its participants), or null.
  std::shared_ptr<DVAIntermission> intermission() const override { return intermission_.lock(); }
  void setIntermission(std::weak_ptr<DVAIntermission> intermission) override { intermission_ = std::move(intermission); }
  // Timing keys: "arf_ios", "nwl_ios", "awr_ios" and "ttc_ios" followed by LTRIdentifier().
  const std::string& adResponseKey() const { return adResponseKey_; }
  const std::string& netWorkLatencyKey() const { return netWorkLatencyKey_; }
  const std::string& adRenderingKey() const { return adRenderingKey_; }
  const std::string& totalTimeKey() const { return totalTimeKey_; }
  // Shared by the ad requests of one page of ads; null when the slot has none.
  const std::shared_ptr<DVACorrelator>& correlator() const { return correlator_; }
  void setCorrelator(std::shared_ptr<DVACorrelator> correlator) { correlator_ = std::move(correlator); }

  // ---- loading ----
  // Null loads a fresh empty request.
  void loadRequest(const DVARequest* request);
  void loadNextRequestWithAutoRefresh(bool autoRefresh);
  bool shouldMakeRequest(const DVARequest* request);
  void cancelLoad();
  void cancelPendingActions();
  void cancelPendingAndFutureActions();
  void resetRequestState();
  void mediatedAdNetworkAutoRefreshed() { hasAutoRefreshed_ = true; }

  // ---- DVASDKCoreControllerDelegate ----
  // Built from what the slot gathered on the main thread when it asked for the ad (the request
  // queue reads none of the slot's other fields).
  std::optional<foundation::Dictionary> requestParameters() override;
  long requestedAdType() override;
  void setRequestID(const std::string& requestID) override;
  long LTRIdentifier() override { return LTRIdentifier_; }
  void loadAdURLWithParameters(const DVANotificationParameters& parameters) override;
  void loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) override;
  void invalidJavaScriptRequest() override;
  void failedJavaScriptFile() override;
  void adRequestDidFailWithError(const DVARequestError& error) override;

  // ---- DVAAdFetcherDelegate ----
  void adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) override;
  void adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad,
                                                      const DVARequestError& error, long responseCode) override;

  // ---- DVASlotState ----
  // The current ad is a mediation response.
  bool isMediating() const override;

  // ---- state transitions ----
  void resetState();
  void invalidateState();
  void didFailToRetrieveSDKCoreWithError(const DVARequestError& error);
  void willRequestAdURL();
  void didReceiveAdURL();
  void willFetchAdContent();
  void willProcessMediationResponse();
  void willStartAdRendering();
  void willLoadAdHTMLInWebView() { willStartAdRendering(); }
  void didReceiveValidAd();
  void didReceiveInvalidAd();
  void didFetchAdContent();
  void didLoadAdHTMLInWebView();
  void didMakeAdImpression();
  void willLeaveAppDueToClick() override;
  // No error: code 11.
  void didFailToReceiveAdWithErrorShouldCancelPendingActions(const std::optional<DVARequestError>& error,
                                                             bool cancelPendingActions);

  // ---- responses ----
  void processAdResponse(const std::shared_ptr<DVAAd>& ad);
  void processStandardAdResponse(const std::shared_ptr<DVAAd>& ad);
  void processCustomRenderingAdResponse(const std::shared_ptr<DVAAd>& ad);
  // Through the mediation side; without one installed the load fails with the adapter error.
  void processMediationAdResponse(const std::shared_ptr<DVAAd>& ad);
  void finishedLoadingAdResponse(const std::shared_ptr<DVAAd>& ad);
  void setViewForAdUsingView(uikit::View* view);
  // A mediated network's view: the slot keeps it while it is on show.
  void setMediatedAdView(std::shared_ptr<uikit::View> view);
  void setNewAdSize(uikit::Size size) { newAdSize_ = size; }
  // The slot's mediation side (null when mediation is not installed).
  DVASlotMediationExtension* mediation() const { return mediation_.get(); }
  // Nothing unless the slot holds a valid ad: the mediated network's adapter class, else the
  // first-party adapter.
  std::optional<std::string> adNetworkClassName() const;
  // False for interstitials or when the mediated network cannot follow.
  bool changeAdTypeTo(const DVAAdType& type);
  void presentMediatedInterstitialFromRootViewController(uikit::ViewController* controller);
  static bool validateAdResponseWithAdSizeAndValidAdSizes(DVAAdSize size, const std::vector<DVAAdSize>& valid);
  void setPlacement(const void* placement);
  void renderPendingCustomRenderingAd();

  // ---- reload ----
  void scheduleAdReloadTimer();
  void deactivateReloadTimer();
  void reloadCurrentRequest();
  void appWillBecomeInactive();
  void appDidBecomeActive();
  void adWillPresentFullScreen();
  void adDidRelinquishFullScreen();

  // ---- ad events (from the creative runtime) ----
  void willProcessAd();
  void adFailedToReceiveContentWithError(const DVARequestError& error);
  void adFinishedLoadingContent();
  void adWasClicked() override;
  void adWillPresentScreen() override;
  void adWillDismissScreen() override;
  void adDidDismissScreen() override;
  void adWillLeaveApplication() override;

  // ---- tracking ----
  void pingClickURLs() override;
  void pingImpressionURLs();
  void pingManualTrackingURLs();
  bool isMRAIDEnabled() const override;

  // ---- click URLs ----
  // ---- purchases ----
  // The built-in flow when it is switched on, else the owner's delegate, else nobody.
  std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate() const;
  void didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) override;

  // ---- click URLs ----
  // The URL a click opens: ad-server URLs carrying "ai" get the run-time parameter appended.
  std::string gestureClickURLWithURL(const std::string& url) override;
  bool isDeviriAdURL(const std::string& url) const;

  // ---- app events (DVAAppEventReceiver) ----
  bool hasPlacement() const override { return placement_ != nullptr; }
  void didReceiveAppEventWithInfo(const std::string& name, const std::optional<std::string>& info) override;

  // ---- audio and size ----
  bool shouldChangeAudioSessionCategoryTo(const std::string& category) override;
  void postVolumeNotification();
  void updateContentSize(uikit::Size size);

  // Milliseconds of the slot's clock (the absolute clock unless the environment gives one).
  std::uint64_t currentTimeMilliseconds() const;

  // ---- visibility reporting ----
  // Reports go to the core page by default (under a unit ID, through a lent core web view), or
  // to the creative once it asked for them before any monitoring ran.
  void setViewHasMadeImpression(bool made) { viewHasMadeImpression_ = made; }
  bool sendRadiviVazuMessagesToAdView() const { return sendRadiviVazuMessagesToAdView_; }
  std::uint64_t radiviVazuID() const { return radiviVazuID_; }
  const std::shared_ptr<DVARadiviVazuMonitor>& radiviVazuMonitor() const { return radiviVazuMonitor_; }
  // The view whose visibility is measured: the ad view, until the slot is invalidated.
  uikit::View* radiviVazuMonitoredView() const;
  void setRadiviVazuMonitoredView(uikit::View* view);
  // The core web view lent for the reports, or null.
  const std::shared_ptr<DVASDKCoreWebView>& SDKCoreWebView() const { return SDKCoreWebView_; }
  bool canEnableRadiviVazuMonitoring() const;
  void createRadiviVazuMonitor();
  void startRadiviVazuReportingIfEnabled();
  // Stops monitoring, sends the final report and gives the core web view back. Every end of an
  // ad or of the slot's owner calls it: the monitor keeps the slot alive until then.
  void finishRadiviVazuReporting();
  bool monitoredViewIsSubviewOfDeviceScreen() const;
  void radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor) override;
  void radiviVazuMonitorWillUnload(DVARadiviVazuMonitor& monitor);
  // {"units": [one unit]}; the final one carries "doneReasonCode" "u".
  foundation::Dictionary radiviVazuParametersRadiviVazuUnloaded(DVARadiviVazuMonitor& monitor, bool unloaded) const;
  std::string adFormat() const;
  // {"top", "bottom", "left", "right"} of the standardised rectangle.
  static foundation::Dictionary dictionaryForBounds(uikit::Rect bounds);
  // From the ad view's reporter.
  bool radiviVazuMonitoringStarted() override;
  // From the reporter and the core web view.
  void radiviVazuMonitoringDidStop() override;
  void radiviVazuVisibilityChanged(bool visible) override;
  // The banner's view joined a window (nullptr: it left its window).
  void bannerDidMoveToWindow(GtkWindow* window);
  void interstitialViewWillAppear() override;
  void interstitialViewWillDisappear() override;

  // ---- MRAID (the slot is its MRAID ad's event handler) ----
  // "mraidLoaded": the slot becomes the ad's handler and tells the creative the screen (twice:
  // once directly, once as orientation listening starts), the device's features, then ready.
  void MRAIDAdDidLoad() override;
  void MRAIDAdDidUnload() override;
  void notifyOrientationToMRAIDCreative();
  void notifyDeviceFeatures();
  void SDKDidBecomeReady();
  void updateVisibility(bool visible) override;
  void updatePositionFromView(const uikit::View& view) override;
  void handleErrorAction(const std::string& error, const std::string& action) override;
  static foundation::Dictionary creativePositionDictionaryForRadiviVazuBounds(uikit::Rect bounds);
  uikit::Rect usableInterfaceFrame() const { return usableInterfaceFrame_; }
  uikit::Rect creativeWebViewFrame() const { return creativeWebViewFrame_; }
  uikit::Rect creativeAdFrame() const { return creativeAdFrame_; }
  // Orientation changes for the creative ("dva_slot_creative_orientation_changed", object: the slot).
  static constexpr const char* kCreativeOrientationChangedNotification = "dva_slot_creative_orientation_changed";
  bool isListeningToDeviceOrientationChangeEvent() const { return listeningToOrientation_; }
  void beginListeningToDeviceOrientationChangeEvent();
  void endListeningToDeviceOrientationChangeEvent();
  void didChangeDeviceOrientation();

  // ---- swipe to the product page ----
  // The current ad's swipe configuration (made once per ad), or null.
  std::shared_ptr<DVASwipeToViewControllerConfigurations> swipeToViewControllerConfigurations() override;
  // Samples the ad's geometry for its creative at the core page's interval.
  void scheduleSwipeToViewControllerChecker();
  void unscheduleSwipeToViewControllerChecker();
  const std::shared_ptr<DVAScheduler>& swipeToViewControllerChecker() const { return swipeToViewControllerChecker_; }
  // One sample: "onAdVisible" with the geometry when it changed.
  void canEnableSwipeToViewController();
  const std::optional<foundation::Dictionary>& savedParamsForCheckingSwipeToViewController() const {
    return savedParamsForCheckingSwipeToViewController_;
  }
  void enableSwipeToViewController() override;
  void disableSwipeToViewController() override;
  bool swipeToViewControllerEnabled() const { return swipeToViewControllerEnabled_; }
  void setUpAnimationController();
  void handlePanGesture(uikit::PanGestureRecognizer& recognizer);
  void loadStoreProductViewController();
  // `point` in `view`'s coordinates.
  bool shouldProcessTouchInView(uikit::Point point, uikit::View* view);
  uikit::PanGestureRecognizer* swipeGestureRecognizer() const { return swipeGestureRecognizer_.get(); }
  const std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation>& animation() const { return animation_; }
  const std::shared_ptr<DVAPercentDrivenUserInteractionAnimationController>& animationController() const {
    return animationController_;
  }
  const std::shared_ptr<DVAStoreProductViewController>& swipeableStoreProductViewController() const {
    return swipeableStoreProductViewController_;
  }
  bool isSwipePresentationUnderWay() const { return strongSlotForSwipeToViewController_ != nullptr; }
  void animationControllerDidFinishAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) override;
  void animationControllerDidCancelAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) override;
  void productViewControllerDidFinish(DVAStoreProductViewController& controller) override;

  // ---- bounds ----
  double fetchTimeoutSeconds() const;
  double renderTimeoutSeconds() const;

private:
  DVASlot(uikit::Rect frame, DVASlotEnvironment environment);
  void setUp();
  void setState(long state);
  void armLoadWatchdog(double seconds);
  void cancelLoadWatchdog();
  void loadWatchdogFired();
  std::unique_ptr<DVASlotTimer> makeTimer(double seconds, std::function<void()> fire);
  // Main thread: what this request's parameters are built from (all but the request ID).
  std::shared_ptr<const DVASlotRequestInput> gatherRequestInput();
  std::shared_ptr<DVASDKCoreController> coreController() const;
  void sendRadiviVazuReport(const foundation::Dictionary& report);
  DVAApplication& application() const;
  void trackURLs(const std::set<std::string>& urls);

  DVASlotEnvironment env_;
  long state_ = kDVASlotStateReset;
  bool slotHasAttemptedAnAdRequestAtLeastOnce_ = false;
  const void* placement_ = nullptr;
  bool viewHasMadeImpression_ = false;
  long LTRIdentifier_ = 0;
  std::string adResponseKey_, netWorkLatencyKey_, adRenderingKey_, totalTimeKey_;
  bool hasAutoRefreshed_ = false;
  bool reloadable_ = false;
  bool manualImpressionsEnabled_ = false;
  bool calledLoadAndDisplayRequest_ = false;
  std::shared_ptr<DVAAd> pendingCustomRenderingAd_;
  std::weak_ptr<DVASlotDelegate> slotDelegate_;
  std::weak_ptr<DVASlotAdLoadDelegate> adLoadDelegate_;
  std::weak_ptr<DVASlotAdEventDelegate> adEventDelegate_;
  std::weak_ptr<DVASlotAdResponseDelegate> adResponseDelegate_;
  std::weak_ptr<DVASlotAdKeyDelegate> adKeyDelegate_;
  std::string adUnitID_;
  std::shared_ptr<DVAAd> ad_;
  DVAAdType adType_;
  std::unique_ptr<DVARequest> loadingRequest_;
  std::optional<std::uint64_t> timeLastLoaded_;
  std::unique_ptr<DVAAdView> adView_;
  std::unique_ptr<DVASlotStatistics> slotStats_;
  std::shared_ptr<DVABannerAdViewDelegate> adViewDelegate_;
  // False while an ad's own delegate (setAdViewDelegate) serves the ad view.
  bool hasOwnAdViewDelegate_ = true;
  std::shared_ptr<DVAAd> loadingAd_;
  std::shared_ptr<DVAAdFetcher> adFetcher_;
  std::optional<foundation::Dictionary> applicationStatistics_;
  std::set<std::shared_ptr<DVAStatisticDictionary>> pendingAdStatistics_;
  std::unique_ptr<DVASlotTimer> reloadTimer_;
  double reloadInterval_ = 60.0;
  mutable std::mutex requestIDLock_;  // requestID_ and requestInput_ are read on the controller's queue
  std::string requestID_;
  std::shared_ptr<const DVASlotRequestInput> requestInput_;
  std::shared_ptr<DVACorrelator> correlator_;
  std::unique_ptr<DVARequest> nextRequest_;
  uikit::Size newAdSize_{0, 0};
  // Why the reload timer must stay off for now.
  bool appInactive_ = false;
  int fullScreenAds_ = 0;
  // A refresh is due but held back by the above; traced once as "refresh_paused", then once as
  // "refresh_resumed" when the timer runs again.
  bool refreshPaused_ = false;
  void setRefreshPaused(bool paused);
  std::unique_ptr<DVASlotTimer> loadWatchdog_;
  std::vector<foundation::ObserverToken> observers_;
  std::weak_ptr<DVAIntermission> intermission_;
  bool sendRadiviVazuMessagesToAdView_ = false;
  std::uint64_t radiviVazuID_ = 0;
  std::shared_ptr<DVARadiviVazuMonitor> radiviVazuMonitor_;
  // swipe to the product page
  void postSwipeEvent(const std::string& name);
  std::shared_ptr<DVASwipeToViewControllerConfigurations> swipeConfiguration_;
  const DVAAd* swipeConfigurationAd_ = nullptr;
  std::shared_ptr<DVAScheduler> swipeToViewControllerChecker_;
  std::int64_t swipeToViewControllerCheckerTaskID_ = 0;
  std::optional<foundation::Dictionary> savedParamsForCheckingSwipeToViewController_;
  bool swipeToViewControllerEnabled_ = false;
  bool swipeToViewControllerAnimationControllerInitialized_ = false;
  std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> animation_;
  std::shared_ptr<DVAPercentDrivenUserInteractionAnimationController> animationController_;
  std::unique_ptr<uikit::PanGestureRecognizer> swipeGestureRecognizer_;
  uikit::View* swipeGestureView_ = nullptr;
  std::shared_ptr<DVAStoreProductViewController> swipeableStoreProductViewController_;
  std::shared_ptr<DVASlot> strongSlotForSwipeToViewController_;
  uikit::View* radiviVazuMonitoredView_ = nullptr;
  std::weak_ptr<const void> radiviVazuMonitoredViewAlive_;
  std::shared_ptr<DVASDKCoreWebView> SDKCoreWebView_;
  std::unique_ptr<DVASlotMediationExtension> mediation_;
  std::shared_ptr<uikit::View> mediatedAdView_;
  uikit::Rect usableInterfaceFrame_, creativeWebViewFrame_, creativeAdFrame_;
  bool listeningToOrientation_ = false;
  foundation::ObserverToken statusBarObserver_ = 0;
  foundation::ObserverToken creativeOrientationObserver_ = 0;
};

}  // namespace brimvale::ads
