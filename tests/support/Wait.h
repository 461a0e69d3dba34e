#pragma once
// Polling a condition that another thread or process makes true.
#include <chrono>
#include <functional>

namespace brimvale::testing {

// Polls `done` every `interval` until it holds or `timeout` has passed; returns its last answer,
// so a condition that comes true at the very end still counts.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace brimvale::testing
