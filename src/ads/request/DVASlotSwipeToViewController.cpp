// The slot's part in the swipe to the product page: sampling the ad's geometry for the creative,
// the pan gesture on the owner's view, presenting the page and telling the creative how it went.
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

std::shared_ptr<DVASwipeToViewControllerConfigurations> DVASlot::swipeToViewControllerConfigurations() {
  if (!ad_ || !ad_->swipeToViewControllerConfigurations()) return nullptr;
  // The creative's choices (direction, drag) live on the configuration for the ad's life.
  if (swipeConfigurationAd_ != ad_.get() || !swipeConfiguration_) {
    swipeConfiguration_ =
        DVASwipeToViewControllerConfigurations::initWithSwipeConfigurations(*ad_->swipeToViewControllerConfigurations());
    swipeConfigurationAd_ = ad_.get();
  }
  return swipeConfiguration_;
}

void DVASlot::scheduleSwipeToViewControllerChecker() {
  if (swipeToViewControllerChecker_) return;
  // An interval of 0 or less would tick without pause: the sampling default stands in for it.
  double interval = DVARadiviVazuMonitor::samplingIntervalFromSetting(coreController()->swipeToViewSamplingInterval());
  swipeToViewControllerChecker_ = DVAScheduler::initWithInterval(interval);
  std::weak_ptr<DVASlot> weak = weak_from_this();
  swipeToViewControllerCheckerTaskID_ = swipeToViewControllerChecker_->taskIDScheduledOnQueueBlock(&dispatch::main(), [weak] {
    if (auto slot = weak.lock()) slot->canEnableSwipeToViewController();
  });
  swipeToViewControllerChecker_->start();
}

void DVASlot::unscheduleSwipeToViewControllerChecker() {
  if (!swipeToViewControllerChecker_) return;
  swipeToViewControllerChecker_->unscheduleTaskWithID(swipeToViewControllerCheckerTaskID_);
  swipeToViewControllerChecker_->stop();
  swipeToViewControllerChecker_.reset();
}

void DVASlot::canEnableSwipeToViewController() {
  if (!swipeToViewControllerConfigurations() || strongSlotForSwipeToViewController_ || !adView_) return;
  bool scrollable = gtk_widget_get_ancestor(adView_->widget(), GTK_TYPE_SCROLLED_WINDOW) != nullptr ||
                    gtk_widget_get_ancestor(adView_->widget(), GTK_TYPE_VIEWPORT) != nullptr;
  DVADevice& device = DVADevice::sharedInstance();
  foundation::Dictionary geometry{
      {"creativeFrame", DVADictionaryFromCGRect(dva_boundsInWindow(*adView_))},
      {"deviceFrame", DVADictionaryFromCGRect(device.standardizedOrientedApplicationFrame())},
      {"deviceOrientation", std::string(device.orientationLandscape() ? "landscape" : "portrait")},
      {"anySuperViewScrollable", std::string(scrollable ? "1" : "0")},
  };
  if (savedParamsForCheckingSwipeToViewController_ == geometry) return;
  savedParamsForCheckingSwipeToViewController_ = geometry;
  adView_->postJSNotification("onAdVisible", geometry);
}

void DVASlot::setUpAnimationController() {
  if (swipeToViewControllerAnimationControllerInitialized_) return;
  auto configuration = swipeToViewControllerConfigurations();
  animation_ = DVAViewControllerFullScreenSwipeAnimation::init();
  if (!animation_) return;
  animation_->transitionDuration = configuration ? configuration->swipeAnimationTransitionDuration() : 1.0;
  animationController_ = DVAPercentDrivenUserInteractionAnimationController::initWithAnimation(animation_);
  swipeGestureRecognizer_ = std::make_unique<uikit::PanGestureRecognizer>();
  swipeToViewControllerAnimationControllerInitialized_ = true;
}

void DVASlot::enableSwipeToViewController() {
  auto owner = slotDelegate();
  uikit::View* view = owner ? owner->swipeToViewControllerView() : nullptr;
  if (!view) return;
  setUpAnimationController();
  if (!animationController_) return;
  swipeGestureRecognizer_->attachToView(*view);
  swipeGestureView_ = view;
  swipeToViewControllerEnabled_ = true;
  animationController_->setDelegate(weak_from_this());
  std::weak_ptr<DVASlot> weak = weak_from_this();
  swipeGestureRecognizer_->setAction([weak](uikit::GestureRecognizer& recognizer) {
    if (auto slot = weak.lock()) slot->handlePanGesture(static_cast<uikit::PanGestureRecognizer&>(recognizer));
  });
  auto configuration = swipeToViewControllerConfigurations();
  animation_->direction = configuration ? configuration->swipeDirection() : kDVASwipeDirectionNone;
  animation_->draggableView = configuration && configuration->isAdDraggable() ? view : nullptr;
}

void DVASlot::disableSwipeToViewController() {
  if (!swipeToViewControllerEnabled_) return;
  savedParamsForCheckingSwipeToViewController_.reset();
  swipeToViewControllerEnabled_ = false;
  swipeGestureRecognizer_->setAction(nullptr);
  swipeGestureRecognizer_->detach();
  swipeGestureView_ = nullptr;
}

bool DVASlot::shouldProcessTouchInView(uikit::Point point, uikit::View* view) {
  auto owner = slotDelegate();
  uikit::View* target = owner ? owner->swipeToViewControllerView() : nullptr;
  auto configuration = swipeToViewControllerConfigurations();
  if (!target || !view || !configuration || !configuration->swipeableRectangles()) return false;
  if (view != target) {
    uikit::Rect from = dva_boundsInWindow(*view), to = dva_boundsInWindow(*target);
    point = {point.x + from.x - to.x, point.y + from.y - to.y};
  }
  for (const uikit::Rect& r : *configuration->swipeableRectangles())
    if (point.x >= r.x && point.x < r.x + r.width && point.y >= r.y && point.y < r.y + r.height) return true;
  return false;
}

void DVASlot::loadStoreProductViewController() {
  auto configuration = swipeToViewControllerConfigurations();
  auto page = std::make_shared<DVAStoreProductViewController>(env_.productSheetFactory ? env_.productSheetFactory() : nullptr);
  page->setDelegate(weak_from_this());
  page->transitioningDelegate = animationController_;
  swipeableStoreProductViewController_ = page;
  page->loadProductWithParameters(configuration && configuration->swipeableInAppStoreProductID()
                                      ? *configuration->swipeableInAppStoreProductID()
                                      : std::string());
}

void DVASlot::handlePanGesture(uikit::PanGestureRecognizer& recognizer) {
  if (!animationController_ || !swipeGestureView_) return;
  uikit::Rect viewInWindow = dva_boundsInWindow(*swipeGestureView_);
  uikit::Point location = recognizer.location();
  uikit::Point inWindow{location.x + viewInWindow.x, location.y + viewInWindow.y};
  uikit::GestureRecognizerState state = recognizer.state();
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
    animation_->startY = inWindow.y;
    auto owner = slotDelegate();
    uikit::ViewController* root = owner ? owner->rootViewController() : nullptr;
    auto configuration = swipeToViewControllerConfigurations();
    if (root && configuration && configuration->swipeableInAppStoreProductID()) {
      strongSlotForSwipeToViewController_ = shared_from_this();
      loadStoreProductViewController();
      auto page = swipeableStoreProductViewController_;
      if (auto proxy = DVAOverlayProxy::initWithViewController(page)) {
        proxy->setSlot(weak_from_this());
        proxy->presentFromViewControllerCompletion(root, nullptr);
      }
      // The page's frames follow the finger inside the window.
      animationController_->animationControllerForPresentedController();
      uikit::Window* window = root->window();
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

void DVASlot::postSwipeEvent(const std::string& name) {
  if (!adView_) return;
  auto configuration = swipeToViewControllerConfigurations();
  adView_->postJSNotification(name, configuration ? configuration->swipeEventCreativeMetadata() : std::nullopt);
}

void DVASlot::animationControllerDidFinishAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) {
  postSwipeEvent("onSwipeableViewControllerPresentationFinished");
}

void DVASlot::animationControllerDidCancelAnimationTransition(DVAPercentDrivenUserInteractionAnimationController&) {
  postSwipeEvent("onSwipeableViewControllerPresentationCanceled");
  // The page went back: it leaves the screen without a dismissal of its own.
  if (auto page = swipeableStoreProductViewController_)
    if (auto proxy = DVAOverlayProxy::overlayProxyForViewController(page.get())) proxy->relinquishScreenWithCompletion(nullptr);
  auto keep = std::move(strongSlotForSwipeToViewController_);
}

void DVASlot::productViewControllerDidFinish(DVAStoreProductViewController& controller) {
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
