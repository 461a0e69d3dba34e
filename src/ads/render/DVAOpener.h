#pragma once
// Where a creative's click becomes an action: leaving the app for another handler, the mail and
// message composers, the browser. On the desktop every one of them is the desktop's default
// handler for the URL (through GIO); the launcher can be replaced so tests record instead.
// Main thread.
#include <functional>
#include <memory>
#include <string>

#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAAdView;

// What the opener and the ad view's delegate need of the slot that shows the ad.
class DVAOpenerSlot {
public:
  virtual ~DVAOpenerSlot() = default;
  // True for an MRAID ad: its user-clicked web links open in the browser, not in the ad view.
  virtual bool isMRAIDEnabled() const = 0;
  // How the ad trace names the slot: "banner", "interstitial", "rewarded" or "native".
  virtual std::string adTraceFormat() const = 0;
  virtual std::string adUnitID() const = 0;
};

class DVAOpener {
public:
  // Hands a URL to the desktop; false when nothing took it.
  using URLLauncher = std::function<bool(const std::string& url)>;
  // Interface orientation masks: all four orientations.
  static constexpr unsigned kOrientationMaskAll = 30;

  DVAOpener();
  DVAOpener(const DVAOpener&) = delete;
  DVAOpener& operator=(const DVAOpener&) = delete;

  // The URL the ad view last tried to load.
  const std::string& navigationURL() const { return navigationURL_; }
  void setNavigationURL(std::string url) { navigationURL_ = std::move(url); }
  std::shared_ptr<uikit::ViewController> viewController() const { return viewController_.lock(); }
  void setViewController(std::weak_ptr<uikit::ViewController> controller) {
    viewController_ = std::move(controller);
  }
  std::shared_ptr<DVAOpenerSlot> slot() const { return slot_.lock(); }
  void setSlot(std::weak_ptr<DVAOpenerSlot> slot) { slot_ = std::move(slot); }
  // Null once the view is gone.
  DVAAdView* adView() const;
  void setAdView(DVAAdView* adView);
  bool autoClickProtectionEnabled() const { return autoClickProtectionEnabled_; }
  void setAutoClickProtectionEnabled(bool enabled) { autoClickProtectionEnabled_ = enabled; }
  // Set whenever an open left the app for another handler.
  bool didOpenAnotherApplication() const { return didOpenAnotherApplication_; }
  void setDidOpenAnotherApplication(bool opened) { didOpenAnotherApplication_ = opened; }

  // Each answers whether the URL went to a handler: false when the click gate refused it or the
  // desktop has no handler for it.
  bool openApp(const std::string& url);
  // A "mailto:" URL, to the desktop's mail handler.
  bool openEmailComposer(const std::string& url);
  // An "sms:" URL, to the desktop's message handler.
  bool openSmsComposer(const std::string& url);
  // The desktop's browser; `mask` is the orientations the page may be shown in.
  bool openBrowserToURLSupportedOrientations(const std::string& url, unsigned mask);

  // The click gate: with protection on, only an ad the user has touched may open anything.
  bool shouldPerformOpenAction() const;

  // Empty: the desktop's default handler (the default).
  void setURLLauncher(URLLauncher launcher);

private:
  bool open(const std::string& url);

  std::string navigationURL_;
  std::weak_ptr<uikit::ViewController> viewController_;
  std::weak_ptr<DVAOpenerSlot> slot_;
  DVAAdView* adView_ = nullptr;
  std::weak_ptr<const void> adViewAlive_;
  bool autoClickProtectionEnabled_ = false;
  bool didOpenAnotherApplication_ = false;
  URLLauncher launcher_;
};

}  // namespace brimvale::ads
