// Game analytics: levels with their play time, payments, items and the player's level, as the
// game key-value events they become.
#include <cmath>

#include "../engine/BeaconTestSupport.h"
#include "analytics/game/BeaconGameStats.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Fixture for the level and payment tests. Each test calls stats, moves clock by hand where time
// matters, then takes the resulting events through events(), so expected durations are exact and
// never depend on the real time.
class GameStatsTest : public BeaconTest {
protected:
  // The order matters: access is set before started() runs, and stats is constructed from *client,
  // so it has to come last.
  GameStatsTest() {
    access = "";
    started();
    stats = std::make_unique<BeaconGameStats>(*client);
  }
  // stats is built on the client, so it is destroyed first, while the base fixture still holds
  // that client.
  ~GameStatsTest() override { stats.reset(); }

  // The game events recorded since the last call.
  std::vector<std::pair<std::string, Dictionary>> events() {
    // Draining the queue first lets pending work reach kve before it is read. Without it the list
    // could miss the latest calls.
    client->dispatch.drain();
    std::vector<std::pair<std::string, Dictionary>> out;
    for (auto& k : client->internal.kve) {
      EXPECT_EQ(k->type, "kvg");
      out.emplace_back(*k->id, k->values);
    }
    // Clearing makes the next call return only newer events, which lets a test discard its setup
    // events.
    client->internal.kve.clear();
    return out;
  }

  std::unique_ptr<BeaconGameStats> stats;
};

TEST_F(GameStatsTest, LevelsReportTheirPlayTime) {
  stats->startLevel("a");
  clock += 5;
  stats->startLevel("b");
  clock += 7;
  stats->finishLevel("a");         // "a" ran until "b" started
  stats->failLevel(std::nullopt);  // the running level, "b"
  stats->finishLevel("never-started");
  stats->finishLevel(std::nullopt);  // "b" is no longer timed but still the running level
  auto got = events();
  // Six calls give six events in call order. Status is "0" for a start, "1" for a finish and "-1"
  // for a failure.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (std::pair<std::string, Dictionary>{"level", {{"level", Value("a")}, {"status", Value("0")}}}));
  // The clock counts seconds and the duration milliseconds: "a" ran from 0 to 5, so 5000, although
  // it was finished at 12. "b" ran from 5 to 12, so 7000.
  EXPECT_EQ(got[2].second, (Dictionary{{"level", Value("a")}, {"status", Value("1")}, {"duration", Value(std::int64_t{5000})}}));
  EXPECT_EQ(got[3].second, (Dictionary{{"level", Value("b")}, {"status", Value("-1")}, {"duration", Value(std::int64_t{7000})}}));
  // Finishing a level that never started still records an event, with a duration of 0.
  EXPECT_EQ(got[4].second.at("duration"), Value(std::int64_t{0}));
  EXPECT_EQ(got[5].second.at("level"), Value("b"));
}

TEST_F(GameStatsTest, PauseResumeAndTheApplicationsFocus) {
  stats->startLevel("a");
  clock += 2;
  stats->pauseLevel("a");
  clock += 100;  // paused: not counted
  stats->resumeLevel("a");
  clock += 3;
  auto& center = foundation::NotificationCenter::defaultCenter();
  center.post(kBeaconWillResignActiveNotification, foundation::applicationSender());
  center.post(kBeaconWillTerminateNotification, foundation::applicationSender());  // the same time is not counted twice
  clock += 50;                                                                     // away
  center.post(kBeaconDidBecomeActiveNotification, foundation::applicationSender());
  clock += 1;
  // Counted time is 2 s before the pause, 3 s after resuming and 1 s after becoming active again:
  // 6 s, or 6000. The 100 s pause and the 50 s away are left out.
  EXPECT_EQ(stats->calculateLevelDuration("a"), 6000);
}

TEST_F(GameStatsTest, PaymentsItemsAndBonuses) {
  stats->setUserLevelId(7);
  stats->startLevel("shop-level");
  // Drops the event of startLevel, so the indexes below start at the first payment.
  events();
  EXPECT_FALSE(stats->pay(0.005, 1, 0));  // 0.5 hundredths truncate to 0
  // Both amounts are stored in hundredths: 0.01 becomes cash 1 and 3.5 becomes coin 350.
  EXPECT_TRUE(stats->pay(0.01, 2, 3.5));
  EXPECT_FALSE(stats->pay(NAN, 1, 1));
  EXPECT_FALSE(stats->pay(INFINITY, 1, 1));
  // The next four purchases are dropped without an event: zero amount, negative price, infinite
  // price and blank item name.
  stats->buy("gem", 0, 1.5);
  stats->buy("gem", 2, -1);
  stats->buy("gem", 2, INFINITY);
  stats->buy(" ", 2, 1.5);
  stats->buy("gem", 2, 1.5);
  stats->use("potion", 1, 0);
  stats->bonus(2.5, 3);
  stats->payItem(0.001, 1, "sword", 1, 10);  // invalid payment: no purchase either
  // One call records two events, a "bonus" with coin 3 * 1 * 100 = 300 and then a "buy".
  stats->bonusItem("shield", 3, 1, 4);
  stats->setUserLevelDeprecated();
  auto got = events();
  ASSERT_EQ(got.size(), 6u);
  Dictionary common{{"user_level", Value("7")}, {"level", Value("shop-level")}};
  auto with = [&](Dictionary d) {
    // insert keeps keys that d already has, so the common fields can only add to an expectation.
    d.insert(common.begin(), common.end());
    return d;
  };
  EXPECT_EQ(got[0], (std::pair<std::string, Dictionary>{
                        "pay", with({{"cash", Value(std::int64_t{1})}, {"source", Value(std::int64_t{2})}, {"coin", Value(std::int64_t{350})}})}));
  // A purchase stores its coin total as a double, 2 * 1.5 * 100 = 300.0, while payments and
  // bonuses store an integer.
  EXPECT_EQ(got[1], (std::pair<std::string, Dictionary>{
                        "buy", with({{"coin", Value(300.0)}, {"item", Value("gem")}, {"amount", Value(std::int64_t{2})}})}));
  EXPECT_EQ(got[2].first, "use");
  EXPECT_EQ(got[3], (std::pair<std::string, Dictionary>{
                        "bonus", with({{"coin", Value(std::int64_t{250})}, {"bonus_source", Value(std::int64_t{3})}})}));
  EXPECT_EQ(got[4].first, "bonus");
  EXPECT_EQ(got[4].second.at("coin"), Value(std::int64_t{300}));
  EXPECT_EQ(got[5].first, "buy");
  // The deprecated setter only logs; the level set at the start remains.
  EXPECT_EQ(stats->userLevel(), "7");
  EXPECT_TRUE(consoleHas("setUserLevel is deprecated"));
}

}  // namespace
}  // namespace brimvale::analytics::testing
