#pragma once
// A repeating timer on the main loop that, at every tick, posts each registered block to its own
// queue. Used from the main thread only (it has no lock of its own).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ads/core/DVALog.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

struct DVASchedulerTask {
  dispatch::Block block;
  dispatch::Queue* queue = nullptr;  // not owned
};

class DVAScheduler : public std::enable_shared_from_this<DVAScheduler> {
public:
  // `interval` in seconds between ticks. Hold the scheduler in a shared_ptr: the timer refers
  // to it weakly.
  static std::shared_ptr<DVAScheduler> initWithInterval(double interval);
  explicit DVAScheduler(double interval) : interval_(interval) {}
  ~DVAScheduler();
  DVAScheduler(const DVAScheduler&) = delete;
  DVAScheduler& operator=(const DVAScheduler&) = delete;

  // Registers `block` to be posted to `queue` at every tick; the queue must accept blocks while
  // the task is registered. Returns the task's identifier (1, 2, 3, ... per scheduler), or -1
  // with nothing registered when the queue or the block is missing.
  std::int64_t taskIDScheduledOnQueueBlock(dispatch::Queue* queue, dispatch::Block block);
  // An unknown identifier is ignored.
  void unscheduleTaskWithID(std::int64_t taskID);

  // The first tick comes one interval after start(); starting a running scheduler does nothing.
  // The main loop has no timer tolerance, so the tenth of the interval asked for is only kept
  // on the timer.
  void start();
  // Stops the timer; the tasks stay registered for a later start().
  void stop();
  bool isRunning() const { return timer_ != nullptr; }
  // Posts every task's block to its queue, in identifier order.
  void executeBlocks();

  double interval() const { return interval_; }
  std::size_t taskCount() const { return blocks_.size(); }
  std::string description() const;

private:
  double interval_;
  std::map<std::int64_t, DVASchedulerTask> blocks_;
  std::int64_t taskID_ = 0;
  std::shared_ptr<DVABlockTimer> timer_;
};

}  // namespace brimvale::ads
