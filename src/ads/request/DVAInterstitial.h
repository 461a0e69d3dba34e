#pragma once
// The public full-screen ad. The application makes one for an ad unit, loads one request, asks
// isReady() and presents it once from a view controller; it is told when the ad is dismissed and
// makes a new interstitial for the next ad (an interstitial is single-use: after its one
// presentation it refuses further loads and presentations). The interstitial's own slot does the
// loading; DVAInterstitialViewController shows it. With pooling on in the ad flag store, a load
// first takes a preloaded entry from the interstitial cache (DVAInterstitialPool). Each public ad
// event is also written to the ad trace as format "interstitial".
//
// VURInterstitial adds the ad-server features: a shared correlator, app events and
// custom-rendered ads.
//
// Main thread only. Make with initWithAdUnitID(): the slot holds its delegates weakly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ads/model/DVAAd.h"
#include "ads/model/DVAAdReward.h"
#include "ads/model/DVARequest.h"
#include "ads/model/DVARequestError.h"
#include "ads/render/DVARewardedClipAdVMSGHandler.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVACorrelator.h"
#include "ads/request/DVASlot.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAInterstitial;
class DVAInterstitialViewController;
class DVAInterstitialPoolEntry;

// The application's callbacks, on the main thread (the click and the audio question on the
// thread that asks). Every method is optional.
class DVAInterstitialDelegate {
public:
  virtual ~DVAInterstitialDelegate() = default;
  virtual void interstitialDidReceiveAd(DVAInterstitial& /*interstitial*/) {}
  virtual void interstitialDidFailToReceiveAdWithError(DVAInterstitial& /*interstitial*/,
                                                       const DVARequestError& /*error*/) {}
  virtual void interstitialWillPresentScreen(DVAInterstitial& /*interstitial*/) {}
  virtual void interstitialWillDismissScreen(DVAInterstitial& /*interstitial*/) {}
  // After the interstitial has invalidated its slot and dropped its view controller.
  virtual void interstitialDidDismissScreen(DVAInterstitial& /*interstitial*/) {}
  virtual void interstitialWillLeaveApplication(DVAInterstitial& /*interstitial*/) {}
  virtual void interstitialDidReceiveAdClick(DVAInterstitial& /*interstitial*/) {}
  // Nothing: no opinion, which counts as yes.
  virtual std::optional<bool> adShouldChangeAudioSessionToCategory(DVAInterstitial& /*interstitial*/,
                                                                   const std::string& /*category*/) {
    return std::nullopt;
  }
};

// The rewarded ad's relays of its creative's "reward" messages: a delegate that also derives
// from this is told of them, on the main thread.
class DVAInterstitialRewardedClipAdDelegate {
public:
  virtual ~DVAInterstitialRewardedClipAdDelegate() = default;
  virtual void interstitialDidStartPlayingRewardedClipAd(DVAInterstitial& /*interstitial*/) {}
  // `reward` is null when the creative sent no valid one.
  virtual void interstitialDidRewardUserWithReward(DVAInterstitial& /*interstitial*/,
                                                   std::shared_ptr<const DVAAdReward> /*reward*/) {}
};

class DVAInterstitial : public DVASlotDelegate,
                        public DVASlotAdLoadDelegate,
                        public DVASlotAdEventDelegate,
                        public DVASlotAdResponseDelegate,
                        public DVAAdMediationDelegate,
                        public DVARewardedClipAdVMSGHandlerDelegate,
                        public std::enable_shared_from_this<DVAInterstitial> {
public:
  // `environment` is the slot's (tests give their own web views, core controller and timers).
  static std::shared_ptr<DVAInterstitial> initWithAdUnitID(const std::string& adUnitID,
                                                           DVASlotEnvironment environment = {});
  static std::shared_ptr<DVAInterstitial> init() { return initWithAdUnitID({}); }
  ~DVAInterstitial() override;
  DVAInterstitial(const DVAInterstitial&) = delete;
  DVAInterstitial& operator=(const DVAInterstitial&) = delete;

  std::string description() const;

  const std::string& adUnitID() const { return adUnitID_; }
  void setAdUnitID(std::string adUnitID);
  std::shared_ptr<DVAInterstitialDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVAInterstitialDelegate> delegate) { delegate_ = std::move(delegate); }

  void loadRequest(const DVARequest& request);
  // The slot holds a valid ad.
  bool isReady() const;
  // Shows the ad over `controller` when it can; either way the interstitial is used afterwards
  // unless nothing was attempted (used already, not ready, orientation not supported).
  virtual void presentFromRootViewController(uikit::ViewController& controller);
  bool hasBeenUsed() const { return hasBeenUsed_; }
  void setHasBeenUsed(bool used) { hasBeenUsed_ = used; }
  void cancel();
  // Makes the slot (once) and the view controller that will show it.
  void createSlot();
  // Takes over a preloaded entry: its slot becomes this interstitial's, and what the entry already
  // knows (loaded, failed) is reported at once.
  void loadSlotFromCacheEntry(const std::shared_ptr<DVAInterstitialPoolEntry>& entry);

  // Null before the first load.
  const std::shared_ptr<DVASlot>& slot() const { return slot_; }
  // Null before the slot exists and after presentation.
  const std::shared_ptr<DVAInterstitialViewController>& viewController() const { return viewController_; }
  std::optional<std::string> adNetworkClassName() const;
  std::optional<std::string> connectorClassForAd(const DVAAd& ad) override;
  // Off for the hidden interstitial of a rewarded ad, which writes trace lines of its own.
  void setTraced(bool traced) { traced_ = traced; }

  // ---- the creative's "reward" messages (from the ad view) ----
  void rewardedClipAdVMSGHandlerDidReceiveStartVideoNotification(DVARewardedClipAdVMSGHandler& handler) override;
  void rewardedClipAdVMSGHandlerDidReceiveRewardNotificationWithRewardItem(
      DVARewardedClipAdVMSGHandler& handler, std::shared_ptr<const DVAAdReward> reward) override;

  // ---- answers to the slot ----
  long slotRequestedAdType() const override { return 2; }
  std::optional<bool> slotShouldLoadRequestError(DVASlot& slot, const DVARequest& request,
                                                 std::optional<DVARequestError>* error) override;
  std::optional<bool> slotShouldReloadCurrentRequest(DVASlot& /*slot*/) override { return false; }
  void slotWillLoadAdWithRequest(DVASlot& slot, const DVARequest& request) override;
  // Where the slot's ad view is on the screen; nothing without one.
  std::optional<foundation::Dictionary> coordinatesOfContentInScreen() override;
  void slotDidReceiveAdClick(DVASlot& slot) override;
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

protected:
  DVAInterstitial(std::string adUnitID, DVASlotEnvironment environment);
  virtual std::string className() const { return "DVAInterstitial"; }
  void trace(const std::string& what, const std::vector<std::pair<std::string, foundation::Value>>& extra = {});
  // Runs `block` on the main thread with the interstitial, unless it is gone by then.
  void onMain(std::function<void(DVAInterstitial&)> block);

private:
  bool canPresentFullScreen();
  void becomeDelegateOf(DVASlot& slot);

  DVASlotEnvironment environment_;
  std::optional<DVARequestError> alreadyUsedError_;
  bool hasBeenUsed_ = false;
  bool traced_ = true;
  std::string adUnitID_;
  std::weak_ptr<DVAInterstitialDelegate> delegate_;
  std::shared_ptr<DVAInterstitialViewController> viewController_;
  std::shared_ptr<DVASlot> slot_;
};

class VURInterstitial;

class VURCustomRenderedInterstitialDelegate {
public:
  virtual ~VURCustomRenderedInterstitialDelegate() = default;
  virtual void interstitialDidReceiveCustomRenderedAd(VURInterstitial& interstitial,
                                                      std::shared_ptr<VURCustomRenderedAd> ad) = 0;
};

class VURInterstitial : public DVAInterstitial, public VURCustomRenderedAdEventHandler {
public:
  static std::shared_ptr<VURInterstitial> initWithAdUnitID(const std::string& adUnitID,
                                                           DVASlotEnvironment environment = {});

  std::uint32_t previousCorrelationID() const { return previousCorrelationID_; }
  bool isCustomAdRenderingEnabled() const { return customAdRenderingEnabled_; }
  void setCustomAdRenderingEnabled(bool enabled) { customAdRenderingEnabled_ = enabled; }
  // The slot's; null until one is set.
  std::shared_ptr<DVACorrelator> correlator() const;
  // Ignores null; otherwise makes the slot now (so that the request never comes from a pool) and
  // gives it the correlator.
  void setCorrelator(std::shared_ptr<DVACorrelator> correlator);
  void setAppEventDelegate(std::weak_ptr<DVAAppEventDelegate> d) { appEventDelegate_ = std::move(d); }
  void setCustomRenderedInterstitialDelegate(std::weak_ptr<VURCustomRenderedInterstitialDelegate> d) {
    customRenderedInterstitialDelegate_ = std::move(d);
  }

  // Refused while custom rendering is on: the application shows the ad itself.
  void presentFromRootViewController(uikit::ViewController& controller) override;

  // ---- answers to the slot ----
  void slotDidReceiveAppEventWithInfo(DVASlot& slot, const std::string& name,
                                      const std::optional<std::string>& info) override;
  std::optional<bool> slotShouldPreemptInProgressRequest(DVASlot& slot) override;
  void slotWillLoadAdWithRequest(DVASlot& slot, const DVARequest& request) override;
  std::optional<bool> slotNotifyPublisherToRenderCustomRenderingAdError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                                        std::optional<DVARequestError>* error) override;

  // What the application reports about a custom-rendered ad.
  void recordClick() override;
  void recordCustomAdImpression() override;
  void finishedRenderingAdView(uikit::View* view) override;

protected:
  using DVAInterstitial::DVAInterstitial;
  std::string className() const override { return "VURInterstitial"; }

private:
  std::uint32_t previousCorrelationID_ = 0;
  bool customAdRenderingEnabled_ = false;
  std::weak_ptr<DVAAppEventDelegate> appEventDelegate_;
  std::weak_ptr<VURCustomRenderedInterstitialDelegate> customRenderedInterstitialDelegate_;
};

}  // namespace brimvale::ads
