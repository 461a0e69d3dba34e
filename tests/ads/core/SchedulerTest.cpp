#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ads/core/DVACacheSet.h"
#include "ads/core/DVAScheduler.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "uikit/Application.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerTest, TasksRunOnTheirQueuesUntilUnscheduledOrStopped) {
  dispatch::SerialQueue queue("test.scheduler");
  auto scheduler = DVAScheduler::initWithInterval(0.02);
  std::atomic<int> a{0}, b{0};
  bool onMain = false;

  EXPECT_EQ(scheduler->taskIDScheduledOnQueueBlock(&queue, nullptr), -1);
  EXPECT_EQ(scheduler->taskIDScheduledOnQueueBlock(nullptr, [] {}), -1);
  EXPECT_EQ(scheduler->taskIDScheduledOnQueueBlock(&queue, [&] { ++a; }), 1);
  EXPECT_EQ(scheduler->taskIDScheduledOnQueueBlock(&queue, [&] {
    EXPECT_TRUE(queue.isCurrent());
    ++b;
  }),
            2);
  EXPECT_EQ(scheduler->taskIDScheduledOnQueueBlock(&dispatch::main(), [&] { onMain = dispatch::isMainThread(); }), 3);
  EXPECT_EQ(scheduler->taskCount(), 3u);

  scheduler->start();
  scheduler->start();  // already running
  EXPECT_EQ(a, 0);     // the first tick is one interval away
  ASSERT_TRUE(dispatch::runMainUntil([&] { return a >= 2 && b >= 2 && onMain; }, 10s));

  scheduler->unscheduleTaskWithID(2);
  scheduler->unscheduleTaskWithID(42);  // unknown: ignored
  queue.sync([] {});
  const int bAfter = b;
  const int aNow = a;
  ASSERT_TRUE(dispatch::runMainUntil([&] { return a >= aNow + 2; }, 10s));
  queue.sync([] {});
  EXPECT_EQ(b, bAfter);

  scheduler->stop();
  EXPECT_FALSE(scheduler->isRunning());
  queue.sync([] {});
  const int aStopped = a;
  dispatch::runMainUntil([] { return false; }, 100ms);
  queue.sync([] {});
  EXPECT_EQ(a, aStopped);

  scheduler->start();  // the same tasks again
  ASSERT_TRUE(dispatch::runMainUntil([&] { return a > aStopped; }, 10s));
  EXPECT_NE(scheduler->description().find("2 blocks, 0.020000 interval"), std::string::npos);

  // A scheduler that goes away takes its timer with it.
  scheduler.reset();
  queue.sync([] {});
  const int aGone = a;
  dispatch::runMainUntil([] { return false; }, 100ms);
  queue.sync([] {});
  EXPECT_EQ(a, aGone);
}

struct Item {
  int id;
};

TEST(CacheSetTest, KeepsUpToItsCapacityAndHandsEachObjectOutOnce) {
  DVACacheSet<Item> cache(2);
  EXPECT_EQ(cache.maxCapacity(), 2u);
  EXPECT_EQ(cache.anyObject(), nullptr);
  auto one = std::make_shared<Item>(Item{1});
  cache.addObject(one);
  cache.addObject(std::make_shared<Item>(Item{2}));
  cache.addObject(std::make_shared<Item>(Item{3}));  // full: dropped
  auto first = cache.anyObject();
  auto second = cache.anyObject();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->id + second->id, 3);
  EXPECT_EQ(cache.anyObject(), nullptr);

  // Room again after a take.
  cache.addObject(one);
  EXPECT_EQ(cache.anyObject(), one);
}

TEST(CacheSetTest, MemoryWarningEmptiesEverySet) {
  foundation::NotificationCenter center;
  auto warn = [&] { center.post(uikit::kApplicationDidReceiveMemoryWarningNotification, foundation::applicationSender()); };
  auto a = std::make_unique<DVACacheSet<Item>>(3, center);
  DVACacheSet<Item> b(3, center);
  EXPECT_EQ(center.observerCount(), 2u);
  auto item = std::make_shared<Item>(Item{7});
  a->addObject(item);
  b.addObject(item);                                                    // each set's queue takes the add before the clearing
  center.post(uikit::kApplicationDidReceiveMemoryWarningNotification);  // not from the application
  EXPECT_EQ(item.use_count(), 3);
  warn();
  EXPECT_EQ(a->anyObject(), nullptr);
  EXPECT_EQ(b.anyObject(), nullptr);
  EXPECT_EQ(item.use_count(), 1);  // nothing holds it any more

  // A set that is gone no longer listens; the one left still does.
  a.reset();
  EXPECT_EQ(center.observerCount(), 1u);
  b.addObject(item);
  warn();
  EXPECT_EQ(b.anyObject(), nullptr);
  EXPECT_EQ(item.use_count(), 1);
}

TEST(CacheSetTest, ConcurrentUseNeverExceedsTheCapacity) {
  DVACacheSet<Item> cache(4);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        cache.addObject(std::make_shared<Item>(Item{t * 1000 + i}));
        if (cache.anyObject()) ++taken;
        if (i % 50 == 0) cache.removeAllObjects();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int left = 0;
  while (cache.anyObject()) ++left;
  EXPECT_LE(left, 4);
  EXPECT_GT(taken + left, 0);
}

}  // namespace
}  // namespace brimvale::ads
