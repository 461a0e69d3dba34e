#include "ads/request/DVASlotReloadPolicy.h"

#include "ads/core/DVABounds.h"

namespace brimvale::ads {

DVASlotReloadPolicy::DVASlotReloadPolicy(DVASlotTimerMaker makeTimer, std::function<void()> due, PauseTrace trace)
    : makeTimer_(std::move(makeTimer)), due_(std::move(due)), trace_(std::move(trace)) {}

DVASlotReloadPolicy::~DVASlotReloadPolicy() { deactivate(); }

void DVASlotReloadPolicy::setInterval(double seconds) {
  interval_ = seconds >= 1.0 ? DVABoundedNumber("refresh rate", seconds, kDVARefreshIntervalLimits, 0) : 0;
}

void DVASlotReloadPolicy::schedule(bool allowed) {
  deactivate();
  if (!allowed || !(interval_ > 0)) return;
  // Paused while the app is inactive or a full-screen ad covers it; scheduled again when that ends.
  if (appInactive_ || fullScreenAds_ > 0) {
    setPaused(true);
    return;
  }
  timer_ = makeTimer_(interval_, [this] {
    DVASlotReloadPolicy* self = this;  // dropping the timer may free this block
    self->timer_.reset();
    self->due_();
  });
  setPaused(false);
}

void DVASlotReloadPolicy::deactivate() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void DVASlotReloadPolicy::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  if (trace_) trace_(paused, paused ? (appInactive_ ? "app_inactive" : "full_screen_ad") : "");
}

void DVASlotReloadPolicy::appWillBecomeInactive() {
  appInactive_ = true;
  if (timer_) setPaused(true);
  deactivate();
}

void DVASlotReloadPolicy::appDidBecomeActive() { appInactive_ = false; }

void DVASlotReloadPolicy::fullScreenAdWillPresent() {
  ++fullScreenAds_;
  if (timer_) setPaused(true);
  deactivate();
}

void DVASlotReloadPolicy::fullScreenAdDidDismiss() {
  if (fullScreenAds_ > 0) --fullScreenAds_;
}

bool DVASlotReloadPolicy::reloadsWhenDue(bool makingRequest, const std::function<bool()>& ownerPreempts,
                                         const std::function<bool()>& ownerWantsReload) {
  // The timer is armed as the response arrives; when it fires while that ad is still being
  // rendered (a slow page, a loaded machine), a new request would be turned away and nothing
  // would arm the timer again: the banner would never refresh. Wait one more interval instead.
  if (makingRequest && !ownerPreempts()) return false;
  return ownerWantsReload();
}

}  // namespace brimvale::ads
