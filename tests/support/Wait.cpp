/*
 * Sleeps between polls on the calling thread, asking the condition before the clock, so even a
 * zero timeout evaluates it at least once.
 */
#include "support/Wait.h"

#include <thread>

namespace brimvale::testing {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace brimvale::testing
