#pragma once
// Presenters put one full-screen ad controller on screen. The modal presenter presents it
// modally over the window (a layer that takes all input). The transparent presenter lays the
// controller's view over the window with a clear background on a layer that lets input outside
// the ad reach the game beneath, sliding it in from below. Main thread only.
#include <functional>
#include <memory>

#include "foundation/NotificationCenter.h"
#include "uikit/Geometry.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::ads {

class DVAViewController;

class DVAOverlayPresenting {
public:
  virtual ~DVAOverlayPresenting() = default;
  virtual void presentFromViewControllerCompletion(uikit::ViewController& controller,
                                                   std::function<void()> completion) = 0;
  // The controller that should present what the ad controller itself wants to present.
  virtual uikit::ViewController* presentationViewController() = 0;
  // The handler always runs (at once when there is nothing to dismiss).
  virtual void dismissWithCompletionHandler(std::function<void()> handler) = 0;
  virtual std::shared_ptr<DVAViewController> presentedViewController() const = 0;
  virtual void setPresentedViewController(std::weak_ptr<DVAViewController> controller) = 0;
  // True while the presented controller exists.
  virtual bool isReadyToPresent() const = 0;
  // False when a presentation from `controller` could not reach the screen (no window to show in).
  virtual bool canPresentFromViewController(uikit::ViewController& /*controller*/) const { return true; }
};

class DVAModalOverlayPresenter : public DVAOverlayPresenting {
public:
  DVAModalOverlayPresenter() = default;
  ~DVAModalOverlayPresenter() override;

  void presentFromViewControllerCompletion(uikit::ViewController& controller,
                                           std::function<void()> completion) override;
  // The presented controller itself.
  uikit::ViewController* presentationViewController() override;
  void dismissWithCompletionHandler(std::function<void()> handler) override;
  std::shared_ptr<DVAViewController> presentedViewController() const override { return presented_.lock(); }
  void setPresentedViewController(std::weak_ptr<DVAViewController> c) override { presented_ = std::move(c); }
  bool isReadyToPresent() const override { return !presented_.expired(); }
  // The controller the request reaches (an ad controller hands it on) is in a window.
  bool canPresentFromViewController(uikit::ViewController& controller) const override;

  void hideStatusBar();

private:
  void removeForegroundObserver();
  std::weak_ptr<DVAViewController> presented_;
  foundation::ObserverToken appForegroundObserver_ = 0;
};

class DVATransparentOverlayPresenter : public DVAOverlayPresenting,
                                       public std::enable_shared_from_this<DVATransparentOverlayPresenter> {
public:
  // Notification posted when the status bar's orientation changes (the device profile's).
  static constexpr const char* kDidChangeStatusBarOrientationNotification =
      "ApplicationDidChangeStatusBarOrientationNotification";

  DVATransparentOverlayPresenter();
  ~DVATransparentOverlayPresenter() override;

  void presentFromViewControllerCompletion(uikit::ViewController& controller,
                                           std::function<void()> completion) override;
  // The last controller of the chain presented from the window's root controller.
  uikit::ViewController* presentationViewController() override;
  void dismissWithCompletionHandler(std::function<void()> handler) override;
  std::shared_ptr<DVAViewController> presentedViewController() const override { return presented_.lock(); }
  void setPresentedViewController(std::weak_ptr<DVAViewController> c) override { presented_ = std::move(c); }
  bool isReadyToPresent() const override { return !presented_.expired(); }
  // `controller` is in a window, or the application has one.
  bool canPresentFromViewController(uikit::ViewController& controller) const override;

  // A square of the longer portrait screen side, on a pass-through layer of the window.
  uikit::View& pivotView() { return pivotView_; }
  // The oriented application frame, centred in the pivot view.
  uikit::View& cropView() { return cropView_; }

  // `size` centred in `frame`.
  static uikit::Rect frameWithSizeCenteredInFrame(uikit::Size size, uikit::Rect frame);
  uikit::Rect pivotedApplicationFrameForOrientation(long orientation);
  // The rotation (radians) the pivot view carries: none from OS 8.0.0 on.
  static double transformForOrientation(long orientation);
  // Where the slide-in starts, relative to the resting place.
  static uikit::Size slideOffsetForOrientation(long orientation, uikit::Rect applicationFrame);
  virtual void updateTransparentInterstitialOrientation();

protected:
  virtual void composeTransparentInterstitialViewsForPresentation();

private:
  void animateTransparentInterstitialPresentationWithCompletionHandler(std::function<void()> handler);
  void removeObservers();

  std::weak_ptr<DVAViewController> presented_;
  uikit::View layer_;  // fills the window; holds the pivot view at its frame
  uikit::View pivotView_;
  uikit::View cropView_;
  uikit::Window* window_ = nullptr;
  foundation::ObserverToken orientationChangeListener_ = 0;
  foundation::ObserverToken placementDisappearanceObserver_ = 0;
  unsigned animation_ = 0;  // GLib source of a running animation
};

}  // namespace brimvale::ads
