/*
 * Shares a content view between the application's view and an ad banner at its top or bottom edge.
 * Events such as a received ad, a swipe, a rotation or a new position change a few edge constants;
 * the target frames are computed from these and applied at once or through a timed animation. The
 * banner waits outside the content until an ad arrives, and the application's view then gives up
 * the banner's height. The banner itself is created once the view is loaded and an ad unit ID is
 * set, in whichever order these come.
 */
#include "ads/request/DVAAdViewController.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "ads/core/DVADevice.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

bool isLandscape(long orientation) { return orientation == 3 || orientation == 4; }

uikit::Rect interpolate(uikit::Rect from, uikit::Rect to, double t) {
  auto mix = [t](double a, double b) { return a + (b - a) * t; };
  return {mix(from.x, to.x), mix(from.y, to.y), mix(from.width, to.width), mix(from.height, to.height)};
}

}  // namespace

std::shared_ptr<DVAAdViewController> DVAAdViewController::init(DVASlotEnvironment environment, DVADevice* device) {
  // The shared pointer must own the controller before view() runs, because the set-up reached from
  // there relies on shared_from_this and weak_from_this.
  std::shared_ptr<DVAAdViewController> controller(new DVAAdViewController(std::move(environment), device));
  // The content view exists from the start, so the application's view can go in at once.
  controller->view();
  return controller;
}

DVAAdViewController::DVAAdViewController(DVASlotEnvironment environment, DVADevice* device)
    : environment_(std::move(environment)), device_(device) {}

// The animation timer and the size-allocate handler both hold a raw pointer to this object, so
// they are ended before anything else is torn down.
DVAAdViewController::~DVAAdViewController() {
  stopAnimation();
  if (isViewLoaded()) g_signal_handlers_disconnect_by_data(view().widget(), this);
  swipeRecognizer_.reset();
  if (bannerView_) bannerView_->removeFromSuperview();
  if (originalContentView_ && !originalContentViewAlive_.expired()) originalContentView_->removeFromSuperview();
}

// ---- the application's view ----

void DVAAdViewController::setView(uikit::View& applicationView) {
  // The application's view is not owned: the raw pointer counts only while its lifetime token is
  // alive. Without the token check, a new view allocated at a dead one's address would be taken
  // for the one already installed.
  if (&applicationView == originalContentView_ && !originalContentViewAlive_.expired()) return;
  if (originalContentView_ && !originalContentViewAlive_.expired()) originalContentView_->removeFromSuperview();
  originalContentView_ = &applicationView;
  originalContentViewAlive_ = applicationView.lifetime();
  uikit::View& content = contentView();
  content.setBackgroundColor(applicationView.backgroundColor());
  content.addSubview(applicationView);
  // Below the banner, which stays on top.
  if (bannerView_) content.addSubview(*bannerView_);
  leadingConstant_ = trailingConstant_ = 0;
  layoutIfNeeded();
}

void DVAAdViewController::viewDidLoad() {
  // The content view follows the size its window gives it, so the banner stays on the edge.
  g_signal_connect(view().widget(), "size-allocate", G_CALLBACK(&DVAAdViewController::contentViewAllocated), this);
  setUpBannerViewIfNeeded();
}

void DVAAdViewController::contentViewAllocated(GtkWidget*, void* rectangle, void* data) {
  auto* self = static_cast<DVAAdViewController*>(data);
  auto* allocation = static_cast<GdkRectangle*>(rectangle);
  uikit::Rect frame = self->view().frame();
  // Setting the frame below can lead to another allocation; the equal size then stops the cycle
  // here.
  if (frame.width == allocation->width && frame.height == allocation->height) return;
  // Not during the allocation itself: setting frames asks for new sizes.
  std::weak_ptr<DVAAdViewController> weak = self->weak_from_this();
  dispatch::main().async([weak, width = allocation->width, height = allocation->height] {
    auto controller = weak.lock();
    if (!controller) return;
    controller->view().setFrame({0, 0, double(width), double(height)});
    controller->layoutIfNeeded();
  });
}

void DVAAdViewController::viewWillLayoutSubviews() { layoutIfNeeded(); }

// ---- the banner ----

void DVAAdViewController::setAdViewAdUnitID(std::string adUnitID) {
  adViewAdUnitID_ = std::move(adUnitID);
  setUpBannerViewIfNeeded();
}

void DVAAdViewController::setRequest(std::shared_ptr<const DVARequest> request) {
  // Compares pointers, not contents. A new request that needs no banner change is just stored, and
  // goes out at the next loadRequestIntoBanner.
  if (request == request_) return;
  auto isVUR = [](const std::shared_ptr<const DVARequest>& r) {
    return r && r->className() == VURRequest::kClassName;
  };
  bool switchesToVUR = isVUR(request) && !isVUR(request_);
  request_ = std::move(request);
  if (!switchesToVUR || !bannerView_) return;
  // Only a VUR banner can serve a VUR request: the banner is replaced.
  auto purchaseDelegate = bannerView_->inAppPurchaseDelegate();
  // The recognizer outlives the old banner, so it is detached first; the set-up below attaches it
  // to the replacement.
  if (swipeRecognizer_) swipeRecognizer_->detach();
  bannerView_->removeFromSuperview();
  bannerView_.reset();
  setUpBannerViewIfNeeded(std::move(purchaseDelegate));
}

void DVAAdViewController::setUpBannerViewIfNeeded(std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate) {
  // Makes the call harmless when repeated or early: viewDidLoad and the ad unit ID setter both
  // call it, and the one that completes the conditions creates the banner.
  if (!isViewLoaded() || adViewAdUnitID_.empty() || bannerView_) return;
  if (request_ && request_->className() == VURRequest::kClassName)
    bannerView_ = VURBannerView::initWithFrameAdSize({}, adSize_, environment_);
  else
    bannerView_ = DVABannerView::initWithFrameAdSize({}, adSize_, environment_);
  auto self = shared_from_this();
  // Both links back to the controller are weak; the controller owns the banner, so strong ones
  // would keep the two alive forever.
  bannerView_->setRootViewController(std::weak_ptr<uikit::ViewController>(self));
  bannerView_->setDelegate(std::weak_ptr<DVABannerViewDelegate>(self));
  bannerView_->setAdUnitID(adViewAdUnitID_);
  if (inAppPurchaseDelegate) bannerView_->setInAppPurchaseDelegate(inAppPurchaseDelegate);
  loadRequestIntoBanner();
  if (swipeRecognizer_) swipeRecognizer_->attachToView(*bannerView_);
  contentView().addSubview(*bannerView_);
  setUpPositionConstraints();
}

void DVAAdViewController::loadRequestIntoBanner() {
  if (bannerView_) bannerView_->loadRequest(request_.get());
}

void DVAAdViewController::setUpPositionConstraints() {
  if (!bannerView_) return;
  bannerVerticalConstant_.reset();
  bannerHorizontalAttribute_.reset();
  if (adViewPositionVertical_ == kDVAAdViewPositionBottom || adViewPositionVertical_ == kDVAAdViewPositionTop)
    bannerVerticalConstant_ = 0;
  // The range test relies on the centre constant lying between leading and trailing. Any other
  // value leaves the attribute empty, and the banner keeps its own x.
  if (adViewPositionHorizontal_ >= kDVAAdViewPositionLeading && adViewPositionHorizontal_ <= kDVAAdViewPositionTrailing)
    bannerHorizontalAttribute_ = adViewPositionHorizontal_;
  updateAdViewHidden(!hasReceivedValidAd_);
}

// Sets the constants for both views, then lays out. With a content height of 568 and a 50-point
// bottom banner, shown means bottomConstant_ -50: the application's view ends at 518, where the
// banner starts. Hidden means 0 and a banner offset of 50, so the banner starts at 568, just past
// the edge. At the top, the hidden banner also clears the status bar height.
void DVAAdViewController::updateAdViewHidden(bool hidden) {
  if (!bannerView_) return;
  double h = bannerView_->frame().height;
  if (adViewPositionVertical_ == kDVAAdViewPositionBottom) {
    bottomConstant_ = hidden ? 0 : -h;
    bannerVerticalConstant_ = hidden ? h : 0;
  } else if (adViewPositionVertical_ == kDVAAdViewPositionTop) {
    topConstant_ = hidden ? 0 : h;
    bannerVerticalConstant_ = hidden ? -kStatusBarHeight - h : 0;
  } else {
    return;
  }
  updateLayout();
}

void DVAAdViewController::updateLayout() {
  if (animatesVisibility_)
    startAnimation();
  else
    layoutIfNeeded();
}

void DVAAdViewController::setAdViewPositionVertical(long position) {
  if (position == adViewPositionVertical_) return;
  adViewPositionVertical_ = position;
  bannerPositionUpdated();
}

void DVAAdViewController::setAdViewPositionHorizontal(long position) {
  if (position == adViewPositionHorizontal_) return;
  adViewPositionHorizontal_ = position;
  bannerPositionUpdated();
}

// Moves without animation by switching the flag off and restoring it afterwards. Both edge
// constants are cleared first; otherwise a banner moved from top to bottom would leave its old gap
// at the top.
void DVAAdViewController::bannerPositionUpdated() {
  bool animates = animatesVisibility_;
  animatesVisibility_ = false;
  topConstant_ = bottomConstant_ = 0;
  setUpPositionConstraints();
  // Needed because updateAdViewHidden returns before any layout when there is no banner or the
  // vertical position is neither top nor bottom.
  layoutIfNeeded();
  animatesVisibility_ = animates;
}

void DVAAdViewController::setAdViewHidden(bool hidden) {
  if (hidden == adViewHidden_) return;
  adViewHidden_ = hidden;
  // Passes true in both directions: on showing again, the banner stays off the edge until
  // adViewDidReceiveAd slides it in.
  updateAdViewHidden(true);
  // Shown again with the next ad.
  if (!hidden) loadRequestIntoBanner();
  if (bannerView_) bannerView_->setHidden(hidden);
}

void DVAAdViewController::setAllowsHidingAds(bool allows) {
  allowsHidingAds_ = allows;
  if (allows) {
    if (swipeRecognizer_) return;
    swipeRecognizer_ = std::make_unique<uikit::SwipeGestureRecognizer>(uikit::SwipeGestureRecognizer::Direction::Right);
    // The controller owns the recognizer, so its action holds the controller weakly to avoid a
    // cycle.
    std::weak_ptr<DVAAdViewController> weak = shared_from_this();
    swipeRecognizer_->setAction([weak](uikit::GestureRecognizer&) {
      if (auto self = weak.lock()) self->bannerSwiped();
    });
    if (bannerView_) swipeRecognizer_->attachToView(*bannerView_);
  } else {
    swipeRecognizer_.reset();
  }
}

void DVAAdViewController::bannerSwiped() {
  // Further swipes are ignored until the timer has fired and asked for a new ad.
  if (handlingSwipe_) return;
  handlingSwipe_ = true;
  updateAdViewHidden(true);
  std::weak_ptr<DVAAdViewController> weak = shared_from_this();
  auto fire = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->loadRequestIntoBanner();
    self->handlingSwipe_ = false;
  };
  swipeReloadTimer_ = environment_.timerMaker ? environment_.timerMaker(kSwipeReloadDelaySeconds, fire)
                                              : DVAMakeMainLoopSlotTimer(kSwipeReloadDelaySeconds, fire);
}

void DVAAdViewController::adViewDidReceiveAd(DVABannerView&) {
  hasReceivedValidAd_ = true;
  // While the application hides the ad, an arriving one is noted but does not move the banner in.
  if (!adViewHidden_) updateAdViewHidden(false);
}

// ---- rotation ----

long DVAAdViewController::statusBarOrientation() const {
  return (device_ ? *device_ : DVADevice::sharedInstance()).profile().orientation;
}

// Acts on a change between portrait and landscape; a turn from 3 to 4 changes nothing. The banner
// leaves at once, and the next received ad brings it back.
void DVAAdViewController::willRotateToInterfaceOrientationDuration(long orientation, double) {
  if (isLandscape(orientation) == isLandscape(statusBarOrientation())) return;
  bool animates = animatesVisibility_;
  animatesVisibility_ = false;
  updateAdViewHidden(true);
  animatesVisibility_ = animates;
}

void DVAAdViewController::didRotateFromInterfaceOrientation(long) {
  if (!bannerView_) return;
  bannerView_->setAdSize(isLandscape(statusBarOrientation()) ? kDVAAdSizeAdaptiveStripLandscape
                                                             : kDVAAdSizeAdaptiveStripPortrait);
}

void DVAAdViewController::rotateToInterfaceOrientation(long orientation) {
  DVADevice& device = device_ ? *device_ : DVADevice::sharedInstance();
  long from = device.profile().orientation;
  // Must run before the profile changes, since it compares the new orientation with the device's
  // current one. didRotateFromInterfaceOrientation reads the device again and so must come after
  // the update.
  willRotateToInterfaceOrientationDuration(orientation, 0);
  DVADeviceProfile profile = device.profile();
  profile.orientation = orientation;
  device.setProfile(profile);
  device.updateOrientation();
  didRotateFromInterfaceOrientation(from);
}

// ---- layout ----

uikit::Rect DVAAdViewController::applicationTargetFrame() {
  uikit::Rect content = contentView().frame();
  // A desktop window has no status bar: the top layout guide is the content's top edge.
  double top = topConstant_;
  double bottom = content.height + bottomConstant_;
  double leading = leadingConstant_;
  double trailing = content.width + trailingConstant_;
  // The bottom and trailing constants are negative insets. With a content height of 30 and a shown
  // 50-point bottom banner, bottom is -20, and the clamp gives height 0 instead of a negative one.
  return {leading, top, std::max(0.0, trailing - leading), std::max(0.0, bottom - top)};
}

// Needs a banner, which the callers check. An axis without a constant or attribute keeps the
// banner's current coordinate. Centring a 300-point banner in 320 points gives x = 10.
uikit::Rect DVAAdViewController::bannerTargetFrame() {
  uikit::Rect content = contentView().frame();
  uikit::Rect frame = bannerView_->frame();
  if (bannerVerticalConstant_) {
    if (adViewPositionVertical_ == kDVAAdViewPositionBottom)
      frame.y = content.height + *bannerVerticalConstant_ - frame.height;
    else if (adViewPositionVertical_ == kDVAAdViewPositionTop)
      frame.y = *bannerVerticalConstant_;
  }
  if (bannerHorizontalAttribute_) {
    switch (*bannerHorizontalAttribute_) {
      case kDVAAdViewPositionLeading: frame.x = 0; break;
      case kDVAAdViewPositionCenter: frame.x = (content.width - frame.width) / 2; break;
      case kDVAAdViewPositionTrailing: frame.x = content.width - frame.width; break;
      default: break;
    }
  }
  return frame;
}

void DVAAdViewController::layoutIfNeeded() {
  // A running animation would overwrite these frames at its next tick.
  stopAnimation();
  if (originalContentView_ && !originalContentViewAlive_.expired())
    originalContentView_->setFrame(applicationTargetFrame());
  // The qualified call runs the base View's setFrame directly, bypassing any version in the banner
  // class.
  if (bannerView_) bannerView_->uikit::View::setFrame(bannerTargetFrame());
}

// Starts from the frames as they are now, so a change of direction halfway continues from there
// without a jump.
void DVAAdViewController::startAnimation() {
  stopAnimation();
  if (originalContentView_ && !originalContentViewAlive_.expired()) applicationFrom_ = originalContentView_->frame();
  if (bannerView_) bannerFrom_ = bannerView_->frame();
  animationStartUs_ = g_get_monotonic_time();
  animationSource_ = g_timeout_add(
      16, +[](gpointer data) -> gboolean {
        return static_cast<DVAAdViewController*>(data)->animationTick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this);
}

void DVAAdViewController::stopAnimation() {
  if (animationSource_) g_source_remove(animationSource_);
  animationSource_ = 0;
}

bool DVAAdViewController::animationTick() {
  double t = double(g_get_monotonic_time() - animationStartUs_) / (kVisibilityAnimationSeconds * 1e6);
  if (t >= 1) {
    // Cleared before layoutIfNeeded, whose stopAnimation would otherwise remove the source that is
    // still running this callback.
    animationSource_ = 0;  // the source ends with this tick
    layoutIfNeeded();
    return false;
  }
  // Ease in and out, as the phone's default curve does.
  double eased = t * t * (3 - 2 * t);
  if (originalContentView_ && !originalContentViewAlive_.expired())
    originalContentView_->setFrame(interpolate(applicationFrom_, applicationTargetFrame(), eased));
  if (bannerView_) bannerView_->uikit::View::setFrame(interpolate(bannerFrom_, bannerTargetFrame(), eased));
  return true;
}

}  // namespace brimvale::ads
