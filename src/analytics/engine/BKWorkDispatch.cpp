/*
 * Queues events from any thread and feeds them one by one to the sink. sendEvent posts a block to
 * the main queue only when none is outstanding, which drainPosted records; drain empties the same
 * queue at once for its caller. Both hold runMutex for the whole run but the queue's mutex only
 * while taking an event, so the sink may itself send events.
 */
#include "analytics/engine/BKWorkDispatch.h"

#include <deque>
#include <mutex>

#include "dispatch/Dispatch.h"

namespace brimvale::analytics {

using foundation::Value;

struct BKWorkDispatch::State {
  std::mutex mutex;
  std::deque<BKDispatchEvent> pending;
  bool drainPosted = false;
  std::function<void(BKDispatchEvent&)> sink;
  std::mutex runMutex;  // one drain at a time
};

BKWorkDispatch::BKWorkDispatch(std::function<void(BKDispatchEvent&)> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

// Waits for a running drain, so it must not be called from within the sink. A block still posted
// holds only a weak reference and finds the state gone or the sink null.
BKWorkDispatch::~BKWorkDispatch() {
  std::lock_guard run(state_->runMutex);
  std::lock_guard lock(state_->mutex);
  state_->sink = nullptr;
  state_->pending.clear();
}

void BKWorkDispatch::sendEvent(BKANRecord record, Value object, BKEventType type) {
  bool post = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(BKDispatchEvent{type, std::move(record), std::move(object)});
    if (!state_->drainPosted) state_->drainPosted = post = true;
  }
  if (post) {
    std::weak_ptr<State> weak = state_;
    dispatch::main().async([weak] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard run(state->runMutex);
      for (;;) {
        BKDispatchEvent event;
        std::function<void(BKDispatchEvent&)> sink;
        {
          std::lock_guard lock(state->mutex);
          if (state->pending.empty() || !state->sink) {
            // Cleared under the lock that saw the queue empty, so an event sent next posts a new
            // block and is not stranded.
            state->drainPosted = false;
            return;
          }
          event = std::move(state->pending.front());
          state->pending.pop_front();
          sink = state->sink;
        }
        sink(event);
      }
    });
  }
}

void BKWorkDispatch::drain() {
  std::unique_lock run(state_->runMutex, std::try_to_lock);
  if (!run.owns_lock()) return;  // called from within a drain: the running one goes on
  for (;;) {
    BKDispatchEvent event;
    std::function<void(BKDispatchEvent&)> sink;
    {
      std::lock_guard lock(state_->mutex);
      // drainPosted stays as it is: a block already posted still runs and clears it.
      if (state_->pending.empty() || !state_->sink) return;
      event = std::move(state_->pending.front());
      state_->pending.pop_front();
      sink = state_->sink;
    }
    sink(event);
  }
}

}  // namespace brimvale::analytics
