#include "mediadecoder/DecoderProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "dispatch/Dispatch.h"
#include "mediadecoder/DecoderCgroup.h"
#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/SystemCallFilter.h"
#include "webkit/ScriptInterception.h"

#if defined(__SANITIZE_THREAD__)
#define BRIMVALE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRIMVALE_THREAD_SANITIZER 1
#endif
#endif
#ifndef BRIMVALE_THREAD_SANITIZER
#define BRIMVALE_THREAD_SANITIZER 0
#endif

namespace brimvale::mediadecoder {
namespace {

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
// The system's choice among libraries that can stand in for one another (the BLAS among them).
constexpr const char* kAlternatives = "/etc/alternatives";
constexpr const char* kProgramName = "brimvale-media-decoder";
// Where the program is in its sandbox.
constexpr const char* kInsideProgram = "/decoder/brimvale-media-decoder";
// Where a test's stand-in is, run by the decoder program once it has taken its bounds.
constexpr const char* kInsideStandIn = "/decoder/stand-in";
// The account a decoder runs as when the app runs as root: the kernel checks no task bound for
// the root account, in any user namespace.
constexpr unsigned kNobody = 65534;
// The allocator's arenas in a decoder (MALLOC_ARENA_MAX).
constexpr int kMallocArenas = 2;
// Libraries the decoders load that size a pool of threads by the machine's CPUs: the system's BLAS
// that libav's codecs link (its threaded builds start one thread per CPU as they are loaded, each
// with a buffer of its own), OpenMP's pool. Each is held to one thread, so that a decoder's threads
// and memory are the same on any machine and within its bounds.
constexpr const char* kOneThreadEach[] = {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"};

const char* modeOf(DecoderKind kind) {
  switch (kind) {
    case DecoderKind::Image: return "image";
    case DecoderKind::Video: return "video";
  }
  return "image";
}

struct FoundProgram {
  std::string path;
  std::string why;
};

struct ProgramChoice {
  std::mutex mutex;
  std::optional<FoundProgram> found;  // judged once per run
  std::string standIn;                // tests only
  std::vector<std::string> standInArguments;
  std::string alternatives = kAlternatives;  // the system's choices of libraries, or a test's
};

ProgramChoice& programChoice() {
  static auto* choice = new ProgramChoice;  // never destroyed: a decoder may start while the app ends
  return *choice;
}

std::atomic<bool> filterOn{true};

// The sandbox: new namespaces of every kind (so no network but its own empty one), none to be made
// inside it, the system's programs and libraries read-only, an empty /tmp, and the program itself;
// no home, no other file of the player's, no environment of the app's. Nothing in it is writable
// (a tmpfs holds memory no process limit counts): the root and /tmp are read-only, and its one
// device is /dev/null. With `filterFd` >= 0, bubblewrap loads the system-call filter from it.
// The decoder program runs first, whatever runs in it: it takes its bounds from the environment
// before anything else, then decodes, or runs a test's stand-in (`standIn`) under them.
// A program comes into the sandbox by its path, or (`fd` >= 0) as a copy of the file open there:
// a sandbox made as nobody (below) may not reach a program in a folder only root may enter.
struct ProgramFile {
  std::string path;
  int fd = -1;
  // bubblewrap's words that put it at `inside`.
  std::vector<std::string> bind(const char* inside) const {
    if (fd < 0) return {"--ro-bind", path, inside};
    return {"--perms", "0555", "--ro-bind-data", std::to_string(fd), inside};
  }
};

std::vector<std::string> sandboxCommand(const ProgramFile& program, const ProgramFile& standIn,
                                        const std::vector<std::string>& standInArguments, const std::string& alternatives,
                                        DecoderKind kind, const std::vector<std::string>& arguments, int lifelineFd,
                                        int filterFd) {
  const DecoderLimits limits = limitsFor(kind);
  std::vector<std::string> command = {
      kBubblewrap,
      "--unshare-all",
      "--unshare-user",
      "--disable-userns",
      "--die-with-parent",
      "--new-session",
      "--cap-drop",
      "ALL",
      "--clearenv",
      "--ro-bind",
      "/usr",
      "/usr",
      "--symlink",
      "usr/lib",
      "/lib",
      "--symlink",
      "usr/lib64",
      "/lib64",
      "--symlink",
      "usr/bin",
      "/bin",
      "--ro-bind-try",
      "/etc/ld.so.cache",
      "/etc/ld.so.cache",
      // Some libraries the decoders load (the BLAS that libav's codecs pull in) are links into
      // the system's choice of alternatives.
      "--ro-bind-try",
      alternatives,
      kAlternatives,
      "--proc",
      "/proc",
      "--dev-bind",
      "/dev/null",
      "/dev/null",
      "--tmpfs",
      "/tmp",
      "--remount-ro",
      "/tmp",
      "--remount-ro",
      "/",
      "--setenv",
      "HOME",
      "/tmp",
      "--setenv",
      "XDG_CACHE_HOME",
      "/tmp",
      "--setenv",
      "BRIMVALE_DECODER_BOUNDS",
      std::to_string(limits.tasks) + " " + std::to_string(limits.addressBytes) + " " + std::to_string(lifelineFd),
      // The C library's allocator reserves 64 MiB of address space for each arena it makes for a
      // thread (up to eight per CPU): two hold what a decoder's few threads allocate.
      "--setenv",
      "MALLOC_ARENA_MAX",
      std::to_string(kMallocArenas),
      "--chdir",
      "/tmp",
  };
  for (const char* name : kOneThreadEach) command.insert(command.end(), {"--setenv", name, "1"});
  {
    // The program (and a test's stand-in beside it), before /tmp and the root are made read-only.
    auto at = std::find(command.begin(), command.end(), std::string("--remount-ro"));
    std::vector<std::string> binds = program.bind(kInsideProgram);
    if (!standIn.path.empty()) {
      const auto more = standIn.bind(kInsideStandIn);
      binds.insert(binds.end(), more.begin(), more.end());
    }
    command.insert(at, binds.begin(), binds.end());
  }
  if (filterFd >= 0) command.insert(command.end(), {"--seccomp", std::to_string(filterFd)});
  if (kind == DecoderKind::Video) {
    // GStreamer starts without looking for plugins, and writes no registry: the program loads the
    // few it may use by path.
    for (const char* entry : {"GST_REGISTRY=/tmp/gstreamer-registry.bin", "GST_REGISTRY_UPDATE=no",
                              "GST_REGISTRY_FORK=no", "GST_PLUGIN_SYSTEM_PATH_1_0=", "GST_PLUGIN_PATH_1_0="}) {
      const std::string text = entry;
      const auto equals = text.find('=');
      command.insert(command.end(), {"--setenv", text.substr(0, equals), text.substr(equals + 1)});
    }
  }
  command.push_back("--");
  command.push_back(kInsideProgram);
  if (!standIn.path.empty()) {
    command.insert(command.end(), {"--stand-in", kInsideStandIn});
    command.insert(command.end(), standInArguments.begin(), standInArguments.end());
  }
  command.push_back(modeOf(kind));
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

}  // namespace

namespace {

// A caller waiting for a turn.
struct TurnRequest {
  DecoderKind kind;
  std::function<void(std::shared_ptr<DecoderTurn>)> then;
};

struct TurnQueue {
  std::mutex mutex;
  int held = 0;
  std::deque<TurnRequest> waiting;
};

// Made once and never destroyed: a turn may be given back by an exit handler, or by a thread,
// while the app ends.
TurnQueue& turns(DecoderKind kind) {
  static auto* queues = new TurnQueue[2];
  return queues[kind == DecoderKind::Video ? 1 : 0];
}

// What the child does between its start and bubblewrap's, all of it prepared by the parent.
constexpr std::size_t kMaxGivenFds = 15;                // the caller's
constexpr std::size_t kMaxChildFds = kMaxGivenFds + 4;  // with the app's lifeline, the filter and programs
struct SpawnPlan {
  char** argv = nullptr;
  char** envp = nullptr;
  const ChildFd* fds = nullptr;
  std::size_t count = 0;
  int nothing = -1;       // /dev/null, its stderr
  int failureFd = -1;     // where it writes the step it failed at and errno, when it cannot go on
  int cgroupProcs = -1;   // the decoder's own cgroup, joined before bubblewrap starts, if there is one
  int app = -1;           // a pidfd of the app's, readable once it has ended
  bool asNobody = false;  // the app runs as root: the sandbox runs as kNobody
  // Else the maps of the user namespace it is alone in ("ID ID 1": the player's account and group).
  const char* uidMap = nullptr;
  const char* gidMap = nullptr;
  std::size_t uidMapBytes = 0, gidMapBytes = 0;
  rlimit data{}, cpu{}, stack{};
  // 0, or as root the programs' size, for bubblewrap's copies of them: the decoder program sets 0
  // itself before anything else.
  rlimit fileSize{};
  sigset_t mask{};  // the parent's signal mask, the child's once it is safe
};

// Where the child stopped, for the reason the app gives.
enum class SpawnStep : int {
  Descriptors,
  CloseOthers,
  KilledFirst,
  UserNamespace,
  Limits,
  Cgroup,
  Account,
  Parent,
  Execute,
};

const char* spawnStepText(SpawnStep step) {
  switch (step) {
    case SpawnStep::Descriptors: return "its descriptors could not be given";
    case SpawnStep::CloseOthers: return "the app's other descriptors could not be kept from it (close_range)";
    case SpawnStep::KilledFirst: return "it could not be made the first the kernel ends when memory runs out (oom_score_adj)";
    case SpawnStep::Limits: return "its limits could not be set";
    case SpawnStep::Cgroup: return "it could not join its cgroup";
    case SpawnStep::Account: return "it could not leave the root account";
    case SpawnStep::UserNamespace: return "its account could not be mapped into its user namespace";
    case SpawnStep::Parent: return "the app was ending";
    case SpawnStep::Execute: return "bubblewrap could not be run";
  }
  return "";
}

struct SpawnFailure {
  SpawnStep step;
  int error;
};

// The kernel's sigaction, for rt_sigaction itself.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// The child's end when it cannot go on: the step and errno to the parent, then out.
__attribute__((no_sanitize("address", "thread", "undefined"), noreturn)) void childFails(int failureFd, SpawnStep step) {
  const SpawnFailure failure{step, errno};
  ::syscall(SYS_write, failureFd, &failure, sizeof failure);
  for (;;) ::syscall(SYS_exit, 127);
}

// Writes `bytes` of `text` to one of its own files, in a system call, as the child may.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool writeOwnFile(const char* path, const char* text,
                                                                                 std::size_t bytes) {
  const long file = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  const bool written = ::syscall(SYS_write, file, text, bytes) == long(bytes);
  ::syscall(SYS_close, file);
  return written;
}

// The child until bubblewrap is executed. It shares the app's memory (the app's thread waits
// meanwhile), so it makes only system calls, through no libc wrapper a sanitizer could watch, and
// writes nothing but its own stack.
__attribute__((no_sanitize("address", "thread", "undefined"))) int spawnedChild(void* argument) {
  const SpawnPlan& plan = *static_cast<const SpawnPlan*>(argument);
  // An app's signal handler must never run here, in memory the app is using: each goes back to
  // its default before the signals are let in again.
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction old{}, byDefault{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &old, 8) == 0 && old.handler != reinterpret_cast<void*>(SIG_DFL) &&
        old.handler != reinterpret_cast<void*>(SIG_IGN)) {
      ::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, 8);
    }
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.mask, nullptr, 8);
  // The given descriptors, and the ones for failures and for the app, first move out of the way of
  // the numbers they are to take.
  constexpr int kAside = 200;
  const int failureFd = static_cast<int>(::syscall(SYS_fcntl, plan.failureFd, F_DUPFD_CLOEXEC, kAside));
  if (failureFd < 0) childFails(plan.failureFd, SpawnStep::Descriptors);
  const int appFd = static_cast<int>(::syscall(SYS_fcntl, plan.app, F_DUPFD_CLOEXEC, kAside));
  if (appFd < 0) childFails(failureFd, SpawnStep::Descriptors);
  int moved[kMaxChildFds];
  for (std::size_t i = 0; i < plan.count; ++i) {
    moved[i] = static_cast<int>(::syscall(SYS_fcntl, plan.fds[i].appFd, F_DUPFD_CLOEXEC, kAside));
    if (moved[i] < 0) childFails(failureFd, SpawnStep::Descriptors);
  }
  if (::syscall(SYS_dup3, plan.nothing, 2, 0) < 0) childFails(failureFd, SpawnStep::Descriptors);
  for (std::size_t i = 0; i < plan.count; ++i) {
    if (::syscall(SYS_dup3, moved[i], plan.fds[i].childFd, 0) < 0) childFails(failureFd, SpawnStep::Descriptors);
  }
  // Every other descriptor closes at exec (close_range's CLOEXEC flag), those given stay open. A
  // kernel without close_range would let every inheritable descriptor of the app's through: no start.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    childFails(failureFd, SpawnStep::CloseOthers);
  }
  for (std::size_t i = 0; i < plan.count; ++i) {
    if (plan.fds[i].childFd >= 3 && ::syscall(SYS_fcntl, plan.fds[i].childFd, F_SETFD, 0) != 0) {
      childFails(failureFd, SpawnStep::Descriptors);
    }
  }
  // When memory runs out the kernel ends a decoder before the game's web process, the app or the
  // player's other programs: the highest score, which any process may give itself, kept by
  // bubblewrap and the decoder. Set before the descriptors are held to 64 (the app's are all still
  // open here) and before the account changes (the files of /proc/self are then root's). A vfork's
  // child sets its own only, not the app's that shares its memory.
  if (!writeOwnFile("/proc/self/oom_score_adj", "1000", 4)) childFails(failureFd, SpawnStep::KilledFirst);
  // As the player, it is alone in a user namespace of its own (its pid namespace needs one), where
  // the player's account and group are its only ones, as in the sandbox's. Before the descriptors
  // are held to 64 too.
  if (plan.uidMap && (!writeOwnFile("/proc/self/setgroups", "deny", 4) ||
                      !writeOwnFile("/proc/self/uid_map", plan.uidMap, plan.uidMapBytes) ||
                      !writeOwnFile("/proc/self/gid_map", plan.gidMap, plan.gidMapBytes))) {
    childFails(failureFd, SpawnStep::UserNamespace);
  }
  // No file written (nothing in the sandbox is writable; a given descriptor may be a file) beyond
  // bubblewrap's copies of the programs as root, which the decoder program ends first thing; no
  // core. The task bound is the decoder program's own, set inside the sandbox: here RLIMIT_NPROC
  // would count every process of the player's.
  const rlimit none{0, 0}, files{64, 64};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_DATA, &plan.data, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_CPU, &plan.cpu, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_STACK, &plan.stack, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, &plan.fileSize, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_MSGQUEUE, &none, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_CORE, &none, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &files, nullptr) != 0) {
    childFails(failureFd, SpawnStep::Limits);
  }
  if (plan.cgroupProcs >= 0 && ::syscall(SYS_write, plan.cgroupProcs, "0", 1) != 1) {
    childFails(failureFd, SpawnStep::Cgroup);
  }
  if (plan.asNobody && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
                        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)) {
    childFails(failureFd, SpawnStep::Account);
  }
  // Bubblewrap, and with it the sandbox, ends when the thread that started it does, the app's
  // exit included (set after the account changed, which clears it): the first process of its pid
  // namespace, whose end ends every other process in it (spawn). An app that ended before this
  // was set cannot end it: nothing is started for it.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFails(failureFd, SpawnStep::Parent);
  pollfd app{appFd, POLLIN, 0};
  const timespec now{0, 0};
  if (const long ended = ::syscall(SYS_ppoll, &app, 1, &now, nullptr, 8); ended != 0) {
    if (ended > 0) errno = ESRCH;
    childFails(failureFd, SpawnStep::Parent);
  }
  ::syscall(SYS_execve, kBubblewrap, plan.argv, plan.envp);
  childFails(failureFd, SpawnStep::Execute);
}

// Starts the child without copying the app: a fork would mark every page of the app's memory
// copy-on-write, and the app would then take a fault on its next write to each of them. The
// child borrows the app's memory until it executes bubblewrap (as posix_spawn does), on a stack
// of its own; this thread waits until then. The pid, or -1 with errno set.
// The child, and so bubblewrap's outer process, is the first of a pid namespace of its own (as the
// player, in a user namespace of its own, which a pid namespace needs), so that its end, at
// whatever moment and for whatever reason, ends every process in the sandbox. Bubblewrap's inner
// process waits for the outer one's word before it ties itself to it: an outer one ended before
// that (the app's kill of a sandbox just started, or the app's own end) would leave it waiting,
// tied to nothing, for ever.
pid_t spawn(SpawnPlan& plan) {
  const int namespaces = CLONE_NEWPID | (plan.asNobody ? 0 : CLONE_NEWUSER);
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No signal reaches the child before it has put every handler back to its default.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
#if BRIMVALE_THREAD_SANITIZER
  // ThreadSanitizer cannot follow a clone that shares the memory: a plain one, as a fork, it leaves
  // alone.
  const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD | namespaces, nullptr, nullptr, nullptr, nullptr));
  if (pid == 0) spawnedChild(&plan);
#else
  const pid_t pid =
      ::clone(spawnedChild, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD | namespaces, &plan);
#endif
  const int failure = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  ::munmap(stack, kStackBytes);
  errno = failure;
  return pid;
}

}  // namespace

namespace {
std::atomic<std::int64_t> imageCpuForTesting{0}, videoCpuForTesting{0};
}  // namespace

DecoderLimits limitsFor(DecoderKind kind) {
  DecoderLimits limits = kind == DecoderKind::Video ? DecoderLimits{768ull << 20, std::chrono::seconds(600), 2, 64, 3072ull << 20, 3}
                                                    : DecoderLimits{384ull << 20, std::chrono::seconds(30), 6, 16, 1024ull << 20, 8};
  const std::int64_t cpu = (kind == DecoderKind::Video ? videoCpuForTesting : imageCpuForTesting).load();
  if (cpu > 0) limits.cpu = std::chrono::seconds(cpu);
  return limits;
}

namespace {

bool endReadyVideoSpare();

// The decoder processes of each kind, each counted from the place it takes before its sandbox is
// made to its reap (a start that makes no process gives its place back), and what ends an idle one
// to make room. Made once and never destroyed: a decoder may be reaped while the app ends.
struct ProcessCount {
  std::mutex mutex;
  std::condition_variable fell;
  int running[2] = {0, 0};
  int most[2] = {0, 0};
  std::function<bool()> endIdle[2] = {nullptr, endReadyVideoSpare};
};

ProcessCount& processCount() {
  static auto* count = new ProcessCount;
  return *count;
}

int countIndex(DecoderKind kind) { return kind == DecoderKind::Video ? 1 : 0; }

// How often a start that waits for room looks again for an idle decoder to end: one may come idle
// (a picture done with an ad's decoder, one being made for nobody) without any process ending.
constexpr auto kRoomLook = std::chrono::milliseconds(50);

// Takes a place among `kind`'s processes: at once while there is room, else as `whenFull` says.
bool takePlace(DecoderKind kind, WhenFull whenFull) {
  ProcessCount& count = processCount();
  const int at = countIndex(kind);
  const int bound = limitsFor(kind).processes;
  const auto deadline = std::chrono::steady_clock::now() + DecoderProcess::kRoomWait;
  std::unique_lock lock(count.mutex);
  for (;;) {
    if (count.running[at] < bound) {
      count.most[at] = std::max(count.most[at], ++count.running[at]);
      return true;
    }
    if (whenFull == WhenFull::StartNone || std::chrono::steady_clock::now() >= deadline) return false;
    const std::function<bool()> endIdle = count.endIdle[at];
    lock.unlock();
    // The one ended counts until it is reaped: at once, unless a picture still holds it.
    if (endIdle) endIdle();
    lock.lock();
    count.fell.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kRoomLook),
                          [&] { return count.running[at] < bound; });
  }
}

void givePlaceBack(DecoderKind kind) {
  ProcessCount& count = processCount();
  {
    std::lock_guard lock(count.mutex);
    --count.running[countIndex(kind)];
  }
  count.fell.notify_all();
}

}  // namespace

void endIdleDecodersWith(DecoderKind kind, std::function<bool()> endOne) {
  ProcessCount& count = processCount();
  std::lock_guard lock(count.mutex);
  count.endIdle[countIndex(kind)] = std::move(endOne);
}

namespace testing {

int mostDecoderProcesses(DecoderKind kind) {
  ProcessCount& count = processCount();
  std::lock_guard lock(count.mutex);
  return count.most[countIndex(kind)];
}

}  // namespace testing

namespace {

FoundProgram findDecoderProgram() {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) candidates.push_back(exe.parent_path() / "libexec");
  candidates.emplace_back(BRIMVALE_INSTALLED_LIBEXEC_DIR);
  for (const auto& folder : candidates) {
    if (!std::filesystem::exists(folder / kProgramName, error)) continue;
    // Judged as the web-process extension's folder is: what runs there runs our code for us.
    const auto verdict = webkit::detail::judgeExtensionFolder(folder, ::getuid());
    if (!verdict.refusal.empty()) {
      return {"", "the media decoder's folder " + folder.string() + " is refused: " + verdict.refusal};
    }
    return {(verdict.canonical / kProgramName).string(), ""};
  }
  return {"", "the media decoder program is missing (looked beside the program and in " BRIMVALE_INSTALLED_LIBEXEC_DIR ")"};
}

}  // namespace

namespace {

// The decoder program itself, whether or not a stand-in runs in it.
std::string realDecoderProgram(std::string* why) {
  ProgramChoice& choice = programChoice();
  std::lock_guard lock(choice.mutex);
  // The folder's judgement walks the accounts, whose cursor is shared by every walk in the process:
  // it is made once, under this lock.
  if (!choice.found) choice.found = findDecoderProgram();
  if (choice.found->path.empty() && why) *why = choice.found->why;
  return choice.found->path;
}

}  // namespace

std::string decoderProgram(std::string* why) {
  {
    ProgramChoice& choice = programChoice();
    std::lock_guard lock(choice.mutex);
    if (!choice.standIn.empty()) return choice.standIn;
  }
  return realDecoderProgram(why);
}

namespace {

// The app's lifeline: a pipe whose writing end this process alone holds (it closes at every exec,
// and a forked child makes its own), never written. A decoder gets its reading end and, first
// thing, ends if that has hung up: the app is gone. A sandbox whose app ended before it was tied
// to the app (spawnedChild) would otherwise run on without it.
int lifelineReadEnd() {
  struct Lifeline {
    std::mutex mutex;
    pid_t owner = 0;
    int ends[2] = {-1, -1};
  };
  static auto* lifeline = new Lifeline;  // never destroyed: a decoder may start while the app ends
  std::lock_guard lock(lifeline->mutex);
  if (lifeline->owner != ::getpid()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    lifeline->ends[0] = ends[0];
    lifeline->ends[1] = ends[1];
    lifeline->owner = ::getpid();
  }
  return lifeline->ends[0];
}

}  // namespace

namespace testing {
void useStandInDecoder(const std::string& program, std::vector<std::string> leadingArguments) {
  ProgramChoice& choice = programChoice();
  std::lock_guard lock(choice.mutex);
  choice.standIn = program;
  choice.standInArguments = program.empty() ? std::vector<std::string>{} : std::move(leadingArguments);
}

void useSystemCallFilter(bool on) { filterOn = on; }

void useAlternatives(const std::string& folder) {
  ProgramChoice& choice = programChoice();
  std::lock_guard lock(choice.mutex);
  choice.alternatives = folder.empty() ? kAlternatives : folder;
}

void useCpuLimit(DecoderKind kind, std::chrono::seconds cpu) {
  (kind == DecoderKind::Video ? videoCpuForTesting : imageCpuForTesting) = std::max<std::int64_t>(0, cpu.count());
}

}  // namespace testing

std::unique_ptr<DecoderProcess> DecoderProcess::start(DecoderKind kind, const std::vector<std::string>& arguments,
                                                      const std::vector<ChildFd>& fds, std::string* why, std::string* ran,
                                                      WhenFull whenFull) {
  const std::string program = realDecoderProgram(why);
  if (program.empty()) return nullptr;
  // The stand-in and its arguments are read together: a test may choose another meanwhile.
  std::string standIn, alternatives;
  std::vector<std::string> standInArguments;
  {
    ProgramChoice& choice = programChoice();
    std::lock_guard lock(choice.mutex);
    standIn = choice.standIn;
    standInArguments = choice.standInArguments;
    alternatives = choice.alternatives;
  }
  if (::access(kBubblewrap, X_OK) != 0) {
    if (why) *why = std::string("bubblewrap (") + kBubblewrap + ") is missing, so no media decoder can be sandboxed";
    return nullptr;
  }
  if (fds.size() > kMaxGivenFds) {
    if (why) *why = "cannot start the media decoder: more descriptors than it may be given";
    return nullptr;
  }
  std::vector<ChildFd> given = fds;
  // The filter reaches bubblewrap on a pipe of its own, at a number above every given one (bubblewrap
  // closes it once read, so the decoder never has it).
  int filterPipe[2] = {-1, -1};
  // The app's lifeline goes above every given descriptor, the filter above it.
  int lifelineFd = 3;
  for (const ChildFd& fd : fds) lifelineFd = std::max(lifelineFd, fd.childFd + 1);
  const int lifeline = lifelineReadEnd();
  if (lifeline < 0) {
    if (why) *why = std::string("cannot start the media decoder: ") + std::strerror(errno);
    return nullptr;
  }
  given.push_back({lifelineFd, lifeline});
  int filterFd = -1;
  if (filterOn) {
    std::string filterWhy;
    const std::string& filter = systemCallFilter(&filterWhy);
    if (filter.empty()) {
      if (why) *why = "cannot start the media decoder: " + filterWhy;
      return nullptr;
    }
    // The whole filter fits in the pipe, so that writing it here never waits on bubblewrap.
    if (::pipe2(filterPipe, O_CLOEXEC) != 0 ||
        ::fcntl(filterPipe[1], F_SETPIPE_SZ, int(filter.size())) < int(filter.size()) ||
        ::write(filterPipe[1], filter.data(), filter.size()) != ssize_t(filter.size())) {
      if (why) *why = std::string("cannot hand the media decoder its system-call filter: ") + std::strerror(errno);
      for (int end : filterPipe) {
        if (end >= 0) ::close(end);
      }
      return nullptr;
    }
    ::close(filterPipe[1]);
    filterFd = lifelineFd + 1;
    given.push_back({filterFd, filterPipe[0]});
  }
  // As root, the sandbox is made as nobody, who may not enter the folders the programs are in:
  // they go in as copies of the files the app opens, above the filter.
  const bool asNobody = ::getuid() == 0;
  ProgramFile programFile{program}, standInFile{standIn};
  int nextFd = std::max(lifelineFd, filterFd) + 1;
  std::vector<int> opened;
  rlim_t copiedBytes = 0;
  for (ProgramFile* file : {&programFile, &standInFile}) {
    if (!asNobody || file->path.empty()) continue;
    const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0) copiedBytes = std::max(copiedBytes, rlim_t(status.st_size));
    if (fd < 0) {
      if (why) *why = "cannot start the media decoder: " + file->path + ": " + std::strerror(errno);
      for (int end : opened) ::close(end);
      if (filterPipe[0] >= 0) ::close(filterPipe[0]);
      return nullptr;
    }
    opened.push_back(fd);
    file->fd = nextFd++;
    given.push_back({file->fd, fd});
  }
  // Everything the child does before exec is prepared here: it may only make system calls.
  const std::vector<std::string> command =
      sandboxCommand(programFile, standInFile, standInArguments, alternatives, kind, arguments, lifelineFd, filterFd);
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const DecoderLimits limits = limitsFor(kind);
  SpawnPlan plan;
  plan.argv = argv.data();
  plan.envp = envp;
  plan.fds = given.data();
  plan.count = given.size();
  plan.data = {limits.dataBytes, limits.dataBytes};
  plan.fileSize = {copiedBytes, copiedBytes};
  plan.cpu = {static_cast<rlim_t>(limits.cpu.count()), static_cast<rlim_t>(limits.cpu.count()) + 1};
  // The main thread's stack is not data: it gets the usual 8 MiB, or less if the app has less.
  constexpr rlim_t kStack = 8 << 20;
  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  plan.stack = {std::min(stack.rlim_cur, kStack), std::min(stack.rlim_max, kStack)};
  plan.asNobody = asNobody;
  const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  if (!asNobody) {
    plan.uidMap = uidMap.data();
    plan.uidMapBytes = uidMap.size();
    plan.gidMap = gidMap.data();
    plan.gidMapBytes = gidMap.size();
  }
  plan.nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int failurePipe[2];
  if (plan.nothing < 0 || ::pipe2(failurePipe, O_CLOEXEC) != 0) {
    if (why) *why = std::string("cannot start the media decoder: ") + std::strerror(errno);
    if (plan.nothing >= 0) ::close(plan.nothing);
    if (filterPipe[0] >= 0) ::close(filterPipe[0]);
    for (int end : opened) ::close(end);
    return nullptr;
  }
  plan.failureFd = failurePipe[1];
  if (!takePlace(kind, whenFull)) {
    if (why) {
      *why = whenFull == WhenFull::StartNone
                 ? std::string(kDecodersFull)
                 : "cannot start the media decoder: " + std::to_string(limitsFor(kind).processes) + " of its kind ran, as many as may, and none came free within " +
                       std::to_string(kRoomWait.count()) + " s";
    }
    for (int end : {plan.nothing, failurePipe[0], failurePipe[1], filterPipe[0]}) {
      if (end >= 0) ::close(end);
    }
    for (int end : opened) ::close(end);
    return nullptr;
  }
  const DecoderCgroup cgroup = makeDecoderCgroup(kind);
  plan.cgroupProcs = cgroup.procs;
  plan.app = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  const pid_t pid = plan.app >= 0 ? spawn(plan) : -1;
  const int spawnError = errno;
  if (plan.app >= 0) ::close(plan.app);
  if (cgroup.procs >= 0) ::close(cgroup.procs);
  ::close(plan.nothing);
  ::close(failurePipe[1]);
  if (filterPipe[0] >= 0) ::close(filterPipe[0]);
  for (int end : opened) ::close(end);
  if (pid < 0) {
    ::close(failurePipe[0]);
    removeDecoderCgroup(cgroup.folder);
    givePlaceBack(kind);
    if (why) *why = std::string("cannot start the media decoder: ") + std::strerror(spawnError);
    return nullptr;
  }
  SpawnFailure failure{};
  ssize_t got;
  do {
    got = ::read(failurePipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(failurePipe[0]);
  auto process = std::unique_ptr<DecoderProcess>(new DecoderProcess(pid, kind));
  process->cgroup_ = cgroup.folder.string();
  if (ran) *ran = standIn.empty() ? program : standIn;
  if (got == sizeof failure) {
    process->endedHow();
    if (why) {
      *why = std::string("cannot start the media decoder: ") + spawnStepText(failure.step) + ": " + std::strerror(failure.error);
    }
    return nullptr;
  }
  return process;
}

DecoderProcess::~DecoderProcess() {
  if (!reaped_) {
    kill();
    endedHow();
  }
}

void DecoderProcess::kill() {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

std::string DecoderProcess::endedHow() {
  if (reaped_) return how_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  // Its cgroup empties as its last process is reaped.
  removeDecoderCgroup(cgroup_);
  givePlaceBack(kind_);
  // bubblewrap ends as the program in it did; a program ended by a signal makes it end with 128
  // and the signal's number.
  int signal = 0;
  if (got != pid_) {
    how_ = "it could not be waited for";
  } else if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) > 128) {
    signal = WEXITSTATUS(status) - 128;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    how_ = "it ended with status " + std::to_string(WEXITSTATUS(status));
  }
  if (signal == SIGXCPU) {
    how_ = "it used up its CPU time";
  } else if (signal == SIGKILL) {
    how_ = "it was ended";
  } else if (signal != 0) {
    how_ = "it stopped (out of memory or a fault: signal " + std::to_string(signal) + ")";
  }
  return how_;
}

namespace {

// The video decoder started ahead, and the thread that starts it (its sandbox ends with that
// thread, so it lives to the program's exit). A spare is filled when asked (keepVideoSpareReady),
// not as soon as one is taken: its start would compete with the clip that took the last one.
struct VideoSpare {
  std::unique_ptr<DecoderProcess> process;
  int commands = -1;
  std::string program;  // started as this program, with the filter or without, under this CPU limit
  bool filtered = true;
  std::string alternatives;  // and with these choices of libraries
  std::chrono::seconds cpu{0};
};

struct VideoSparePool {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<VideoSpare> ready;
  bool asked = false;     // one is wanted ready
  bool starting = false;  // the thread is starting one
  bool failed = false;    // the last start failed: tried again only when asked again
  bool enabled = true;
  bool stopping = false;
  bool started = false;
  bool stoppedAtExit = false;  // stopVideoSpareAtExit is registered
  std::thread thread;
  pid_t owner = 0;  // the process that started the thread (not a forked child)
  std::uint64_t used = 0, made = 0;
};

VideoSparePool& videoSpares() {
  static auto* pool = new VideoSparePool;  // never destroyed: the thread may use it while the app ends
  return *pool;
}

void endSpare(std::optional<VideoSpare>& spare) {
  if (!spare) return;
  // Its socket's end is its quiet end; ~DecoderProcess kills and reaps it whatever it does.
  ::close(spare->commands);
  spare.reset();
}

bool spareAlive(const VideoSpare& spare) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(spare.process->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Whether `spare` is what a decoder started now would be: the same program, under the same filter,
// with the same choices of libraries.
bool spareFits(const VideoSpare& spare) {
  ProgramChoice& choice = programChoice();
  {
    std::lock_guard lock(choice.mutex);
    if (!choice.standIn.empty()) return false;  // a test's stand-in speaks only the plain mode
    if (spare.alternatives != choice.alternatives) return false;
  }
  return spare.program == decoderProgram() && spare.filtered == filterOn && spare.cpu == limitsFor(DecoderKind::Video).cpu;
}

// How long a spare may take to load GStreamer and its plugins before it is given up.
constexpr auto kSpareReadyWait = std::chrono::seconds(15);

bool spareStopping() {
  VideoSparePool& pool = videoSpares();
  std::lock_guard lock(pool.mutex);
  return pool.stopping;
}

// Whether the spare on `fd` says it is ready (and nothing else) within kSpareReadyWait. Looked at
// in short steps, so that the program's exit does not wait for a spare that is slow to say it.
bool heardReady(int fd) {
  protocol::Header header;
  auto* into = reinterpret_cast<unsigned char*>(&header);
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSpareReadyWait;
  while (got < sizeof header) {
    if (spareStopping() || std::chrono::steady_clock::now() >= deadline) return false;
    pollfd ready{fd, POLLIN, 0};
    const int count = ::poll(&ready, 1, 100);
    if (count < 0 && errno != EINTR) return false;
    if (count <= 0) continue;
    const ssize_t read = ::recv(fd, into + got, sizeof header - got, MSG_DONTWAIT);
    if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (read <= 0) return false;
    got += std::size_t(read);
  }
  return header.magic == protocol::kMagic && header.type == protocol::MessageType::VideoReady && header.dataBytes == 0;
}

std::optional<VideoSpare> startVideoSpare() {
  ProgramChoice& choice = programChoice();
  {
    std::lock_guard lock(choice.mutex);
    if (!choice.standIn.empty()) return std::nullopt;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  VideoSpare spare;
  {
    std::lock_guard lock(choice.mutex);
    spare.alternatives = choice.alternatives;
  }
  spare.filtered = filterOn;
  spare.cpu = limitsFor(DecoderKind::Video).cpu;
  spare.program = decoderProgram();
  // Its descriptor 1 is /dev/null until its clip's descriptors come: nothing of the app's.
  const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nothing < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return std::nullopt;
  }
  // None is made where it would pass the clips' bound of processes: it is asked for again.
  spare.process = DecoderProcess::start(DecoderKind::Video, {"-"}, {{protocol::kInputFd, pair[1]}, {1, nothing}}, nullptr,
                                        nullptr, WhenFull::StartNone);
  ::close(pair[1]);
  ::close(nothing);
  if (!spare.process) {
    ::close(pair[0]);
    return std::nullopt;
  }
  spare.commands = pair[0];
  // Ready only once it says so: a spare still loading saves a clip nothing.
  if (!heardReady(spare.commands)) {
    std::optional<VideoSpare> unready = std::move(spare);
    endSpare(unready);
    return std::nullopt;
  }
  return spare;
}

void keepVideoSpare() {
  VideoSparePool& pool = videoSpares();
  for (;;) {
    std::optional<VideoSpare> stale;
    {
      std::unique_lock lock(pool.mutex);
      pool.changed.wait(lock, [&] { return pool.stopping || (pool.enabled && pool.asked && !pool.failed && !pool.ready); });
      if (pool.stopping) break;
      pool.starting = true;
    }
    std::optional<VideoSpare> spare = startVideoSpare();
    {
      std::lock_guard lock(pool.mutex);
      pool.starting = false;
      pool.asked = false;
      if (spare && pool.enabled && !pool.stopping) {
        pool.ready = std::move(spare);
        ++pool.made;
      } else if (!spare) {
        pool.failed = true;
      } else {
        stale = std::move(spare);  // made while spares were turned off
      }
    }
    pool.changed.notify_all();
    endSpare(stale);
  }
  // Its sandbox ends with this thread: it is ended and reaped before the thread goes.
  std::optional<VideoSpare> left;
  {
    std::lock_guard lock(pool.mutex);
    left = std::move(pool.ready);
    pool.ready.reset();
  }
  endSpare(left);
}

void stopVideoSpareAtExit() {
  VideoSparePool& pool = videoSpares();
  std::thread thread;
  {
    std::lock_guard lock(pool.mutex);
    if (::getpid() != pool.owner) return;
    pool.stopping = true;
    thread = std::move(pool.thread);
  }
  pool.changed.notify_all();
  if (thread.joinable()) thread.join();
}

// Called with the pool's lock held.
void askForSpare(VideoSparePool& pool) {
  if (pool.stopping || !pool.enabled) return;
  pool.asked = true;
  pool.failed = false;
  if (!pool.started) {
    if (!std::exchange(pool.stoppedAtExit, true)) {
      pool.owner = ::getpid();
      std::atexit(stopVideoSpareAtExit);
    }
    // With the player's tasks used up, no spare for now: the clip starts a fresh decoder (or fails,
    // with its line), as when none is ready, and a later ask tries again.
    try {
      pool.thread = std::thread(keepVideoSpare);
      pool.started = true;
    } catch (const std::system_error&) {
      pool.asked = false;
      pool.failed = true;
    }
  }
  pool.changed.notify_all();
}

// The ready spare, taken out of the pool (it is never put back).
std::optional<VideoSpare> takeVideoSpare() {
  VideoSparePool& pool = videoSpares();
  std::lock_guard lock(pool.mutex);
  std::optional<VideoSpare> spare = std::move(pool.ready);
  pool.ready.reset();
  return spare;
}

// Ends the ready spare, for a clip's decoder that needs its place among the clips' processes: true
// when there was one.
bool endReadyVideoSpare() {
  std::optional<VideoSpare> spare = takeVideoSpare();
  const bool ended = spare.has_value();
  endSpare(spare);
  return ended;
}

// Hands `spare` its clip: one VideoStart with the descriptors. Its socket is empty, so this never
// waits; false when the spare is gone.
bool handOver(const VideoSpare& spare, const std::vector<int>& fds, int boxWidth, int boxHeight) {
  struct {
    protocol::Header header;
    protocol::OutputBoxBody body;
  } start;
  start.header.type = protocol::MessageType::VideoStart;
  start.body = {boxWidth, boxHeight};
  unsigned char bytes[sizeof start.header + sizeof start.body];
  std::memcpy(bytes, &start.header, sizeof start.header);
  std::memcpy(bytes + sizeof start.header, &start.body, sizeof start.body);
  constexpr std::size_t kCount = std::size(protocol::kVideoStartFds);
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kCount)] = {};
  iovec part{bytes, sizeof bytes};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * kCount);
  std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * kCount);
  ssize_t sent;
  do {
    sent = ::sendmsg(spare.commands, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == ssize_t(sizeof bytes);
}

}  // namespace

void keepVideoSpareReady() {
  VideoSparePool& pool = videoSpares();
  std::lock_guard lock(pool.mutex);
  askForSpare(pool);
}

std::optional<StartedVideoDecoder> startVideoDecoder(const std::vector<int>& fds, int boxWidth, int boxHeight, std::string* why) {
  if (fds.size() != std::size(protocol::kVideoStartFds)) {
    if (why) *why = "cannot start the media decoder: not the descriptors a clip's decoder takes";
    return std::nullopt;
  }
  std::optional<VideoSpare> spare = takeVideoSpare();
  if (spare && spareFits(*spare) && spareAlive(*spare) && handOver(*spare, fds, boxWidth, boxHeight)) {
    {
      VideoSparePool& pool = videoSpares();
      std::lock_guard lock(pool.mutex);
      ++pool.used;
    }
    return StartedVideoDecoder{std::move(spare->process), spare->commands};
  }
  // A spare that died, failed or does not fit is never used: it ends, and a fresh one starts.
  endSpare(spare);
  int commands[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
    if (why) *why = std::string("cannot start the media decoder: ") + std::strerror(errno);
    return std::nullopt;
  }
  // The box goes before the decoder starts: it takes what waits there before its first frame.
  struct {
    protocol::Header header;
    protocol::OutputBoxBody body;
  } box;
  box.header.type = protocol::MessageType::OutputBox;
  box.body = {boxWidth, boxHeight};
  (void)!protocol::writeAll(commands[0], &box.header, sizeof box.header);
  (void)!protocol::writeAll(commands[0], &box.body, sizeof box.body);
  std::vector<ChildFd> given = {{protocol::kInputFd, commands[1]}};
  for (std::size_t i = 0; i < fds.size(); ++i) given.push_back({protocol::kVideoStartFds[i], fds[i]});
  auto process = DecoderProcess::start(DecoderKind::Video, {}, given, why);
  ::close(commands[1]);
  if (!process) {
    ::close(commands[0]);
    return std::nullopt;
  }
  return StartedVideoDecoder{std::move(process), commands[0]};
}

namespace testing {

pid_t readyVideoSpare(std::chrono::milliseconds wait) {
  VideoSparePool& pool = videoSpares();
  std::optional<VideoSpare> stale;
  pid_t pid = 0;
  {
    std::unique_lock lock(pool.mutex);
    // One made for another program or filter than now's is ended first.
    if (pool.ready && (!spareFits(*pool.ready) || !spareAlive(*pool.ready))) {
      stale = std::move(pool.ready);
      pool.ready.reset();
    }
    askForSpare(pool);
    pool.changed.wait_for(lock, wait, [&] { return pool.stopping || pool.ready || (pool.failed && !pool.starting); });
    if (pool.ready) pid = pool.ready->process->pid();
  }
  endSpare(stale);
  return pid;
}

std::uint64_t videoSparesUsed() {
  VideoSparePool& pool = videoSpares();
  std::lock_guard lock(pool.mutex);
  return pool.used;
}

std::uint64_t videoSparesStarted() {
  VideoSparePool& pool = videoSpares();
  std::lock_guard lock(pool.mutex);
  return pool.made;
}

void useVideoSpares(bool on) {
  VideoSparePool& pool = videoSpares();
  std::optional<VideoSpare> stale;
  {
    std::lock_guard lock(pool.mutex);
    pool.enabled = on;
    if (!on) {
      stale = std::move(pool.ready);
      pool.ready.reset();
    }
  }
  endSpare(stale);
}

}  // namespace testing

DecoderTurn::~DecoderTurn() {
  TurnQueue& queue = turns(kind_);
  std::optional<TurnRequest> next;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.waiting.empty()) {
      --queue.held;
      return;
    }
    // The turn passes straight to the first in line.
    next = std::move(queue.waiting.front());
    queue.waiting.pop_front();
  }
  dispatch::main().async([next = std::move(*next)]() mutable { next.then(std::make_shared<DecoderTurn>(next.kind)); });
}

void waitForTurn(DecoderKind kind, std::function<void(std::shared_ptr<DecoderTurn>)> then) {
  TurnQueue& queue = turns(kind);
  {
    std::lock_guard lock(queue.mutex);
    if (queue.held >= limitsFor(kind).atOnce) {
      queue.waiting.push_back({kind, std::move(then)});
      return;
    }
    ++queue.held;
  }
  then(std::make_shared<DecoderTurn>(kind));
}

namespace testing {

std::size_t waitingForTurns(DecoderKind kind) {
  TurnQueue& queue = turns(kind);
  std::lock_guard lock(queue.mutex);
  return queue.waiting.size();
}

}  // namespace testing

}  // namespace brimvale::mediadecoder
