#pragma once
// Runs the real brimvale binary for whole-application tests and benchmarks: a temporary home
// (bundle copy, XDG folders, trace file), a display (the caller's, or a private xvfb-run), and
// a process group that is always ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimvale::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The time by which the running test must be done, when there is one (the test runner sets it
// for each test; benchmarks have none). Every wait below ends by then at the latest, so a slow
// run fails with what it saw instead of being killed silently.
inline std::optional<Clock::time_point>& testDeadline() {
  static std::optional<Clock::time_point> deadline;
  return deadline;
}

// Now plus `timeout`, but no later than the test's deadline.
inline Clock::time_point until(std::chrono::milliseconds timeout) {
  auto now = Clock::now();
  auto end = timeout >= std::chrono::hours(24) ? now + std::chrono::hours(24) : now + timeout;
  if (testDeadline() && *testDeadline() < end) end = *testDeadline();
  return end;
}

// No limit of its own: the wait lasts until the test's deadline.
constexpr std::chrono::milliseconds kWholeTest = std::chrono::hours(24);

// A home or a process that exists now, for reports of what a failed test saw.
class AppHome;
inline std::vector<const AppHome*>& liveHomes() {
  static std::vector<const AppHome*> homes;
  return homes;
}

class AppHome {
public:
  // Copies `bundleSource` (a folder with Info.plist and www/) into a fresh temporary folder.
  explicit AppHome(const fs::path& bundleSource) {
    std::string templ = (fs::temp_directory_path() / "brimvale-e2e-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    fs::copy(bundleSource, bundle(), fs::copy_options::recursive);
    for (auto dir : {config(), cache(), data(), root_ / "empty"}) fs::create_directories(dir);
    mirrorSystemData();
    liveHomes().push_back(this);
  }
  ~AppHome() {
    std::erase(liveHomes(), this);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path bundle() const { return root_ / "bundle"; }
  fs::path config() const { return root_ / "config"; }
  fs::path cache() const { return root_ / "cache"; }
  fs::path data() const { return root_ / "data"; }
  fs::path trace() const { return root_ / "trace.jsonl"; }
  // What the app wrote to its standard output and error.
  fs::path console() const { return root_ / "console.log"; }
  fs::path defaultsFile(const std::string& bundleId) const {
    return config() / "brimvale" / (bundleId + ".plist");
  }

  // The trace so far, one parsed object per complete line.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(trace());
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  // The trace so far and the end of the console, for a failed test's report.
  std::string report() const {
    auto tail = [](const fs::path& file, std::size_t most) {
      std::ifstream in(file, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() <= most) return text;
      return "[... " + std::to_string(text.size() - most) + " bytes before]\n" + text.substr(text.size() - most);
    };
    return "--- trace of " + root_.string() + "\n" + tail(trace(), 32768) + "--- console (stdout and stderr)\n" +
           tail(console(), 16384) + "---\n";
  }

  // The system data folders without their desktop-entry folders: the app still finds its
  // GSettings schemas, icons and MIME data, but no handler to open a URL with.
  fs::path systemData() const { return root_ / "share"; }

private:
  void mirrorSystemData() {
    fs::create_directories(systemData());
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    std::string dir;
    std::error_code ec;
    while (std::getline(list, dir, ':')) {
      if (dir.empty() || !fs::is_directory(dir, ec)) continue;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        auto name = entry.path().filename();
        if (name == "applications" || fs::exists(systemData() / name, ec)) continue;
        fs::create_directory_symlink(entry.path(), systemData() / name, ec);
      }
    }
  }

  fs::path root_;
};

class AppProcess {
public:
  // Starts `binary --bundle <home bundle>` with the home's XDG folders, no desktop URL handlers
  // (so nothing outside the test is opened), and `extraEnv`.
  AppProcess(const fs::path& binary, const AppHome& home,
             std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["XDG_CONFIG_HOME"] = home.config().string();
    env["XDG_CACHE_HOME"] = home.cache().string();
    env["XDG_DATA_HOME"] = home.data().string();
    env["XDG_DATA_DIRS"] = home.systemData().string();
    env["XDG_CONFIG_DIRS"] = (home.root() / "empty").string();
    env["BRIMVALE_TRACE"] = home.trace().string();
    env.erase("BRIMVALE_ALERT_CHOICE");
    env.erase("BRIMVALE_BUNDLE");
    // Signed out unless a test says otherwise: the desktop user is not the test's player.
    env["BRIMVALE_GAME_SERVICES"] = "signed-out";
    for (auto& [k, v] : extraEnv) env[k] = v;

    std::vector<std::string> args;
    if (env.count("DISPLAY") == 0 && env.count("WAYLAND_DISPLAY") == 0) {
      args = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24"};
    }
    args.push_back(binary.string());
    args.push_back("--bundle");
    args.push_back(home.bundle().string());

    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    fs::path log = home.console();
    std::fflush(nullptr);  // the child must not repeat what the parent has buffered
    start_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      if (out) ::dup2(::fileno(stdout), 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }

  ~AppProcess() { stop(); }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return start_; }

  // Waits up to `timeout` (and no later than the test's deadline) for the process to end; its
  // exit status, or nullopt when it runs on (or ended by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) { return waitUntil(until(timeout)); }

  // Ends the whole process group: TERM, then KILL after a grace period.
  void stop() {
    if (pid_ <= 0) return;
    if (!status_) {
      ::kill(-pid_, SIGTERM);
      if (!waitUntil(Clock::now() + std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        waitUntil(Clock::now() + std::chrono::seconds(5));
      }
    }
    ::kill(-pid_, SIGKILL);  // helpers left in the group (web processes, Xvfb)
    pid_ = -1;
  }

private:
  std::optional<int> waitUntil(Clock::time_point deadline) {
    while (!status_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  pid_t pid_ = -1;
  Clock::time_point start_;
  std::optional<int> status_;
};

// Polls until `done()`, the timeout or the test's deadline; returns done().
template <class F>
bool waitFor(F done, std::chrono::milliseconds timeout = kWholeTest) {
  auto deadline = until(timeout);
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The processes of `group` whose command name (as in /proc/PID/comm, at most 15 characters) is
// `name`, e.g. "WebKitWebProces" for the web processes of an app started by AppProcess.
inline std::vector<pid_t> processesNamed(const std::string& name, pid_t group) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group) found.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  return found;
}

// A listening loopback socket on `port`: while it lives, that port is taken.
class PortHolder {
public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

private:
  int fd_ = -1;
};

// A free loopback port in the app's range 1024..9999, kept for this test program until it ends:
// test programs running side by side never get the same port, although the app binds it only
// later. The claim is an abstract local socket named after the port (nothing on disk; the system
// drops it when the program ends, however it ends). The search starts from a point that depends
// on the process, so programs rarely try the same ports first.
inline int freePortInRange() {
  static int calls = 0;
  int start = ::getpid() * 7919 + 131 * calls++;
  for (int i = 0; i < 8976; ++i) {
    int port = 1024 + (start + i * 13) % 8976;
    int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::string tag = "brimvale-e2e-port-" + std::to_string(port);
    std::memcpy(name.sun_path + 1, tag.data(), tag.size());  // sun_path[0] == 0: abstract
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tag.size());
    if (::bind(claim, reinterpret_cast<sockaddr*>(&name), length) != 0) {
      ::close(claim);  // another test program has it
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return port;  // the claim stays open
    ::close(claim);
  }
  throw std::runtime_error("no free port from 1024 to 9999");
}

// Trace helpers: the events that are not of the given kinds, a readable dump, and whether
// `expected` appears in `events` in order (other events may come between).
inline std::vector<nlohmann::json> without(const std::vector<nlohmann::json>& events,
                                           std::initializer_list<const char*> kinds) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    bool skip = false;
    for (const char* k : kinds) skip = skip || e["event"] == k;
    if (!skip) out.push_back(e);
  }
  return out;
}

inline std::string dump(const std::vector<nlohmann::json>& events) {
  std::string s;
  for (const auto& e : events) s += e.dump() + "\n";
  return s;
}

inline bool inOrder(const std::vector<nlohmann::json>& events, const std::vector<nlohmann::json>& expected) {
  std::size_t i = 0;
  for (const auto& e : events) {
    if (i < expected.size() && e == expected[i]) ++i;
  }
  return i == expected.size();
}

}  // namespace brimvale::e2e
