#pragma once
// The hidden core page in an off-screen ad view: its load state, the JavaScript calls waiting for
// it (at most 50, oldest dropped), the filter that lets through only the page itself and its
// vmsg messages, and the observers told once when a load ends. It also relays the page's
// visibility messages to the objects monitoring ads.
//
// State: 0 idle, 1 load requested, 2 loading, 3 loaded, 4 failed. Main thread, except the
// accessors and enqueueJavaScriptCommand, which any thread may call.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVALog.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVARadiviVazuVMSGHandler.h"
#include "ads/request/DVASDKCoreVMSGHandler.h"
#include "dispatch/Dispatch.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

enum DVASDKCoreState : std::int64_t {
  kDVASDKCoreStateIdle = 0,
  kDVASDKCoreStateLoadRequested = 1,
  kDVASDKCoreStateLoading = 2,
  kDVASDKCoreStateLoaded = 3,
  kDVASDKCoreStateFailed = 4,
};

inline constexpr std::size_t kDVASDKCoreMaxPendingCommands = 50;
inline constexpr const char* kDVASDKCorePagePath = "/vzs/static/core/vaza-core-v12.html";

class DVASDKCoreWebView;

// Told once, on the main thread, when a load of the core page has ended (loaded or failed).
class DVASDKCoreWebViewNotification {
public:
  virtual ~DVASDKCoreWebViewNotification() = default;
  virtual void didFinishLoadingSDKCoreInSDKCoreWebView(DVASDKCoreWebView& view) = 0;
};

// An object that monitors an ad's visibility through the core page.
class DVARadiviVazuObserver {
public:
  virtual ~DVARadiviVazuObserver() = default;
  virtual void radiviVazuVisibilityChanged(bool visible) = 0;
  virtual void radiviVazuMonitoringDidStop() = 0;
};

// The longest a load of the core page may take, unless the flag "core_page_load_timeout"
// (seconds) says otherwise.
inline constexpr double kDVASDKCoreDefaultLoadTimeoutSeconds = 30;
inline constexpr const char* kDVASDKCoreLoadTimeoutFlag = "core_page_load_timeout";

class DVASDKCoreWebView : public DVAAdViewDelegateProtocol,
                          public DVARadiviVazuVMSGHandlerDelegate,
                          public std::enable_shared_from_this<DVASDKCoreWebView> {
public:
  // The core page on the ad-serving host.
  static std::string SDKCoreURL();
  // On the main thread. `factory` makes the web view (WebKitGTK when empty).
  static std::shared_ptr<DVASDKCoreWebView> make(webkit::AdWebViewFactory factory = {});
  ~DVASDKCoreWebView() override;

  std::int64_t state() const;
  void setState(std::int64_t state);
  bool hasSDKCoreLoadedAtLeastOnce() const;
  void setHasSDKCoreLoadedAtLeastOnce(bool loaded);
  // How many times the page has started loading; an answer can only come from the load that
  // was asked.
  std::uint64_t loadCount() const;
  // Seconds a load of the page may take: the flag, else the default; a value set here wins (tests).
  double loadTimeoutSeconds() const;
  void setLoadTimeoutSeconds(double seconds) { loadTimeoutSeconds_ = seconds; }
  // The last load ended because it did not finish within the load time-out.
  bool lastLoadTimedOut() const;

  // Loads the page unless a load is already on its way; the observer is told when it ends. Every
  // load of the page, this one or one the page starts itself, that has not finished within the
  // load time-out has failed (and the next request loads again).
  void refreshSDKCoreAndNotifyObserver(std::shared_ptr<DVASDKCoreWebViewNotification> observer);
  // Told at once when the page has already loaded or failed.
  void addObserverForOneTimeNotification(std::shared_ptr<DVASDKCoreWebViewNotification> observer);
  void removeObserver(const DVASDKCoreWebViewNotification* observer);
  void notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();

  // Queues a JavaScript statement for the page; sent once the page has loaded, dropped while it
  // is failed.
  void enqueueJavaScriptCommand(std::string command);
  void dispatchPendingJavaScriptCommands();
  std::vector<std::string> pendingJSCommands() const;
  void postJSNotification(const std::string& name, const std::optional<foundation::Dictionary>& userInfo);

  const std::shared_ptr<DVASDKCoreVMSGHandler>& SDKCoreVMSGHandler() const { return SDKCoreVMSGHandler_; }
  DVAAdView& adView() { return *adView_; }
  // The general message dispatcher, asked about vmsg messages that no core handler takes.
  void setAdViewDelegate(std::shared_ptr<DVAAdViewDelegateProtocol> delegate);

  // ---- visibility monitoring ----
  void setRadiviVazuObserverForRadiviVazuID(std::weak_ptr<DVARadiviVazuObserver> observer, std::uint64_t identifier);
  void removeRadiviVazuObserverForRadiviVazuID(std::uint64_t identifier);
  void clearAllRadiviVazuInstances();
  bool isRadiviVazuRunning() const;
  // The page's visibility messages, by the handler below.
  void radiviVazuVMSGHandlerDidReceiveVisibilityNotificationForRadiviVazuID(bool visible,
                                                                            std::uint64_t identifier) override;
  void radiviVazuVMSGHandlerDidReceiveUntrackNotificationForRadiviVazuID(std::uint64_t identifier) override;
  const std::shared_ptr<DVARadiviVazuVMSGHandler>& radiviVazuVMSGHandler() const { return radiviVazuVMSGHandler_; }

  // ---- the ad view's delegate ----
  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;

private:
  explicit DVASDKCoreWebView(webkit::AdWebViewFactory factory);

  mutable std::mutex lock_;
  // Guarded by lock_.
  std::int64_t state_ = kDVASDKCoreStateIdle;
  bool hasSDKCoreLoadedAtLeastOnce_ = false;
  std::uint64_t loadCount_ = 0;
  bool lastLoadTimedOut_ = false;
  std::vector<std::string> pendingJSCommands_;
  std::vector<std::shared_ptr<DVASDKCoreWebViewNotification>> SDKCoreObservers_;
  std::map<std::uint64_t, std::weak_ptr<DVARadiviVazuObserver>> radiviVazuObservers_;
  std::set<std::uint64_t> runningRadiviVazuObserverIdentifiers_;
  // Main thread.
  // A load of the page starts: its time-out is armed (replacing the last one's).
  void armLoadTimer();
  void loadTimedOut(std::uint64_t load);
  std::string loadingURL_;  // the page's address, after any redirect
  std::optional<double> loadTimeoutSeconds_;
  std::uint64_t loadsStarted_ = 0;
  std::shared_ptr<DVABlockTimer> loadTimer_;
  std::shared_ptr<DVAAdViewDelegateProtocol> adViewDelegate_;
  std::unique_ptr<DVAAdView> adView_;
  std::shared_ptr<DVASDKCoreVMSGHandler> SDKCoreVMSGHandler_;
  std::shared_ptr<DVARadiviVazuVMSGHandler> radiviVazuVMSGHandler_;
};

}  // namespace brimvale::ads
