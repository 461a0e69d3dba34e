/*
 * Runs code or programs in child processes and turns how they ended into a number. The fork path
 * first checks that the process has a single thread, runs a function in the child and reaps it
 * with a blocking wait; captured output is drained through pipes before that. The spawn path
 * starts a program through GLib in its own process group and polls for its end, keeping the status
 * because a child can be reaped only once. A gtest case can be started again that way, and /proc
 * is read to count decoder children.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace brimvale::testing {
namespace {

// Throws unless this process has no thread but the calling one: a child forked beside other
// threads gets a copy of every lock they held (the sanitizers' allocator's too) and may hang on it.
void requireNoOtherThread() {
  for (int tries = 0;; ++tries) {
    std::size_t tasks = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
    // The calling thread is itself listed, so one entry means no other thread. Otherwise 100
    // pauses of 10 ms, about a second, pass before the throw.
    if (tasks == 1) return;
    // A thread just joined may still be listed for a moment.
    if (tries == 100)
      throw std::logic_error("a fork of a process with " + std::to_string(tasks) +
                             " threads: start a program instead (runCaseAgain)");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Forks; the child runs `body` (after `inChild`) and exits with its code, flushing stdio first
// so nothing buffered before or inside the body is lost or written twice.
pid_t forkRunning(const std::function<int()>& body, const std::function<void()>& inChild) {
  requireNoOtherThread();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int rc = 98;
  try {
    if (inChild) inChild();
    rc = body();
  } catch (...) {
    rc = 99;
  }
  // _exit skips the destructors and exit handlers copied from the parent, and stdio's own flushing
  // too, hence the explicit flush.
  std::fflush(nullptr);
  ::_exit(rc);
}

int exitCode(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runInChild(const std::function<int()>& body) { return exitCode(forkRunning(body, {})); }

void exitWith(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

ChildOutput runCapturingConsole(const std::function<void()>& body) {
  ChildOutput result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  const pid_t pid = forkRunning(
      [&] {
        body();
        return 0;
      },
      [&] {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
      });
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full. After a failed fork the closes above leave no writer, so
  // both reads give end of file and the status is -1.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        // poll ignores a negative descriptor, so a finished pipe is left out while the other goes
        // on.
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  result.status = exitCode(pid);
  return result;
}

ChildProcess::ChildProcess(const Options& options) {
  gchar** envp = g_get_environ();
  for (const auto& [name, value] : options.env)
    envp = value ? g_environ_setenv(envp, name.c_str(), value->c_str(), TRUE)
                 : g_environ_unsetenv(envp, name.c_str());
  std::vector<gchar*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);

  int out = -1, err = -1;
  auto openForAppend = [&](const std::optional<std::filesystem::path>& file) {
    if (!file) return -1;
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      // If the first open fails, both are still -1; if the second fails, out is closed here, as no
      // destructor runs for an object whose constructor throws.
      for (int open : {out, err})
        if (open >= 0) ::close(open);
      g_strfreev(envp);
      throw std::runtime_error("cannot open " + file->string());
    }
    return fd;
  };
  out = openForAppend(options.output);
  err = openForAppend(options.errors);
  std::fflush(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  started_ = std::chrono::steady_clock::now();
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for waitpid in wait(). The program is searched for
  // in envp's PATH, so a PATH set in options.env counts. The setpgid callback runs in the child
  // before the program starts.
  const gboolean ok = g_spawn_async_with_fds(
      nullptr, argv.data(), envp,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD),
      [](gpointer) { ::setpgid(0, 0); }, nullptr, &pid, -1, out, err, &error);
  g_strfreev(envp);
  for (int fd : {out, err})
    if (fd >= 0) ::close(fd);
  if (!ok) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot start " + options.argv.at(0) + ": " + message);
  }
  pid_ = pid;
  // Also from this side, so that a stop() right away reaches the group.
  ::setpgid(pid_, pid_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), started_(other.started_), status_(other.status_) {
  // The moved-from object must not end the group: its stop() returns at once for -1.
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && pid_ > 0) {
    int status = 0;
    // Asked before the deadline is checked, so a zero timeout still notices a child that has
    // already ended.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; an end by SIGKILL (9) gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  ::kill(-pid_, SIGKILL);  // whatever the child left in its group
  // A second stop(), or the destructor after it, now only returns the kept status and cannot
  // signal a group id the system has since reused.
  pid_ = -1;
  return status_;
}

ChildProcess::Options caseRunAgain(const std::map<std::string, std::optional<std::string>>& env) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) throw std::logic_error("a case run again outside a test case");
  return {{std::filesystem::read_symlink("/proc/self/exe").string(),
           "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()},
          env,
          std::nullopt,
          std::nullopt};
}

ChildProcess runCaseAgain(const std::map<std::string, std::optional<std::string>>& env) {
  ChildProcess::Options options = caseRunAgain(env);
  options.argv.push_back("--gtest_brief=1");
  return ChildProcess(options);
}

int decoderSandboxesRunning(const std::string& mode) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The line reads like "1234 (name) S 77 ...". The name may itself hold a ')', so the last one
    // is taken; the parent's id starts 4 characters after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size() || std::atoi(line.c_str() + close + 4) != ::getpid()) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::vector<std::string> words;
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
    // bubblewrap's words, then "--", the decoder program, a stand-in's words if any, and the mode.
    const auto program = std::find(words.begin(), words.end(), "/decoder/brimvale-media-decoder");
    // The search for mode starts at the program's word, so an equal word among bubblewrap's own
    // options does not count.
    count += program != words.end() && std::find(program, words.end(), mode) != words.end();
  }
  return count;
}

}  // namespace brimvale::testing
