/*
 * Runs a mediation waterfall for an ad slot: networks are asked in turn until one delivers an ad
 * or none is left. The slot's side decodes the response into a configuration, checks it against
 * the requested type and hands it to the manager. The manager takes a network from its queue, asks
 * it through a connector, and on a failure or time-out moves on to the next. Connector reports
 * pass shouldProcessResponseFromConnector(), and pendingActionGroup_ makes queued steps of an
 * ended try do nothing. The waterfall runs on the main thread; makeAdRequest() moves itself there.
 */
#include "ads/mediation/DVAMAdManager.h"

#include <algorithm>

#include "ads/core/DVAJSON.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMUtilities.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

// Gives nothing for a connector without a network configuration; the LTR timing methods then
// record nothing for it.
std::optional<std::string> adapterNameOf(const DVAMAdNetworkConnectorBase& connector) {
  return connector.networkConfig() ? connector.networkConfig()->adapterClassName() : std::nullopt;
}

// Turns an empty parameter into an absent one for the tracking call.
std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// ---- the manager ----

std::shared_ptr<DVAMAdManager> DVAMAdManager::make(std::weak_ptr<DVASlot> slot) {
  return std::shared_ptr<DVAMAdManager>(new DVAMAdManager(std::move(slot)));
}

DVAMAdManager::DVAMAdManager(std::weak_ptr<DVASlot> slot)
    : slot_(std::move(slot)), timeRecorder_(DVALTR::sharedInstance().timeRecorderForAction("load_med")) {}

// A connector may be held elsewhere and outlive the manager, so both are told that they have no
// manager any more.
DVAMAdManager::~DVAMAdManager() {
  adNetworkTimeout_.disarm();
  for (const auto& connector : {requestingConnector_, receivedConnector_}) {
    if (connector) connector->setAdManager(nullptr);
  }
}

// Records the newest type and configuration even while a network is being asked. The configuration
// then waits in config_, apart from waterfallConfig_, but the type is shared: the next network of
// the running waterfall is asked for the new one. The configuration must not be null.
void DVAMAdManager::mediateForAdTypeConfig(const DVAAdType& type, std::shared_ptr<const DVAMConfig> config) {
  adType_ = type;
  config_ = std::move(config);
  // A network is being asked: that waterfall goes on with the configuration it started with.
  if (requestInProgress_) return;
  waterfallConfig_ = config_;
  adNetworkConfigQueue_.assign(waterfallConfig_->adNetworkConfigs().begin(), waterfallConfig_->adNetworkConfigs().end());
  if (auto s = slot()) s->slotStats().resetTimingAdapters();
  // The timer holds the manager weakly, so a pending deadline does not keep it alive.
  waterfallDeadline_.start([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->waterfallDeadlinePassed();
  });
  makeAdRequest();
}

void DVAMAdManager::waterfallDeadlinePassed() {
  // The networks not asked yet are left out; a try still running ends as by its own time-out, and
  // the waterfall then ends with nothing left to ask.
  adNetworkConfigQueue_.clear();
  if (requestingConnector_) adNetworkTimeoutHandler();
}

void DVAMAdManager::makeAdRequestOnNextTurn() {
  // The waterfall goes on: a response that arrives meanwhile waits as during a try.
  if (dispatch::isMainThread()) requestInProgress_ = true;
  // The turn remembers the group it was queued in. If it was queued in group 4 and
  // cancelPendingActions() has since made it 5, the turn does nothing, so a cancelled or timed-out
  // step cannot ask a second network.
  dispatch::main().async([weak = weak_from_this(), group = pendingActionGroup_] {
    auto self = weak.lock();
    if (self && self->pendingActionGroup_ == group) self->makeAdRequest();
  });
}

// Performs one step of the waterfall: asks the next usable network, or ends the waterfall with an
// error for the slot. Without a slot or a waterfall configuration it stops silently. The ad's
// mediation delegate chooses the connector class, and without a known class no network can be
// asked, so the remaining queue is not tried.
void DVAMAdManager::makeAdRequest() {
  if (!dispatch::isMainThread()) {
    makeAdRequestOnNextTurn();
    return;
  }
  requestInProgress_ = false;
  auto s = slot();
  if (!s || !waterfallConfig_) return;
  std::shared_ptr<DVAAd> ad = s->ad();
  auto requester = ad ? ad->mediationDelegate() : nullptr;
  std::optional<std::string> connectorClass = requester && ad ? requester->connectorClassForAd(*ad) : std::nullopt;
  if (!connectorClass || !DVAMIsConnectorClass(*connectorClass)) {
    adNetworkTimeout_.disarm();
    reportNoFill();
    waterfallEnded();
    notifyDelegateOfFailureToReceiveWithError(DVARequestError::errorWithCode(kDVAErrorMediationAdapterError));
    return;
  }
  auto network = dequeueAdNetworkConfig();
  if (!network) {
    adNetworkTimeout_.disarm();
    // Read before waterfallEnded() stops the deadline. It decides between a time-out error and a
    // plain no-fill error once the queue is empty, whether the networks ran out or the deadline
    // cleared them.
    const bool timedOut = waterfallDeadline_.passed();
    reportNoFill();
    waterfallEnded();
    notifyDelegateOfFailureToReceiveWithError(
        DVARequestError::errorWithCode(timedOut ? kDVAErrorTimeout : kDVAErrorMediationNoFill));
    return;
  }
  requestInProgress_ = true;
  auto connector = DVAMMakeConnector(*connectorClass, waterfallConfig_, network);
  if (auto native = std::dynamic_pointer_cast<DVAMNativeMediationDelegate>(requester)) {
    if (*connectorClass == kDVAMAdNetworkConnectorNativeAd) {
      connector->setAdLoaderConfiguration(native->adLoaderConfigurationForAd(*ad));
    } else if (*connectorClass == kDVAMAdNetworkConnectorNativeRenderedAd) {
      connector->setAdLoaderConfiguration(native->adLoaderConfigurationForAdNetworkConfiguration(*ad, *network));
    }
  }
  connector->setUpAdapter();
  connector->setAdManager(shared_from_this());
  // Set before the adapter is asked, because an answer may come back inside that call and would be
  // turned away if its connector were not the one waited on.
  requestingConnector_ = connector;

  // Armed before the request too, so that an immediate answer finds a running time-out to disarm.
  // The check in the handler matters because adNetworkTimeoutHandler() dereferences the requesting
  // connector.
  adNetworkTimeout_.arm(*waterfallConfig_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->requestingConnector_) self->adNetworkTimeoutHandler();
  });
  connector->getAdFromAdapterWithType(*adType_);
}

// Takes networks off the front until one has an adapter class, and starts the timing of that try.
// Skipped networks still go on record. With a queue of A (no class) and B, A is recorded with exit
// code 4 and B is returned; an empty queue gives null.
std::shared_ptr<const DVAMAdNetworkConfig> DVAMAdManager::dequeueAdNetworkConfig() {
  auto s = slot();
  while (!adNetworkConfigQueue_.empty()) {
    auto network = adNetworkConfigQueue_.front();
    adNetworkConfigQueue_.erase(adNetworkConfigQueue_.begin());
    if (s) s->slotStats().startTimingAdapter();
    if (network->adapterClass()) {
      startLTRTiming();
      tryTimingEnded_ = false;
      return network;
    }
    if (s) s->slotStats().endTimingAdapterWithExitCode(4);
  }
  return nullptr;
}

// Puts the result of the current try on record. The codes used here are 0 for an answer, 1 for no
// fill, 2 for another failure and 3 for a time-out; 4 is recorded directly while dequeuing.
void DVAMAdManager::endTryTiming(long exitCode) {
  // A network that answered and then ran out of time (a native ad's assets still loading at the
  // deadline) was asked once: it is on record once.
  if (tryTimingEnded_) return;
  tryTimingEnded_ = true;
  if (auto s = slot()) s->slotStats().endTimingAdapterWithExitCode(exitCode);
}

// Ends the current try and goes straight on to the next network. It needs a requesting connector;
// the local pointer keeps that connector alive after the member is reset.
void DVAMAdManager::adNetworkTimeoutHandler() {
  auto connector = requestingConnector_;
  // A network that has already answered was recorded as a success, so it is not added to the
  // failed ones as well.
  if (!tryTimingEnded_) endLTRTimingWithFailedAdapter(adapterNameOf(*connector));
  endTryTiming(3);
  resetRequestingState();
  connector->askAdapterToStopBeingDelegate();
  if (connector != receivedConnector_) {
    // Moves to a new group, so a completion or queued turn of this try cannot run besides the
    // makeAdRequest() below. A connector that is also the received one keeps its link to the
    // manager.
    cancelPendingActions();
    connector->setAdManager(nullptr);
  }
  requestingConnector_.reset();
  makeAdRequest();
}

// Drops the whole waterfall, including an ad already received, and tells the slot nothing.
// Adapters are asked to stop before the connectors are released, while both can still be reached.
void DVAMAdManager::cancel() {
  cancelPendingActions();
  waterfallDeadline_.stop();
  for (const auto& connector : {requestingConnector_, receivedConnector_}) {
    if (connector) connector->askAdapterToStopBeingDelegate();
  }
  // Nothing they say reaches this manager any more.
  if (requestingConnector_) requestingConnector_->setAdManager(nullptr);
  if (receivedConnector_) receivedConnector_->setAdManager(nullptr);
  requestingConnector_.reset();
  receivedConnector_.reset();
  resetRequestingState();
  failedAdapterNamesAndDurations_.clear();
}

void DVAMAdManager::cancelPendingActions() {
  // Queued turns and native completions compare their captured group with this counter, so one
  // increment makes all earlier ones void.
  ++pendingActionGroup_;
  adNetworkTimeout_.disarm();
}

void DVAMAdManager::resetRequestingState() {
  adNetworkTimeout_.disarm();
  requestInProgress_ = false;
}

// Cuts a connector off from its manager. This also moves that manager to a new group, so anything
// the caller wants to queue must be queued after it.
void DVAMAdManager::detach(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector) {
  if (!connector) return;
  if (auto manager = connector->adManager()) manager->cancelPendingActions();
  connector->setAdManager(nullptr);
}

// Besides answering, this changes state: for an accepted connector it disarms the time-out and
// clears requestInProgress_. Call it once per report, before acting on the report.
bool DVAMAdManager::shouldProcessResponseFromConnector(const DVAMAdNetworkConnectorBase& connector) {
  // A report from a connector this manager is not waiting on leaves the current try (and its
  // time-out) as it is.
  if (&connector != requestingConnector_.get() && &connector != receivedConnector_.get()) return false;
  resetRequestingState();
  return true;
}

void DVAMAdManager::adRequestReturnsFromConnectorWithView(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector,
                                                          std::shared_ptr<uikit::View> view) {
  if (!shouldProcessResponseFromConnector(*connector)) return;
  auto s = slot();
  endTryTiming(0);
  endLTRTimingWithSucceededAdapter(adapterNameOf(*connector));
  // A connector that is already the received one is delivering another view, so it stays; a
  // different one takes its place and the old one is detached.
  if (connector != receivedConnector_) {
    detach(receivedConnector_);
    receivedConnector_ = connector;
  }
  waterfallDeadline_.stop();
  if (!s) return;
  s->setMediatedAdView(std::move(view));
  s->didReceiveValidAd();
  s->adFinishedLoadingContent();
}

void DVAMAdManager::adRequestReturnsFromConnectorWithInterstitial(
    const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector) {
  if (!shouldProcessResponseFromConnector(*connector)) return;
  auto s = slot();
  // A repeated report from the received connector adds no second timing record, but the slot is
  // still told about the ad.
  if (connector != receivedConnector_) {
    endTryTiming(0);
    endLTRTimingWithSucceededAdapter(adapterNameOf(*connector));
    detach(receivedConnector_);
    receivedConnector_ = connector;
  }
  requestingConnector_.reset();
  waterfallDeadline_.stop();
  if (!s) return;
  s->didReceiveValidAd();
  s->adFinishedLoadingContent();
}

// Handles a native ad, which is ready only after the delegate has processed it. The connector
// becomes the received one in the completion; until then it stays the requesting one, so the
// waterfall's deadline can still end the try.
void DVAMAdManager::adRequestReturnsFromConnectorWithMediatedAd(
    const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector, std::shared_ptr<DVAMediatedNativeAd> mediatedAd) {
  if (!shouldProcessResponseFromConnector(*connector) || connector == receivedConnector_ || receivedConnector_) return;
  auto s = slot();
  // The network answered: its try ends with exit code 0 and its duration, as for the other formats.
  endTryTiming(0);
  endLTRTimingWithSucceededAdapter(adapterNameOf(*connector));
  std::shared_ptr<DVAAd> ad = s ? s->ad() : nullptr;
  auto native = ad ? std::dynamic_pointer_cast<DVAMNativeMediationDelegate>(ad->mediationDelegate()) : nullptr;
  // The handlers and the completion hold the connector weakly, so the ad's stored handlers do not
  // keep it alive.
  std::weak_ptr<DVAMAdNetworkConnectorBase> weakConnector = connector;
  mediatedAd->addClickHandler([weakConnector] {
    if (auto c = weakConnector.lock()) c->reportClick();
  });
  mediatedAd->addImpressionHandler([weakConnector] {
    if (auto c = weakConnector.lock()) c->reportImpression();
  });
  auto completion = [weak = weak_from_this(), weakConnector, group = pendingActionGroup_](std::optional<DVAError> error) {
    // The completion may be called on another thread, while the manager's state belongs to the
    // main one.
    DVARunOnMainThread([weak, weakConnector, error, group] {
      auto self = weak.lock();
      auto c = weakConnector.lock();
      // A try that ended meanwhile (its time-out, the waterfall's deadline, a cancel) stays ended.
      if (!self || !c || self->pendingActionGroup_ != group) return;
      if (error) {
        // Processing failed, so the waterfall goes on with the next network.
        self->makeAdRequestOnNextTurn();
        return;
      }
      self->receivedConnector_ = c;
      self->requestingConnector_.reset();
      self->waterfallDeadline_.stop();
      if (auto slot = self->slot()) {
        slot->didReceiveValidAd();
        slot->adFinishedLoadingContent();
      }
    });
  };
  // With no native delegate, or one that declines the ad, the waterfall moves on as after a
  // processing error.
  if (!native || !native->adProcessMediatedAdWithCompletionHandler(*ad, mediatedAd, completion)) makeAdRequestOnNextTurn();
}

void DVAMAdManager::adRequestFailedFromConnectorWithError(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector,
                                                          const DVAError& error) {
  endLTRTimingWithFailedAdapter(adapterNameOf(*connector));
  if (!shouldProcessResponseFromConnector(*connector)) return;
  bool refreshed = connector->didNetworkRefresh();
  // Detaching moves to a new group, so it has to come before makeAdRequestOnNextTurn() below; the
  // other way round, the queued turn would be void and the waterfall would stall.
  if (requestingConnector_ && requestingConnector_ != receivedConnector_) detach(requestingConnector_);
  requestingConnector_.reset();
  // A banner network that refreshes by itself has failed outside the waterfall. The slot gets the
  // failure as a server error carrying the network's own text, and no further network is asked.
  if (adType_ && !adType_->isInterstitial() && refreshed) {
    auto refreshError = DVARequestError::errorWithCodeCustomMessage(kDVAErrorServerError,
                                                                    error.localizedDescription.value_or(""));
    if (auto s = slot()) {
      s->mediatedAdNetworkAutoRefreshed();
      s->adFailedToReceiveContentWithError(refreshError);
    }
    return;
  }
  updateAdapterTimingsForError(error);
  makeAdRequestOnNextTurn();
}

void DVAMAdManager::updateAdapterTimingsForError(const DVAError& error) {
  // Both domain and code must match: the same code number from another domain counts as 2.
  endTryTiming((error.domain == kDVAErrorDomain && error.code == kDVAErrorNoFill) ? 1 : 2);
}

// Remembers the type even when no adapter has been received, in which case the answer is false. An
// absent type is passed to the adapter as a zero size.
bool DVAMAdManager::changeAdTypeTo(const std::optional<DVAAdType>& type) {
  adType_ = type;
  if (!receivedConnector_ || !receivedConnector_->adapter()) return false;
  return receivedConnector_->adapter()->changeAdSizeTo(type ? type->adSize() : DVAAdSize{{0, 0}, 0});
}

void DVAMAdManager::presentInterstitialFromRootViewController(uikit::ViewController* controller) {
  if (receivedConnector_ && receivedConnector_->adapter()) {
    receivedConnector_->adapter()->presentInterstitialFromRootViewController(controller);
  }
}

// Needs waterfallConfig_, which makeAdRequest() has checked before calling. The timing parameters
// are read before they are reset, so the next waterfall starts with an empty record.
void DVAMAdManager::reportNoFill() {
  auto s = slot();
  std::optional<std::string> durations, exitCodes;
  if (s) {
    durations = nonEmpty(s->slotStats().adapterDurationsParameter());
    exitCodes = nonEmpty(s->slotStats().adapterExitCodesParameter());
    s->slotStats().resetTimingAdapters();
  }
  const auto& config = waterfallConfig_;
  DVAMTrackMediationURLsFromTemplates(config->noFillURLs(), DVAMDefaultNoFillTemplate(), std::nullopt, std::nullopt,
                                      DVAMMacroText(config->qdata()), config->appKey(), false, durations, exitCodes);
}

void DVAMAdManager::notifyDelegateOfFailureToReceiveWithError(const DVARequestError& error) {
  if (auto s = slot()) s->didFailToReceiveAdWithErrorShouldCancelPendingActions(error, false);
}

void DVAMAdManager::waterfallEnded() {
  // Failures of a waterfall that found no ad are not reported with a later one's success.
  failedAdapterNamesAndDurations_.clear();
  requestInProgress_ = false;
  waterfallDeadline_.stop();
}

void DVAMAdManager::startLTRTiming() {
  // Both variables start together because the outcome is not known yet; the success or failure
  // method ends one and cancels the other.
  if (!timeRecorder_) return;
  timeRecorder_->startTimingVariableWithName("mls");
  timeRecorder_->startTimingVariableWithName("mlf");
}

void DVAMAdManager::endLTRTimingWithSucceededAdapter(const std::optional<std::string>& name) {
  if (!name || !timeRecorder_) return;
  auto duration = timeRecorder_->durationAfterEndTimingVariableWithName("mls");
  timeRecorder_->cancelTimingVariableWithName("mlf");
  timeRecorder_->setCustomizedParameterValueForKey(*name + "." + std::to_string(duration), "mediation_network_succeed");
  // Names and durations alternate in the list, so failures of A after 300 and B after 50 are
  // joined as "A.300.B.50". Clearing the list keeps them out of the next success.
  if (!failedAdapterNamesAndDurations_.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failedAdapterNamesAndDurations_.size(); ++i) {
      joined += (i ? "." : "") + failedAdapterNamesAndDurations_[i];
    }
    timeRecorder_->setCustomizedParameterValueForKey(joined, "mediation_networks_fail");
    failedAdapterNamesAndDurations_.clear();
  }
}

void DVAMAdManager::endLTRTimingWithFailedAdapter(const std::optional<std::string>& name) {
  if (!name || !timeRecorder_) return;
  timeRecorder_->cancelTimingVariableWithName("mls");
  auto duration = timeRecorder_->durationAfterEndTimingVariableWithName("mlf");
  failedAdapterNamesAndDurations_.push_back(*name);
  failedAdapterNamesAndDurations_.push_back(std::to_string(duration));
}

// ---- the slot's side ----

DVASlotMediation::DVASlotMediation(std::weak_ptr<DVASlot> slot)
    : slot_(slot), manager_(DVAMAdManager::make(std::move(slot))) {}

// The manager may still be held for a moment by a queued block, so it is cut off from the slot
// here.
DVASlotMediation::~DVASlotMediation() { manager_->setSlot({}); }

void DVASlotMediation::fail(const DVARequestError& error) {
  if (auto s = slot_.lock()) s->didFailToReceiveAdWithErrorShouldCancelPendingActions(error, false);
}

// Takes a mediation response from raw ad to running waterfall. The response delegate may stop it
// first, then the ad needs a mediation delegate and a usable configuration; a missing one is
// reported to the slot as a failure.
void DVASlotMediation::processMediationAdResponse(const std::shared_ptr<DVAAd>& ad) {
  auto s = slot_.lock();
  if (!s) return;
  if (auto responder = s->adResponseDelegate()) {
    std::optional<DVARequestError> error;
    if (!responder->slotShouldProcessMediatedAdResponseError(*s, ad, &error)) {
      // A refusal with an error fails the request, while one without an error counts as a valid ad
      // and starts no mediation.
      if (error) {
        fail(*error);
      } else {
        s->didReceiveValidAd();
      }
      return;
    }
  }
  if (!ad->mediationDelegate()) {
    fail(DVARequestError::errorWithCodeCustomMessage(kDVAErrorMediationDataError,
                                                     "Current class not set up for processing mediation."));
    return;
  }
  s->willProcessMediationResponse();
  auto decoded = dva_decodedJSONObject(ad->adHTML().value_or(""));
  std::optional<DVARequestError> error;
  // Text that does not decode is passed on as an empty value, so the configuration's own check
  // supplies the error.
  auto config = DVAMConfig::initWithAppKeyConfigDictError(s->adUnitID(), decoded.value_or(foundation::Value()), &error);
  if (!config) {
    fail(error.value_or(DVARequestError::errorWithCode(kDVAErrorMediationDataError)));
    return;
  }
  s->finishedLoadingAdResponse(ad);
  if (auto custom = ad->customAdSizeString()) s->setNewAdSize(DVAAdSizeFromSizeString(*custom));
  DVAAdType mediated = s->adType();
  auto newSize = s->newAdSize();
  // One non-zero side is enough: a new size of 320x50 is mediated as a banner of that size, while
  // 0x0 keeps the slot's type. Interstitial slots ignore the new size.
  if (!s->adType().isInterstitial() && (newSize.width != 0 || newSize.height != 0)) {
    mediated = DVAAdType::bannerAdTypeForSize(DVAAdSizeFromCGSize(newSize));
  }
  // The type must be filled in before the request below, whose consistency check compares against
  // it.
  if (!config->adType().isValid()) {
    DVALogger::sharedInstance().logPublicMessage("Warning: mediated ad type is unknown or invalid. Resetting type to " +
                                                 mediated.description() + ".");
    config->setAdType(mediated);
  }
  requestAdWithTypeMediationConfig(mediated, config);
  if (!s->adType().isInterstitial()) {
    s->setReloadInterval(config->refreshInterval());
    s->scheduleAdReloadTimer();
  }
}

void DVASlotMediation::requestAdWithTypeMediationConfig(const DVAAdType& type, std::shared_ptr<DVAMConfig> config) {
  // Stored first because the check on the next line reads it. On a mismatch the waterfall is not
  // started and the reload timer is set instead.
  mediationConfiguration_ = config;
  if (hasConsistentMediationConfigForAdType(type)) {
    manager_->mediateForAdTypeConfig(type, std::move(config));
  } else if (auto s = slot_.lock()) {
    s->scheduleAdReloadTimer();
  }
}

// Checks that the request and the configuration are both interstitial or both not, and that a
// banner request has a valid size. Banner sizes are not compared, so 320x50 against a
// configuration for 300x250 passes.
bool DVASlotMediation::hasConsistentMediationConfigForAdType(const std::optional<DVAAdType>& requested) {
  std::optional<DVARequestError> error;
  auto message = [](long code, const std::string& text) { return DVARequestError::errorWithCodeCustomMessage(code, text); };
  if (!requested) {
    error = message(kDVAErrorInvalidRequest, "Invalid requested DVAAdType: (null).");
  } else if (!mediationConfiguration_) {
    error = message(kDVAErrorMediationDataError, "Invalid mediation configuration DVAAdType: (null).");
  } else {
    const DVAAdType& configured = mediationConfiguration_->adType();
    if (requested->isInterstitial() && !configured.isInterstitial()) {
      error = message(kDVAErrorMediationInvalidAdSize,
                      "Unable to request an interstitial when mediation configuration was for " +
                          DVAAdSizeDescription(configured.adSize()) + ".");
    } else if (!requested->isInterstitial() && configured.isInterstitial()) {
      error = message(kDVAErrorMediationInvalidAdSize, "Unable to request " + DVAAdSizeDescription(requested->adSize()) +
                                                           " when mediation configuration was for an interstitial.");
    } else if (requested->isInterstitial() || requested->isValid()) {
      return true;
    } else {
      error = message(kDVAErrorMediationInvalidAdSize,
                      "Unable to request ad with invalid size: " + DVAAdSizeDescription(requested->adSize()) + ".");
    }
  }
  // Each path that reaches this point has set the error, so it can be dereferenced.
  fail(*error);
  return false;
}

// Gives nothing until a network has delivered an ad, and again after a cancel.
std::optional<std::string> DVASlotMediation::receivedAdapterClassName() const {
  const auto& received = manager_->receivedConnector();
  if (!received || !received->networkConfig()) return std::nullopt;
  return received->networkConfig()->adapterClassName();
}

bool DVASlotMediation::changeAdTypeTo(const DVAAdType& type) {
  auto s = slot_.lock();
  // A change between interstitial and banner is refused in both directions; the manager sees
  // changes from one banner type to another.
  if (!s || s->adType().isInterstitial() || type.isInterstitial()) return false;
  return manager_->changeAdTypeTo(type);
}

void DVASlotMediation::presentInterstitialFromRootViewController(uikit::ViewController* controller) {
  auto s = slot_.lock();
  if (s && s->isMediating() && s->adType().isInterstitial()) manager_->presentInterstitialFromRootViewController(controller);
}

}  // namespace brimvale::ads
