/*
 * Measures a view's visible rectangle again and again on the main thread and shares the result
 * through a serial queue, which guards the scheduler, the delegate and the last sample. Starting
 * creates a scheduler whose ticks measure the view, queue the store and then call the delegate;
 * stopping takes the scheduler out under the queue and halts it on the main thread. Blocks that
 * run later hold the monitor weakly, so a pending tick or write does nothing once it is gone.
 */
#include "ads/render/DVARadiviVazuMonitor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ads/core/DVABounds.h"
#include "ads/core/DVALog.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/request/DVASDKCoreController.h"

namespace brimvale::ads {

double DVARadiviVazuMonitor::samplingIntervalFromSetting(double seconds) {
  // Infinity is caught here as well, so it gives 0.4 and not the upper bound. A finite 0.02 passes
  // on to the bounding call and gives 0.1.
  if (!std::isfinite(seconds) || seconds <= 0) return kDefaultSamplingInterval;
  return DVABoundedNumber("the visibility sampling interval", seconds,
                          {kMinimumSamplingInterval, kMaximumSamplingInterval}, kDefaultSamplingInterval);
}

std::shared_ptr<DVARadiviVazuMonitor> DVARadiviVazuMonitor::initWithView(uikit::View* view,
                                                                         std::function<double()> samplingInterval) {
  if (!view) return nullptr;
  return std::shared_ptr<DVARadiviVazuMonitor>(new DVARadiviVazuMonitor(view, std::move(samplingInterval)));
}

DVARadiviVazuMonitor::DVARadiviVazuMonitor(uikit::View* view, std::function<double()> samplingInterval)
    : lockQueue_(std::make_unique<dispatch::SerialQueue>("com.deviri.daraz.radivi-vazu-monitor")),
      samplingInterval_(std::move(samplingInterval)),
      monitoredView_(view),
      monitoredViewAlive_(view->lifetime()) {}

DVARadiviVazuMonitor::~DVARadiviVazuMonitor() {
  // Nothing else can reach the fields any more.
  if (auto scheduler = std::move(updateViewBoundsScheduler_)) {
    // The block owns the scheduler and captures nothing of the monitor, which may be gone by the
    // time the main thread runs it.
    DVARunOnMainThread([scheduler] { scheduler->stop(); });
  }
}

void DVARadiviVazuMonitor::startMonitoring() {
  double interval = samplingIntervalFromSetting(
      samplingInterval_ ? samplingInterval_() : DVASDKCoreController::sharedInstance().radiviVazuSamplingInterval());
  std::shared_ptr<DVAScheduler> created;
  lockQueue_->sync([&] {
    // A second start leaves `created` null and returns below, so only the call that made the
    // scheduler sets it up and starts it.
    if (updateViewBoundsScheduler_) return;
    updateViewBoundsScheduler_ = DVAScheduler::initWithInterval(interval);
    created = updateViewBoundsScheduler_;
  });
  if (!created) return;
  DVARunOnMainThread([created, weak = weak_from_this()] {
    // Weak, because the monitor owns the scheduler: a strong capture here would make the two keep
    // each other alive.
    created->taskIDScheduledOnQueueBlock(&dispatch::main(), [weak] {
      if (auto self = weak.lock()) self->updateViewBounds();
    });
    created->start();
  });
}

void DVARadiviVazuMonitor::stopMonitoring() {
  std::shared_ptr<DVAScheduler> scheduler;
  // Moving the pointer out empties the field in the same step, so isMonitoring() turns false at
  // once and a second stop finds nothing to do.
  lockQueue_->sync([&] { scheduler = std::move(updateViewBoundsScheduler_); });
  if (scheduler) DVARunOnMainThread([scheduler] { scheduler->stop(); });
}

bool DVARadiviVazuMonitor::isMonitoring() const {
  bool monitoring = false;
  lockQueue_->sync([&] { monitoring = updateViewBoundsScheduler_ != nullptr; });
  return monitoring;
}

double DVARadiviVazuMonitor::monitoringInterval() const {
  double interval = 0;
  lockQueue_->sync([&] {
    if (updateViewBoundsScheduler_) interval = updateViewBoundsScheduler_->interval();
  });
  return interval;
}

void DVARadiviVazuMonitor::sample() {
  DVARunOnMainThread([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->updateViewBounds();
  });
}

void DVARadiviVazuMonitor::updateViewBounds() {
  uikit::View* view = monitoredView();
  uikit::Rect bounds = view ? dva_visibleBounds(*view) : uikit::Rect{};
  // An all-zero rectangle means not visible; a view that has gone gives the same answer.
  bool visible = !(bounds == uikit::Rect{});
  lockQueue_->async([weak = weak_from_this(), bounds, visible] {
    if (auto self = weak.lock()) {
      self->monitoredViewVisibleBounds_ = bounds;
      self->monitoredViewVisible_ = visible;
    }
  });
  // The store is queued before this call, so a delegate that reads the bounds waits behind it and
  // gets this sample. The local `d` keeps the delegate alive through the call even if the slot is
  // cleared meanwhile.
  if (auto d = delegate()) d->radiviVazuMonitorDidRefresh(*this);
}

uikit::Rect DVARadiviVazuMonitor::monitoredViewVisibleBounds() const {
  uikit::Rect bounds;
  lockQueue_->sync([&] { bounds = monitoredViewVisibleBounds_; });
  return bounds;
}

// Replaces the rectangle alone; monitoredViewVisible() keeps its last answer until the next
// sample.
void DVARadiviVazuMonitor::setMonitoredViewVisibleBounds(uikit::Rect bounds) {
  lockQueue_->async([weak = weak_from_this(), bounds] {
    if (auto self = weak.lock()) self->monitoredViewVisibleBounds_ = bounds;
  });
}

bool DVARadiviVazuMonitor::monitoredViewVisible() const {
  bool visible = false;
  lockQueue_->sync([&] { visible = monitoredViewVisible_; });
  return visible;
}

std::shared_ptr<DVARadiviVazuMonitorDelegate> DVARadiviVazuMonitor::delegate() const {
  std::shared_ptr<DVARadiviVazuMonitorDelegate> d;
  lockQueue_->sync([&] { d = delegate_; });
  return d;
}

void DVARadiviVazuMonitor::setDelegate(std::shared_ptr<DVARadiviVazuMonitorDelegate> delegate) {
  lockQueue_->async([weak = weak_from_this(), delegate = std::move(delegate)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto previous = std::exchange(self->delegate_, std::move(delegate));
    // The delegate is a slot: it must not end on this queue's thread.
    if (previous) dispatch::main().async([previous] {});
  });
}

uikit::View* DVARadiviVazuMonitor::monitoredView() const {
  return monitoredViewAlive_.expired() ? nullptr : monitoredView_;
}

}  // namespace brimvale::ads
