#include "mediadecoder/SystemCallFilter.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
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
bool refuseCall(scmp_filter_ctx context, std::uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> when,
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

FilterMade makeFilter(std::initializer_list<const char*> alsoRefused, bool withoutNamespaces) {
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
      if (!refuseCall(context.get(), eperm, name, {}, &made.why)) return false;
    }
    return true;
  };
  const bool ok =
      // New processes: each would have limits of its own, and count against the player's tasks.
      always({"fork", "vfork"}) &&
      refuseCall(context.get(), eperm, "clone", {filterArgument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)}, &made.why) &&
      refuseCall(context.get(), SCMP_ACT_ERRNO(ENOSYS), "clone3", {}, &made.why) &&
      // New namespaces, also by a thread's clone.
      always({"unshare", "setns"}) &&
      [&] {
        for (const unsigned long flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER,
                                         CLONE_NEWPID, CLONE_NEWNET}) {
          if (!refuseCall(context.get(), eperm, "clone", {filterArgument(0, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why)) return false;
        }
        return true;
      }() &&
      // Other processes' memory.
      always({"ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd"}) &&
      // Memory the kernel charges to no process's limit. A shared anonymous mapping is refused
      // even read-only: mprotect could make it writable later.
      always({"memfd_create", "memfd_secret", "shmget", "shmat", "shmctl", "msgget", "semget"}) &&
      refuseCall(context.get(), eperm, "mmap",
                 {filterArgument(3, SCMP_CMP_MASKED_EQ, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS)}, &made.why) &&
      // A mapping that grows down is a stack to the kernel, and the data limit counts no stack, of
      // any size. None is made, and mremap, which would grow the one there is (the main thread's,
      // made by exec) past its stack limit, is refused outright: a filter sees a call's numbers,
      // not which mapping it grows nor whether the new size passes the old. The C library's
      // realloc of a large block then copies it instead of moving its pages. The main stack still
      // grows as it is used, within its stack limit, whose hard limit is the same.
      refuseCall(context.get(), eperm, "mmap", {filterArgument(3, SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN, MAP_GROWSDOWN)}, &made.why) &&
      always({"mremap"}) &&
      // Files: the decoders write none, and a descriptor they were given may be a file that its
      // /proc/self/fd link would reopen for writing (or truncate).
      [&] {
        for (const unsigned flag : {unsigned(O_WRONLY), unsigned(O_RDWR), unsigned(O_CREAT), unsigned(O_TRUNC)}) {
          if (!refuseCall(context.get(), eperm, "open", {filterArgument(1, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why) ||
              !refuseCall(context.get(), eperm, "openat", {filterArgument(2, SCMP_CMP_MASKED_EQ, flag, flag)}, &made.why)) {
            return false;
          }
        }
        return true;
      }() &&
      always({"creat", "truncate"}) &&
      // openat2 keeps its flags in memory the filter cannot read: the C library falls back to openat.
      refuseCall(context.get(), SCMP_ACT_ERRNO(ENOSYS), "openat2", {}, &made.why) &&
      // Mounts, old and new.
      always({"mount", "umount2", "pivot_root", "chroot", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount",
              "fspick", "mount_setattr"}) &&
      always({"bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register",
              "keyctl", "add_key", "request_key"}) &&
      // Watches and asynchronous I/O contexts, whose counts the player's other programs share.
      always({"inotify_init", "inotify_init1", "fanotify_init", "io_setup"}) && always(alsoRefused) &&
      // Sockets: local pairs only (the network namespace is empty, but its loopback is not).
      refuseCall(context.get(), eperm, "socket", {filterArgument(0, SCMP_CMP_NE, AF_UNIX)}, &made.why) &&
      refuseCall(context.get(), eperm, "socketpair", {filterArgument(0, SCMP_CMP_NE, AF_UNIX)}, &made.why) &&
      (!withoutNamespaces || [&] {
        // No namespace keeps the player's sockets, queues and semaphores out of reach: no socket
        // at all but a connected stream pair (a datagram pair may still send to any path).
        if (!always({"socket", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr",
                     "msgsnd", "msgrcv", "msgctl", "semop", "semtimedop", "semctl"})) {
          return false;
        }
        for (unsigned type = 0; type < 16; ++type) {
          if (type == SOCK_STREAM) continue;
          if (!refuseCall(context.get(), eperm, "socketpair", {filterArgument(1, SCMP_CMP_MASKED_EQ, 0xf, type)}, &made.why)) {
            return false;
          }
        }
        return true;
      }());
  if (!ok) return made;
  // Exported through a memory file of the app's: libseccomp writes to a descriptor.
  const int file = ::memfd_create("brimvale-decoder-filter", MFD_CLOEXEC);
  if (file < 0) return {"", std::string("no memory file for the decoder's system-call filter: ") + std::strerror(errno)};
  const int failure = seccomp_export_bpf(context.get(), file);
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

}  // namespace

const std::string& systemCallFilter(SandboxWay way, std::string* why) {
  static std::once_flag once;
  static FilterMade* made = nullptr;  // never destroyed: a decoder may start at exit
  std::call_once(once, [] { made = new FilterMade[2]{makeFilter({}, false), makeFilter({}, true)}; });
  const FilterMade& filter = made[way == SandboxWay::Namespaces ? 0 : 1];
  if (filter.program.empty() && why) *why = filter.why;
  return filter.program;
}

namespace detail {
std::string makeSystemCallFilter(std::initializer_list<const char*> alsoRefused, std::string* why) {
  FilterMade made = makeFilter(alsoRefused, false);
  if (made.program.empty() && why) *why = made.why;
  return std::move(made.program);
}
}  // namespace detail

}  // namespace brimvale::mediadecoder
