// The main-loop one-shot timer slots use unless their environment gives another.
#include "ads/request/DVASlotEnvironment.h"

#include "ads/core/DVALog.h"

namespace brimvale::ads {

namespace {

// Adapts the shared block timer to the slot's interface, where the timer lives and dies with a
// single owner.
class BlockSlotTimer final : public DVASlotTimer {
public:
  BlockSlotTimer(double seconds, std::function<void()> fire)
      : timer_(DVABlockTimer::scheduledTimerWithTimeInterval(seconds, false, 0,
                                                             [fire = std::move(fire)](DVABlockTimer&) { fire(); })) {}
  // Dropping timer_ alone might leave the block timer alive through another reference and let it
  // fire, so the destructor cancels it first.
  ~BlockSlotTimer() override { invalidate(); }
  void invalidate() override {
    if (timer_) timer_->invalidate();
  }

private:
  std::shared_ptr<DVABlockTimer> timer_;
};

}  // namespace

std::unique_ptr<DVASlotTimer> DVAMakeMainLoopSlotTimer(double seconds, std::function<void()> fire) {
  return std::make_unique<BlockSlotTimer>(seconds, std::move(fire));
}

}  // namespace brimvale::ads
