#pragma once
// The base of every controller that takes the whole screen for an ad (interstitial, expanded
// banner, web-app ad, browser). It joins its slot's takeover (DVAIntermission), leaves the
// on-screen part to a presenter (the modal one unless another is set), posts
// "kAdModalViewControllerWillPresentFullScreen" and "kAdModalViewControllerDidDismissFullScreen"
// (object: the controller) on the default centre, and records the dismissal in the ad's
// statistics. It keeps itself alive while on screen. While it covers the screen, Escape closes the
// topmost such controller as its own close control does (a resized ad covers nothing and keeps
// out of it). Make with std::make_shared. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVAIntermission.h"
#include "ads/render/DVAOverlayPresenter.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVARenderSlot;

class DVAViewController : public uikit::ViewController,
                          public DVAIntermitting,
                          public DVAScreenRelinquishing,
                          public std::enable_shared_from_this<DVAViewController> {
public:
  static constexpr std::uint64_t kAllOrientations = 30;

  DVAViewController();
  // Runs a dismissal completion that never ran, then records the dismissal.
  ~DVAViewController() override;

  std::uint64_t supportedInterfaceOrientations() const { return supportedInterfaceOrientations_; }
  void setSupportedInterfaceOrientations(std::uint64_t mask) { supportedInterfaceOrientations_ = mask; }
  // Ignores 0.
  void setSupportedOrientations(std::uint64_t mask);
  std::shared_ptr<DVARenderSlot> slot() const { return slot_.lock(); }
  void setSlot(std::weak_ptr<DVARenderSlot> slot) { slot_ = std::move(slot); }
  std::shared_ptr<DVAIntermission> intermission() const override { return intermission_; }
  const std::shared_ptr<DVAOverlayPresenting>& presenter() const { return presenter_; }
  // Also makes this controller the presenter's presented controller.
  void setPresenter(std::shared_ptr<DVAOverlayPresenting> presenter);
  // Run once when the dismissal has finished (or at destruction if it never did).
  void setDismissalCompletion(std::function<void()> completion) { dismissalCompletion_ = std::move(completion); }
  // Set while on screen: the controller's hold on itself.
  bool isRetainingItself() const { return retainCycle_ != nullptr; }

  bool prefersStatusBarHidden() const { return true; }
  bool shouldAutorotate() const { return true; }
  // The interface orientation (1..4) of the device profile.
  long interfaceOrientation() const;
  virtual void viewChangedToOrientation(long /*orientation*/) {}
  void didRotateFromInterfaceOrientation(long fromOrientation);
  virtual bool isLoaded() { return true; }

  // ---- DVAIntermitting ----
  void presentFromViewControllerCompletion(uikit::ViewController* controller,
                                           std::function<void()> completion) override;
  void relinquishScreenWithCompletion(std::function<void()> completion) override;
  bool shouldDismissOnApplicationEnteringForeground() override { return true; }

  // ---- modal presentation, routed through the presenter's presentation controller ----
  void presentViewControllerAnimatedCompletion(std::shared_ptr<uikit::ViewController> controller,
                                               bool animated, std::function<void()> completion = {}) override;
  void dismissViewControllerAnimatedCompletion(bool animated, std::function<void()> completion = {}) override;

  // The controller that Escape closes now: the newest full-screen one on screen or coming (a
  // coming one closes once it is up); null when none.
  static DVAViewController* escapeTarget();
  // What Escape does to this controller: what its close control does.
  virtual void escapePressed() { relinquishScreenWithCompletion({}); }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

protected:
  virtual void addToCurrentIntermission();
  virtual void finishAppearing();
  virtual void finishDismissal();
  void recordDismissal();

private:
  static std::vector<DVAViewController*>& escapeStack();
  void listenForEscape();
  void stopListeningForEscape();

  std::uint64_t supportedInterfaceOrientations_ = kAllOrientations;
  std::weak_ptr<DVARenderSlot> slot_;
  std::shared_ptr<DVAIntermission> intermission_;
  std::shared_ptr<DVAOverlayPresenting> presenter_;
  std::shared_ptr<DVAViewController> retainCycle_;
  std::function<void()> dismissalCompletion_;
  // The window whose key presses this controller watches for Escape, and the handler's ID.
  void* escapeWindow_ = nullptr;
  unsigned long escapeHandler_ = 0;
  // Escape was pressed while the controller was still appearing.
  bool escapePending_ = false;
};

}  // namespace brimvale::ads
