/*
 * Runs one rewarded load at a time as a chain of callbacks. A load asks the core controller for an
 * ad URL or an ad, unless the request's extras carry one, hands the answer to a DVAAdFetcher, and
 * passes the fetched ad by response type to a hidden interstitial or the mediation side. It ends
 * in adLoadedSuccessfully or failedToLoadAdWithError, which clear the in-progress flag. Late
 * callbacks are dropped by awaitingAdURL_, by comparing the fetcher with adFetcher_ and by
 * isCurrent. lock_ covers just the request, ad unit and request ID, which the controller's queue
 * also uses.
 */
#include "ads/request/DVARewardedClipAd.h"

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVALog.h"

namespace brimvale::ads {
namespace {

constexpr long kInvalidResponseCode = 11;

DVAError privateError(const char* description) { return dva_errorWithCode(kInvalidResponseCode, description); }

}  // namespace

// ---- making ----

DVARewardedClipAd& DVARewardedClipAd::sharedInstance() {
  // Lives for the process: the core controller and the fetcher hold it by pointer.
  static const std::shared_ptr<DVARewardedClipAd> shared = init();
  return *shared;
}

// The constructor is private, which rules out std::make_shared, and the object must be owned by a
// shared_ptr for shared_from_this() and weak_from_this() to work.
std::shared_ptr<DVARewardedClipAd> DVARewardedClipAd::init(DVASlotEnvironment environment) {
  return std::shared_ptr<DVARewardedClipAd>(new DVARewardedClipAd(std::move(environment)));
}

DVARewardedClipAd::DVARewardedClipAd(DVASlotEnvironment environment) : environment_(std::move(environment)) {}

DVARewardedClipAd::~DVARewardedClipAd() {
  // The fetcher and the interstitial are shared pointers handed out by accessors, so either may
  // outlive this object.
  if (adFetcher_) adFetcher_->cancel();
  if (interstitial_) interstitial_->setDelegate({});
}

std::shared_ptr<const DVARequest> DVARewardedClipAd::request() const {
  std::lock_guard lock(lock_);
  return request_;
}

std::string DVARewardedClipAd::adUnitID() const {
  std::lock_guard lock(lock_);
  return adUnitID_;
}

std::string DVARewardedClipAd::requestID() const {
  std::lock_guard lock(lock_);
  return requestID_;
}

// ---- loading ----

void DVARewardedClipAd::loadRequestWithAdUnitID(const DVARequest& request, const std::string& adUnitID) {
  if (requestInProgress_) {
    DVALogger::sharedInstance().logPublicMessage("Ignoring request. Another request is already in progress.");
    return;
  }
  receivedAd_.reset();
  // The flags are set before the fetch starts, because a request that carries its own ad can fail,
  // and so reach failedToLoadAdWithError, before the call returns. Set afterwards, they would
  // overwrite that result and block later loads.
  requestInProgress_ = true;
  ready_ = false;
  fetchAdForRequestWithAdUnitID(request, adUnitID);
}

void DVARewardedClipAd::fetchAdForRequestWithAdUnitID(const DVARequest& request, const std::string& adUnitID) {
  std::shared_ptr<DVARequest> copy = request.copy();
  // Read before the copy is shared: reading drops use-once extras, and an earlier request still
  // queued at the core controller may read the request on its queue.
  auto extras = copy->networkExtrasAdditionalParameters();
  {
    std::lock_guard lock(lock_);
    request_ = copy;
    adUnitID_ = adUnitID;
    // The ID of the load before must not go out with this request; the core controller sets a new
    // one before it reads the parameters.
    requestID_.clear();
  }
  trace("request");
  // A request may carry its ad already (the hidden interstitial's road, or a test ad).
  if (extras) {
    // HTML wins over an ad URL when the carried ad has both. With neither, the code falls through
    // to the core controller as if no ad had been given.
    if (auto it = extras->find("_ad"); it != extras->end()) {
      if (auto* dictionary = it->second.get<foundation::Dictionary>()) {
        auto ad = std::make_shared<DVAAd>(*dictionary);
        if (ad->adHTML()) {
          // The load methods double as the core controller's callbacks and return at once unless
          // this flag is set, so it is raised here although the controller was not asked.
          awaitingAdURL_ = true;
          loadAdHeaders(ad, DVAAdHeadersFromExtras(*extras));
          return;
        }
        if (ad->adURL()) {
          awaitingAdURL_ = true;
          loadAdURLWithParameters({{"url", *ad->adURL()}});
          return;
        }
      }
    }
  }
  awaitingAdURL_ = true;
  auto controller = environment_.coreController ? environment_.coreController : DVASDKCoreController::sharedPointer();
  controller->buildAdURL(shared_from_this());
}

// The core controller calls this on its request queue right after setRequestID(), so "request_id"
// is present by then. The result is nullopt before the first load. The lock is held throughout so
// that the request and the ad unit come from the same load; it is not recursive, so adUnitID() and
// the other locking accessors must not be called in here.
std::optional<foundation::Dictionary> DVARewardedClipAd::requestParameters() {
  std::lock_guard lock(lock_);
  if (!request_) return std::nullopt;
  foundation::Dictionary parameters = request_->parameters();
  if (!adUnitID_.empty()) parameters["slotname"] = adUnitID_;
  parameters["rbv"] = "1";
  if (!requestID_.empty()) parameters["request_id"] = requestID_;
  parameters["format"] = "reward_mb";
  return parameters;
}

void DVARewardedClipAd::setRequestID(const std::string& requestID) {
  std::lock_guard lock(lock_);
  requestID_ = requestID;
}

// The ad host chose the ad URL: unless it is the ad host's own, its lookup, connection and cookies
// are a guest's, counted under this ad so that its hung lookups cost it its own turns.
std::shared_ptr<DVAAdFetcher> DVARewardedClipAd::makeAdFetcher() {
  auto fetcher = std::make_shared<DVAAdFetcher>(environment_.httpClient ? *environment_.httpClient
                                                                        : network::HttpClient::shared());
  fetcher->adConnection().setGuest(true, guestPage_, DVAAdServerBaseURL());
  return fetcher;
}

// The core controller's answers count only while a request waits for one: a late answer for a
// request that already ended must not end or replace the current load.
void DVARewardedClipAd::loadAdURLWithParameters(const DVANotificationParameters& parameters) {
  if (!awaitingAdURL_) return;
  awaitingAdURL_ = false;
  // An "errors" entry wins over a "url" entry.
  if (parameters.count("errors")) {
    failedToLoadAdWithError(DVARequestError::errorWithCode(kDVAErrorInvalidRequest, request().get()).error());
    return;
  }
  std::optional<std::string> url;
  if (auto it = parameters.find("url"); it != parameters.end()) url = it->second;
  auto fetcher = makeAdFetcher();
  // Stored before the fetch starts, because the fetcher's callbacks are ignored unless they come
  // from adFetcher_. If a failure is reported during the call, the callback resets adFetcher_, or
  // the delegate's next load replaces it, and the comparison below then fails. The local pointer
  // keeps the fetcher alive meanwhile.
  adFetcher_ = fetcher;
  std::optional<DVARequestError> error;
  bool started = fetcher->fetchRequestURLDelegateError(dva_requestForURL(url, std::nullopt, std::nullopt, std::nullopt),
                                                       weak_from_this(), &error);
  // A fetcher that fails at once has usually told us already; report the failure once.
  if (!started && adFetcher_ == fetcher) {
    adFetcher_.reset();
    failedToLoadAdWithError(error.value_or(DVARequestError::errorWithCode(kDVAErrorNetworkError)).error());
  }
}

void DVARewardedClipAd::loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) {
  if (!awaitingAdURL_) return;
  awaitingAdURL_ = false;
  auto fetcher = makeAdFetcher();
  // The same order as in loadAdURLWithParameters: the fetcher is stored first so that a failure
  // reported during the call is recognised and not reported twice.
  adFetcher_ = fetcher;
  std::optional<DVARequestError> error;
  auto request = this->request();
  bool started = fetcher->fetchRemainingContentForAdHeadersDelegateRequest(ad, headers, weak_from_this(),
                                                                           request.get(), &error);
  if (!started && adFetcher_ == fetcher) {
    adFetcher_.reset();
    failedToLoadAdWithError(error.value_or(DVARequestError::errorWithCode(kDVAErrorNetworkError)).error());
  }
}

void DVARewardedClipAd::invalidJavaScriptRequest() {
  if (!awaitingAdURL_) return;
  awaitingAdURL_ = false;
  failedToLoadAdWithError(
      DVARequestError::errorWithCodeCustomMessage(kDVAErrorInvalidRequest, "Request object configured wrong.").error());
}

// The core page could not be loaded. A page load that timed out arrives through
// adRequestDidFailWithError instead.
void DVARewardedClipAd::failedJavaScriptFile() {
  if (!awaitingAdURL_) return;
  awaitingAdURL_ = false;
  failedToLoadAdWithError(
      DVARequestError::errorWithCodeCustomMessage(kDVAErrorNetworkError, "No network connection.").error());
}

void DVARewardedClipAd::adRequestDidFailWithError(const DVARequestError& error) {
  if (!awaitingAdURL_) return;
  awaitingAdURL_ = false;
  failedToLoadAdWithError(error.error());
}

void DVARewardedClipAd::adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) {
  if (adFetcher_.get() != &fetcher) return;
  receivedAd_ = ad;
  // Reset before loadAd, which can fail the load at once; the delegate may then start another
  // load, and a later reset would throw away that load's fetcher.
  adFetcher_.reset();
  loadAd(ad);
}

void DVARewardedClipAd::adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher,
                                                                       const std::shared_ptr<DVAAd>&,
                                                                       const DVARequestError& error, long) {
  if (adFetcher_.get() != &fetcher) return;
  adFetcher_.reset();
  failedToLoadAdWithError(error.error());
}

void DVARewardedClipAd::loadAd(const std::shared_ptr<DVAAd>& ad) {
  // A null ad is treated like an ad without a response type and fails the load.
  switch (ad ? ad->responseType() : kDVAAdResponseTypeNone) {
    case kDVAAdResponseTypeHTML:
      loadInterstitialWithAd(ad);
      break;
    case kDVAAdResponseTypeMediation:
      processMediationAd(ad);
      break;
    case kDVAAdResponseTypeNone:
    case kDVAAdResponseTypeNative:
    case kDVAAdResponseTypeCustomRendered:
      failedToLoadAdWithError(privateError("Invalid ad response."));
      break;
  }
}

void DVARewardedClipAd::processMediationAd(const std::shared_ptr<DVAAd>& ad) {
  // The mediation side is made for the first mediation response and kept for later loads. A
  // missing hook is not remembered, so hooks installed after a failed load are found by the next
  // mediation response.
  if (!mediation_) {
    if (auto make = DVAInstalledMediationHooks().makeRewardedClipAdExtension) mediation_ = make(weak_from_this());
  }
  if (mediation_) {
    mediation_->processMediationAd(ad);
    return;
  }
  // Mediation is not installed: fail rather than wait.
  failedToLoadAdWithError(DVARequestError::errorWithCode(kDVAErrorMediationAdapterError, request().get()).error());
}

void DVARewardedClipAd::loadInterstitialWithAd(const std::shared_ptr<DVAAd>& ad) {
  if (!ad->adHTML() || !ad->adBaseURL()) {
    failedToLoadAdWithError(privateError("Invalid ad response received."));
    return;
  }
  // The hidden interstitial's slot takes the whole ad from the request and asks no server; the
  // response headers go with it, so it reads the same settings from them.
  foundation::Dictionary extras{{"_ad", ad->dictionaryRepresentation()},
                                {"_adHeaders", DVAAdHeadersExtrasDictionary(ad->responseHeaders().value_or(DVAHeaders{}))}};
  DVARequest request;
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(std::move(extras)));
  loadInterstitialWithAdRequest(request);
}

void DVARewardedClipAd::loadInterstitialWithAdRequest(const DVARequest& request) {
  // The interstitial of the load before is cut off first; if one of its events still arrives,
  // isCurrent rejects it once the pointer below is replaced.
  if (interstitial_) interstitial_->setDelegate({});
  interstitial_ = DVAInterstitial::initWithAdUnitID(adUnitID(), environment_);
  // The events are recorded here under the format "rewarded", so the interstitial's own tracing is
  // switched off.
  interstitial_->setTraced(false);
  // Set before the load starts, so that a failure reported during loadRequest is not missed.
  interstitial_->setDelegate(weak_from_this());
  interstitial_->loadRequest(request);
}

void DVARewardedClipAd::adLoadedSuccessfully() {
  // The flags change before the delegate is told, so it may present the ad from inside its
  // callback: presentFromRootViewController then finds no load running and an ad ready.
  requestInProgress_ = false;
  ready_ = true;
  trace("received");
  if (auto d = delegate()) d->rewardedClipAdDidReceiveAd(*this);
}

void DVARewardedClipAd::failedToLoadAdWithError(const DVAError& error) {
  // Cleared before the delegate is told, so that it can start the next load from inside the
  // callback without the request being ignored.
  requestInProgress_ = false;
  ready_ = false;
  trace("failed", {{"code", foundation::Value(static_cast<std::int64_t>(error.code))},
                   {"message", foundation::Value(error.localizedDescription.value_or(""))}});
  if (auto d = delegate()) d->rewardedClipAdDidFailToLoadWithError(*this, error);
}

// ---- presenting ----

void DVARewardedClipAd::presentFromRootViewController(uikit::ViewController& controller) {
  if (requestInProgress_ || !ready_) return;
  // The type of the received ad chooses the road, not which pointer is set: interstitial_ and
  // mediation_ both stay in place after the load that made them, so one of them may belong to an
  // earlier ad.
  if (receivedAd_ && receivedAd_->responseType() == kDVAAdResponseTypeHTML && interstitial_) {
    interstitial_->presentFromRootViewController(controller);
  }
  if (receivedAd_ && receivedAd_->responseType() == kDVAAdResponseTypeMediation && mediation_) {
    mediation_->presentMediatedRewardedClipAdFromViewController(controller);
  }
  // One load allows one presentation: a second call returns at the first check until another load
  // succeeds.
  ready_ = false;
}

// ---- the hidden interstitial's events ----

void DVARewardedClipAd::interstitialDidReceiveAd(DVAInterstitial& interstitial) {
  if (isCurrent(interstitial)) adLoadedSuccessfully();
}

void DVARewardedClipAd::interstitialDidFailToReceiveAdWithError(DVAInterstitial& interstitial,
                                                                const DVARequestError& error) {
  if (isCurrent(interstitial)) failedToLoadAdWithError(error.error());
}

void DVARewardedClipAd::interstitialWillPresentScreen(DVAInterstitial& interstitial) {
  if (isCurrent(interstitial)) adDidOpen();
}

void DVARewardedClipAd::interstitialDidDismissScreen(DVAInterstitial& interstitial) {
  if (isCurrent(interstitial)) adDidClose();
}

void DVARewardedClipAd::interstitialWillLeaveApplication(DVAInterstitial& interstitial) {
  if (isCurrent(interstitial)) adWillLeaveApplication();
}

void DVARewardedClipAd::adDidOpen() {
  trace("presented");
  if (auto d = delegate()) d->rewardedClipAdDidOpen(*this);
}

void DVARewardedClipAd::adDidClose() {
  trace("dismissed");
  if (auto d = delegate()) d->rewardedClipAdDidClose(*this);
}

void DVARewardedClipAd::adWillLeaveApplication() {
  trace("leave_app");
  if (auto d = delegate()) d->rewardedClipAdWillLeaveApplication(*this);
}

void DVARewardedClipAd::adDidStartPlaying() {
  if (auto d = delegate()) d->rewardedClipAdDidStartPlaying(*this);
}

void DVARewardedClipAd::adDidRewardUserWithReward(std::shared_ptr<const DVAAdReward> reward) {
  std::vector<std::pair<std::string, foundation::Value>> extra;
  // A null reward is still traced and passed on, just without type and amount. The values are read
  // here because the pointer is moved into the delegate call below.
  if (reward) extra = {{"type", foundation::Value(reward->type())}, {"amount", foundation::Value(reward->amountText())}};
  trace("reward", extra);
  if (auto d = delegate()) d->rewardedClipAdDidRewardUserWithReward(*this, std::move(reward));
}

void DVARewardedClipAd::interstitialDidReceiveAdClick(DVAInterstitial& interstitial) {
  if (!isCurrent(interstitial)) return;
  trace("click");
  // The cast goes across to a separate base class of the same object. It gives null when no
  // delegate is set or when the delegate does not take clicks, and the click is then just traced.
  if (auto d = std::dynamic_pointer_cast<DVARewardedClipAdClickDelegate>(delegate())) {
    d->rewardedClipAdDidReceiveAdClick(*this);
  }
}

void DVARewardedClipAd::interstitialDidStartPlayingRewardedClipAd(DVAInterstitial& interstitial) {
  if (isCurrent(interstitial)) adDidStartPlaying();
}

void DVARewardedClipAd::interstitialDidRewardUserWithReward(DVAInterstitial& interstitial,
                                                            std::shared_ptr<const DVAAdReward> reward) {
  if (isCurrent(interstitial)) adDidRewardUserWithReward(std::move(reward));
}

void DVARewardedClipAd::trace(const std::string& what,
                              const std::vector<std::pair<std::string, foundation::Value>>& extra) {
  // adUnitID() takes lock_, so trace() must not be called while that lock is held.
  if (DVAAdTraceEnabled()) DVAAdTraceRecord("rewarded", adUnitID(), what, extra);
}

}  // namespace brimvale::ads
