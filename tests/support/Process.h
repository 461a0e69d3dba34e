#pragma once
// Child processes for tests: a piece of the test forked off (for code that ends or changes the
// process), and programs started with their own environment and always ended.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

// Runs `body` in a forked child and returns its exit code: the body's return value, 99 when it
// threw, -1 when the child did not exit normally (a signal) or could not be started.
// Fork only while no other thread of the test runs (a loopback server, a queue): the child gets
// a copy of every lock such a thread held, the sanitizers' allocator lock too, and may hang on
// it. A test with threads starts its child as a new program instead (ChildProcess).
int runInChild(const std::function<int()>& body);

// Ends this process with `code` at once, stdio flushed and no destructors or exit handlers run:
// the end of a gtest death test's statement (EXPECT_EXIT(exitWith(f()), ExitedWithCode(0), "")),
// whose "threadsafe" style starts the test's program again instead of forking a busy process.
[[noreturn]] void exitWith(int code);

struct ChildOutput {
  std::string out, err;  // everything the child wrote to stdout and stderr
  int status = -1;       // exit code as runInChild gives it
};

// Runs `body` in a forked child whose stdout and stderr are pipes, and collects both.
ChildOutput runCapturingConsole(const std::function<void()>& body);

// A child process in its own process group. Destroying it ends the whole group, so helpers the
// child started (an X server, web processes) go too.
class ChildProcess {
public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    // Changes to the test's own environment: a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> env;
    // Files stdout and stderr are appended to (they may be the same); the test's own when unset.
    std::optional<std::filesystem::path> output, errors;
  };
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const Options& options);
  // Forks and runs `body` in the child, which exits with its return value (99 when it threw).
  static ChildProcess fork(const std::function<int()>& body);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Waits up to `timeout` for the child to end: its exit code, -signal when a signal ended it,
  // nullopt while it runs on.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Ends the process group: SIGTERM, then SIGKILL after `grace`; returns wait()'s answer.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<int> status_;
};

// This process's children that run bubblewrap for a media decoder in `mode` ("image" or "video"),
// as the kernel shows them: the decoders' sandboxes the test has now (one ended and not yet reaped
// shows none).
int decoderSandboxesRunning(const std::string& mode);

}  // namespace brimvale::testing
