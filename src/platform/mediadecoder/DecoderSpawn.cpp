// The app's child that becomes a decoder's sandbox (DecoderSpawn.h).
#include "mediadecoder/DecoderSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "mediadecoder/DecoderWarden.h"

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

namespace brimvale::mediadecoder::detail {
namespace {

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

bool handOver(int socket, int fd);

// The child until bubblewrap or the decoder is executed. It shares the app's memory (the app's
// thread waits meanwhile), so it makes only system calls, through no libc wrapper a sanitizer could
// watch, and writes nothing but its own stack.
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
  // The given descriptors, and the ones for failures, for the app, for the program, for its
  // Landlock rules and for handing the app its warden's listener, first move out of the way of the
  // numbers they are to take.
  constexpr int kAside = 200;
  const int failureFd = static_cast<int>(::syscall(SYS_fcntl, plan.failureFd, F_DUPFD_CLOEXEC, kAside));
  if (failureFd < 0) childFails(plan.failureFd, SpawnStep::Descriptors);
  const int appFd = static_cast<int>(::syscall(SYS_fcntl, plan.app, F_DUPFD_CLOEXEC, kAside));
  if (appFd < 0) childFails(failureFd, SpawnStep::Descriptors);
  int programFd = -1;
  if (plan.programFd >= 0) {
    programFd = static_cast<int>(::syscall(SYS_fcntl, plan.programFd, F_DUPFD_CLOEXEC, kAside));
    if (programFd < 0) childFails(failureFd, SpawnStep::Descriptors);
  }
  int landlockRuleset = -1;
  if (plan.landlockRuleset >= 0) {
    landlockRuleset = static_cast<int>(::syscall(SYS_fcntl, plan.landlockRuleset, F_DUPFD_CLOEXEC, kAside));
    if (landlockRuleset < 0) childFails(failureFd, SpawnStep::Descriptors);
  }
  int listenerSocket = -1;
  if (plan.listenerSocket >= 0) {
    listenerSocket = static_cast<int>(::syscall(SYS_fcntl, plan.listenerSocket, F_DUPFD_CLOEXEC, kAside));
    if (listenerSocket < 0) childFails(failureFd, SpawnStep::Descriptors);
  }
  int moved[kMaxChildFds];
  for (std::size_t i = 0; i < plan.count; ++i) {
    moved[i] = static_cast<int>(::syscall(SYS_fcntl, plan.fds[i].appFd, F_DUPFD_CLOEXEC, kAside));
    if (moved[i] < 0) childFails(failureFd, SpawnStep::Descriptors);
  }
  if (::syscall(SYS_dup3, plan.stderrFd, 2, 0) < 0) childFails(failureFd, SpawnStep::Descriptors);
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
  if (plan.uidMap) {
    if (plan.mapsRefused) {
      errno = EPERM;
      childFails(failureFd, SpawnStep::UserNamespace);
    }
    if (!writeOwnFile("/proc/self/setgroups", "deny", 4) || !writeOwnFile("/proc/self/uid_map", plan.uidMap, plan.uidMapBytes) ||
        !writeOwnFile("/proc/self/gid_map", plan.gidMap, plan.gidMapBytes)) {
      childFails(failureFd, SpawnStep::UserNamespace);
    }
  }
  // Without namespaces, a session of its own: no terminal of the player's, and no process group
  // but its own for a signal to reach (bubblewrap's --new-session does the same).
  if (plan.way == SandboxWay::Landlock && ::syscall(SYS_setsid) < 0) childFails(failureFd, SpawnStep::Session);
  // No file written (nothing in the sandbox is writable; a given descriptor may be a file) beyond
  // bubblewrap's copies of the programs as root, which the decoder program ends first thing; no
  // core; no memory locked. The task bound is the decoder program's own, set inside the sandbox:
  // here RLIMIT_NPROC would count every process of the player's.
  const rlimit none{0, 0}, files{64, 64};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_DATA, &plan.data, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_CPU, &plan.cpu, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_STACK, &plan.stack, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, &plan.fileSize, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_MSGQUEUE, &none, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_CORE, &none, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_MEMLOCK, &none, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &files, nullptr) != 0) {
    childFails(failureFd, SpawnStep::Limits);
  }
  if (plan.tasks > 0) {
    const rlimit tasks{plan.tasks, plan.tasks};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NPROC, &tasks, nullptr) != 0) childFails(failureFd, SpawnStep::Limits);
  }
  // A decoder never runs ahead of the game: none of the app's real-time scheduling (an account
  // allowed it may have it), and no way to raise its priority above the app's.
  const sched_param ordinary{};
  const long policy = ::syscall(SYS_sched_getscheduler, 0) & ~long(SCHED_RESET_ON_FORK);
  const bool realTime = policy == SCHED_FIFO || policy == SCHED_RR || policy == 6 /* SCHED_DEADLINE */;
  if ((realTime && ::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &ordinary) != 0) ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_RTPRIO, &none, nullptr) != 0 ||
      ::syscall(SYS_prlimit64, 0, RLIMIT_NICE, &plan.nice, nullptr) != 0) {
    childFails(failureFd, SpawnStep::Priority);
  }
  if (plan.cgroupProcs >= 0 && ::syscall(SYS_write, plan.cgroupProcs, "0", 1) != 1) {
    childFails(failureFd, SpawnStep::Cgroup);
  }
  if (plan.account != 0 &&
      (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, plan.account, plan.account, plan.account) != 0 ||
       ::syscall(SYS_setresuid, plan.account, plan.account, plan.account) != 0)) {
    childFails(failureFd, SpawnStep::Account);
  }
  // The sandbox ends when the thread that started it does, the app's exit included (set after the
  // account changed, which clears it): bubblewrap's outer process, the first of its pid namespace,
  // whose end ends every other process in it (spawn); or the decoder itself, which may start none.
  // An app that ended before this was set cannot end it: nothing is started for it.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFails(failureFd, SpawnStep::Parent);
  pollfd app{appFd, POLLIN, 0};
  const timespec now{0, 0};
  if (const long ended = ::syscall(SYS_ppoll, &app, 1, &now, nullptr, 8); ended != 0) {
    if (ended > 0) errno = ESRCH;
    childFails(failureFd, SpawnStep::Parent);
  }
  if (plan.way == SandboxWay::Namespaces) {
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    childFails(failureFd, SpawnStep::Execute);
  }
  // Landlock's way: nothing of the app's folders, then its rules and filters, which no exec sheds
  // (no_new_privs keeps them, and keeps it from gaining any right by an exec).
  if (::syscall(SYS_chdir, "/") != 0) childFails(failureFd, SpawnStep::Landlock);
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFails(failureFd, SpawnStep::Landlock);
  if (::syscall(SYS_landlock_restrict_self, landlockRuleset, 0) != 0) childFails(failureFd, SpawnStep::Landlock);
  sock_filter signals[kSignalFilterLength];
  sock_fprog own{};
  own.len = static_cast<unsigned short>(writeSignalFilter(static_cast<pid_t>(::syscall(SYS_getpid)), signals));
  own.filter = signals;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &own) != 0) childFails(failureFd, SpawnStep::Filter);
  // The allow-list last: a call it does not list waits for the warden, which has no listener until
  // the app has this one, so that from here the child makes only calls it lists.
  if (plan.filter.len > 0) {
    const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &plan.filter);
    if (listener < 0 || !handOver(listenerSocket, int(listener))) childFails(failureFd, SpawnStep::Filter);
    ::syscall(SYS_close, listener);
  }
  ::syscall(SYS_execveat, programFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  childFails(failureFd, SpawnStep::Execute);
}

// Sends `fd` on `socket` (SCM_RIGHTS), in one system call and with stores to its own stack only.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool handOver(int socket, int fd) {
  union {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  control.header.cmsg_len = CMSG_LEN(sizeof(int));
  control.header.cmsg_level = SOL_SOCKET;
  control.header.cmsg_type = SCM_RIGHTS;
  *reinterpret_cast<int*>(CMSG_DATA(&control.header)) = fd;
  char byte = 0;
  iovec data;
  data.iov_base = &byte;
  data.iov_len = 1;
  msghdr message;
  message.msg_name = nullptr;
  message.msg_namelen = 0;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  message.msg_flags = 0;
  return ::syscall(SYS_sendmsg, socket, &message, MSG_NOSIGNAL) == 1;
}

// The listener the child handed over, or -1.
int takeListener(int socket) {
  union {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control{};
  char byte;
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  // The child has executed or ended by now (it borrowed this thread), unless it is a copy.
  const int flags = MSG_CMSG_CLOEXEC | (BRIMVALE_THREAD_SANITIZER ? 0 : MSG_DONTWAIT);
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, flags);
  } while (got < 0 && errno == EINTR);
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace

namespace {

// The accounts a run's decoders take in turn, from the top of the accounts' range below the one
// that means none, so that two apps' decoders seldom share one.
constexpr unsigned kFirstOwn = 0xfffe0000u, kOwnCount = 0x10000u;
// How many of a small map's highest accounts the decoders take in turn.
constexpr std::size_t kMappedPool = 256;

std::atomic<unsigned> nextAccount{static_cast<unsigned>(::getpid()) * 64u};

struct IdRange {
  std::uint64_t first = 0, end = 0;  // ids inside the namespace, end excluded
};

std::vector<IdRange> insideRanges(std::string_view map) {
  std::vector<IdRange> ranges;
  std::istringstream lines{std::string(map)};
  std::uint64_t inside = 0, outside = 0, count = 0;
  while (lines >> inside >> outside >> count) ranges.push_back({inside, inside + count});
  return ranges;
}

bool mapsAll(std::string_view map, std::uint64_t first, std::uint64_t count) {
  const auto ranges = insideRanges(map);
  return std::any_of(ranges.begin(), ranges.end(), [&](const IdRange& r) { return r.first <= first && first + count <= r.end; });
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The system's accounts and groups (the third field of each line of its passwd and group files):
// a decoder must own nothing.
std::set<unsigned> systemAccounts() {
  std::set<unsigned> ids;
  for (const char* path : {"/etc/passwd", "/etc/group"}) {
    std::istringstream lines(fileText(path));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string name, password, id;
      if (!std::getline(fields, name, ':') || !std::getline(fields, password, ':') || !std::getline(fields, id, ':')) continue;
      char* end = nullptr;
      const unsigned long number = std::strtoul(id.c_str(), &end, 10);
      if (!id.empty() && *end == '\0') ids.insert(static_cast<unsigned>(number));
    }
  }
  return ids;
}

// The accounts and groups the processes running now have (their status' Uid and Gid lines):
// RLIMIT_NPROC counts every task of an account.
std::set<unsigned> accountsInUse() {
  std::set<unsigned> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream lines(fileText(entry.path() / "status"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Uid:", 0) != 0 && line.rfind("Gid:", 0) != 0) continue;
      std::istringstream words(line.substr(4));
      for (unsigned id = 0; words >> id;) ids.insert(id);
    }
  }
  return ids;
}

struct AccountChoice {
  bool own = false;            // the usual run below the top of the range
  std::vector<unsigned> pool;  // else the mapped accounts to take in turn
};

AccountChoice readAccountChoice() {
  const std::string uidMap = fileText("/proc/self/uid_map"), gidMap = fileText("/proc/self/gid_map");
  if (mapsAll(uidMap, kFirstOwn, kOwnCount) && mapsAll(gidMap, kFirstOwn, kOwnCount)) return {true, {}};
  const std::set<unsigned> system = systemAccounts();
  return {false, mappedAccounts(
                     uidMap, gidMap, [&](unsigned id) { return system.count(id) > 0; }, kMappedPool)};
}

// Read once: a process's maps and the system's accounts do not change while it runs, and a
// decoder starts for every picture.
const AccountChoice& accountChoice() {
  static const AccountChoice* choice = new AccountChoice(readAccountChoice());  // never destroyed: a decoder may start at exit
  return *choice;
}

}  // namespace

std::vector<unsigned> mappedAccounts(std::string_view uidMap, std::string_view gidMap,
                                     const std::function<bool(unsigned)>& exists, std::size_t most) {
  // Ids mapped as both: the overlaps of the two maps' ranges, the highest first. The id that means
  // none is no account.
  std::vector<IdRange> both;
  for (const IdRange& u : insideRanges(uidMap)) {
    for (const IdRange& g : insideRanges(gidMap)) {
      const IdRange overlap{std::max(u.first, g.first), std::min({u.end, g.end, std::uint64_t{0xffffffffu}})};
      if (overlap.first < overlap.end) both.push_back(overlap);
    }
  }
  std::sort(both.begin(), both.end(), [](const IdRange& a, const IdRange& b) { return a.end > b.end; });
  std::vector<unsigned> accounts;
  for (const IdRange& range : both) {
    for (std::uint64_t id = range.end; id-- > range.first && accounts.size() < most;) {
      const auto account = static_cast<unsigned>(id);
      if (account != 0 && account != kNobody && !exists(account)) accounts.push_back(account);
    }
  }
  return accounts;
}

unsigned decoderAccount() {
  const AccountChoice& choice = accountChoice();
  if (choice.own) return kFirstOwn + nextAccount++ % kOwnCount;
  if (choice.pool.empty()) return 0;
  // Few accounts to share with the other processes: one that none of them runs as.
  const std::set<unsigned> used = accountsInUse();
  for (std::size_t tried = 0; tried < choice.pool.size(); ++tried) {
    const unsigned account = choice.pool[nextAccount++ % choice.pool.size()];
    if (used.count(account) == 0) return account;
  }
  return 0;
}

std::string decoderAccountsInWords() {
  const AccountChoice& choice = accountChoice();
  if (choice.own) return "";
  if (choice.pool.empty()) return "the app's user namespace maps no account with no rights for them to run as";
  return "each runs as an unused one of the highest accounts the app's user namespace maps (" + std::to_string(choice.pool.back()) +
         " to " + std::to_string(choice.pool.front()) + "), with no rights";
}

std::string spawnStepText(SandboxWay way, SpawnStep step, int error) {
  const std::string cause = std::strerror(error);
  switch (step) {
    case SpawnStep::Descriptors: return "its descriptors could not be given: " + cause;
    case SpawnStep::CloseOthers: return "the app's other descriptors could not be kept from it (close_range): " + cause;
    case SpawnStep::KilledFirst:
      return "it could not be made the first the kernel ends when memory runs out (oom_score_adj): " + cause;
    case SpawnStep::Limits: return "its limits could not be set: " + cause;
    case SpawnStep::Priority: return "its priority could not be held to the app's: " + cause;
    case SpawnStep::Cgroup: return "it could not join its cgroup: " + cause;
    case SpawnStep::Account: return "it could not leave the root account: " + cause;
    case SpawnStep::UserNamespace: return namespacesRefusedBecause(true, error);
    case SpawnStep::Parent: return "the app was ending: " + cause;
    case SpawnStep::Session: return "it could not have a session of its own: " + cause;
    case SpawnStep::Landlock: return "Landlock's rules could not be applied to it: " + cause;
    case SpawnStep::Filter: return "its system-call filter could not be loaded: " + cause;
    case SpawnStep::Execute:
      return (way == SandboxWay::Namespaces ? std::string("bubblewrap could not be run: ")
                                            : std::string("the decoder program could not be run: ")) +
             cause;
  }
  return cause;
}

std::string spawnFailedBecause(SandboxWay way, int error, const SystemSettings& settings) {
  // What refuses a namespace refuses the clone that makes it: a filter or the kernel (EPERM), a
  // security module (EACCES), a count reached (ENOSPC; EUSERS before Linux 4.9).
  const bool refused = error == EPERM || error == EACCES || error == ENOSPC || error == EUSERS;
  if (way == SandboxWay::Namespaces && refused) return namespacesRefusedBecause(false, error, settings);
  return std::strerror(error);
}

// Starts the child without copying the app: a fork would mark every page of the app's memory
// copy-on-write, and the app would then take a fault on its next write to each of them. The
// child borrows the app's memory until it executes (as posix_spawn does), on a stack of its own;
// this thread waits until then.
// In the namespaces' way the child, and so bubblewrap's outer process, is the first of a pid
// namespace of its own (as the player, in a user namespace of its own, which a pid namespace
// needs), so that its end, at whatever moment and for whatever reason, ends every process in the
// sandbox. Bubblewrap's inner process waits for the outer one's word before it ties itself to it: an
// outer one ended before that (the app's kill of a sandbox just started, or the app's own end) would
// leave it waiting, tied to nothing, for ever. In Landlock's, the decoder may start no process.
pid_t spawn(SpawnPlan& plan) {
  const int namespaces =
      plan.way != SandboxWay::Namespaces ? 0 : CLONE_NEWPID | (plan.account != 0 ? 0 : CLONE_NEWUSER);
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No signal reaches the child before it has put every handler back to its default.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  // The filter's listener comes back on a pair of the app's, for the warden.
  int listener[2] = {-1, -1};
  const bool warded = plan.way == SandboxWay::Landlock && plan.filter.len > 0;
  if (warded && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listener) != 0) {
    ::munmap(stack, kStackBytes);
    return -1;
  }
  plan.listenerSocket = listener[1];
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
  if (warded) {
    ::close(listener[1]);
    const int taken = pid > 0 ? takeListener(listener[0]) : -1;
    ::close(listener[0]);
    if (taken >= 0) {
      wardDecoder(taken, plan.wardenTasks);
    } else if (pid > 0) {
      // It failed before it could hand the listener over, and says why on its failure pipe: never
      // a decoder whose calls nobody answers.
      ::kill(pid, SIGKILL);
    }
  }
  errno = failure;
  return pid;
}

}  // namespace brimvale::mediadecoder::detail
