// What a creative can make the app keep or lay out through its messages is bounded: messages held
// back for an ad view, the latency lists it adds to, and the video frame it asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ads/core/DVABounds.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVALTRVMSGHandler.h"
#include "ads/render/DVAVideoPlayerVMSGHandler.h"
#include "ads/model/DVANotification.h"
#include "support/Console.h"

namespace brimvale::ads {
namespace {

// Test handler with one action, "log", that records the message's "string" parameter. While
// holding is true it asks for every message to be buffered, so a test can fill the buffer and then
// release it.
class HoldingHandler : public DVAVMSGHandler {
public:
  const ActionTable* actionBlockDictionary() const override {
    // Built on the first call and shared by all instances; being static, it outlives the returned
    // pointer's users.
    static const ActionTable table = makeActionTable<HoldingHandler>({{"log", &HoldingHandler::replay}});
    return &table;
  }
  bool shouldBufferNotification(const DVANotification&, DVAAdView*) override { return holding; }
  // at() throws when "string" is missing, so each message sent to this handler has to carry it.
  void replay(DVAAdView*, const Parameters& parameters) { replayed.push_back(parameters.at("string")); }
  bool holding = true;
  std::vector<std::string> replayed;
};

class MessageBoundsTest : public ::testing::Test {
protected:
  // Tests below expect an exact number of limit lines, so what an earlier test logged must not
  // carry over.
  void SetUp() override { DVAResetBoundLog(); }
  std::vector<std::string> logged() {
    // The log prints from its own queue. Running an empty block there synchronously waits for the
    // lines queued before it, so the console is complete when read.
    DVALoggingQueue().sync([] {});
    return console.lines();
  }
  brimvale::testing::CapturedLog console;
};

TEST_F(MessageBoundsTest, MessagesHeldBackForAnAdViewAreCapped) {
  HoldingHandler handler;
  // With a cap of 100, messages 0 to 99 are held and the other 150 are dropped, yet only one line
  // reports them.
  for (int i = 0; i < 250; ++i) {
    auto message = DVANotification::initWithNotificationURL("vmsg://log?string=" + std::to_string(i));
    ASSERT_TRUE(message);
    EXPECT_TRUE(handler.handleNotification(*message, nullptr)) << "a dropped message is still this handler's";
  }
  EXPECT_EQ(handler.bufferedNotificationCount(), static_cast<std::size_t>(DVAVMSGHandler::kMaxBufferedNotifications));
  // Cleared before the flush, so the handler no longer asks for buffering when the messages are
  // replayed.
  handler.holding = false;
  handler.flushBuffer();
  // Must hold before front() and back(), which are undefined on an empty vector.
  ASSERT_EQ(handler.replayed.size(), static_cast<std::size_t>(DVAVMSGHandler::kMaxBufferedNotifications));
  EXPECT_EQ(handler.replayed.front(), "0");
  EXPECT_EQ(handler.replayed.back(), "99") << "the first ones are kept, in order";
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "<Deviri> Dropped one of the buffered creative messages: at most 100 are kept."});
}

TEST_F(MessageBoundsTest, LatencyListsACreativeFillsAreCapped) {
  DVALTR::sharedInstance().configuration().setReportingEnabled(true);
  DVALTRVMSGHandler handler;
  auto recorder = DVALTR::sharedInstance().timeRecorderForAction("make_wv");
  ASSERT_TRUE(recorder);
  // The recorder comes from a shared instance and may already hold identifiers, so the test does
  // not assume it starts empty.
  const std::size_t before = recorder->experimentIDs().size();
  for (int i = 0; i < 500; ++i) {
    // The index makes each identifier and parameter name distinct, so duplicates cannot be what
    // keeps the lists at 200.
    auto experiment = DVANotification::initWithNotificationURL("vmsg://instrument?action=experiment&value=e" + std::to_string(i));
    auto extra = DVANotification::initWithNotificationURL("vmsg://instrument?action=extra&name=n" + std::to_string(i) + "&value=v");
    handler.handleNotification(*experiment, nullptr);
    handler.handleNotification(*extra, nullptr);
  }
  EXPECT_EQ(recorder->experimentIDs().size(), static_cast<std::size_t>(kDVALTRMaximumEntries));
  EXPECT_GE(recorder->experimentIDs().size(), before);
  EXPECT_EQ(recorder->customizedParameters().size(), static_cast<std::size_t>(kDVALTRMaximumEntries));
  auto lines = logged();
  // At least 300 of the 500 identifiers are dropped, but the limit is reported once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "<Deviri> Dropped one of the latency experiment identifiers: at most 200 are kept."),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "<Deviri> Dropped one of the latency report parameters: at most 200 are kept."),
            1);
}

TEST_F(MessageBoundsTest, TheVideoFrameIsFiniteAndWithinTheLargestViewExtent) {
  const double most = kDVAMaximumViewExtent;
  // Values that are not finite become 0, including "1e999", which overflows a double. Finite ones
  // are clamped: the origin to between -16384 and 16384, the size to between 0 and 16384, so a
  // height of -5 gives 0. If any of the four keys is missing, the whole frame is zero.
  struct Case {
    DVANotificationParameters parameters;
    uikit::Rect frame;
  } cases[] = {
      {{{"x", "10"}, {"y", "20"}, {"w", "300"}, {"h", "250"}}, {10, 20, 300, 250}},
      {{{"x", "inf"}, {"y", "nan"}, {"w", "1e999"}, {"h", "-inf"}}, {0, 0, 0, 0}},
      {{{"x", "-1e9"}, {"y", "1e9"}, {"w", "1e9"}, {"h", "-5"}}, {-most, most, most, 0}},
      {{{"x", "10"}, {"y", "20"}, {"w", "300"}}, {0, 0, 0, 0}},  // not all four
  };
  for (const auto& c : cases) {
    auto frame = DVAVideoPlayerVMSGHandler::videoFrameFromParameters(c.parameters);
    EXPECT_EQ(frame, c.frame) << c.parameters.size();
  }
  // Searched rather than compared whole, because the other adjusted values may log lines too.
  auto lines = logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "<Deviri> Refused the video's width of infinity: not a finite number; 0 pt is used."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "<Deviri> Lowered the video's width of 1e+09 pt to the most allowed, 16384 pt."),
            lines.end());
}

// A creative's "log" lines reach the console cut to a fixed length (never inside a character),
// at most so many per ad, then one line says the rest are dropped.
TEST_F(MessageBoundsTest, ACreativesLogLinesAreCutAndCountedPerAd) {
  const std::size_t most = DVADefaultVMSGHandler::kMaximumLogLineBytes;
  struct Case {
    std::string text;
    std::string line;
  };
  // In the last row the text is two bytes over the limit, and a plain cut would keep only the
  // first byte of this character. The whole character goes instead, leaving most - 1 bytes. The
  // "..." is added on top of the limit.
  const std::string euro = "\xe2\x82\xac";  // three bytes
  for (const Case& c : std::vector<Case>{{"short", "short"},
                                         {std::string(most, 'a'), std::string(most, 'a')},
                                         {std::string(most + 1, 'a'), std::string(most, 'a') + "..."},
                                         {std::string(most - 1, 'a') + euro, std::string(most - 1, 'a') + "..."}}) {
    EXPECT_EQ(DVADefaultVMSGHandler::logLineForText(c.text), c.line) << c.text.size();
  }

  DVADefaultVMSGHandler handler;
  // ASSERT_TRUE returns from the enclosing function, so it needs this lambda to return void, and a
  // failure ends only that call.
  auto log = [&](const std::string& text) {
    auto message = DVANotification::initWithNotificationURL("vmsg://log?string=" + text);
    ASSERT_TRUE(message && handler.handleNotification(*message, nullptr));
  };
  const int perAd = DVADefaultVMSGHandler::kMaximumLogLinesPerAd;
  // Runs 20 past the limit. The extra messages still count as handled, and together they add a
  // single closing line, hence perAd + 1 below.
  for (int i = 0; i < perAd + 20; ++i) log("line" + std::to_string(i));
  auto lines = logged();
  // Stops the test here on a wrong count, before lines[perAd - 1] could read out of range.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(perAd) + 1);
  EXPECT_EQ(lines.front(), "line0");
  EXPECT_EQ(lines[perAd - 1], "line" + std::to_string(perAd - 1));
  EXPECT_EQ(lines.back(), "<Deviri> The ad logged more than " + std::to_string(perAd) +
                              " lines; its further lines are dropped.");
}

}  // namespace
}  // namespace brimvale::ads
