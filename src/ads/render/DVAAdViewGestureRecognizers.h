#pragma once
// The two observers every ad view puts on its pointer input. The ad view feeds them its pointer
// press, drag and release (a held mouse button is one finger); neither takes the input away
// from the creative.
//
// DVAImpressionTicketGestureRecognizer: a one-finger horizontal zigzag right, left, right, left
// (at least 15 points on each of the first three legs, never more than 5 points up or down in
// one move) opens the ad's debug dialog.
// DVAAdViewTouchGestureRecognizer: never recognises; each press and release is handed to the
// touch recorder as (x, y, duration in milliseconds).
// Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace brimvale::ads {

// A pointer position in the ad view's coordinates.
struct DVATouchLocation {
  double x = 0;
  double y = 0;
};

enum class DVAGestureRecognizerState { Possible,
                                       Recognized,
                                       Failed };

class DVAImpressionTicketGestureRecognizer {
public:
  // `action` runs once each time the zigzag is recognised.
  explicit DVAImpressionTicketGestureRecognizer(std::function<void()> action = {}) : action_(std::move(action)) {}

  // `touchCount`: the fingers that went down together; anything but one fails the gesture.
  void touchesBegan(std::size_t touchCount);
  void touchesMoved(DVATouchLocation location, DVATouchLocation previous);
  void touchesEnded();
  void touchesCancelled();
  // Ready for the next touch sequence.
  void reset();

  DVAGestureRecognizerState state() const { return state_; }
  // 0 before the first move, 1 to 4 on the legs of the zigzag.
  int gestureState() const { return gestureState_; }
  double distanceMoved() const { return distanceMoved_; }

private:
  // Ends the current leg when it is long enough and starts the next one with `dx`.
  void turn(double dx);

  std::function<void()> action_;
  DVAGestureRecognizerState state_ = DVAGestureRecognizerState::Possible;
  int gestureState_ = 0;
  double distanceMoved_ = 0;
};

class DVAAdViewTouchGestureRecognizer {
public:
  using Recorder = std::function<void(std::int32_t x, std::int32_t y, std::int32_t duration)>;
  explicit DVAAdViewTouchGestureRecognizer(Recorder recorder) : recorder_(std::move(recorder)) {}

  // Timestamps in milliseconds (the pointer events' own unit, so durations come out exact); one
  // of 0 or less is taken for "unknown".
  void touchesBegan(double timestamp);
  // Hands (x, y, duration) to the recorder: the duration is -1 when the press was not seen.
  void touchesEnded(double timestamp, DVATouchLocation location);

  double touchesBeganTimestamp() const { return touchesBeganTimestamp_; }

private:
  Recorder recorder_;
  double touchesBeganTimestamp_ = 0;
};

}  // namespace brimvale::ads
