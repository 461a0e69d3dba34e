#include "ads/request/DVASlot.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAInAppPurchaseFlow.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/request/DVAAdNetworkJavaScriptHook.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVASlotRequestParameters.h"
#include "dispatch/Dispatch.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {

constexpr const char* kLoadAdAction = "load_ad_ios";

std::shared_ptr<DVALTRTimeRecorder> loadAdRecorder() {
  return DVALTR::sharedInstance().timeRecorderForAction(kLoadAdAction);
}

// The main-loop timer behind the reload timer and the load watchdog.
class BlockSlotTimer final : public DVASlotTimer {
public:
  BlockSlotTimer(double seconds, std::function<void()> fire)
      : timer_(DVABlockTimer::scheduledTimerWithTimeInterval(seconds, false, 0,
                                                             [fire = std::move(fire)](DVABlockTimer&) { fire(); })) {}
  ~BlockSlotTimer() override { invalidate(); }
  void invalidate() override {
    if (timer_) timer_->invalidate();
  }

private:
  std::shared_ptr<DVABlockTimer> timer_;
};

// "320x50" -> 320 x 50; nothing for anything else.
std::optional<uikit::Size> sizeFromCustomAdSizeString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double w = 0, h = 0;
  char x = 0;
  std::istringstream in(*text);
  if (!(in >> w >> x >> h) || (x != 'x' && x != 'X') || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  return uikit::Size{w, h};
}

bool isZero(uikit::Size size) { return size.width == 0 && size.height == 0; }

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::once_flag gTestAdHintOnce;

}  // namespace

std::shared_ptr<DVASlot> DVASlot::make(uikit::Rect frame, DVASlotEnvironment environment) {
  DVAApplication::initializeSlotClass();
  std::shared_ptr<DVASlot> slot(new DVASlot(frame, std::move(environment)));
  slot->setUp();
  return slot;
}

DVASlot::DVASlot(uikit::Rect frame, DVASlotEnvironment environment)
    : env_(std::move(environment)), adType_(DVAAdType::interstitialAdType()) {
  if (!env_.center) env_.center = &foundation::NotificationCenter::defaultCenter();
  if (!env_.flagDefaults) env_.flagDefaults = &foundation::UserDefaults::standard();
  adView_ = DVAAdView::initWithFrame(frame, env_.webViewFactory);
  DVALTR::sharedInstance().recordTimestampForLabel("native:view_create");
  slotStats_ = std::make_unique<DVASlotStatistics>(*env_.flagDefaults);
  std::random_device random;
  LTRIdentifier_ = static_cast<long>(static_cast<std::uint32_t>(random()));
  auto key = [this](const char* name) { return std::string(name) + std::to_string(LTRIdentifier_); };
  adResponseKey_ = key("arf_ios");
  netWorkLatencyKey_ = key("nwl_ios");
  adRenderingKey_ = key("awr_ios");
  totalTimeKey_ = key("ttc_ios");
}

void DVASlot::setAdViewDelegate(std::shared_ptr<DVABannerAdViewDelegate> delegate) {
  if (!delegate) return;
  if (adViewDelegate_) {
    delegate->opener()->setAutoClickProtectionEnabled(adViewDelegate_->opener()->autoClickProtectionEnabled());
  }
  adViewDelegate_ = std::move(delegate);
  hasOwnAdViewDelegate_ = false;
  if (adView_) adView_->setDelegate(adViewDelegate_);
}

void DVASlot::setUp() {
  adViewDelegate_ = DVABannerAdViewDelegate::initWithSlot(weak_from_this());
  adView_->setDelegate(adViewDelegate_);
  adView_->radiviVazuReporter().setObserver(weak_from_this());
  setRadiviVazuMonitoredView(adView_.get());
  std::weak_ptr<DVASlot> weak = weak_from_this();
  auto observe = [&](const char* name, void (DVASlot::*handler)()) {
    observers_.push_back(env_.center->addObserver(name, [weak, handler](const foundation::Notification&) {
      // Notifications may be posted from any thread; the slot lives on the main thread.
      DVARunOnMainThread([weak, handler] {
        if (auto slot = weak.lock()) ((*slot).*handler)();
      });
    }));
  };
  observe(uikit::kApplicationWillResignActiveNotification, &DVASlot::appWillBecomeInactive);
  observe(uikit::kApplicationDidBecomeActiveNotification, &DVASlot::appDidBecomeActive);
  observe(kAdModalViewControllerWillPresentFullScreen, &DVASlot::adWillPresentFullScreen);
  observe(kAdModalViewControllerDidDismissFullScreen, &DVASlot::adDidRelinquishFullScreen);
  observe(kDVAMobileAdsApplicationVolumeDidChangeNotification, &DVASlot::postVolumeNotification);
  if (auto make = DVAInstalledMediationHooks().makeSlotExtension) mediation_ = make(weak_from_this());
}

DVASlot::~DVASlot() {
  MRAIDAdDidUnload();
  if (adFetcher_) adFetcher_->cancel();
  for (auto token : observers_) env_.center->removeObserver(token);
  reloadTimer_.reset();
  loadWatchdog_.reset();
  if (adView_) {
    adView_->setDelegate({});
    adView_->removeFromSuperview();
  }
  if (!pendingAdStatistics_.empty()) application().didNotSendAdStatistics(pendingAdStatistics_);
}

std::uint64_t DVASlot::currentTimeMilliseconds() const {
  return env_.clock ? env_.clock() : DVAAbsoluteTime::absoluteTimeInMilliseconds();
}

DVAApplication& DVASlot::application() const {
  return env_.application ? *env_.application : DVAApplication::sharedInstance();
}

std::string DVASlot::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("<DVASlot: ") + address + ">\nad unit ID:" + adUnitID_;
}

std::string DVASlot::adTraceFormat() const { return adType_.isInterstitial() ? "interstitial" : "banner"; }

bool DVASlot::isMakingRequest() const {
  return state_ >= kDVASlotStateRequestingAdURL && state_ <= kDVASlotStateRendering;
}

std::string DVASlot::requestID() const {
  std::lock_guard lock(requestIDLock_);
  return requestID_;
}

std::shared_ptr<DVAAdViewDelegate> DVASlot::slotAdViewDelegate() const { return adViewDelegate_; }

void DVASlot::invalidate() {
  // The monitor holds the slot until reporting ends; an invalidated slot reports nothing more.
  finishRadiviVazuReporting();
  setRadiviVazuMonitoredView(nullptr);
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
  slotStats_->setIdentifier(adUnitID_);
}

void DVASlot::setAdTypeAndReloadRequest(const DVAAdType& adType, bool reload) {
  if (adType_.isEqual(adType)) return;
  adType_ = adType;
  if (isZero(newAdSize_) && reload && adView_) adView_->setHidden(true);
  if (auto delegate = slotDelegate()) delegate->slotDidReceiveAdView(*this, nullptr);
  if (reload) {
    if (isMakingRequest()) cancelPendingActions();
    if (slotHasAttemptedAnAdRequestAtLeastOnce_) loadNextRequestWithAutoRefresh(false);
  }
}

// ---- state ----

void DVASlot::setState(long state) {
  if (state == state_ || state_ == kDVASlotStateInvalidated) return;
  // The MRAID script is served from the start of each request until it succeeds or fails.
  if (state == kDVASlotStateRequestingAdURL && state_ == kDVASlotStateReset) {
    DVAMRAIDInterceptor::enableCanInitWithRequest();
  } else if (state == kDVASlotStateCoreFailed || state == kDVASlotStateValidAd || state == kDVASlotStateInvalidAd) {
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
  setState(kDVASlotStateCoreFailed);
  adFailedToReceiveContentWithError(error);
}

void DVASlot::willRequestAdURL() {
  setState(kDVASlotStateRequestingAdURL);
  applicationStatistics_ = application().nextRequestStatisticsDictionaryForSlot(*this);
}

void DVASlot::didReceiveAdURL() { setState(kDVASlotStateReceivedAdURL); }

void DVASlot::willFetchAdContent() {
  setState(kDVASlotStateFetching);
  if (!loadingAd_ || !loadingAd_->statistics()) return;
  auto& stats = *loadingAd_->statistics();
  std::optional<foundation::Value> currts, seq;
  if (applicationStatistics_) {
    if (auto it = applicationStatistics_->find("currts"); it != applicationStatistics_->end()) currts = it->second;
    if (auto it = applicationStatistics_->find("seq_num"); it != applicationStatistics_->end()) seq = it->second;
  }
  stats.setObjectForKeyedSubscript(currts.value_or(foundation::Value(static_cast<std::int64_t>(currentTimeMilliseconds()))), "treq");
  stats.setObjectForKeyedSubscript(static_cast<std::int64_t>(currentTimeMilliseconds()), "tfetch");
  if (!adUnitID_.empty()) stats.setObjectForKeyedSubscript(adUnitID_, "slotid");
  if (seq) stats.setObjectForKeyedSubscript(*seq, "seq_num");
}

void DVASlot::willProcessMediationResponse() {
  setState(kDVASlotStateFetching);
  // Each network of the waterfall has its own time-out; the fetch bound no longer applies.
  cancelLoadWatchdog();
  if (loadingAd_ && loadingAd_->statistics()) loadingAd_->statistics()->setObjectForKey(true, "ismediation", true);
}

void DVASlot::willStartAdRendering() { setState(kDVASlotStateRendering); }

void DVASlot::didReceiveValidAd() {
  if (auto recorder = loadAdRecorder()) {
    recorder->endTimingVariableWithNameKey("awr_ios", adRenderingKey_);
    recorder->endTimingVariableWithNameKey("ttc_ios", totalTimeKey_);
    DVALTR::sharedInstance().sendReport();
  }
  setState(kDVASlotStateValidAd);
  pendingAdStatistics_.clear();
}

void DVASlot::didReceiveInvalidAd() {
  if (auto recorder = loadAdRecorder()) {
    recorder->cancelTimingVariableWithNameKey("awr_ios", adRenderingKey_);
    recorder->cancelTimingVariableWithNameKey("ttc_ios", totalTimeKey_);
    DVALTR::sharedInstance().sendReport();
  }
  setState(kDVASlotStateInvalidAd);
  loadingAd_.reset();
  if (!pendingAdStatistics_.empty()) {
    application().didNotSendAdStatistics(pendingAdStatistics_);
    pendingAdStatistics_.clear();
  }
}

void DVASlot::didFetchAdContent() {
  if (loadingAd_ && loadingAd_->statistics()) {
    loadingAd_->statistics()->setObjectForKeyedSubscript(static_cast<std::int64_t>(currentTimeMilliseconds()), "tresponse");
  }
  auto& app = *application().statistics();
  for (const char* key : {"oar", "bas_on", "bas_off"}) app.setObjectForKey(std::int64_t{0}, key, false);
}

void DVASlot::didLoadAdHTMLInWebView() {
  auto loaded = loadingAd_;
  finishedLoadingAdResponse(loaded);
  if (adView_) adView_->setTouched(false);
  auto stamp = currentTimeMilliseconds();
  if (loaded && loaded->statistics()) {
    loaded->statistics()->setObjectForKey(static_cast<std::int64_t>(stamp), "tload", true);
  }
  timeLastLoaded_ = stamp;
  postVolumeNotification();
}

void DVASlot::didMakeAdImpression() {
  application().statistics()->incrementNumberForKey("pimp", false);
  pingImpressionURLs();
  viewHasMadeImpression_ = true;
  startRadiviVazuReportingIfEnabled();
  if (auto delegate = slotDelegate()) delegate->slotDidMakeAdImpression(*this);
}

void DVASlot::willLeaveAppDueToClick() {
  if (ad_ && ad_->statistics()) ad_->statistics()->setObjectForKeyedSubscript(true, "pclb");
}

void DVASlot::didFailToReceiveAdWithErrorShouldCancelPendingActions(const std::optional<DVARequestError>& error,
                                                                    bool cancelPendingActions) {
  if (cancelPendingActions) this->cancelPendingActions();
  didReceiveInvalidAd();
  adFailedToReceiveContentWithError(error.value_or(DVARequestError::errorWithCode(kDVAErrorInternalError)));
}

// ---- bounds on fetching and rendering ----

double DVASlot::fetchTimeoutSeconds() const {
  return DVAFlagStore(*env_.flagDefaults).interval("slot_fetch_timeout", kDVASlotDefaultFetchTimeoutSeconds, kDVAPushedTimeoutLimits);
}

double DVASlot::renderTimeoutSeconds() const {
  return DVAFlagStore(*env_.flagDefaults).interval("slot_render_timeout", kDVASlotDefaultRenderTimeoutSeconds, kDVAPushedTimeoutLimits);
}

std::unique_ptr<DVASlotTimer> DVASlot::makeTimer(double seconds, std::function<void()> fire) {
  if (env_.timerMaker) return env_.timerMaker(seconds, std::move(fire));
  return DVAMakeMainLoopSlotTimer(seconds, std::move(fire));
}

std::unique_ptr<DVASlotTimer> DVAMakeMainLoopSlotTimer(double seconds, std::function<void()> fire) {
  return std::make_unique<BlockSlotTimer>(seconds, std::move(fire));
}

void DVASlot::armLoadWatchdog(double seconds) {
  cancelLoadWatchdog();
  std::weak_ptr<DVASlot> weak = weak_from_this();
  loadWatchdog_ = makeTimer(seconds, [weak] {
    if (auto slot = weak.lock()) slot->loadWatchdogFired();
  });
}

void DVASlot::cancelLoadWatchdog() {
  if (loadWatchdog_) loadWatchdog_->invalidate();
  loadWatchdog_.reset();
}

void DVASlot::loadWatchdogFired() {
  if (state_ != kDVASlotStateFetching && state_ != kDVASlotStateRendering) return;
  DVALog("Ad load timed out in state " + std::to_string(state_) + ".");
  if (adFetcher_) adFetcher_->cancel();
  adFetcher_.reset();
  if (state_ == kDVASlotStateRendering && adView_) adView_->stopLoading();
  didFailToReceiveAdWithErrorShouldCancelPendingActions(
      DVARequestError::errorWithCode(kDVAErrorTimeout, loadingRequest_.get()), false);
}

// ---- loading ----

void DVASlot::loadRequest(const DVARequest* request) {
  nextRequest_ = request ? request->copy() : std::make_unique<DVARequest>();
  loadNextRequestWithAutoRefresh(false);
}

bool DVASlot::shouldMakeRequest(const DVARequest* request) {
  auto delegate = slotDelegate();
  if (isMakingRequest()) {
    if (!delegate || !delegate->slotShouldPreemptInProgressRequest(*this).value_or(false)) return false;
  }
  if (delegate && request) {
    std::optional<DVARequestError> error;
    if (auto answer = delegate->slotShouldLoadRequestError(*this, *request, &error); answer && !*answer) {
      adFailedToReceiveContentWithError(error.value_or(DVARequestError::errorWithCode(kDVAErrorInvalidRequest, request)));
      return false;
    }
  }
  if (state_ == kDVASlotStateInvalidated) return false;
  if (!application().isAppActive()) return false;
  return DVADevice::sharedInstance().OSIsSupported();
}

void DVASlot::loadNextRequestWithAutoRefresh(bool autoRefresh) {
  if (auto keys = adKeyDelegate()) keys->cacheViewHierarchyInformationForSlot(*this);
  DVADevice::sharedInstance().updateDynamicParameters();
  if (auto recorder = loadAdRecorder()) {
    recorder->startTimingVariableWithNameKey("arf_ios", adResponseKey_);
    recorder->startTimingVariableWithNameKey("ttc_ios", totalTimeKey_);
  }
  slotHasAttemptedAnAdRequestAtLeastOnce_ = true;
  if (!nextRequest_) nextRequest_ = std::make_unique<DVARequest>();
  if (!shouldMakeRequest(nextRequest_.get())) return;
  if (mediation_) mediation_->cancel();
  cancelLoad();
  willRequestAdURL();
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

  if (auto extras = loadingRequest_->networkExtrasAdditionalParameters()) {
    std::uint64_t mask = 0;
    if (auto it = extras->find("_orientation"); it != extras->end()) {
      if (auto text = it->second.get<std::string>()) mask = *text == "p" ? 6 : *text == "l" ? 24
                                                                                            : 0;
    }
    if (auto it = extras->find("_ad"); it != extras->end()) {
      if (auto dictionary = it->second.get<foundation::Dictionary>()) {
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
    }
    // A page to show as it is (the native-ads page): loaded straight into the ad view, bounded
    // like any rendering.
    if (auto it = extras->find("_requestUrl"); it != extras->end()) {
      if (const auto* url = it->second.get<std::string>(); url && adView_) {
        willStartAdRendering();
        if (adViewDelegate_) adViewDelegate_->willLoadNewAd();
        adView_->loadRequest(*url);
        return;
      }
    }
  }

  auto input = gatherRequestInput();
  {
    std::lock_guard lock(requestIDLock_);
    requestInput_ = std::move(input);
  }
  auto controller = env_.coreController ? env_.coreController : DVASDKCoreController::sharedPointer();
  controller->buildAdURL(shared_from_this());
}

void DVASlot::cancelLoad() {
  if (adFetcher_) adFetcher_->cancel();
  adFetcher_.reset();
  loadingAd_.reset();
  resetState();
}

void DVASlot::cancelPendingActions() {
  if (mediation_) mediation_->cancel();
  deactivateReloadTimer();
  cancelLoad();
}

void DVASlot::cancelPendingAndFutureActions() {
  cancelPendingActions();
  slotDelegate_.reset();
  reloadable_ = false;
  deactivateReloadTimer();
  invalidateState();
}

void DVASlot::resetRequestState() {
  if (auto handler = ad_ ? ad_->MRAIDEventHandler() : nullptr) handler->MRAIDAdDidUnload();
  ad_.reset();
  resetState();
}

void DVASlot::loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) {
  if (adFetcher_) adFetcher_->cancel();
  adFetcher_.reset();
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
    hasOwnAdViewDelegate_ = true;
  }
  if (ad->hasAdNetworkJavaScript()) {
    if (auto load = DVAInstalledAdNetworkJavaScriptLoader()) {
      load(*this, ad);
      return;
    }
    // Ad-network script ads need the adapters library, which this build does not have.
    didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCode(kDVAErrorMediationAdapterError, loadingRequest_.get()), false);
    return;
  }
  if (!adType_.isInterstitial() && dynamic_cast<DVABannerAd*>(ad.get())) {
    newAdSize_ = ad->size().size;
    setReloadInterval(ad->reloadInterval());
  }
  adFetcher_ = std::make_shared<DVAAdFetcher>();
  std::optional<DVARequestError> error;
  auto fetcher = adFetcher_;
  fetcher->fetchRemainingContentForAdHeadersDelegateRequest(ad, headers, weak_from_this(), loadingRequest_.get(),
                                                            &error);
}

// ---- the core controller's answers ----

std::shared_ptr<const DVASlotRequestInput> DVASlot::gatherRequestInput() {
  auto input = std::make_shared<DVASlotRequestInput>();
  input->requestParameters = loadingRequest_->parameters();
  if (correlator_) input->correlationID = correlator_->correlationID();
  input->applicationStatistics = applicationStatistics_;
  for (const auto& [key, values] : slotStats_->statistics()) {
    foundation::Array array(values.begin(), values.end());
    input->slotStatistics[key] = std::move(array);
  }
  input->mediationExtras = loadingRequest_->privateMediationExtras();
  auto pending = application().pendingAdStatistics();
  pendingAdStatistics_.insert(pending.begin(), pending.end());
  for (const auto& record : pendingAdStatistics_) input->pendingAdStatistics.push_back(record->dictionary());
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
  calledLoadAndDisplayRequest_ = false;
  input->manualImpressionsEnabled = manualImpressionsEnabled_;
  input->hasInAppPurchaseDelegate = inAppPurchaseDelegate() != nullptr;
  DVAFlagStore flags(*env_.flagDefaults);
  input->useHTTPS = flags.boolean("use_https", true);
  // A fresh fingerprint is kept for the requests that find none.
  if (auto fresh = application().fingerprintWithServedPenaltyDeduction()) {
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

std::optional<foundation::Dictionary> DVASlot::requestParameters() {
  std::shared_ptr<const DVASlotRequestInput> gathered;
  std::string requestID;
  {
    std::lock_guard lock(requestIDLock_);
    gathered = requestInput_;
    requestID = requestID_;
  }
  if (!gathered) return std::nullopt;
  auto input = *gathered;
  input.requestID = std::move(requestID);
  return DVASlotRequestParametersWithInput(input);
}

long DVASlot::requestedAdType() {
  auto delegate = slotDelegate();
  return delegate ? delegate->slotRequestedAdType() : 0;
}

void DVASlot::setRequestID(const std::string& requestID) {
  std::lock_guard lock(requestIDLock_);
  requestID_ = requestID;
}

void DVASlot::loadAdURLWithParameters(const DVANotificationParameters& parameters) {
  didReceiveAdURL();
  if (parameters.count("errors")) {
    didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCode(kDVAErrorInvalidRequest, loadingRequest_.get()), false);
    return;
  }
  auto& stats = *application().statistics();
  std::string scenario;
  if (auto it = parameters.find("request_scenario"); it != parameters.end()) scenario = it->second;
  bool countedOffline = false;
  if (scenario == "offline_empty") {
    stats.incrementNumberForKey("oar", false);
    countedOffline = true;
  } else if (scenario == "offline_buffer") {
    stats.incrementNumberForKey("bas_off", false);
    stats.incrementNumberForKey("oar", false);
    countedOffline = true;
  } else if (scenario == "online_buffer") {
    stats.incrementNumberForKey("bas_on", false);
  }
  if (countedOffline) {
    if (auto seq = stats.objectForKeyedSubscript("seq_num")) stats.setObjectForKey(*seq, "losn", false);
  }
  bool protection = false;
  if (auto it = parameters.find("enable_auto_click_protection"); it != parameters.end()) {
    protection = foundation::text::boolValue(it->second);
  }
  if (adViewDelegate_) adViewDelegate_->setAutoClickProtectionEnabled(protection);
  auto ad = std::make_shared<DVAAd>();
  if (auto it = parameters.find("url"); it != parameters.end() && !it->second.empty()) ad->setAdURL(it->second);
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
  if (adFetcher_.get() != &fetcher || state_ != kDVASlotStateFetching) return;
  didFetchAdContent();
  processAdResponse(ad);
}

void DVASlot::adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad,
                                                             const DVARequestError& error, long /*responseCode*/) {
  if (adFetcher_.get() != &fetcher || state_ != kDVASlotStateFetching) return;
  if (error.code() != kDVAErrorReceivedInvalidResponse && ad) setReloadInterval(ad->reloadInterval());
  didFailToReceiveAdWithErrorShouldCancelPendingActions(error, false);
}

// ---- responses ----

void DVASlot::processAdResponse(const std::shared_ptr<DVAAd>& ad) {
  auto type = ad ? ad->responseType() : kDVAAdResponseTypeNone;
  if (type == kDVAAdResponseTypeHTML || type == kDVAAdResponseTypeCustomRendered) {
    if (auto recorder = loadAdRecorder()) {
      recorder->endTimingVariableWithNameKey("arf_ios", adResponseKey_);
      recorder->endTimingVariableWithNameKey("nwl_ios", netWorkLatencyKey_);
      recorder->startTimingVariableWithNameKey("awr_ios", adRenderingKey_);
    }
  }
  willProcessAd();
  switch (type) {
    case kDVAAdResponseTypeHTML:
    case kDVAAdResponseTypeNative:
      processStandardAdResponse(ad);
      break;
    case kDVAAdResponseTypeMediation:
      processMediationAdResponse(ad);
      break;
    case kDVAAdResponseTypeCustomRendered:
      processCustomRenderingAdResponse(ad);
      break;
    default:
      // A type we cannot show must not leave the slot waiting.
      didFailToReceiveAdWithErrorShouldCancelPendingActions(
          DVARequestError::errorWithCode(kDVAErrorReceivedInvalidResponse, loadingRequest_.get()), false);
      break;
  }
}

void DVASlot::processStandardAdResponse(const std::shared_ptr<DVAAd>& ad) {
  if (auto responses = adResponseDelegate()) {
    std::optional<DVARequestError> error;
    if (!responses->slotShouldProcessAdResponseError(*this, ad, &error)) {
      if (error) {
        didFailToReceiveAdWithErrorShouldCancelPendingActions(error, false);
      } else {
        didReceiveValidAd();  // the response delegate has taken the ad over
      }
      return;
    }
  }
  loadingAd_ = ad;
  setReloadInterval(ad->reloadInterval());
  scheduleAdReloadTimer();
  if (ad->customAdSizeString()) {
    auto size = sizeFromCustomAdSizeString(ad->customAdSizeString());
    newAdSize_ = adType_.isInterstitial() || !size ? uikit::Size{0, 0} : *size;
  }
  std::string html = trimmed(ad->adHTML().value_or(""));
  if (html.empty()) {
    didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCode(kDVAErrorNoFill, loadingRequest_.get()), false);
    return;
  }
  if (!adView_) return;
  adView_->setAdDebugDialog(ad->debugDialog().value_or(""));
  willLoadAdHTMLInWebView();
  if (adViewDelegate_) adViewDelegate_->willLoadNewAd();
  adView_->loadHTMLStringBaseURL(html, ad->adBaseURL().value_or(""));
  setViewForAdUsingView(adView_.get());
}

void DVASlot::processMediationAdResponse(const std::shared_ptr<DVAAd>& ad) {
  loadingAd_ = ad;
  if (mediation_) {
    mediation_->processMediationAdResponse(ad);
    return;
  }
  willProcessMediationResponse();
  // Mediation is not installed: fail rather than wait.
  didFailToReceiveAdWithErrorShouldCancelPendingActions(
      DVARequestError::errorWithCode(kDVAErrorMediationAdapterError, loadingRequest_.get()), false);
}

void DVASlot::processCustomRenderingAdResponse(const std::shared_ptr<DVAAd>& ad) {
  reloadable_ = false;
  deactivateReloadTimer();
  pendingCustomRenderingAd_ = ad;
  if (placement_) renderPendingCustomRenderingAd();
}

void DVASlot::finishedLoadingAdResponse(const std::shared_ptr<DVAAd>& ad) {
  ad_ = ad;
  if (ad_) ad_->setFilledRequest(loadingRequest_.get());
  loadingAd_.reset();
  viewHasMadeImpression_ = false;
  finishRadiviVazuReporting();
}

bool DVASlot::isMediating() const { return ad_ && ad_->responseType() == kDVAAdResponseTypeMediation; }

void DVASlot::setMediatedAdView(std::shared_ptr<uikit::View> view) {
  auto previous = std::move(mediatedAdView_);
  mediatedAdView_ = std::move(view);
  setViewForAdUsingView(mediatedAdView_.get());
}

std::optional<std::string> DVASlot::adNetworkClassName() const {
  if (state_ != kDVASlotStateValidAd) return std::nullopt;
  if (!isMediating()) return "DVAMAdapterDeviriDaRazAds";
  return mediation_ ? mediation_->receivedAdapterClassName() : std::nullopt;
}

bool DVASlot::changeAdTypeTo(const DVAAdType& type) {
  if (adType_.isInterstitial() || type.isInterstitial() || !mediation_) return false;
  return mediation_->changeAdTypeTo(type);
}

void DVASlot::presentMediatedInterstitialFromRootViewController(uikit::ViewController* controller) {
  if (mediation_) mediation_->presentInterstitialFromRootViewController(controller);
}

void DVASlot::setViewForAdUsingView(uikit::View* view) {
  auto delegate = slotDelegate();
  if (delegate) delegate->slotDidReceiveAdView(*this, view);
  // A mediated view no longer on show is let go once the owner holds the new one.
  if (mediatedAdView_ && view != mediatedAdView_.get()) mediatedAdView_.reset();
  if (isZero(newAdSize_)) return;
  auto target = DVAAdSizeFromCGSize(newAdSize_);
  if (delegate) {
    if (auto valid = delegate->validAdSizes(); valid && validateAdResponseWithAdSizeAndValidAdSizes(target, *valid)) {
      auto current = CGSizeFromDVAAdSize(adType_.adSize());
      if (current.width != newAdSize_.width || current.height != newAdSize_.height) {
        delegate->slotWillResizeToAdSize(*this, target);
      }
      delegate->setAdSizeAndReload(target, false);
      if (view && view == adView_.get()) {
        if (auto bounds = delegate->bounds()) view->setFrame(*bounds);
      }
    }
  }
  newAdSize_ = {0, 0};
}

bool DVASlot::validateAdResponseWithAdSizeAndValidAdSizes(DVAAdSize size, const std::vector<DVAAdSize>& valid) {
  for (const auto& candidate : valid) {
    if (!DVAAdSizeEqualToSize(candidate, kDVAAdSizeInvalid) && DVAAdSizeEqualToSize(candidate, size)) return true;
  }
  return false;
}

void DVASlot::setPlacement(const void* placement) {
  placement_ = placement;
  if (adView_) adView_->didMoveToPlacement(placement);
  if (placement && pendingCustomRenderingAd_) renderPendingCustomRenderingAd();
}

void DVASlot::renderPendingCustomRenderingAd() {
  auto previous = ad_;
  auto pending = std::move(pendingCustomRenderingAd_);
  pendingCustomRenderingAd_.reset();
  finishedLoadingAdResponse(pending);
  std::optional<DVARequestError> error;
  if (auto delegate = slotDelegate()) {
    if (delegate->slotNotifyPublisherToRenderCustomRenderingAdError(*this, pending, &error).value_or(false)) return;
  }
  ad_ = previous;
  adFailedToReceiveContentWithError(error.value_or(DVARequestError::errorWithCodeCustomMessage(
      kDVAErrorInvalidArgument, "Custom rendered ad could not be rendered by delegate.")));
}

// ---- reload ----

void DVASlot::setReloadInterval(double seconds) { reloadInterval_ = seconds >= 1.0 ? DVABoundedNumber("refresh rate", seconds, kDVARefreshIntervalLimits, 0) : 0; }

void DVASlot::scheduleAdReloadTimer() {
  deactivateReloadTimer();
  if (!reloadable_ || !slotHasAttemptedAnAdRequestAtLeastOnce_ || !(reloadInterval_ > 0)) return;
  // Paused while the app is inactive or a full-screen ad covers it; re-armed when that ends.
  if (appInactive_ || fullScreenAds_ > 0) {
    setRefreshPaused(true);
    return;
  }
  std::weak_ptr<DVASlot> weak = weak_from_this();
  reloadTimer_ = makeTimer(reloadInterval_, [weak] {
    if (auto slot = weak.lock()) {
      slot->reloadTimer_.reset();
      slot->reloadCurrentRequest();
    }
  });
  setRefreshPaused(false);
}

void DVASlot::setRefreshPaused(bool paused) {
  if (paused == refreshPaused_) return;
  refreshPaused_ = paused;
  if (!DVAAdTraceEnabled()) return;
  if (paused) {
    DVAAdTraceRecord(adTraceFormat(), adUnitID(), "refresh_paused",
                     {{"reason", foundation::Value(appInactive_ ? "app_inactive" : "full_screen_ad")}});
  } else {
    DVAAdTraceRecord(adTraceFormat(), adUnitID(), "refresh_resumed");
  }
}

void DVASlot::deactivateReloadTimer() {
  if (reloadTimer_) reloadTimer_->invalidate();
  reloadTimer_.reset();
}

void DVASlot::reloadCurrentRequest() {
  if (!reloadable_) return;
  auto delegate = slotDelegate();
  // The timer is armed as the response arrives; when it fires while that ad is still being
  // rendered (a slow page, a loaded machine), a new request would be turned away and nothing
  // would arm the timer again: the banner would never refresh. Wait one more interval instead.
  if (isMakingRequest() && !(delegate && delegate->slotShouldPreemptInProgressRequest(*this).value_or(false))) {
    scheduleAdReloadTimer();
    return;
  }
  if (delegate && delegate->slotShouldReloadCurrentRequest(*this).value_or(false)) {
    loadNextRequestWithAutoRefresh(true);
  } else {
    scheduleAdReloadTimer();
  }
}

void DVASlot::appWillBecomeInactive() {
  appInactive_ = true;
  if (reloadTimer_) setRefreshPaused(true);
  deactivateReloadTimer();
  if (radiviVazuMonitor_) radiviVazuMonitor_->sample();
}

void DVASlot::appDidBecomeActive() {
  appInactive_ = false;
  scheduleAdReloadTimer();
  if (radiviVazuMonitor_) radiviVazuMonitor_->sample();
}

void DVASlot::adWillPresentFullScreen() {
  ++fullScreenAds_;
  if (reloadTimer_) setRefreshPaused(true);
  deactivateReloadTimer();
}

void DVASlot::adDidRelinquishFullScreen() {
  if (fullScreenAds_ > 0) --fullScreenAds_;
  scheduleAdReloadTimer();
}

// ---- ad events ----

void DVASlot::willProcessAd() {
  finishRadiviVazuReporting();
  unscheduleSwipeToViewControllerChecker();
  disableSwipeToViewController();
  swipeableStoreProductViewController_.reset();
}

std::shared_ptr<DVAInAppPurchaseDelegate> DVASlot::inAppPurchaseDelegate() const {
  DVADefaultInAppPurchaseFlow& flow = DVADefaultInAppPurchaseFlow::sharedInstance();
  if (flow.isDefaultPurchaseFlowEnabled()) return flow.shared_from_this();
  if (auto owner = slotDelegate()) return owner->inAppPurchaseDelegate();
  return nullptr;
}

void DVASlot::didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) {
  auto delegate = inAppPurchaseDelegate();
  if (!delegate) {
    DVALogger::sharedInstance().logPublicMessage("You must set the in-app purchase delegate. Transaction cannot be completed.");
    return;
  }
  DVARunOnMainThread([delegate, purchase] { delegate->didReceiveInAppPurchase(purchase); });
}

void DVASlot::adFailedToReceiveContentWithError(const DVARequestError& error) {
  if (auto delegate = adLoadDelegate()) delegate->slotDidFailToLoadAdContentWithError(*this, error);
}

void DVASlot::adFinishedLoadingContent() {
  if (ad_ && ad_->swipeToViewControllerConfigurations()) scheduleSwipeToViewControllerChecker();
  if (auto delegate = adLoadDelegate()) delegate->slotFinishedLoadingAdContent(*this);
}

void DVASlot::adWasClicked() {
  application().incrementTotalAdClickCount();
  if (ad_ && ad_->statistics()) {
    ad_->statistics()->setObjectForKeyedSubscript(static_cast<std::int64_t>(currentTimeMilliseconds()), "tclickcurr");
    ad_->statistics()->incrementNumberForKey("pcc", true);
  }
}

void DVASlot::adWillPresentScreen() {
  if (auto delegate = adEventDelegate()) delegate->slotWillPresentScreen(*this);
}

void DVASlot::adWillDismissScreen() {
  if (auto delegate = adEventDelegate()) delegate->slotWillDismissScreen(*this);
}

void DVASlot::adDidDismissScreen() {
  if (auto delegate = adEventDelegate()) delegate->slotDidDismissScreen(*this);
}

void DVASlot::adWillLeaveApplication() {
  if (ad_) application().willLeaveApplicationDueToClickOnAd(ad_->statistics());
  if (auto delegate = adEventDelegate()) delegate->slotWillLeaveApplication(*this);
}

// ---- tracking ----

void DVASlot::trackURLs(const std::set<std::string>& urls) {
  if (urls.empty()) return;
  foundation::Array array(urls.begin(), urls.end());
  auto& trackers = env_.clickTrackers ? *env_.clickTrackers : DVAClickTrackerCollection::sharedInstance();
  trackers.trackURLsCacheEnabled(array, false);
}

void DVASlot::pingClickURLs() {
  if (ad_) trackURLs(ad_->clickURLs());
  if (auto delegate = slotDelegate()) delegate->slotDidReceiveAdClick(*this);
}

void DVASlot::pingImpressionURLs() {
  if (!ad_) return;
  auto urls = ad_->impressionURLs();
  ad_->removeAllImpressionURLs();  // each is pinged once
  trackURLs(urls);
}

void DVASlot::pingManualTrackingURLs() {
  if (!ad_) return;
  auto urls = ad_->manualImpressionURLs();
  ad_->removeAllManualImpressionURLs();
  trackURLs(urls);
}

bool DVASlot::isMRAIDEnabled() const { return ad_ && ad_->MRAIDEventHandler() != nullptr; }

// ---- click URLs ----

bool DVASlot::isDeviriAdURL(const std::string& url) const {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || parsed->host.empty()) return false;
  auto list = DVAFlagStore(*env_.flagDefaults).string("as_domains").value_or("");
  if (list.empty()) list = kDVADefaultAdServerDomains;
  std::vector<std::string> suffixes;
  std::stringstream pieces(list);
  for (std::string piece; std::getline(pieces, piece, ',');) {
    if (!piece.empty()) suffixes.push_back(piece);
  }
  // Our own ad host's clicks count too.
  if (auto own = foundation::Url::parse(DVAAdServerBaseURL()); own && !own->host.empty()) suffixes.push_back(own->host);
  const auto& host = parsed->host;
  for (const auto& suffix : suffixes) {
    if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

std::string DVASlot::gestureClickURLWithURL(const std::string& url) {
  if (DVANotification::isNotificationURL(url) || url == "about:blank") return url;
  if (auto ticket = dva_impressionTicket(url); ticket && ad_ && ad_->statistics()) {
    ad_->statistics()->setObjectForKeyedSubscript(*ticket, "pit");
  }
  auto parsed = foundation::Url::parse(url);
  if (!parsed || !parsed->hasQuery || !isDeviriAdURL(url)) return url;
  auto ai = dva_parameterValueForKey(url, "ai");
  if (!ai || ai->empty()) return url;
  auto runtime = DVARequestRuntimeParameter();
  if (!runtime || runtime->empty()) return url;
  DVAQueryParameters extra;
  for (const auto& [key, value] : *runtime) {
    if (auto text = value.get<std::string>()) extra.emplace_back(key, *text);
  }
  return dva_URLByAppendingQueryParameters(url, extra).value_or(url);
}

void DVASlot::didReceiveAppEventWithInfo(const std::string& name, const std::optional<std::string>& info) {
  if (auto delegate = slotDelegate()) delegate->slotDidReceiveAppEventWithInfo(*this, name, info);
}

// ---- audio and size ----

bool DVASlot::shouldChangeAudioSessionCategoryTo(const std::string& category) {
  auto delegate = slotDelegate();
  return delegate ? delegate->slotShouldChangeAudioSessionCategoryTo(*this, category).value_or(true) : true;
}

void DVASlot::postVolumeNotification() {
  std::weak_ptr<DVASlot> weak = weak_from_this();
  DVARunOnMainThread([weak] {
    auto slot = weak.lock();
    if (!slot || !slot->adView_) return;
    auto& device = DVADevice::sharedInstance();
    device.updateDynamicParameters();
    auto [volume, muted] = DVAApplication::applicationAudio();
    foundation::Array ports;
    if (auto names = device.audioRoutePortNames()) ports.assign(names->begin(), names->end());
    slot->adView_->postJSNotification("volume", foundation::Dictionary{
                                                    {"app_volume", static_cast<double>(volume)},
                                                    {"app_muted", muted ? "1" : "0"},
                                                    {"device_volume", static_cast<double>(device.audioVolume())},
                                                    {"port_names", std::move(ports)},
                                                });
  });
}

void DVASlot::updateContentSize(uikit::Size size) {
  uikit::Size reported = size;
  if (ad_ && !ad_->isFluid()) {
    reported = sizeFromCustomAdSizeString(ad_->customAdSizeString()).value_or(uikit::Size{0, 0});
  } else if (!ad_ && !(loadingAd_ && loadingAd_->isFluid())) {
    // No shown ad to size by: the creative's own report is the best we know.
    reported = size;
  }
  if (auto delegate = slotDelegate()) delegate->slotContentSizeDidChange(*this, reported);
}

}  // namespace brimvale::ads
