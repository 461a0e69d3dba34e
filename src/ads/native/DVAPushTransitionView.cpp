/*
 * Cycles through the views with two timers: a one-shot timer for each change and a repeating GLib
 * source that moves the view during a push. A step queues its successor, swaps in the view at the
 * next index and starts the push. Any change of settings raises the group number, which makes
 * steps queued earlier void.
 */
#include "ads/native/DVAPushTransitionView.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace brimvale::ads {

namespace {

// GLib owns the heap copy of the step: the source removes itself after one run, and its destroy
// callback then frees the copy. Negative delays count as 0.
void glibTimer(double seconds, std::function<void()> step) {
  auto* held = new std::function<void()>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max(0L, std::lround(seconds * 1000))),
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

double easeInEaseOut(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2; }

}  // namespace

DVAPushTransitionView::DVAPushTransitionView(uikit::Rect frame)
    : DVAClippingView(frame), clippingView_({0, 0, frame.width, frame.height}), timer_(&glibTimer) {
  addSubview(clippingView_);
}

DVAPushTransitionView::~DVAPushTransitionView() {
  stopPush();
  if (currentView_) currentView_->removeFromSuperview();
}

void DVAPushTransitionView::frameDidChange() {
  clippingView_.setFrame({0, 0, frame().width, frame().height});
  // During a push the next frame works out the target from the new size itself.
  if (currentView_ && !isAnimating()) currentView_->setFrame(centred(*currentView_));
}

uikit::Rect DVAPushTransitionView::centred(const uikit::View& view) const {
  uikit::Rect f = view.frame();
  f.x = (frame().width - f.width) / 2;
  f.y = (frame().height - f.height) / 2;
  return f;
}

void DVAPushTransitionView::setViews(std::vector<std::shared_ptr<uikit::View>> views) {
  // The old list may hold the view shown now: take it down before the list lets it go.
  stopPush();
  setCurrentView(views.empty() ? nullptr : views.front().get());
  views_ = std::move(views);
  ++animationGroupIdentifier_;
  dispatchAnimation();
}

void DVAPushTransitionView::setPresentationDuration(double seconds) {
  presentationDuration_ = seconds;
  ++animationGroupIdentifier_;
  dispatchAnimation();
}

void DVAPushTransitionView::setAnimationDuration(double seconds) {
  animationDuration_ = seconds;
  ++animationGroupIdentifier_;
  dispatchAnimation();
}

void DVAPushTransitionView::setCurrentView(uikit::View* view) {
  if (view == currentView_) return;
  if (currentView_) currentView_->removeFromSuperview();
  currentView_ = view;
  if (!currentView_) return;
  clippingView_.addSubview(*currentView_);
  currentView_->setFrame(centred(*currentView_));
}

void DVAPushTransitionView::dispatchAnimation() {
  if (views_.size() < 2) return;
  std::weak_ptr<const void> alive = lifetime();
  std::int64_t group = animationGroupIdentifier_;
  timer_(animationDuration_ + presentationDuration_, [this, alive, group] {
    // The lifetime check comes first, since the group number can only be read while this object
    // exists.
    if (alive.expired() || animationGroupIdentifier_ != group) return;
    animate();
  });
}

void DVAPushTransitionView::animate() {
  if (views_.empty()) return;
  // Queued before the push starts, so the period covers both: with 1 s and 4 s a view changes
  // every 5 s.
  dispatchAnimation();
  // The modulo also brings a kept index back into a shorter list: 4 with three views gives 2.
  currentViewIndex_ = (currentViewIndex_ + 1) % views_.size();
  stopPush();
  setCurrentView(views_[currentViewIndex_].get());
  startPush();
}

void DVAPushTransitionView::startPush() {
  // Without a duration the view stays centred, where setCurrentView put it.
  if (!currentView_ || animationDuration_ <= 0) return;
  pushStartMicros_ = g_get_monotonic_time();
  uikit::Rect f = centred(*currentView_);
  f.y -= frame().height;
  currentView_->setFrame(f);
  // Frame by frame (60 a second) from above the view down to its place.
  animationTimer_ = g_timeout_add(
      16, +[](gpointer data) -> gboolean {
        auto* self = static_cast<DVAPushTransitionView*>(data);
        // After 0.25 s of a 1 s push t is 0.25, eased to 0.125, so the view is still 87.5% of the
        // height above its place.
        double t = (g_get_monotonic_time() - self->pushStartMicros_) / (self->animationDuration_ * 1e6);
        uikit::Rect target = self->centred(*self->currentView_);
        if (t >= 1) {
          self->currentView_->setFrame(target);
          // Cleared because the source ends here; stopPush must not remove it again.
          self->animationTimer_ = 0;
          return G_SOURCE_REMOVE;
        }
        target.y -= (1 - easeInEaseOut(t)) * self->frame().height;
        self->currentView_->setFrame(target);
        return G_SOURCE_CONTINUE;
      },
      this);
}

void DVAPushTransitionView::stopPush() {
  if (!animationTimer_) return;
  g_source_remove(animationTimer_);
  animationTimer_ = 0;
  if (currentView_) currentView_->setFrame(centred(*currentView_));
}

}  // namespace brimvale::ads
