// The bounds on numbers an ad host or a creative sends, the console escaping of their text, and
// the main-loop timer's conversion of seconds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ads/core/DVABounds.h"
#include "ads/core/DVALog.h"
#include "dispatch/Dispatch.h"
#include "support/Console.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class BoundsTest : public ::testing::Test {
protected:
  // Which names and reasons have been logged is remembered outside the fixture. Without the reset,
  // a line already logged by one test would be missing from the next.
  void SetUp() override { DVAResetBoundLog(); }
  void TearDown() override { DVAResetBoundLog(); }

  std::vector<std::string> logged() {
    // The empty block waits its turn on the logging queue, so the lines queued before it have
    // reached the console when it is read.
    DVALoggingQueue().sync([] {});
    return console.lines();
  }

  brimvale::testing::CapturedLog console;
};

TEST_F(BoundsTest, NumbersAreClampedOrRefusedWithOneLineEach) {
  struct Case {
    double value;
    double expected;
    std::vector<std::string> lines;
  } cases[] = {
      {2.5, 2.5, {}},
      {0.05, 0.05, {}},
      {86400, 86400, {}},
      {0.0001, 0.05, {"<Deviri> Raised ping_interval of 0.0001 s to the least allowed, 0.05 s."}},
      {-3, 0.05, {"<Deviri> Raised ping_interval of -3 s to the least allowed, 0.05 s."}},
      {1e300, 86400, {"<Deviri> Lowered ping_interval of 1e+300 s to the most allowed, 86400 s."}},
      {kInf, 60, {"<Deviri> Refused ping_interval of infinity: not a finite number; 60 s is used."}},
      {-kInf, 60, {"<Deviri> Refused ping_interval of -infinity: not a finite number; 60 s is used."}},
      {kNaN, 60, {"<Deviri> Refused ping_interval of NaN: not a finite number; 60 s is used."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Several rows share a name and a reason, for example 0.0001 and -3 are both raised, so
    // without this reset the second would log nothing. The console itself is not emptied: `before`
    // marks where this row's lines begin, and just those after it are compared.
    DVAResetBoundLog();
    const auto before = logged().size();
    EXPECT_EQ(DVABoundedNumber("ping_interval", c.value, kDVAPushedIntervalLimits, 60), c.expected);
    auto lines = logged();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines);
  }
}

// Fifteen calls give three lines. The values 0, 0.0001 up to 0.0004 are all below 0.05 and count
// as one reason, so the line shows the first of them, 0. Raising and lowering the same name are
// two reasons and get a line each.
TEST_F(BoundsTest, EachNameAndReasonIsLoggedOnce) {
  for (int i = 0; i < 5; ++i) {
    DVABoundedNumber("first_ping_interval", 0.0001 * i, kDVAPushedIntervalLimits, 10);
    DVABoundedNumber("first_ping_interval", 1e9, kDVAPushedIntervalLimits, 10);
    DVABoundedNumber("slot_fetch_timeout", kNaN, kDVAPushedTimeoutLimits, 30);
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "<Deviri> Raised first_ping_interval of 0 s to the least allowed, 0.05 s.",
                          "<Deviri> Lowered first_ping_interval of 1e+09 s to the most allowed, 86400 s.",
                          "<Deviri> Refused slot_fetch_timeout of NaN: not a finite number; 30 s is used.",
                      }));
}

// A negative count becomes 0 without a line, while one above the cap is cut and logged. DVAHasRoom
// takes the number already held: with 99 of 100 there is room for one more, with 100 there is
// none. The refusal at 101 repeats the name and reason of the one at 100, so it adds no line.
TEST_F(BoundsTest, CountsAndListsAreCapped) {
  EXPECT_EQ(DVABoundedCount("ad networks of a mediation response", 3, 50), 3);
  EXPECT_EQ(DVABoundedCount("ad networks of a mediation response", -7, 50), 0);
  EXPECT_EQ(DVABoundedCount("ad networks of a mediation response", 5000, 50), 50);
  EXPECT_TRUE(DVAHasRoom("buffered creative messages", 99, 100));
  EXPECT_FALSE(DVAHasRoom("buffered creative messages", 100, 100));
  EXPECT_FALSE(DVAHasRoom("buffered creative messages", 101, 100));
  EXPECT_TRUE(DVAIsFiniteNumber("the video's width", 12));
  EXPECT_FALSE(DVAIsFiniteNumber("the video's width", kInf));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "<Deviri> Kept 50 of 5000 ad networks of a mediation response: more are not allowed.",
                          "<Deviri> Dropped one of the buffered creative messages: at most 100 are kept.",
                          "<Deviri> Refused the video's width of infinity: not a finite number.",
                      }));
}

// Fractions of a millisecond are cut off, not rounded: 0.0015 s is 1.5 ms and gives 1. Negative
// values and NaN give 0. Fifty days are 4,320,000,000 ms, above the largest 32-bit value of
// 4,294,967,295, so the result stays at that value where a plain conversion could wrap to a short
// interval.
TEST_F(BoundsTest, SecondsBecomeSaturatedMilliseconds) {
  const std::pair<double, std::uint32_t> cases[] = {
      {0, 0},
      {-1, 0},
      {kNaN, 0},
      {0.0004, 0},
      {0.0015, 1},
      {2.5, 2500},
      {4294967.295, 4294967295u},
      {50.0 * 24 * 3600, 4294967295u},  // beyond the 32-bit count: about 49.7 days at most
      {1e300, 4294967295u},
      {kInf, 4294967295u},
  };
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(DVASaturatingMilliseconds(seconds), ms) << seconds;
}

TEST_F(BoundsTest, TimersNeverSpinNorFireEarlyForHugeIntervals) {
  int huge = 0, tiny = 0;
  auto late = DVABlockTimer::scheduledTimerWithTimeInterval(1e300, true, 0, [&](DVABlockTimer&) { ++huge; });
  auto fast = DVABlockTimer::scheduledTimerWithTimeInterval(1e-9, true, 0, [&](DVABlockTimer&) { ++tiny; });
  // The condition never holds, so the main loop runs for the whole 200 ms and both timers get
  // their chance to fire.
  dispatch::runMainUntil([] { return false; }, 200ms);
  late->invalidate();
  fast->invalidate();
  EXPECT_EQ(huge, 0) << "an interval beyond the 32-bit millisecond count saturates; it is never 0";
  // A repeating interval below a millisecond runs at most once per millisecond, not on every turn
  // of the main loop (which would be hundreds of thousands of times in 200 ms).
  EXPECT_GT(tiny, 0);
  // At one call per millisecond about 200 are expected; the rest is slack for a wait that runs
  // over.
  EXPECT_LE(tiny, 250);
}

TEST_F(BoundsTest, ConsoleTextHasNoRawControlCharacters) {
  // The length of 8 is given because a string built from the bare literal would end at its NUL.
  // The C1 case is split in two literals because a hex escape takes in every hex digit that
  // follows, and would swallow the 2 of "2J".
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", "line\\u2028sep\\u2029"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // other text stays as it is
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(DVAEscapedForConsole(raw), escaped) << raw;

  // A raw newline here would put the second half on a line of its own, looking like a message of
  // the library. Escaped, the whole text stays one line; the quotes are left alone.
  DVALog("creative says \"hi\"\n<Deviri> forged line\x07");
  EXPECT_EQ(logged(), std::vector<std::string>{"creative says \"hi\"\\n<Deviri> forged line\\x07"});
}

}  // namespace
}  // namespace brimvale::ads
