// Whole-file locks where the lock layer behaves as a network file system does: closing any
// descriptor of a file drops every lock the process holds on it, and the process never conflicts
// with itself. Only another process can tell whether a lock is still held.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "analytics/device/FileLock.h"
#include "analytics/tools/FileLayers.h"
#include "support/Files.h"
#include "support/Process.h"

namespace brimvale::analytics {
namespace {

using testing::NetworkFileLayer;
using testing::UsingFileLayer;

// Whether another process can lock `file` exclusively now, through the same kind of lock.
bool lockableElsewhere(const std::filesystem::path& file) {
  brimvale::testing::ChildProcess::Options options;
  options.argv = {BRIMVALE_PYTHON3, "-c",
                  "import fcntl, os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                  "try:\n"
                  "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                  "except OSError:\n"
                  "    sys.exit(1)\n",
                  file.string()};
  brimvale::testing::ChildProcess child(options);
  auto status = child.wait(std::chrono::seconds(30));
  EXPECT_TRUE(status == std::optional<int>(0) || status == std::optional<int>(1));
  return status == std::optional<int>(0);
}

// Asking again about a file this process holds answers without opening it a second time, so the
// lock held stays held.
TEST(FileLockTest, AskingAboutAFileThisProcessHoldsKeepsItsLock) {
  NetworkFileLayer network;
  UsingFileLayer layer(network);
  brimvale::testing::TempDir dir("file-lock");
  const auto file = dir.path() / "held.lock";
  FileLock held;
  ASSERT_EQ(held.take(file, true), FileLock::Result::Taken);
  ASSERT_FALSE(lockableElsewhere(file));

  FileLock again;
  EXPECT_EQ(again.take(file, false), FileLock::Result::Busy);
  EXPECT_EQ(again.take(file, true), FileLock::Result::Busy);
  EXPECT_FALSE(again.held());
  EXPECT_FALSE(FileLock::heldElsewhere(file));
  EXPECT_TRUE(FileLock::heldHere(file));
  EXPECT_TRUE(held.held());
  EXPECT_FALSE(lockableElsewhere(file)) << "a second look at the file dropped the lock";

  held.release();
  EXPECT_TRUE(lockableElsewhere(file));
}

// Threads of one process taking the same file at once: one of them gets it each time (the lock
// layer alone would give it to all of them, and the first to let go would drop it for the rest).
// Its locks take a while here, as over a network, so that every thread is in take() meanwhile.
TEST(FileLockTest, OneThreadOfManyTakesAFile) {
  class SlowNetworkLocks : public NetworkFileLayer {
    int tryLock(int fd, bool exclusive) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return NetworkFileLayer::tryLock(fd, exclusive);
    }
  } network;
  UsingFileLayer layer(network);
  brimvale::testing::TempDir dir("file-lock-threads");
  const auto file = dir.path() / "contended.lock";
  constexpr int kThreads = 6;
  constexpr int kRounds = 50;
  std::vector<FileLock> locks(kThreads);
  std::atomic<int> taken{0};
  std::vector<int> takenPerRound;
  std::barrier round(kThreads, [&]() noexcept {
    takenPerRound.push_back(taken.exchange(0));
    for (auto& lock : locks) lock.release();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (locks[t].take(file, true) == FileLock::Result::Taken) ++taken;
        round.arrive_and_wait();
      }
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(takenPerRound.size(), static_cast<std::size_t>(kRounds));
  for (int r = 0; r < kRounds; ++r) ASSERT_EQ(takenPerRound[r], 1) << "round " << r;
}

}  // namespace
}  // namespace brimvale::analytics
