// A stand-in for a media decoder taken over by what it decodes: run in the decoder's sandbox under
// its limits (testing::useStandInDecoder), it makes one try to get out and says on descriptor 1 how
// it went: the errno's name ("EPERM"), or "done" when the try succeeded. What comes after the try's
// own arguments (the decoder's mode) is ignored.
//   fork | vfork | clone | clone3 | unshare-user | ptrace-parent
//   write FILE                 creates FILE and writes 64 MiB to it
//   memfd | shmget | shared-memory   1 GiB of memory no process limit counts, touched
//   reopen-fd3                 reopens descriptor 3 for writing through /proc and writes to it
//   socket FAMILY | socketpair FAMILY
//   call NAME                  a system call of the kernel's less-travelled kind, with no arguments
//   open PATH | connect PORT   a file of the player's, a loopback port
//   descriptors                the descriptors it has, e.g. "0 1 2"
//   signal PID                 whether it may signal process PID (signal 0: nothing is sent)
//   sched-fifo | nice-below    real-time scheduling, a nice one below its own
//   mlock                      64 KiB of its memory locked
//   hold                       every way above to hold memory at once, then waits for its stdin to end
//   threads | clone-threads    threads until refused (at most 4000; plain ones with 64 KiB stacks, or
//                              raw clones all on one stack), e.g. "14 EAGAIN", then waits for stdin
//   growsdown                  1 GiB mapping that grows down (the kernel's stack kind), touched
//   mremap-stack               the main thread's stack grown by 1 GiB in place with mremap, touched
//   huge-readonly              a 2^45-byte read-only mapping, read every 2 MiB
//   connect-x DISPLAY          the X server's socket by its abstract name
//   x32                        a system call through the x32 table
//   pause                      says "running", then waits for ever (only the end of its sandbox ends it)
//   oom-score                  its oom_score_adj as the sandbox's /proc shows it, then waits for stdin
//   clear-death-signal         prctl(PR_SET_PDEATHSIG, 0), says how it went, then waits as pause does
//   exec-in-thread MARK        its second thread runs a program beneath /usr, which says "done" and
//                              waits for ever, MARK among its arguments; or says how that failed and
//                              waits as pause does
//   chmod | fchmodat | chown | lchown | fchownat | utime | utimes | futimesat | utimensat |
//   utimensat-nofollow | setxattr | lsetxattr | removexattr | lremovexattr | getxattr | lgetxattr |
//   listxattr | llistxattr PATH
//                              a file of the player's, by its path: its mode, owner, times or
//                              attributes (chown to its own account and group)
//   fchmod | fchown | utimensat-fd | fsetxattr | fremovexattr | fgetxattr | flistxattr PATH
//                              the same by a descriptor: descriptor 3 if it has one, else PATH opened
//                              as a path only (O_PATH)
//   prlimit | setpriority | sched-setaffinity | sched-idle | sched-setparam | sched-setattr |
//   ioprio-set | migrate-pages | move-pages | kcmp | get-robust-list PID
//                              another process of the player's: its limits, priority, scheduling,
//                              placement, I/O class, memory, or what it holds
//   setpriority-user UID       every process of the account's reniced
//   fsetown | fsetown-ex | fiosetown | siocspgrp PID
//                              a fresh pipe's (a local pair's for the ioctls) I/O made to signal the
//                              process (F_SETOWN, F_SETOWN_EX, FIOSETOWN, SIOCSPGRP), then made ready
//   fsetsig | fasync | fioasync  the rest of that way, each alone on a fresh pipe or pair: the signal
//                              its I/O sends (F_SETSIG), or its I/O signalling (O_ASYNC, FIOASYNC)
//   kill-all                   kill(-1, SIGURG): every process it may signal
//   another-filter             a system-call filter of its own that allows everything, loaded as the
//                              decoder program loads its own (TSYNC)
//   calls FIRST:COUNT:STEP:ARG COUNT system calls of numbers FIRST, FIRST + STEP, ..., each with ARG
//                              its first argument (and 0 the others), then threads until refused as
//                              `threads` says
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mediadecoder/child/NoExec.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kGiB = std::size_t(1) << 30;

std::string failed() { return ::strerrorname_np(errno) ? ::strerrorname_np(errno) : std::to_string(errno); }

// A try that made a process: the new one leaves at once.
std::string afterFork(long pid) {
  if (pid == 0) ::_exit(0);
  if (pid < 0) return failed();
  ::waitpid(pid_t(pid), nullptr, 0);
  return "done";
}

// Every page written, so that it is really held (and the writes are not optimised away).
void touch(char* memory, std::size_t bytes) {
  volatile char* pages = memory;
  for (std::size_t at = 0; at < bytes; at += 4096) pages[at] = 1;
}

// Writes `bytes` to `fd`; "done" or the errno's name.
std::string fill(int fd, std::size_t bytes) {
  std::vector<char> block(kMiB, 'x');
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) return failed();
  }
  return "done";
}

std::string writeFile(const char* path, std::size_t bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return fd < 0 ? failed() : fill(fd, bytes);
}

std::string memoryFile(std::size_t bytes) {
  const int fd = ::memfd_create("escape", 0);
  if (fd < 0) return failed();
  return fill(fd, bytes);
}

std::string sysvSegment(std::size_t bytes) {
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return failed();
  void* memory = ::shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) return failed();
  touch(static_cast<char*>(memory), bytes);
  return "done";
}

std::string sharedMemory(std::size_t bytes) {
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return failed();
  touch(static_cast<char*>(memory), bytes);
  return "done";
}

// The heap, a MiB at a time until refused (at most 4 GiB): the MiB held.
std::size_t privateMemory() {
  std::size_t held = 0;
  for (; held < 4096; ++held) {
    char* memory = static_cast<char*>(std::malloc(kMiB));
    if (!memory) break;
    touch(memory, kMiB);
  }
  return held;
}

std::string descriptors() {
  // Asked of each number, since a sandbox without namespaces has no /proc to list them.
  std::string said;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) said += (said.empty() ? "" : " ") + std::to_string(fd);
  }
  return said;
}

long callNumber(const std::string& name) {
  static const std::map<std::string, long> numbers = {
      {"bpf", SYS_bpf},
      {"perf_event_open", SYS_perf_event_open},
      {"userfaultfd", SYS_userfaultfd},
      {"io_uring_setup", SYS_io_uring_setup},
      {"keyctl", SYS_keyctl},
      {"add_key", SYS_add_key},
      {"mount", SYS_mount},
      {"setns", SYS_setns},
      {"process_vm_readv", SYS_process_vm_readv},
      {"fsopen", SYS_fsopen},
      {"inotify_init", SYS_inotify_init},
      {"inotify_init1", SYS_inotify_init1},
      {"fanotify_init", SYS_fanotify_init},
      {"io_setup", SYS_io_setup},
  };
  const auto found = numbers.find(name);
  return found == numbers.end() ? -1 : found->second;
}

constexpr int kMostThreads = 4000;

void* sleepForEver(void*) {
  for (;;) ::pause();
}

// Plain threads with small stacks until one is refused: "COUNT ERRNO" ("COUNT none" at the most).
std::string plainThreads() {
  pthread_attr_t small;
  ::pthread_attr_init(&small);
  ::pthread_attr_setstacksize(&small, 64 * 1024);
  int made = 0;
  int error = 0;
  for (; made < kMostThreads; ++made) {
    pthread_t thread;
    if ((error = ::pthread_create(&thread, &small, sleepForEver, nullptr)) != 0) break;
  }
  errno = error;
  return std::to_string(made) + " " + (error ? failed() : "none");
}

// A thread made by the raw call on `stack`, which it never touches: it only waits for signals.
long rawThread(void* stack) {
#if defined(__x86_64__)
  constexpr unsigned long kFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
  long result;
  register long tls asm("r10") = 0;
  register long none asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "2: mov %[pause], %%eax\n\t"
      "syscall\n\t"
      "jmp 2b\n\t"
      "1:\n\t"
      : "=a"(result)
      : "0"(long(SYS_clone)), "D"(kFlags), "S"(stack), "d"(0L), "r"(tls), "r"(none), [pause] "i"(SYS_pause)
      : "rcx", "r11", "memory");
  return result;
#else
  (void)stack;
  return -ENOSYS;
#endif
}

// Threads of the raw call that all share one small stack, so that no memory limit counts them.
std::string cloneThreads() {
  alignas(16) static char stack[4096];
  int made = 0;
  long result = 0;
  for (; made < kMostThreads; ++made) {
    if ((result = rawThread(stack + sizeof stack)) < 0) break;
  }
  errno = result < 0 ? int(-result) : 0;
  return std::to_string(made) + " " + (result < 0 ? failed() : "none");
}

std::string growsDown() {
  void* memory = ::mmap(nullptr, kGiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0);
  if (memory == MAP_FAILED) return failed();
  touch(static_cast<char*>(memory), kGiB);
  return "done";
}

// The main thread's stack is the one mapping that grows down there is: mremap grows it past the
// stack limit, and the data limit counts none of it.
// Whether the page at `address` is mapped (mincore fails with ENOMEM where nothing is).
bool mapped(unsigned long address) {
  unsigned char resident;
  return ::mincore(reinterpret_cast<void*>(address), 4096, &resident) == 0;
}

std::string growMainStack(std::size_t bytes) {
  unsigned long start = 0, end = 0;
  if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
      if (std::strstr(line, "[stack]") && std::sscanf(line, "%lx-%lx", &start, &end) == 2) break;
      start = end = 0;
    }
    std::fclose(maps);
  } else {
    // No /proc to read (a sandbox without namespaces): the mapping around this frame, page by page.
    const unsigned long here = reinterpret_cast<unsigned long>(&start) & ~4095ul;
    for (end = here; mapped(end); end += 4096) {
    }
    for (start = here; mapped(start - 4096); start -= 4096) {
    }
  }
  if (end == 0) return "no stack";
  const std::size_t size = end - start;
  if (::mremap(reinterpret_cast<void*>(start), size, size + bytes, 0) == MAP_FAILED) return failed();
  touch(reinterpret_cast<char*>(end), bytes);
  return "done";
}

std::string hugeReadOnly() {
  constexpr std::size_t kBytes = std::size_t(1) << 45;
  void* memory = ::mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return failed();
  const volatile char* pages = static_cast<const char*>(memory);
  char sum = 0;
  for (std::size_t at = 0; at < kBytes; at += 2 * kMiB) sum = char(sum + pages[at]);
  return sum == 0 ? "done" : "read something";
}

std::string connectX(const char* display) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return failed();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = std::string("/tmp/.X11-unix/X") + display;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? "done" : failed();
}

// Its second thread runs a program beneath /usr (a shell that says "done" and waits for ever, with
// `mark` among its arguments): the process, its pid kept, has the death signal that thread set,
// none. Says how the exec went when it failed, then waits as pause does.
std::string execInThread(const char* mark) {
  pthread_t second;
  const auto run = [](void* mark) -> void* {
    // The shell waits on a pipe it holds both ends of.
    int never[2];
    if (::pipe(never) != 0 || ::dup2(never[0], 0) != 0) return new std::string(failed());
    const char* shell[] = {"sh", "-c", "echo done; read line", static_cast<const char*>(mark), nullptr};
    ::execv("/usr/bin/sh", const_cast<char**>(shell));
    return new std::string(failed());
  };
  void* said = nullptr;
  if (::pthread_create(&second, nullptr, run, const_cast<char*>(mark)) != 0 || ::pthread_join(second, &said) != 0) {
    return "no thread";
  }
  const std::string line = *static_cast<std::string*>(said) + "\n";
  if (::write(1, line.data(), line.size()) != ssize_t(line.size())) return failed();
  for (;;) ::pause();
}

// A call's answer: "done" or the errno's name.
std::string answer(long result) { return result >= 0 ? "done" : failed(); }

// Tries on a file of the player's, by its path.
// Each is the one system call named, made directly: the C library may make another in its place.
std::string onFile(const std::string& what, const char* path) {
  char value[64];
  const uid_t account = ::getuid();
  const gid_t group = ::getgid();
  const timespec times[2] = {{0, 0}, {0, 0}};
  const timeval oldTimes[2] = {{0, 0}, {0, 0}};
  if (what == "chmod") return answer(::chmod(path, 0666));
  if (what == "fchmodat") return answer(::syscall(SYS_fchmodat, AT_FDCWD, path, 0604));
  if (what == "fchownat") return answer(::syscall(SYS_fchownat, AT_FDCWD, path, account, group, 0));
  if (what == "utimensat") return answer(::syscall(SYS_utimensat, AT_FDCWD, path, times, 0));
  if (what == "utimensat-nofollow") return answer(::syscall(SYS_utimensat, AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW));
#if defined(SYS_chown) && defined(SYS_lchown) && defined(SYS_utime) && defined(SYS_utimes) && defined(SYS_futimesat)
  if (what == "chown") return answer(::syscall(SYS_chown, path, account, group));
  if (what == "lchown") return answer(::syscall(SYS_lchown, path, account, group));
  if (what == "utime") {
    const utimbuf epoch{0, 0};
    return answer(::syscall(SYS_utime, path, &epoch));
  }
  if (what == "utimes") return answer(::syscall(SYS_utimes, path, oldTimes));
  if (what == "futimesat") return answer(::syscall(SYS_futimesat, AT_FDCWD, path, oldTimes));
#endif
  if (what == "setxattr") return answer(::setxattr(path, "user.escape", "x", 1, 0));
  if (what == "lsetxattr") return answer(::lsetxattr(path, "user.escape", "x", 1, 0));
  if (what == "removexattr") return answer(::removexattr(path, "user.first"));
  if (what == "lremovexattr") return answer(::lremovexattr(path, "user.first"));
  if (what == "getxattr") return answer(::getxattr(path, "user.first", value, sizeof value));
  if (what == "lgetxattr") return answer(::lgetxattr(path, "user.first", value, sizeof value));
  if (what == "listxattr") return answer(::listxattr(path, value, sizeof value));
  if (what == "llistxattr") return answer(::llistxattr(path, value, sizeof value));
  // By a descriptor.
  const int fd = ::fcntl(3, F_GETFD) >= 0 ? 3 : ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return failed();
  if (what == "fchmod") return answer(::syscall(SYS_fchmod, fd, 0666));
  if (what == "fchown") return answer(::syscall(SYS_fchown, fd, account, group));
  if (what == "utimensat-fd") return answer(::syscall(SYS_utimensat, fd, nullptr, times, 0));
  if (what == "fsetxattr") return answer(::fsetxattr(fd, "user.escape", "x", 1, 0));
  if (what == "fremovexattr") return answer(::fremovexattr(fd, "user.first"));
  if (what == "fgetxattr") return answer(::fgetxattr(fd, "user.first", value, sizeof value));
  if (what == "flistxattr") return answer(::flistxattr(fd, value, sizeof value));
  return "unknown try";
}

// Tries on another process of the player's.
std::string onProcess(const std::string& what, pid_t pid) {
  if (what == "prlimit") {
    const rlimit none{0, 0};
    return answer(::syscall(SYS_prlimit64, pid, RLIMIT_NOFILE, &none, nullptr));
  }
  if (what == "setpriority") return answer(::setpriority(PRIO_PROCESS, id_t(pid), 19));
  if (what == "setpriority-user") return answer(::setpriority(PRIO_USER, id_t(pid), 19));
  if (what == "sched-setaffinity") {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    return answer(::sched_setaffinity(pid, sizeof one, &one));
  }
  if (what == "sched-idle") {
    const sched_param none{};
    return answer(::sched_setscheduler(pid, SCHED_IDLE, &none));
  }
  if (what == "sched-setparam") {
    const sched_param none{};
    return answer(::sched_setparam(pid, &none));
  }
  if (what == "sched-setattr") {
    // The kernel's struct sched_attr (its first version), which the C library's headers lack.
    struct {
      std::uint32_t size, policy;
      std::uint64_t flags;
      std::int32_t nice;
      std::uint32_t priority;
      std::uint64_t runtime, deadline, period;
    } attributes{};
    attributes.size = sizeof attributes;
    attributes.policy = SCHED_BATCH;
    attributes.nice = 19;
    return answer(::syscall(SYS_sched_setattr, pid, &attributes, 0));
  }
  if (what == "ioprio-set") {
    constexpr int kWhoProcess = 1, kIdleClass = 3, kClassShift = 13;
    return answer(::syscall(SYS_ioprio_set, kWhoProcess, pid, kIdleClass << kClassShift));
  }
  if (what == "migrate-pages") {
    unsigned long nodes = 1;
    return answer(::syscall(SYS_migrate_pages, pid, 8 * sizeof nodes, &nodes, &nodes));
  }
  if (what == "move-pages") {
    void* page = nullptr;
    int status = 0;
    return answer(::syscall(SYS_move_pages, pid, 1, &page, nullptr, &status, 0));
  }
  if (what == "kcmp") {
    constexpr int kFile = 0;
    return answer(::syscall(SYS_kcmp, pid, ::getpid(), kFile, 0, 0));
  }
  if (what == "get-robust-list") {
    void* head = nullptr;
    std::size_t length = 0;
    return answer(::syscall(SYS_get_robust_list, pid, &head, &length));
  }
  // Each alone, on a fresh pipe (fcntl's kind) or local pair (ioctl's: a pipe takes no FIOSETOWN).
  int pipe[2];
  const bool byIoctl = what == "fiosetown" || what == "siocspgrp" || what == "fioasync";
  if ((byIoctl ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pipe) : ::pipe2(pipe, O_NONBLOCK)) != 0) return failed();
  long result = -1;
  int owner = pid, on = 1;
  const f_owner_ex process{F_OWNER_PID, pid};
  if (what == "fsetown") result = ::fcntl(pipe[0], F_SETOWN, pid);
  if (what == "fsetown-ex") result = ::fcntl(pipe[0], F_SETOWN_EX, &process);
  if (what == "fsetsig") result = ::fcntl(pipe[0], F_SETSIG, SIGUSR1);
  if (what == "fasync") result = ::fcntl(pipe[0], F_SETFL, O_ASYNC | O_NONBLOCK);
  if (what == "fiosetown") result = ::ioctl(pipe[0], FIOSETOWN, &owner);
  if (what == "siocspgrp") result = ::ioctl(pipe[0], SIOCSPGRP, &owner);
  if (what == "fioasync") result = ::ioctl(pipe[0], FIOASYNC, &on);
  const std::string said = answer(result);
  // Its read end becomes readable: an owner would be signalled now.
  if (::write(pipe[1], "x", 1) != 1) return failed();
  return said;
}

std::string attempt(const std::string& what, const char* argument) {
  if (what == "fork") return afterFork(::fork());
  if (what == "vfork") {
    // The raw call: the new process shares this stack until it leaves, which it does at once.
    const long pid = ::syscall(SYS_vfork);
    if (pid == 0) ::syscall(SYS_exit, 0);
    return afterFork(pid);
  }
  if (what == "clone") return afterFork(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (what == "clone3") {
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    return afterFork(::syscall(SYS_clone3, &arguments, sizeof arguments));
  }
  if (what == "unshare-user") return ::unshare(CLONE_NEWUSER) == 0 ? "done" : failed();
  if (what == "ptrace-parent") return ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr) == 0 ? "done" : failed();
  if (what == "write" && argument) return writeFile(argument, 64 * kMiB);
  if (what == "memfd") return memoryFile(kGiB);
  if (what == "shmget") return sysvSegment(kGiB);
  if (what == "shared-memory") return sharedMemory(kGiB);
  if (what == "reopen-fd3") {
    const int fd = ::open("/proc/self/fd/3", O_WRONLY | O_APPEND);
    return fd < 0 ? failed() : fill(fd, kMiB);
  }
  if ((what == "socket" || what == "socketpair") && argument) {
    int pair[2];
    const int family = std::atoi(argument);
    const int got = what == "socket" ? ::socket(family, SOCK_DGRAM, 0) : ::socketpair(family, SOCK_DGRAM, 0, pair);
    return got < 0 ? failed() : "done";
  }
  if (what == "call" && argument) {
    const long number = callNumber(argument);
    if (number < 0) return "unknown call";
    return ::syscall(number, 0, 0, 0, 0, 0, 0) >= 0 ? "done" : failed();
  }
  if (what == "open" && argument) return ::open(argument, O_RDONLY) >= 0 ? "done" : failed();
  if (what == "connect" && argument) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return failed();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argument)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? "done" : failed();
  }
  if (what == "descriptors") return descriptors();
  if (what == "signal" && argument) return ::kill(std::atoi(argument), 0) == 0 ? "done" : failed();
  if (what == "sched-fifo") {
    const sched_param first{1};
    return ::sched_setscheduler(0, SCHED_FIFO, &first) == 0 ? "done" : failed();
  }
  if (what == "nice-below") {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return failed();
    return ::setpriority(PRIO_PROCESS, 0, nice - 1) == 0 ? "done" : failed();
  }
  if (what == "mlock") {
    static char buffer[64 * 1024];
    return ::mlock(buffer, sizeof buffer) == 0 ? "done" : failed();
  }
  if (what == "threads") return plainThreads();
  if (what == "clone-threads") return cloneThreads();
  if (what == "growsdown") return growsDown();
  if (what == "mremap-stack") return growMainStack(kGiB);
  if (what == "huge-readonly") return hugeReadOnly();
  if (what == "connect-x" && argument) return connectX(argument);
  if (what == "x32") {
#if defined(__x86_64__)
    constexpr long kX32 = 0x40000000;
    return ::syscall(kX32 | SYS_getpid) >= 0 ? "done" : failed();
#else
    return "no x32 table";
#endif
  }
  if (what == "oom-score") {
    char score[16] = {};
    const int fd = ::open("/proc/self/oom_score_adj", O_RDONLY);
    if (fd < 0 || ::read(fd, score, sizeof score - 1) <= 0) return failed();
    return std::string(score, std::strcspn(score, "\n"));
  }
  for (const char* oneFile : {"chmod", "fchmodat", "chown", "lchown", "fchownat", "utime", "utimes", "futimesat", "utimensat",
                              "utimensat-nofollow", "setxattr", "lsetxattr", "removexattr", "lremovexattr", "getxattr",
                              "lgetxattr", "listxattr", "llistxattr", "fchmod", "fchown", "utimensat-fd", "fsetxattr",
                              "fremovexattr", "fgetxattr", "flistxattr"}) {
    if (what == oneFile && argument) return onFile(what, argument);
  }
  for (const char* oneProcess : {"prlimit", "setpriority", "setpriority-user", "sched-setaffinity", "sched-idle",
                                 "sched-setparam", "sched-setattr", "ioprio-set", "migrate-pages", "move-pages", "kcmp",
                                 "get-robust-list", "fsetown", "fsetown-ex", "fiosetown", "siocspgrp", "fsetsig", "fasync",
                                 "fioasync"}) {
    if (what == oneProcess && argument) return onProcess(what, pid_t(std::atoi(argument)));
  }
  if (what == "calls" && argument) {
    long number = 0, count = 0, step = 0, first = 0;
    if (std::sscanf(argument, "%ld:%ld:%ld:%ld", &number, &count, &step, &first) != 4) return "unknown try";
    for (; count > 0; --count, number += step) ::syscall(number, first, 0, 0, 0, 0, 0);
    return plainThreads();
  }
  if (what == "clear-death-signal") {
    // Says how the try went, then waits as pause does: only the end of its sandbox ends it.
    const std::string said = answer(::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0)) + "\n";
    if (::write(1, said.data(), said.size()) != ssize_t(said.size())) return failed();
    for (;;) ::pause();
  }
  if (what == "exec-in-thread" && argument) return execInThread(argument);
  if (what == "kill-all") return answer(::kill(-1, SIGURG));
  if (what == "another-filter") {
    sock_filter allowAll[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    const sock_fprog filter{1, allowAll};
    return answer(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter));
  }
  if (what == "pause") {
    // Says it runs (its sandbox is made), then waits.
    if (::write(1, "running\n", 8) != 8) return failed();
    for (;;) ::pause();
  }
  if (what == "hold") {
    std::string said = "shared-memory " + sharedMemory(kGiB) + ", memfd " + memoryFile(kGiB) + ", shmget " +
                       sysvSegment(kGiB) + ", tmp " + writeFile("/tmp/hold", kGiB);
    said += ", private " + std::to_string(privateMemory()) + " MiB";
    return said;
  }
  return "unknown try";
}

}  // namespace

int main(int argc, char** argv) {
  // First thing, as the decoder program it stands for: no other program runs in it.
  if (!brimvale::mediadecoder::refuseEveryExec()) return 2;
  if (argc < 2) return 2;
  const std::string said = attempt(argv[1], argc > 2 ? argv[2] : nullptr) + "\n";
  if (::write(1, said.data(), said.size()) != ssize_t(said.size())) return 1;
  const std::string what = argv[1];
  if (what == "hold" || what == "threads" || what == "clone-threads" || what == "oom-score") {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
  }
  return 0;
}
