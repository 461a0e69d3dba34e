/*
 * Runs the waterfall behind a rewarded ad: processMediationAd decodes a response, sets up a
 * connector for each adapter class, queues the connectors in network order and asks one at a time
 * until an ad arrives. A connector owns its adapter, brings the adapter's reports to the main
 * thread, sends the tracking pings and passes results on. requestingConnector_ is the try being
 * waited for and receivedConnector_ the one holding a loaded ad; load results from another
 * connector are ignored. Connectors outlive a response, so a later one can reuse an adapter
 * already set up.
 */
#include "ads/mediation/DVAMRewardedClipAdMediation.h"

#include <algorithm>
#include <cmath>

#include "ads/core/DVAJSON.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVATiming.h"
#include "ads/mediation/DVAMAdManager.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMUtilities.h"
#include "dispatch/Dispatch.h"
#include "foundation/Text.h"

namespace brimvale::ads {

// ---- the connector ----

DVAMRewardedClipAdConnector::DVAMRewardedClipAdConnector(std::shared_ptr<const DVAMConfig> config,
                                                         std::shared_ptr<const DVAMAdNetworkConfig> networkConfig)
    : DVAMMediationAdRequestFacts(std::move(config), std::move(networkConfig),
                                  Rules{.preciseLocationOnly = false, .noAdapterNamesWithoutNetworks = true}) {}

// Ends the adapter's reporting before the connector it reports to is gone.
DVAMRewardedClipAdConnector::~DVAMRewardedClipAdConnector() {
  if (adapter_) adapter_->stopBeingDelegate();
}

// The adapter already made belongs to one class, so a configuration naming another class is
// ignored: a connector for class A keeps its old facts when given class B. The check is skipped
// when either configuration is null.
void DVAMRewardedClipAdConnector::setAdNetworkConfig(std::shared_ptr<const DVAMAdNetworkConfig> networkConfig) {
  if (networkConfig_ && networkConfig && networkConfig_->adapterClassName() != networkConfig->adapterClassName()) return;
  setNetworkConfigFacts(std::move(networkConfig));
}

std::optional<std::string> DVAMRewardedClipAdConnector::currentAdapterName() const {
  return networkConfig_ ? networkConfig_->adapterClassName() : std::nullopt;
}

// Reports at once, inside setUpAdapter, unlike the adapter's own reports, which go through onMain.
// The connector must already be held by a shared_ptr, or shared_from_this throws.
void DVAMRewardedClipAdConnector::failSetUp(long code, const std::string& message) {
  if (auto delegate = delegate_.lock()) {
    delegate->connectorDidFailToSetUpRewardedClipAdWithError(
        shared_from_this(), DVARequestError::errorWithCodeCustomMessage(code, message).error());
  }
}

void DVAMRewardedClipAdConnector::setUpAdapter() {
  if (!networkConfig_) return failSetUp(kDVAErrorMediationDataError, "No network config to initialize adapter.");
  const auto& adapterClass = networkConfig_->adapterClass();
  if (!adapterClass) return failSetUp(kDVAErrorMediationAdapterError, "Adapter class is empty.");
  if (!adapterClass->makeRewardedAdapter) {
    return failSetUp(kDVAErrorMediationAdapterError,
                     "Adapter class doesn't conform to protocol DVAMRewardedClipAdNetworkAdapter.");
  }
  // The adapter is made once and kept; a repeated call only sets up the same adapter again.
  if (!adapter_) {
    adapter_ = adapterClass->makeRewardedAdapter(
        std::static_pointer_cast<DVAMRewardedClipAdNetworkConnector>(shared_from_this()));
  }
  if (!adapter_) return failSetUp(kDVAErrorMediationAdapterError, "Adapter class is empty.");
  // An adapter whose setUp answers false is set up through the user ID variant instead, with no
  // ID.
  if (!adapter_->setUp()) adapter_->setUpWithUserID(std::nullopt);
}

void DVAMRewardedClipAdConnector::requestRewardedClipAd() {
  if (adapter_) adapter_->requestRewardedClipAd();
}

// The impression is counted here, when the ad is told to show; the adapter's later open report
// sends no ping.
void DVAMRewardedClipAdConnector::presentRewardedClipAdFromRootViewController(uikit::ViewController& controller) {
  pingImpressionURLs();
  if (adapter_) adapter_->presentRewardedClipAdWithRootViewController(&controller);
}

void DVAMRewardedClipAdConnector::askAdapterToStopBeingDelegate() {
  if (adapter_) adapter_->stopBeingDelegate();
}

// The common path for adapter reports. The connector is held weakly while the report waits. The
// delegate is looked up when the action runs, not when the adapter reports, and may be null by
// then; the local shared_ptr keeps it alive for the length of the action.
void DVAMRewardedClipAdConnector::onMain(
    const DVAMRewardedClipAdNetworkAdapter* adapter,
    std::function<void(DVAMRewardedClipAdConnector&, DVARewardedClipAdMediation*)> action) {
  DVAMOnMainFromAdapter<DVAMRewardedClipAdConnector>(weak_from_this(), adapter,
                                                     [action = std::move(action)](DVAMRewardedClipAdConnector& self) {
                                                       auto delegate = self.delegate_.lock();
                                                       action(self, delegate.get());
                                                     });
}

void DVAMRewardedClipAdConnector::adapterDidSetUpRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) {
  onMain(&adapter, [](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation* delegate) {
    if (delegate) delegate->connectorDidSetUpRewardedClipAd(self.shared_from_this());
  });
}

void DVAMRewardedClipAdConnector::adapterDidFailToSetUpRewardedClipAdWithError(DVAMRewardedClipAdNetworkAdapter& adapter,
                                                                               const DVAError& error) {
  // The error is captured by value because the adapter's reference need not last until the action
  // runs.
  onMain(&adapter, [error](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation* delegate) {
    if (delegate) delegate->connectorDidFailToSetUpRewardedClipAdWithError(self.shared_from_this(), error);
  });
}

void DVAMRewardedClipAdConnector::adapterDidGetAdClick(DVAMRewardedClipAdNetworkAdapter& adapter) {
  onMain(&adapter, [](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation* delegate) {
    // Pings come before the delegate check, so a click is counted even when no mediation is left
    // to hear of it.
    self.pingClickURLs();
    if (delegate) delegate->connectorDidReceiveClick(self.shared_from_this());
  });
}

void DVAMRewardedClipAdConnector::adapterDidReceiveRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) {
  onMain(&adapter, [](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation* delegate) {
    if (delegate) delegate->connectorDidReceiveRewardedClipAd(self.shared_from_this());
  });
}

void DVAMRewardedClipAdConnector::adapterDidFailToLoadRewardedClipAdwithError(DVAMRewardedClipAdNetworkAdapter& adapter,
                                                                              const DVAError& error) {
  onMain(&adapter, [error](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation* delegate) {
    if (delegate) delegate->connectorDidFailToReceiveRewardedClipAdWithError(self.shared_from_this(), error);
  });
}

void DVAMRewardedClipAdConnector::adapterDidRewardUserWithReward(DVAMRewardedClipAdNetworkAdapter& adapter,
                                                                 std::shared_ptr<const DVAAdReward> reward) {
  onMain(&adapter, [reward](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation* delegate) {
    self.pingRewardedUserURLs();
    if (delegate) delegate->connectorDidRewardUserWithReward(self.shared_from_this(), reward);
  });
}

void DVAMRewardedClipAdConnector::adapterDidOpenRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) {
  // Open, start, close and leave events go straight to the ad, past the mediation. They reach it
  // only once presentation has set rewardedClipAd_; before that the lock gives null and the event
  // is dropped.
  onMain(&adapter, [](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation*) {
    if (auto ad = self.rewardedClipAd_.lock()) ad->adDidOpen();
  });
}

void DVAMRewardedClipAdConnector::adapterDidStartPlayingRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) {
  onMain(&adapter, [](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation*) {
    self.pingVideoStartPlayingURLs();
    if (auto ad = self.rewardedClipAd_.lock()) ad->adDidStartPlaying();
  });
}

void DVAMRewardedClipAdConnector::adapterDidCloseRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) {
  onMain(&adapter, [](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation*) {
    if (auto ad = self.rewardedClipAd_.lock()) ad->adDidClose();
  });
}

void DVAMRewardedClipAdConnector::adapterWillLeaveApplication(DVAMRewardedClipAdNetworkAdapter& adapter) {
  onMain(&adapter, [](DVAMRewardedClipAdConnector& self, DVARewardedClipAdMediation*) {
    if (auto ad = self.rewardedClipAd_.lock()) ad->adWillLeaveApplication();
  });
}

// Fills the ping templates with values from both configurations, hence the return when either is
// missing: the network gives its ID and allocation ID, the response its qdata and app key.
void DVAMRewardedClipAdConnector::pingURLs(const std::optional<foundation::Array>& templates,
                                           const std::optional<std::string>& defaultTemplate) {
  if (!networkConfig_ || !mediationConfig_) return;
  DVAMTrackMediationURLsFromTemplates(templates, defaultTemplate, networkConfig_->networkID(),
                                      DVAMMacroText(networkConfig_->allocationID()),
                                      DVAMMacroText(mediationConfig_->qdata()), mediationConfig_->appKey(), false,
                                      std::nullopt, std::nullopt);
}

// Clicks and impressions join the response-wide templates with the network's own and pass a
// default template as well. Video start and reward pings use the network's list alone, with no
// default.
void DVAMRewardedClipAdConnector::pingClickURLs() {
  if (!networkConfig_ || !mediationConfig_) return;
  pingURLs(DVAMJoinedTemplates(mediationConfig_->clickURLs(), networkConfig_->clickURLs()), DVAMDefaultClickTemplate());
}

void DVAMRewardedClipAdConnector::pingImpressionURLs() {
  if (!networkConfig_ || !mediationConfig_) return;
  pingURLs(DVAMJoinedTemplates(mediationConfig_->impressionURLs(), networkConfig_->impressionURLs()),
           DVAMDefaultImpressionTemplate());
}

void DVAMRewardedClipAdConnector::pingVideoStartPlayingURLs() {
  if (networkConfig_) pingURLs(networkConfig_->videoStartURLs(), std::nullopt);
}

void DVAMRewardedClipAdConnector::pingRewardedUserURLs() {
  if (networkConfig_) pingURLs(networkConfig_->rewardedUserURLs(), std::nullopt);
}

// ---- the rewarded ad's waterfall ----

DVARewardedClipAdMediation::~DVARewardedClipAdMediation() {
  // Connectors may be held elsewhere, so each is detached from the mediation that is going away.
  for (auto& [name, connector] : connectors_) connector->setDelegate({});
}

void DVARewardedClipAdMediation::fail(const DVARequestError& error) {
  if (auto ad = ad_.lock()) ad->failedToLoadAdWithError(error.error());
}

// Returns the body as a dictionary, or nothing with error set when the caller passed a place for
// it. Wrong headers, or JSON that is not an object, such as an array, give the invalid response
// code; a body that cannot be decoded gives the mediation data code.
std::optional<foundation::Dictionary> DVARewardedClipAdMediation::decodedJSONResponseFromAd(
    const DVAAd& ad, std::optional<DVARequestError>* error) {
  auto invalid = [&](long code) {
    if (error) *error = DVARequestError::errorWithCodeCustomMessage(code, "Invalid server response.");
    return std::nullopt;
  };
  const auto& headers = ad.responseHeaders();
  auto header = [&](const char* name) -> const std::string* {
    if (!headers) return nullptr;
    auto it = headers->find(name);
    return it == headers->end() ? nullptr : &it->second;
  };
  const std::string* mediation = header("x-vaza-mediation");
  const std::string* type = header("content-type");
  // The type is compared by its start, so "application/json; charset=utf-8" passes too.
  if (!mediation || !foundation::text::boolValue(*mediation) || !type || !type->starts_with("application/json")) {
    return invalid(kDVAErrorReceivedInvalidResponse);
  }
  auto decoded = dva_decodedJSONObject(ad.adHTML().value_or(""));
  if (!decoded) return invalid(kDVAErrorMediationDataError);
  const auto* object = decoded->get<foundation::Dictionary>();
  if (!object) return invalid(kDVAErrorReceivedInvalidResponse);
  return *object;
}

void DVARewardedClipAdMediation::processMediationAd(const std::shared_ptr<DVAAd>& ad) {
  auto rewarded = ad_.lock();
  if (!rewarded || !ad) return;
  request_ = rewarded->request();
  std::optional<DVARequestError> error;
  auto object = decodedJSONResponseFromAd(*ad, &error);
  // Each empty result of the decoder sets the error when given a place for it, so the dereference
  // is valid here.
  if (!object) return fail(*error);
  mediationConfig_ = DVAMConfig::initWithAppKeyConfigDictError(rewarded->adUnitID(), *object, &error);
  if (error) return fail(*error);
  if (!mediationConfig_) {
    return fail(DVARequestError::errorWithCodeCustomMessage(kDVAErrorMediationDataError, "Failed to parse mediation config."));
  }
  // A rewarded ad is accepted only in a response of the interstitial type; a "banner" response
  // ends here, before an adapter is touched.
  if (!mediationConfig_->adType().isInterstitial()) {
    return fail(DVARequestError::errorWithCodeCustomMessage(kDVAErrorMediationDataError, "Invalid mediation adtype returned."));
  }
  // Set-up comes before the queue is built: a connector that fails at once has already left
  // connectors_ and so is not queued.
  setUpAdapters();
  buildPendingAdRequestConnectorsList();
  // Makes next-turn blocks posted for an earlier response stale: a block posted in group 3 does
  // nothing once the group is 4.
  ++tryGroup_;
  // This deadline spans the whole waterfall, while adNetworkTimeout_ covers a single try. It
  // starts before the first request because an empty queue stops it again straight away.
  waterfallDeadline_.start([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->waterfallDeadlinePassed();
  });
  makeNextAdRequest();
}

// When no try is running, a next turn already posted finds the queue empty and ends the waterfall.
// Otherwise the time-out below posts that turn.
void DVARewardedClipAdMediation::waterfallDeadlinePassed() {
  // The networks not asked yet are left out; a try still running ends as by its own time-out.
  pendingAdRequestConnectors_.clear();
  requestTimedOut();
}

void DVARewardedClipAdMediation::requestTimedOut() {
  if (!requestingConnector_) return;
  // Holds its own reference, because the failure handler called below resets requestingConnector_.
  auto c = requestingConnector_;
  // The network is no longer waited for: it is told to stop what it is doing for this try.
  c->askAdapterToStopBeingDelegate();
  connectorDidFailToReceiveRewardedClipAdWithError(
      c, DVARequestError::errorWithCodeCustomMessage(
             kDVAErrorTimeout, "Ad request from adapter " + adapterClassNameOf(*c).value_or("(null)") + " timed out.")
             .error());
}

void DVARewardedClipAdMediation::makeNextAdRequestOnNextTurn() {
  // The next try starts from the main loop, never inside the adapter's own report.
  adNetworkTimeout_.disarm();
  // Both guards matter: the weak pointer covers a mediation destroyed before the turn comes, the
  // group a new response that started its own waterfall meanwhile.
  dispatch::main().async([weak = weak_from_this(), group = tryGroup_] {
    auto self = weak.lock();
    if (self && self->tryGroup_ == group) self->makeNextAdRequest();
  });
}

std::optional<std::string> DVARewardedClipAdMediation::adapterClassNameOf(const DVAMRewardedClipAdConnector& connector) const {
  return connector.adNetworkConfig() ? connector.adNetworkConfig()->adapterClassName() : std::nullopt;
}

// Drops connectors whose set-up has been pending too long under the current response's settings.
// Their names leave connectors_, so setUpAdapters makes new ones if the response still lists the
// class. Finished connectors have no timestamp and are kept.
void DVARewardedClipAdMediation::removeStaleConnectors() {
  auto now = DVAAbsoluteTime::absoluteTimeInMilliseconds();
  for (auto it = pendingSetUpConnectorsTimestamp_.begin(); it != pendingSetUpConnectorsTimestamp_.end();) {
    if (DVAMAdNetworkSetUpIsStale(*mediationConfig_, it->second, now)) {
      if (auto c = connectors_.find(it->first); c != connectors_.end()) {
        c->second->askAdapterToStopBeingDelegate();
        c->second->setDelegate({});
        connectors_.erase(c);
      }
      // erase returns the next valid iterator, so the loop advances only in the other branch.
      it = pendingSetUpConnectorsTimestamp_.erase(it);
    } else {
      ++it;
    }
  }
}

// Makes a connector for each adapter class not yet known. Networks A, B, A give two connectors,
// and a class kept from an earlier response is not set up again.
void DVARewardedClipAdMediation::setUpAdapters() {
  removeStaleConnectors();
  for (const auto& network : mediationConfig_->adNetworkConfigs()) {
    auto name = network->adapterClassName();
    if (!name || connectors_.count(*name)) continue;
    auto connector = std::make_shared<DVAMRewardedClipAdConnector>(mediationConfig_, network);
    connector->setDelegate(weak_from_this());
    connector->setRequest(request_.get());
    // Both entries are stored before set-up starts, because setUpAdapter can fail at once and the
    // failure handler removes them. Stored afterwards, they would leave the failed class
    // registered and pending.
    connectors_[*name] = connector;
    pendingSetUpConnectorsTimestamp_[*name] = DVAAbsoluteTime::absoluteTimeInMilliseconds();
    connector->setUpAdapter();
  }
}

// Keeps the response's network order. Networks of the same class put the same connector in the
// queue once for each; a network without a usable class or a connector is left out.
void DVARewardedClipAdMediation::buildPendingAdRequestConnectorsList() {
  pendingAdRequestConnectors_.clear();
  for (const auto& network : mediationConfig_->adNetworkConfigs()) {
    auto name = network->adapterClassName();
    if (!name) continue;
    if (auto it = connectors_.find(*name); it != connectors_.end()) pendingAdRequestConnectors_.push_back(it->second);
  }
}

// Starts the next try, or ends the waterfall when the queue is empty. The request goes out at once
// only if the adapter is set up.
void DVARewardedClipAdMediation::makeNextAdRequest() {
  // Detaches the ad from a connector loaded earlier, so that its late open or close events no
  // longer reach the ad.
  if (receivedConnector_) receivedConnector_->setRewardedClipAd({});
  receivedConnector_.reset();
  if (pendingAdRequestConnectors_.empty()) {
    adNetworkTimeout_.disarm();
    waterfallDeadline_.stop();
    pingNoFillURLs();
    // An empty queue has two causes, reported differently: the deadline cut the waterfall short,
    // or every queued network was tried without an ad.
    if (waterfallDeadline_.passed()) {
      fail(DVARequestError::errorWithCode(kDVAErrorTimeout));
    } else {
      fail(DVARequestError::errorWithCodeCustomMessage(kDVAErrorMediationNoFill, "No ad returned from any ad server."));
    }
    return;
  }
  // Copied out before the erase, which would destroy the element.
  auto connector = pendingAdRequestConnectors_.front();
  pendingAdRequestConnectors_.erase(pendingAdRequestConnectors_.begin());
  requestingConnector_ = connector;

  // This try's own time-out: the same connector asked again for a later network gets a new one.
  adNetworkTimeout_.arm(*mediationConfig_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->requestTimedOut();
  });
  // While set-up is pending nothing is sent; connectorDidSetUpRewardedClipAd sends the request
  // when the set-up finishes. The time-out armed above is already running, so waiting for set-up
  // uses up the same allowance.
  auto name = adapterClassNameOf(*connector);
  if (!name || !pendingSetUpConnectorsTimestamp_.count(*name)) requestAdFromConnector(connector);
}

void DVARewardedClipAdMediation::requestAdFromConnector(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector) {
  // A connector can date from an earlier response, so it gets the current request and
  // configuration before it is asked.
  connector->setRequest(request_.get());
  connector->setMediationConfig(mediationConfig_);
  for (const auto& network : mediationConfig_->adNetworkConfigs()) {
    auto name = network->adapterClassName();
    if (!name) continue;
    if (auto it = connectors_.find(*name); it != connectors_.end() && it->second == connector) {
      connector->setAdNetworkConfig(network);
      break;
    }
  }
  connector->requestRewardedClipAd();
}

// Concerns the response as a whole, so no network ID or allocation ID is passed.
void DVARewardedClipAdMediation::pingNoFillURLs() {
  DVAMTrackMediationURLsFromTemplates(mediationConfig_->noFillURLs(), DVAMDefaultNoFillTemplate(), std::nullopt,
                                      std::nullopt, DVAMMacroText(mediationConfig_->qdata()), mediationConfig_->appKey(),
                                      false, std::nullopt, std::nullopt);
}

// Answers false, and shows nothing, until a connector has delivered an ad.
bool DVARewardedClipAdMediation::presentMediatedRewardedClipAdFromViewController(uikit::ViewController& controller) {
  if (!receivedConnector_) return false;
  // Set before presenting, because the adapter's open and start reports look for the ad through
  // this link.
  receivedConnector_->setRewardedClipAd(ad_);
  receivedConnector_->presentRewardedClipAdFromRootViewController(controller);
  return true;
}

// Clears the pending mark first, then sends the request if the waterfall has already reached this
// connector. Otherwise the connector waits for its turn in makeNextAdRequest.
void DVARewardedClipAdMediation::connectorDidSetUpRewardedClipAd(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector) {
  if (auto name = adapterClassNameOf(*connector)) pendingSetUpConnectorsTimestamp_.erase(*name);
  if (connector == requestingConnector_) requestAdFromConnector(connector);
}

void DVARewardedClipAdMediation::connectorDidFailToSetUpRewardedClipAdWithError(
    const std::shared_ptr<DVAMRewardedClipAdConnector>& connector, const DVAError& error) {
  if (auto name = adapterClassNameOf(*connector)) {
    pendingSetUpConnectorsTimestamp_.erase(*name);
    // The identity check spares a newer connector registered under the same class name.
    if (auto it = connectors_.find(*name); it != connectors_.end() && it->second == connector) connectors_.erase(it);
  }
  // Only this library's own adapter errors are logged publicly, such as a class that does not
  // conform; errors in other domains are not.
  if (error.domain == kDVAErrorDomain && error.code == kDVAErrorMediationAdapterError && error.localizedDescription) {
    DVALogger::sharedInstance().logPublicMessage(*error.localizedDescription);
  }
  // The waterfall moves on only if it was waiting for this connector; a failure of one still
  // queued does not disturb the running try.
  if (connector == requestingConnector_) {
    requestingConnector_.reset();
    makeNextAdRequestOnNextTurn();
  }
}

void DVARewardedClipAdMediation::connectorDidReceiveRewardedClipAd(
    const std::shared_ptr<DVAMRewardedClipAdConnector>& connector) {
  // Turns away an answer that comes after its try timed out or after another connector has won.
  if (receivedConnector_ || connector != requestingConnector_) return;
  adNetworkTimeout_.disarm();
  waterfallDeadline_.stop();
  requestingConnector_.reset();
  receivedConnector_ = connector;
  pendingAdRequestConnectors_.clear();
  // Told last, when both timers are stopped and receivedConnector_ is set, so the ad can be
  // presented from within this call.
  if (auto ad = ad_.lock()) ad->adLoadedSuccessfully();
}

// The network's error is not passed on: the publisher hears only the waterfall's final result. A
// repeated report for the same try finds requestingConnector_ already reset and cannot skip a
// network.
void DVARewardedClipAdMediation::connectorDidFailToReceiveRewardedClipAdWithError(
    const std::shared_ptr<DVAMRewardedClipAdConnector>& connector, const DVAError&) {
  if (connector != requestingConnector_) return;
  requestingConnector_.reset();
  makeNextAdRequestOnNextTurn();
}

void DVARewardedClipAdMediation::connectorDidRewardUserWithReward(
    const std::shared_ptr<DVAMRewardedClipAdConnector>& connector, std::shared_ptr<const DVAAdReward> reward) {
  // Only the connector whose ad was loaded may grant a reward.
  if (connector != receivedConnector_) return;
  auto ad = ad_.lock();
  if (!ad) return;
  // A non-empty reward list in the response overrides the adapter's reward, and only its first
  // entry counts. If that entry is not a dictionary, the ad is told of a null reward, not the
  // adapter's.
  if (const auto& rewards = mediationConfig_->rewards(); rewards && !rewards->empty()) {
    const auto* first = rewards->front().get<foundation::Dictionary>();
    reward = first ? DVAAdReward::initWithRewardDictionary(*first) : nullptr;
  }
  ad->adDidRewardUserWithReward(std::move(reward));
}

}  // namespace brimvale::ads
