/*
 * Puts an ad's view controller on screen and takes it off again, in two ways. The modal presenter
 * hands the work to the toolkit's own presentation and keeps the status bar hidden while the ad is
 * up. The transparent one adds a layer to a window, with the ad's view inside a crop view inside a
 * square pivot view, slides the pivot in and later fades the ad out. Both hold the ad weakly, so
 * each step copes with its having gone. Observers are registered on presenting and removed on
 * dismissal or destruction, and the transparent presenter has one animation source at a time,
 * which must be finished before another starts.
 */
#include "ads/render/DVAOverlayPresenter.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ads/core/DVADevice.h"
#include "ads/render/DVARenderSlot.h"
#include "ads/render/DVAViewController.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {

// Steps `step` from 0 to 1 over `seconds` on the main loop, then runs `done`. Returns the GLib
// source; removing it skips the rest of the animation and runs `done` at once.
unsigned animate(double seconds, std::function<void(double)> step, std::function<void()> done) {
  struct Animation {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double seconds;
    std::function<void(double)> step;
    std::function<void()> done;
  };
  auto* animation = new Animation{std::chrono::steady_clock::now(), seconds, std::move(step), std::move(done)};
  // Ticks come about every 16 ms. GLib calls the last function whenever the source goes away, by
  // finishing or by g_source_remove, which is why `done` runs in both cases.
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, 16,
      +[](gpointer data) -> gboolean {
        auto* a = static_cast<Animation*>(data);
        // Progress comes from the clock, not from counting ticks, so a late tick jumps ahead
        // instead of stretching the animation: 0.1 s into a 0.4 s run gives 0.25. The last step is
        // clamped to exactly 1.
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - a->start).count() / a->seconds;
        a->step(std::min(1.0, t));
        return t < 1.0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      animation,
      +[](gpointer data) {
        auto* a = static_cast<Animation*>(data);
        // `done` is moved out and the record freed first, so the callback may start another
        // animation or drop its owner without touching this one.
        auto done = std::move(a->done);
        delete a;
        if (done) done();
      });
}

}  // namespace

// ---- modal ----

DVAModalOverlayPresenter::~DVAModalOverlayPresenter() { removeForegroundObserver(); }

// Zero means no observer, so this can be called repeatedly.
void DVAModalOverlayPresenter::removeForegroundObserver() {
  if (appForegroundObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(appForegroundObserver_);
  appForegroundObserver_ = 0;
}

void DVAModalOverlayPresenter::hideStatusBar() {
  auto presented = presented_.lock();
  if (!presented) return;
  // Every presentation here is full screen.
  if (auto intermission = presented->intermission()) intermission->participantWillOverrideStatusBarVisibility(presented.get());
  uikit::Application::shared().setStatusBarHidden(true);
}

void DVAModalOverlayPresenter::presentFromViewControllerCompletion(uikit::ViewController& controller,
                                                                   std::function<void()> completion) {
  hideStatusBar();
  // Drops the observer of an earlier presentation, so presenting again does not leave two. The new
  // one captures a bare `this`, which is why the destructor has to remove it too.
  removeForegroundObserver();
  // The bar is hidden again each time the application returns to the foreground.
  appForegroundObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      uikit::kApplicationWillEnterForegroundNotification, [this](const foundation::Notification&) { hideStatusBar(); },
      foundation::applicationSender());
  controller.presentViewControllerAnimatedCompletion(presented_.lock(), true, std::move(completion));
}

uikit::ViewController* DVAModalOverlayPresenter::presentationViewController() { return presented_.lock().get(); }

bool DVAModalOverlayPresenter::canPresentFromViewController(uikit::ViewController& controller) const {
  // Follows the request where an ad controller hands it on: to its presenter's presentation
  // controller (a few hops at most; a loop ends the walk).
  uikit::ViewController* target = &controller;
  // The cap of 8 also ends a cycle through several controllers, which the next == target test
  // alone would not catch. The window is then checked on the controller reached, not on the one
  // asked.
  for (int hops = 0; hops < 8; ++hops) {
    auto* ad = dynamic_cast<DVAViewController*>(target);
    uikit::ViewController* next = ad && ad->presenter() ? ad->presenter()->presentationViewController() : nullptr;
    if (!next || next == target) break;
    target = next;
  }
  return target->window() != nullptr;
}

void DVAModalOverlayPresenter::dismissWithCompletionHandler(std::function<void()> handler) {
  removeForegroundObserver();
  auto presented = presented_.lock();
  uikit::ViewController* presenting = presented ? presented->presentingViewController() : nullptr;
  // Dismisses only if the presenting controller still shows this very ad; otherwise a different
  // presentation would be closed. When there is nothing to dismiss the handler runs at once, so a
  // caller waiting on it is not left hanging.
  if (presenting && presenting->presentedViewController() == presented.get()) {
    presenting->dismissViewControllerAnimatedCompletion(true, std::move(handler));
  } else if (handler) {
    handler();
  }
}

// ---- transparent ----

DVATransparentOverlayPresenter::DVATransparentOverlayPresenter() {
  uikit::Rect portrait = DVADevice::sharedInstance().standardizedPortraitScreenBounds();
  // The pivot is a square as long as the screen's longer side, so the ad fits in it upright or
  // sideways: a 768 by 1024 screen gives 1024 by 1024.
  double side = std::max(portrait.width, portrait.height);
  pivotView_.setFrame({0, 0, side, side});
  layer_.addSubview(pivotView_);
  pivotView_.addSubview(cropView_);
}

DVATransparentOverlayPresenter::~DVATransparentOverlayPresenter() {
  removeObservers();
  // Removing the source runs its completion right here, while the members it uses still exist.
  // Left running, it would later call into a destroyed presenter.
  if (animation_) g_source_remove(animation_);
  if (window_) window_->removeLayer(layer_);
}

void DVATransparentOverlayPresenter::removeObservers() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  if (orientationChangeListener_) center.removeObserver(orientationChangeListener_);
  if (placementDisappearanceObserver_) center.removeObserver(placementDisappearanceObserver_);
  orientationChangeListener_ = placementDisappearanceObserver_ = 0;
}

// Centres without clamping, so a size larger than the frame gets a negative origin: 1024 by 1024
// in a 1280 by 800 window lands at (128, -112).
uikit::Rect DVATransparentOverlayPresenter::frameWithSizeCenteredInFrame(uikit::Size size, uikit::Rect frame) {
  return {frame.x + (frame.width - size.width) / 2, frame.y + (frame.height - size.height) / 2, size.width, size.height};
}

uikit::Rect DVATransparentOverlayPresenter::pivotedApplicationFrameForOrientation(long) {
  // Only the size of the application frame is used; its origin is replaced by centring in the
  // pivot. 1024 by 768 in a 1024 square gives (0, 128, 1024, 768).
  uikit::Rect oriented = DVADevice::sharedInstance().standardizedOrientedApplicationFrame();
  uikit::Rect pivot = pivotView_.frame();
  return frameWithSizeCenteredInFrame({oriented.width, oriented.height}, {0, 0, pivot.width, pivot.height});
}

// The angle is in radians.
double DVATransparentOverlayPresenter::transformForOrientation(long orientation) {
  if (DVADevice::sharedInstance().isOSAtLeastMajorMinorPatch(8, 0, 0)) return 0;
  switch (orientation) {
    case 2: return M_PI;
    case 3: return M_PI / 2;
    case 4: return -M_PI / 2;
    default: return 0;
  }
}

// Gives how far from its resting place the ad starts. From OS 8 on it comes from below by the
// frame's height; before that the side follows the orientation, so 3 in a 1280 by 800 frame starts
// 1280 to the left.
uikit::Size DVATransparentOverlayPresenter::slideOffsetForOrientation(long orientation, uikit::Rect frame) {
  if (DVADevice::sharedInstance().isOSAtLeastMajorMinorPatch(8, 0, 0)) return {0, frame.height};
  switch (orientation) {
    case 2: return {0, -frame.height};
    case 3: return {-frame.width, 0};
    case 4: return {frame.width, 0};
    default: return {0, frame.height};
  }
}

bool DVATransparentOverlayPresenter::canPresentFromViewController(uikit::ViewController& controller) const {
  return controller.window() || uikit::Application::shared().keyWindow();
}

void DVATransparentOverlayPresenter::presentFromViewControllerCompletion(uikit::ViewController& controller,
                                                                         std::function<void()> completion) {
  // The controller's own window is preferred; the key window stands in when the controller is not
  // on screen.
  window_ = controller.window() ? controller.window() : uikit::Application::shared().keyWindow();
  auto presented = presented_.lock();
  if (!window_ || !presented) {
    // The completion runs even though nothing was shown, and carries no sign of the failure.
    if (completion) completion();
    return;
  }
  uikit::Size size = window_->size();
  layer_.setFrame({0, 0, size.width, size.height});
  // The appearance calls bracket the slide: viewWillAppear before the layer joins the window,
  // viewDidAppear once the slide has ended.
  presented->viewWillAppear(true);
  window_->addLayer(layer_, false);
  composeTransparentInterstitialViewsForPresentation();
  std::weak_ptr<DVAViewController> weak = presented;
  // Holding the ad weakly lets it go away during the slide; the caller's completion still runs.
  animateTransparentInterstitialPresentationWithCompletionHandler([weak, completion = std::move(completion)] {
    if (auto presented = weak.lock()) presented->viewDidAppear(true);
    if (completion) completion();
  });
}

void DVATransparentOverlayPresenter::composeTransparentInterstitialViewsForPresentation() {
  auto presented = presented_.lock();
  if (!presented || !window_) return;
  uikit::View& view = presented->view();
  view.setBackgroundColor(std::nullopt);
  uikit::Size size = window_->size();
  uikit::Rect pivot = pivotView_.frame();
  // The pivot keeps its size and is only centred again in the window. The crop is placed in the
  // pivot's own coordinates, so it does not depend on the window's size.
  pivotView_.setFrame(frameWithSizeCenteredInFrame({pivot.width, pivot.height}, {0, 0, size.width, size.height}));
  long orientation = DVADevice::sharedInstance().statusBarOrientation();
  uikit::Rect crop = pivotedApplicationFrameForOrientation(orientation);
  cropView_.setFrame(crop);
  view.setFrame({0, 0, crop.width, crop.height});
  cropView_.addSubview(view);
  // A widget cannot be turned: below OS 8 the rotation is known but not drawn.
  (void)transformForOrientation(orientation);
  presented->viewChangedToOrientation(orientation);

  // The listeners hold the presenter weakly, so they work only while a shared_ptr owns it.
  std::weak_ptr<DVATransparentOverlayPresenter> weakSelf = weak_from_this();
  auto& center = foundation::NotificationCenter::defaultCenter();
  orientationChangeListener_ = center.addObserver(
      kDidChangeStatusBarOrientationNotification,
      [weakSelf](const foundation::Notification&) {
        if (auto self = weakSelf.lock()) self->updateTransparentInterstitialOrientation();
      },
      foundation::applicationSender());
  // When the slot that shows the ad leaves its window, the ad gives up the screen. Listening to
  // that slot's object alone keeps other slots from closing this ad, and the layer check ignores a
  // notice that comes when the ad is already down.
  if (auto slot = presented->slot()) {
    std::weak_ptr<DVAViewController> weakPresented = presented;
    placementDisappearanceObserver_ = center.addObserver(
        kDVASlotDidLeaveWindowNotification,
        [weakPresented, weakSelf](const foundation::Notification&) {
          auto presented = weakPresented.lock();
          auto self = weakSelf.lock();
          if (presented && self && self->window_ && self->window_->hasLayer(self->layer_)) {
            presented->relinquishScreenWithCompletion({});
          }
        },
        slot->notificationObject());
  }
}

void DVATransparentOverlayPresenter::animateTransparentInterstitialPresentationWithCompletionHandler(
    std::function<void()> handler) {
  uikit::Rect frame = pivotView_.frame();
  uikit::Size size = window_->size();
  uikit::Size offset = slideOffsetForOrientation(DVADevice::sharedInstance().statusBarOrientation(),
                                                 {0, 0, size.width, size.height});
  uikit::View* pivot = &pivotView_;
  // The pivot is moved to its starting place now, not at the first tick, so the ad is not drawn at
  // rest before the slide.
  pivot->setFrame({frame.x + offset.width, frame.y + offset.height, frame.width, frame.height});
  animation_ = animate(
      0.4,
      [pivot, frame, offset](double t) {
        double rest = 1 - t;
        // The remaining share of the offset shrinks to 0: with an offset of 800 down, a quarter of
        // the way through leaves 600.
        pivot->setFrame({frame.x + offset.width * rest, frame.y + offset.height * rest, frame.width, frame.height});
      },
      [this, pivot, frame, handler = std::move(handler)] {
        animation_ = 0;
        // Sets the exact resting place even when the slide was cut short by removing its source.
        pivot->setFrame(frame);
        if (handler) handler();
      });
}

// Lays the ad out again after a turn: the crop takes the new oriented size, the pivot is centred
// again, and the ad's view is resized to fill the crop before the ad hears of the new orientation.
void DVATransparentOverlayPresenter::updateTransparentInterstitialOrientation() {
  long orientation = DVADevice::sharedInstance().statusBarOrientation();
  cropView_.setFrame(pivotedApplicationFrameForOrientation(orientation));
  if (window_) {
    uikit::Size size = window_->size();
    uikit::Rect pivot = pivotView_.frame();
    pivotView_.setFrame(frameWithSizeCenteredInFrame({pivot.width, pivot.height}, {0, 0, size.width, size.height}));
  }
  if (auto presented = presented_.lock()) {
    uikit::Rect crop = cropView_.frame();
    presented->view().setFrame({0, 0, crop.width, crop.height});
    presented->viewChangedToOrientation(orientation);
  }
}

uikit::ViewController* DVATransparentOverlayPresenter::presentationViewController() {
  uikit::Window* window = window_ ? window_ : uikit::Application::shared().keyWindow();
  // Walks to the topmost presented controller, so that a further presentation starts from the end
  // of the chain.
  uikit::ViewController* controller = window ? window->rootViewController() : nullptr;
  while (controller && controller->presentedViewController()) controller = controller->presentedViewController();
  return controller;
}

void DVATransparentOverlayPresenter::dismissWithCompletionHandler(std::function<void()> handler) {
  // Observers go first, so a turn or a vanishing slot can no longer act on an ad that is leaving.
  removeObservers();
  // Cutting the slide short delivers viewDidAppear before viewWillDisappear below. If a fade was
  // running instead, it takes the layer off, and the check that follows then just runs this
  // handler.
  if (animation_) g_source_remove(animation_);  // finishes the slide at once
  auto presented = presented_.lock();
  if (!presented || !presented->isViewLoaded() || !window_ || !window_->hasLayer(layer_)) {
    if (handler) handler();
    return;
  }
  presented->viewWillDisappear(true);
  std::weak_ptr<DVAViewController> weak = presented;
  animation_ = animate(
      0.2,
      [weak](double t) {
        if (auto presented = weak.lock()) gtk_widget_set_opacity(presented->view().widget(), 1 - t);
      },
      [this, weak, handler = std::move(handler)] {
        animation_ = 0;
        if (window_) window_->removeLayer(layer_);
        if (auto presented = weak.lock()) {
          presented->view().removeFromSuperview();
          // The opacity is put back only after the view has left the layer, so the ad does not
          // flash and a later showing does not start out invisible.
          gtk_widget_set_opacity(presented->view().widget(), 1);
          presented->viewDidDisappear(true);
        }
        if (handler) handler();
      });
}

}  // namespace brimvale::ads
