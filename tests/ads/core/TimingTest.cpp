#include <gtest/gtest.h>

#include <thread>

#include "ads/core/DVATiming.h"
#include "support/Files.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::TempDir;

TEST(TimingTest, ClockStartsAtOneAndNeverDecreases) {
  auto first = DVAAbsoluteTimeMilliseconds();
  EXPECT_GE(first, 1u);
  auto last = first;
  for (int i = 0; i < 1000; ++i) {
    auto now = DVAAbsoluteTime::absoluteTimeInMilliseconds();
    EXPECT_GE(now, last);
    last = now;
  }
}

TEST(TimingTest, StatesOfATiming) {
  DVATiming never("never");
  never.end();
  EXPECT_EQ(never.elapsedMilliseconds(), 0u);
  EXPECT_FALSE(never.isActive());

  DVATiming running("running");
  running.setStartTimestamp(1);
  EXPECT_TRUE(running.isActive());
  // Elapsed is the clock's reading less the start: read between two clock readings, it lies
  // between them (shifted by the start of 1). Early in a process the clock itself reads 1 or 2.
  auto before = DVAAbsoluteTimeMilliseconds();
  auto elapsed = running.elapsedMilliseconds();
  auto after = DVAAbsoluteTimeMilliseconds();
  EXPECT_GE(elapsed + 1, before);
  EXPECT_LE(elapsed + 1, after);
  running.setExplicitEnd(true);
  EXPECT_EQ(running.elapsedMilliseconds(), 0u);
  running.setEndTimestamp(41);
  EXPECT_EQ(running.elapsedMilliseconds(), 40u);
  EXPECT_EQ(running.elapsedMillisecondsString(), "40");
  running.reset();
  EXPECT_EQ(running.startTimestamp(), 0u);

  DVATiming unnamed;
  EXPECT_EQ(unnamed.category().rfind("DVATiming (0x", 0), 0u);
  // A copy goes through the dictionary form and loses the explicit end.
  DVATiming ended("ended");
  ended.setExplicitEnd(true);
  ended.setStartTimestamp(5);
  ended.setEndTimestamp(9);
  auto copy = ended.copy();
  EXPECT_EQ(copy->dictionaryRepresentation(), ended.dictionaryRepresentation());
  EXPECT_FALSE(copy->explicitEnd());
}

TEST(TimingTest, TimingsSurviveARelaunch) {
  TempDir dir;
  auto file = dir.path() / "defaults.plist";
  {
    foundation::UserDefaults defaults(file);
    DVATimingManager manager(defaults);
    manager.setIdentifier("unit-1");
    auto ended = std::make_shared<DVATiming>("ended");
    ended->setStartTimestamp(100);
    ended->setEndTimestamp(250);
    manager.addTiming(ended);
    auto running = std::make_shared<DVATiming>("running");
    running->setStartTimestamp(DVAAbsoluteTimeMilliseconds());
    manager.addTiming(running);
    manager.addTimingWithCategory("removed");
    manager.removeTimingForCategory("removed");  // not saved: stays stored
    manager.applicationWillTerminate();
    EXPECT_TRUE(defaults.dictionary("deviri_timing_unit-1").has_value());
  }
  foundation::UserDefaults defaults(file);
  DVATimingManager next(defaults);
  next.setIdentifier("unit-1");
  EXPECT_EQ(next.categories(), (std::vector<std::string>{"ended", "removed", "running"}));
  EXPECT_EQ(next.timingForCategory("ended")->elapsedMilliseconds(), 150u);
  // A running timing's start belongs to the old process's clock: it comes back not started.
  auto running = next.timingForCategory("running");
  EXPECT_FALSE(running->isActive());
  EXPECT_EQ(running->elapsedMilliseconds(), 0u);
  // A stored end before its start never gives a wrapped elapsed time.
  auto wrapped = DVATiming::initWithDictionaryRepresentation(
      {{"category", "w"}, {"start", std::int64_t{500}}, {"end", std::int64_t{100}}});
  EXPECT_EQ(wrapped->elapsedMilliseconds(), 0u);
  auto garbage = DVATiming::initWithDictionaryRepresentation({{"start", "x"}, {"end", -5}});
  EXPECT_EQ(garbage->elapsedMilliseconds(), 0u);
}

TEST(TimingTest, StartAndEndFromManyThreads) {
  DVATiming timing("t");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        timing.start();
        (void)timing.isActive();
        timing.end();
        (void)timing.elapsedMilliseconds();
      }
    });
  for (auto& t : threads) t.join();
  timing.end();
  EXPECT_FALSE(timing.isActive());
}

}  // namespace
}  // namespace brimvale::ads
