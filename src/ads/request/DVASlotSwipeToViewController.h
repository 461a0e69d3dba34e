#pragma once
// The slot's part in the swipe to the product page: sampling the ad's geometry for the creative,
// the pan gesture on the owner's view, presenting the page and telling the creative how it went.
// Owned by its slot; main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ads/render/DVASwipeToViewController.h"
#include "foundation/Value.h"
#include "storekit/ProductSheet.h"
#include "uikit/GestureRecognizer.h"
#include "uikit/View.h"

namespace brimvale::ads {

class DVAAd;
class DVAScheduler;
class DVASlot;

class DVASlotSwipeToViewController final : public DVAPercentDrivenUserInteractionAnimationControllerDelegate,
                                           public DVAStoreProductViewControllerDelegate {
public:
  DVASlotSwipeToViewController(DVASlot& slot, storekit::ProductSheetFactory productSheetFactory);
  ~DVASlotSwipeToViewController() override;
  DVASlotSwipeToViewController(const DVASlotSwipeToViewController&) = delete;
  DVASlotSwipeToViewController& operator=(const DVASlotSwipeToViewController&) = delete;

  // The current ad's swipe configuration (made once per ad), or null.
  std::shared_ptr<DVASwipeToViewControllerConfigurations> swipeToViewControllerConfigurations();
  // Samples the ad's geometry for its creative at the core page's interval.
  void scheduleSwipeToViewControllerChecker();
  void unscheduleSwipeToViewControllerChecker();
  const std::shared_ptr<DVAScheduler>& swipeToViewControllerChecker() const { return swipeToViewControllerChecker_; }
  // One sample: "onAdVisible" with the geometry when it changed.
  void canEnableSwipeToViewController();
  const std::optional<foundation::Dictionary>& savedParamsForCheckingSwipeToViewController() const {
    return savedParamsForCheckingSwipeToViewController_;
  }
  void enableSwipeToViewController();
  void disableSwipeToViewController();
  bool swipeToViewControllerEnabled() const { return swipeToViewControllerEnabled_; }
  void setUpAnimationController();
  void handlePanGesture(uikit::PanGestureRecognizer& recognizer);
  void loadStoreProductViewController();
  // `point` in `view`'s coordinates.
  bool shouldProcessTouchInView(uikit::Point point, uikit::View* view);
  uikit::PanGestureRecognizer* swipeGestureRecognizer() const { return swipeGestureRecognizer_.get(); }
  const std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation>& animation() const { return animation_; }
  const std::shared_ptr<DVAPercentDrivenUserInteractionAnimationController>& animationController() const {
    return animationController_;
  }
  const std::shared_ptr<DVAStoreProductViewController>& swipeableStoreProductViewController() const {
    return swipeableStoreProductViewController_;
  }
  // A new ad: the page of the last one is let go.
  void releaseSwipeableStoreProductViewController() { swipeableStoreProductViewController_.reset(); }
  bool isSwipePresentationUnderWay() const { return strongSlotForSwipeToViewController_ != nullptr; }
  void animationControllerDidFinishAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) override;
  void animationControllerDidCancelAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) override;
  void productViewControllerDidFinish(DVAStoreProductViewController& controller) override;

private:
  void postSwipeEvent(const std::string& name);
  // This part as the animation controller and the page hold it: it lives as long as the slot.
  std::shared_ptr<DVASlotSwipeToViewController> sharedHandle();

  DVASlot& slot_;
  storekit::ProductSheetFactory productSheetFactory_;
  std::shared_ptr<DVASwipeToViewControllerConfigurations> swipeConfiguration_;
  const DVAAd* swipeConfigurationAd_ = nullptr;
  std::shared_ptr<DVAScheduler> swipeToViewControllerChecker_;
  std::int64_t swipeToViewControllerCheckerTaskID_ = 0;
  std::optional<foundation::Dictionary> savedParamsForCheckingSwipeToViewController_;
  bool swipeToViewControllerEnabled_ = false;
  bool swipeToViewControllerAnimationControllerInitialized_ = false;
  std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> animation_;
  std::shared_ptr<DVAPercentDrivenUserInteractionAnimationController> animationController_;
  std::unique_ptr<uikit::PanGestureRecognizer> swipeGestureRecognizer_;
  uikit::View* swipeGestureView_ = nullptr;
  std::shared_ptr<DVAStoreProductViewController> swipeableStoreProductViewController_;
  // The slot itself, held while a swipe presentation is under way so that it survives it.
  std::shared_ptr<DVASlot> strongSlotForSwipeToViewController_;
};

}  // namespace brimvale::ads
