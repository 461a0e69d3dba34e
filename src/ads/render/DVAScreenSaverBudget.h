#pragma once
// The app's one allowance for keeping the desktop's screen saver (and so its automatic screen
// lock) off while ads' videos play: kHoldLimit of holding at most, whichever ads play and however
// many players they make one after another (a banner that refreshes into a new video ad every two
// minutes gets no new allowance). It is whole again at a press of the player's on the app (a
// button, a touch or a key in its window: someone is there), or once kRest has passed since the
// last hold ended, so that no kRest without a press holds the screen saver off for longer than
// kHoldLimit. While it holds, the application's idle timer is disabled; when the hold ends the
// publisher's own setting is back. Main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace brimvale::ads {

class DVAScreenSaverBudget {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kHoldLimit = std::chrono::minutes(3);
  static constexpr Clock::duration kRest = std::chrono::minutes(30);

  // Where the budget reads the time and arms its time-outs: the steady clock and the main queue,
  // unless a test runs a clock of its own.
  struct Timing {
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration, std::function<void()>)> after;
  };

  static DVAScreenSaverBudget& shared();
  DVAScreenSaverBudget(const DVAScreenSaverBudget&) = delete;
  DVAScreenSaverBudget& operator=(const DVAScreenSaverBudget&) = delete;

  // `player` started (true) or stopped playing its video: paused, ended, failed or gone.
  void setPlaying(const void* player, bool playing);
  // A press of the player's on the app: the whole allowance again.
  void playerPressed();
  bool isHolding() const { return since_.has_value(); }

  // Starts afresh on `timing` (empty members: the real ones): nothing playing, nothing held, the
  // whole allowance left.
  void resetForTesting(Timing timing = {});

private:
  DVAScreenSaverBudget();
  Clock::time_point now() const;
  // Holds, or lets go, as the players and the allowance say, and arms the next time-out.
  void update();
  void take(Clock::time_point at);
  void release(Clock::time_point at);
  void arm(Clock::duration delay);

  Timing timing_;
  std::set<const void*> playing_;
  Clock::duration used_{};
  std::optional<Clock::time_point> since_;    // holding since (the time before is in used_)
  std::optional<Clock::time_point> lastEnd_;  // when the last hold ended
  std::uint64_t generation_ = 0;              // a time-out armed before the last one does nothing
  bool publisherSetting_ = false;
};

}  // namespace brimvale::ads
