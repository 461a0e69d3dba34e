#pragma once
// The mediation waterfall of one slot, and the slot's mediation side that feeds it.
//
// DVASlotMediation takes a mediation response over from the slot: it parses it, checks it against
// the slot's ad type and hands it to the slot's DVAMAdManager. The manager tries the response's
// networks one at a time, in order, each through a connector with its own time-out; the first
// that fills wins, each failure or time-out moves on, and when none is left the no-fill pings go
// out and the slot fails with code 9. Every network tried leaves an exit code and a duration in
// the slot statistics (0 filled, 1 no fill, 2 other error, 3 timed out, 4 no adapter class).
//
// Main thread. A waterfall keeps the configuration it started with; a response that arrives
// while a network is being asked does not disturb it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMAdNetworkConnectors.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMConfig.h"
#include "ads/model/DVAAd.h"
#include "ads/request/DVAMediationHooks.h"

namespace brimvale::ads {

class DVASlot;

// What a native requester (ad loader, native rendered view) answers besides its connector class.
class DVAMNativeMediationDelegate {
public:
  virtual ~DVAMNativeMediationDelegate() = default;
  virtual std::optional<DVAAdLoaderConfiguration> adLoaderConfigurationForAd(const DVAAd& /*ad*/) {
    return std::nullopt;
  }
  virtual std::optional<DVAAdLoaderConfiguration> adLoaderConfigurationForAdNetworkConfiguration(
      const DVAAd& /*ad*/, const DVAMAdNetworkConfig& /*network*/) {
    return std::nullopt;
  }
  // False: mediated native ads are not taken (the next network is tried). Otherwise `completion`
  // runs once, with an error when the ad could not be used.
  virtual bool adProcessMediatedAdWithCompletionHandler(const DVAAd& /*ad*/,
                                                        std::shared_ptr<DVAMediatedNativeAd> /*mediatedAd*/,
                                                        std::function<void(std::optional<DVAError>)> /*completion*/) {
    return false;
  }
};

class DVAMAdManager : public std::enable_shared_from_this<DVAMAdManager> {
public:
  static std::shared_ptr<DVAMAdManager> make(std::weak_ptr<DVASlot> slot);
  // Detaches both connectors.
  ~DVAMAdManager();
  DVAMAdManager(const DVAMAdManager&) = delete;
  DVAMAdManager& operator=(const DVAMAdManager&) = delete;

  std::shared_ptr<DVASlot> slot() const { return slot_.lock(); }
  void setSlot(std::weak_ptr<DVASlot> slot) { slot_ = std::move(slot); }
  const std::shared_ptr<const DVAMConfig>& config() const { return config_; }
  // The configuration the running (or last) waterfall works through.
  const std::shared_ptr<const DVAMConfig>& waterfallConfig() const { return waterfallConfig_; }
  const std::optional<DVAAdType>& adType() const { return adType_; }
  bool requestInProgress() const { return requestInProgress_; }
  const std::shared_ptr<DVAMAdNetworkConnectorBase>& requestingConnector() const { return requestingConnector_; }
  const std::shared_ptr<DVAMAdNetworkConnectorBase>& receivedConnector() const { return receivedConnector_; }
  std::uint64_t pendingActionGroup() const { return pendingActionGroup_; }
  // Adapter names and durations of the failures since the waterfall began: name, ms, name, ms...
  const std::vector<std::string>& failedAdapterNamesAndDurations() const { return failedAdapterNamesAndDurations_; }

  void mediateForAdTypeConfig(const DVAAdType& type, std::shared_ptr<const DVAMConfig> config);
  void makeAdRequest();
  // makeAdRequest on a later turn of the main loop (unless the pending actions are cancelled
  // first): the next network after a failure is tried from there, so a long list of networks
  // that fail at once never nests one try inside another.
  void makeAdRequestOnNextTurn();
  std::shared_ptr<const DVAMAdNetworkConfig> dequeueAdNetworkConfig();
  void cancel();
  void cancelPendingActions();
  void resetRequestingState();
  bool shouldProcessResponseFromConnector(const DVAMAdNetworkConnectorBase& connector);

  // ---- from the connectors ----
  void adRequestReturnsFromConnectorWithView(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector,
                                             std::shared_ptr<uikit::View> view);
  void adRequestReturnsFromConnectorWithInterstitial(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector);
  void adRequestReturnsFromConnectorWithMediatedAd(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector,
                                                   std::shared_ptr<DVAMediatedNativeAd> mediatedAd);
  void adRequestFailedFromConnectorWithError(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector,
                                             const DVAError& error);

  bool changeAdTypeTo(const std::optional<DVAAdType>& type);
  void presentInterstitialFromRootViewController(uikit::ViewController* controller);
  void reportNoFill();
  void notifyDelegateOfFailureToReceiveWithError(const DVARequestError& error);
  void updateAdapterTimingsForError(const DVAError& error);

private:
  explicit DVAMAdManager(std::weak_ptr<DVASlot> slot);
  void adNetworkTimeoutHandler();
  // Ends the running try's adapter timing with `exitCode`, unless it has ended already.
  void endTryTiming(long exitCode);
  void waterfallDeadlinePassed();
  void startLTRTiming();
  void endLTRTimingWithSucceededAdapter(const std::optional<std::string>& name);
  void endLTRTimingWithFailedAdapter(const std::optional<std::string>& name);
  void detach(const std::shared_ptr<DVAMAdNetworkConnectorBase>& connector);
  void waterfallEnded();

  std::weak_ptr<DVASlot> slot_;
  std::shared_ptr<const DVAMConfig> config_;
  std::shared_ptr<const DVAMConfig> waterfallConfig_;
  std::optional<DVAAdType> adType_;
  std::vector<std::shared_ptr<const DVAMAdNetworkConfig>> adNetworkConfigQueue_;
  std::shared_ptr<DVAMAdNetworkConnectorBase> requestingConnector_;
  std::shared_ptr<DVAMAdNetworkConnectorBase> receivedConnector_;
  bool requestInProgress_ = false;
  DVAMAdNetworkTimeout adNetworkTimeout_;
  DVAMWaterfallDeadline waterfallDeadline_;
  std::uint64_t pendingActionGroup_ = 0;
  std::shared_ptr<DVALTRTimeRecorder> timeRecorder_;
  std::vector<std::string> failedAdapterNamesAndDurations_;
  bool tryTimingEnded_ = true;
};

// The slot's mediation side (installed into every slot by DVAMInstallMediation).
class DVASlotMediation : public DVASlotMediationExtension {
public:
  explicit DVASlotMediation(std::weak_ptr<DVASlot> slot);
  ~DVASlotMediation() override;

  void processMediationAdResponse(const std::shared_ptr<DVAAd>& ad) override;
  void cancel() override { manager_->cancel(); }
  std::optional<std::string> receivedAdapterClassName() const override;
  bool changeAdTypeTo(const DVAAdType& type) override;
  void presentInterstitialFromRootViewController(uikit::ViewController* controller) override;

  void requestAdWithTypeMediationConfig(const DVAAdType& type, std::shared_ptr<DVAMConfig> config);
  bool hasConsistentMediationConfigForAdType(const std::optional<DVAAdType>& requested);
  const std::shared_ptr<DVAMAdManager>& mediationManager() const { return manager_; }
  const std::shared_ptr<DVAMConfig>& mediationConfiguration() const { return mediationConfiguration_; }

private:
  void fail(const DVARequestError& error);

  std::weak_ptr<DVASlot> slot_;
  std::shared_ptr<DVAMAdManager> manager_;
  std::shared_ptr<DVAMConfig> mediationConfiguration_;
};

}  // namespace brimvale::ads
