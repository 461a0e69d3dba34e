/*
 * Checks that a block handed to the main thread runs immediately when the caller is already there,
 * and otherwise waits its turn in the main queue.
 */
#include "dispatch/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace d = brimvale::dispatch;

TEST(RunOnMain, RunsAtOnceOnTheMainThreadAndQueuesBehindEarlierBlocksFromElsewhere) {
  bool inline_ = false;
  d::runOnMain([&] { inline_ = true; });
  EXPECT_TRUE(inline_);

  std::vector<int> order;
  std::atomic<bool> onMain{false};
  d::main().async([&] { order.push_back(1); });
  std::thread([&] {
    d::runOnMain([&] {
      onMain = d::isMainThread();
      order.push_back(2);
    });
  }).join();
  EXPECT_TRUE(order.empty());  // posted, not run on the calling thread
  // Both blocks append on this thread while the loop runs, so order needs no lock.
  ASSERT_TRUE(d::runMainUntil([&] { return order.size() == 2; }, 10s));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(onMain);
}
