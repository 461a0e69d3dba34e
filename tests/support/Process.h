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
// Forks only a process with no other thread (else throws std::logic_error): the child would get
// a copy of every lock such a thread held (a loopback server's, a queue's, the sanitizers'
// allocator's) and may hang on it. A case whose process may have threads (CI runs a whole suite in
// one process) starts its child as a new program instead (runCaseAgain).
int runInChild(const std::function<int()>& body);

// Ends this process with `code` at once, stdio flushed and no destructors or exit handlers run:
// the end of a gtest death test's statement (EXPECT_EXIT(exitWith(f()), ExitedWithCode(0), "")),
// whose "threadsafe" style starts the test's program again instead of forking a busy process.
[[noreturn]] void exitWith(int code);

struct ChildOutput {
  std::string out, err;  // everything the child wrote to stdout and stderr
  int status = -1;       // exit code as runInChild gives it
};

// Runs `body` in a forked child whose stdout and stderr are pipes, and collects both; forks only
// as runInChild does.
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
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<int> status_;
};

// Starts this test program again for the running case alone, with `env` changed as Options::env
// does: a child that runs the case's own code as a new program (one thread, exit handlers of its
// own), where a fork of this process could inherit a lock another thread held. The case tells its
// two runs apart by that environment. It exits as the case went: 0 when it passed.
ChildProcess runCaseAgain(const std::map<std::string, std::optional<std::string>>& env);
// How runCaseAgain starts it, for a caller that sets more (its output, a wrapper before it).
ChildProcess::Options caseRunAgain(const std::map<std::string, std::optional<std::string>>& env);

// This process's children that run bubblewrap for a media decoder in `mode` ("image" or "video"),
// as the kernel shows them: the decoders' sandboxes the test has now (one ended and not yet reaped
// shows none).
int decoderSandboxesRunning(const std::string& mode);

}  // namespace brimvale::testing
