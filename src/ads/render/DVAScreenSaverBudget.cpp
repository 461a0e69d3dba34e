/*
 * Charges the time the idle timer is held off against one shared allowance. Changes among the
 * players, presses and time-outs all end in update(), which books the time since its last run,
 * lets go if it must, takes a new hold if it may and arms the next wake-up.
 */
#include "ads/render/DVAScreenSaverBudget.h"

#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "uikit/Application.h"

namespace brimvale::ads {

DVAScreenSaverBudget& DVAScreenSaverBudget::shared() {
  static DVAScreenSaverBudget* budget = new DVAScreenSaverBudget();  // lives for the process
  return *budget;
}

DVAScreenSaverBudget::DVAScreenSaverBudget() {
  foundation::NotificationCenter::defaultCenter().addObserver(
      uikit::kApplicationPlayerDidPressNotification, [this](const foundation::Notification&) { playerPressed(); },
      foundation::applicationSender());
}

DVAScreenSaverBudget::Clock::time_point DVAScreenSaverBudget::now() const {
  return timing_.now ? timing_.now() : Clock::now();
}

void DVAScreenSaverBudget::setPlaying(const void* player, bool playing) {
  const bool changed = playing ? playing_.insert(player).second : playing_.erase(player) > 0;
  if (changed) update();
}

void DVAScreenSaverBudget::playerPressed() {
  used_ = {};
  lastEnd_.reset();
  // A hold under way goes on but counts from the press; otherwise update() would charge the time
  // before it to the new allowance.
  if (since_) since_ = now();
  update();
}

void DVAScreenSaverBudget::update() {
  const auto t = now();
  if (since_) {
    used_ += t - *since_;
    since_ = t;
    if (playing_.empty() || used_ >= kHoldLimit) release(t);
  }
  if (!since_ && !playing_.empty()) {
    // A hold of 1 minute leaves 2 for the next player; an allowance spent 10 minutes ago arms a
    // wake-up in 20.
    if (lastEnd_ && t - *lastEnd_ >= kRest) used_ = {};
    if (used_ < kHoldLimit) {
      take(t);
    } else {
      // Spent: whole again after the rest (or sooner, at a press).
      arm(lastEnd_.value_or(t) + kRest - t);
      return;
    }
  }
  if (since_) arm(kHoldLimit - used_);
}

void DVAScreenSaverBudget::take(Clock::time_point at) {
  since_ = at;
  uikit::Application& app = uikit::Application::shared();
  // Read before it is overwritten. update() takes only when nothing is held, so the budget doesn't
  // save its own setting here.
  publisherSetting_ = app.idleTimerDisabled();
  app.setIdleTimerDisabled(true);
}

void DVAScreenSaverBudget::release(Clock::time_point at) {
  since_.reset();
  lastEnd_ = at;
  ++generation_;
  uikit::Application::shared().setIdleTimerDisabled(publisherSetting_);
}

void DVAScreenSaverBudget::arm(Clock::duration delay) {
  // The budget lives for the process: a time-out may refer to it.
  auto fire = [this, generation = ++generation_] {
    if (generation == generation_) update();
  };
  if (timing_.after) {
    timing_.after(delay, std::move(fire));
  } else {
    dispatch::main().after(std::chrono::ceil<std::chrono::milliseconds>(delay), std::move(fire));
  }
}

void DVAScreenSaverBudget::resetForTesting(Timing timing) {
  // Let go while timing_ still has the clock that the hold was measured with.
  if (since_) release(now());
  playing_.clear();
  used_ = {};
  lastEnd_.reset();
  ++generation_;
  timing_ = std::move(timing);
}

}  // namespace brimvale::ads
