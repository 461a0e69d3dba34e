// How long a decoder's processes live: none of a sandbox's (bubblewrap's two, the decoder) is left
// once the app has ended a decoder, however soon after its start, nor once the app has exited
// while its spares were being made; and the spare clip decoder's thread that cannot be made (the
// player's tasks used up) keeps no spare and ends nothing.
#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/ImageDecoder.h"
#include "support/CaseProgram.h"
#include "support/FewTasks.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/SlowSandbox.h"
#include "support/Wait.h"

namespace brimvale::mediadecoder {
namespace {

using namespace std::chrono_literals;

// A file of /proc, "" once its process is gone (a read then fails).
std::string readProcFile(const std::string& path) {
  std::string text;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(file, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(got));
  ::close(file);
  return text;
}

struct MarkedProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string describe() const {
    const std::string folder = "/proc/" + std::to_string(pid) + "/";
    const std::string command = readProcFile(folder + "cmdline");
    return std::to_string(pid) + " " + command.substr(0, command.find('\0')) + " (" + state + ", parent " +
           std::to_string(parent) + ", waiting in " + readProcFile(folder + "wchan") + ")";
  }
};

// The processes running with `mark` in their command line (bubblewrap's both carry the stand-in's
// words, as the stand-in does); zombies are gone already, waiting for a reaper of their own.
std::vector<MarkedProcess> runningWithMark(const std::string& mark) {
  std::vector<MarkedProcess> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readProcFile(entry.path() / "cmdline").find(mark) == std::string::npos) continue;
    const std::string line = readProcFile(entry.path() / "stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    MarkedProcess process;
    process.pid = std::stoi(name);
    process.state = line[close + 2];
    process.parent = std::stoi(line.substr(close + 4));
    if (process.state != 'Z' && process.pid != ::getpid()) found.push_back(process);
  }
  return found;
}

// What is still running with `mark` once whatever was ended has had time to go (a fail-safe wait:
// a process the kernel was told to end goes on its own), described; each is then ended, so that a
// failing run leaves nothing behind.
std::vector<std::string> leftWithMark(const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!runningWithMark(mark).empty() && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
  std::vector<std::string> left;
  for (const MarkedProcess& process : runningWithMark(mark)) {
    left.push_back(process.describe());
    ::kill(process.pid, SIGKILL);
  }
  return left;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The children of a thread (its folder in /proc), or of a single-threaded process.
std::vector<pid_t> childrenOf(const std::string& task) {
  std::vector<pid_t> children;
  std::istringstream words(readProcFile(task + "/children"));
  for (pid_t child; words >> child;) children.push_back(child);
  return children;
}
std::vector<pid_t> childrenOf(pid_t pid) { return childrenOf("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid)); }

// Whether the outer bubblewrap `outer` has made its inner process: the moment the inner one waits
// for the outer one's word, and is tied to nothing yet. Looked at until then, or until a fail-safe
// deadline (false).
bool waitUntilBubblewrapHasMadeItsInner(pid_t outer) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (childrenOf(outer).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

// Plain decoders, ended by the app as they start (bubblewrap still making the sandbox), once
// bubblewrap has made its inner process (half of them) or once the program in the sandbox runs
// (every fourth): nothing of any of them is left.
TEST(DecoderLifetime, NothingOfADecoderIsLeftOnceTheAppHasEndedItHoweverSoonAfterItsStart) {
  const std::string mark = "brimvale-lifetime-" + std::to_string(::getpid());
  decoderSandbox();  // known before a start on this thread, the main one, which never waits for it
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"pause", mark});
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(nothing, 0);
  for (int i = 0; i < 200; ++i) {
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    std::string why;
    auto process = DecoderProcess::start(DecoderKind::Image, {}, {{0, nothing}, {1, said[1]}}, &why);
    ::close(said[1]);
    ASSERT_TRUE(process) << why;
    if (i % 4 == 1 || i % 4 == 2) {
      EXPECT_TRUE(waitUntilBubblewrapHasMadeItsInner(process->pid()));
    } else if (i % 4 == 3) {
      std::string line;
      char byte;
      while (::read(said[0], &byte, 1) == 1 && byte != '\n') line += byte;
      EXPECT_EQ(line, "running");
    }
    process.reset();  // killed and reaped
    ::close(said[0]);
  }
  ::close(nothing);
  testing::useStandInDecoder("");
  const auto left = leftWithMark(mark);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of 200 sandboxes were left:\n"
                            << joined(left);
}

// The pidfds this process holds: all of them, or those of process `of`.
int pidfdsHeld(pid_t of = 0) {
  int held = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target != "anon_inode:[pidfd]" && target.rfind("pidfd:", 0) != 0) continue;
    const std::string info = readProcFile("/proc/self/fdinfo/" + entry.path().filename().string());
    held += of == 0 || info.find("\nPid:\t" + std::to_string(of) + "\n") != std::string::npos;
  }
  return held;
}

// The reaper watches each decoder through a pidfd of its own, which it closes once the decoder is
// reaped: after many decoders, none is left open.
TEST(DecoderLifetime, TheReaperKeepsNoPidfdOfADecoderItHasReaped) {
  constexpr int kDecoders = 40;
  decoderSandbox();
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"pause", "brimvale-pidfds-" + std::to_string(::getpid())});
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(nothing, 0);
  const int before = pidfdsHeld();
  auto reaped = std::make_shared<std::atomic<int>>(0);
  bool watched = false;
  for (int i = 0; i < kDecoders; ++i) {
    std::string why;
    auto process = DecoderProcess::start(DecoderKind::Image, {}, {{0, nothing}, {1, nothing}}, &why);
    ASSERT_TRUE(process) << why;
    ASSERT_TRUE(process->whenEnded([reaped](const std::string&) { ++*reaped; }));
    // The first shows that the reaper's pidfds are seen here.
    if (i == 0) watched = ::brimvale::testing::waitFor([&] { return pidfdsHeld(process->pid()) == 1; });
    process.reset();
  }
  ::close(nothing);
  testing::useStandInDecoder("");
  EXPECT_TRUE(watched) << "no pidfd of the reaper's was seen";
  EXPECT_TRUE(::brimvale::testing::waitFor([&] { return *reaped == kDecoders; }, 60s)) << *reaped << " of " << kDecoders << " reaped";
  ::brimvale::testing::waitFor([&] { return pidfdsHeld() <= before; }, 5s);
  EXPECT_LE(pidfdsHeld(), before);
}

constexpr const char* kSparesRunVariable = "BRIMVALE_TEST_SPARES_AT_EXIT";

// One app: a picture (ended at once, its decoder reaped) starts the picture spares' thread, which
// makes spares once no picture is decoding; the app exits as soon as bubblewrap has made the inner
// process of the first spare, so its exit ends a spare just started. 0 when it got that far.
int exitWhileSparesAreMade(const std::string& mark) {
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"pause", mark});
  std::string why;
  if (!ImageDecoder::begin("png", 64 * 64, 1 << 20, &why)) return 2;  // and ended at once
  // A child of any of its threads is a spare's outer bubblewrap (once it runs bubblewrap).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      for (pid_t spare : childrenOf(task.path())) {
        if (readProcFile("/proc/" + std::to_string(spare) + "/cmdline").find(mark) != std::string::npos &&
            waitUntilBubblewrapHasMadeItsInner(spare)) {
          return 0;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return 3;
  }
}

// One app: killed (as a crash or the player would) as soon as bubblewrap has made the inner process
// of a decoder it started. Never returns.
int killedAsItsDecoderStarts(const std::string& mark) {
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"pause", mark});
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto process = DecoderProcess::start(DecoderKind::Image, {}, {{0, nothing}, {1, nothing}});
  if (!process || !waitUntilBubblewrapHasMadeItsInner(process->pid())) return 2;
  ::kill(::getpid(), SIGKILL);
  return 3;
}

struct AppsEnd {
  const char* how;
  int (*app)(const std::string& mark);
  bool killed;  // the app ends by SIGKILL, else it exits with 0
};

// The threads of this process.
int threadsHere() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Apps that end as their sandboxes are being made, one after another: exited while their picture
// spares were being made (their exit handler ends each spare, the one just started too), or killed
// as a decoder they started is there. Nothing of any sandbox is left. Run as a program of its own
// (the spares' thread starts once per process), which starts each app as a fork of itself: it
// never has a thread besides its main one (the way is found by the case, not by it), so each app
// starts as a new program would, with no lock of another thread's and no exit handler of ours.
TEST(DecoderLifetime, NothingOfASandboxIsLeftOnceItsAppHasEndedAsItWasMade) {
  const char* run = brimvale::testing::casePart(kSparesRunVariable);
  if (!run) {
    brimvale::testing::CaseProgram program(
        {{kSparesRunVariable, "brimvale-ended-" + std::to_string(::getpid()) + " " + std::to_string(int(decoderSandbox().way))}});
    const auto status = program.wait(300s);
    EXPECT_EQ(status, 0) << program.said();
    EXPECT_TRUE(program.passed()) << program.said();
    return;
  }
  std::istringstream words(run);
  std::string marked;
  int way = 0;
  ASSERT_TRUE(words >> marked >> way) << run;
  constexpr int kApps = 100;
  const AppsEnd ends[] = {{"exited while their spares were made", exitWhileSparesAreMade, false},
                          {"were killed as their decoder started", killedAsItsDecoderStarts, true}};
  for (const AppsEnd& end : ends) {
    SCOPED_TRACE(end.how);
    const std::string mark = marked + "-" + (end.killed ? "killed" : "exited");
    for (int i = 0; i < kApps; ++i) {
      ASSERT_EQ(threadsHere(), 1) << "a fork of this process would inherit another thread's locks";
      const pid_t app = ::fork();
      if (app == 0) {
        try {
          testing::useSandboxWay(SandboxWay(way));  // known to the case: no trials here
          std::exit(end.app(mark));                 // the exit handlers end the spares
        } catch (...) {
          ::_exit(4);
        }
      }
      ASSERT_GT(app, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(app, &status, 0), app);
      const bool asItShould = end.killed ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                                         : WIFEXITED(status) && WEXITSTATUS(status) == 0;
      ASSERT_TRUE(asItShould) << "app " << i << " ended with status " << status;
    }
    const auto left = leftWithMark(mark);
    EXPECT_TRUE(left.empty()) << left.size() << " processes were left of " << kApps << " apps that " << end.how << ":\n"
                              << joined(left);
  }
}

// With the player's tasks used up (a real limit: this case runs again as an ordinary account alone
// in a user namespace), asking for a spare clip decoder, whose thread cannot be made, keeps none and
// the process goes on: the clip starts a fresh decoder as it does when no spare is ready, and fails
// with one line when that cannot start either; once tasks are free again, the next ask makes the
// thread.
TEST(DecoderLifetime, ASpareClipDecoderWhoseThreadCannotBeMadeIsNotKeptAndALaterAskTriesAgain) {
  using brimvale::testing::allowTasks;
  if (brimvale::testing::checkedAgainWithFewTasks(60s)) return;
  auto threads = [] {
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  const int before = threads();
  allowTasks(0);
  keepVideoSpareReady();
  EXPECT_EQ(testing::readyVideoSpare(5s), 0);
  int ends[2][2];
  ASSERT_EQ(::pipe2(ends[0], O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ends[1], O_CLOEXEC), 0);
  std::string why;
  EXPECT_FALSE(startVideoDecoder({ends[0][0], ends[0][1], ends[1][0], ends[1][1]}, 64, 64, &why));
  EXPECT_EQ(why.rfind("cannot start the media decoder: ", 0), 0u) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  for (auto& pair : ends) ::close(pair[0]), ::close(pair[1]);

  allowTasks(std::nullopt);
  keepVideoSpareReady();
  EXPECT_EQ(threads(), before + 1) << "the next ask made no thread for the spare";
}

// Dropping a decoder never waits for its sandbox to go, as a sandbox whose processes are slow to
// end (busy in the kernel, in sync() or freeing their memory) would have it. Here a process kept in
// the sandbox's pid namespace by a parent outside it, which reaps it only seconds later, holds the
// namespace's first process from its reap for those seconds; the decoder is dropped on the main
// loop meanwhile, which goes on answering, and it is reaped once the sandbox has gone.
TEST(DecoderLifetime, DroppingADecoderNeverMakesTheMainLoopWaitForItsSandboxToGo) {
  if (::getuid() != 0) GTEST_SKIP() << "entering a sandbox's pid namespace needs root";
  if (decoderSandbox().way != SandboxWay::Namespaces) GTEST_SKIP() << "the decoders have no pid namespace here";
  const std::string mark = "brimvale-slow-sandbox-" + std::to_string(::getpid());
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"pause", mark});
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::string why;
  auto process = DecoderProcess::start(DecoderKind::Image, {}, {{0, nothing}, {1, out[1]}}, &why);
  ::close(out[1]);
  ::close(nothing);
  testing::useStandInDecoder("");
  ASSERT_TRUE(process) << why;
  std::string said;
  char byte;
  while (::read(out[0], &byte, 1) == 1 && byte != '\n') said += byte;
  ::close(out[0]);
  ASSERT_EQ(said, "running");
  const pid_t sandbox = process->pid();
  // The holder: its child is in the sandbox's pid namespace, and it reaps it only after kHeld.
  constexpr auto kHeld = 4s;
  const pid_t holder = brimvale::testing::holdPidNamespace(sandbox, kHeld);
  ASSERT_GT(holder, 0) << "the holder could not enter the sandbox's pid namespace";
  // The main loop's answers, every 10 ms, while the decoder is dropped on it.
  bool dropped = false;
  const auto longest = brimvale::testing::longestMainLoopWait(
      [&] {
        process.reset();
        dropped = true;
      },
      kHeld / 2);
  EXPECT_TRUE(dropped);
  EXPECT_LT(longest, 1s) << "the main loop waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                         << " ms";
  EXPECT_FALSE(readProcFile("/proc/" + std::to_string(sandbox) + "/stat").empty()) << "the sandbox went at once: no test";
  // Reaped once the holder lets its process go.
  EXPECT_EQ(::waitpid(holder, nullptr, 0), holder);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!readProcFile("/proc/" + std::to_string(sandbox) + "/stat").empty() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20000);
  }
  EXPECT_TRUE(readProcFile("/proc/" + std::to_string(sandbox) + "/stat").empty()) << "the sandbox was never reaped";
}

}  // namespace
}  // namespace brimvale::mediadecoder
