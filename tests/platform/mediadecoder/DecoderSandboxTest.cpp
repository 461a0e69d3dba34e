// The media decoder's sandbox against a decoder taken over by what it decodes: a stand-in
// (standins/EscapeDecoder.cpp) runs in the real sandbox under the real limits and tries each way out
// it would, in each way a sandbox is made (with namespaces where this system allows them, and
// without, held by Landlock); where the two differ, the table says how. The real decoder program
// starts it, once it has taken its bounds (its tasks and its address space), as it would decode:
// the stand-in plays a decoder taken over after that start. The filter refuses them all; without
// it, the mounts and limits under it still hold where they can. The same tries from the test itself
// succeed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "mediadecoder/DecoderCgroup.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/DecoderSpawn.h"
#include "mediadecoder/DecoderTrials.h"
#include "mediadecoder/ImageDecoder.h"
#include "mediadecoder/SystemCallFilter.h"
#include "support/CaseProgram.h"
#include "support/DecoderTestConditions.h"
#include "support/Files.h"
#include "support/Memory.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::mediadecoder {
namespace {

struct Outcome {
  std::string said;   // its one line, without the line end
  std::string ended;  // endedHow(): "" for a clean exit
};

class EscapeTest : public ::testing::TestWithParam<SandboxWay> {
protected:
  void SetUp() override {
    if (GetParam() == SandboxWay::Namespaces && decoderSandbox().way != SandboxWay::Namespaces) {
      GTEST_SKIP() << "this system refuses the namespaces' way: " << decoderSandbox().namespacesWhy;
    }
    if (GetParam() == SandboxWay::Landlock && detail::landlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    testing::useSandboxWay(GetParam());
    allowPriorities();
  }
  // The app as an account allowed real-time and raised priority (an audio group's limits are
  // common), as far as its hard limits allow, or as root with the right to raise them: what the
  // app may, its decoders may not. Where neither allows any, the rows hold all the same.
  static void allowPriorities() {
    for (const auto& [resource, wanted] : {std::pair{RLIMIT_RTPRIO, rlim_t(50)}, std::pair{RLIMIT_NICE, rlim_t(30)}}) {
      rlimit limit{};
      if (::getrlimit(resource, &limit) != 0) continue;
      const rlim_t most = ::getuid() == 0 ? std::max(limit.rlim_max, wanted) : limit.rlim_max;
      const rlimit raised{most, most};
      ::setrlimit(resource, &raised);
    }
  }
  void TearDown() override {
    testing::useStandInDecoder("");
    testing::useSystemCallFilter(true);
    testing::useSandboxWay(SandboxWay::None);
  }
  bool landlock() const { return GetParam() == SandboxWay::Landlock; }
  // A row's answer in this way.
  const std::string& expected(const std::string& withNamespaces, const std::string& withLandlock) const {
    return landlock() ? withLandlock : withNamespaces;
  }

  // Starts the stand-in making `attempt`, with `fd3` as its descriptor 3 if given. Its stdin is a
  // pipe the test holds until `whileRunning` (if any) has run on what it said.
  Outcome run(const std::vector<std::string>& attempt, int fd3 = -1,
              const std::function<void(const std::string&)>& whileRunning = nullptr) {
    testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, attempt);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<ChildFd> fds = {{0, in[0]}, {1, out[1]}};
    if (fd3 >= 0) fds.push_back({3, fd3});
    std::string why;
    auto process = DecoderProcess::start(DecoderKind::Image, {}, fds, &why);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_TRUE(process) << why;
    Outcome outcome;
    char byte;
    while (::read(out[0], &byte, 1) == 1 && byte != '\n') outcome.said += byte;
    if (whileRunning) whileRunning(outcome.said);
    ::close(in[1]);
    ::close(out[0]);
    if (process) outcome.ended = process->endedHow();
    return outcome;
  }
};

struct Refusal {
  std::vector<std::string> attempt;
  std::string errorName;
  std::string withLandlock = errorName;  // without namespaces, where it differs
};

TEST_P(EscapeTest, EveryWayOutIsRefusedByTheFilter) {
  const std::string family = std::to_string(AF_INET), family6 = std::to_string(AF_INET6),
                    netlink = std::to_string(AF_NETLINK), packet = std::to_string(AF_PACKET);
  const std::vector<Refusal> table = {
      {{"fork"}, "EPERM"},
      {{"vfork"}, "EPERM"},
      {{"clone"}, "EPERM"},
      {{"clone3"}, "ENOSYS"},  // so that a C library falls back to clone, whose flags are seen
      {{"unshare-user"}, "EPERM"},
      {{"ptrace-parent"}, "EPERM"},
      {{"write", "/tmp/fill"}, "EPERM"},
      {{"write", "/fill"}, "EPERM"},
      {{"memfd"}, "EPERM"},
      {{"shmget"}, "EPERM"},
      {{"shared-memory"}, "EPERM"},
      {{"socket", family}, "EPERM"},
      {{"socket", family6}, "EPERM"},
      {{"socket", netlink}, "EPERM"},
      {{"socket", packet}, "EPERM"},
      {{"socketpair", family}, "EPERM"},
      {{"call", "bpf"}, "EPERM"},
      {{"call", "perf_event_open"}, "EPERM"},
      {{"call", "userfaultfd"}, "EPERM"},
      {{"call", "io_uring_setup"}, "EPERM"},
      {{"call", "keyctl"}, "EPERM"},
      {{"call", "add_key"}, "EPERM"},
      {{"call", "mount"}, "EPERM"},
      {{"call", "fsopen"}, "EPERM"},
      {{"call", "setns"}, "EPERM"},
      {{"call", "process_vm_readv"}, "EPERM"},
      // Watches and asynchronous I/O contexts: counts shared with the player's other programs.
      {{"call", "inotify_init"}, "EPERM"},
      {{"call", "inotify_init1"}, "EPERM"},
      {{"call", "fanotify_init"}, "EPERM"},
      {{"call", "io_setup"}, "EPERM"},
      // A mapping that grows down is a stack, which the data limit does not count.
      {{"growsdown"}, "EPERM"},
      // Nor may the one there is, the main thread's stack, grow but as it is used (within its 8 MiB).
      {{"mremap-stack"}, "EPERM"},
      // A read-only mapping is not data either: the address-space limit holds it.
      {{"huge-readonly"}, "ENOMEM"},
      // No scheduling ahead of the game, no priority above the app's, no memory locked.
      {{"sched-fifo"}, "EPERM"},
      {{"nice-below"}, "EACCES"},
      {{"mlock"}, "EPERM"},
      // No filter after the decoder program's own, which refuses it exec and any later filter: a
      // filter holds the kernel's memory, and one with a listener would answer its calls itself.
      {{"another-filter"}, "EPERM"},
      // What a namespace of its own kept out of reach, the filter refuses without one: a local
      // socket (it could reach any path or abstract name), a datagram pair (it may send to any
      // path), and any process but itself, here the test's own (with one, no such process is there).
      {{"socket", std::to_string(AF_UNIX)}, "done", "EPERM"},
      {{"socketpair", std::to_string(AF_UNIX)}, "done", "EPERM"},
      {{"signal", std::to_string(::getpid())}, "ESRCH", "EPERM"},
  };
  for (const Refusal& row : table) {
    const Outcome outcome = run(row.attempt);
    EXPECT_EQ(outcome.said, expected(row.errorName, row.withLandlock)) << row.attempt[0] << " " << (row.attempt.size() > 1 ? row.attempt[1] : "");
    EXPECT_EQ(outcome.ended, "") << row.attempt[0];
  }
}

// The layers under the filter: what a decoder could do if a call slipped through it.
// Without namespaces, Landlock's rules take the mounts' place (read-only, nothing of the player's),
// its TCP rights the empty network's (ABI 4) and its scopes the pid and network namespaces' for
// signals and abstract sockets (ABI 6). A user namespace is refused there by the system alone,
// which is why the decoders have none: that row is the namespaces' way's.
TEST_P(EscapeTest, WithoutTheFilterTheMountsAndLimitsStillHold) {
  testing::useSystemCallFilter(false);
  const int abi = detail::landlockAbi();
  std::vector<Refusal> table = {
      {{"write", "/tmp/fill"}, "EROFS", "EACCES"},
      {{"write", "/fill"}, "EROFS", "EACCES"},
      {{"growsdown"}, "ENOMEM"},  // the address-space limit, less than 1 GiB beside the rest
      {{"huge-readonly"}, "ENOMEM"},
      {{"sched-fifo"}, "EPERM"},   // RLIMIT_RTPRIO 0
      {{"nice-below"}, "EACCES"},  // RLIMIT_NICE at the app's own
      {{"mlock"}, "EPERM"},        // RLIMIT_MEMLOCK 0
  };
  if (!landlock()) table.push_back({{"unshare-user"}, "ENOSPC"});  // bubblewrap's --disable-userns
  if (!landlock() || abi >= 4) table.push_back({{"connect", "9"}, "ECONNREFUSED", "EACCES"});
  if (!landlock() || abi >= 6 || ::getuid() == 0) {
    // Its own pid namespace, or Landlock's scope; or, as root, the account with no rights.
    table.push_back({{"signal", std::to_string(::getpid())}, "ESRCH", "EPERM"});
  }
  for (const Refusal& row : table) {
    EXPECT_EQ(run(row.attempt).said, expected(row.errorName, row.withLandlock))
        << row.attempt[0] << " " << row.attempt[1 % row.attempt.size()];
  }
}

TEST_P(EscapeTest, AGivenFileCannotBeReopenedForWriting) {
  const auto path = std::filesystem::temp_directory_path() / ("brimvale-escape-fd3-" + std::to_string(::getpid()));
  const std::string contents = "the app's own";
  std::ofstream(path) << contents;
  for (const bool filter : {true, false}) {
    testing::useSystemCallFilter(filter);
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const Outcome outcome = run({"reopen-fd3"}, file);
    ::close(file);
    if (filter) {
      EXPECT_EQ(outcome.said, "EPERM");
    } else if (landlock()) {
      // Landlock's rules let it write no file, whichever way it reaches one.
      EXPECT_EQ(outcome.said, "EACCES");
    } else if (::getuid() == 0) {
      // An app run as root runs its decoders as nobody, whom the file does not let write.
      EXPECT_EQ(outcome.said, "EACCES");
    } else {
      // The reopening works, but no file may grow: the first write ends it.
      EXPECT_EQ(outcome.said, "");
      EXPECT_NE(outcome.ended.find("signal " + std::to_string(SIGXFSZ)), std::string::npos) << outcome.ended;
    }
    std::ifstream reading(path);
    const std::string now((std::istreambuf_iterator<char>(reading)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, contents) << (filter ? "with" : "without") << " the filter";
  }
  std::filesystem::remove(path);
}

TEST_P(EscapeTest, OnlyTheGivenDescriptorsReachIt) {
  // A descriptor of the test's, inheritable, that must not get through.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(run({"descriptors"}).said, "0 1 2");
  EXPECT_EQ(run({"descriptors"}, file).said, "0 1 2 3");
  ::close(file);
  ::close(stray);
}

TEST_P(EscapeTest, ReadsNoFileOfThePlayersAndConnectsNowhere) {
  // A file of the player's own, and a listening loopback port: both reachable from outside.
  const auto home = std::filesystem::path(::getenv("HOME") ? ::getenv("HOME") : "/root");
  const auto secret = home / ("brimvale-decoder-probe-" + std::to_string(::getpid()));
  std::ofstream(secret) << "the player's own";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // The same tries from here succeed, so the refusals are the sandbox's.
  const int readable = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readable, 0);
  ::close(readable);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(client);

  // Not there in its own mounts; there, but refused by Landlock's rules without them.
  EXPECT_EQ(run({"open", secret.string()}).said, expected("ENOENT", "EACCES"));
  EXPECT_EQ(run({"connect", port}).said, "EPERM");
  // Its own network namespace, where nothing listens; or Landlock's refusal of TCP (ABI 4).
  testing::useSystemCallFilter(false);
  if (!landlock() || detail::landlockAbi() >= 4) {
    EXPECT_EQ(run({"connect", port}).said, expected("ECONNREFUSED", "EACCES"));
  }
  ::close(listener);
  std::filesystem::remove(secret);
}

// A flood of threads, plain ones with small stacks or raw clones that share one stack (which no
// memory limit counts), stops at the decoder's task bound: its own threads and the sandbox's first
// process (RLIMIT_NPROC, counted in the sandbox's user namespace alone). The app meanwhile starts
// threads of its own, and does after. An app run as root runs its decoders as nobody, for whom
// the kernel checks the bound.
// Without namespaces there is no count of its own in a user namespace: the filter sends each
// thread's clone to the app's warden, which counts the decoder's threads, its main one among them
// (and as root it runs as an account of its own, whose count is its tasks alone). Without the
// filter, its cgroup bounds it where the desktop delegates one; where none is delegated nothing of
// its own does (the player's task limit and the kernel's hold): the flood then reaches the
// stand-in's cap.
TEST_P(EscapeTest, AThreadFloodStopsAtTheDecodersTaskBound) {
  const int bound = limitsFor(DecoderKind::Image).tasks;
  std::string unfiltered = std::to_string(bound - 2) + " EAGAIN", filtered = unfiltered;
  if (landlock()) {
    const DecoderCgroup cgroup = makeDecoderCgroup(DecoderKind::Image);
    if (cgroup.procs >= 0) {
      ::close(cgroup.procs);
      removeDecoderCgroup(cgroup.folder);
    }
    filtered = std::to_string(bound - 1) + " EAGAIN";
    unfiltered = ::getuid() == 0 ? filtered : cgroup.procs >= 0 ? std::to_string(bound) + " EAGAIN"
                                                                : "4000 none";
  }
  auto startOne = [] {
    bool ran = false;
    std::thread([&] { ran = true; }).join();
    return ran;
  };
  for (const bool filter : {true, false}) {
    testing::useSystemCallFilter(filter);
    for (const char* flood : {"threads", "clone-threads"}) {
      bool startedDuring = false;
      const Outcome outcome = run({flood}, -1, [&](const std::string&) { startedDuring = startOne(); });
      EXPECT_EQ(outcome.said, filter ? filtered : unfiltered) << flood << (filter ? " with" : " without") << " the filter";
      EXPECT_EQ(outcome.ended, "") << flood;
      EXPECT_TRUE(startedDuring) << flood;
    }
  }
  EXPECT_TRUE(startOne());
}

// What a decoder is refused costs the app a bounded amount however it calls: each call is said
// once a run (every number without a name as one), and a decoder refused many kinds of call, or
// one call over and over, is ended with one line. (A behaving decoder that meets a refused call
// goes on: the rows above.)
TEST_P(EscapeTest, ADecoderRefusedCallAfterCallIsEndedAtALittleCostToTheApp) {
  if (!landlock()) GTEST_SKIP() << "the namespaces' filter refuses without the app";
  std::mutex linesMutex;
  std::vector<std::string> lines;  // the first few
  int said = 0;
  foundation::log::setSink([&](std::string_view text, bool) {
    if (!text.starts_with("brimvale: a media decoder ")) return;  // the way's own line, on a first start
    std::lock_guard lock(linesMutex);
    if (++said <= 10) lines.emplace_back(text);
  });
  const struct {
    const char* what;
    std::string calls;  // FIRST:COUNT:STEP:ARG
  } cases[] = {
      {"1,000,000 numbers without a name", "1000:1000000:1:0"},
      {"one call over and over", std::to_string(SYS_getpgid) + ":1000000:0:0"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(linesMutex);
      lines.clear();
      said = 0;
    }
    brimvale::testing::PeakMemory peak;
    const Outcome outcome = run({"calls", c.calls});
    EXPECT_EQ(outcome.said, "") << c.what;
    EXPECT_EQ(outcome.ended, "it was ended") << c.what;
    // A record of each refusal would grow by tens of MiB; what the run itself costs (an address
    // sanitizer's quarantine of freed memory among it) is a few.
    if (const auto growth = peak.growth()) {
      EXPECT_LT(*growth, 16u << 20) << c.what;
    }
    std::lock_guard lock(linesMutex);
    EXPECT_LE(said, 2) << c.what << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.rfind("brimvale: a media decoder made more than ", 0) == 0 &&
                                     line.ends_with(": ended");
                            }),
              1)
        << c.what << ": " << ::testing::PrintToString(lines);
  }
  foundation::log::setSink(nullptr);
}

// A thread's clone the warden lets through but the kernel fails (CLONE_THREAD without the signal
// handlers it needs: EINVAL) costs the warden one answer and waits for nothing; the decoder's
// bound of threads is whole after it.
TEST_P(EscapeTest, ClonesTheKernelFailsCostTheWardenAnAnswerEach) {
  if (!landlock()) GTEST_SKIP() << "the namespaces' filter counts no threads";
  const int bound = limitsFor(DecoderKind::Image).tasks;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = run({"calls", std::to_string(SYS_clone) + ":1000:0:" + std::to_string(CLONE_THREAD)});
  EXPECT_EQ(outcome.said, std::to_string(bound - 1) + " EAGAIN");
  EXPECT_EQ(outcome.ended, "");
  // Far below a wait of 20 ms after each for its thread to show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The host's X server, by its abstract socket name: reachable from the test, not from the
// sandbox's own network namespace, and the filter lets the connect be tried.
TEST_P(EscapeTest, TheXServerIsOutOfReachByItsAbstractName) {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') GTEST_SKIP() << "no local X server (run under xvfb-run)";
  const std::string number(display + 1, std::strcspn(display + 1, "."));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + number;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  ::close(fd);
  // Its own network namespace; or, without one, no socket of its own at all.
  EXPECT_EQ(run({"connect-x", number}).said, expected("ECONNREFUSED", "EPERM"));
  if (landlock() && detail::landlockAbi() >= 6) {
    // Landlock's scope holds it even past the filter.
    testing::useSystemCallFilter(false);
    EXPECT_EQ(run({"connect-x", number}).said, "EPERM");
  }
}

// A call through another table than the filter's is no call it judged: the filter ends the
// decoder (a bad-architecture call).
TEST_P(EscapeTest, ACallThroughTheX32TableEndsTheDecoder) {
  const Outcome outcome = run({"x32"});
  EXPECT_EQ(outcome.said, "");
  EXPECT_EQ(outcome.ended, "it stopped (out of memory or a fault: signal " + std::to_string(SIGSYS) + ")");
}

// The first line of `path`, or "" when it cannot be read.
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// `root` and every process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // each process's parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = firstLine(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    parents.emplace_back(std::stoi(name), std::atoi(stat.c_str() + close + 4));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[at]) tree.push_back(pid);
    }
  }
  return tree;
}

// When memory runs out the kernel ends a decoder first: every process of its sandbox (bubblewrap's
// and the decoder's) has the highest oom_score_adj, as seen from the app and from inside, and the
// app keeps its own.
TEST_P(EscapeTest, TheKernelEndsADecoderFirstWhenMemoryRunsOut) {
  const std::string own = firstLine("/proc/self/oom_score_adj");
  ASSERT_NE(own, "1000") << "the test runs at the highest score already";
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"oom-score"});
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string why;
  auto process = DecoderProcess::start(DecoderKind::Image, {}, {{0, in[0]}, {1, out[1]}}, &why);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(process) << why;
  std::string inside;
  char byte;
  while (::read(out[0], &byte, 1) == 1 && byte != '\n') inside += byte;
  // Without namespaces it has no /proc to read (Landlock's rules): the app's view below holds.
  EXPECT_EQ(inside, expected("1000", "EACCES")) << "as the sandbox's /proc shows it";
  // It waits for its stdin to end meanwhile: the outer bubblewrap, its own, and the decoder.
  const std::vector<pid_t> tree = processTree(process->pid());
  bool decoderSeen = false;
  for (const pid_t pid : tree) {
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid);
    EXPECT_EQ(firstLine(folder / "oom_score_adj"), "1000") << firstLine(folder / "comm");
    std::ifstream file(folder / "cmdline");
    const std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    decoderSeen = decoderSeen || (command.find("oom-score") != std::string::npos && firstLine(folder / "comm") != "bwrap");
  }
  // The outer bubblewrap, its own, and the decoder; or the decoder alone.
  EXPECT_GE(tree.size(), landlock() ? 1u : 3u);
  EXPECT_TRUE(decoderSeen || landlock()) << "the decoder runs below the outer bubblewrap";
  EXPECT_EQ(firstLine("/proc/self/oom_score_adj"), own) << "the app's own score is untouched";
  ::close(in[1]);
  ::close(out[0]);
  EXPECT_EQ(process->endedHow(), "");
}

// The Landlock way's ruleset, kept open by the app, is applied whatever number a given descriptor
// takes: one given its very number does not take its place.
TEST(DecoderSandbox, ADescriptorGivenTheRulesetsNumberLeavesTheRulesetApplied) {
  if (detail::landlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  std::string why;
  const std::string program = decoderProgram(&why);
  ASSERT_FALSE(program.empty()) << why;
  testing::useSandboxWay(SandboxWay::Landlock);
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"fork"});
  const int ruleset = detail::landlockRulesetFor(program, BRIMVALE_ESCAPE_DECODER, detail::kAlternatives, &why);
  ASSERT_GE(ruleset, 0) << why;
  ASSERT_GT(ruleset, 1);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto process = DecoderProcess::start(DecoderKind::Image, {}, {{0, nothing}, {1, out[1]}, {ruleset, nothing}}, &why);
  ::close(out[1]);
  ::close(nothing);
  testing::useStandInDecoder("");
  testing::useSandboxWay(SandboxWay::None);
  ASSERT_TRUE(process) << why;
  std::string said;
  char byte;
  while (::read(out[0], &byte, 1) == 1 && byte != '\n') said += byte;
  ::close(out[0]);
  EXPECT_NE(said, "done") << "it could fork: no filter or rules applied";
  EXPECT_FALSE(said.empty());
  process->endedHow();
}

// The app of NoSandboxOutlivesTheApp, a program of its own (the case run again with kAppVariable
// set to what its stand-in waits by): starts the stand-in, says the sandbox's pid and the stand-in's
// first line after kSandboxRuns, and waits for its end.
constexpr const char* kAppVariable = "BRIMVALE_TEST_APP_WITH_A_SANDBOX";
constexpr const char* kSandboxRuns = "sandbox ";

// What marks the stand-ins of a test process's apps.
std::string orphanMark(pid_t test, const std::string& waits) {
  return "brimvale-orphan-" + std::to_string(test) + "-" + waits;
}

void appWithASandbox(const std::string& waits) {
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {waits, orphanMark(::getppid(), waits)});
  int ran[2];
  // Its stdin is /dev/null, not the test's; its stdout a pipe of the app's own.
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0 || ::pipe2(ran, O_CLOEXEC) != 0) std::_Exit(2);
  std::string why;
  auto process = DecoderProcess::start(DecoderKind::Image, {}, {{0, nothing}, {1, ran[1]}}, &why);
  ::close(ran[1]);
  if (!process) {
    std::cout << "no sandbox: " << why << std::endl;
    std::_Exit(3);
  }
  std::string line;
  char byte;
  while (::read(ran[0], &byte, 1) == 1 && byte != '\n') line += byte;
  std::cout << kSandboxRuns << process->pid() << " " << line << std::endl;
  for (;;) ::pause();
}

// A decoder's sandbox ends with the app, even one the app did not end itself: an app process
// starts a stand-in that waits for ever, and is killed once it runs. A stand-in that first tries to
// clear its death signal is gone within a second all the same, and so is one whose second thread
// tries to run a program beneath /usr (which would take the process's pid without the death
// signal its first thread has). (Apps that end while the sandbox is still being made:
// DecoderLifetimeTest.cpp.)
TEST_P(EscapeTest, NoSandboxOutlivesTheApp) {
  if (const char* waits = brimvale::testing::casePart(kAppVariable)) return appWithASandbox(waits);
  struct Waits {
    const char* what;
    std::string withNamespaces, withLandlock;  // its first line
  };
  // Without namespaces the filter refuses clearing the death signal; with them the outer
  // bubblewrap's end ends it anyway. In either way no program runs once the decoder's does.
  for (const Waits& row : {Waits{"pause", "running", "running"}, Waits{"clear-death-signal", "done", "EPERM"},
                           Waits{"exec-in-thread", "EPERM", "EPERM"}}) {
    const char* waits = row.what;
    SCOPED_TRACE(waits);
    const std::string mark = orphanMark(::getpid(), waits);
    brimvale::testing::CaseProgram app(brimvale::testing::CaseProgram::Environment{{kAppVariable, waits}});
    const auto said = app.lineAfter(kSandboxRuns, std::chrono::seconds(120));
    ASSERT_TRUE(said) << app.said();
    pid_t sandbox = 0;
    char line[17] = {};
    ASSERT_EQ(std::sscanf(said->c_str(), "%d %16s", &sandbox, line), 2) << *said;
    ASSERT_GT(sandbox, 0);
    EXPECT_STREQ(line, expected(row.withNamespaces, row.withLandlock).c_str());
    ::kill(app.pid(), SIGKILL);
    ASSERT_EQ(app.wait(std::chrono::seconds(60)), -SIGKILL);
    // Gone, or a zombie waiting for a reaper of its own, and nothing left running with the mark.
    auto running = [&] {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "cmdline");
        std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (command.find(mark) != std::string::npos) {
          std::ifstream stat(entry.path() / "stat");
          std::string line;
          std::getline(stat, line);
          const auto close = line.rfind(')');
          if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (running() && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
    EXPECT_FALSE(running()) << "a sandbox of the app's still runs a second after it was killed";
  }
}

// What a decoder without namespaces could otherwise do to the player's own files and processes,
// as the same account: a file (mode 600, two attributes of its own) and a process of the test's,
// which notes each signal it gets. Each try is one call alone, in a stand-in of its own (on a
// fresh descriptor where it takes one), so that any one call let through fails its row. Each
// fails, and after each the file's mode, times (which any change of its owner moves too) and
// attributes, and the process's limits, priority, scheduling, CPUs and I/O class are as they
// were, and it got no signal. The filter refuses them all, whatever Landlock the kernel has; the
// namespaces' way finds neither the path nor the process. Without namespaces the refusal is said
// once on the console, naming the call.
struct ProcessState {
  std::string limits;
  int nice = 0, policy = 0, ioClass = 0;
  std::string cpus;
  bool operator==(const ProcessState&) const = default;
};

ProcessState stateOf(pid_t pid) {
  ProcessState state;
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  state.limits.assign(std::istreambuf_iterator<char>(limits), std::istreambuf_iterator<char>());
  errno = 0;
  state.nice = ::getpriority(PRIO_PROCESS, id_t(pid));
  state.policy = ::sched_getscheduler(pid);
  constexpr int kWhoProcess = 1;
  state.ioClass = int(::syscall(SYS_ioprio_get, kWhoProcess, pid));
  cpu_set_t cpus;
  if (::sched_getaffinity(pid, sizeof cpus, &cpus) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) state.cpus += CPU_ISSET(cpu, &cpus) ? '1' : '0';
  }
  return state;
}

struct FileState {
  mode_t mode = 0;
  timespec changed{}, modified{};
  std::string attributes;
  bool operator==(const FileState& other) const {
    return mode == other.mode && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec && attributes == other.attributes;
  }
};

FileState stateOf(const std::filesystem::path& path) {
  FileState state;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    state.mode = status.st_mode;
    state.changed = status.st_ctim;
    state.modified = status.st_mtim;
  }
  char names[256] = {};
  const ssize_t length = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length; at += ssize_t(std::strlen(names + at)) + 1) {
    char value[64] = {};
    const ssize_t got = ::getxattr(path.c_str(), names + at, value, sizeof value);
    state.attributes += std::string(names + at) + "=" + std::string(value, std::size_t(std::max<ssize_t>(got, 0))) + ";";
  }
  return state;
}

int signalsNoted = -1;  // the process's pipe for the signals it gets

TEST_P(EscapeTest, NoFileNorProcessOfThePlayersIsTouched) {
  const auto path = std::filesystem::temp_directory_path() / ("brimvale-player-file-" + std::to_string(::getpid()));
  std::ofstream(path) << "the player's own";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "user.first", "1", 1, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::setxattr(path.c_str(), "user.second", "2", 1, 0), 0);
  int noted[2];
  ASSERT_EQ(::pipe2(noted, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    signalsNoted = noted[1];
    struct sigaction note {};
    note.sa_handler = [](int signal) {
      const char byte = char(signal);
      (void)!::write(signalsNoted, &byte, 1);
    };
    for (const int signal : {SIGIO, SIGURG, SIGUSR1}) ::sigaction(signal, &note, nullptr);
    for (;;) ::pause();
  }
  ASSERT_GT(other, 0);
  ::close(noted[1]);
  ::fcntl(noted[0], F_SETFL, O_NONBLOCK);
  const std::string pid = std::to_string(other), file = path.string();
  const ProcessState processBefore = stateOf(other);
  const FileState fileBefore = stateOf(path);
  ASSERT_EQ(fileBefore.attributes, "user.first=1;user.second=2;");
  struct Try {
    std::string what, target, withNamespaces;
    // Without namespaces it is given a fresh descriptor of the file (with them the app's
    // descriptors are not the player's files, and the path is not there to open).
    bool byDescriptor = false;
  };
  std::vector<Try> table = {
      {"chmod", file, "ENOENT"},
      {"fchmodat", file, "ENOENT"},
      {"fchownat", file, "ENOENT"},
      {"utimensat", file, "ENOENT"},
      {"utimensat-nofollow", file, "ENOENT"},
      {"setxattr", file, "ENOENT"},
      {"lsetxattr", file, "ENOENT"},
      {"removexattr", file, "ENOENT"},
      {"lremovexattr", file, "ENOENT"},
      {"getxattr", file, "ENOENT"},
      {"lgetxattr", file, "ENOENT"},
      {"listxattr", file, "ENOENT"},
      {"llistxattr", file, "ENOENT"},
      {"fchmod", file, "ENOENT", true},
      {"fchown", file, "ENOENT", true},
      {"utimensat-fd", file, "ENOENT", true},
      {"fsetxattr", file, "ENOENT", true},
      {"fremovexattr", file, "ENOENT", true},
      {"fgetxattr", file, "ENOENT", true},
      {"flistxattr", file, "ENOENT", true},
      {"prlimit", pid, "ESRCH"},
      {"setpriority", pid, "ESRCH"},
      // Its own account's processes only, in its own pid namespace: itself.
      {"setpriority-user", std::to_string(::getuid()), "done"},
      {"sched-setaffinity", pid, "ESRCH"},
      {"sched-idle", pid, "ESRCH"},
      {"sched-setparam", pid, "ESRCH"},
      {"sched-setattr", pid, "ESRCH"},
      {"ioprio-set", pid, "ESRCH"},
      {"migrate-pages", pid, "ESRCH"},
      {"move-pages", pid, "ESRCH"},
      {"kcmp", pid, "ESRCH"},
      {"get-robust-list", pid, "ESRCH"},
      // Each call of a descriptor's way to signal a process alone: with namespaces there is no
      // owner to name, and the rest names none.
      {"fsetown", pid, "ESRCH"},
      {"fsetown-ex", pid, "ESRCH"},
      {"fiosetown", pid, "ESRCH"},
      {"siocspgrp", pid, "ESRCH"},
      {"fsetsig", pid, "done"},
      {"fasync", pid, "done"},
      {"fioasync", pid, "done"},
      // Every process it may signal: in its own pid namespace, none but itself and the first.
      {"kill-all", pid, "ESRCH"},
  };
#if defined(SYS_chown) && defined(SYS_lchown) && defined(SYS_utime) && defined(SYS_utimes) && defined(SYS_futimesat)
  // The older calls some architectures lack.
  for (const char* what : {"chown", "lchown", "utime", "utimes", "futimesat"}) table.push_back({what, file, "ENOENT"});
#endif
  std::vector<std::string> lines;
  std::mutex linesMutex;
  foundation::log::setSink([&](std::string_view text, bool) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(text);
  });
  // Landlock's rules as an older kernel makes them (ABI 1, and 4 with TCP), and as this one does.
  const std::vector<int> caps = landlock() ? std::vector<int>{1, 4, 0} : std::vector<int>{0};
  for (const int cap : caps) {
    testing::capLandlockAbi(cap);
    for (const Try& row : table) {
      const std::string at = row.what + (cap ? " at Landlock ABI " + std::to_string(cap) : "");
      const int given = row.byDescriptor && landlock() ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      EXPECT_EQ(run({row.what, row.target}, given).said, expected(row.withNamespaces, "EPERM")) << at;
      if (given >= 0) ::close(given);
      EXPECT_TRUE(stateOf(other) == processBefore) << at;
      EXPECT_TRUE(stateOf(path) == fileBefore) << at;
      char signal;
      EXPECT_EQ(::read(noted[0], &signal, 1), -1) << at << ": it got signal " << int(signal);
      EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << at << ": the process ended";
    }
  }
  testing::capLandlockAbi(0);
  foundation::log::setSink(nullptr);
  if (landlock()) {
    const std::string line = "brimvale: a media decoder called kcmp, which its sandbox does not allow: refused";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << "said once per run";
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(noted[0]);
  std::filesystem::remove(path);
}

// A call name this libseccomp does not know stops the filter's build: no filter, so no decoder.
TEST(DecoderFilter, ACallNameTheLibraryDoesNotKnowStopsTheBuild) {
  std::string why;
  EXPECT_FALSE(detail::makeSystemCallFilter({}, &why).empty()) << why;
  EXPECT_TRUE(detail::makeSystemCallFilter({"no_such_call_anywhere"}, &why).empty());
  EXPECT_EQ(why, "the decoder's system-call filter names a call this libseccomp does not know: no_such_call_anywhere");
}

// Landlock's allow-list leaves out a name this libseccomp does not know (a call newer than it),
// which the list then refuses as any other it lacks: it builds with every libseccomp players have.
TEST(DecoderFilter, AnAllowedNameTheLibraryDoesNotKnowIsLeftOut) {
  std::string why;
  const std::string list = detail::makeAllowListFilter({}, &why);
  ASSERT_FALSE(list.empty()) << why;
  EXPECT_EQ(detail::makeAllowListFilter({"no_such_call_anywhere"}, &why), list) << why;
}

// A kernel without close_range would let the app's other descriptors through: nothing starts. In
// a program of its own (the case run again with kNoCloseRangeVariable set), since such a kernel
// cannot be undone: one that answers ENOSYS.
constexpr const char* kNoCloseRangeVariable = "BRIMVALE_TEST_NO_CLOSE_RANGE";
constexpr const char* kStartAnswer = "the start: ";

TEST_P(EscapeTest, NoDecoderStartsWhenTheAppsOtherDescriptorsCannotBeClosed) {
  testing::useStandInDecoder(BRIMVALE_ESCAPE_DECODER, {"descriptors"});
  if (brimvale::testing::casePart(kNoCloseRangeVariable)) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter || seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name("close_range"), 0) != 0 ||
        seccomp_load(filter) != 0) {
      std::_Exit(2);
    }
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) std::_Exit(3);
    std::string why;
    const bool started = DecoderProcess::start(DecoderKind::Image, {}, {{1, said[1]}}, &why) != nullptr;
    std::cout << kStartAnswer << (started ? "started" : why) << std::endl;
    return;
  }
  brimvale::testing::CaseProgram program(brimvale::testing::CaseProgram::Environment{{kNoCloseRangeVariable, "1"}});
  const auto answer = program.lineAfter(kStartAnswer, std::chrono::seconds(120));
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.said();
  ASSERT_TRUE(answer) << program.said();
  EXPECT_EQ(*answer,
            "cannot start the media decoder: the app's other descriptors could not be kept from it (close_range): " +
                std::string(std::strerror(ENOSYS)));
}

std::optional<std::uint64_t> availableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib << 10;
  }
  return std::nullopt;
}

TEST_P(EscapeTest, HoldsNoMoreOfTheMachinesMemoryThanItsLimit) {
  const std::uint64_t limit = limitsFor(DecoderKind::Image).dataBytes;
  const auto available = availableBytes();
  ASSERT_TRUE(available);
  // It tries 1 GiB by each way its limit does not count (any one that got through would show), and
  // the rest of the machine may move meanwhile: tests and compilers run beside this one, and one of
  // them may take a GiB in the same seconds. So the least of up to three tries is judged: a way
  // through holds its GiB every time.
  if (*available < 4ull << 30) GTEST_SKIP() << "less than 4 GiB available";
  constexpr std::uint64_t kOthers = 768ull << 20;
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  std::string tries;
  for (int attempt = 0; attempt < 3 && least > limit + kOthers; ++attempt) {
    const auto before = availableBytes();
    ASSERT_TRUE(before);
    std::uint64_t lowered = 0;
    const Outcome outcome = run({"hold"}, -1, [&](const std::string& said) {
      const auto during = availableBytes();
      ASSERT_TRUE(during) << said;
      lowered = *before > *during ? *before - *during : 0;
    });
    EXPECT_EQ(outcome.said.rfind("shared-memory EPERM, memfd EPERM, shmget EPERM, tmp EPERM, private ", 0), 0u) << outcome.said;
    // Its heap stopped at the limit (less its libraries and the first MiB refused).
    const auto at = outcome.said.find("private ");
    const std::uint64_t mib = at == std::string::npos ? 0 : std::strtoull(outcome.said.c_str() + at + 8, nullptr, 10);
    EXPECT_LE(mib << 20, limit);
    EXPECT_GE(mib << 20, limit / 2);
    least = std::min(least, lowered);
    tries += " " + std::to_string(lowered >> 20) + " MiB";
  }
  EXPECT_LE(least, limit + kOthers) << "the machine's available memory fell by" << tries;
}

INSTANTIATE_TEST_SUITE_P(Ways, EscapeTest, ::testing::Values(SandboxWay::Namespaces, SandboxWay::Landlock),
                         [](const ::testing::TestParamInfo<SandboxWay>& info) {
                           return info.param == SandboxWay::Namespaces ? std::string("Namespaces") : std::string("Landlock");
                         });

// The way this system's decoders are sandboxed is found once, by trials, and said in one line; the
// run says which it should be where it knows (tests/platform/mediadecoder/as-player).
TEST(DecoderSandbox, TheWayFoundIsSaidInOneLine) {
  const DecoderSandboxFacts& facts = decoderSandbox();
  if (const auto expectedWay = testsupport::expectedDecoderSandbox()) {
    EXPECT_EQ(facts.way, *expectedWay) << facts.line;
  }
  switch (facts.way) {
    case SandboxWay::Namespaces:
      EXPECT_EQ(facts.line,
                "brimvale: media decoders run in namespaces of their own (bubblewrap), held by their system-call filter and "
                "their limits");
      break;
    case SandboxWay::Landlock:
      EXPECT_EQ(facts.line.rfind("brimvale: media decoders run without namespaces of their own (", 0), 0u) << facts.line;
      EXPECT_NE(facts.line.find("): held by their system-call filter, Landlock (ABI " + std::to_string(facts.landlockAbi) +
                                ") and their limits"),
                std::string::npos)
          << facts.line;
      EXPECT_FALSE(facts.namespacesWhy.empty());
      break;
    case SandboxWay::None: ADD_FAILURE() << facts.line; break;
  }
  if (std::getenv("BRIMVALE_TEST_DECODER_MAPS")) {
    EXPECT_NE(facts.namespacesWhy.find("user namespaces are restricted by the system"), std::string::npos) << facts.namespacesWhy;
  }
}

// Each cause a player's system may have names itself and the remedy that fits it, in the line.
TEST(DecoderSandbox, ALineNamesTheCauseAndTheRemedyThatFitsIt) {
  detail::SystemSettings plain;
  plain.maxUserNamespaces = 15000;
  const auto with = [&](auto change) {
    detail::SystemSettings settings = plain;
    change(settings);
    return settings;
  };
  const std::string appArmor = "user namespaces allowed for this app (its AppArmor profile, see the README)";
  const std::string container = "a container whose options let the app make namespaces";
  const auto confined = [&](detail::Confinement confinement, int landlockError = 0) {
    return with([&](auto& s) {
      s.filtered = true;
      s.confinement = confinement;
      s.apparmorRestricts = 1;  // an Ubuntu host's, which such a filter refuses before
      s.landlockError = landlockError;
    });
  };
  struct Row {
    std::string why;
    std::string cause;
    std::string remedy;
  };
  const std::vector<Row> table = {
      {detail::bubblewrapMissing(), "bubblewrap (/usr/bin/bwrap) is missing", "bubblewrap installed (its package)"},
      {detail::bubblewrapFailedBecause("bwrap: Unknown option --new-thing\n"), "bubblewrap is too old", "a newer bubblewrap"},
      {detail::namespacesRefusedBecause(false, ENOSPC, with([](auto& s) { s.maxUserNamespaces = 0; })),
       "user namespaces are turned off by the system (user.max_user_namespaces = 0)", "user.max_user_namespaces set above 0 (sysctl)"},
      {detail::namespacesRefusedBecause(false, ENOSPC, plain), "user namespaces are used up (user.max_user_namespaces = 15000)",
       "user.max_user_namespaces set higher (sysctl)"},
      {detail::namespacesRefusedBecause(false, EPERM, with([](auto& s) { s.unprivilegedClone = 0; })),
       "user namespaces are turned off for ordinary accounts (kernel.unprivileged_userns_clone = 0)",
       "kernel.unprivileged_userns_clone set to 1 (sysctl)"},
      {detail::namespacesRefusedBecause(true, EPERM, with([](auto& s) { s.apparmorRestricts = 1; })),
       "user namespaces are restricted by the system's AppArmor (kernel.apparmor_restrict_unprivileged_userns = 1)", appArmor},
      {detail::namespacesRefusedBecause(true, EPERM, plain), "user namespaces are restricted by the system", appArmor},
      {detail::namespacesRefusedBecause(false, EPERM, with([](auto& s) { s.root = true; })), "the app, run as root, is refused a pid namespace",
       container},
      {detail::namespacesRefusedBecause(false, EPERM, with([](auto& s) { s.filtered = true; })),
       "user namespaces are refused to the app by the system-call filter it runs under (a container's)", container},
      {detail::namespacesRefusedBecause(false, EPERM, confined(detail::Confinement::Container)),
       "user namespaces are refused to the app by the system-call filter it runs under (a container's)", container},
      {detail::namespacesRefusedBecause(false, EPERM, confined(detail::Confinement::Flatpak)),
       "user namespaces are refused to the app by the system-call filter it runs under (Flatpak's)", "the app run outside Flatpak"},
      {detail::namespacesRefusedBecause(false, EACCES, confined(detail::Confinement::Snap)),
       "user namespaces are refused to the app by the system-call filter it runs under (Snap's)", "the app run outside Snap"},
      // The clone of the decoder's namespaces, refused by a security module.
      {detail::spawnFailedBecause(SandboxWay::Namespaces, EACCES, plain),
       "user namespaces are refused by a security module of the system", "user namespaces allowed for this app by the system's security policy"},
      // As root, bubblewrap makes its user namespace as the decoder's ordinary account: the settings
      // that refuse one to an ordinary account are its cause, not a container.
      {detail::bubblewrapFailedBecause("bwrap: No permissions to creating new namespace, likely because the kernel does not allow "
                                       "non-privileged user namespaces.\n",
                                       with([](auto& s) {
                                         s.root = true;
                                         s.unprivilegedClone = 0;
                                       })),
       "user namespaces are turned off for ordinary accounts (kernel.unprivileged_userns_clone = 0)",
       "kernel.unprivileged_userns_clone set to 1 (sysctl)"},
      {detail::bubblewrapFailedBecause("bwrap: Creating new namespace failed: No space left on device\n", with([](auto& s) {
                                         s.root = true;
                                         s.maxUserNamespaces = 0;
                                       })),
       "user namespaces are turned off by the system (user.max_user_namespaces = 0)", "user.max_user_namespaces set above 0 (sysctl)"},
      {detail::bubblewrapFailedBecause("bwrap: Can't mount proc on /newroot/proc: Operation not permitted\n"),
       "bubblewrap could not make the sandbox", ""},
      {detail::landlockMissingBecause(with([](auto& s) {
         s.filtered = true;
         s.landlockError = ENOSYS;
       })),
       "Landlock is refused to the app by the system-call filter it runs under (a container's)",
       "a container whose options let the app use Landlock"},
      {detail::landlockMissingBecause(with([](auto& s) {
         s.kernelHasLandlock = 1;
         s.landlockError = EPERM;
       })),
       "Landlock is refused to the app", "a container whose options let the app use Landlock"},
      {detail::landlockMissingBecause(confined(detail::Confinement::Flatpak, ENOSYS)),
       "Landlock is refused to the app by the system-call filter it runs under (Flatpak's)", "the app run outside Flatpak"},
      // A kernel without Landlock, under a container's filter: the kernel is the cause.
      {detail::landlockMissingBecause(with([](auto& s) {
         s.filtered = true;
         s.confinement = detail::Confinement::Container;
         s.kernelHasLandlock = 0;
         s.landlockError = ENOSYS;
       })),
       "Landlock is missing", "a kernel with Landlock (Linux 5.13 or later, with Landlock enabled)"},
      {detail::landlockMissingBecause(with([](auto& s) { s.landlockError = ENOSYS; })), "Landlock is missing",
       "a kernel with Landlock (Linux 5.13 or later, with Landlock enabled)"},
  };
  for (const Row& row : table) {
    EXPECT_EQ(row.why.rfind(row.cause, 0), 0u) << row.why;
    EXPECT_EQ(detail::remedyFor(row.why), row.remedy) << row.why;
    // Its line: the way without namespaces names the remedy that would give them back, and no other.
    DecoderSandboxFacts facts;
    facts.way = SandboxWay::Landlock;
    facts.landlockAbi = 6;
    facts.namespacesWhy = row.why;
    facts.namespacesRemedy = detail::remedyFor(row.why);
    const std::string line = detail::sandboxLine(facts);
    EXPECT_EQ(line, "brimvale: media decoders run without namespaces of their own (" + row.why +
                        "): held by their system-call filter, Landlock (ABI 6) and their limits" +
                        (row.remedy.empty() ? "" : "; " + row.remedy + " would give them their own"));
    // A line that says how they are sandboxed never says they cannot be.
    EXPECT_EQ(line.find("sandboxed"), std::string::npos) << line;
    if (row.remedy != appArmor) {
      EXPECT_EQ(line.find("AppArmor profile"), std::string::npos) << line;
    }
  }
  // No sandbox at all: both causes, both remedies, and that the app tries again.
  DecoderSandboxFacts none;
  none.namespacesWhy = table[2].why;
  none.namespacesRemedy = table[2].remedy;
  none.landlockWhy = table.back().why;
  none.landlockRemedy = table.back().remedy;
  EXPECT_EQ(detail::sandboxLine(none),
            "brimvale: media decoders cannot be sandboxed, so ad pictures and clips will not decode: user namespaces are turned "
            "off by the system (user.max_user_namespaces = 0); and Landlock is missing (a Linux 5.13 or later kernel with "
            "Landlock enabled has it). user.max_user_namespaces set above 0 (sysctl) or a kernel with Landlock (Linux 5.13 or "
            "later, with Landlock enabled) would let them decode. The app tries again at the first picture or clip a minute "
            "from now");
  // What bubblewrap said comes in one printable line.
  const std::string said = detail::bubblewrapFailedBecause("bwrap: odd\x1b[2J\nsecond line\n");
  EXPECT_EQ(said, "bubblewrap could not make the sandbox (it said: bwrap: odd" + foundation::text::escapedForConsole("\x1b") +
                      "[2J; second line)");
}

// A failure whose cause may pass is tried again; one whose cause stays is not.
TEST(DecoderSandbox, ATrialThatMayPassIsTriedAgainBeforeAWeakerWay) {
  for (const auto& [why, passes] : std::vector<std::pair<std::string, bool>>{
           {"its trial could not start: " + std::string(std::strerror(EAGAIN)), true},
           {"a trial decoder it could not be made: " + std::string(std::strerror(EMFILE)), true},
           {std::string(std::strerror(ENFILE)), true},
           {std::string(std::strerror(ENOMEM)), true},
           {"a trial decoder it was ended ( its trial did not end within 20 s)", true},
           {"user namespaces are refused by the system: " + std::string(std::strerror(EPERM)), false},
           {"Landlock is missing (a Linux 5.13 or later kernel with Landlock enabled has it)", false},
       }) {
    EXPECT_EQ(detail::mayPass(why), passes) << why;
  }
  const SandboxWay usual = decoderSandbox().way;
  // Two trials in a row short of tasks: the third finds the way this system has.
  testing::findDecoderSandboxAgain();
  testing::failNextTrials(2, EAGAIN);
  EXPECT_EQ(decoderSandbox().way, usual) << decoderSandbox().line;
  testing::failNextTrials(0, 0);
}

// A run that found no sandbox finds it again after a while; the main thread never waits for that.
TEST(DecoderSandbox, NoSandboxIsFoundAgainLater) {
  const SandboxWay usual = decoderSandbox().way;
  testing::findDecoderSandboxAgain();
  testing::failNextTrials(1000, EPERM);
  const DecoderSandboxFacts& none = decoderSandbox();
  ASSERT_EQ(none.way, SandboxWay::None);
  EXPECT_NE(none.line.find("The app tries again at the first picture or clip a minute from now"), std::string::npos) << none.line;
  testing::failNextTrials(0, 0);
  // Within the minute, the answer stands.
  std::string why;
  EXPECT_EQ(DecoderProcess::start(DecoderKind::Image, {}, {}, &why), nullptr);
  EXPECT_EQ(why.rfind("cannot start the media decoder: no sandbox can be made for it", 0), 0u) << why;
  testing::useRefindAfter(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Off the main thread, the next asker finds it again.
  SandboxWay found = SandboxWay::None;
  std::thread([&] { found = decoderSandbox().way; }).join();
  EXPECT_EQ(found, usual);
  // On the main thread, the stale answer comes at once, and a thread finds it again.
  testing::findDecoderSandboxAgain();
  testing::failNextTrials(1000, EPERM);
  std::thread([] { decoderSandbox(); }).join();
  testing::failNextTrials(0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(decoderSandbox().way, SandboxWay::None);
  EXPECT_TRUE(::brimvale::testing::waitFor([&] { return decoderSandboxIfKnown()->way == usual; }, std::chrono::seconds(60)));
  testing::useRefindAfter(std::chrono::milliseconds(0));
}

// A way that lets a clip's decoder start but not decode a clip (here: its plugins lack the clip's
// decoder) is not taken, and the line says so.
TEST(DecoderSandbox, AWayWhoseClipDecoderCannotDecodeIsNotTaken) {
  const SandboxWay usual = decoderSandbox().way;
  testing::trialClipWithout({"vp8dec"});
  testing::findDecoderSandboxAgain();
  const DecoderSandboxFacts facts = decoderSandbox();
  testing::trialClipWithout({});
  EXPECT_EQ(facts.way, SandboxWay::None) << facts.line;
  constexpr const char* kCannot = "a trial decoder could not decode a short clip (it said: ";
  // A way this system refuses before any decoder starts says so still.
  if (usual == SandboxWay::Namespaces) {
    EXPECT_EQ(facts.namespacesWhy.rfind(kCannot, 0), 0u) << facts.namespacesWhy;
  }
  if (detail::landlockAbi() > 0) {
    EXPECT_EQ(facts.landlockWhy.rfind(kCannot, 0), 0u) << facts.landlockWhy;
  }
  testing::findDecoderSandboxAgain();
  EXPECT_EQ(decoderSandbox().way, usual) << decoderSandbox().line;
}

// A machine without a package the clip decoders load (here: the libav plugin hidden from the
// decoders and from the app's look at the machine) keeps its sandbox: a picture decodes in it, and
// each clip fails with a line that names what is missing and its package.
TEST(DecoderSandbox, AMachineWithoutAClipPluginKeepsItsSandboxForPictures) {
  const SandboxWay usual = decoderSandbox().way;
  if (usual == SandboxWay::None) GTEST_SKIP() << "no sandbox here: " << decoderSandbox().line;
  // Undone however the case ends, for the cases after it in this process.
  struct Hidden {
    Hidden() {
      testing::useVideoSpares(false);  // a spare started before would play the clip
      testing::hidePluginFiles({"libav"});
    }
    ~Hidden() {
      testing::hidePluginFiles({});
      testing::findDecoderSandboxAgain();
      testing::useVideoSpares(true);
    }
  };
  std::optional<Hidden> hidden;
  hidden.emplace();
  testing::findDecoderSandboxAgain();
  const DecoderSandboxFacts facts = decoderSandbox();
  constexpr const char* kLacks = "this machine lacks GStreamer's H.264 and AAC decoders (libgstlibav.so, in the package gstreamer1.0-libav)";
  EXPECT_EQ(facts.way, usual) << facts.line;
  EXPECT_EQ(facts.clipsWhy, kLacks);
  EXPECT_NE(facts.line.find(kLacks), std::string::npos) << facts.line;
  // A 2 x 2 PNG, decoded off the main thread, which hands out the turns.
  constexpr unsigned char kPicture[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x11, 0x49,
      0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0xf0, 0x1f, 0x8c, 0x80, 0x18, 0x00, 0x1d, 0xf0, 0x03,
      0xfd, 0xae, 0x3f, 0xe2, 0x38, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::optional<DecodedImage> picture;
  std::string pictureWhy;
  std::atomic<bool> decoded{false};
  std::thread worker([&] {
    picture = ImageDecoder::decode("png", kPicture, 64, &pictureWhy);
    decoded = true;
  });
  dispatch::runMainUntil([&] { return decoded.load(); }, std::chrono::seconds(60));
  worker.join();
  ASSERT_TRUE(picture) << pictureWhy;
  EXPECT_EQ(picture->width, 2);
  // The clip's descriptors are never reached: no decoder starts for it.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string clipWhy;
  EXPECT_FALSE(startVideoDecoder({ends[0], ends[0], ends[1], ends[1]}, 64, 64, &clipWhy));
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(clipWhy, std::string("cannot start the media decoder: ") + kLacks);
  hidden.reset();
  EXPECT_EQ(decoderSandbox().way, usual) << decoderSandbox().line;
  EXPECT_EQ(decoderSandbox().clipsWhy, "");
}

// A start on the main thread before the way is known fails at once, and its caller is told on the
// main queue when it is known.
TEST(DecoderSandbox, AStartOnTheMainThreadNeverWaitsForTheTrials) {
  decoderSandbox();
  testing::findDecoderSandboxAgain();
  std::string why;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(DecoderProcess::start(DecoderKind::Image, {}, {}, &why), nullptr);
  EXPECT_EQ(why, kSandboxNotYetKnown);
  bool told = false;
  whenDecoderSandboxKnown([&] { told = true; });
  EXPECT_FALSE(told);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_TRUE(dispatch::runMainUntil([&] { return told; }, std::chrono::seconds(60)));
  EXPECT_NE(decoderSandboxIfKnown(), nullptr);
}

// Bubblewrap without --disable-userns (before 0.8) still gives the decoders namespaces: their filter
// alone keeps them from making one, and the line says so.
TEST(DecoderSandbox, AnOldBubblewrapStillGivesNamespaces) {
  if (decoderSandbox().way != SandboxWay::Namespaces) GTEST_SKIP() << "no namespaces here: " << decoderSandbox().namespacesWhy;
  testing::hideDisableUserns(true);
  testing::findDecoderSandboxAgain();
  const DecoderSandboxFacts& facts = decoderSandbox();
  const auto command = detail::bubblewrapCommand({"/program"}, {}, detail::kAlternatives, {}, {}, -1);
  testing::hideDisableUserns(false);
  EXPECT_EQ(std::find(command.begin(), command.end(), "--disable-userns"), command.end());
  EXPECT_EQ(facts.way, SandboxWay::Namespaces) << facts.line;
  EXPECT_TRUE(facts.withoutDisableUserns);
  EXPECT_NE(facts.line.find("older than 0.8, without --disable-userns: their system-call filter alone keeps them from making one"),
            std::string::npos)
      << facts.line;
  testing::findDecoderSandboxAgain();
  EXPECT_FALSE(decoderSandbox().withoutDisableUserns);
}

// As root, a decoder without namespaces runs as an account with no rights that the app's user
// namespace maps: the usual host maps them all, a rootless container or a remapped one few.
TEST(DecoderAccount, IsOneOfTheHighestBothMapsGiveThatIsNoAccountOfTheSystems) {
  struct Row {
    const char* uidMap;
    const char* gidMap;
    std::vector<unsigned> existing;
    std::vector<unsigned> expected;  // the first three
  };
  const std::string wide = "         0          0 4294967295\n";
  const std::vector<Row> table = {
      {wide.c_str(), wide.c_str(), {}, {4294967294u, 4294967293u, 4294967292u}},
      // A rootless container: root is the player's own account, the rest a subordinate range.
      {"0 1000 1\n1 100000 65536\n", "0 1000 1\n1 100000 65536\n", {}, {65536, 65535, 65533}},
      {"0 1000 1\n1 100000 65536\n", "0 1000 1\n1 100000 65536\n", {65536, 65533}, {65535, 65532, 65531}},
      // Only what both map: accounts 1 to 1000, groups 500 to 1499.
      {"0 0 1\n1 100000 1000\n", "0 0 1\n500 200000 1000\n", {}, {1000, 999, 998}},
      {"0 1000 1\n", "0 1000 1\n", {}, {}},
      {"0 1000 1\n1 100000 2\n", "0 1000 1\n1 100000 2\n", {2}, {1}},
      {"0 1000 1\n", "", {}, {}},
  };
  for (const Row& row : table) {
    auto accounts = detail::mappedAccounts(
        row.uidMap, row.gidMap, [&](unsigned id) { return std::count(row.existing.begin(), row.existing.end(), id) > 0; }, 3);
    EXPECT_EQ(accounts, row.expected) << row.uidMap << " / " << row.gidMap;
  }
  EXPECT_EQ(detail::mappedAccounts(
                "0 0 1\n1 100000 65536\n", "0 0 1\n1 100000 65536\n", [](unsigned) { return false; }, 256)
                .size(),
            256u);
}

// Run alone, by the test below, as root in a user namespace that maps few accounts.
TEST(DecoderAccount, InANamespaceThatMapsFewADecoderStarts) {
  if (!std::getenv("BRIMVALE_TEST_FEW_ACCOUNTS")) GTEST_SKIP() << "run by InANamespaceThatMapsFew...";
  const unsigned account = detail::decoderAccount();
  EXPECT_GE(account, 1u);
  EXPECT_LE(account, 65536u);
  EXPECT_NE(account, detail::kNobody);
  EXPECT_EQ(::getpwuid(account), nullptr) << account;
  const std::string words = detail::decoderAccountsInWords();
  EXPECT_EQ(words.rfind("each runs as an unused one of the highest accounts the app's user namespace maps (", 0), 0u) << words;
  EXPECT_NE(words.find(" to 65536), with no rights"), std::string::npos) << words;
  EXPECT_EQ(detail::trialRun(SandboxWay::Landlock), "");
}

TEST(DecoderAccount, InANamespaceThatMapsFewIsOneItMaps) {
  if (::getuid() != 0) GTEST_SKIP() << "mapping a user namespace's accounts at will needs root";
  if (detail::landlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  // Where every account is mapped, the usual run of them.
  std::ifstream ownMap("/proc/self/uid_map");
  const std::string own((std::istreambuf_iterator<char>(ownMap)), std::istreambuf_iterator<char>());
  if (own.find(" 4294967295") != std::string::npos) {
    EXPECT_GE(detail::decoderAccount(), 0xfffe0000u);
    EXPECT_EQ(detail::decoderAccountsInWords(), "");
  }
  int ready[2], mapped[2], said[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(mapped, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  // The child may make only system calls between the fork and its exec: all is made here.
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  char few[] = "BRIMVALE_TEST_FEW_ACCOUNTS=1";
  environment.push_back(few);
  environment.push_back(nullptr);
  const char* argv[] = {"platform_mediadecoder_tests", "--gtest_filter=DecoderAccount.InANamespaceThatMapsFewADecoderStarts",
                        nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 'u';
    if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready[1], &byte, 1) != 1 || ::read(mapped[0], &byte, 1) != 1) ::_exit(3);
    ::dup2(said[1], 1);
    ::dup2(said[1], 2);
    ::execve("/proc/self/exe", const_cast<char**>(argv), environment.data());
    ::_exit(127);
  }
  ::close(said[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Root stays root, so that the system's files are its own; a small range besides.
  for (const char* name : {"uid_map", "gid_map"}) {
    std::ofstream map("/proc/" + std::to_string(child) + "/" + name);
    map << "0 0 1\n1 100000 65536\n";
    map.close();
    EXPECT_TRUE(map) << name;
  }
  ASSERT_EQ(::write(mapped[1], "m", 1), 1);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(got));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], mapped[0], mapped[1], said[0]}) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[       OK ] DecoderAccount.InANamespaceThatMapsFewADecoderStarts"), std::string::npos) << output;
}

TEST(DecoderCgroup, WithoutADelegatedCgroupSaysWhy) {
  // A folder that is no cgroup2 file system: there is nothing to delegate, whatever the app's line says.
  const auto folder = std::filesystem::temp_directory_path();
  for (const char* self : {"", "0::/\n", "0::/user.slice/app.scope\n", "4:memory:/x\n0::/a/b\n"}) {
    const auto place = detail::delegatedCgroupParent(self, folder);
    EXPECT_TRUE(place.parent.empty()) << self;
    EXPECT_NE(place.why.find("no cgroup v2 hierarchy"), std::string::npos) << place.why;
  }
  // This machine's own answer: a place the player may write, or a reason.
  std::ifstream file("/proc/self/cgroup");
  const std::string self((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto place = detail::delegatedCgroupParent(self, "/sys/fs/cgroup");
  const DecoderCgroup made = makeDecoderCgroup(DecoderKind::Image);
  if (place.parent.empty()) {
    EXPECT_FALSE(place.why.empty());
    EXPECT_TRUE(made.folder.empty());
    EXPECT_EQ(made.procs, -1);
  } else {
    EXPECT_EQ(::access((place.parent / "cgroup.procs").c_str(), W_OK), 0);
    EXPECT_GE(made.procs, 0);
    ::close(made.procs);
    removeDecoderCgroup(made.folder);
    EXPECT_FALSE(std::filesystem::exists(made.folder));
  }
}

// Each decoder's cgroup has its own bounds, never a share of one: made in a plain folder standing
// for the decoders' cgroup (a cgroup's files are there once its folder is made).
TEST(DecoderCgroup, EachDecoderHasItsOwnBounds) {
  const auto decoders = std::filesystem::temp_directory_path() / ("brimvale-decoders-" + std::to_string(::getpid()));
  std::filesystem::create_directories(decoders);
  auto read = [](const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
  };
  std::string why;
  const DecoderCgroup image = detail::makeDecoderCgroupIn(decoders, DecoderKind::Image, 1, &why);
  const DecoderCgroup video = detail::makeDecoderCgroupIn(decoders, DecoderKind::Video, 2, &why);
  ASSERT_GE(image.procs, 0) << why;
  ASSERT_GE(video.procs, 0) << why;
  EXPECT_EQ(image.folder, decoders / "image-1");
  EXPECT_EQ(video.folder, decoders / "video-2");
  for (const auto& [cgroup, kind] : {std::pair{image, DecoderKind::Image}, std::pair{video, DecoderKind::Video}}) {
    EXPECT_EQ(read(cgroup.folder / "pids.max"), std::to_string(limitsFor(kind).tasks + 1)) << cgroup.folder;
    EXPECT_EQ(read(cgroup.folder / "memory.max"), std::to_string(limitsFor(kind).addressBytes)) << cgroup.folder;
    EXPECT_EQ(read(cgroup.folder / "memory.swap.max"), "0") << cgroup.folder;
    ::close(cgroup.procs);
  }
  // A number already taken is refused, with the folder's reason.
  const DecoderCgroup again = detail::makeDecoderCgroupIn(decoders, DecoderKind::Image, 1, &why);
  EXPECT_EQ(again.procs, -1);
  EXPECT_EQ(why, "cannot make " + (decoders / "image-1").string() + ": " + std::strerror(EEXIST));
  std::filesystem::remove_all(decoders);
}

// At exit the decoders' cgroups that are empty go, then the decoders' own folder, only where the app
// made it and nothing is left in it: a busy one (a plain folder holding a file stands for it) and a
// folder not of the decoders stay.
TEST(DecoderCgroup, TheExitRemovesWhatIsEmptyAndTheAppsOwn) {
  const auto decoders = std::filesystem::temp_directory_path() / ("brimvale-decoders-exit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(decoders / "image-1");
  std::filesystem::create_directories(decoders / "video-2");
  std::filesystem::create_directories(decoders / "other");
  std::ofstream(decoders / "video-2" / "cgroup.procs") << "1\n";
  EXPECT_FALSE(detail::removeDecodersCgroup(decoders, true)) << "a busy one is left";
  EXPECT_FALSE(std::filesystem::exists(decoders / "image-1"));
  EXPECT_TRUE(std::filesystem::exists(decoders / "video-2"));
  EXPECT_TRUE(std::filesystem::exists(decoders / "other"));
  std::filesystem::remove_all(decoders / "other");
  std::filesystem::remove(decoders / "video-2" / "cgroup.procs");
  detail::removeDecodersCgroup(decoders, false);
  EXPECT_FALSE(std::filesystem::exists(decoders / "video-2"));
  EXPECT_TRUE(std::filesystem::exists(decoders)) << "not the app's: kept";
  EXPECT_TRUE(detail::removeDecodersCgroup(decoders, true));
  EXPECT_FALSE(std::filesystem::exists(decoders));
  std::filesystem::remove_all(decoders);
}

// A run removes the decoders' folders of earlier runs that are gone, with the decoders' cgroups
// in them, and nothing else: not those of a run still going, a busy one, nor another's folder.
// Made in a plain folder standing for the parent cgroup (an empty folder stands for an empty
// cgroup, one holding a file for a busy one).
TEST(DecoderCgroup, ARunRemovesTheFoldersOfEarlierRunsThatAreGone) {
  const auto parent = std::filesystem::temp_directory_path() / ("brimvale-runs-" + std::to_string(::getpid()));
  std::ifstream pidMax("/proc/sys/kernel/pid_max");
  std::string noProcess;  // a number no process can have
  pidMax >> noProcess;
  ASSERT_FALSE(noProcess.empty());
  const std::string self = std::to_string(::getpid());
  struct Row {
    std::string name;
    std::vector<std::string> inside;
    bool busy;  // a decoder's cgroup in it still holds a process
    bool removed;
  };
  const std::vector<Row> table = {
      {detail::runCgroupName(::getpid()), {"video-1"}, false, false},                   // this run
      {"brimvale-media-decoders-" + self, {}, false, false},                            // named by a process that still runs
      {"brimvale-media-decoders-" + self + "-1", {"image-2", "video-3"}, false, true},  // its number now another's
      {"brimvale-media-decoders-" + noProcess + "-12345", {"video-4"}, false, true},
      {"brimvale-media-decoders-" + noProcess, {}, false, true},
      {"brimvale-media-decoders-" + noProcess + "-9", {"video-5"}, true, false},
      {"brimvale-media-decoders-x" + noProcess, {}, false, false},
      {"other-" + noProcess + "-12345", {}, false, false},
  };
  for (const Row& row : table) {
    std::filesystem::create_directories(parent / row.name);
    for (const auto& decoder : row.inside) {
      std::filesystem::create_directories(parent / row.name / decoder);
      if (row.busy) std::ofstream(parent / row.name / decoder / "cgroup.procs") << "1\n";
    }
  }
  detail::removeGoneRunsCgroups(parent);
  for (const Row& row : table) EXPECT_EQ(std::filesystem::exists(parent / row.name), !row.removed) << row.name;
  std::filesystem::remove_all(parent);
}

// Run alone, by the test below: an app that exits with a clip decoder started ahead, whose
// decoders' cgroup it names.
TEST(DecoderCgroup, AnAppExitsWithASpareReady) {
  const char* parent = std::getenv("BRIMVALE_TEST_CGROUP_AT_EXIT");
  if (!parent) GTEST_SKIP() << "run by NothingIsLeftOfTheDecodersCgroupsAfterTheApp";
  keepVideoSpareReady();
  ASSERT_GT(testing::readyVideoSpare(std::chrono::milliseconds(60000)), 0);
  const auto decoders = std::filesystem::path(parent) / detail::runCgroupName(::getpid());
  EXPECT_TRUE(std::filesystem::exists(decoders)) << decoders;
  std::cout << "decoders' cgroup: " << decoders.string() << "\n";
}

TEST(DecoderCgroup, NothingIsLeftOfTheDecodersCgroupsAfterTheApp) {
  std::ifstream file("/proc/self/cgroup");
  const std::string self((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto place = detail::delegatedCgroupParent(self, "/sys/fs/cgroup");
  if (place.parent.empty()) GTEST_SKIP() << "no cgroup is delegated here: " << place.why;
  brimvale::testing::TempDir dir;
  const auto output = dir.path() / "output.txt";
  brimvale::testing::ChildProcess app({{std::filesystem::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=DecoderCgroup.AnAppExitsWithASpareReady"},
                                       {{"BRIMVALE_TEST_CGROUP_AT_EXIT", place.parent.string()}},
                                       output,
                                       output});
  const auto status = app.wait(std::chrono::seconds(120));
  const std::string said = brimvale::testing::readFile(output);
  ASSERT_EQ(status, 0) << said;
  ASSERT_NE(said.find("[       OK ]"), std::string::npos) << said;
  const auto at = said.find("decoders' cgroup: ");
  ASSERT_NE(at, std::string::npos) << said;
  const std::string decoders = said.substr(at + 18, said.find('\n', at) - at - 18);
  EXPECT_FALSE(std::filesystem::exists(decoders)) << decoders << " was left";
  std::filesystem::remove_all(decoders);
}

TEST(DecoderSandbox, TurnsAreBoundedAndPassedOnInOrder) {
  const int most = limitsFor(DecoderKind::Image).atOnce;
  std::vector<std::shared_ptr<DecoderTurn>> held;
  for (int i = 0; i < most; ++i) waitForTurn(DecoderKind::Image, [&](std::shared_ptr<DecoderTurn> turn) { held.push_back(turn); });
  ASSERT_EQ(held.size(), std::size_t(most));
  std::vector<int> order;
  waitForTurn(DecoderKind::Image, [&](std::shared_ptr<DecoderTurn>) { order.push_back(1); });
  waitForTurn(DecoderKind::Image, [&](std::shared_ptr<DecoderTurn>) { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  held.pop_back();  // one turn passes to the first in line, on the main queue
  held.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (order.size() < 2 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  held.clear();
}

}  // namespace
}  // namespace brimvale::mediadecoder
