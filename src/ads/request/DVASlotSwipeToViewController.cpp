/*
 * Lets the user drag a store product page in from an ad. A scheduler samples the ad's geometry on
 * the main queue and posts changes to the creative; separately, enabling attaches a pan gesture to
 * the owner's view. A gesture that begins inside one of the creative's rectangles loads the page,
 * presents it through the overlay proxy and passes the finger's positions to the animation
 * controller, whose delegate calls report the outcome to the creative. Meanwhile
 * strongSlotForSwipeToViewController_ keeps the slot, and with it this object, alive; cancelling
 * the swipe or finishing the page releases it.
 */
#include "ads/request/DVASlotSwipeToViewController.h"

#include <gtk/gtk.h>

#include "ads/core/DVADevice.h"
#include "ads/core/DVAScheduler.h"
#include "ads/model/DVANotification.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAOverlayProxy.h"
#include "ads/render/DVARadiviVazuMonitor.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "uikit/Window.h"

namespace brimvale::ads {

DVASlotSwipeToViewController::DVASlotSwipeToViewController(DVASlot& slot,
                                                           storekit::ProductSheetFactory productSheetFactory)
    : slot_(slot), productSheetFactory_(std::move(productSheetFactory)) {}

DVASlotSwipeToViewController::~DVASlotSwipeToViewController() = default;

std::shared_ptr<DVASlotSwipeToViewController> DVASlotSwipeToViewController::sharedHandle() {
  // The aliasing constructor shares the slot's reference count but points at this member, so
  // nothing deletes this object on its own. The slot must already be owned by a shared_ptr, or
  // shared_from_this throws; that rules out a call from the slot's constructor.
  return std::shared_ptr<DVASlotSwipeToViewController>(slot_.shared_from_this(), this);
}

std::shared_ptr<DVASwipeToViewControllerConfigurations> DVASlotSwipeToViewController::swipeToViewControllerConfigurations() {
  const auto& ad = slot_.ad();
  if (!ad || !ad->swipeToViewControllerConfigurations()) return nullptr;
  // The creative's choices (direction, drag) live on the configuration for the ad's life.
  if (swipeConfigurationAd_ != ad.get() || !swipeConfiguration_) {
    swipeConfiguration_ =
        DVASwipeToViewControllerConfigurations::initWithSwipeConfigurations(*ad->swipeToViewControllerConfigurations());
    swipeConfigurationAd_ = ad.get();
  }
  return swipeConfiguration_;
}

void DVASlotSwipeToViewController::scheduleSwipeToViewControllerChecker() {
  // A running checker is kept as it is, so a new interval from the core page counts only after
  // unscheduling and scheduling again.
  if (swipeToViewControllerChecker_) return;
  // An interval of 0 or less would tick without pause: the sampling default stands in for it.
  double interval =
      DVARadiviVazuMonitor::samplingIntervalFromSetting(slot_.coreController()->swipeToViewSamplingInterval());
  swipeToViewControllerChecker_ = DVAScheduler::initWithInterval(interval);
  // The slot owns this object and this object the scheduler, so a strong slot in the block would
  // form a cycle.
  std::weak_ptr<DVASlot> weak = slot_.weak_from_this();
  swipeToViewControllerCheckerTaskID_ = swipeToViewControllerChecker_->taskIDScheduledOnQueueBlock(&dispatch::main(), [weak] {
    if (auto slot = weak.lock()) slot->swipe().canEnableSwipeToViewController();
  });
  swipeToViewControllerChecker_->start();
}

void DVASlotSwipeToViewController::unscheduleSwipeToViewControllerChecker() {
  if (!swipeToViewControllerChecker_) return;
  swipeToViewControllerChecker_->unscheduleTaskWithID(swipeToViewControllerCheckerTaskID_);
  swipeToViewControllerChecker_->stop();
  swipeToViewControllerChecker_.reset();
}

void DVASlotSwipeToViewController::canEnableSwipeToViewController() {
  DVAAdView* adView = slot_.adView();
  // No samples while a page is being presented: the held slot marks that state until the swipe is
  // cancelled or the page is finished.
  if (!swipeToViewControllerConfigurations() || strongSlotForSwipeToViewController_ || !adView) return;
  bool scrollable = gtk_widget_get_ancestor(adView->widget(), GTK_TYPE_SCROLLED_WINDOW) != nullptr ||
                    gtk_widget_get_ancestor(adView->widget(), GTK_TYPE_VIEWPORT) != nullptr;
  DVADevice& device = DVADevice::sharedInstance();
  foundation::Dictionary geometry{
      {"creativeFrame", DVADictionaryFromCGRect(dva_boundsInWindow(*adView))},
      {"deviceFrame", DVADictionaryFromCGRect(device.standardizedOrientedApplicationFrame())},
      {"deviceOrientation", std::string(device.orientationLandscape() ? "landscape" : "portrait")},
      {"anySuperViewScrollable", std::string(scrollable ? "1" : "0")},
  };
  // Equal geometry posts nothing, so an ad at rest costs the creative no messages. Disabling
  // clears the saved copy, and the next sample is then posted even if nothing moved.
  if (savedParamsForCheckingSwipeToViewController_ == geometry) return;
  savedParamsForCheckingSwipeToViewController_ = geometry;
  adView->postJSNotification("onAdVisible", geometry);
}

void DVASlotSwipeToViewController::setUpAnimationController() {
  // The flag is set at the end, so a failed animation init is tried again on the next call, while
  // a success is built once and reused across disable and enable.
  if (swipeToViewControllerAnimationControllerInitialized_) return;
  auto configuration = swipeToViewControllerConfigurations();
  animation_ = DVAViewControllerFullScreenSwipeAnimation::init();
  if (!animation_) return;
  animation_->transitionDuration = configuration ? configuration->swipeAnimationTransitionDuration() : 1.0;
  animationController_ = DVAPercentDrivenUserInteractionAnimationController::initWithAnimation(animation_);
  swipeGestureRecognizer_ = std::make_unique<uikit::PanGestureRecognizer>();
  swipeToViewControllerAnimationControllerInitialized_ = true;
}

void DVASlotSwipeToViewController::enableSwipeToViewController() {
  auto owner = slot_.slotDelegate();
  uikit::View* view = owner ? owner->swipeToViewControllerView() : nullptr;
  if (!view) return;
  setUpAnimationController();
  if (!animationController_) return;
  swipeGestureRecognizer_->attachToView(*view);
  swipeGestureView_ = view;
  swipeToViewControllerEnabled_ = true;
  animationController_->setDelegate(sharedHandle());
  std::weak_ptr<DVASlot> weak = slot_.weak_from_this();
  swipeGestureRecognizer_->setAction([weak](uikit::GestureRecognizer& recognizer) {
    if (auto slot = weak.lock()) slot->swipe().handlePanGesture(static_cast<uikit::PanGestureRecognizer&>(recognizer));
  });
  auto configuration = swipeToViewControllerConfigurations();
  // Set on each enable, since the animation outlives a disable and may still hold values from an
  // earlier configuration.
  animation_->direction = configuration ? configuration->swipeDirection() : kDVASwipeDirectionNone;
  animation_->draggableView = configuration && configuration->isAdDraggable() ? view : nullptr;
}

void DVASlotSwipeToViewController::disableSwipeToViewController() {
  // Being enabled implies that setUpAnimationController succeeded, so the recognizer below exists.
  // It is kept for the next enable; clearing swipeGestureView_ makes handlePanGesture return
  // early.
  if (!swipeToViewControllerEnabled_) return;
  savedParamsForCheckingSwipeToViewController_.reset();
  swipeToViewControllerEnabled_ = false;
  swipeGestureRecognizer_->setAction(nullptr);
  swipeGestureRecognizer_->detach();
  swipeGestureView_ = nullptr;
}

bool DVASlotSwipeToViewController::shouldProcessTouchInView(uikit::Point point, uikit::View* view) {
  auto owner = slot_.slotDelegate();
  uikit::View* target = owner ? owner->swipeToViewControllerView() : nullptr;
  auto configuration = swipeToViewControllerConfigurations();
  if (!target || !view || !configuration || !configuration->swipeableRectangles()) return false;
  if (view != target) {
    uikit::Rect from = dva_boundsInWindow(*view), to = dva_boundsInWindow(*target);
    // Moves the point through window coordinates into the owner's view. With `view` at (30, 200)
    // in the window and the target at (10, 150), the point (5, 5) becomes (25, 55).
    point = {point.x + from.x - to.x, point.y + from.y - to.y};
  }
  // The left and top edges count as inside, the right and bottom ones do not: a rectangle with x 0
  // and width 100 takes 0 but not 100.
  for (const uikit::Rect& r : *configuration->swipeableRectangles())
    if (point.x >= r.x && point.x < r.x + r.width && point.y >= r.y && point.y < r.y + r.height) return true;
  return false;
}

void DVASlotSwipeToViewController::loadStoreProductViewController() {
  auto configuration = swipeToViewControllerConfigurations();
  auto page = std::make_shared<DVAStoreProductViewController>(productSheetFactory_ ? productSheetFactory_() : nullptr);
  page->setDelegate(sharedHandle());
  page->transitioningDelegate = animationController_;
  swipeableStoreProductViewController_ = page;
  page->loadProductWithParameters(configuration && configuration->swipeableInAppStoreProductID()
                                      ? *configuration->swipeableInAppStoreProductID()
                                      : std::string());
}

void DVASlotSwipeToViewController::handlePanGesture(uikit::PanGestureRecognizer& recognizer) {
  if (!animationController_ || !swipeGestureView_) return;
  uikit::Rect viewInWindow = dva_boundsInWindow(*swipeGestureView_);
  uikit::Point location = recognizer.location();
  uikit::Point inWindow{location.x + viewInWindow.x, location.y + viewInWindow.y};
  uikit::GestureRecognizerState state = recognizer.state();
  // Re-enables the recognizer that the Began branch switches off for a refused touch; left off, it
  // would start no later gesture.
  if (state == uikit::GestureRecognizerState::Cancelled) {
    recognizer.setEnabled(true);
    return;
  }
  if (state == uikit::GestureRecognizerState::Began) {
    if (!shouldProcessTouchInView(location, swipeGestureView_)) {
      // Not on a swipeable part of the ad: the gesture ends here.
      recognizer.setEnabled(false);
      return;
    }
    // The animation works in window coordinates, whereas the rectangle test above takes the view's
    // own.
    animation_->startY = inWindow.y;
    auto owner = slot_.slotDelegate();
    uikit::ViewController* root = owner ? owner->rootViewController() : nullptr;
    auto configuration = swipeToViewControllerConfigurations();
    if (root && configuration && configuration->swipeableInAppStoreProductID()) {
      // Taken before the page exists: from here on the slot may lose its other owners, and the
      // cancel or finish callback drops this reference.
      strongSlotForSwipeToViewController_ = slot_.shared_from_this();
      loadStoreProductViewController();
      auto page = swipeableStoreProductViewController_;
      if (auto proxy = DVAOverlayProxy::initWithViewController(page)) {
        proxy->setSlot(slot_.weak_from_this());
        proxy->presentFromViewControllerCompletion(root, nullptr);
      }
      // The page's frames follow the finger inside the window.
      animationController_->animationControllerForPresentedController();
      uikit::Window* window = root->window();
      // Without a window, the page's own frame supplies the size that the transition runs in.
      uikit::Size size = window ? window->size() : uikit::Size{page->view().frame().width, page->view().frame().height};
      DVASwipeTransitionViews views;
      views.animatedView = &page->pageView();
      views.container = {0, 0, size.width, size.height};
      if (animation_->draggableView) views.draggableRect = dva_boundsInWindow(*animation_->draggableView);
      animationController_->startInteractiveTransition(views);
    }
  }
  uikit::Rect screen = DVADevice::sharedInstance().standardizedOrientedScreenBounds();
  animationController_->handlePanGesture(state, inWindow, recognizer.velocity(), screen.height);
}

void DVASlotSwipeToViewController::postSwipeEvent(const std::string& name) {
  DVAAdView* adView = slot_.adView();
  if (!adView) return;
  auto configuration = swipeToViewControllerConfigurations();
  adView->postJSNotification(name, configuration ? configuration->swipeEventCreativeMetadata() : std::nullopt);
}

void DVASlotSwipeToViewController::animationControllerDidFinishAnimationTransition(
    DVAPercentDrivenUserInteractionAnimationController&) {
  // The page is now on the screen, so the slot stays held; productViewControllerDidFinish releases
  // it.
  postSwipeEvent("onSwipeableViewControllerPresentationFinished");
}

void DVASlotSwipeToViewController::animationControllerDidCancelAnimationTransition(
    DVAPercentDrivenUserInteractionAnimationController&) {
  postSwipeEvent("onSwipeableViewControllerPresentationCanceled");
  // The page went back: it leaves the screen without a dismissal of its own.
  if (auto page = swipeableStoreProductViewController_)
    if (auto proxy = DVAOverlayProxy::overlayProxyForViewController(page.get())) proxy->relinquishScreenWithCompletion(nullptr);
  // Moving into a local empties the member first and lets go of the slot when the function
  // returns. The slot may then be destroyed along with this object, so no member may be touched
  // after this.
  auto keep = std::move(strongSlotForSwipeToViewController_);
}

void DVASlotSwipeToViewController::productViewControllerDidFinish(DVAStoreProductViewController& controller) {
  // A page put up through the overlay proxy leaves through it; the presenting controller is asked
  // just for a page without a proxy.
  if (auto proxy = DVAOverlayProxy::overlayProxyForViewController(&controller))
    proxy->relinquishScreenWithCompletion(nullptr);
  else if (auto* presenting = controller.presentingViewController())
    presenting->dismissViewControllerAnimatedCompletion(true);
  postSwipeEvent("onSwipeToViewControllerDismissed");
  swipeableStoreProductViewController_.reset();
  // Last: this may let the slot go.
  auto keep = std::move(strongSlotForSwipeToViewController_);
}

}  // namespace brimvale::ads
