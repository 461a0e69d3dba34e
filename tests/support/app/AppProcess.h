#pragma once
// Runs the real brimvale binary for whole-application tests and benchmarks: a temporary home
// (bundle copy, XDG folders, trace file), a display (the caller's, or a private xvfb-run), and
// a process group that is always ended.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Files.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/Wait.h"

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

// The time left from now until until(timeout), never negative.
inline std::chrono::milliseconds remaining(std::chrono::milliseconds timeout) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until(timeout) - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// A home or a process that exists now, for reports of what a failed test saw.
class AppHome;
inline std::vector<const AppHome*>& liveHomes() {
  static std::vector<const AppHome*> homes;
  return homes;
}

class AppHome {
public:
  // Copies `bundleSource` (a folder with Info.plist and www/) into a fresh temporary folder.
  explicit AppHome(const fs::path& bundleSource) : temp_("brimvale-e2e"), root_(temp_.path()) {
    fs::copy(bundleSource, bundle(), fs::copy_options::recursive);
    for (auto dir : {config(), cache(), data(), root_ / "empty"}) fs::create_directories(dir);
    mirrorSystemData();
    liveHomes().push_back(this);
  }
  ~AppHome() { std::erase(liveHomes(), this); }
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

  // The XDG variables that point a program at this home's folders: a first launch, with no
  // cache, settings or data from an earlier run.
  std::map<std::string, std::optional<std::string>> xdgEnvironment() const {
    return {{"XDG_CONFIG_HOME", config().string()},
            {"XDG_CACHE_HOME", cache().string()},
            {"XDG_DATA_HOME", data().string()},
            {"XDG_DATA_DIRS", systemData().string()},
            {"XDG_CONFIG_DIRS", (root_ / "empty").string()}};
  }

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

  testing::TempDir temp_;
  fs::path root_;
};

class AppProcess {
public:
  // Starts `binary --bundle <home bundle>` with the home's XDG folders, no desktop URL handlers
  // (so nothing outside the test is opened), and `extraEnv`.
  AppProcess(const fs::path& binary, const AppHome& home, std::map<std::string, std::string> extraEnv = {})
      : child_(options(binary, home, extraEnv)) {}

  pid_t pid() const { return child_.pid(); }
  Clock::time_point started() const { return child_.started(); }

  // Waits up to `timeout` (and no later than the test's deadline) for the process to end; its
  // exit status, or nullopt when it runs on (or ended by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) { return child_.wait(remaining(timeout)); }

  // Ends the whole process group: TERM, then KILL after a grace period. Also done on destruction.
  void stop() { child_.stop(); }

private:
  static testing::ChildProcess::Options options(const fs::path& binary, const AppHome& home,
                                                const std::map<std::string, std::string>& extraEnv) {
    testing::ChildProcess::Options o;
    o.env = home.xdgEnvironment();
    o.env["BRIMVALE_TRACE"] = home.trace().string();
    o.env["BRIMVALE_ALERT_CHOICE"] = std::nullopt;
    o.env["BRIMVALE_BUNDLE"] = std::nullopt;
    // Signed out unless a test says otherwise: the desktop user is not the test's player.
    o.env["BRIMVALE_GAME_SERVICES"] = "signed-out";
    for (const auto& [k, v] : extraEnv) o.env[k] = v;
    auto set = [&](const char* name) {
      auto it = o.env.find(name);
      return it != o.env.end() ? it->second.has_value() : std::getenv(name) != nullptr;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) o.argv = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24"};
    o.argv.insert(o.argv.end(), {binary.string(), "--bundle", home.bundle().string()});
    o.output = o.errors = home.console();
    return o;
  }

  testing::ChildProcess child_;
};

// Polls until `done()`, the timeout or the test's deadline; returns done().
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWholeTest) {
  return testing::waitFor(done, remaining(timeout), std::chrono::milliseconds(50));
}

// The processes of `group` whose command name (as in /proc/PID/comm, at most 15 characters) is
// `name`, e.g. "WebKitWebProces" for the web processes of an app started by AppProcess. A child
// between its fork and its exec still has its parent's name (the app starts helpers at any time):
// one whose parent has the name too is not counted.
inline std::vector<pid_t> processesNamed(const std::string& name, pid_t group) {
  std::vector<std::pair<pid_t, pid_t>> named;  // process, parent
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
    if (pgrp == group) named.emplace_back(static_cast<pid_t>(std::stoi(pid)), parent);
  }
  std::vector<pid_t> found;
  for (const auto& [process, parent] : named) {
    if (std::none_of(named.begin(), named.end(), [&](const auto& other) { return other.first == parent; }))
      found.push_back(process);
  }
  return found;
}

using testing::freePortInRange;
using testing::PortHolder;

// Trace helpers: the events that are not of the given kinds, a readable dump, how many events
// match a pattern, and whether `expected` appears in `events` in order (other events may come
// between).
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

// How many of `events` have every key of `like` with its value.
inline int countLike(const std::vector<nlohmann::json>& events, const nlohmann::json& like) {
  int n = 0;
  for (const auto& e : events) {
    bool match = true;
    for (const auto& [k, v] : like.items()) match = match && e.contains(k) && e[k] == v;
    n += match;
  }
  return n;
}

// The game's web process: the last one the app traced ({"event":"web_process","pid":N}); the
// ad pages' process is never traced.
inline std::optional<pid_t> gameWebProcess(const std::vector<nlohmann::json>& events) {
  std::optional<pid_t> pid;
  for (const auto& e : events) {
    if (e.value("event", "") == "web_process" && e.contains("pid")) pid = e["pid"].get<pid_t>();
  }
  return pid;
}

inline bool inOrder(const std::vector<nlohmann::json>& events, const std::vector<nlohmann::json>& expected) {
  std::size_t i = 0;
  for (const auto& e : events) {
    if (i < expected.size() && e == expected[i]) ++i;
  }
  return i == expected.size();
}

}  // namespace brimvale::e2e
