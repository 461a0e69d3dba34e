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

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Text.h"

namespace brimvale::mediadecoder::detail {
namespace {

struct Warded {
  int listener;
  int tasks;
};

struct Warden {
  std::mutex mutex;
  bool runs = false;
  pid_t process = 0;           // whose thread it is: a fork's copy of the app has none
  int wake = -1;               // an eventfd: a listener was handed over
  std::vector<Warded> handed;  // not yet polled
  seccomp_notif* call = nullptr;
  seccomp_notif_resp* answer = nullptr;
};

Warden& warden() {
  static auto* one = new Warden;  // never destroyed: decoders may start and end at exit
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

// Says once per call name per run that a decoder made it.
void sayRefused(const seccomp_data& data) {
  static std::set<int> said;
  if (!said.insert(data.nr).second) return;
  char* name = seccomp_syscall_resolve_num_arch(data.arch, data.nr);
  const std::string called = name ? name : "system call " + std::to_string(data.nr);
  std::free(name);
  foundation::log::line("brimvale: a media decoder called " + foundation::text::escapedForConsole(called) +
                        ", which its sandbox does not allow: refused");
}

// Answers the call waiting on `listener`.
void answer(Warden& state, const Warded& warded) {
  seccomp_notif& call = *state.call;
  seccomp_notif_resp& answer = *state.answer;
  std::memset(&call, 0, sizeof call);
  if (seccomp_notify_receive(warded.listener, &call) != 0) return;  // its caller has gone meanwhile
  std::memset(&answer, 0, sizeof answer);
  answer.id = call.id;
  const bool thread = call.data.nr == SYS_clone && (call.data.args[0] & CLONE_THREAD) != 0 &&
                      (call.data.args[0] & kNewNamespaces) == 0;
  int before = -1;
  if (thread) {
    before = threadsOf(call.pid);
    // What was read is the caller's own only while its call still waits.
    if (seccomp_notify_id_valid(warded.listener, call.id) != 0) return;
    if (before >= 0 && before < warded.tasks) {
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      answer.error = -EAGAIN;
    }
  } else if (namesItself(call)) {
    // Its own thread, named by its id rather than 0.
    if (seccomp_notify_id_valid(warded.listener, call.id) != 0) return;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    answer.error = -EPERM;
    sayRefused(call.data);
  }
  if (seccomp_notify_respond(warded.listener, &answer) != 0 || !thread || answer.flags == 0) return;
  // One thread's clone at a time: the next is judged once this one shows in the count.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (threadsOf(call.pid) == before && std::chrono::steady_clock::now() < until) ::usleep(100);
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
        kept.push_back(watched[i]);
      }
    }
    watched.swap(kept);
    if (polled[0].revents & POLLIN) {
      eventfd_t count;
      (void)::eventfd_read(state.wake, &count);
      std::lock_guard lock(state.mutex);
      watched.insert(watched.end(), state.handed.begin(), state.handed.end());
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
    state.handed.push_back({listener, tasks});
  }
  (void)::eventfd_write(state.wake, 1);
}

}  // namespace brimvale::mediadecoder::detail
