#include "mediadecoder/DecoderWarden.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Text.h"

namespace brimvale::mediadecoder::detail {
namespace {

// What a decoder may be refused before it is ended: a behaving decoder meets a refused call only
// where a library of another system calls what the list lacks, a few kinds (a newer C library's
// calls, an ioctl or prctl of its own), each at its start or at most once a frame or picture. A
// decoder that probes calls (any number, named or not) or makes them over and over is taken over.
constexpr int kRefusedKinds = 16;
// Refused calls in a short while: a burst for a start whose threads each meet one, then a steady
// rate well above a call a frame at 60 frames a second. Past the burst a decoder costs the warden
// 200 answers a second at most.
constexpr double kRefusedBurst = 2000, kRefusedEachSecond = 200;

struct Warded {
  int listener = -1;
  int tasks = 0;
  // Its threads' clones let through whose result is not yet known to be in its count (each
  // caller's id: a thread makes one call at a time), of which at least `shown` are known to be
  // done by a rise in the count; and the count at its last clone.
  std::vector<pid_t> unsettled;
  int shown = 0;
  int counted = -1;
  // The numbers of the calls it was refused (the first kRefusedKinds), and its allowance of refused
  // calls at `allowanceAt`.
  std::array<int, kRefusedKinds> refusedKinds{};
  int kinds = 0;
  double allowance = kRefusedBurst;
  std::chrono::steady_clock::time_point allowanceAt = std::chrono::steady_clock::now();
  bool ended = false;
};

// Above every number the kernel's tables have yet reached (about 460 on x86-64 and arm64).
constexpr int kCallNumbers = 1024;

struct Warden {
  std::mutex mutex;
  bool runs = false;
  pid_t process = 0;           // whose thread it is: a fork's copy of the app has none
  int wake = -1;               // an eventfd: a listener was handed over
  std::vector<Warded> handed;  // not yet polled
  seccomp_notif* call = nullptr;
  seccomp_notif_resp* answer = nullptr;
  // What the console was told this run: each call number once, and the numbers without a name as
  // one. Its size is fixed, whatever decoders call.
  std::bitset<kCallNumbers> said;
  bool saidNameless = false;
};

Warden& warden() {
  static auto* one = new Warden;  // never destroyed: decoders may start, call and end at exit
  return *one;
}

// The threads of the process that thread `pid` is in, or -1 when it has gone.
int threadsOf(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Whether thread `other` is still one of the threads of thread `pid`'s process.
bool stillThreadOf(std::uint32_t pid, pid_t other) {
  return ::access(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(other)).c_str(), F_OK) == 0;
}

constexpr std::uint64_t kNewNamespaces =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// Whether `call` names its caller's own thread by its id, which the filter lets through as 0 only
// (libraries ask and copy their threads' scheduling so; its limits bound what it may set). The id
// is in a register, which the caller cannot change meanwhile.
bool namesItself(const seccomp_notif& call) {
  switch (call.data.nr) {
    case SYS_sched_getaffinity:
    case SYS_sched_setaffinity:
    case SYS_sched_getattr:
    case SYS_sched_setattr:
    case SYS_sched_getparam:
    case SYS_sched_setparam:
    case SYS_sched_getscheduler:
    case SYS_sched_setscheduler: return call.data.args[0] == call.pid;
    default: return false;
  }
}

// Whether the thread making `call` may start another thread. Nothing is waited for: the decoder's
// count is read, and each clone let through counts as a thread until it is known to be done, by
// its caller's next call here or its end, or by a rise in the count. A thread that ends meanwhile
// hides a rise, so the guess errs on the side of fewer threads; a clone the kernel fails is
// settled by its caller's next clone.
bool mayStartThread(Warded& warded, const seccomp_notif& call) {
  const int now = threadsOf(call.pid);
  if (now < 0) return false;
  if (warded.counted >= 0 && now > warded.counted) {
    warded.shown = std::min(int(warded.unsettled.size()), warded.shown + now - warded.counted);
  }
  warded.counted = now;
  std::erase_if(warded.unsettled, [&](pid_t caller) {
    const bool done = caller == pid_t(call.pid) || !stillThreadOf(call.pid, caller);
    // It may have been one of those the rise showed.
    if (done && warded.shown > 0) --warded.shown;
    return done;
  });
  const int pending = int(warded.unsettled.size()) - warded.shown;
  return now + pending < warded.tasks && int(warded.unsettled.size()) < warded.tasks;
}

// Says once per call number per run that a decoder made it (the numbers without a name once for
// all).
void sayRefused(Warden& state, const seccomp_data& data) {
  const bool counted = data.nr >= 0 && data.nr < kCallNumbers;
  if (counted && state.said.test(std::size_t(data.nr))) return;
  if (counted) state.said.set(std::size_t(data.nr));
  char* name = counted ? seccomp_syscall_resolve_num_arch(data.arch, data.nr) : nullptr;
  std::string called;
  if (name) {
    called = foundation::text::escapedForConsole(name);
  } else if (!state.saidNameless) {
    state.saidNameless = true;
    called = "system call " + std::to_string(data.nr) + " (said once for all calls without a name)";
  }
  std::free(name);
  if (called.empty()) return;
  foundation::log::line("brimvale: a media decoder called " + called + ", which its sandbox does not allow: refused");
}

// Counts a call refused to `warded`; why it is ended, or "" while it stays within its bounds.
std::string overBound(Warded& warded, const seccomp_data& data) {
  const auto now = std::chrono::steady_clock::now();
  warded.allowance = std::min(kRefusedBurst, warded.allowance + kRefusedEachSecond *
                                                                    std::chrono::duration<double>(now - warded.allowanceAt).count());
  warded.allowanceAt = now;
  if ((warded.allowance -= 1) < 0) {
    return "more than " + std::to_string(int(kRefusedBurst)) + " calls its sandbox does not allow in a short while";
  }
  const auto kinds = warded.refusedKinds.begin() + warded.kinds;
  if (std::find(warded.refusedKinds.begin(), kinds, data.nr) != kinds) return "";
  if (warded.kinds == kRefusedKinds) {
    return "more than " + std::to_string(kRefusedKinds) + " different calls its sandbox does not allow";
  }
  warded.refusedKinds[std::size_t(warded.kinds++)] = data.nr;
  return "";
}

// Answers the call waiting on `warded`'s listener.
void answer(Warden& state, Warded& warded) {
  seccomp_notif& call = *state.call;
  seccomp_notif_resp& answer = *state.answer;
  std::memset(&call, 0, sizeof call);
  if (seccomp_notify_receive(warded.listener, &call) != 0) return;  // its caller has gone meanwhile
  std::memset(&answer, 0, sizeof answer);
  answer.id = call.id;
  answer.error = -EPERM;
  if (warded.ended) {
    // A thread of a decoder being ended.
  } else if (call.data.nr == SYS_clone && (call.data.args[0] & CLONE_THREAD) != 0 &&
             (call.data.args[0] & kNewNamespaces) == 0) {
    const bool may = mayStartThread(warded, call);
    // What was read is the caller's own only while its call still waits.
    if (seccomp_notify_id_valid(warded.listener, call.id) != 0) return;
    if (may) {
      answer.error = 0;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      warded.unsettled.push_back(pid_t(call.pid));
    } else {
      answer.error = -EAGAIN;
    }
  } else if (namesItself(call)) {
    // Its own thread, named by its id rather than 0.
    if (seccomp_notify_id_valid(warded.listener, call.id) != 0) return;
    answer.error = 0;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    sayRefused(state, call.data);
  }
  if (answer.error != 0 && !warded.ended) {
    const std::string why = overBound(warded, call.data);
    // Its caller's id names its process only while the call waits.
    if (!why.empty() && seccomp_notify_id_valid(warded.listener, call.id) == 0) {
      warded.ended = true;
      // Said before it ends, so that whoever sees it gone finds the line said.
      foundation::log::line("brimvale: a media decoder made " + why + ": ended");
      ::kill(pid_t(call.pid), SIGKILL);
    }
  }
  (void)seccomp_notify_respond(warded.listener, &answer);
}

void ward(Warden& state) {
  // No signal of the app's is handled here.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  std::vector<Warded> watched;
  std::vector<pollfd> polled;
  for (;;) {
    polled.assign(1, pollfd{state.wake, POLLIN, 0});
    for (const Warded& warded : watched) polled.push_back({warded.listener, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    std::vector<Warded> kept;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      const short seen = polled[i + 1].revents;
      if (seen & POLLIN) answer(state, watched[i]);
      if ((seen & (POLLHUP | POLLERR | POLLNVAL)) && !(seen & POLLIN)) {
        ::close(watched[i].listener);
      } else {
        kept.push_back(std::move(watched[i]));
      }
    }
    watched.swap(kept);
    if (polled[0].revents & POLLIN) {
      eventfd_t count;
      (void)::eventfd_read(state.wake, &count);
      std::lock_guard lock(state.mutex);
      watched.insert(watched.end(), std::make_move_iterator(state.handed.begin()),
                     std::make_move_iterator(state.handed.end()));
      state.handed.clear();
    }
  }
}

}  // namespace

bool decoderWardenRuns(std::string* why) {
  Warden& state = warden();
  std::lock_guard lock(state.mutex);
  if (state.runs && state.process == ::getpid()) return true;
  if (state.runs) {
    // A forked copy of the app: its own warden, woken by its own eventfd.
    ::close(state.wake);
    state.wake = -1;
    state.handed.clear();
    state.runs = false;
  }
  if (!state.call && seccomp_notify_alloc(&state.call, &state.answer) != 0) {
    if (why) *why = "the warden of its system calls could not be made ready";
    return false;
  }
  if (state.wake < 0) state.wake = ::eventfd(0, EFD_CLOEXEC);
  if (state.wake < 0) {
    if (why) *why = std::string("the warden of its system calls could not start: ") + std::strerror(errno);
    return false;
  }
  try {
    std::thread(ward, std::ref(state)).detach();
  } catch (const std::system_error& error) {
    if (why) *why = std::string("the warden of its system calls could not start: ") + std::strerror(error.code().value());
    return false;
  }
  state.runs = true;
  state.process = ::getpid();
  return true;
}

void wardDecoder(int listener, int tasks) {
  Warden& state = warden();
  {
    std::lock_guard lock(state.mutex);
    Warded warded;
    warded.listener = listener;
    warded.tasks = tasks;
    warded.unsettled.reserve(std::size_t(std::max(tasks, 0)));
    state.handed.push_back(std::move(warded));
  }
  (void)::eventfd_write(state.wake, 1);
}

}  // namespace brimvale::mediadecoder::detail
