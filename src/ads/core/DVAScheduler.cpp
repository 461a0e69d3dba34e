/*
 * Keeps the blocks in a map under rising identifiers and, while its timer runs, posts a copy of
 * each to its queue at every tick. The timer exists only between start and stop, so its presence
 * doubles as the running flag, and neither call touches the registered tasks.
 */
#include "ads/core/DVAScheduler.h"

#include <cstdio>

namespace brimvale::ads {

std::shared_ptr<DVAScheduler> DVAScheduler::initWithInterval(double interval) {
  return std::make_shared<DVAScheduler>(interval);
}

DVAScheduler::~DVAScheduler() { stop(); }

std::int64_t DVAScheduler::taskIDScheduledOnQueueBlock(dispatch::Queue* queue, dispatch::Block block) {
  if (!queue || !block) return -1;
  ++taskID_;
  blocks_[taskID_] = DVASchedulerTask{std::move(block), queue};
  return taskID_;
}

void DVAScheduler::unscheduleTaskWithID(std::int64_t taskID) { blocks_.erase(taskID); }

void DVAScheduler::start() {
  if (timer_) return;
  // This object owns the timer, so a strong capture would form a cycle and keep the scheduler
  // alive until someone called stop().
  std::weak_ptr<DVAScheduler> weak = weak_from_this();
  timer_ = DVABlockTimer::scheduledTimerWithTimeInterval(interval_, true, interval_ / 10,
                                                         [weak](DVABlockTimer&) {
                                                           if (auto self = weak.lock()) self->executeBlocks();
                                                         });
}

void DVAScheduler::stop() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
}

void DVAScheduler::executeBlocks() {
  for (const auto& [id, task] : blocks_) task.queue->async(task.block);
}

std::string DVAScheduler::description() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "DVAScheduler %p: %zu blocks, %f interval", static_cast<const void*>(this),
                blocks_.size(), interval_);
  return buf;
}

}  // namespace brimvale::ads
