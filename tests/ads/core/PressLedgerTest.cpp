#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ads/core/DVALog.h"
#include "ads/core/DVAPressLedger.h"
#include "support/Console.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using Clock = DVAPressLedger::Clock;

std::vector<std::string> printed(const brimvale::testing::CapturedLog& log) {
  DVALoggingQueue().sync([] {});
  return log.lines();
}

// Each action as its caller takes it: ask for the press, and spend it when the action goes ahead.
struct Action {
  const char* name;
  std::function<bool(DVAPressLedger&)> take;
  std::string refusedAs;  // the start of the line a publisher sees
};

bool spendIfGiven(DVAPressLedger& ledger, std::optional<Clock::time_point> press) {
  if (press) ledger.spend(*press);
  return press.has_value();
}

const std::vector<Action>& actions() {
  static const std::vector<Action> all = {
      {"leaving the app", [](DVAPressLedger& l) { return spendIfGiven(l, l.pressToOpen("https://shop.example/")); },
       "<Deviri> Refused to open \"https://shop.example/\": "},
      {"a presentation", [](DVAPressLedger& l) { return spendIfGiven(l, l.pressFor("a full-screen ad")); },
       "<Deviri> Refused to open a full-screen ad: "},
      {"a resize beyond the slot",
       [](DVAPressLedger& l) { return spendIfGiven(l, l.pressFor("a resized ad beyond its slot")); },
       "<Deviri> Refused to open a resized ad beyond its slot: "},
      {"a dialog", [](DVAPressLedger& l) { return l.use("the picture's permission dialog"); },
       "<Deviri> Refused to open the picture's permission dialog: "},
      {"counting a click", [](DVAPressLedger& l) { return l.use("a click on the ad", "count"); },
       "<Deviri> Refused to count a click on the ad: "},
  };
  return all;
}

const std::string kNoPress = "the user has not clicked the ad in the last 10 seconds.";
const std::string kSpent = "the user's last click on the ad already opened something.";

TEST(PressLedgerTest, EachActionNeedsAFreshPressOfThisAdAndSaysWhyNot) {
  struct State {
    const char* name;
    std::function<void(DVAPressLedger&)> before;
    std::string reason;  // empty: allowed
  };
  const std::vector<State> states = {
      {"no press", [](DVAPressLedger&) {}, kNoPress},
      {"a fresh press", [](DVAPressLedger& l) { l.recordPress(); }, ""},
      {"a press 11 s ago", [](DVAPressLedger& l) { l.recordPress(Clock::now() - 11s); }, kNoPress},
      {"a spent press",
       [](DVAPressLedger& l) {
         l.recordPress();
         l.spend(*l.lastPress());
       },
       kSpent},
      {"a press on the previous ad",
       [](DVAPressLedger& l) {
         l.recordPress();
         l.forget();  // the next ad starts to load
       },
       kNoPress},
  };
  for (const auto& action : actions()) {
    for (const auto& state : states) {
      SCOPED_TRACE(std::string(action.name) + " after " + state.name);
      brimvale::testing::CapturedLog log;
      DVAPressLedger ledger;
      state.before(ledger);
      const bool allowed = state.reason.empty();
      EXPECT_EQ(action.take(ledger), allowed);
      EXPECT_EQ(printed(log), allowed ? std::vector<std::string>{}
                                      : std::vector<std::string>{action.refusedAs + state.reason});
      // Asked again: refused (the press is spent now, or there still is none), and a refusal
      // already logged is not logged again.
      EXPECT_FALSE(action.take(ledger));
      EXPECT_EQ(printed(log).size(), 1u) << ::testing::PrintToString(printed(log));
    }
  }
}

TEST(PressLedgerTest, OnePressAllowsOneActionOfAnyKindAndTheNextPressOneMore) {
  for (const auto& first : actions()) {
    SCOPED_TRACE(first.name);
    DVAPressLedger ledger;
    ledger.recordPress(Clock::now() - 1s);
    ASSERT_TRUE(first.take(ledger));
    for (const auto& other : actions()) EXPECT_FALSE(other.take(ledger)) << other.name;
    // An older press spent later never undoes a newer one's use.
    ledger.recordPress();
    ledger.spend(Clock::now() - 1min);
    EXPECT_TRUE(first.take(ledger));
    EXPECT_FALSE(first.take(ledger));
  }
}

TEST(PressLedgerTest, AURLThatMayNeverLeaveIsRefusedForThatWhateverThePress) {
  DVALoggingQueue().sync([] {});  // lines logged before this test are not its own
  brimvale::testing::CapturedLog log;
  DVAPressLedger ledger;
  ledger.recordPress();
  EXPECT_FALSE(ledger.pressToOpen("file:///etc/passwd"));
  EXPECT_TRUE(ledger.pressToOpen("mailto:sales@example.com"));
  EXPECT_EQ(printed(log), std::vector<std::string>{
                              "<Deviri> Refused to open \"file:///etc/passwd\": an ad may not open \"file:\" URLs."});
  // The next ad's refusals are its own: logged again.
  ledger.forget();
  EXPECT_FALSE(ledger.pressFor("a full-screen ad"));
  EXPECT_FALSE(ledger.pressFor("a full-screen ad"));
  ledger.forget();
  EXPECT_FALSE(ledger.pressFor("a full-screen ad"));
  EXPECT_EQ(printed(log).size(), 3u) << ::testing::PrintToString(printed(log));
}

// Each press's click is counted once for each record, whoever asks first (the link the press
// clicked, the action it asked for), and whether or not an action used the press.
TEST(PressLedgerTest, EachPressCountsOneClickForEachRecord) {
  using Record = DVAPressLedger::ClickRecord;
  brimvale::testing::CapturedLog log;
  DVAPressLedger ledger;
  EXPECT_FALSE(ledger.pressToCount());
  ledger.recordPress(Clock::now() - 11s);
  EXPECT_FALSE(ledger.pressToCount());
  EXPECT_EQ(printed(log), std::vector<std::string>{"<Deviri> Refused to count a click on the ad: " + kNoPress});

  const auto first = Clock::now() - 2s;
  ledger.recordPress(first);
  ASSERT_EQ(ledger.pressToCount(), first);
  EXPECT_TRUE(ledger.countClick(first, Record::Ping));
  EXPECT_FALSE(ledger.countClick(first, Record::Ping));
  // Counting used no press: an action may still use it, and its record of the click is its own.
  EXPECT_TRUE(ledger.use("the in-app browser"));
  EXPECT_EQ(ledger.pressToCount(), first) << "a spent press still has its click";
  EXPECT_TRUE(ledger.countClick(first, Record::Statistics));
  EXPECT_FALSE(ledger.countClick(first, Record::Statistics));

  // The next press counts again; a press older than one counted never does.
  const auto second = Clock::now() - 1s;
  ledger.recordPress(second);
  EXPECT_TRUE(ledger.countClick(second, Record::Ping));
  EXPECT_FALSE(ledger.countClick(first, Record::Statistics));
  // A new ad counts its own clicks.
  ledger.forget();
  EXPECT_FALSE(ledger.pressToCount());
  ledger.recordPress(second);
  EXPECT_TRUE(ledger.countClick(second, Record::Ping));
  EXPECT_EQ(printed(log).size(), 2u) << ::testing::PrintToString(printed(log));
}

}  // namespace
}  // namespace brimvale::ads
