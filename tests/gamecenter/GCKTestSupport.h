#pragma once
// Fixture for the wrapper's tests: scripted game services, a switchable network, captured
// debug-log lines and a delegate that records what it hears.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "gamecenter/GCK.h"
#include "support/Console.h"
#include "support/gamekit/FakeGameServices.h"
#include "network/Reachability.h"

namespace brimvale::gamecenter::testing {

inline constexpr const char* kBoard = "com.vandoli.html5.Brimvale";

class RecordingDelegate : public GCKDelegate {
public:
  void GCKAuthentified(bool authenticated) override { add(authenticated ? "auth:1" : "auth:0"); }
  void GCKInCache() override { add("incache"); }
  void GCKMatchStarted() override { add("started"); }
  void GCKMatchRecept(const gamekit::MatchPtr& match, const std::vector<std::uint8_t>& data,
                      const std::string& playerID) override {
    std::lock_guard lock(mutex_);
    lastMatch = match;
    events_.push_back("recept:" + std::string(data.begin(), data.end()) + ":" + playerID);
  }
  void GCKMatchEnded() override { add("ended"); }
  void GCKMatchCancel() override { add("cancel"); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  gamekit::MatchPtr lastMatch;

private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class GCKTest : public ::testing::Test {
protected:
  void SetUp() override {
    online = true;
    log.emplace();
    fake = std::make_shared<gamekit::FakeGameServices>();
    gamekit::GameServices::setShared(fake);
    network::Reachability::setSourceForTesting([this]() -> std::optional<network::Flags> {
      return online ? network::kFlagReachable : 0u;
    });
    delegate = std::make_shared<RecordingDelegate>();
  }

  void TearDown() override {
    fake->drain();
    flushMain();
    GCK::resetForTesting();
    gamekit::GameServices::setShared(nullptr);
    network::Reachability::setSourceForTesting({});
    log.reset();
  }

  // Runs the main queue until everything posted so far has run.
  static void flushMain() {
    bool done = false;
    dispatch::main().async([&] { done = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, std::chrono::seconds(5)));
  }

  // The debug-log texts printed so far (without the "[Game Center Kit] " frame), after the game
  // services' thread and the main queue have caught up.
  std::vector<std::string> lines() {
    fake->drain();
    flushMain();
    std::vector<std::string> texts;
    const std::string prefix = "\n[Game Center Kit] ";
    for (const auto& [line, isError] : log->entries()) {
      if (isError) continue;
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      EXPECT_EQ(line.back(), '\n') << line;
      texts.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
    return texts;
  }

  void clearLines() {
    lines();
    log->clear();
  }

  std::vector<std::string> errorLines() {
    std::vector<std::string> texts;
    for (const auto& [line, isError] : log->entries())
      if (isError) texts.push_back(line);
    return texts;
  }

  // A shared instance whose player is signed in, with debug mode on and the log cleared.
  void startSignedIn() {
    GCK::sharedInstance(delegate);
    GCK::setDebugMode(true);
    fake->drain();
    ASSERT_TRUE(GCK::isPlayerIdentified());
    clearLines();
    delegate->clear();
  }

  std::shared_ptr<gamekit::FakeGameServices> fake;
  std::shared_ptr<RecordingDelegate> delegate;
  std::atomic<bool> online{true};
  std::optional<brimvale::testing::CapturedLog> log;  // from SetUp to TearDown
};

inline gamekit::AchievementDescriptionPtr description(const std::string& id) {
  auto d = std::make_shared<gamekit::AchievementDescription>();
  d->identifier = id;
  d->title = "Title " + id;
  d->achievedDescription = "Done " + id;
  return d;
}

inline gamekit::AchievementPtr achievement(const std::string& id, double percent) {
  auto a = std::make_shared<gamekit::Achievement>(id);
  a->setPercentComplete(percent);
  return a;
}

}  // namespace brimvale::gamecenter::testing
