#pragma once
// The base of every controller that takes the whole screen for an ad (interstitial, expanded
// banner, web-app ad, browser). It joins its slot's takeover (DVAIntermission), leaves the
// on-screen part to a presenter (the modal one unless another is set), posts
// "kAdModalViewControllerWillPresentFullScreen" and "kAdModalViewControllerDidDismissFullScreen"
// (object: the controller) on the default centre while it covers the game (a resized ad only
// while it covers more than its slot: within it, it pauses no banner's refresh), and records the dismissal in the ad's
// statistics. It keeps itself alive while on screen. While such controllers cover the screen,
// Escape closes every one of them, newest first, each as its own close control does, so one
// press returns the player to the game (a resized ad takes part only while it covers more than
// its slot). Make with std::make_shared. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVAIntermission.h"
#include "ads/render/DVAOverlayPresenter.h"
#include "avfoundation/MediaPlayer.h"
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
  // Runs `action` once nothing is presented over this controller: now, or when what covers it (the
  // in-app browser, the player's own page) has gone.
  void whenUncovered(std::function<void()> action);
  // Set while on screen: the controller's hold on itself.
  bool isRetainingItself() const { return retainCycle_ != nullptr; }
  // True from the end of its presentation until it starts to go: the player sees it.
  bool isOnScreen() const { return retainCycle_ != nullptr && onScreen_; }
  // True from the start of its presentation until its dismissal has finished: coming, on screen
  // or going.
  bool isPresentationUnderWay() const { return retainCycle_ != nullptr || leaving_; }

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

  // The newest controller that Escape closes now (with every other one that takes it): a
  // full-screen one on screen or coming (a coming one closes once it is up); null when none.
  static DVAViewController* escapeTarget();
  // What Escape does to this controller: what its close control does.
  virtual void escapePressed() { relinquishScreenWithCompletion({}); }
  // Whether Escape closes this controller now: a resized ad only while it covers more than its
  // slot, every other one always.
  bool takesEscape() const;
  // Whether it covers the game now: a resized ad only while it covers more than its slot.
  bool coversTheGame() const;
  // After a resize: posts the full-screen notification a change of coverage calls for.
  virtual void coverageMayHaveChanged();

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
  // Closes every controller that takes Escape, newest first; false when none does.
  static bool escapeAll();
  void listenForEscape();
  void stopListeningForEscape();
  void coverDidGo();

  std::uint64_t supportedInterfaceOrientations_ = kAllOrientations;
  std::weak_ptr<DVARenderSlot> slot_;
  std::shared_ptr<DVAIntermission> intermission_;
  std::shared_ptr<DVAOverlayPresenting> presenter_;
  std::shared_ptr<DVAViewController> retainCycle_;
  std::function<void()> dismissalCompletion_;
  // The ad controller this one was presented over, told when this one has gone.
  std::weak_ptr<DVAViewController> presentedOver_;
  std::function<void()> whenUncovered_;
  // The window whose key presses this controller watches for Escape, and the handler's ID.
  void* escapeWindow_ = nullptr;
  unsigned long escapeHandler_ = 0;
  // Escape was pressed while the controller was still appearing.
  bool escapePending_ = false;
  // Its presentation has finished and it has not started to go.
  bool onScreen_ = false;
  // Its dismissal has started and not finished.
  bool leaving_ = false;
  // "kAdModalViewControllerWillPresentFullScreen" was posted and its dismissal was not yet.
  bool announcedFullScreen_ = false;
  // While it is presented full screen and opaque: the clips beneath it are not on screen.
  std::unique_ptr<avfoundation::ScreenCover> screenCover_;
};

}  // namespace brimvale::ads
