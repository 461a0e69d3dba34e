#pragma once
// The connectors: one per try of one ad network, between the waterfall manager and the network's
// adapter. A connector makes the adapter, answers its questions about the request (from the
// slot's loading request, location only when the network may have it), and turns its answers
// into manager calls, slot events and mediation pings. One connector class per ad format.
//
// Adapters may answer on any thread: every message is moved to the main thread, where it acts
// only when it comes from the connector's own adapter. The request facts are a copy taken when
// the manager attaches the connector, so they may be read on any thread; the view controller and
// the auto-click answer read the slot and are for the main thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/DVAMConfig.h"
#include "ads/mediation/DVAMMediationAdRequestFacts.h"
#include "ads/model/DVARequest.h"
#include "ads/request/DVAAdLoaderConfiguration.h"

namespace brimvale::ads {

class DVAMAdManager;
class DVASlot;

// The connector class names a requester answers (DVAAdMediationDelegate::connectorClassForAd).
inline constexpr const char* kDVAMAdNetworkConnectorBanner = "DVAMAdNetworkConnectorBanner";
inline constexpr const char* kDVAMAdNetworkConnectorInterstitial = "DVAMAdNetworkConnectorInterstitial";
inline constexpr const char* kDVAMAdNetworkConnectorNativeAd = "DVAMAdNetworkConnectorNativeAd";
inline constexpr const char* kDVAMAdNetworkConnectorNativeRenderedAd = "DVAMAdNetworkConnectorNativeRenderedAd";

// A mediated ad that carries clicks and impressions back to its connector.
class DVAMediatedAd {
public:
  virtual ~DVAMediatedAd() = default;
  const std::string& adNetworkClassName() const { return adNetworkClassName_; }
  void setAdNetworkClassName(std::string name) { adNetworkClassName_ = std::move(name); }
  void addClickHandler(std::function<void()> handler) { clickHandlers_.push_back(std::move(handler)); }
  void addImpressionHandler(std::function<void()> handler) { impressionHandlers_.push_back(std::move(handler)); }
  // Every handler, in the order added; no once-only guard here.
  void reportClick() {
    for (const auto& handler : clickHandlers_) handler();
  }
  virtual void reportImpression() {
    for (const auto& handler : impressionHandlers_) handler();
  }

private:
  std::string adNetworkClassName_;
  std::vector<std::function<void()>> clickHandlers_, impressionHandlers_;
};

// The native ad a network delivered, wrapped for the native ads. Main thread.
class DVAMediatedNativeAd : public DVAMediatedAd {
public:
  // The network's object; cleared when it is itself our native ad, so the two don't hold each
  // other.
  std::shared_ptr<DVAMediatedNativeAdContent> ad;
  // Whether the network counts clicks itself (nothing: it did not say, taken as no).
  std::optional<bool> adapterHandlesUserClicks;

  bool handlesUserClicks() const { return adapterHandlesUserClicks.value_or(false); }
  // The impression callbacks, then the network's delegate.
  void reportImpression() override;
  // A click the network recorded: counted only when the network counts clicks itself.
  void reportAdNetworkClick();
  // A click on a publisher's asset view: counted, and passed to the network's delegate, only
  // when the network does not count clicks itself and its delegate takes these calls.
  void reportClickOnAssetWithWithNameViewViewController(const std::string& assetName, uikit::View* view,
                                                        uikit::ViewController* controller);
  void reportMediatedAdRenderedInViewViewController(uikit::View* view, uikit::ViewController* controller);
};

class DVAMAdNetworkConnectorBase : public DVAMMediationAdRequestFacts<DVAMAdNetworkConnector>,
                                   public std::enable_shared_from_this<DVAMAdNetworkConnectorBase> {
public:
  DVAMAdNetworkConnectorBase(std::shared_ptr<const DVAMConfig> config,
                             std::shared_ptr<const DVAMAdNetworkConfig> networkConfig);
  // Tells the adapter to stop calling.
  ~DVAMAdNetworkConnectorBase() override;

  // ---- the manager's side ----
  virtual void setAdLoaderConfiguration(std::optional<DVAAdLoaderConfiguration> /*configuration*/) {}
  virtual void setUpAdapter();
  // Null detaches: no path back to the manager or the slot remains.
  virtual void setAdManager(const std::shared_ptr<DVAMAdManager>& manager);
  std::shared_ptr<DVAMAdManager> adManager() const { return adManager_.lock(); }
  virtual void getAdFromAdapterWithType(const DVAAdType& type);
  void askAdapterToStopBeingDelegate();
  bool didNetworkRefresh() const { return didNetworkRefresh_; }
  const std::shared_ptr<const DVAMConfig>& mediationConfig() const { return mediationConfig_; }
  const std::shared_ptr<const DVAMAdNetworkConfig>& networkConfig() const { return networkConfig_; }
  const std::shared_ptr<DVAMAdNetworkAdapter>& adapter() const { return adapter_; }
  // "adapter: <class>, version: <version>".
  std::string adapterVersion() const;
  // At most once per ad.
  void reportClick();
  void reportImpression();

  // ---- request facts (besides the shared ones) ----
  std::optional<std::string> currentAdapterName() const override;

  // ---- main-thread answers ----
  std::weak_ptr<uikit::ViewController> viewControllerForPresentingModalView() override;
  bool shouldEnableAutoClickProtection() const override;
  std::optional<std::string> networkID() const override;

  // ---- messages from the adapter (any thread) ----
  void adapterDidFailAd(DVAMAdNetworkAdapter& adapter, const DVAError& error) override;
  void adapterDidReceiveAdView(DVAMAdNetworkAdapter& adapter, std::shared_ptr<uikit::View> view) override;
  void adapterDidReceiveInterstitial(DVAMAdNetworkAdapter& adapter) override;
  void adapterDidReceiveMediatedNativeAd(DVAMAdNetworkAdapter& adapter,
                                         std::shared_ptr<DVAMediatedNativeAdContent> ad) override;
  void adapterDidGetAdClick(DVAMAdNetworkAdapter& adapter) override;
  void adapterWillLeaveApplication(DVAMAdNetworkAdapter& adapter) override;
  void adapterWillPresentFullScreenModal(DVAMAdNetworkAdapter& adapter) override;
  void adapterWillDismissFullScreenModal(DVAMAdNetworkAdapter& adapter) override;
  void adapterDidDismissFullScreenModal(DVAMAdNetworkAdapter& adapter) override;
  void adapterWillPresentInterstitial(DVAMAdNetworkAdapter& adapter) override;
  void adapterWillDismissInterstitial(DVAMAdNetworkAdapter& adapter) override;
  void adapterDidDismissInterstitial(DVAMAdNetworkAdapter& adapter) override;
  void adapterDidReceiveInterstitialOld(DVAMAdNetworkAdapter& adapter) override;
  void adapterClickDidOccurInBanner(DVAMAdNetworkAdapter& adapter) override;
  void adapterDidFailInterstitial(DVAMAdNetworkAdapter& adapter, const DVAError& error) override;

protected:
  // What each message does once on the main thread and from the own adapter; nothing by default.
  enum class Event {
    Click,
    LeaveApplication,
    WillPresentFullScreen,
    WillDismissFullScreen,
    DidDismissFullScreen,
    WillPresentInterstitial,
    WillDismissInterstitial,
    DidDismissInterstitial,
    ReceivedInterstitial,
    BannerClick,
  };
  virtual void didFailAd(const DVAError& error);
  virtual void didReceiveAdView(std::shared_ptr<uikit::View> /*view*/) {}
  virtual void didReceiveMediatedNativeAd(std::optional<bool> /*handlesUserClicks*/,
                                          std::shared_ptr<DVAMediatedNativeAdContent> /*ad*/) {}
  virtual void didReceiveEvent(Event /*event*/) {}
  // Runs `action` on the main thread when `adapter` is this connector's adapter by then (any
  // adapter when `anyAdapter`).
  void onMain(const DVAMAdNetworkAdapter* adapter, std::function<void(DVAMAdNetworkConnectorBase&)> action,
              bool anyAdapter = false);
  std::shared_ptr<DVASlot> slot() const;
  void failWithInternalError(const std::string& message);
  // The full-screen notification, then the slot's event.
  void willPresentFullScreen();
  void didDismissFullScreen();
  // The slot's leave events, then the click.
  void leaveApplication();

  std::weak_ptr<DVAMAdManager> adManager_;
  std::shared_ptr<DVAMAdNetworkAdapter> adapter_;
  bool didNetworkRefresh_ = false;
  bool clicked_ = false;
};

class DVAMAdNetworkConnectorBanner : public DVAMAdNetworkConnectorBase {
public:
  using DVAMAdNetworkConnectorBase::DVAMAdNetworkConnectorBase;
  std::string className() const override { return kDVAMAdNetworkConnectorBanner; }
  void getAdFromAdapterWithType(const DVAAdType& type) override;

protected:
  void didFailAd(const DVAError& error) override;
  void didReceiveAdView(std::shared_ptr<uikit::View> view) override;
  void didReceiveEvent(Event event) override;

private:
  bool didNetworkReturn_ = false;
};

class DVAMAdNetworkConnectorInterstitial : public DVAMAdNetworkConnectorBase {
public:
  using DVAMAdNetworkConnectorBase::DVAMAdNetworkConnectorBase;
  std::string className() const override { return kDVAMAdNetworkConnectorInterstitial; }
  void getAdFromAdapterWithType(const DVAAdType& type) override;

protected:
  void didReceiveEvent(Event event) override;

private:
  bool calledWillDismissInterstitial_ = false;
};

class DVAMAdNetworkConnectorNativeAd : public DVAMAdNetworkConnectorBase {
public:
  using DVAMAdNetworkConnectorBase::DVAMAdNetworkConnectorBase;
  std::string className() const override { return kDVAMAdNetworkConnectorNativeAd; }
  void setAdLoaderConfiguration(std::optional<DVAAdLoaderConfiguration> configuration) override {
    adLoaderConfiguration_ = std::move(configuration);
  }
  void getAdFromAdapterWithType(const DVAAdType& type) override;
  // The outer connector of a native rendered try lends its adapter, and the failures of this
  // inner one are reported as the outer one's: the manager waits on the outer connector only.
  void useAdapter(std::shared_ptr<DVAMAdNetworkAdapter> adapter) { adapter_ = std::move(adapter); }
  void reportFailuresAs(std::weak_ptr<DVAMAdNetworkConnectorBase> outer) { reportingConnector_ = std::move(outer); }

protected:
  void didFailAd(const DVAError& error) override;
  void didReceiveMediatedNativeAd(std::optional<bool> handlesUserClicks,
                                  std::shared_ptr<DVAMediatedNativeAdContent> ad) override;

private:
  std::optional<DVAAdLoaderConfiguration> adLoaderConfiguration_;
  std::weak_ptr<DVAMAdNetworkConnectorBase> reportingConnector_;
};

class DVAMAdNetworkConnectorNativeRenderedAd : public DVAMAdNetworkConnectorBase {
public:
  DVAMAdNetworkConnectorNativeRenderedAd(std::shared_ptr<const DVAMConfig> config,
                                         std::shared_ptr<const DVAMAdNetworkConfig> networkConfig);
  std::string className() const override { return kDVAMAdNetworkConnectorNativeRenderedAd; }
  void setAdLoaderConfiguration(std::optional<DVAAdLoaderConfiguration> configuration) override;
  void setAdManager(const std::shared_ptr<DVAMAdManager>& manager) override;
  void setUpAdapter() override;
  void getAdFromAdapterWithType(const DVAAdType& type) override;
  // The template's JSON text for the ad: {"template_id": [...], "assets": {...}}; nothing when
  // the ad gives none of its kind's assets.
  std::optional<std::string> assetsFromMediatedNativeAd(const DVAMediatedNativeAdContent& ad) const;
  // The ad view the template was loaded into, after a conversion.
  uikit::View* renderedAdView() const;

protected:
  void didReceiveMediatedNativeAd(std::optional<bool> handlesUserClicks,
                                  std::shared_ptr<DVAMediatedNativeAdContent> ad) override;

private:
  std::shared_ptr<DVAMAdNetworkConnectorNativeAd> nativeAdConnector_;
  std::optional<DVAAdType> adType_;
  std::optional<DVAAdLoaderConfiguration> adLoaderConfiguration_;
  std::shared_ptr<uikit::View> renderedAdView_;
};

bool DVAMIsConnectorClass(const std::string& className);
// The connector of a class name; null for an unknown one.
std::shared_ptr<DVAMAdNetworkConnectorBase> DVAMMakeConnector(const std::string& className,
                                                              std::shared_ptr<const DVAMConfig> config,
                                                              std::shared_ptr<const DVAMAdNetworkConfig> networkConfig);

}  // namespace brimvale::ads
