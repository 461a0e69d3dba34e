/*
 * Splits rewarded-ad mediation between a mediation object, which holds the waterfall's state, and
 * connectors, each of which wraps one network's adapter. Control goes down from the mediation
 * through a connector to its adapter. Answers come back up: the adapter calls the connector's
 * adapterDid methods, and the mediation takes them in its connectorDid methods. The mediation owns
 * the connectors, while they reach it and the ad only through weak pointers. Both classes derive
 * from enable_shared_from_this, so an object of either has to be held by a shared_ptr before it
 * can hand itself on.
 */
#pragma once
// Reward-video mediation: the rewarded ad's own waterfall. One long-lived connector per adapter
// class, set up ahead of time and kept across responses; the networks of a response are asked
// one after another, each with a time-out, until one has a video ready, which its connector later
// presents, pinging impressions, clicks, the start of playback and the reward.
//
// Main thread; adapters may answer on any thread (their messages are moved to the main thread).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMConfig.h"
#include "ads/mediation/DVAMMediationAdRequestFacts.h"
#include "ads/request/DVAMediationHooks.h"
#include "ads/request/DVARewardedClipAd.h"

namespace brimvale::ads {

class DVARewardedClipAdMediation;

class DVAMRewardedClipAdConnector : public DVAMMediationAdRequestFacts<DVAMRewardedClipAdNetworkConnector>,
                                    public std::enable_shared_from_this<DVAMRewardedClipAdConnector> {
public:
  DVAMRewardedClipAdConnector(std::shared_ptr<const DVAMConfig> config,
                              std::shared_ptr<const DVAMAdNetworkConfig> networkConfig);
  ~DVAMRewardedClipAdConnector() override;

  const std::shared_ptr<const DVAMAdNetworkConfig>& adNetworkConfig() const { return networkConfig_; }
  // Ignored when it names another adapter class than the network already set.
  void setAdNetworkConfig(std::shared_ptr<const DVAMAdNetworkConfig> networkConfig);
  // Replaces the configuration without a check, unlike setAdNetworkConfig. A connector outlives a
  // response, so it needs the configuration of the current one.
  void setMediationConfig(std::shared_ptr<const DVAMConfig> config) { mediationConfig_ = std::move(config); }
  // Kept weak because the mediation owns its connectors through connectors_; a strong pointer back
  // would form a cycle, and neither object would be freed.
  void setDelegate(std::weak_ptr<DVARewardedClipAdMediation> delegate) { delegate_ = std::move(delegate); }
  void setRewardedClipAd(std::weak_ptr<DVARewardedClipAd> ad) { rewardedClipAd_ = std::move(ad); }
  // Returns a reference to the member itself, so a caller that needs the adapter beyond a call
  // that may replace it has to take its own copy.
  const std::shared_ptr<DVAMRewardedClipAdNetworkAdapter>& adapter() const { return adapter_; }

  void setUpAdapter();
  void requestRewardedClipAd();
  void presentRewardedClipAdFromRootViewController(uikit::ViewController& controller);
  void askAdapterToStopBeingDelegate();

  std::optional<std::string> currentAdapterName() const override;

  // ---- messages from the adapter (any thread) ----
  void adapterDidSetUpRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) override;
  // The error comes by reference, so work moved to the main thread has to carry a copy of it.
  void adapterDidFailToSetUpRewardedClipAdWithError(DVAMRewardedClipAdNetworkAdapter& adapter,
                                                    const DVAError& error) override;
  void adapterDidGetAdClick(DVAMRewardedClipAdNetworkAdapter& adapter) override;
  void adapterDidReceiveRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) override;
  void adapterDidOpenRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) override;
  void adapterDidStartPlayingRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) override;
  void adapterDidCloseRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) override;
  // The reward comes as a shared pointer by value, so it can be kept until the main thread runs,
  // after the adapter's call has returned.
  void adapterDidRewardUserWithReward(DVAMRewardedClipAdNetworkAdapter& adapter,
                                      std::shared_ptr<const DVAAdReward> reward) override;
  void adapterWillLeaveApplication(DVAMRewardedClipAdNetworkAdapter& adapter) override;
  void adapterDidFailToLoadRewardedClipAdwithError(DVAMRewardedClipAdNetworkAdapter& adapter,
                                                   const DVAError& error) override;

  // ---- pings ----
  void pingClickURLs();
  void pingImpressionURLs();
  void pingVideoStartPlayingURLs();
  void pingRewardedUserURLs();

private:
  // The action gets the mediation as a plain pointer because delegate_ is weak and may have
  // expired by the time it runs; check it for null before use.
  void onMain(const DVAMRewardedClipAdNetworkAdapter* adapter,
              std::function<void(DVAMRewardedClipAdConnector&, DVARewardedClipAdMediation*)> action);
  void pingURLs(const std::optional<foundation::Array>& templates, const std::optional<std::string>& defaultTemplate);
  void failSetUp(long code, const std::string& message);

  std::shared_ptr<DVAMRewardedClipAdNetworkAdapter> adapter_;
  std::weak_ptr<DVARewardedClipAdMediation> delegate_;
  std::weak_ptr<DVARewardedClipAd> rewardedClipAd_;
};

class DVARewardedClipAdMediation : public DVARewardedClipAdMediationExtension,
                                   public std::enable_shared_from_this<DVARewardedClipAdMediation> {
public:
  // Holds the ad weakly, so mediation in progress does not keep an ad alive that its owner has
  // released.
  explicit DVARewardedClipAdMediation(std::weak_ptr<DVARewardedClipAd> ad) : ad_(std::move(ad)) {}
  ~DVARewardedClipAdMediation() override;

  void processMediationAd(const std::shared_ptr<DVAAd>& ad) override;
  bool presentMediatedRewardedClipAdFromViewController(uikit::ViewController& controller) override;

  // The response's JSON object; nothing with `error` set.
  static std::optional<foundation::Dictionary> decodedJSONResponseFromAd(const DVAAd& ad, std::optional<DVARequestError>* error);
  void setUpAdapters();
  void removeStaleConnectors();
  void buildPendingAdRequestConnectorsList();
  void makeNextAdRequest();
  void requestAdFromConnector(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector);
  void pingNoFillURLs();

  // ---- from the connectors ----
  void connectorDidSetUpRewardedClipAd(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector);
  void connectorDidFailToSetUpRewardedClipAdWithError(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector,
                                                      const DVAError& error);
  void connectorDidReceiveRewardedClipAd(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector);
  // Does nothing: a click changes no state of the waterfall.
  void connectorDidReceiveClick(const std::shared_ptr<DVAMRewardedClipAdConnector>& /*connector*/) {}
  void connectorDidFailToReceiveRewardedClipAdWithError(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector,
                                                        const DVAError& error);
  void connectorDidRewardUserWithReward(const std::shared_ptr<DVAMRewardedClipAdConnector>& connector,
                                        std::shared_ptr<const DVAAdReward> reward);

  const std::shared_ptr<DVAMConfig>& mediationConfig() const { return mediationConfig_; }
  // Gives the live map, not a copy; code that may add or remove connectors while it walks the map
  // has to copy it first.
  const std::map<std::string, std::shared_ptr<DVAMRewardedClipAdConnector>>& connectors() const { return connectors_; }
  const std::shared_ptr<DVAMRewardedClipAdConnector>& requestingConnector() const { return requestingConnector_; }
  const std::shared_ptr<DVAMRewardedClipAdConnector>& receivedConnector() const { return receivedConnector_; }

private:
  void fail(const DVARequestError& error);
  void makeNextAdRequestOnNextTurn();
  void waterfallDeadlinePassed();
  // The try being made ends by a time-out (its own or the waterfall's).
  void requestTimedOut();
  // A missing name is nothing rather than an empty string. The maps below take plain strings as
  // keys, so a caller has to deal with that case before a lookup.
  std::optional<std::string> adapterClassNameOf(const DVAMRewardedClipAdConnector& connector) const;

  std::weak_ptr<DVARewardedClipAd> ad_;
  // Not const here, while connectors take a pointer to const: a connector given this object can
  // read it but not change it.
  std::shared_ptr<DVAMConfig> mediationConfig_;
  std::map<std::string, std::shared_ptr<DVAMRewardedClipAdConnector>> connectors_;
  // The times are unsigned, so an age has to be taken as now minus the stored time; the other way
  // round wraps to a huge number.
  std::map<std::string, std::uint64_t> pendingSetUpConnectorsTimestamp_;
  // Shares ownership with connectors_, as do the two pointers below. Removing a connector from the
  // map therefore does not destroy it while it is still queued, being asked or holding a received
  // ad.
  std::vector<std::shared_ptr<DVAMRewardedClipAdConnector>> pendingAdRequestConnectors_;
  std::shared_ptr<DVAMRewardedClipAdConnector> requestingConnector_;
  std::shared_ptr<DVAMRewardedClipAdConnector> receivedConnector_;
  std::shared_ptr<const DVARequest> request_;
  // Declared after the connectors, as is the deadline below; members are destroyed in reverse
  // order, so both timers go before the connectors and the ad pointer do.
  DVAMAdNetworkTimeout adNetworkTimeout_;
  DVAMWaterfallDeadline waterfallDeadline_;
  std::uint64_t tryGroup_ = 0;  // a next try queued for an earlier load does not run
};

}  // namespace brimvale::ads
