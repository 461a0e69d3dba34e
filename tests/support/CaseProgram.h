#pragma once
// A case's own program: the case that runs now, run again as a new process (this test program,
// filtered to the case) with a variable set that tells it to play its program's part. Unlike a
// fork of the test, it starts with one thread, its own exit handlers and none of the test's locks,
// however many threads the suite's earlier cases left running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Files.h"
#include "support/Process.h"

namespace brimvale::testing {

// The value of the variable that makes this run the case's program part; null in the case itself.
inline const char* casePart(const char* variable) { return std::getenv(variable); }

class CaseProgram {
public:
  // Changes to the test's environment, as ChildProcess::Options::env.
  using Environment = std::map<std::string, std::optional<std::string>>;
  // Starts the current case again with `env` set (one of them the part's variable), after the
  // words of `wrapper` if any (unshare, setpriv). Its stdout and stderr go to one file.
  explicit CaseProgram(const std::map<std::string, std::optional<std::string>>& env,
                       const std::vector<std::string>& wrapper = {})
      : output_(dir_.path() / "output.txt"), process_(options(env, wrapper, output_)) {}

  // Waits up to `wait` for a line of its output that starts with `mark`: the rest of that line;
  // nothing when the program ended, or the wait passed, without one.
  std::optional<std::string> lineAfter(const std::string& mark, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const bool ended = process_.wait(std::chrono::milliseconds(0)).has_value();
      const std::string text = said();
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line still being written
        if (text.compare(at, mark.size(), mark) == 0) return text.substr(at + mark.size(), end - at - mark.size());
        at = end + 1;
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Its exit code, -signal when a signal ended it, nothing while it runs on after `wait`.
  std::optional<int> wait(std::chrono::milliseconds wait) { return process_.wait(wait); }
  // Whether its output says its case passed.
  bool passed() const { return said().find("[       OK ]") != std::string::npos; }
  std::string said() const { return readFile(output_); }
  pid_t pid() const { return process_.pid(); }

private:
  static ChildProcess::Options options(const std::map<std::string, std::optional<std::string>>& env,
                                       const std::vector<std::string>& wrapper, const std::filesystem::path& output) {
    ChildProcess::Options options = caseRunAgain(env);
    options.argv.insert(options.argv.begin(), wrapper.begin(), wrapper.end());
    options.output = options.errors = output;
    return options;
  }

  TempDir dir_;
  std::filesystem::path output_;
  ChildProcess process_;
};

}  // namespace brimvale::testing
