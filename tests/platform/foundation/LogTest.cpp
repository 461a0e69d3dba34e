/*
 * Verifies that log lines reach the right stream whole and that a replacement sink sees them
 * instead. The first two tests run their logging under runCapturingConsole and examine the
 * captured text and exit status. The last one stays in the process and hooks the sink, which is
 * shared state and so must be reset afterwards.
 */
#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Console.h"
#include "support/Process.h"

namespace brimvale::foundation {
namespace {

using testing::CapturedLog;
using testing::runCapturingConsole;

TEST(LogTest, LinesGoToStdoutAndErrorsToStderr) {
  auto output = runCapturingConsole([] {
    log::line("first line");
    log::error("something failed");
    // An empty message still produces its newline, seen as the blank line in the expected output.
    log::line("");
    log::line("<Deviri> last");
  });
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.out, "first line\n\n<Deviri> last\n");
  EXPECT_EQ(output.err, "something failed\n");
}

TEST(LogTest, ConcurrentWritersNeverMixTheirLines) {
  constexpr int kThreads = 8, kLines = 300;
  auto output = runCapturingConsole([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < kLines; ++n) {
          // Thread number, line number and 200 copies of a letter peculiar to the thread make each
          // text unique, so a splice of two lines matches nothing in the expected set.
          log::line("thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
                    std::string(200, static_cast<char>('a' + t)));
        }
      });
    }
    // Joined inside the captured function, so every line is written before it returns.
    for (auto& thread : threads) thread.join();
  });
  ASSERT_EQ(output.status, 0);
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLines; ++n) {
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
                      std::string(200, static_cast<char>('a' + t)));
    }
  }
  std::set<std::string> seen;
  std::istringstream lines(output.out);
  for (std::string text; std::getline(lines, text);) {
    EXPECT_TRUE(expected.count(text)) << "mixed line: " << text.substr(0, 80);
    seen.insert(text);
  }
  // Sets ignore the order in which threads got their turn but reveal a line that was lost.
  EXPECT_EQ(seen, expected);
}

TEST(LogTest, SinkReceivesTextAndStreamAndMayLogItself) {
  std::vector<CapturedLog::Entry> entries;
  {
    CapturedLog captured;
    log::line("to stdout");
    log::error("to stderr");
    // Copied out because the capture ends with this block.
    entries = captured.entries();
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "to stdout");
  EXPECT_FALSE(entries[0].isError);
  EXPECT_EQ(entries[1].text, "to stderr");
  EXPECT_TRUE(entries[1].isError);

  // A sink that logs again (or swaps the sink) must not deadlock.
  std::vector<std::string> seen;
  // The size check ends the recursion: "hello" makes the size 1 and logs "echo hello", which makes
  // it 2 and logs nothing more.
  log::setSink([&seen](std::string_view text, bool) {
    seen.emplace_back(text);
    if (seen.size() == 1) log::line("echo " + std::string(text));
  });
  log::line("hello");
  // The sink refers to the local vector, so it must be gone before the test returns.
  log::setSink(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "echo hello"}));
}

}  // namespace
}  // namespace brimvale::foundation
