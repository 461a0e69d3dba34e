#pragma once
// One ad placement's engine: a banner view or an interstitial owns one slot, which drives one
// request at a time from the publisher's DVARequest through the core page and the fetcher to a
// creative in its DVAAdView, and forwards the creative's events to its delegates. Its parts
// (reload policy, recorder, click-URL policy, request parameters, MRAID, visibility reporting,
// swipe) have files of their own. Main thread only, except requestParameters() and
// setRequestID() (the core controller's request queue). Make with DVASlot::make().
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/render/DVAAdView.h"
#include "ads/render/DVARenderSlot.h"
#include "ads/request/DVAAdFetcher.h"
#include "ads/request/DVACorrelator.h"
#include "ads/request/DVAMediationHooks.h"
#include "ads/request/DVASlotDelegate.h"
#include "ads/request/DVASlotEnvironment.h"
#include "ads/request/DVASlotMRAID.h"
#include "ads/request/DVASlotRadiviVazu.h"
#include "ads/request/DVASlotRecorder.h"
#include "ads/request/DVASlotRequestParameters.h"
#include "ads/request/DVASlotReloadPolicy.h"
#include "ads/request/DVASlotSwipeToViewController.h"

namespace brimvale::ads {

class DVAAdView;
class DVABannerAdViewDelegate;
class DVAIntermission;

class DVASlot : public DVASDKCoreControllerDelegate,
                public DVAAdFetcherDelegate,
                public DVASlotState,
                public DVARenderSlot,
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
  std::string adUnitID() const override { return adUnitID_; }  // empty when none is set
  void setAdUnitID(std::string adUnitID);
  // How the ad trace names the slot: "interstitial" or "banner", or the name its owner set.
  std::string adTraceFormat() const override;
  void setAdTraceFormat(std::optional<std::string> format) { adTraceFormat_ = std::move(format); }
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
  double reloadInterval() const { return reload_->interval(); }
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
  DVAAdView* adView() const override { return adView_.get(); }  // null after invalidate()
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
  std::optional<std::uint64_t> timeLastLoaded() const { return timeLastLoaded_; }
  DVASlotStatistics& slotStats() { return *slotStats_; }
  bool viewHasMadeImpression() const { return viewHasMadeImpression_; }
  void setViewHasMadeImpression(bool made) { viewHasMadeImpression_ = made; }
  bool isReloadTimerArmed() const { return reload_->isArmed(); }
  const void* placement() const override { return placement_; }
  // The screen takeover under way (held by its participants), or null.
  std::shared_ptr<DVAIntermission> intermission() const override { return intermission_.lock(); }
  void setIntermission(std::weak_ptr<DVAIntermission> intermission) override { intermission_ = std::move(intermission); }
  // The services the slot works with (its environment's, else the process's own).
  std::shared_ptr<DVASDKCoreController> coreController() const;
  DVAApplication& application() const;
  // Milliseconds of the slot's clock (the absolute clock unless the environment gives one).
  std::uint64_t currentTimeMilliseconds() const;
  // ---- the slot's parts ----
  // Its timing keys, request statistics and the ad statistics waiting to be sent.
  const DVASlotRecorder& recorder() const { return recorder_; }
  DVASlotMRAID& mraid() { return *mraid_; }
  DVASlotRadiviVazu& radiviVazu() { return *radiviVazu_; }
  DVASlotSwipeToViewController& swipe() { return *swipe_; }
  // Shared by the ad requests of one page of ads; null when the slot has none.
  const std::shared_ptr<DVACorrelator>& correlator() const { return correlator_; }
  void setCorrelator(std::shared_ptr<DVACorrelator> correlator) { correlator_ = std::move(correlator); }

  // ---- loading ----
  void loadRequest(const DVARequest* request);  // null loads a fresh empty request
  void loadNextRequestWithAutoRefresh(bool autoRefresh);
  bool shouldMakeRequest(const DVARequest* request);
  void cancelLoad();
  void cancelPendingActions();
  void cancelPendingAndFutureActions();
  void resetRequestState();
  void mediatedAdNetworkAutoRefreshed() { hasAutoRefreshed_ = true; }

  // ---- DVASDKCoreControllerDelegate ----
  // Built from what the slot gathered on the main thread when it asked for the ad.
  std::optional<foundation::Dictionary> requestParameters() override;
  long requestedAdType() override;
  void setRequestID(const std::string& requestID) override;
  long LTRIdentifier() override { return recorder_.identifier(); }
  void loadAdURLWithParameters(const DVANotificationParameters& parameters) override;
  void loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) override;
  void invalidJavaScriptRequest() override;
  void failedJavaScriptFile() override;
  void adRequestDidFailWithError(const DVARequestError& error) override;
  // ---- DVAAdFetcherDelegate ----
  void adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) override;
  void adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad,
                                                      const DVARequestError& error, long responseCode) override;
  // ---- state transitions (and DVASlotState) ----
  bool isMediating() const override;  // the current ad is a mediation response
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
  void didFailToReceiveAdWithErrorShouldCancelPendingActions(const std::optional<DVARequestError>& error,
                                                             bool cancelPendingActions);  // no error: code 11

  // ---- responses ----
  void processAdResponse(const std::shared_ptr<DVAAd>& ad);
  void processStandardAdResponse(const std::shared_ptr<DVAAd>& ad);
  void processCustomRenderingAdResponse(const std::shared_ptr<DVAAd>& ad);
  // Through the mediation side; without one installed the load fails with the adapter error.
  void processMediationAdResponse(const std::shared_ptr<DVAAd>& ad);
  void finishedLoadingAdResponse(const std::shared_ptr<DVAAd>& ad);
  void setViewForAdUsingView(uikit::View* view);
  void setMediatedAdView(std::shared_ptr<uikit::View> view);  // kept while it is on show
  void setNewAdSize(uikit::Size size) { newAdSize_ = size; }
  DVASlotMediationExtension* mediation() const { return mediation_.get(); }  // null: not installed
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

  // ---- tracking, purchases, clicks, app events, audio and size ----
  void pingClickURLs() override;
  void pingImpressionURLs();
  void pingManualTrackingURLs();
  bool isMRAIDEnabled() const override;
  // Purchases: the built-in flow when it is switched on, else the owner's delegate, else nobody.
  std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate() const;
  void didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) override;
  // The URL a click opens: ad-server URLs carrying "ai" get the run-time parameter appended.
  std::string gestureClickURLWithURL(const std::string& url) override;
  bool isDeviriAdURL(const std::string& url) const;
  bool hasPlacement() const override { return placement_ != nullptr; }
  void didReceiveAppEventWithInfo(const std::string& name, const std::optional<std::string>& info) override;
  bool shouldChangeAudioSessionCategoryTo(const std::string& category) override;
  void postVolumeNotification();
  void updateContentSize(uikit::Size size);

  // ---- visibility reporting, MRAID and swipe (the parts above do the work) ----
  void finishRadiviVazuReporting() { radiviVazu_->finishRadiviVazuReporting(); }
  void bannerDidMoveToWindow(GtkWindow* window) { radiviVazu_->bannerDidMoveToWindow(window); }
  void interstitialViewWillAppear() override { radiviVazu_->interstitialViewWillAppear(); }
  void interstitialViewWillDisappear() override { radiviVazu_->interstitialViewWillDisappear(); }
  void MRAIDAdDidLoad() override { mraid_->MRAIDAdDidLoad(); }
  std::shared_ptr<DVASwipeToViewControllerConfigurations> swipeToViewControllerConfigurations() override;
  void enableSwipeToViewController() override { swipe_->enableSwipeToViewController(); }
  void disableSwipeToViewController() override { swipe_->disableSwipeToViewController(); }
  // Bounds on fetching and rendering (flags, seconds).
  double fetchTimeoutSeconds() const;
  double renderTimeoutSeconds() const;

private:
  DVASlot(uikit::Rect frame, DVASlotEnvironment environment);
  void setUp();
  void setState(long state);
  void armLoadWatchdog(double seconds);
  void cancelLoadWatchdog();
  void loadWatchdogFired();
  // Main thread: what this request's parameters are built from (all but the request ID).
  std::shared_ptr<const DVASlotRequestInput> gatherRequestInput();
  void trackURLs(const std::set<std::string>& urls);

  DVASlotEnvironment env_;
  long state_ = kDVASlotStateReset;
  // The slot has raised the MRAID interceptor's counter for its request and not lowered it yet.
  bool holdsMRAIDInterceptor_ = false;
  bool slotHasAttemptedAnAdRequestAtLeastOnce_ = false;
  const void* placement_ = nullptr;
  bool viewHasMadeImpression_ = false;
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
  std::optional<std::string> adTraceFormat_;  // set by the native-ads page: "native"
  std::shared_ptr<DVAAd> ad_;
  DVAAdType adType_;
  std::unique_ptr<DVARequest> loadingRequest_;
  std::optional<std::uint64_t> timeLastLoaded_;
  std::unique_ptr<DVAAdView> adView_;
  std::unique_ptr<DVASlotStatistics> slotStats_;
  DVASlotRecorder recorder_;
  std::shared_ptr<DVABannerAdViewDelegate> adViewDelegate_;
  // False while an ad's own delegate (setAdViewDelegate) serves the ad view.
  bool hasOwnAdViewDelegate_ = true;
  std::shared_ptr<DVAAd> loadingAd_;
  std::shared_ptr<DVAAdFetcher> adFetcher_;
  // What the HTTP client counts the ad URL's requests under (HttpRequest::guestPage).
  const std::uint64_t guestPage_ = DVAAdView::newGuestPage();
  DVASlotRequestSnapshot request_;  // read on the core controller's request queue
  std::shared_ptr<DVACorrelator> correlator_;
  std::unique_ptr<DVARequest> nextRequest_;
  // A load asked for while the application was in the background, made once it is active again
  // (whether it was an automatic refresh).
  std::optional<bool> loadWhenActive_;
  uikit::Size newAdSize_{0, 0};
  std::unique_ptr<DVASlotTimer> loadWatchdog_;
  std::vector<foundation::ObserverToken> observers_;
  std::weak_ptr<DVAIntermission> intermission_;
  std::unique_ptr<DVASlotMediationExtension> mediation_;
  std::shared_ptr<uikit::View> mediatedAdView_;
  std::unique_ptr<DVASlotReloadPolicy> reload_;
  std::unique_ptr<DVASlotRadiviVazu> radiviVazu_;
  std::unique_ptr<DVASlotMRAID> mraid_;
  std::unique_ptr<DVASlotSwipeToViewController> swipe_;
};

}  // namespace brimvale::ads
