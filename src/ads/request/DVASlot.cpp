/*
 * Takes an ad slot from a load request to a shown ad or a reported error. A load copies the
 * request, passes the checks, cancels what was in flight and lets the core controller build the ad
 * URL; loadAdURLWithParameters receives the answer and passes an ad to loadAdHeaders, whose
 * fetcher brings in the content. Progress is recorded through setState, which also holds the MRAID
 * interceptor and runs the watchdog over fetching and rendering. Most failures meet in
 * didFailToReceiveAdWithErrorShouldCancelPendingActions. The slot lives on the main thread, and
 * its timers and observers hold it weakly, so a late callback finds nothing to act on.
 */
#include "ads/request/DVASlot.h"

#include <cstdio>
#include <mutex>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVAOrientation.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/request/DVAAdNetworkJavaScriptHook.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVAEarlyActivities.h"
#include "ads/request/DVAMobileAds.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVASlotRequestParameters.h"
#include "dispatch/Dispatch.h"
#include "foundation/Lookup.h"
#include "foundation/Text.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {

// Shared by all slots of the process, so the test-ad hint is considered once, at the first load
// that gets that far. A device already listed in testDevices uses up that one chance too.
std::once_flag gTestAdHintOnce;

// Every public ad class works through a slot, so a program that uses one has its start-up steps
// known from the moment it is loaded: whichever trigger comes first runs them, no call needed.
const bool gEarlyActivitiesKnown = (DVAInstallEarlyActivities(), true);

}  // namespace

std::shared_ptr<DVASlot> DVASlot::make(uikit::Rect frame, DVASlotEnvironment environment) {
  DVAApplication::initializeSlotClass();
  std::shared_ptr<DVASlot> slot(new DVASlot(frame, std::move(environment)));
  // setUp cannot be folded into the constructor: it hands out weak_from_this(), which is empty
  // until a shared_ptr owns the slot.
  slot->setUp();
  return slot;
}

DVASlot::DVASlot(uikit::Rect frame, DVASlotEnvironment environment)
    : env_(std::move(environment)), adType_(DVAAdType::interstitialAdType()) {
  // The defaults are filled in first because the members built below read them: the statistics and
  // the reload policy use flagDefaults and timerMaker, the helpers use center. application and
  // coreController may stay null; their accessors choose the shared instance on each call.
  if (!env_.center) env_.center = &foundation::NotificationCenter::defaultCenter();
  if (!env_.flagDefaults) env_.flagDefaults = &foundation::UserDefaults::standard();
  if (!env_.timerMaker) env_.timerMaker = DVAMakeMainLoopSlotTimer;
  adView_ = DVAAdView::initWithFrame(frame, env_.webViewFactory);
  DVALTR::sharedInstance().recordTimestampForLabel("native:view_create");
  slotStats_ = std::make_unique<DVASlotStatistics>(*env_.flagDefaults);
  reload_ = std::make_unique<DVASlotReloadPolicy>(
      env_.timerMaker,
      [this] {
        // The weak pointer is taken when the timer fires, not here, where it would still be empty.
        // Once destruction has begun the lock fails and no reload starts.
        if (auto slot = weak_from_this().lock()) slot->reloadCurrentRequest();
      },
      [this](bool paused, const std::string& reason) {
        if (!DVAAdTraceEnabled()) return;
        if (paused) {
          DVAAdTraceRecord(adTraceFormat(), adUnitID(), "refresh_paused", {{"reason", foundation::Value(reason)}});
        } else {
          DVAAdTraceRecord(adTraceFormat(), adUnitID(), "refresh_resumed");
        }
      });
  radiviVazu_ = std::make_unique<DVASlotRadiviVazu>(*this, *env_.center);
  mraid_ = std::make_unique<DVASlotMRAID>(*this, *env_.center);
  swipe_ = std::make_unique<DVASlotSwipeToViewController>(*this, env_.productSheetFactory);
}

// Replaces the object that handles the ad view's events; null is ignored, so a delegate once set
// is not lost this way. hasOwnAdViewDelegate_ goes false on every replacement, which tells
// loadAdHeaders to put the standard handling back for the next ad without network script.
void DVASlot::setAdViewDelegate(std::shared_ptr<DVABannerAdViewDelegate> delegate) {
  if (!delegate) return;
  if (adViewDelegate_) {
    // The click protection setting moves to the new delegate. loadAdURLWithParameters sets it
    // before loadAdHeaders may swap delegates, so without this copy the server's choice would be
    // lost with the old one.
    delegate->opener()->setAutoClickProtectionEnabled(adViewDelegate_->opener()->autoClickProtectionEnabled());
  }
  adViewDelegate_ = std::move(delegate);
  hasOwnAdViewDelegate_ = false;
  if (adView_) adView_->setDelegate(adViewDelegate_);
}

void DVASlot::setUp() {
  adViewDelegate_ = DVABannerAdViewDelegate::initWithSlot(weak_from_this());
  adView_->setDelegate(adViewDelegate_);
  adView_->radiviVazuReporter().setObserver(radiviVazu_->sharedHandle());
  radiviVazu_->setRadiviVazuMonitoredView(adView_.get());
  // The observers capture this weak pointer, so the notification centre does not keep the slot
  // alive. The lock happens after the hop to the main thread, which covers a slot that goes away
  // in between.
  std::weak_ptr<DVASlot> weak = weak_from_this();
  // Each from the sender that posts it and nobody else (a page's message may carry any name).
  auto observe = [&](const char* name, void (DVASlot::*handler)(), foundation::SenderFilter accepts) {
    observers_.push_back(env_.center->addObserverForSenders(
        name,
        [weak, handler](const foundation::Notification&) {
          // Notifications may be posted from any thread; the slot lives on the main thread.
          DVARunOnMainThread([weak, handler] {
            if (auto slot = weak.lock()) ((*slot).*handler)();
          });
        },
        std::move(accepts)));
  };
  auto from = [](const void* expected) { return [expected](const void* sender) { return sender == expected; }; };
  observe(uikit::kApplicationWillResignActiveNotification, &DVASlot::appWillBecomeInactive,
          from(foundation::applicationSender()));
  observe(uikit::kApplicationDidBecomeActiveNotification, &DVASlot::appDidBecomeActive,
          from(foundation::applicationSender()));
  // Full-screen notifications are accepted by a predicate rather than by one fixed address, unlike
  // the application and volume notifications around them.
  observe(kAdModalViewControllerWillPresentFullScreen, &DVASlot::adWillPresentFullScreen,
          DVAIsFullScreenNotificationSender);
  observe(kAdModalViewControllerDidDismissFullScreen, &DVASlot::adDidRelinquishFullScreen,
          DVAIsFullScreenNotificationSender);
  observe(kDVAMobileAdsApplicationVolumeDidChangeNotification, &DVASlot::postVolumeNotification,
          from(&DVAMobileAds::sharedInstance()));
  // Mediation is optional: without an installed hook mediation_ stays unset, which is why its
  // users test it before each call.
  if (auto make = DVAInstalledMediationHooks().makeSlotExtension) mediation_ = make(weak_from_this());
}

DVASlot::~DVASlot() {
  mraid_->MRAIDAdDidUnload();
  // Destruction does not pass through setState, so a raise of the interceptor's counter that is
  // still held has to be lowered by hand here, or the count would stay one too high for the rest
  // of the process.
  if (holdsMRAIDInterceptor_) DVAMRAIDInterceptor::disableCanInitWithRequest();
  if (adFetcher_) adFetcher_->cancel();
  for (auto token : observers_) env_.center->removeObserver(token);
  reload_->deactivate();
  loadWatchdog_.reset();
  if (adView_) {
    // The view is cut off from the delegate before it leaves its parent, so that nothing it
    // reports on the way out reaches a slot that is half gone.
    adView_->setDelegate({});
    adView_->removeFromSuperview();
  }
  recorder_.returnPendingAdStatistics(application());
}

std::uint64_t DVASlot::currentTimeMilliseconds() const {
  return env_.clock ? env_.clock() : DVAAbsoluteTime::absoluteTimeInMilliseconds();
}

DVAApplication& DVASlot::application() const {
  return env_.application ? *env_.application : DVAApplication::sharedInstance();
}

std::shared_ptr<DVASDKCoreController> DVASlot::coreController() const {
  return env_.coreController ? env_.coreController : DVASDKCoreController::sharedPointer();
}

std::string DVASlot::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("<DVASlot: ") + address + ">\nad unit ID:" + adUnitID_;
}

std::string DVASlot::adTraceFormat() const {
  if (adTraceFormat_) return *adTraceFormat_;
  return adType_.isInterstitial() ? "interstitial" : "banner";
}

bool DVASlot::isMakingRequest() const {
  // This leans on the numeric order of the state constants: a state added between these two counts
  // as a request in progress, and moving either of them changes what shouldMakeRequest refuses.
  return state_ >= kDVASlotStateRequestingAdURL && state_ <= kDVASlotStateRendering;
}

std::string DVASlot::requestID() const { return request_.requestID(); }

std::shared_ptr<DVAAdViewDelegate> DVASlot::slotAdViewDelegate() const { return adViewDelegate_; }

// Ends the slot for good: adView_ is null afterwards, so code that can run later has to test it,
// and the state can no longer change.
void DVASlot::invalidate() {
  // The monitor holds the slot until reporting ends; an invalidated slot reports nothing more.
  finishRadiviVazuReporting();
  radiviVazu_->setRadiviVazuMonitoredView(nullptr);
  adViewDelegate_.reset();
  if (adView_) {
    adView_->setDelegate({});
    adView_->removeFromSuperview();
    adView_.reset();
  }
  invalidateState();
}

void DVASlot::setAdUnitID(std::string adUnitID) {
  adUnitID_ = std::move(adUnitID);
  // The statistics are kept under the ad unit, so their identifier has to change together with
  // adUnitID_.
  slotStats_->setIdentifier(adUnitID_);
}

void DVASlot::setAdTypeAndReloadRequest(const DVAAdType& adType, bool reload) {
  if (adType_.isEqual(adType)) return;
  adType_ = adType;
  // While newAdSize_ still has its default value no banner response has set a size, so the view is
  // hidden until the reload brings something for the new type.
  if (newAdSize_ == uikit::Size{} && reload && adView_) adView_->setHidden(true);
  // A mediated network that follows the new size itself keeps its ad: no reload.
  if (isMediating() && changeAdTypeTo(adType)) return;
  // The null view tells the delegate that the present ad no longer stands for this slot.
  if (auto delegate = slotDelegate()) delegate->slotDidReceiveAdView(*this, nullptr);
  if (reload) {
    // A running request has to be cancelled first; otherwise shouldMakeRequest would refuse the
    // new load unless the delegate allowed it to preempt. A slot that has never tried to load just
    // keeps the new type for its first request.
    if (isMakingRequest()) cancelPendingActions();
    if (slotHasAttemptedAnAdRequestAtLeastOnce_) loadNextRequestWithAutoRefresh(false);
  }
}

// ---- state ----

void DVASlot::setState(long state) {
  // Invalidated is final: later resets, failures and loads leave it as it is. Setting the present
  // state again is also a no-op, so a second Fetching in a row does not restart the watchdog.
  if (state == state_ || state_ == kDVASlotStateInvalidated) return;
  // The MRAID script is served from the start of each request until it succeeds or fails, or the
  // slot is invalidated or goes: the slot raises the interceptor's counter at most once and
  // lowers it once for each raise, however the request went (a cancelled one is still in force
  // for the next).
  bool holdsInterceptor = holdsMRAIDInterceptor_;
  // Example: Reset to RequestingAdURL raises the counter; a cancel goes back to Reset and keeps
  // the hold; the next RequestingAdURL finds it already held and does not raise again; ValidAd
  // then lowers it once.
  if (state == kDVASlotStateRequestingAdURL && state_ == kDVASlotStateReset) {
    holdsInterceptor = true;
  } else if (state == kDVASlotStateCoreFailed || state == kDVASlotStateValidAd || state == kDVASlotStateInvalidAd ||
             state == kDVASlotStateInvalidated) {
    holdsInterceptor = false;
  }
  if (holdsInterceptor != holdsMRAIDInterceptor_) {
    holdsMRAIDInterceptor_ = holdsInterceptor;
    if (holdsInterceptor)
      DVAMRAIDInterceptor::enableCanInitWithRequest();
    else
      DVAMRAIDInterceptor::disableCanInitWithRequest();
  }
  state_ = state;
  // Fetching and rendering are bounded; every other state ends the watchdog.
  if (state == kDVASlotStateFetching) {
    armLoadWatchdog(fetchTimeoutSeconds());
  } else if (state == kDVASlotStateRendering) {
    armLoadWatchdog(renderTimeoutSeconds());
  } else {
    cancelLoadWatchdog();
  }
}

void DVASlot::resetState() { setState(kDVASlotStateReset); }
void DVASlot::invalidateState() { setState(kDVASlotStateInvalidated); }

void DVASlot::didFailToRetrieveSDKCoreWithError(const DVARequestError& error) {
  // A missing core script is no invalid ad: this path skips didReceiveInvalidAd, so the recorder
  // is not told of a bad ad and the state says CoreFailed instead.
  setState(kDVASlotStateCoreFailed);
  adFailedToReceiveContentWithError(error);
}

void DVASlot::willRequestAdURL() {
  setState(kDVASlotStateRequestingAdURL);
  // The application's statistics are taken once per request here and kept in the recorder, where
  // gatherRequestInput picks them up.
  recorder_.setApplicationStatistics(application().nextRequestStatisticsDictionaryForSlot(*this));
}

void DVASlot::didReceiveAdURL() { setState(kDVASlotStateReceivedAdURL); }

void DVASlot::willFetchAdContent() {
  setState(kDVASlotStateFetching);
  // loadAdHeaders calls this before it tests its ad for null, so the recorder can be given a null
  // ad here.
  recorder_.stampFetch(loadingAd_.get(), currentTimeMilliseconds(), adUnitID_);
}

void DVASlot::willProcessMediationResponse() {
  // The state change may arm the fetch watchdog, so the cancel must come after it. The state then
  // stays Fetching, and setting it again does not arm the watchdog anew.
  setState(kDVASlotStateFetching);
  // Each network of the waterfall has its own time-out; the fetch bound no longer applies.
  cancelLoadWatchdog();
  recorder_.stampMediation(loadingAd_.get());
}

void DVASlot::willStartAdRendering() { setState(kDVASlotStateRendering); }

void DVASlot::didReceiveValidAd() {
  recorder_.adBecameValid();
  setState(kDVASlotStateValidAd);
}

void DVASlot::didReceiveInvalidAd() {
  recorder_.adBecameInvalid(application());
  setState(kDVASlotStateInvalidAd);
  loadingAd_.reset();
}

void DVASlot::didFetchAdContent() { recorder_.stampResponse(loadingAd_.get(), currentTimeMilliseconds(), application()); }

void DVASlot::didLoadAdHTMLInWebView() {
  // The local copy keeps the ad alive for the load stamp, whatever finishedLoadingAdResponse does
  // to loadingAd_.
  auto loaded = loadingAd_;
  finishedLoadingAdResponse(loaded);
  auto stamp = currentTimeMilliseconds();
  recorder_.stampLoad(loaded.get(), stamp);
  timeLastLoaded_ = stamp;
  postVolumeNotification();
}

void DVASlot::didMakeAdImpression() {
  recorder_.countImpression(application());
  pingImpressionURLs();
  viewHasMadeImpression_ = true;
  radiviVazu_->startRadiviVazuReportingIfEnabled();
  if (auto delegate = slotDelegate()) delegate->slotDidMakeAdImpression(*this);
}

// The click belongs to the ad on display, ad_, and not to loadingAd_, which may already be the
// next one.
void DVASlot::willLeaveAppDueToClick() { recorder_.stampLeaveAppDueToClick(ad_.get()); }

void DVASlot::didFailToReceiveAdWithErrorShouldCancelPendingActions(const std::optional<DVARequestError>& error,
                                                                    bool cancelPendingActions) {
  // "this->" is needed because the parameter hides the method of the same name. The error goes out
  // last, after the state has left the in-progress range, so a delegate that answers it with a new
  // load is not turned away as busy.
  if (cancelPendingActions) this->cancelPendingActions();
  didReceiveInvalidAd();
  adFailedToReceiveContentWithError(error.value_or(DVARequestError::errorWithCode(kDVAErrorInternalError)));
}

// ---- bounds on fetching and rendering ----

double DVASlot::fetchTimeoutSeconds() const {
  // The flag is read anew whenever the watchdog is armed, so a changed value applies from the next
  // fetch on. The limits bound a pushed value, and the default stands in when there is none.
  return DVAFlagStore(*env_.flagDefaults).interval("slot_fetch_timeout", kDVASlotDefaultFetchTimeoutSeconds, kDVAPushedTimeoutLimits);
}

double DVASlot::renderTimeoutSeconds() const {
  return DVAFlagStore(*env_.flagDefaults).interval("slot_render_timeout", kDVASlotDefaultRenderTimeoutSeconds, kDVAPushedTimeoutLimits);
}

void DVASlot::armLoadWatchdog(double seconds) {
  // The old timer goes first, so a slot has at most one watchdog: moving from Fetching to
  // Rendering starts the render bound afresh instead of adding to what was left of the fetch
  // bound.
  cancelLoadWatchdog();
  std::weak_ptr<DVASlot> weak = weak_from_this();
  loadWatchdog_ = env_.timerMaker(seconds, [weak] {
    if (auto slot = weak.lock()) slot->loadWatchdogFired();
  });
}

void DVASlot::cancelLoadWatchdog() {
  if (loadWatchdog_) loadWatchdog_->invalidate();
  loadWatchdog_.reset();
}

void DVASlot::loadWatchdogFired() {
  // A timer that fires after the load has moved on must not fail an ad that arrived in time.
  if (state_ != kDVASlotStateFetching && state_ != kDVASlotStateRendering) return;
  DVALog("Ad load timed out in state " + std::to_string(state_) + ".");
  if (adFetcher_) adFetcher_->cancel();
  // With adFetcher_ empty, a late answer from the cancelled fetcher fails the identity test in the
  // fetcher callbacks and is dropped.
  adFetcher_.reset();
  // The ad view's delegate may know better why nothing was drawn in time.
  std::optional<DVARequestError> error;
  // The delegate is asked while the state is still Rendering and before the page is stopped; the
  // failure call below changes the state.
  if (state_ == kDVASlotStateRendering && adViewDelegate_) error = adViewDelegate_->errorForRenderTimeout();
  if (state_ == kDVASlotStateRendering && adView_) adView_->stopLoading();
  didFailToReceiveAdWithErrorShouldCancelPendingActions(
      error.value_or(DVARequestError::errorWithCode(kDVAErrorTimeout, loadingRequest_.get())), false);
}

// ---- loading ----

void DVASlot::loadRequest(const DVARequest* request) {
  // The copy lets the caller change or free its request afterwards. A null request loads a default
  // one. nextRequest_ is kept after the load, so later refreshes repeat it.
  nextRequest_ = request ? request->copy() : std::make_unique<DVARequest>();
  loadNextRequestWithAutoRefresh(false);
}

// Decides whether a load may start. A refusal because the slot is busy, invalidated or on an
// unsupported system is silent; only a delegate's refusal is reported as an error.
bool DVASlot::shouldMakeRequest(const DVARequest* request) {
  auto delegate = slotDelegate();
  if (isMakingRequest()) {
    // No answer from the delegate means no here: a running request is preempted only on an
    // explicit true. The question below works the other way, and no answer lets the load go on.
    if (!delegate || !delegate->slotShouldPreemptInProgressRequest(*this).value_or(false)) return false;
  }
  if (delegate && request) {
    std::optional<DVARequestError> error;
    if (auto answer = delegate->slotShouldLoadRequestError(*this, *request, &error); answer && !*answer) {
      adFailedToReceiveContentWithError(error.value_or(DVARequestError::errorWithCode(kDVAErrorInvalidRequest, request)));
      return false;
    }
  }
  // Tested after the delegate calls, so a delegate that invalidates the slot while answering still
  // stops the load.
  if (state_ == kDVASlotStateInvalidated) return false;
  return DVADevice::sharedInstance().OSIsSupported();
}

void DVASlot::loadNextRequestWithAutoRefresh(bool autoRefresh) {
  if (auto keys = adKeyDelegate()) keys->cacheViewHierarchyInformationForSlot(*this);
  DVADevice::sharedInstance().updateDynamicParameters();
  recorder_.requestWillStart();
  // Set before the checks, so a refused or postponed load counts as an attempt and a later change
  // of ad type may load again.
  slotHasAttemptedAnAdRequestAtLeastOnce_ = true;
  if (!nextRequest_) nextRequest_ = std::make_unique<DVARequest>();
  if (!shouldMakeRequest(nextRequest_.get())) return;
  // Example while inactive: a refresh leaves loadWhenActive_ true (true && true), a load asked for
  // by the program turns it false (true && false), and a further refresh keeps it false (false &&
  // true), so the load made on return counts as a requested one.
  if (!application().isAppActive()) {
    // A minimised window: the load is made once when the window comes back, not lost. It stays
    // an automatic refresh only when nothing else asked meanwhile.
    loadWhenActive_ = loadWhenActive_.value_or(true) && autoRefresh;
    return;
  }
  loadWhenActive_.reset();
  if (mediation_) mediation_->cancel();
  // cancelLoad brings the state back to Reset, and it has to run before willRequestAdURL: setState
  // raises the interceptor only on the step from Reset to RequestingAdURL.
  cancelLoad();
  willRequestAdURL();
  // The request in flight is a copy of its own, so a loadRequest that replaces nextRequest_
  // meanwhile does not alter what this load reports in its errors.
  loadingRequest_ = nextRequest_->copy();
  if (auto delegate = slotDelegate()) delegate->slotWillLoadAdWithRequest(*this, *loadingRequest_);
  hasAutoRefreshed_ = autoRefresh;

  std::call_once(gTestAdHintOnce, [this] {
    auto& device = DVADevice::sharedInstance();
    std::string id = device.isSimulator() ? kDVASimulatorID : device.deviceIdentifier();
    const auto& devices = loadingRequest_->testDevices();
    if (std::find(devices.begin(), devices.end(), id) != devices.end()) return;
    auto& logger = DVALogger::sharedInstance();
    if (device.isSimulator()) {
      logger.logPublicMessage("To get test ads on this device, call: request.testDevices = @[ kDVASimulatorID ];");
    } else if (!id.empty()) {
      logger.logPublicMessage("To get test ads on this device, call: request.testDevices = @[ @\"" + id + "\" ];");
    } else {
      logger.logPublicMessage(
          "Advertising tracking may be disabled. To get test ads on this device, enable advertising tracking.");
    }
  });

  // Two extras bypass the core controller: "_ad" carries a ready ad and goes straight to
  // loadAdHeaders, "_requestUrl" a page to show. Without either, or with a URL but no ad view, the
  // load takes the ordinary road below.
  if (auto extras = loadingRequest_->networkExtrasAdditionalParameters()) {
    std::uint64_t mask = 0;
    if (auto text = foundation::lookupAs<std::string>(*extras, "_orientation")) mask = DVAOrientationMaskFromLetter(*text);
    if (auto dictionary = foundation::lookupAs<foundation::Dictionary>(*extras, "_ad")) {
      std::shared_ptr<DVAAd> ad;
      if (adType_.isInterstitial()) {
        ad = std::make_shared<DVAInterstitialAd>(*dictionary);
      } else {
        ad = std::make_shared<DVABannerAd>(*dictionary);
      }
      if (mask) ad->setSupportedOrientations(mask);
      loadAdHeaders(ad, DVAAdHeadersFromExtras(*extras));
      return;
    }
    // A page to show as it is (the native-ads page): loaded straight into the ad view, bounded
    // like any rendering.
    if (const auto* url = foundation::lookupAs<std::string>(*extras, "_requestUrl"); url && adView_) {
      willStartAdRendering();
      if (adViewDelegate_) adViewDelegate_->willLoadNewAd();
      adView_->loadRequest(*url);
      return;
    }
  }

  // The input is set before the controller is asked, since requestParameters() answers from
  // request_. The result comes back later through loadAdURLWithParameters or one of the failure
  // methods after it.
  request_.setInput(gatherRequestInput());
  coreController()->buildAdURL(shared_from_this());
}

// Drops the running fetch and its ad but leaves the ad on display, the reload timer and mediation
// alone; cancelPendingActions covers the last two.
void DVASlot::cancelLoad() {
  if (adFetcher_) adFetcher_->cancel();
  adFetcher_.reset();
  loadingAd_.reset();
  resetState();
}

void DVASlot::cancelPendingActions() {
  loadWhenActive_.reset();
  if (mediation_) mediation_->cancel();
  deactivateReloadTimer();
  cancelLoad();
}

// After this the slot is finished: without a delegate, not reloadable and invalidated, it refuses
// every later load in shouldMakeRequest.
void DVASlot::cancelPendingAndFutureActions() {
  cancelPendingActions();
  slotDelegate_.reset();
  reloadable_ = false;
  deactivateReloadTimer();
  invalidateState();
}

void DVASlot::resetRequestState() {
  // The ad on display hears that it is unloaded while ad_ still owns it; releasing ad_ first would
  // leave no handler to tell.
  if (auto handler = ad_ ? ad_->MRAIDEventHandler() : nullptr) handler->MRAIDAdDidUnload();
  ad_.reset();
  resetState();
}

void DVASlot::loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) {
  if (adFetcher_) adFetcher_->cancel();
  adFetcher_.reset();
  // Going through Reset matters when the slot is already Fetching: the next step is then a real
  // change of state and arms a fresh watchdog. The interceptor's hold survives the detour.
  resetRequestState();
  loadingAd_ = ad;
  willFetchAdContent();
  if (!ad) {
    didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCode(kDVAErrorReceivedInvalidResponse, loadingRequest_.get()), false);
    return;
  }
  if (!hasOwnAdViewDelegate_ && !ad->hasAdNetworkJavaScript()) {
    // The last ad brought a delegate of its own: this one gets the standard handling again.
    setAdViewDelegate(DVABannerAdViewDelegate::initWithSlot(weak_from_this()));
    // This has to follow the setter, which clears the flag. The other way round, every later ad
    // would get a new delegate.
    hasOwnAdViewDelegate_ = true;
  }
  if (ad->hasAdNetworkJavaScript()) {
    // An installed loader takes over the whole load, so no fetcher is made for such an ad.
    if (auto load = DVAInstalledAdNetworkJavaScriptLoader()) {
      load(*this, ad);
      return;
    }
    // Ad-network script ads need the adapters library, which this build does not have.
    didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCode(kDVAErrorMediationAdapterError, loadingRequest_.get()), false);
    return;
  }
  // The cast tells ready banner ads from the plain DVAAd that loadAdURLWithParameters makes, whose
  // size and reload interval are not known before its response is fetched.
  if (!adType_.isInterstitial() && dynamic_cast<DVABannerAd*>(ad.get())) {
    newAdSize_ = ad->size().size;
    setReloadInterval(ad->reloadInterval());
  }
  adFetcher_ = std::make_shared<DVAAdFetcher>(env_.httpClient ? *env_.httpClient : network::HttpClient::shared());
  // The ad host chose the ad URL: unless it is the ad host's own, its lookup, connection and
  // cookies are a guest's, counted under this slot so that its hung lookups cost it its own turns.
  adFetcher_->adConnection().setGuest(true, guestPage_, DVAAdServerBaseURL());
  std::optional<DVARequestError> error;
  // The local pointer keeps the fetcher alive through its own call, even if an answer given during
  // that call makes the slot drop adFetcher_.
  auto fetcher = adFetcher_;
  fetcher->fetchRemainingContentForAdHeadersDelegateRequest(ad, headers, weak_from_this(), loadingRequest_.get(),
                                                            &error);
}

// ---- the core controller's answers ----

std::shared_ptr<const DVASlotRequestInput> DVASlot::gatherRequestInput() {
  // Collects what the ad URL is built from. Gathering has side effects: it collects the pending
  // statistics, clears calledLoadAndDisplayRequest_ and may store a fingerprint, so it should run
  // once per request.
  auto input = std::make_shared<DVASlotRequestInput>();
  input->requestParameters = loadingRequest_->parameters();
  if (correlator_) input->correlationID = correlator_->correlationID();
  input->applicationStatistics = recorder_.applicationStatistics();
  for (const auto& [key, values] : slotStats_->statistics()) {
    foundation::Array array(values.begin(), values.end());
    input->slotStatistics[key] = std::move(array);
  }
  input->mediationExtras = loadingRequest_->privateMediationExtras();
  input->pendingAdStatistics = recorder_.collectPendingAdStatistics(application());
  input->adUnitID = adUnitID_;
  input->adType = adType_;
  auto delegate = slotDelegate();
  if (!adType_.isInterstitial() && !DVAAdSizeIsFluid(adType_.adSize())) {
    if (delegate) input->validAdSizes = delegate->validAdSizes();
  }
  if (!adType_.isInterstitial()) {
    input->adViewFrame = adView_ ? adView_->frame() : uikit::Rect{};
    input->ownerFrame = delegate ? delegate->slotFrame() : std::nullopt;
    input->ownerBounds = delegate ? delegate->bounds() : std::nullopt;
  }
  if (delegate) input->adPosition = delegate->coordinatesOfContentInScreen();
  input->calledLoadAndDisplayRequest = calledLoadAndDisplayRequest_;
  // The flag describes one request only, so it is cleared as soon as it has been copied.
  calledLoadAndDisplayRequest_ = false;
  input->manualImpressionsEnabled = manualImpressionsEnabled_;
  input->hasInAppPurchaseDelegate = inAppPurchaseDelegate() != nullptr;
  DVAFlagStore flags(*env_.flagDefaults);
  input->useHTTPS = flags.boolean("use_https", true);
  // A fresh fingerprint is kept for the requests that find none.
  if (auto fresh = application().fingerprintWithServedPenaltyDeduction()) {
    // Stored before the move below gives the value away.
    flags.set("content_url_fingerprint", *fresh);
    input->contentFingerprint = std::move(fresh);
  } else {
    input->contentFingerprint = flags.string("content_url_fingerprint");
  }
  if (auto keys = adKeyDelegate()) input->viewHierarchy = keys->viewHierarchyInformationForSlot(*this);
  input->prefetchExperimentID = flags.string("prefetch_experiment_id");
  input->prefetchEnabled = flags.boolean("prefetch_enabled", false);
  input->crashReportingEnabled = DVACrashReporter::sharedInstance().reportingEnabled();
  return input;
}

std::optional<foundation::Dictionary> DVASlot::requestParameters() { return request_.parameters(); }

long DVASlot::requestedAdType() {
  auto delegate = slotDelegate();
  return delegate ? delegate->slotRequestedAdType() : 0;
}

void DVASlot::setRequestID(const std::string& requestID) { request_.setRequestID(requestID); }

void DVASlot::loadAdURLWithParameters(const DVANotificationParameters& parameters) {
  didReceiveAdURL();
  // The presence of the key is enough to fail the request; its value is not read.
  if (parameters.count("errors")) {
    didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCode(kDVAErrorInvalidRequest, loadingRequest_.get()), false);
    return;
  }
  const std::string* scenario = foundation::lookup(parameters, "request_scenario");
  recorder_.countRequestScenario(scenario ? *scenario : std::string(), application());
  const std::string* protection = foundation::lookup(parameters, "enable_auto_click_protection");
  // A missing parameter turns the protection off, so a setting from an earlier response does not
  // linger.
  if (adViewDelegate_) adViewDelegate_->setAutoClickProtectionEnabled(protection && foundation::text::boolValue(*protection));
  auto ad = std::make_shared<DVAAd>();
  if (const std::string* url = foundation::lookup(parameters, "url"); url && !url->empty()) ad->setAdURL(*url);
  loadAdHeaders(ad, std::nullopt);
}

void DVASlot::invalidJavaScriptRequest() {
  didFailToReceiveAdWithErrorShouldCancelPendingActions(
      DVARequestError::errorWithCode(kDVAErrorInvalidRequest, loadingRequest_.get()), false);
}

void DVASlot::failedJavaScriptFile() {
  didFailToRetrieveSDKCoreWithError(DVARequestError::errorWithCode(kDVAErrorNetworkError));
}

void DVASlot::adRequestDidFailWithError(const DVARequestError& error) {
  // Only the request still waiting for the page ends here; a later one has its own answer.
  if (state_ != kDVASlotStateRequestingAdURL) return;
  didFailToReceiveAdWithErrorShouldCancelPendingActions(error, false);
}

// ---- the fetcher's answers ----

void DVASlot::adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) {
  // Two guards against late answers: the fetcher must be the current one, and the slot must still
  // be fetching. An answer that arrives after a new load, a cancel or a time-out is dropped.
  if (adFetcher_.get() != &fetcher || state_ != kDVASlotStateFetching) return;
  didFetchAdContent();
  processAdResponse(ad);
}

void DVASlot::adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad,
                                                             const DVARequestError& error, long /*responseCode*/) {
  if (adFetcher_.get() != &fetcher || state_ != kDVASlotStateFetching) return;
  // Except on an invalid response, a failed fetch still hands over the ad's reload interval. It is
  // set before the failure is reported.
  if (error.code() != kDVAErrorReceivedInvalidResponse && ad) setReloadInterval(ad->reloadInterval());
  didFailToReceiveAdWithErrorShouldCancelPendingActions(error, false);
}

std::shared_ptr<DVASwipeToViewControllerConfigurations> DVASlot::swipeToViewControllerConfigurations() {
  return swipe_->swipeToViewControllerConfigurations();
}

}  // namespace brimvale::ads
