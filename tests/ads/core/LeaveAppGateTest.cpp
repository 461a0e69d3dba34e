/*
 * Checks the gate that decides whether an ad may open a URL, launch something else or take over
 * the screen. The static functions judge a URL and a press time against a moment passed in, and
 * return either a reason for refusal or nothing. A gate object adds memory: the latest press that
 * was spent, and the refusals already logged. Asking uses nothing up, so a caller must call spend
 * once something has really opened. Log lines are compared only after the logging queue has been
 * drained.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVALeaveAppGate.h"
#include "ads/core/DVALog.h"
#include "support/Console.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using Clock = DVALeaveAppGate::Clock;

// The console lines the ads log printed so far (it prints from its own queue).
std::vector<std::string> printed(const brimvale::testing::CapturedLog& log) {
  // Without this wait, lines still queued would be missing and the exact comparisons would depend
  // on timing.
  DVALoggingQueue().sync([] {});
  return log.lines();
}

TEST(LeaveAppGateTest, OnlyWebMailPhoneAndMessageURLsMayLeaveAndEachRefusalSaysWhy) {
  struct Case {
    std::string url;
    std::optional<std::string> scheme;  // allowed as
    std::string reason;                 // when refused
  };
  const std::vector<Case> cases = {
      {"https://shop.example/landing?x=1", "https", ""},
      {"HTTP://shop.example/", "http", ""},
      {"mailto:sales@example.com", "mailto", ""},
      {"tel:+15550100", "tel", ""},
      {"SMS:+15550100", "sms", ""},
      {"file:///etc/passwd", std::nullopt, "an ad may not open \"file:\" URLs"},
      // Where precache puts a creative's download ("cachedSrc").
      {"file:///tmp/DaRazTemp/ab12/creative.html", std::nullopt, "an ad may not open \"file:\" URLs"},
      {"data:text/html,<script>alert(1)</script>", std::nullopt, "an ad may not open \"data:\" URLs"},
      {"JavaScript:alert(1)", std::nullopt, "an ad may not open \"javascript:\" URLs"},
      {"itms-apps://store.example/app/id1", std::nullopt, "an ad may not open \"itms-apps:\" URLs"},
      {"facetime:someone@example.com", std::nullopt, "an ad may not open \"facetime:\" URLs"},
      {"brimgame://level/3", std::nullopt, "an ad may not open \"brimgame:\" URLs"},
      {"http:///etc/passwd", std::nullopt, "it is not a URL an ad may open"},  // a web page needs a host
      {" https://shop.example/", std::nullopt, "it is not a URL an ad may open"},
      {"/relative/path", std::nullopt, "it is not a URL an ad may open"},
      {"", std::nullopt, "it is not a URL an ad may open"},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The scheme comes back in lower case whatever the URL used, so "HTTP" is allowed as "http"
    // and the refusal of "JavaScript" names "javascript:".
    EXPECT_EQ(DVALeaveAppGate::allowedScheme(c.url), c.scheme);
    // The press is one second old and would pass by itself, so a refusal here can come only from
    // the URL.
    auto reason = DVALeaveAppGate::refusalReason(c.url, now - 1s, now);
    EXPECT_EQ(reason.has_value(), !c.scheme.has_value());
    if (reason && !c.reason.empty()) {
      EXPECT_EQ(*reason, c.reason);
    }
  }
}

TEST(LeaveAppGateTest, AnAllowedURLLeavesOnlyWithinTheClickWindowAfterThePress) {
  const std::string noClick = "the user has not clicked the ad in the last 10 seconds";
  // One moment is taken and passed to every call. That makes the case at the very end of the
  // window exact instead of depending on how fast the test runs.
  const auto now = Clock::now();
  struct Case {
    const char* what;
    std::optional<Clock::time_point> press;
    bool allowed;
  };
  // The window includes its end: a press exactly ten seconds old still counts, and one 10.1
  // seconds old does not. A press later than now is refused with the same reason as no press at
  // all.
  const std::vector<Case> cases = {
      {"never pressed", std::nullopt, false},
      {"just pressed", now, true},
      {"pressed 9.9 s ago", now - 9900ms, true},
      {"pressed exactly at the window's end", now - DVALeaveAppGate::kClickWindow, true},
      {"pressed 10.1 s ago", now - 10100ms, false},
      {"pressed an hour ago", now - 1h, false},
      {"a press time from the future", now + 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reason = DVALeaveAppGate::refusalReason("https://shop.example/", c.press, now);
    EXPECT_EQ(!reason.has_value(), c.allowed);
    if (reason) {
      EXPECT_EQ(*reason, noClick);
    }
    // For a URL with an allowed scheme the click check is the whole decision, so both functions
    // must agree, including when they return nothing.
    EXPECT_EQ(DVALeaveAppGate::clickRefusalReason(c.press, now), reason);
  }
  // A scheme that may not leave is refused with its own reason, click or not.
  EXPECT_EQ(DVALeaveAppGate::refusalReason("file:///x", now, now), std::optional<std::string>("an ad may not open \"file:\" URLs"));
}

// One press lets the ad leave once: a press at or before the one the last launch used is spent.
TEST(LeaveAppGateTest, APressThatAlreadyOpenedSomethingOpensNothingMore) {
  const std::string spent = "the user's last click on the ad already opened something";
  const auto now = Clock::now();
  struct Case {
    const char* what;
    std::optional<Clock::time_point> press, spentPress;
    std::optional<std::string> reason;
  };
  // A press is fresh only when it is later than the spent one. An equal time is the same press, so
  // equality refuses too.
  const std::vector<Case> cases = {
      {"nothing left yet", now - 1s, std::nullopt, std::nullopt},
      {"the same press left once", now - 1s, now - 1s, spent},
      {"a press before the one used", now - 2s, now - 1s, spent},
      {"a new press after the launch", now - 1s, now - 2s, std::nullopt},
      // An old press is refused for its age first.
      {"an old press, used", now - 1min, now - 1min, "the user has not clicked the ad in the last 10 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DVALeaveAppGate::clickRefusalReason(c.press, now, c.spentPress), c.reason);
    EXPECT_EQ(DVALeaveAppGate::refusalReason("https://shop.example/", c.press, now, c.spentPress), c.reason);
  }

  // The gate remembers what it let leave once told so, and says why it refuses more.
  brimvale::testing::CapturedLog log;
  DVALeaveAppGate gate;
  // The gate object is not handed a current time, so the press is taken from the real clock: one
  // second old, well inside the ten-second window.
  const auto press = Clock::now() - 1s;
  EXPECT_TRUE(gate.allows("https://shop.example/a", press));
  EXPECT_TRUE(gate.allows("https://shop.example/a", press)) << "asking uses nothing up";
  // Only from here on is the press used up. The two permitted requests above changed nothing,
  // which lets a caller ask again before it acts.
  gate.spend(press);
  EXPECT_FALSE(gate.allows("https://shop.example/b", press));
  EXPECT_FALSE(gate.allowsLaunch("the calendar", press));
  // Taking the screen needs a press of its own too: one press, one thing.
  EXPECT_FALSE(gate.allowsPresentation("a full-screen ad", press));
  // The user's next press lets one more through; an older spend never undoes a newer one.
  const auto next = press + 1ms;
  EXPECT_TRUE(gate.allows("https://shop.example/b", next));
  gate.spend(next);
  // The later of the two marks has to win. If this call moved the mark back to the first press,
  // the second would look unused and the next request would be let through.
  gate.spend(press);
  EXPECT_FALSE(gate.allows("https://shop.example/c", next));
  // The exact list also shows that permitted requests print nothing. All kinds of request share
  // one wording; URLs are quoted, while other things are named as given.
  EXPECT_EQ(printed(log), (std::vector<std::string>{
                              "<Deviri> Refused to open \"https://shop.example/b\": " + spent + ".",
                              "<Deviri> Refused to open the calendar: " + spent + ".",
                              "<Deviri> Refused to open a full-screen ad: " + spent + ".",
                              "<Deviri> Refused to open \"https://shop.example/c\": " + spent + ".",
                          }));
  // A presentation spends the press as a launch does.
  DVALeaveAppGate shows;
  const auto shown = Clock::now() - 1s;
  EXPECT_TRUE(shows.allowsPresentation("a full-screen ad", shown));
  shows.spend(shown);
  EXPECT_FALSE(shows.allowsPresentation("the in-app browser", shown));
  EXPECT_FALSE(shows.allows("https://shop.example/d", shown));
  EXPECT_EQ(shows.spentClick(), std::optional(shown));
  // Lets a caller refuse for a reason of its own. It returns false like the other checks and goes
  // through the same log, so the repeat below adds no second line.
  EXPECT_FALSE(shows.refuse("a full-screen ad", "another full-screen ad is still on screen"));
  EXPECT_FALSE(shows.refuse("a full-screen ad", "another full-screen ad is still on screen"));
  // The capture still holds the lines of the first gate, so the line of interest is counted
  // instead of comparing the whole list.
  auto lines = printed(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "<Deviri> Refused to open a full-screen ad: another full-screen ad is still on screen."),
            1);
}

// Six requests leave four lines: one repeats an earlier refusal and one is allowed. The same URL
// can still be refused at one moment and allowed at the next, since only the log is remembered,
// not the verdict.
TEST(LeaveAppGateTest, EachRefusalIsLoggedOnceWithTheURLMadePrintable) {
  brimvale::testing::CapturedLog log;
  DVALeaveAppGate gate;
  EXPECT_FALSE(gate.allows("file:///etc/passwd", Clock::now()));
  EXPECT_FALSE(gate.allows("file:///etc/passwd", Clock::now()));
  EXPECT_FALSE(gate.allows("https://shop.example/", std::nullopt));
  EXPECT_TRUE(gate.allows("https://shop.example/", Clock::now()));
  // The newline, escape character and quote are printed as %0A, %1B and %22. Left raw, a URL could
  // split the line, send control codes to a terminal or appear to end its own quotes.
  EXPECT_FALSE(gate.allows("x-evil:a\nb\x1b[2J\"c", Clock::now()));
  EXPECT_FALSE(gate.allowsLaunch("the calendar", Clock::now() - 1min));
  EXPECT_EQ(printed(log), (std::vector<std::string>{
                              "<Deviri> Refused to open \"file:///etc/passwd\": an ad may not open \"file:\" URLs.",
                              "<Deviri> Refused to open \"https://shop.example/\": the user has not clicked the ad in "
                              "the last 10 seconds.",
                              "<Deviri> Refused to open \"x-evil:a%0Ab%1B[2J%22c\": an ad may not open \"x-evil:\" URLs.",
                              "<Deviri> Refused to open the calendar: the user has not clicked the ad in the last 10 "
                              "seconds.",
                          }));
}

TEST(LeaveAppGateTest, AFloodOfDistinctRefusalsEndsInOneSummaryLine) {
  brimvale::testing::CapturedLog log;
  DVALeaveAppGate gate;
  // Goes well past the limit, so that refusals after the summary line are covered too.
  const std::size_t attempts = DVALeaveAppGate::kMaximumLoggedRefusals + 50;
  // The index makes each URL different; otherwise the check for repeats would swallow them and the
  // limit would not be reached.
  for (std::size_t i = 0; i < attempts; ++i) EXPECT_FALSE(gate.allows("file:///f" + std::to_string(i), Clock::now()));
  auto lines = printed(log);
  // One line for each refusal up to the limit plus a single summary. The refusals beyond that are
  // still refused, just silently.
  ASSERT_EQ(lines.size(), DVALeaveAppGate::kMaximumLoggedRefusals + 1);
  EXPECT_EQ(lines.back(), "<Deviri> Further opens this ad asked for are refused without a line each.");
  // A very long URL is cut short in its line.
  brimvale::testing::CapturedLog second;
  // A new gate is needed because the first has used up its lines and would print nothing for this
  // URL.
  DVALeaveAppGate fresh;
  EXPECT_FALSE(fresh.allows("file:///" + std::string(5000, 'a'), Clock::now()));
  auto line = printed(second);
  ASSERT_EQ(line.size(), 1u);
  // The URL alone has more than 5000 characters, while the bound covers the whole line, including
  // its prefix and the reason.
  EXPECT_LT(line[0].size(), 300u);
}

}  // namespace
}  // namespace brimvale::ads
