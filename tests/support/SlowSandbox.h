#pragma once
// A decoder's sandbox that is slow to go, and how long the main loop went unanswered meanwhile: for
// the tests that a thread dropping a decoder, or closing a clip, never waits for its sandbox.
#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "dispatch/Dispatch.h"

namespace brimvale::testing {

// A process kept in `sandbox`'s pid namespace by a parent outside it (the holder), which reaps it
// only after `held`: the namespace's first process cannot be reaped meanwhile. The holder's pid, to
// be waited for; -1 when it could not enter the namespace.
inline pid_t holdPidNamespace(pid_t sandbox, std::chrono::seconds held) {
  // The child only makes system calls (the test has threads): all it needs is made here.
  const std::string spacePath = "/proc/" + std::to_string(sandbox) + "/ns/pid";
  int entered[2];
  if (::pipe2(entered, O_CLOEXEC) != 0) return -1;
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int space = ::open(spacePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0 || ::setns(space, CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t kept = ::fork();
    if (kept == 0) {
      for (;;) ::pause();
    }
    if (kept < 0 || ::write(entered[1], "y", 1) != 1) ::_exit(3);
    ::sleep(static_cast<unsigned>(held.count()));
    ::waitpid(kept, nullptr, 0);
    ::_exit(0);
  }
  ::close(entered[1]);
  char byte;
  const bool in = holder > 0 && ::read(entered[0], &byte, 1) == 1;
  ::close(entered[0]);
  if (!in && holder > 0) ::waitpid(holder, nullptr, 0);
  return in ? holder : -1;
}

// Runs `work` on the main loop and the loop on for at least `atLeast`, with a 10 ms ticker: the
// longest the loop went without answering it, or -1 s when `work` was never run within 30 s.
inline std::chrono::steady_clock::duration longestMainLoopWait(const std::function<void()>& work,
                                                               std::chrono::steady_clock::duration atLeast) {
  auto last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  bool done = false;
  auto tick = [&] {
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
  };
  GSource* ticker = g_timeout_source_new(10);
  g_source_set_callback(
      ticker, [](gpointer data) -> gboolean { return (*static_cast<decltype(tick)*>(data))(), G_SOURCE_CONTINUE; }, &tick,
      nullptr);
  g_source_attach(ticker, nullptr);
  dispatch::main().async([&] {
    work();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + atLeast;
  dispatch::runMainUntil([&] { return done && std::chrono::steady_clock::now() >= until; }, std::chrono::seconds(30));
  tick();  // the time since the last answer counts too
  g_source_destroy(ticker);
  g_source_unref(ticker);
  return done ? longest : std::chrono::seconds(-1);
}

}  // namespace brimvale::testing
