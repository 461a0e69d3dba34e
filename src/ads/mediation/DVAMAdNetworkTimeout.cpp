/*
 * Limits how long one ad network and one whole waterfall are waited for, and runs both limits on
 * one-shot DVABlockTimer timers. The network limit comes from the configuration, the waterfall
 * limit from a shared duration read at each start. Starting either timer invalidates the one
 * before it, so an earlier handler can't end a later try.
 */
#include "ads/mediation/DVAMAdNetworkTimeout.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace brimvale::ads {

double DVAMBoundedAdNetworkTimeout(const DVAMConfig& config) {
  double timeout = config.adNetworkTimeout();
  // Tested before the clamp: comparisons with NaN are false, so std::clamp would hand the NaN
  // back.
  if (std::isnan(timeout)) return DVAMConfig::kDefaultAdNetworkTimeout;
  return std::clamp(timeout, 0.0, kDVAMMaximumAdNetworkTimeout);
}

bool DVAMAdNetworkSetUpIsStale(const DVAMConfig& config, std::uint64_t startedMilliseconds,
                               std::uint64_t nowMilliseconds) {
  // The difference is unsigned, so a clock that stepped back would wrap to a huge elapsed time.
  if (nowMilliseconds < startedMilliseconds) return false;
  return static_cast<double>(nowMilliseconds - startedMilliseconds) > DVAMBoundedAdNetworkTimeout(config) * 1000;
}

void DVAMAdNetworkTimeout::arm(const DVAMConfig& config, std::function<void()> handler) {
  disarm();
  timer_ = DVABlockTimer::scheduledTimerWithTimeInterval(DVAMBoundedAdNetworkTimeout(config), false, 0.01,
                                                         [handler = std::move(handler)](DVABlockTimer&) { handler(); });
}

void DVAMAdNetworkTimeout::disarm() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

namespace {
std::atomic<double> waterfallDuration{kDVAMMaximumWaterfallDuration};
}

void DVAMWaterfallDeadline::setDuration(double seconds) {
  waterfallDuration = (std::isnan(seconds) || seconds <= 0) ? kDVAMMaximumWaterfallDuration
                                                            : std::min(seconds, kDVAMMaximumWaterfallDuration);
}

void DVAMWaterfallDeadline::start(std::function<void()> handler) {
  stop();
  passed_ = false;
  timer_ = DVABlockTimer::scheduledTimerWithTimeInterval(
      waterfallDuration.load(), false, 0.01, [this, handler = std::move(handler)](DVABlockTimer&) {
        // Set before the handler runs, so code called from it already sees passed() as true.
        passed_ = true;
        handler();
      });
}

void DVAMWaterfallDeadline::stop() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

}  // namespace brimvale::ads
