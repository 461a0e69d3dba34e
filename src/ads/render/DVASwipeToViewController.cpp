/*
 * Carries a vertical drag on an ad into a transition that moves the store's product page. The
 * creative's message sets direction and draggability on the slot's configuration and switches the
 * swipe on. The animation object computes start and end frames, and the interaction controller
 * blends between them as the finger moves. The animation must be told whether it presents or
 * dismisses before a transition starts, because a dismissal reuses the frames remembered from the
 * presentation. At release the controller finishes or cancels, drops its views and then tells its
 * delegate.
 */
#include "ads/render/DVASwipeToViewController.h"

#include <algorithm>
#include <cmath>

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVANotification.h"
#include "ads/render/DVARenderSlot.h"
#include "foundation/Lookup.h"

namespace brimvale::ads {

namespace {

bool systemSupportsSwipe() { return DVADevice::sharedInstance().isOSAtLeastMajorMinorPatch(7, 0, 0); }

// Blends each component on its own: from y -600 to 0, t 0.25 gives y -450.
uikit::Rect lerp(uikit::Rect from, uikit::Rect to, double t) {
  auto mix = [t](double a, double b) { return a + (b - a) * t; };
  return {mix(from.x, to.x), mix(from.y, to.y), mix(from.width, to.width), mix(from.height, to.height)};
}

}  // namespace

// ---- configuration ----

std::shared_ptr<DVASwipeToViewControllerConfigurations> DVASwipeToViewControllerConfigurations::initWithSwipeConfigurations(
    const foundation::Dictionary& configurations) {
  if (!systemSupportsSwipe()) return nullptr;
  return std::make_shared<DVASwipeToViewControllerConfigurations>(configurations);
}

DVASwipeToViewControllerConfigurations::DVASwipeToViewControllerConfigurations(const foundation::Dictionary& d) {
  // The id may be held as an integer or as a real number. A real one loses its fraction, so 42.0
  // becomes "42"; NaN and infinity leave the id unset.
  if (auto* id = dva_objectForKeyIfIsKindOf<std::int64_t>(d, "app_store_product_id"))
    productID_ = std::to_string(*id);
  else if (auto* real = dva_objectForKeyIfIsKindOf<double>(d, "app_store_product_id"); real && std::isfinite(*real))
    productID_ = std::to_string(static_cast<std::int64_t>(*real));
  if (auto* list = dva_objectForKeyIfIsKindOf<foundation::Array>(d, "swipeable_rectangles")) {
    std::vector<uikit::Rect> rects;
    for (const auto& element : *list) {
      auto* entry = element.get<foundation::Dictionary>();
      if (!entry) continue;
      DVAError error;
      uikit::Rect rect = DVACGRectFromDictionary(*entry, &error);
      // One bad entry costs only itself; the valid ones around it are kept in order.
      if (error.code != 0) continue;
      rects.push_back(rect);
    }
    if (!rects.empty()) rectangles_ = std::move(rects);
  }
  double duration = 0;
  if (auto* n = dva_objectForKeyIfIsKindOf<double>(d, "swipe_animation_transition_duration")) duration = *n;
  if (auto* n = dva_objectForKeyIfIsKindOf<std::int64_t>(d, "swipe_animation_transition_duration")) duration = double(*n);
  // NaN and infinity fall back to 1 second too, so the duration is always positive and finite.
  duration_ = std::isfinite(duration) && duration > 0 ? duration : 1.0;
  if (auto* m = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(d, "swipe_event_creative_metadata")) metadata_ = *m;
}

// ---- animation ----

std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> DVAViewControllerFullScreenSwipeAnimation::init() {
  if (!systemSupportsSwipe()) return nullptr;
  return std::make_shared<DVAViewControllerFullScreenSwipeAnimation>();
}

// A dismissal runs against the swipe: a page pulled in from the top leaves upwards. With no
// direction set the answer is false both ways, which isAnimatingBottomToTop() reports as true.
bool DVAViewControllerFullScreenSwipeAnimation::isAnimatingTopToBottom() const {
  return presenting ? direction == kDVASwipeDirectionTopToBottom : direction == kDVASwipeDirectionBottomToTop;
}

bool DVAViewControllerFullScreenSwipeAnimation::removeDraggableViewAnimationIfInvalidForAnimationContext(
    DVAAnimationContext& context, uikit::Size size) {
  // The comparison is exact. A presentation builds both frames from the dragged rectangle's own
  // size, but a dismissal starts from a remembered frame, so an ad that changed size in between is
  // caught here and stays out of the animation.
  auto fits = [&](uikit::Rect r) { return r.width == size.width && r.height == size.height; };
  if (fits(context.draggableViewStartFrame) && fits(context.draggableViewEndFrame)) return false;
  context.hasDraggableViewSnapshot = false;
  context.draggableViewStartFrame = context.draggableViewEndFrame = {};
  draggableViewEndFrameAfterAnimation = {};
  return true;
}

// Computes a presentation's frames from the swipe and remembers two of them; a dismissal plays
// these back. It therefore needs an earlier presentation on the same object.
DVAAnimationContext DVAViewControllerFullScreenSwipeAnimation::animationContext(uikit::Rect c,
                                                                                std::optional<uikit::Rect> draggableRect,
                                                                                uikit::Rect animatedViewFrame) {
  DVAAnimationContext context;
  uikit::Size draggableSize = draggableRect ? uikit::Size{draggableRect->width, draggableRect->height} : uikit::Size{};
  bool hasDraggable = draggableView && draggableRect;
  if (!presenting) {
    // Back to where the presentation started.
    if (hasDraggable && draggableViewShownOnPresentation) {
      context.hasDraggableViewSnapshot = true;
      context.draggableViewStartFrame = draggableViewEndFrameAfterAnimation;
      context.draggableViewEndFrame = *draggableRect;
      removeDraggableViewAnimationIfInvalidForAnimationContext(context, draggableSize);
    }
    // The page leaves from wherever it is now, not from the end frame of the presentation.
    context.animatedViewStartFrame = animatedViewFrame;
    context.animatedViewEndFrame = animatedViewFrameBeforeAnimation;
    return context;
  }
  bool topToBottom = direction == kDVASwipeDirectionTopToBottom;
  // The page starts with its leading edge at the finger. With a container 800 high and startY 200,
  // a swipe down starts the page at y -600, so its bottom edge is at 200; a swipe up starts its
  // top edge at 200.
  double startTop = topToBottom ? startY - c.height : startY;
  draggableViewShownOnPresentation = false;
  if (hasDraggable) {
    uikit::Rect r = *draggableRect;
    context.hasDraggableViewSnapshot = true;
    context.draggableViewStartFrame = r;
    // The ad ends just outside the container, below it for a swipe down and above it for a swipe
    // up.
    context.draggableViewEndFrame = topToBottom ? uikit::Rect{r.x, c.height, r.width, r.height}
                                                : uikit::Rect{r.x, -r.height, r.width, r.height};
    draggableViewEndFrameAfterAnimation = context.draggableViewEndFrame;
    // In a container at y 0 and 800 high, an ad at y 100 and 50 high gives a swipe down a page
    // start of -700. Page and ad then both travel 700, so their edges stay together all the way.
    // For a swipe up the page starts at 150 and both travel 150.
    if (!removeDraggableViewAnimationIfInvalidForAnimationContext(context, draggableSize)) {
      // The page's edge meets the ad's.
      startTop = topToBottom ? r.y - c.height : r.y + r.height;
      draggableViewShownOnPresentation = true;
    }
  }
  context.animatedViewStartFrame = {c.x, startTop, c.width, c.height};
  // Remembered so that a dismissal can send the page back to where it came from.
  animatedViewFrameBeforeAnimation = context.animatedViewStartFrame;
  context.animatedViewEndFrame = c;
  return context;
}

// ---- interaction ----

std::shared_ptr<DVAPercentDrivenUserInteractionAnimationController>
DVAPercentDrivenUserInteractionAnimationController::initWithAnimation(
    std::shared_ptr<DVAViewControllerFullScreenSwipeAnimation> animation) {
  if (!animation || !systemSupportsSwipe()) return nullptr;
  return std::make_shared<DVAPercentDrivenUserInteractionAnimationController>(std::move(animation));
}

// Takes raw view pointers together with their lifetimes, computes the frames once and puts the
// views at the start. Later progress only blends these frames, so a container that changes size
// during the drag is not taken into account.
void DVAPercentDrivenUserInteractionAnimationController::startInteractiveTransition(const DVASwipeTransitionViews& views) {
  views_ = views;
  animatedViewAlive_ = views.animatedView ? views.animatedView->lifetime() : std::weak_ptr<const void>();
  snapshotAlive_ = views.draggableSnapshot ? views.draggableSnapshot->lifetime() : std::weak_ptr<const void>();
  cancelled_ = false;
  percentComplete_ = 0;
  uikit::Rect current = views.animatedView ? views.animatedView->frame() : uikit::Rect{};
  context_ = transitionAnimation_->animationContext(views.container, views.draggableRect, current);
  // Without a valid drag the ad's picture would stand still over the transition, so it is hidden.
  if (views_.draggableSnapshot) views_.draggableSnapshot->setHidden(!context_.hasDraggableViewSnapshot);
  applyFrames(0);
}

void DVAPercentDrivenUserInteractionAnimationController::applyFrames(double percent) {
  // The views are not owned here; the lifetime is checked before each use because a view may be
  // destroyed between two moves of the finger.
  if (views_.animatedView && !animatedViewAlive_.expired())
    views_.animatedView->setFrame(lerp(context_.animatedViewStartFrame, context_.animatedViewEndFrame, percent));
  if (views_.draggableSnapshot && !snapshotAlive_.expired() && context_.hasDraggableViewSnapshot)
    views_.draggableSnapshot->setFrame(lerp(context_.draggableViewStartFrame, context_.draggableViewEndFrame, percent));
}

void DVAPercentDrivenUserInteractionAnimationController::updateInteractiveTransition(double percent) {
  percentComplete_ = std::clamp(percent, 0.0, 1.0);
  applyFrames(percentComplete_);
}

void DVAPercentDrivenUserInteractionAnimationController::finishInteractiveTransition() {
  cancelled_ = false;
  percentComplete_ = 1;
  applyFrames(1);
  // Last, since it drops the views that applyFrames() needs. The progress and the cancelled flag
  // stay readable for the delegate.
  endTransition();
}

// Puts the views back at their start frames in a single step and resets the progress to 0.
void DVAPercentDrivenUserInteractionAnimationController::cancelInteractiveTransition() {
  cancelled_ = true;
  percentComplete_ = 0;
  applyFrames(0);
  endTransition();
}

void DVAPercentDrivenUserInteractionAnimationController::endTransition() {
  views_ = {};
  animatedViewAlive_.reset();
  snapshotAlive_.reset();
}

// Measures the drag against the room between its start and the screen edge it heads for. On a
// screen 800 high, a swipe down from 200 to 350 is 150 of 600, so 0.25; a swipe up from 600 to 450
// is 0.25 as well. A drag the wrong way stays at 0.
double DVAPercentDrivenUserInteractionAnimationController::progressForLocation(double y, double screenHeight) const {
  double startY = transitionAnimation_->startY;
  double progress = 0;
  if (transitionAnimation_->direction == kDVASwipeDirectionTopToBottom) {
    double room = screenHeight - startY;
    if (room > 0) progress = (y - startY) / room;
  } else if (startY > 0) {
    progress = (startY - y) / startY;
  }
  return std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
}

void DVAPercentDrivenUserInteractionAnimationController::handlePanGesture(uikit::GestureRecognizerState state,
                                                                          uikit::Point location, uikit::Point velocity,
                                                                          double screenHeight) {
  auto delegate = delegate_.lock();
  switch (state) {
    case uikit::GestureRecognizerState::Began:
      // The presentation has just started: it follows the finger from here.
      updateInteractiveTransition(0);
      return;
    case uikit::GestureRecognizerState::Changed:
      updateInteractiveTransition(progressForLocation(location.y, screenHeight));
      return;
    case uikit::GestureRecognizerState::Ended: {
      // Only the direction of the finger at release decides, not the distance: a drag at 0.9 that
      // is released at rest or moving back is cancelled.
      bool finishes = transitionAnimation_->isAnimatingTopToBottom() ? velocity.y > 0 : velocity.y < 0;
      if (finishes) {
        finishInteractiveTransition();
        if (delegate) delegate->animationControllerDidFinishAnimationTransition(*this);
      } else {
        cancelInteractiveTransition();
        if (delegate) delegate->animationControllerDidCancelAnimationTransition(*this);
      }
      return;
    }
    // Any other state ends the transition as a cancel, so an interrupted drag does not leave the
    // page halfway.
    default:
      cancelInteractiveTransition();
      if (delegate) delegate->animationControllerDidCancelAnimationTransition(*this);
      return;
  }
}

// ---- the product page ----

DVAStoreProductViewController::DVAStoreProductViewController(std::unique_ptr<storekit::ProductSheet> sheet)
    : sheet_(sheet ? std::move(sheet) : std::make_unique<storekit::UnavailableProductSheet>()) {}

uikit::View& DVAStoreProductViewController::pageView() {
  // Made at first use and then kept, so every caller moves the same page.
  if (!page_) {
    page_ = std::make_unique<uikit::View>(view().frame());
    page_->setBackgroundColor(uikit::Color{1, 1, 1, 1});
    view().addSubview(*page_);
  }
  return *page_;
}

void DVAStoreProductViewController::loadProductWithParameters(const std::string& productID) {
  // The sheet's answer may come after the controller is gone. The callback holds this weak token
  // and checks it before it touches any member; no error means the page loaded and stays open.
  std::weak_ptr<const char> alive = alive_;
  sheet_->loadProduct(productID, [this, alive, productID](const std::optional<std::string>& error) {
    if (alive.expired() || !error) return;
    DVALogger::sharedInstance().logPublicMessage("The product page for \"" + productID + "\" could not load: " + *error);
    // Nothing to show: the page closes as the user would close it.
    finish();
  });
}

void DVAStoreProductViewController::finish() {
  // Without a living delegate nothing happens: the controller does not close itself but leaves
  // that to the delegate.
  if (auto delegate = delegate_.lock()) delegate->productViewControllerDidFinish(*this);
}

// ---- the creative's switch ----

std::shared_ptr<DVASwipeToViewControllerVMSGHandler> DVASwipeToViewControllerVMSGHandler::initWithSlot(
    std::weak_ptr<DVARenderSlot> slot) {
  return std::make_shared<DVASwipeToViewControllerVMSGHandler>(std::move(slot));
}

const DVAVMSGHandler::ActionTable* DVASwipeToViewControllerVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVASwipeToViewControllerVMSGHandler>({
      {"enableSwipeToViewController",
       &DVASwipeToViewControllerVMSGHandler::adViewDidReceiveEnableSwipeToViewControllerNotification},
      {"disableSwipeToViewController",
       &DVASwipeToViewControllerVMSGHandler::adViewDidReceiveDisableSwipeToViewControllerNotification},
  });
  return &table;
}

void DVASwipeToViewControllerVMSGHandler::adViewDidReceiveEnableSwipeToViewControllerNotification(
    DVAAdView*, const Parameters& parameters) {
  auto slot = slot_.lock();
  if (!slot) return;
  auto configuration = slot->swipeToViewControllerConfigurations();
  // Without a configuration there is nowhere to keep the direction, so the swipe is not switched
  // on.
  if (!configuration) return;
  auto value = [&](const char* key) {
    const std::string* text = foundation::lookup(parameters, key);
    return text ? *text : std::string();
  };
  std::string direction = value("swipe_direction");
  // A missing or unknown direction becomes none, which also clears a direction left by an earlier
  // message. Direction and draggability are set before the slot is told, so it finds the new
  // values when it enables the swipe.
  configuration->setSwipeDirection(direction == "top_to_bottom"   ? kDVASwipeDirectionTopToBottom
                                   : direction == "bottom_to_top" ? kDVASwipeDirectionBottomToTop
                                                                  : kDVASwipeDirectionNone);
  configuration->setAdDraggable(value("ad_draggable") == "1");
  slot->enableSwipeToViewController();
}

void DVASwipeToViewControllerVMSGHandler::adViewDidReceiveDisableSwipeToViewControllerNotification(DVAAdView*,
                                                                                                   const Parameters&) {
  auto slot = slot_.lock();
  if (!slot) return;
  // The slot is told even when there is no configuration, unlike on enabling. The settings are
  // cleared afterwards, so the slot still sees the old ones while it switches off.
  slot->disableSwipeToViewController();
  if (auto configuration = slot->swipeToViewControllerConfigurations()) {
    configuration->setSwipeDirection(kDVASwipeDirectionNone);
    configuration->setAdDraggable(false);
  }
}

}  // namespace brimvale::ads
