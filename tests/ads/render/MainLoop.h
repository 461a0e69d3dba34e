#pragma once
// Lets the main loop run for a while, so timers fire, web views load and paint and posted blocks
// run, for the render tests that watch a view settle rather than wait for one event.
#include <chrono>

#include "dispatch/Dispatch.h"

namespace brimvale::ads::testing {

inline void turnMainLoop(std::chrono::milliseconds time = std::chrono::milliseconds(50)) {
  dispatch::runMainUntil([] { return false; }, time);
}

}  // namespace brimvale::ads::testing
