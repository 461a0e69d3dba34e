/*
 * Turns pointer input into a zigzag decision and into touch records, by two classes that share no
 * state. In the first, touchesMoved adds up horizontal travel in distanceMoved_ and advances
 * gestureState_ through turn, and touchesEnded runs the action only if the last leg was reached. A
 * failed or recognised gesture stays so until reset, which must come before the next touch
 * sequence.
 */
#include "ads/render/DVAAdViewGestureRecognizers.h"

#include <cmath>

namespace brimvale::ads {

namespace {

// Each of the first three legs must cover at least this much before the pointer turns.
constexpr double kMinimumLeg = 15.0;
// More vertical movement than this in one move is no horizontal zigzag.
constexpr double kMaximumVerticalStep = 5.0;

}  // namespace

void DVAImpressionTicketGestureRecognizer::touchesBegan(std::size_t touchCount) {
  if (touchCount != 1) state_ = DVAGestureRecognizerState::Failed;
}

// Called on a move against the current leg: with 18 points covered, a 6 point move back starts the
// next leg at 6, while with 14 covered it fails the gesture.
void DVAImpressionTicketGestureRecognizer::turn(double dx) {
  if (distanceMoved_ < kMinimumLeg) {
    state_ = DVAGestureRecognizerState::Failed;
    return;
  }
  distanceMoved_ = dx;
  ++gestureState_;
}

void DVAImpressionTicketGestureRecognizer::touchesMoved(DVATouchLocation location, DVATouchLocation previous) {
  if (state_ != DVAGestureRecognizerState::Possible) return;
  double dx = std::fabs(location.x - previous.x);
  if (std::fabs(location.y - previous.y) > kMaximumVerticalStep) {
    state_ = DVAGestureRecognizerState::Failed;
    return;
  }
  // Both are true when x did not change, so a purely vertical step within the limit continues the
  // leg in either direction.
  bool right = location.x >= previous.x, left = location.x <= previous.x;
  switch (gestureState_) {
    case 0:
      if (location.x < previous.x) {
        state_ = DVAGestureRecognizerState::Failed;
      } else {
        distanceMoved_ += dx;
        gestureState_ = 1;
      }
      break;
    case 1:  // rightward
    case 3:
      if (right)
        distanceMoved_ += dx;
      else
        turn(dx);
      break;
    case 2:  // leftward
      if (left)
        distanceMoved_ += dx;
      else
        turn(dx);
      break;
    case 4:  // the last leg has no minimum length, but must not turn again
      if (left)
        distanceMoved_ += dx;
      else
        state_ = DVAGestureRecognizerState::Failed;
      break;
    default:
      break;
  }
}

void DVAImpressionTicketGestureRecognizer::touchesEnded() {
  if (state_ == DVAGestureRecognizerState::Possible && gestureState_ == 4) {
    state_ = DVAGestureRecognizerState::Recognized;
    if (action_) action_();
  } else {
    state_ = DVAGestureRecognizerState::Failed;
    gestureState_ = 0;
  }
}

void DVAImpressionTicketGestureRecognizer::touchesCancelled() {
  state_ = DVAGestureRecognizerState::Failed;
  reset();
}

void DVAImpressionTicketGestureRecognizer::reset() {
  state_ = DVAGestureRecognizerState::Possible;
  gestureState_ = 0;
  distanceMoved_ = 0;
}

void DVAAdViewTouchGestureRecognizer::touchesBegan(double timestamp) { touchesBeganTimestamp_ = timestamp; }

void DVAAdViewTouchGestureRecognizer::touchesEnded(double timestamp, DVATouchLocation location) {
  // The cast drops fractions: a press at 1000 and a release at 1250.7 give 250.
  auto duration = touchesBeganTimestamp_ > 0
                      ? static_cast<std::int32_t>(timestamp - touchesBeganTimestamp_)
                      : std::int32_t{-1};
  // Cleared so that a second release without a new press reports -1 instead of a stale duration.
  touchesBeganTimestamp_ = 0;
  if (recorder_) recorder_(static_cast<std::int32_t>(location.x), static_cast<std::int32_t>(location.y), duration);
}

}  // namespace brimvale::ads
