#pragma once
// Swipe to the product page: a banner's creative lets the user pull the store's page for a
// product over the screen with a vertical drag that starts on the ad. The ad brings a swipe
// configuration; the creative switches the swipe on and off (vmsg "enableSwipeToViewController"
// and "disableSwipeToViewController"); the drag moves the page in step with the finger and,
// when released, the page either comes fully in or goes back.
//
// DVASwipeToViewControllerConfigurations: the ad's swipe dictionary, parsed.
// DVAViewControllerFullScreenSwipeAnimation: where the page (and the dragged ad) start and end.
// DVAPercentDrivenUserInteractionAnimationController: turns the drag into the transition's
//   progress and decides, at release, whether it finishes.
// DVAStoreProductViewController: the page, holding the store's product sheet.
// Main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/render/DVAVMSGHandler.h"
#include "foundation/Value.h"
#include "storekit/ProductSheet.h"
#include "uikit/Geometry.h"
#include "uikit/GestureRecognizer.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVARenderSlot;

// Directions of the swipe.
inline constexpr long kDVASwipeDirectionNone = 0;
inline constexpr long kDVASwipeDirectionTopToBottom = 1;
inline constexpr long kDVASwipeDirectionBottomToTop = 2;

class DVASwipeToViewControllerConfigurations {
public:
  // Nothing on a system older than 7.0.0 (the device profile's).
  static std::shared_ptr<DVASwipeToViewControllerConfigurations> initWithSwipeConfigurations(
      const foundation::Dictionary& configurations);
  explicit DVASwipeToViewControllerConfigurations(const foundation::Dictionary& configurations);

  // "app_store_product_id" (a number), as text.
  const std::optional<std::string>& swipeableInAppStoreProductID() const { return productID_; }
  // "swipeable_rectangles": the valid {"x", "y", "width", "height"} entries in order; nothing
  // when none is valid.
  const std::optional<std::vector<uikit::Rect>>& swipeableRectangles() const { return rectangles_; }
  long swipeDirection() const { return swipeDirection_; }
  void setSwipeDirection(long direction) { swipeDirection_ = direction; }
  bool isAdDraggable() const { return adDraggable_; }
  void setAdDraggable(bool draggable) { adDraggable_ = draggable; }
  // "swipe_animation_transition_duration"; 1 second when missing, zero or negative.
  double swipeAnimationTransitionDuration() const { return duration_; }
  const std::optional<foundation::Dictionary>& swipeEventCreativeMetadata() const { return metadata_; }

private:
  std::optional<std::string> productID_;
  std::optional<std::vector<uikit::Rect>> rectangles_;
  long swipeDirection_ = kDVASwipeDirectionNone;
  bool adDraggable_ = false;
  double duration_ = 1.0;
  std::optional<foundation::Dictionary> metadata_;
};

// One transition's frames, in the container's coordinates.
struct DVAAnimationContext {
  uikit::Rect animatedViewStartFrame;
  uikit::Rect animatedViewEndFrame;
  uikit::Rect draggableViewStartFrame;
  uikit::Rect draggableViewEndFrame;
  // Whether the dragged ad moves along (its picture goes with the page).
  bool hasDraggableViewSnapshot = false;
};

class DVAViewControllerFullScreenSwipeAnimation {
public:
  // Nothing on a system older than 7.0.0.
  static std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> init();

  long direction = kDVASwipeDirectionNone;
  // Where the finger went down, window coordinates.
  double startY = 0;
  // The ad dragged along, or null.
  uikit::View* draggableView = nullptr;
  double transitionDuration = 1.0;
  // Remembered from the presentation for the dismissal.
  uikit::Rect draggableViewEndFrameAfterAnimation;
  uikit::Rect animatedViewFrameBeforeAnimation;
  bool draggableViewShownOnPresentation = false;
  bool presenting = false;

  void willAnimatePresentation() { presenting = true; }
  void willAnimateDismissal() { presenting = false; }
  bool isAnimatingTopToBottom() const;
  bool isAnimatingBottomToTop() const { return !isAnimatingTopToBottom(); }

  // The frames of the transition about to run. `container`: the container's bounds;
  // `draggableRect`: the dragged view's bounds in container coordinates (when there is one);
  // `animatedViewFrame`: the page's current frame (used by a dismissal).
  DVAAnimationContext animationContext(uikit::Rect container, std::optional<uikit::Rect> draggableRect,
                                       uikit::Rect animatedViewFrame);
  // Keeps the drag only when both of its frames have the dragged view's size; otherwise clears
  // them (and the remembered end frame) and answers true.
  bool removeDraggableViewAnimationIfInvalidForAnimationContext(DVAAnimationContext& context,
                                                                uikit::Size draggableSize);
};

class DVAPercentDrivenUserInteractionAnimationController;

class DVAPercentDrivenUserInteractionAnimationControllerDelegate {
public:
  virtual ~DVAPercentDrivenUserInteractionAnimationControllerDelegate() = default;
  virtual void animationControllerDidFinishAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) = 0;
  virtual void animationControllerDidCancelAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) = 0;
};

// What a transition moves: the page's view inside a container (the window) and, optionally, the
// ad dragged along.
struct DVASwipeTransitionViews {
  uikit::View* animatedView = nullptr;
  uikit::Rect container;
  std::optional<uikit::Rect> draggableRect;  // container coordinates
  uikit::View* draggableSnapshot = nullptr;  // moved with the draggable frames when given
};

class DVAPercentDrivenUserInteractionAnimationController {
public:
  // Nothing on a system older than 7.0.0 or without an animation.
  static std::shared_ptr<DVAPercentDrivenUserInteractionAnimationController> initWithAnimation(
      std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> animation);
  explicit DVAPercentDrivenUserInteractionAnimationController(
      std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> animation)
      : transitionAnimation_(std::move(animation)) {}

  const std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation>& transitionAnimation() const {
    return transitionAnimation_;
  }
  void setDelegate(std::weak_ptr<DVAPercentDrivenUserInteractionAnimationControllerDelegate> d) {
    delegate_ = std::move(d);
  }

  // A presentation (dismissal) is about to run with the animation's frames.
  void animationControllerForPresentedController() { transitionAnimation_->willAnimatePresentation(); }
  void animationControllerForDismissedController() { transitionAnimation_->willAnimateDismissal(); }

  // The views of the transition under way; their frames follow the progress from here on.
  void startInteractiveTransition(const DVASwipeTransitionViews& views);
  // 0 (start) to 1 (end).
  double percentComplete() const { return percentComplete_; }
  void updateInteractiveTransition(double percent);
  void finishInteractiveTransition();
  void cancelInteractiveTransition();
  bool transitionWasCancelled() const { return cancelled_; }
  const DVAAnimationContext& context() const { return context_; }

  // The drag's progress: `location` and `velocity` in window coordinates; `screenHeight` the
  // main screen's height.
  void handlePanGesture(uikit::GestureRecognizerState state, uikit::Point location, uikit::Point velocity,
                        double screenHeight);
  // How far a drag to `y` has gone, 0 to 1 (0 when the start leaves no room to move).
  double progressForLocation(double y, double screenHeight) const;

private:
  void applyFrames(double percent);
  void endTransition();

  std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> transitionAnimation_;
  std::weak_ptr<DVAPercentDrivenUserInteractionAnimationControllerDelegate> delegate_;
  DVASwipeTransitionViews views_;
  // The page may close (and go) while the finger still moves.
  std::weak_ptr<const void> animatedViewAlive_, snapshotAlive_;
  DVAAnimationContext context_;
  double percentComplete_ = 0;
  bool cancelled_ = false;
};

class DVAStoreProductViewController;

class DVAStoreProductViewControllerDelegate {
public:
  virtual ~DVAStoreProductViewControllerDelegate() = default;
  virtual void productViewControllerDidFinish(DVAStoreProductViewController& controller) = 0;
};

// The product page: a full-window page holding the store's product sheet. When the sheet cannot
// load (the desktop has no store), the page closes again as if the user had closed it.
class DVAStoreProductViewController : public uikit::ViewController {
public:
  explicit DVAStoreProductViewController(std::unique_ptr<storekit::ProductSheet> sheet);
  void loadProductWithParameters(const std::string& productID);
  void setDelegate(std::weak_ptr<DVAStoreProductViewControllerDelegate> d) { delegate_ = std::move(d); }
  // The page itself, which the transition moves inside the controller's view.
  uikit::View& pageView();
  std::weak_ptr<DVAPercentDrivenUserInteractionAnimationController> transitioningDelegate;
  // The user closed the page.
  void finish();

private:
  std::unique_ptr<storekit::ProductSheet> sheet_;
  std::unique_ptr<uikit::View> page_;
  std::weak_ptr<DVAStoreProductViewControllerDelegate> delegate_;
  std::shared_ptr<const char> alive_ = std::make_shared<const char>();
};

// The creative's switch.
class DVASwipeToViewControllerVMSGHandler : public DVAVMSGHandler {
public:
  static std::shared_ptr<DVASwipeToViewControllerVMSGHandler> initWithSlot(std::weak_ptr<DVARenderSlot> slot);
  explicit DVASwipeToViewControllerVMSGHandler(std::weak_ptr<DVARenderSlot> slot) : slot_(std::move(slot)) {}
  const ActionTable* actionBlockDictionary() const override;

  void adViewDidReceiveEnableSwipeToViewControllerNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveDisableSwipeToViewControllerNotification(DVAAdView* adView, const Parameters& parameters);

private:
  std::weak_ptr<DVARenderSlot> slot_;
};

}  // namespace brimvale::ads
