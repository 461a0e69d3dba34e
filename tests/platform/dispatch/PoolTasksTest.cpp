// The pool when the player's tasks are used up: a worker that cannot be started ends nothing, and
// the work runs once one can be. The limit is real: the case runs again as an ordinary account
// alone in a user namespace, whose own count of tasks the kernel holds to RLIMIT_NPROC.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/FewTasks.h"
#include "support/Wait.h"

namespace brimvale::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(PoolTasks, AWorkerThatCannotStartEndsNothingAndTheWorkRunsLater) {
  using brimvale::testing::allowTasks;
  if (brimvale::testing::checkedAgainWithFewTasks(60s, {"brimvale dispatch: a pool thread could not be started"})) return;
  // No thread can be started: neither a worker nor the watcher.
  allowTasks(0);
  std::atomic<int> ran{0};
  global().async([&] { ++ran; });
  bool refused = false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    refused = true;
  }
  EXPECT_TRUE(refused) << "the limit held no thread back";
  // Tasks again: the next work starts a worker, and what waited runs too.
  allowTasks(std::nullopt);
  global().async([&] { ++ran; });
  EXPECT_TRUE(brimvale::testing::waitFor([&] { return ran == 2; }, 10s)) << ran;
}

}  // namespace
}  // namespace brimvale::dispatch
