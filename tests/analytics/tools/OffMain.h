#pragma once
// Uploads and parameter requests block their thread, which may not be the main thread: tests
// run them on a worker queue and wait.
#include <optional>
#include <type_traits>
#include <utility>

#include "dispatch/Dispatch.h"

namespace brimvale::analytics::testing {

inline dispatch::Queue& testWorker() {
  static dispatch::SerialQueue queue("analytics-tests.worker");
  return queue;
}

// Runs `f` on the test worker queue and returns its result.
template <class F>
auto offMain(F&& f) {
  using Result = decltype(f());
  if constexpr (std::is_void_v<Result>) {
    testWorker().sync([&] { f(); });
  } else {
    std::optional<Result> result;
    testWorker().sync([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

}  // namespace brimvale::analytics::testing
