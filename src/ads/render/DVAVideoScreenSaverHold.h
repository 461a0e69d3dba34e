#pragma once
// An ad keeps the desktop's screen saver (and so its automatic screen lock) off only while its
// video plays, and for at most kDVAVideoScreenSaverHoldLimit of play in all: a static ad, a
// paused or finished video, or a resized banner never holds it. One hold per video player; while
// any hold is on, the application's idle timer is disabled, and when the last ends the
// publisher's own setting is back. Main thread.
#include <chrono>
#include <cstdint>
#include <memory>

namespace brimvale::ads {

inline constexpr std::chrono::milliseconds kDVAVideoScreenSaverHoldLimit{std::chrono::minutes(3)};

class DVAVideoScreenSaverHold {
public:
  explicit DVAVideoScreenSaverHold(std::chrono::milliseconds limit = kDVAVideoScreenSaverHoldLimit);
  ~DVAVideoScreenSaverHold();
  DVAVideoScreenSaverHold(const DVAVideoScreenSaverHold&) = delete;
  DVAVideoScreenSaverHold& operator=(const DVAVideoScreenSaverHold&) = delete;

  // The video started (true) or stopped playing: paused, ended, failed or replaced.
  void setPlaying(bool playing);
  bool isHolding() const { return holding_; }

private:
  void take();
  void release();

  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::duration used_{};
  std::chrono::steady_clock::time_point since_;
  bool holding_ = false;
  std::uint64_t generation_ = 0;  // a time-out armed for an earlier hold does nothing
  std::shared_ptr<DVAVideoScreenSaverHold*> alive_ = std::make_shared<DVAVideoScreenSaverHold*>(this);
};

}  // namespace brimvale::ads
