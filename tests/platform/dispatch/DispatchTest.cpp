#include "dispatch/Dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "support/Wait.h"

using namespace std::chrono_literals;
namespace d = brimvale::dispatch;

namespace {

// A simple one-shot flag a test thread can wait on with a generous bound.
class Gate {
public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Record {
  int producer;
  int index;
};

// Many producers post to one queue; each producer's blocks must run in its posting order and
// never two at once.
void checkFifoAndExclusive(d::Queue& queue, const std::function<void()>& drain) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  std::vector<Record> seen;  // touched only by blocks; exclusivity makes this safe
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue.async([&, p, i] {
          if (inside.exchange(true)) ++overlaps;
          seen.push_back({p, i});
          inside.store(false);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  drain();

  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  std::vector<int> next(kProducers, 0);
  for (const auto& r : seen) {
    ASSERT_EQ(r.index, next[r.producer]) << "producer " << r.producer << " out of order";
    ++next[r.producer];
  }
}

// Posts `count` blocks through `post` (the index and the block) that each wait until all of them
// have started, so they can only finish when they run side by side; true when all finished.
bool allRunSideBySide(int count, const std::function<void(int, d::Block)>& post) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0;
  for (int i = 0; i < count; ++i) {
    post(i, [&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return started == count; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  // Each block holds references to this frame: wait for all of them, even past a failure.
  bool done = cv.wait_for(lock, 20s, [&] { return finished == count; });
  if (!done) cv.wait(lock, [&] { return finished == count; });
  return done && started == count;
}

}  // namespace

TEST(SerialQueue, KeepsFifoOrderAndRunsOneBlockAtATimeUnderManyProducers) {
  d::SerialQueue queue("test.fifo");
  checkFifoAndExclusive(queue, [&] { queue.sync([] {}); });
}

TEST(SerialQueue, SyncRunsOnTheWorkerAndReturnsAfterTheBlock) {
  d::SerialQueue queue("test.sync");
  std::thread::id ran;
  bool current = false;
  queue.sync([&] {
    ran = std::this_thread::get_id();
    current = queue.isCurrent();
  });
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_TRUE(current);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(queue.label(), "test.sync");

  // A sync from one queue onto another is fine.
  d::SerialQueue other("test.other");
  int value = 0;
  queue.sync([&] { other.sync([&] { value = 42; }); });
  EXPECT_EQ(value, 42);
}

TEST(SerialQueueDeathTest, SyncOntoTheQueueYouAreOnAsserts) {
  EXPECT_DEATH(
      {
        d::SerialQueue queue("test.self");
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync\\(\\) onto serial queue \"test.self\"");
  // The same deadlock through another queue: a -> b -> a.
  EXPECT_DEATH(
      {
        d::SerialQueue a("test.a");
        d::SerialQueue b("test.b");
        a.sync([&] { b.sync([&] { a.sync([] {}); }); });
      },
      "sync\\(\\) onto serial queue \"test.a\"");
}

TEST(SerialQueue, ShutdownFromItsOwnBlockRunsTheQueuedBlocksInPlace) {
  d::SerialQueue queue("test.shutdown-self");
  std::vector<int> ran;
  Gate queued;
  queue.async([&] {
    queued.wait();
    queue.shutdown();
    ran.push_back(3);  // the queued blocks already ran, in order, inside shutdown()
  });
  queue.async([&] { ran.push_back(1); });
  queue.async([&] { ran.push_back(2); });
  queued.open();
  queue.shutdown();
  queue.async([&] { ran.push_back(4); });  // refused: the queue has stopped
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// Five delayed posts for the due-order tests, and the check of the order they ran in. Each block
// is due its delay after the queue took it, somewhere between the clock read just before the post
// and the one just after (on a loaded machine a post itself can take milliseconds). Two blocks
// whose windows do not overlap must run in due order; equal delays run in posting order, which
// the windows give too, as a later post's window starts after an earlier one's ends.
class DueOrder {
public:
  void post(const std::function<void(std::chrono::milliseconds, std::function<void()>)>& after,
            const std::function<void(int)>& ran) {
    for (auto [delay, id] : std::vector<std::pair<int, int>>{{60, 1}, {20, 2}, {40, 3}, {20, 4}, {0, 5}}) {
      const auto earliest = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
      after(std::chrono::milliseconds(delay), [ran, id = id] { ran(id); });
      due_[id] = {earliest, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay)};
    }
  }
  void check(const std::vector<int>& order) {
    ASSERT_EQ(order.size(), 5u);
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        EXPECT_FALSE(due_[order[j]].latest < due_[order[i]].earliest)
            << order[j] << " was due before " << order[i] << " but ran after it";
      }
    }
  }

private:
  struct Window {
    std::chrono::steady_clock::time_point earliest, latest;
  };
  std::map<int, Window> due_;
};

// Delayed blocks run in due-time order; equal due times in posting order.
TEST(SerialQueue, AfterFiresInDueOrder) {
  d::SerialQueue queue("test.after");
  std::mutex m;
  std::vector<int> order;
  Gate done;
  DueOrder due;
  due.post([&](auto delay, auto block) { queue.after(delay, std::move(block)); },
           [&](int id) {
             std::lock_guard lock(m);
             order.push_back(id);
             if (order.size() == 5) done.open();
           });
  ASSERT_TRUE(done.wait());
  std::lock_guard lock(m);
  due.check(order);
}

TEST(SerialQueue, AfterNeverRunsEarly) {
  d::SerialQueue queue("test.after-early");
  for (auto delay : {0ms, 15ms, 50ms}) {
    Gate done;
    const auto posted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ran;
    queue.after(delay, [&] {
      ran = std::chrono::steady_clock::now();
      done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_GE(ran - posted, delay);
  }
}

TEST(SerialQueue, ShutdownDrainsQueuedBlocksAndDiscardsLaterOnes) {
  d::SerialQueue queue("test.shutdown");
  Gate release;
  std::atomic<int> ran{0};
  std::atomic<bool> lateRan{false};
  std::atomic<bool> delayedRan{false};
  queue.async([&] { release.wait(); });
  for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
  // Posted by a block that runs during the drain: after shutdown, so discarded.
  queue.async([&] { queue.async([&] { lateRan = true; }); });
  queue.after(10min, [&] { delayedRan = true; });

  std::thread stopper([&] { queue.shutdown(); });
  // Let shutdown() begin while the first block is still holding the worker.
  std::this_thread::sleep_for(20ms);
  release.open();
  stopper.join();
  queue.shutdown();  // idempotent

  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(lateRan.load());
  EXPECT_FALSE(delayedRan.load());

  bool syncRan = false;
  queue.async([&] { lateRan = true; });
  queue.sync([&] { syncRan = true; });  // returns at once instead of hanging
  EXPECT_FALSE(lateRan.load());
  EXPECT_FALSE(syncRan);
}

// A delayed block already due when shutdown() starts is queued work: it has run when shutdown()
// returns, whether or not the pool has woken for it yet (right after posting it mostly has not).
// The flag outlives the test, so a block that runs too late cannot touch a dead frame.
TEST(SerialQueue, ShutdownRunsTheDelayedBlocksAlreadyDue) {
  for (int round = 0; round < 50; ++round) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
      d::SerialQueue queue("test.shutdown-due");
      queue.after(0ms, [ran] { *ran = true; });
      queue.shutdown();
      ASSERT_TRUE(ran->load()) << "round " << round;
    }
  }
}

// An object that owns a queue. Members go in reverse order: the gate opens once the queue's
// destructor has returned.
struct QueueOwner {
  struct OpensWhenGone {
    Gate* gate;
    ~OpensWhenGone() { gate->open(); }
  };
  explicit QueueOwner(Gate& gone) : signal{&gone} {}
  OpensWhenGone signal;
  d::SerialQueue queue{"test.owner"};
};

TEST(SerialQueue, AnOwnerLetGoByABlocksCapturesDoesNotWaitForItself) {
  using Owner = QueueOwner;
  Gate release, gone;
  {
    auto owner = std::make_shared<Owner>(gone);
    owner->queue.async([owner, &release] { release.wait(); });
  }
  // Only the block holds the owner now: its captures are the last reference, released on the
  // queue's own worker once the block has run.
  release.open();
  EXPECT_TRUE(gone.wait(5s));
}

TEST(SerialQueue, AnOwnerLetGoInsideItsOwnBlockDoesNotWaitForItself) {
  Gate release, gone;
  auto owner = std::make_shared<QueueOwner>(gone);
  owner->queue.async([held = owner, &release]() mutable {
    release.wait();
    held.reset();  // the last reference, dropped while the block still runs on the queue
  });
  owner.reset();
  release.open();
  EXPECT_TRUE(gone.wait(5s));
}

int threadsInThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Serial queues own no thread: many queues, each used in turn, add only the few threads of the
// pool they share, and each still runs its blocks in order.
TEST(SerialQueue, ManyQueuesShareAFewThreads) {
  d::SerialQueue warmUp("test.warm-up");
  warmUp.sync([] {});
  const int before = threadsInThisProcess();
  std::vector<std::unique_ptr<d::SerialQueue>> queues;
  std::vector<std::vector<int>> seen(40);
  for (int q = 0; q < 40; ++q) {
    queues.push_back(std::make_unique<d::SerialQueue>("test.many." + std::to_string(q)));
    for (int i = 0; i < 5; ++i) queues.back()->async([&seen, q, i] { seen[q].push_back(i); });
  }
  for (auto& queue : queues) queue->sync([] {});
  EXPECT_LE(threadsInThisProcess() - before, 8) << "40 queues";
  for (const auto& order : seen) EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Blocks that wait for each other on different queues all finish: the shared pool grows while
// every worker is busy and a queue has work.
TEST(SerialQueue, BlocksOfManyQueuesThatWaitForEachOtherAllFinish) {
  std::vector<std::unique_ptr<d::SerialQueue>> queues;
  EXPECT_TRUE(allRunSideBySide(12, [&](int q, d::Block block) {
    queues.push_back(std::make_unique<d::SerialQueue>("test.wait." + std::to_string(q)));
    queues.back()->async(std::move(block));
  }));
}

// How many of this process's threads carry `name` (the pool's workers and its watcher name
// theirs), the calling thread aside unless `countingSelf`.
int threadsNamed(const std::string& name, bool countingSelf = true) {
  const std::string self = std::to_string(::gettid());
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (!countingSelf && task.path().filename() == self) continue;
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The pool grows while blocks wait for each other, then gives the extra workers and its watcher
// back once idle; a delayed block posted after that still runs (the watcher comes back for it),
// and so does the next global block.
TEST(SharedPool, GivesItsExtraThreadsBackWhenIdleAndStillRunsWhatComesLater) {
  ASSERT_TRUE(allRunSideBySide(10, [](int, d::Block block) { d::global().async(std::move(block)); }));

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((threadsNamed("dispatch-pool") > 1 || threadsNamed("dispatch-watch") > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(threadsNamed("dispatch-pool"), 1);
  EXPECT_EQ(threadsNamed("dispatch-watch"), 0);

  d::SerialQueue queue("test.after-idle");
  Gate delayed, global;
  queue.after(20ms, [&] { delayed.open(); });
  d::global().async([&] { global.open(); });
  EXPECT_TRUE(delayed.wait());
  EXPECT_TRUE(global.wait());
}

// Registered before the pool's first thread starts, so it runs after the pool's exit handler: the
// program ends with status 3 when a pool thread (but the one exiting) is still there. A joined
// thread may linger in /proc for a moment; one that was not never goes.
void expectNoPoolThreadAfterExit() {
  std::atexit([] {
    if (!brimvale::testing::waitFor(
            [] { return threadsNamed("dispatch-pool", false) + threadsNamed("dispatch-watch", false) == 0; }, 10s)) {
      std::_Exit(3);
    }
  });
}

// The pool's threads are stopped and joined when the program exits, before the exit handlers
// (and static objects) from before its first thread: idle workers, the watcher waiting for far
// timers, a worker busy at exit (waited for: its queue's later blocks are dropped, and a sync()
// made during the exit returns without running), and a worker that called exit itself.
TEST(SharedPoolDeathTest, ItsThreadsAreJoinedWhenTheProgramExits) {
  // Each program is killed by the alarm if its exit hangs.
  EXPECT_EXIT(
      {
        ::alarm(60);
        expectNoPoolThreadAfterExit();
        allRunSideBySide(6, [](int, d::Block block) { d::global().async(std::move(block)); });
        auto* queue = new d::SerialQueue("test.exit-idle");  // left to the exit
        queue->after(1h, [] {});
        d::global().after(1h, [] {});
        queue->sync([] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_EXIT(
      {
        ::alarm(60);
        static std::atomic<int> laterRan{0};
        std::atexit([] {
          if (laterRan != 0) std::_Exit(4);
        });
        expectNoPoolThreadAfterExit();
        auto* queue = new d::SerialQueue("test.exit-busy");
        auto* other = new d::SerialQueue("test.exit-other");
        auto* running = new Gate;
        queue->async([other, running] {
          running->open();
          // Runs on into the exit, until a sync() comes back without running its block.
          for (bool ran = true; ran; std::this_thread::sleep_for(1ms)) {
            ran = false;
            other->sync([&] { ran = true; });
          }
        });
        for (int i = 0; i < 100; ++i) queue->async([] { ++laterRan; });
        if (!running->wait(30s)) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_EXIT(
      {
        ::alarm(60);
        expectNoPoolThreadAfterExit();
        d::global().async([] { std::exit(0); });
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(0), "");
}

// A block that never ends does not hold the exit for ever: it is left behind, and said so.
TEST(SharedPoolDeathTest, ABlockThatNeverEndsIsLeftBehindAtExit) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        auto* running = new Gate;
        d::global().async([running] {
          running->open();
          for (;;) ::pause();
        });
        if (!running->wait(30s)) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "blocks still running at exit, left behind: 1");
}

// A stop given once the exit waits for the pool's blocks (its owner was still setting up when
// another thread called exit) runs then, before that wait goes on: the block it ends is not left
// behind for the pool's whole wait.
TEST(SharedPoolDeathTest, AStopGivenWhileTheExitWaitsRunsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        static std::atomic<bool> stopped{false};
        auto* other = new d::SerialQueue("test.exit-late-stop");
        auto* running = new Gate;
        d::global().async([other, running] {
          running->open();
          // On into the exit: a sync() that comes back without running its block says it is there.
          for (bool ran = true; ran; std::this_thread::sleep_for(1ms)) {
            ran = false;
            other->sync([&] { ran = true; });
          }
          d::stopAtExit([] { stopped = true; });
          while (!stopped) std::this_thread::sleep_for(1ms);
        });
        if (!running->wait(30s)) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("left behind")));
}

TEST(MainQueue, IsMainThreadOnlyOnTheMainThread) {
  EXPECT_TRUE(d::isMainThread());
  EXPECT_TRUE(d::main().isCurrent());
  bool onWorker = true;
  std::thread([&] { onWorker = d::isMainThread(); }).join();
  EXPECT_FALSE(onWorker);
}

TEST(MainQueue, BlocksPostedBeforeTheLoopRunsRunInOrderOnceItDoes) {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) d::main().async([&, i] { order.push_back(i); });
  std::thread([&] {
    for (int i = 5; i < 10; ++i) d::main().async([&, i] { order.push_back(i); });
  }).join();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(d::runMainUntil([&] { return order.size() == 10; }, 10s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(MainQueue, KeepsFifoOrderAndRunsOneBlockAtATimeUnderManyProducers) {
  checkFifoAndExclusive(d::main(), [] {
    std::atomic<bool> done{false};
    std::thread poster([&] { d::main().async([&] { done = true; }); });
    poster.join();
    ASSERT_TRUE(d::runMainUntil([&] { return done.load(); }, 30s));
  });
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForTheMainThread) {
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  std::thread caller([&] {
    d::main().sync([&] { ranOnMain = d::isMainThread() && d::main().isCurrent(); });
    returned = true;
  });
  EXPECT_TRUE(d::runMainUntil([&] { return returned.load(); }, 10s));
  caller.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueDeathTest, SyncOntoMainFromMainAsserts) {
  EXPECT_DEATH(d::main().sync([] {}), "sync\\(\\) onto the main queue");
  // From a queue that the main thread is waiting on in sync().
  EXPECT_DEATH(
      {
        d::SerialQueue queue("test.main-chain");
        queue.sync([] { d::main().sync([] {}); });
      },
      "sync\\(\\) onto the main queue");
}

TEST(MainQueue, AfterFiresInDueOrder) {
  std::vector<int> order;
  DueOrder due;
  due.post([](auto delay, auto block) { d::main().after(delay, std::move(block)); },
           [&](int id) { order.push_back(id); });
  // Keep the loop busy past every due time, so all timers are ready in the same iteration:
  // they must still run in due order, not in the order they were posted.
  d::main().async([] { std::this_thread::sleep_for(100ms); });
  EXPECT_TRUE(d::runMainUntil([&] { return order.size() == 5; }, 10s));
  due.check(order);
}

TEST(MainQueue, NestedRunMainUntilInsideABlockKeepsDraining) {
  bool inner = false;
  bool outer = false;
  d::main().async([&] {
    d::main().async([&] { inner = true; });
    outer = d::runMainUntil([&] { return inner; }, 10s);
  });
  EXPECT_TRUE(d::runMainUntil([&] { return outer; }, 10s));
  EXPECT_TRUE(inner);
}

TEST(MainQueue, RunMainUntilGivesUpAtTheTimeout) {
  EXPECT_FALSE(d::runMainUntil([] { return false; }, 30ms));
  EXPECT_TRUE(d::runMainUntil([] { return true; }, 0ms));
}

TEST(GlobalQueue, RunsBlocksConcurrentlyBeyondTheBaseWorkerCount) {
  // Only a pool that grows while its workers are busy can run these side by side.
  const int blocks = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 6;
  EXPECT_TRUE(allRunSideBySide(blocks, [](int, d::Block block) { d::global().async(std::move(block)); }));
}

TEST(GlobalQueue, SyncAndAfterRunOnTheQueue) {
  bool current = false;
  d::global().sync([&] { current = d::global().isCurrent(); });
  EXPECT_TRUE(current);
  EXPECT_FALSE(d::global().isCurrent());

  Gate done;
  const auto posted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran;
  d::global().after(30ms, [&] {
    ran = std::chrono::steady_clock::now();
    done.open();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_GE(ran - posted, 30ms);
}

TEST(GlobalQueueDeathTest, SyncOntoGlobalFromGlobalAsserts) {
  EXPECT_DEATH(d::global().sync([] { d::global().sync([] {}); }),
               "sync\\(\\) onto queue \"global\"");
}

TEST(Once, RunsTheBlockOnceUnderConcurrentCallers) {
  d::OnceFlag flag;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { d::once(flag, [&] { ++runs; }); });
  }
  for (auto& t : threads) t.join();
  d::once(flag, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}
