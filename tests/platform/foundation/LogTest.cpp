#include "foundation/Log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/fixtures/TestSupport.h"

namespace brimvale::foundation {
namespace {

using testing::CapturedLog;

struct ChildOutput {
  std::string out, err;
  int status = -1;
};

// Runs `body` in a child whose stdout and stderr are pipes, and collects both.
ChildOutput runCapturingConsole(const std::function<void()>& body) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    body();
    _exit(0);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  ChildOutput result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(LogTest, LinesGoToStdoutAndErrorsToStderr) {
  auto output = runCapturingConsole([] {
    log::line("first line");
    log::error("something failed");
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
          log::line("thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
                    std::string(200, static_cast<char>('a' + t)));
        }
      });
    }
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
  EXPECT_EQ(seen, expected);
}

TEST(LogTest, SinkReceivesTextAndStreamAndMayLogItself) {
  std::vector<CapturedLog::Entry> entries;
  {
    CapturedLog captured;
    log::line("to stdout");
    log::error("to stderr");
    entries = captured.entries();
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "to stdout");
  EXPECT_FALSE(entries[0].isError);
  EXPECT_EQ(entries[1].text, "to stderr");
  EXPECT_TRUE(entries[1].isError);

  // A sink that logs again (or swaps the sink) must not deadlock.
  std::vector<std::string> seen;
  log::setSink([&seen](std::string_view text, bool) {
    seen.emplace_back(text);
    if (seen.size() == 1) log::line("echo " + std::string(text));
  });
  log::line("hello");
  log::setSink(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "echo hello"}));
}

}  // namespace
}  // namespace brimvale::foundation
