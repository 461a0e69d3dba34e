#include "mediadecoder/SystemCallFilter.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace brimvale::mediadecoder {
namespace {

struct FilterMade {
  std::string program;
  std::string why;
};

using FilterContext = std::unique_ptr<void, decltype(&seccomp_release)>;

// libseccomp's SCMP_A* macros make C compound literals.
scmp_arg_cmp filterArgument(unsigned index, scmp_compare op, std::uint64_t mask, std::uint64_t value = 0) {
  return scmp_arg_cmp{index, op, mask, value};
}

// Adds one rule; false with the reason when libseccomp refuses it. A name libseccomp does not know
// stops the filter's build: a rule left out would leave its call open. (A call it knows but this
// architecture lacks it takes, and it matches nothing.)
bool addRule(scmp_filter_ctx context, std::uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> when,
             std::string* why) {
  const int call = seccomp_syscall_resolve_name(name);
  if (call == __NR_SCMP_ERROR) {
    *why = std::string("the decoder's system-call filter names a call this libseccomp does not know: ") + name;
    return false;
  }
  const int failure = seccomp_rule_add_array(context, action, call, static_cast<unsigned>(when.size()), when.begin());
  if (failure == 0) return true;
  *why = std::string("the decoder's system-call filter refused its rule for ") + name + ": " + std::strerror(-failure);
  return false;
}

// Writes the filter as the kernel takes it.
FilterMade exportFilter(scmp_filter_ctx context);

// The namespaces' way: what a decoder may not do, over a default of allowing.
FilterMade makeFilter(std::initializer_list<const char*> alsoRefused) {
  FilterMade made;
  FilterContext context(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!context) return {"", "libseccomp could not start a filter"};
  // A call of another architecture's table (int 0x80, x32) would pass a filter written for this one.
  if (seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) {
    return {"", "libseccomp could not set the filter's answer to other architectures"};
  }
  // Its calls looked up in a tree rather than one after another (libseccomp 2.5 on; an older one
  // keeps the list).
  (void)seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  auto always = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!addRule(context.get(), eperm, name, {}, &made.why)) return false;
    }
    return true;
  };
  const bool ok =
      // New processes: each would have limits of its own, and count against the player's tasks.
      always({"fork", "vfork"}) &&
      addRule(context.get(), eperm, "clone", {filterArgument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)}, &made.why) &&
      addRule(context.get(), SCMP_ACT_ERRNO(ENOSYS), "clone3", {}, &made.why) &&
      // New namespaces, also by a thread's clone.
      always({"unshare", "setns"}) &&
      [&] {
        for (const unsigned long flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER,
                                         CLONE_NEWPID, CLONE_NEWNET}) {
          if (!addRule(context.get(), eperm, "clone", {filterArgument(0, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why)) return false;
        }
        return true;
      }() &&
      // Other processes' memory.
      always({"ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd"}) &&
      // Memory the kernel charges to no process's limit. A shared anonymous mapping is refused
      // even read-only: mprotect could make it writable later.
      always({"memfd_create", "memfd_secret", "shmget", "shmat", "shmctl", "msgget", "semget"}) &&
      addRule(context.get(), eperm, "mmap",
              {filterArgument(3, SCMP_CMP_MASKED_EQ, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS)}, &made.why) &&
      // A mapping that grows down is a stack to the kernel, and the data limit counts no stack, of
      // any size. None is made, and mremap, which would grow the one there is (the main thread's,
      // made by exec) past its stack limit, is refused outright: a filter sees a call's numbers,
      // not which mapping it grows nor whether the new size passes the old. The C library's
      // realloc of a large block then copies it instead of moving its pages. The main stack still
      // grows as it is used, within its stack limit, whose hard limit is the same.
      addRule(context.get(), eperm, "mmap", {filterArgument(3, SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN, MAP_GROWSDOWN)}, &made.why) &&
      always({"mremap"}) &&
      // Files: the decoders write none, and a descriptor they were given may be a file that its
      // /proc/self/fd link would reopen for writing (or truncate).
      [&] {
        for (const unsigned flag : {unsigned(O_WRONLY), unsigned(O_RDWR), unsigned(O_CREAT), unsigned(O_TRUNC)}) {
          if (!addRule(context.get(), eperm, "open", {filterArgument(1, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why) ||
              !addRule(context.get(), eperm, "openat", {filterArgument(2, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why)) {
            return false;
          }
        }
        return true;
      }() &&
      always({"creat", "truncate"}) &&
      // openat2 keeps its flags in memory the filter cannot read: the C library falls back to openat.
      addRule(context.get(), SCMP_ACT_ERRNO(ENOSYS), "openat2", {}, &made.why) &&
      // Mounts, old and new.
      always({"mount", "umount2", "pivot_root", "chroot", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount",
              "fspick", "mount_setattr"}) &&
      always({"bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register",
              "keyctl", "add_key", "request_key"}) &&
      // Watches and asynchronous I/O contexts, whose counts the player's other programs share.
      always({"inotify_init", "inotify_init1", "fanotify_init", "io_setup"}) && always(alsoRefused) &&
      // Sockets: local pairs only (the network namespace is empty, but its loopback is not).
      addRule(context.get(), eperm, "socket", {filterArgument(0, SCMP_CMP_NE, AF_UNIX)}, &made.why) &&
      addRule(context.get(), eperm, "socketpair", {filterArgument(0, SCMP_CMP_NE, AF_UNIX)}, &made.why);
  if (!ok) return made;
  return exportFilter(context.get());
}

FilterMade exportFilter(scmp_filter_ctx context) {
  // Exported through a memory file of the app's: libseccomp writes to a descriptor.
  const int file = ::memfd_create("brimvale-decoder-filter", MFD_CLOEXEC);
  if (file < 0) return {"", std::string("no memory file for the decoder's system-call filter: ") + std::strerror(errno)};
  const int failure = seccomp_export_bpf(context, file);
  std::string program;
  if (failure == 0 && ::lseek(file, 0, SEEK_SET) == 0) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(file, buffer, sizeof buffer)) > 0;) program.append(buffer, std::size_t(got));
  }
  ::close(file);
  if (program.empty() || program.size() % 8 != 0) {
    return {"", "libseccomp could not write the decoder's system-call filter" +
                    (failure ? std::string(": ") + std::strerror(-failure) : std::string())};
  }
  return {std::move(program), ""};
}

// A rule of the allow-list. A name this libseccomp does not know (a call newer than it) is left
// out, which refuses the call as the list refuses every call it lacks.
bool allowListRule(scmp_filter_ctx context, std::uint32_t action, const char* name,
                   std::initializer_list<scmp_arg_cmp> when, std::string* why) {
  if (seccomp_syscall_resolve_name(name) == __NR_SCMP_ERROR) return true;
  return addRule(context, action, name, when, why);
}

// Landlock's way: what the picture and clip decoders call (their libraries on the systems players
// run, and what newer C libraries call in the place of older calls), nothing else.
FilterMade makeAllowList(std::initializer_list<const char*> alsoAllowed) {
  FilterMade made;
  FilterContext context(seccomp_init(SCMP_ACT_NOTIFY), &seccomp_release);
  if (!context) return {"", "libseccomp could not start a filter that asks the app (this kernel may lack it)"};
  if (seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) {
    return {"", "libseccomp could not set the filter's answer to other architectures"};
  }
  (void)seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
  const std::uint32_t allowed = SCMP_ACT_ALLOW;
  auto always = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!allowListRule(context.get(), allowed, name, {}, &made.why)) return false;
    }
    return true;
  };
  // Allowed for the caller itself only (pid 0): the filter is made before any decoder's pid is known.
  // (The warden lets those that ask name the caller's own thread: DecoderWarden.cpp.)
  auto itself = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!allowListRule(context.get(), allowed, name, {filterArgument(0, SCMP_CMP_EQ, 0)}, &made.why)) return false;
    }
    return true;
  };
  // Allowed with each of `values` as argument `index`.
  auto with = [&](const char* name, unsigned index, std::initializer_list<std::uint64_t> values) {
    for (const std::uint64_t value : values) {
      if (!allowListRule(context.get(), allowed, name, {filterArgument(index, SCMP_CMP_EQ, value)}, &made.why)) return false;
    }
    return true;
  };
  constexpr std::uint64_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
  const bool ok =
      // Memory of its own, counted by its limits: no mapping shared and anonymous, none that grows
      // down, no mremap (see makeFilter).
      always({"brk", "munmap", "mprotect", "madvise", "mincore", "get_mempolicy", "set_mempolicy", "umask"}) &&
      // mremap fails quietly, as mmap's refused kinds do: the C library's realloc of a large block
      // tries it first and copies the block when it fails.
      allowListRule(context.get(), SCMP_ACT_ERRNO(EPERM), "mremap", {}, &made.why) &&
      // RLIMIT_MEMLOCK 0 refuses it any memory locked.
      always({"mlock", "mlock2", "munlock"}) &&
      [&] {
        constexpr std::uint64_t kJudged = MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN;
        for (const std::uint64_t flags : {std::uint64_t(0), std::uint64_t(MAP_SHARED), std::uint64_t(MAP_ANONYMOUS)}) {
          if (!allowListRule(context.get(), allowed, "mmap", {filterArgument(3, SCMP_CMP_MASKED_EQ, kJudged, flags)}, &made.why)) {
            return false;
          }
        }
        return true;
      }() &&
      // Files opened for reading only (Landlock decides which); a path's existence and size may be
      // asked.
      allowListRule(context.get(), allowed, "open", {filterArgument(1, SCMP_CMP_MASKED_EQ, kWriting, 0)}, &made.why) &&
      // A try to write one fails quietly, as Landlock would fail it: a temporary file of a library's.
      [&] {
        for (const std::uint64_t flag : {std::uint64_t(O_WRONLY), std::uint64_t(O_RDWR), std::uint64_t(O_CREAT), std::uint64_t(O_TRUNC)}) {
          if (!allowListRule(context.get(), SCMP_ACT_ERRNO(EPERM), "open", {filterArgument(1, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why) ||
              !allowListRule(context.get(), SCMP_ACT_ERRNO(EPERM), "openat", {filterArgument(2, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why)) {
            return false;
          }
        }
        return true;
      }() &&
      allowListRule(context.get(), allowed, "openat", {filterArgument(2, SCMP_CMP_MASKED_EQ, kWriting, 0)}, &made.why) &&
      allowListRule(context.get(), SCMP_ACT_ERRNO(ENOSYS), "openat2", {}, &made.why) &&
      always({"read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "pwrite64", "close", "close_range", "dup",
              "dup2", "dup3", "lseek", "fstat", "stat", "lstat", "newfstatat", "statx", "statfs", "fstatfs", "access",
              "faccessat", "faccessat2", "readlink", "readlinkat", "getdents64", "getcwd", "fadvise64", "pipe2", "eventfd2",
              "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
              "epoll_pwait2"}) &&
      // Descriptors: no signal nor owner for its I/O (F_SETOWN, F_SETSIG, O_ASYNC).
      with("fcntl", 1, {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC, F_GET_SEALS}) &&
      allowListRule(context.get(), allowed, "fcntl",
                    {filterArgument(1, SCMP_CMP_EQ, F_SETFL), filterArgument(2, SCMP_CMP_MASKED_EQ, O_ASYNC, 0)}, &made.why) &&
      with("ioctl", 1, {TCGETS, FIONREAD}) &&
      // Its connected pair and the app's: messages and descriptors, no new socket but a stream pair.
      always({"sendmsg", "recvmsg", "sendto", "recvfrom", "shutdown", "getsockopt", "getsockname", "getpeername"}) &&
      allowListRule(context.get(), allowed, "socketpair",
                    {filterArgument(0, SCMP_CMP_EQ, AF_UNIX), filterArgument(1, SCMP_CMP_MASKED_EQ, 0xf, SOCK_STREAM)},
                    &made.why) &&
      // Threads: clone goes to the app's warden (the default), which lets a thread's through within
      // the task bound; clone3 keeps its flags in memory, so the C library falls back to clone.
      allowListRule(context.get(), SCMP_ACT_ERRNO(ENOSYS), "clone3", {}, &made.why) &&
      always({"futex", "futex_waitv", "set_robust_list", "set_tid_address", "rseq", "sched_yield", "membarrier",
              "exit", "exit_group", "restart_syscall"}) &&
      itself({"get_robust_list"}) &&
      // Signals: the second filter lets them name itself only.
      always({"rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigtimedwait", "rt_sigsuspend", "sigaltstack",
              "pause", "kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"}) &&
      // What it may ask of itself and the machine.
      always({"getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid",
              "getgroups", "getpgrp", "getsid", "uname", "sysinfo", "getrandom", "getrusage", "times", "getcpu",
              "clock_gettime", "clock_getres", "clock_nanosleep", "nanosleep", "gettimeofday", "time",
              "sched_get_priority_min", "sched_get_priority_max", "getrlimit", "setrlimit"}) &&
      // Its own priority, scheduling, placement and limits: its own, which its limits bound.
      itself({"prlimit64", "sched_getaffinity", "sched_setaffinity", "sched_getscheduler", "sched_setscheduler",
              "sched_getparam", "sched_setparam", "sched_getattr", "sched_setattr"}) &&
      allowListRule(context.get(), allowed, "getpriority",
                    {filterArgument(0, SCMP_CMP_EQ, PRIO_PROCESS), filterArgument(1, SCMP_CMP_EQ, 0)}, &made.why) &&
      allowListRule(context.get(), allowed, "setpriority",
                    {filterArgument(0, SCMP_CMP_EQ, PRIO_PROCESS), filterArgument(1, SCMP_CMP_EQ, 0)}, &made.why) &&
      // Its threads' names, its own dumpable mark; never its death signal, which ends it with the app.
      with("prctl", 0, {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_SET_VMA}) &&
      always({"arch_prctl"}) &&
      // The decoder program runs its stand-in or is run; Landlock decides what may run. First thing,
      // it loads a filter of its own that refuses it any exec and any later filter
      // (child/NoExec.h): only with TSYNC, so never one with a listener of its own, which would
      // answer its calls in the warden's place.
      always({"execve", "execveat"}) &&
      allowListRule(context.get(), allowed, "seccomp",
                    {filterArgument(0, SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER), filterArgument(1, SCMP_CMP_EQ, SECCOMP_FILTER_FLAG_TSYNC)},
                    &made.why) &&
      always(alsoAllowed);
  if (!ok) return made;
  return exportFilter(context.get());
}

}  // namespace

const std::string& systemCallFilter(SandboxWay way, std::string* why) {
  static std::once_flag once;
  static FilterMade* made = nullptr;  // never destroyed: a decoder may start at exit
  std::call_once(once, [] { made = new FilterMade[2]{makeFilter({}), makeAllowList({})}; });
  const FilterMade& filter = made[way == SandboxWay::Namespaces ? 0 : 1];
  if (filter.program.empty() && why) *why = filter.why;
  return filter.program;
}

namespace detail {
std::string makeSystemCallFilter(std::initializer_list<const char*> alsoRefused, std::string* why) {
  FilterMade made = makeFilter(alsoRefused);
  if (made.program.empty() && why) *why = made.why;
  return std::move(made.program);
}

std::string makeAllowListFilter(std::initializer_list<const char*> alsoAllowed, std::string* why) {
  FilterMade made = makeAllowList(alsoAllowed);
  if (made.program.empty() && why) *why = made.why;
  return std::move(made.program);
}
}  // namespace detail

}  // namespace brimvale::mediadecoder
