/*
 * Places a creative's resized content over the window and keeps it in place when the window
 * changes. The requested rectangle is relative to the reference view: validity is judged in those
 * coordinates, and contentFrame shifts the rectangle into the crop view for display. Properties
 * are stored only if valid, and checked again before presenting because the view or window may
 * have changed since. Composition then sets the frame, and an orientation update starts a bounded
 * loop that sets it again until it holds, closing the content if it no longer fits.
 */
#include "ads/render/DVAMRAIDResizeOverlayPresenter.h"

#include <cmath>

#include "ads/core/DVACategories.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAViewController.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

std::shared_ptr<DVAMRAIDResizeOverlayPresenter> DVAMRAIDResizeOverlayPresenter::initWithReferenceView(
    uikit::View* referenceView) {
  // Null is turned away here because the constructor takes a reference.
  if (!referenceView) return nullptr;
  return std::make_shared<DVAMRAIDResizeOverlayPresenter>(*referenceView);
}

DVAMRAIDResizeOverlayPresenter::DVAMRAIDResizeOverlayPresenter(uikit::View& referenceView)
    : referenceView_(&referenceView), referenceViewAlive_(referenceView.lifetime()) {}

void DVAMRAIDResizeOverlayPresenter::report(const std::string& message, const std::string& action) const {
  if (auto handler = MRAIDEventHandler()) handler->handleErrorAction(message, action);
}

uikit::Rect DVAMRAIDResizeOverlayPresenter::allowedBoundsInReferenceView() const {
  uikit::View* reference = referenceView();
  if (!reference) return {};
  uikit::Rect window = dva_windowBounds(*reference);
  uikit::Rect origin = dva_boundsInWindow(*reference);
  // The window seen from the reference view: for a 400 x 800 window at 0,0 and a view at 10,100
  // this gives x -10, y -100 and the same size.
  return {window.x - origin.x, window.y - origin.y, window.width, window.height};
}

bool DVAMRAIDResizeOverlayPresenter::resizePropertiesAreValidRelativeToView(
    const DVAMRAIDResizeProperties& properties) const {
  uikit::Rect frame = properties.offsetRect();
  uikit::Rect bounds = allowedBoundsInReferenceView();
  long position = properties.customClosePosition();
  if (DVAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(
          frame, bounds, properties.allowOffscreen(), position)) {
    return true;
  }
  // With off-screen placement allowed nothing is moved later either, so there is no second chance
  // to test.
  if (properties.allowOffscreen()) return false;
  // A resize that would leave the window is moved back onto it; only one that cannot fit fails.
  uikit::Rect moved = DVAMRAIDResizeProperties::adjustedContentFrameInBounds(frame, bounds);
  // Off-screen placement is passed as false outright, since the other case has already returned.
  return DVAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(moved, bounds, false,
                                                                                                 position);
}

// The rectangle the content would take, in the reference view's coordinates; it is moved only when
// it sticks out of the window and may not.
uikit::Rect DVAMRAIDResizeOverlayPresenter::laidOutFrame(const DVAMRAIDResizeProperties& properties) const {
  uikit::Rect frame = DVAStandardizeRect(properties.offsetRect());
  uikit::Rect bounds = allowedBoundsInReferenceView();
  if (!properties.allowOffscreen() && !DVARectContainsRect(bounds, frame)) {
    frame = DVAMRAIDResizeProperties::adjustedContentFrameInBounds(frame, bounds);
  }
  return frame;
}

// Both rectangles are standardized first, so that x and y are the low edges and the comparisons
// hold for negative sizes. Content that shrinks within the slot or matches it does not leave it.
bool DVAMRAIDResizeOverlayPresenter::leavesItsSlot(const DVAMRAIDResizeProperties& properties) const {
  const uikit::Rect slot = DVAStandardizeRect(slotFrame_);
  const uikit::Rect frame = laidOutFrame(properties);
  return frame.x < slot.x - kFrameTolerance || frame.y < slot.y - kFrameTolerance ||
         frame.x + frame.width > slot.x + slot.width + kFrameTolerance ||
         frame.y + frame.height > slot.y + slot.height + kFrameTolerance;
}

bool DVAMRAIDResizeOverlayPresenter::framesMatch(uikit::Rect a, uikit::Rect b) {
  auto near = [](double x, double y) { return std::fabs(x - y) <= kFrameTolerance; };
  return near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height);
}

void DVAMRAIDResizeOverlayPresenter::setResizeProperties(const DVAMRAIDResizeProperties& properties) {
  // Invalid properties are reported and the earlier ones stay in force; accepted ones start with a
  // full number of reposition attempts.
  if (resizePropertiesAreValidRelativeToView(properties)) {
    resizeProperties_ = properties;
    repositionAttempts_ = 0;
  } else {
    report("Received invalid resize properties " + properties.description(), "setResizeProperties");
  }
}

// A Size serves as an offset pair, width for x and height for y. Both views are measured in window
// coordinates, so they need no common parent: a reference at 10,120 and a crop view at 0,20 give
// 10 and 100.
uikit::Size DVAMRAIDResizeOverlayPresenter::referenceOriginInCropView() const {
  uikit::View* reference = referenceView();
  if (!reference) return {};
  uikit::Rect ref = dva_boundsInWindow(*reference);
  uikit::Rect crop = dva_boundsInWindow(const_cast<DVAMRAIDResizeOverlayPresenter*>(this)->cropView());
  return {ref.x - crop.x, ref.y - crop.y};
}

uikit::Rect DVAMRAIDResizeOverlayPresenter::contentFrame() const {
  if (!resizeProperties_) return {};
  uikit::Size origin = referenceOriginInCropView();
  uikit::Rect frame = resizeProperties_->offsetRect();
  frame.x += origin.width;
  frame.y += origin.height;
  uikit::Rect crop = const_cast<DVAMRAIDResizeOverlayPresenter*>(this)->cropView().frame();
  // Starts at 0,0 and not at the crop view's own position, because the content is placed in the
  // crop view's inner coordinates.
  uikit::Rect bounds{0, 0, crop.width, crop.height};
  if (!resizeProperties_->allowOffscreen() && !DVARectContainsRect(bounds, frame)) {
    frame = DVAMRAIDResizeProperties::adjustedContentFrameInBounds(frame, bounds);
  }
  return frame;
}

bool DVAMRAIDResizeOverlayPresenter::isReadyToPresent() const {
  // Having no properties yet is not reported as an error; only properties that have become invalid
  // are.
  if (!resizeProperties_) return false;
  if (resizePropertiesAreValidRelativeToView(*resizeProperties_)) return DVATransparentOverlayPresenter::isReadyToPresent();
  report("Tried to resize with invalid resize properties " + resizeProperties_->description(), "resize");
  return false;
}

void DVAMRAIDResizeOverlayPresenter::composeTransparentInterstitialViewsForPresentation() {
  DVATransparentOverlayPresenter::composeTransparentInterstitialViewsForPresentation();
  // Comes after the base class has composed its views, so that the resized frame is the one that
  // stays.
  if (auto presented = presentedViewController()) presented->view().setFrame(contentFrame());
}

void DVAMRAIDResizeOverlayPresenter::updateTransparentInterstitialOrientation() {
  DVATransparentOverlayPresenter::updateTransparentInterstitialOrientation();
  // A new orientation gets its own count, even if the last one used up all its attempts.
  repositionAttempts_ = 0;
  repositionContentIfNeeded();
}

void DVAMRAIDResizeOverlayPresenter::repositionContentIfNeeded() {
  auto presented = presentedViewController();
  if (!presented || !resizeProperties_) return;
  uikit::Rect frame = contentFrame();
  // The view may have been moved or rounded since the frame was set, so it is compared within a
  // tolerance; the validity check further down is reached only once it matches.
  if (!framesMatch(presented->view().frame(), frame)) {
    presented->view().setFrame(frame);
    // A frame the toolkit keeps rounding (or a window that keeps changing) is not chased for ever.
    if (++repositionAttempts_ > kMaximumRepositionAttempts) return;
    std::weak_ptr<DVATransparentOverlayPresenter> weak = weak_from_this();
    // Looks again after a pause to see whether the frame held; the weak reference lets the
    // presenter go away in the meantime.
    dispatch::main().after(std::chrono::milliseconds(100), [weak] {
      if (auto self = std::static_pointer_cast<DVAMRAIDResizeOverlayPresenter>(weak.lock())) self->repositionContentIfNeeded();
    });
    return;
  }
  uikit::Rect crop = cropView().frame();
  if (DVAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(
          frame, {0, 0, crop.width, crop.height}, resizeProperties_->allowOffscreen(),
          resizeProperties_->customClosePosition())) {
    return;
  }
  std::weak_ptr<DVAViewController> weakPresented = presented;
  std::weak_ptr<DVATransparentOverlayPresenter> weak = weak_from_this();
  // Reporting and closing wait for a later turn of the main queue, outside the current layout
  // pass. The two weak references are independent, so the content is still closed if the presenter
  // has gone.
  dispatch::main().async([weak, weakPresented] {
    if (auto self = std::static_pointer_cast<DVAMRAIDResizeOverlayPresenter>(weak.lock())) {
      self->report("Resize properties became invalid after device rotation.", "resize");
    }
    if (auto presented = weakPresented.lock()) presented->relinquishScreenWithCompletion({});
  });
}

}  // namespace brimvale::ads
