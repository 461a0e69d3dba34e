#include "mediadecoder/DecoderProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "dispatch/Dispatch.h"
#include "mediadecoder/DecoderCgroup.h"
#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/DecoderSpawn.h"
#include "mediadecoder/DecoderWarden.h"
#include "mediadecoder/SystemCallFilter.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::mediadecoder {
namespace {

constexpr const char* kProgramName = "brimvale-media-decoder";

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
  std::string alternatives = detail::kAlternatives;  // the system's choices of libraries, or a test's
};

ProgramChoice& programChoice() {
  static auto* choice = new ProgramChoice;  // never destroyed: a decoder may start while the app ends
  return *choice;
}

std::atomic<bool> filterOn{true};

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

}  // namespace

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
  choice.alternatives = folder.empty() ? detail::kAlternatives : folder;
}

}  // namespace testing

namespace {

// What a decoder's start runs: the program, and a test's stand-in in it.
struct StartChoice {
  std::string program, standIn, alternatives;
  std::vector<std::string> standInArguments;
};

void closeAll(std::initializer_list<int> ends, const std::vector<int>& more = {}) {
  for (const int end : ends) {
    if (end >= 0) ::close(end);
  }
  for (const int end : more) ::close(end);
}

}  // namespace

namespace {
// Has the exit kill every decoder left (once, before the dispatch pool's wait for its blocks).
void killDecodersAtExitOnce();
}  // namespace

std::unique_ptr<DecoderProcess> DecoderProcess::startIn(SandboxWay way, DecoderKind kind, const std::vector<std::string>& arguments,
                                                        const std::vector<ChildFd>& fds, std::string* why, std::string* ran,
                                                        WhenFull whenFull, int trialStderr) {
  const bool trial = trialStderr >= 0;
  killDecodersAtExitOnce();
  // No decoder starts once the exit has begun, so that nothing of the app's waits at exit for one
  // (a trial of the sandbox, a picture's) that nobody will read.
  if (detail::appEnding()) {
    if (why) *why = "cannot start the media decoder: the app is ending";
    return nullptr;
  }
  StartChoice choice;
  choice.program = realDecoderProgram(why);
  if (choice.program.empty()) return nullptr;
  {
    // The stand-in and its arguments are read together: a test may choose another meanwhile. A
    // trial runs the decoder itself.
    ProgramChoice& chosen = programChoice();
    std::lock_guard lock(chosen.mutex);
    if (!trial) {
      choice.standIn = chosen.standIn;
      choice.standInArguments = chosen.standInArguments;
    }
    choice.alternatives = chosen.alternatives;
  }
  const bool namespaces = way == SandboxWay::Namespaces;
  if (namespaces && ::access(detail::kBubblewrap, X_OK) != 0) {
    if (why) *why = detail::bubblewrapMissing();
    return nullptr;
  }
  if (fds.size() > detail::kMaxGivenFds) {
    if (why) *why = "cannot start the media decoder: more descriptors than it may be given";
    return nullptr;
  }
  std::vector<ChildFd> given = fds;
  std::vector<int> opened;  // the app's descriptors for this start, closed once it is made
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    closeAll({}, opened);
    return nullptr;
  };
  // The app's lifeline goes above every given descriptor, the rest above it.
  int nextFd = 3;
  for (const ChildFd& fd : fds) nextFd = std::max(nextFd, fd.childFd + 1);
  const int lifeline = lifelineReadEnd();
  if (lifeline < 0) return fail(std::string("cannot start the media decoder: ") + std::strerror(errno));
  const int lifelineFd = nextFd++;
  given.push_back({lifelineFd, lifeline});
  const DecoderLimits limits = limitsFor(kind);
  const bool asRoot = ::getuid() == 0;
  detail::SpawnPlan plan;
  plan.way = way;
  std::string filterWhy;
  const std::string* filter = nullptr;
  if (filterOn) {
    filter = &systemCallFilter(way, &filterWhy);
    if (filter->empty()) return fail("cannot start the media decoder: " + filterWhy);
  }
  std::vector<std::string> command;
  std::vector<std::string> environment;
  std::vector<std::string> programArguments = choice.standInArguments;
  // A trial's picture decoder without arguments is its probe; a trial's clip decoder plays.
  programArguments.push_back(trial && kind == DecoderKind::Image && arguments.empty() ? "probe" : modeOf(kind));
  programArguments.insert(programArguments.end(), arguments.begin(), arguments.end());
  rlim_t copiedBytes = 0;
  if (namespaces) {
    int filterFd = -1;
    if (filter) {
      // The filter reaches bubblewrap on a pipe of its own (bubblewrap closes it once read, so the
      // decoder never has it). The whole filter fits in the pipe, so that writing it here never
      // waits on bubblewrap.
      int filterPipe[2] = {-1, -1};
      if (::pipe2(filterPipe, O_CLOEXEC) != 0 || ::fcntl(filterPipe[1], F_SETPIPE_SZ, int(filter->size())) < int(filter->size()) ||
          ::write(filterPipe[1], filter->data(), filter->size()) != ssize_t(filter->size())) {
        const int error = errno;
        closeAll({filterPipe[0], filterPipe[1]});
        return fail(std::string("cannot hand the media decoder its system-call filter: ") + std::strerror(error));
      }
      ::close(filterPipe[1]);
      opened.push_back(filterPipe[0]);
      filterFd = nextFd++;
      given.push_back({filterFd, filterPipe[0]});
    }
    // As root, the sandbox is made as nobody, who may not enter the folders the programs are in:
    // they go in as copies of the files the app opens, above the filter.
    detail::ProgramFile programFile{choice.program}, standInFile{choice.standIn};
    for (detail::ProgramFile* file : {&programFile, &standInFile}) {
      if (!asRoot || file->path.empty()) continue;
      const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail("cannot start the media decoder: " + file->path + ": " + std::strerror(errno));
      struct stat status {};
      if (::fstat(fd, &status) == 0) copiedBytes = std::max(copiedBytes, rlim_t(status.st_size));
      opened.push_back(fd);
      file->fd = nextFd++;
      given.push_back({file->fd, fd});
    }
    environment = detail::decoderEnvironment(kind, limits.tasks, limits.addressBytes, lifelineFd);
    command = detail::bubblewrapCommand(programFile, standInFile, choice.alternatives, environment, programArguments, filterFd);
    environment.clear();  // bubblewrap starts with none
    plan.path = detail::kBubblewrap;
  } else {
    // The decoder is executed from a descriptor the app opens (as nobody it may not enter the
    // program's folder), and a test's stand-in likewise, by its descriptor's name.
    plan.programFd = ::open(choice.program.c_str(), O_RDONLY | O_CLOEXEC);
    if (plan.programFd < 0) return fail("cannot start the media decoder: " + choice.program + ": " + std::strerror(errno));
    opened.push_back(plan.programFd);
    plan.landlockRuleset = detail::landlockRulesetFor(choice.program, choice.standIn, choice.alternatives, &filterWhy);
    if (plan.landlockRuleset < 0) return fail("cannot start the media decoder: " + filterWhy);
    command = {kProgramName};
    if (!choice.standIn.empty()) {
      const int fd = ::open(choice.standIn.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail("cannot start the media decoder: " + choice.standIn + ": " + std::strerror(errno));
      opened.push_back(fd);
      const int standInFd = nextFd++;
      given.push_back({standInFd, fd});
      command.insert(command.end(), {"--stand-in", "/proc/self/fd/" + std::to_string(standInFd)});
    }
    command.insert(command.end(), programArguments.begin(), programArguments.end());
    // Its tasks are bounded outside it: by its cgroup where there is one, and as root by the count
    // of an account of its own.
    environment = detail::decoderEnvironment(kind, 0, limits.addressBytes, lifelineFd);
    if (asRoot) plan.tasks = rlim_t(limits.tasks);
    if (filter) {
      // Its filter's refusals and thread clones are answered by the warden: none starts without it.
      if (!detail::decoderWardenRuns(&filterWhy)) return fail("cannot start the media decoder: " + filterWhy);
      plan.wardenTasks = limits.tasks;
      plan.filter.len = static_cast<unsigned short>(filter->size() / sizeof(sock_filter));
      plan.filter.filter = reinterpret_cast<sock_filter*>(const_cast<char*>(filter->data()));
    }
  }
  // Everything the child does before exec is prepared here: it may only make system calls.
  std::vector<char*> argv, envp;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();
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
  // Its nice may go up, never below this thread's (the kernel's ceiling is 20 less the limit).
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  rlimit niceLimit{};
  ::getrlimit(RLIMIT_NICE, &niceLimit);
  const rlim_t ceiling = errno == 0 ? rlim_t(std::clamp(20 - nice, 0, 40)) : 0;
  plan.nice = {std::min(ceiling, niceLimit.rlim_max), std::min(ceiling, niceLimit.rlim_max)};
  if (asRoot) {
    plan.account = namespaces ? detail::kNobody : detail::decoderAccount();
    if (plan.account == 0) return fail("cannot start the media decoder: " + detail::decoderAccountsInWords());
  }
  const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  if (namespaces && !asRoot) {
    plan.uidMap = uidMap.data();
    plan.uidMapBytes = uidMap.size();
    plan.gidMap = gidMap.data();
    plan.gidMapBytes = gidMap.size();
    plan.mapsRefused = detail::namespaceMapsRefused();
  }
  plan.stderrFd = trial ? trialStderr : ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (plan.stderrFd < 0) return fail(std::string("cannot start the media decoder: ") + std::strerror(errno));
  if (!trial) opened.push_back(plan.stderrFd);
  int failurePipe[2];
  if (::pipe2(failurePipe, O_CLOEXEC) != 0) return fail(std::string("cannot start the media decoder: ") + std::strerror(errno));
  plan.failureFd = failurePipe[1];
  if (!takePlace(kind, whenFull)) {
    closeAll({failurePipe[0], failurePipe[1]});
    return fail(whenFull == WhenFull::StartNone
                    ? std::string(kDecodersFull)
                    : "cannot start the media decoder: " + std::to_string(limits.processes) +
                          " of its kind ran, as many as may, and none came free within " + std::to_string(kRoomWait.count()) + " s");
  }
  const DecoderCgroup cgroup = makeDecoderCgroup(kind);
  plan.cgroupProcs = cgroup.procs;
  plan.app = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  const pid_t pid = plan.app >= 0 ? detail::spawn(plan) : -1;
  const int spawnError = errno;
  closeAll({plan.app, cgroup.procs, failurePipe[1]}, opened);
  opened.clear();
  if (pid < 0) {
    ::close(failurePipe[0]);
    removeDecoderCgroup(cgroup.folder);
    givePlaceBack(kind);
    if (why) *why = "cannot start the media decoder: " + detail::spawnFailedBecause(way, spawnError);
    return nullptr;
  }
  detail::SpawnFailure failure{};
  ssize_t got;
  do {
    got = ::read(failurePipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(failurePipe[0]);
  auto process = std::unique_ptr<DecoderProcess>(new DecoderProcess(pid, kind, cgroup.folder.string()));
  if (ran) *ran = choice.standIn.empty() ? choice.program : choice.standIn;
  if (got == sizeof failure) {
    process->endedHow();
    if (why) *why = "cannot start the media decoder: " + detail::spawnStepText(way, failure.step, failure.error);
    return nullptr;
  }
  return process;
}

std::unique_ptr<DecoderProcess> DecoderProcess::start(DecoderKind kind, const std::vector<std::string>& arguments,
                                                      const std::vector<ChildFd>& fds, std::string* why, std::string* ran,
                                                      WhenFull whenFull) {
  // The main thread never waits for the trials: a start there before they end fails, and its
  // caller starts it again once the way is known (whenDecoderSandboxKnown).
  bool known = true;
  const SandboxWay way = detail::sandboxWayNow(dispatch::isMainThread() ? &known : nullptr);
  if (!known) {
    if (why) *why = kSandboxNotYetKnown;
    return nullptr;
  }
  if (way == SandboxWay::None) {
    if (why) {
      const DecoderSandboxFacts* facts = decoderSandboxIfKnown();
      *why = "cannot start the media decoder: no sandbox can be made for it (" + (facts ? facts->namespacesWhy : "") + "; " +
             (facts ? facts->landlockWhy : "") + ")";
    }
    return nullptr;
  }
  // Where the machine lacks what a clip's decoder loads, none starts: each clip says what.
  if (const DecoderSandboxFacts* facts = decoderSandboxIfKnown(); kind == DecoderKind::Video && facts && !facts->clipsWhy.empty()) {
    if (why) *why = "cannot start the media decoder: " + facts->clipsWhy;
    return nullptr;
  }
  return startIn(way, kind, arguments, fds, why, ran, whenFull, -1);
}

// Decoders are reaped on a thread of their own, the reaper: a sandbox may take its time to go (a
// process of it busy in the kernel, in sync() or freeing its memory, and its pid namespace's first
// process is reaped only once every other has gone), and the thread that drops a decoder or hears
// of its end, the main or a network thread among them, never waits for that. Each keeps its place
// among its kind's processes until it is reaped.
namespace detail {
struct DecoderEnding {
  pid_t pid;
  DecoderKind kind;
  std::string cgroup;
  std::mutex mutex;  // a kill and the reap never cross: no signal reaches a number reused
  std::condition_variable reapedNow;
  bool reaped = false;
  bool handed = false;  // the reaper has it
  std::string how;
  std::function<void(const std::string&)> then;
};
}  // namespace detail

namespace {

using detail::DecoderEnding;

// The decoders not yet reaped, killed as the program exits: a thread that waits on one (a picture
// waiting for its answer) would hold the exit, and the kernel ends the rest of their sandboxes.
struct Living {
  std::mutex mutex;
  std::vector<DecoderEnding*> endings;
  pid_t owner = 0;  // a forked child's copy lists its parent's decoders
  bool exitRegistered = false;
  pid_t ending = 0;  // the process whose exit has begun
};
Living& living() {
  static auto* l = new Living;  // never destroyed: a decoder may be reaped while the app ends
  return *l;
}

void killDecodersAtExit() {
  Living& l = living();
  {
    std::lock_guard lock(l.mutex);
    l.ending = ::getpid();
    if (l.owner != ::getpid()) return;
    for (DecoderEnding* ending : l.endings) {
      std::lock_guard reap(ending->mutex);
      if (!ending->reaped) ::kill(ending->pid, SIGKILL);
    }
  }
  // Unlocked: the reaper, which empties a decoder's cgroup as it reaps it, takes the lock too.
  removeDecoderCgroupsAtExit();
}

}  // namespace

bool detail::appEnding() {
  Living& l = living();
  std::lock_guard lock(l.mutex);
  return l.ending == ::getpid();
}

namespace {

void killDecodersAtExitOnce() {
  Living& l = living();
  std::lock_guard lock(l.mutex);
  // Before the pool's own exit handler, which waits a while for its blocks still running.
  if (!std::exchange(l.exitRegistered, true)) dispatch::stopAtExit(killDecodersAtExit);
}

void addLiving(DecoderEnding* ending) {
  Living& l = living();
  std::lock_guard lock(l.mutex);
  if (l.owner != ::getpid()) {
    l.endings.clear();
    l.owner = ::getpid();
  }
  l.endings.push_back(ending);
  // One whose start crossed the exit's kill is ended as it would have been.
  if (l.ending == ::getpid()) ::kill(ending->pid, SIGKILL);
}

void forgetLiving(DecoderEnding* ending) {
  Living& l = living();
  std::lock_guard lock(l.mutex);
  std::erase(l.endings, ending);
}

std::string howItEnded(pid_t pid, pid_t got, int status) {
  // bubblewrap ends as the program in it did; a program ended by a signal makes it end with 128
  // and the signal's number.
  int signal = 0;
  if (got != pid) return "it could not be waited for";
  if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) > 128) {
    signal = WEXITSTATUS(status) - 128;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "it ended with status " + std::to_string(WEXITSTATUS(status));
  }
  if (signal == SIGXCPU) return "it used up its CPU time";
  if (signal == SIGKILL) return "it was ended";
  if (signal != 0) return "it stopped (out of memory or a fault: signal " + std::to_string(signal) + ")";
  return "";
}

// Reaps `ending` if it has ended (at once, or waiting when `wait`): true once it is reaped, and its
// cgroup, its place and whoever waits on it have heard.
bool reapIfEnded(DecoderEnding& ending, bool wait) {
  siginfo_t info{};
  if (wait) {
    // Waited for unreaped, so that a kill meanwhile still finds it.
    while (::waitid(P_PID, static_cast<id_t>(ending.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  std::function<void(const std::string&)> then;
  {
    std::lock_guard lock(ending.mutex);
    if (ending.reaped) return true;
    int status = 0;
    const pid_t got = ::waitpid(ending.pid, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) return false;
    ending.reaped = true;
    ending.how = howItEnded(ending.pid, got, status);
    then = std::move(ending.then);
  }
  ending.reapedNow.notify_all();
  // Its cgroup empties as its last process is reaped.
  removeDecoderCgroup(ending.cgroup);
  givePlaceBack(ending.kind);
  forgetLiving(&ending);
  if (then) then(ending.how);
  return true;
}

struct Reaper {
  std::mutex mutex;
  std::vector<std::shared_ptr<DecoderEnding>> added;
  int wake = -1;    // an eventfd: written as one is added
  pid_t owner = 0;  // the process whose thread reaps (a forked child starts its own)
};
Reaper& reaper() {
  static auto* r = new Reaper;  // never destroyed: a decoder may be dropped while the app ends
  return *r;
}

// How often the reaper looks again at a decoder it could not open a pidfd for.
constexpr auto kReapLook = std::chrono::milliseconds(10);

// Waits on each decoder's pidfd, which is readable once it can be reaped.
void reapEach(int wake) {
  Reaper& r = reaper();
  struct Watched {
    std::shared_ptr<DecoderEnding> ending;
    int pidfd;
  };
  std::vector<Watched> watched;
  std::vector<pollfd> ready;
  for (;;) {
    {
      std::lock_guard lock(r.mutex);
      for (auto& ending : r.added) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ending->pid, 0));
        watched.push_back({std::move(ending), pidfd});
      }
      r.added.clear();
    }
    ready.assign(1, pollfd{wake, POLLIN, 0});
    bool looking = false;
    for (const Watched& one : watched) {
      ready.push_back({one.pidfd, POLLIN, 0});
      looking = looking || one.pidfd < 0;
    }
    if (::poll(ready.data(), ready.size(), looking ? int(kReapLook.count()) : -1) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(kReapLook);
    }
    std::uint64_t count;
    if (ready[0].revents & POLLIN) (void)!::read(wake, &count, sizeof count);
    std::size_t at = 1;
    std::erase_if(watched, [&](Watched& one) {
      // Each has its entry in `ready`, one without a pidfd too: read before the test that skips it.
      const short revents = ready[at++].revents;
      const bool due = one.pidfd < 0 || (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
      if (!due || !reapIfEnded(*one.ending, false)) return false;
      if (one.pidfd >= 0) ::close(one.pidfd);
      return true;
    });
  }
}

// Hands `ending` to the reaper: false when it has no thread and none can start (the player's
// tasks used up), and the caller reaps it itself.
bool reapLater(std::shared_ptr<DecoderEnding> ending) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (r.owner != ::getpid()) {
    // A forked child's copies are its parent's: neither its thread nor its decoders.
    r.added.clear();
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    try {
      std::thread(reapEach, wake).detach();
    } catch (const std::system_error&) {
      ::close(wake);
      return false;
    }
    r.wake = wake;
    r.owner = ::getpid();
  }
  r.added.push_back(std::move(ending));
  const std::uint64_t one = 1;
  (void)!::write(r.wake, &one, sizeof one);
  return true;
}

}  // namespace

DecoderProcess::DecoderProcess(pid_t pid, DecoderKind kind, std::string cgroup) : pid_(pid), ending_(std::make_shared<DecoderEnding>()) {
  ending_->pid = pid;
  ending_->kind = kind;
  ending_->cgroup = std::move(cgroup);
  addLiving(ending_.get());
}

DecoderProcess::~DecoderProcess() {
  kill();
  {
    std::lock_guard lock(ending_->mutex);
    if (ending_->reaped || std::exchange(ending_->handed, true)) return;
  }
  if (!reapLater(ending_)) reapIfEnded(*ending_, true);
}

void DecoderProcess::kill() {
  std::lock_guard lock(ending_->mutex);
  if (!ending_->reaped) ::kill(pid_, SIGKILL);
}

bool DecoderProcess::whenEnded(std::function<void(const std::string& how)> then) {
  {
    std::unique_lock lock(ending_->mutex);
    if (ending_->reaped) {
      const std::string how = ending_->how;
      lock.unlock();
      then(how);
      return true;
    }
    ending_->then = std::move(then);
    ending_->handed = true;
  }
  if (reapLater(ending_)) return true;
  std::lock_guard lock(ending_->mutex);
  ending_->handed = false;
  ending_->then = nullptr;
  return false;
}

std::string DecoderProcess::endedHow() {
  bool handed;
  {
    std::lock_guard lock(ending_->mutex);
    handed = ending_->handed;
  }
  if (!handed) reapIfEnded(*ending_, true);
  std::unique_lock lock(ending_->mutex);
  ending_->reapedNow.wait(lock, [&] { return ending_->reaped; });
  return ending_->how;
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
  // Its socket's end is its quiet end; ~DecoderProcess kills it whatever it does, and the reaper reaps it.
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
  // Its sandbox ends with this thread: it is ended before the thread goes.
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
  startFindingDecoderSandbox();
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
