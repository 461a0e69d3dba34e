#include "mediadecoder/DecoderCgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "foundation/Log.h"

namespace brimvale::mediadecoder {
namespace detail {

CgroupPlace delegatedCgroupParent(const std::string& selfCgroup, const std::filesystem::path& mount) {
  std::istringstream lines(selfCgroup);
  std::string own;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) own = line.substr(3);
  }
  struct statfs volume {};
  if (own.empty() || ::statfs(mount.c_str(), &volume) != 0 || volume.f_type != CGROUP2_SUPER_MAGIC) {
    return {{}, "the system has no cgroup v2 hierarchy at " + mount.string()};
  }
  if (own == "/" || own.front() != '/') return {{}, "the app runs in the root cgroup, so none is delegated to it"};
  // The app's own cgroup holds processes, so it may not hand controllers down: its parent may.
  const auto parent = (mount / own.substr(1)).parent_path();
  if (::access(parent.c_str(), W_OK) != 0 || ::access((parent / "cgroup.procs").c_str(), W_OK) != 0) {
    return {{}, parent.string() + " is not delegated to the player"};
  }
  std::ifstream control(parent / "cgroup.subtree_control");
  std::string word;
  bool memory = false, pids = false;
  while (control >> word) {
    memory |= word == "memory";
    pids |= word == "pids";
  }
  if (!memory || !pids) return {{}, parent.string() + " hands no memory and pids controllers down"};
  return {parent, ""};
}

}  // namespace detail

namespace {

constexpr std::string_view kRunPrefix = "brimvale-media-decoders-";
// How long the exit waits, at most, for the decoders it killed to leave their cgroups.
constexpr auto kExitRemovalWait = std::chrono::milliseconds(250);

// When process `pid` started (clock ticks since boot, from /proc), "" when there is none.
std::string processStart(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The start time is the 22nd field; the text after the name begins with the 3rd.
  for (int at = 3; at <= 22 && fields >> field; ++at) {
    if (at == 22) return field;
  }
  return "";
}

// A cgroup's files are there once its folder is made; a plain folder (the tests') gets them made.
bool writeCgroupFile(const std::filesystem::path& path, const std::string& text) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return false;
  const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(file);
  return written;
}

// One decoder's tasks: its own and its outer bubblewrap, which joins before it starts.
std::uint64_t cgroupTasks(DecoderKind kind) { return std::uint64_t(limitsFor(kind).tasks) + 1; }

}  // namespace

namespace detail {

DecoderCgroup makeDecoderCgroupIn(const std::filesystem::path& decoders, DecoderKind kind, std::uint64_t number,
                                  std::string* why) {
  const auto folder = decoders / ((kind == DecoderKind::Video ? "video-" : "image-") + std::to_string(number));
  if (::mkdir(folder.c_str(), 0755) != 0) {
    *why = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return {};
  }
  (void)writeCgroupFile(folder / "memory.swap.max", "0");
  // No mapping of its own beyond its address space: nor resident memory.
  const DecoderLimits limits = limitsFor(kind);
  if (!writeCgroupFile(folder / "memory.max", std::to_string(limits.addressBytes)) ||
      !writeCgroupFile(folder / "pids.max", std::to_string(cgroupTasks(kind)))) {
    *why = "cannot set the limits of " + folder.string() + ": " + std::strerror(errno);
    removeDecoderCgroup(folder);
    return {};
  }
  const int procs = ::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (procs < 0) {
    *why = "cannot open " + (folder / "cgroup.procs").string() + ": " + std::strerror(errno);
    removeDecoderCgroup(folder);
    return {};
  }
  return {folder, procs};
}

}  // namespace detail

namespace {

// The decoders' cgroup, whose children are the decoders' own (it holds no process itself), and
// whether this run made it.
struct DecodersCgroup {
  std::filesystem::path folder;
  bool made = false;
};

std::filesystem::path makeDecodersCgroup(std::string* why, bool* made) {
  std::ifstream file("/proc/self/cgroup");
  std::stringstream text;
  text << file.rdbuf();
  const auto place = detail::delegatedCgroupParent(text.str(), "/sys/fs/cgroup");
  if (place.parent.empty()) {
    *why = place.why;
    return {};
  }
  // Every decoder process there may be (at work, idle between an ad's pictures, or started ahead),
  // each at its limit.
  std::uint64_t bytes = 0, tasks = 0;
  for (const DecoderKind kind : {DecoderKind::Image, DecoderKind::Video}) {
    const DecoderLimits limits = limitsFor(kind);
    bytes += limits.dataBytes * std::uint64_t(limits.processes);
    tasks += cgroupTasks(kind) * std::uint64_t(limits.processes);
  }
  // A run that crashed left its folders: they go now, once their run has gone.
  detail::removeGoneRunsCgroups(place.parent);
  const auto folder = place.parent / detail::runCgroupName(::getpid());
  *made = ::mkdir(folder.c_str(), 0755) == 0;
  if (!*made && errno != EEXIST) {
    *why = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return {};
  }
  // Swap would let them hold more than memory.max; a kernel without swap accounting has no such file.
  (void)writeCgroupFile(folder / "memory.swap.max", "0");
  if (!writeCgroupFile(folder / "memory.max", std::to_string(bytes)) || !writeCgroupFile(folder / "pids.max", std::to_string(tasks)) ||
      !writeCgroupFile(folder / "cgroup.subtree_control", "+memory +pids")) {
    *why = "cannot set the limits of " + folder.string() + ": " + std::strerror(errno);
    if (*made) ::rmdir(folder.c_str());
    return {};
  }
  return folder;
}

DecodersCgroup& decodersCgroupMade() {
  static std::once_flag once;
  static auto* decoders = new DecodersCgroup;  // never destroyed: a decoder may start at exit
  std::call_once(once, [] {
    std::string why;
    decoders->folder = makeDecodersCgroup(&why, &decoders->made);
    if (decoders->folder.empty()) {
      foundation::log::line("brimvale: no cgroup of the media decoders' own (" + why +
                            "): each decoder is held by its own limits only");
    }
  });
  return *decoders;
}

const std::filesystem::path& decodersCgroup() { return decodersCgroupMade().folder; }

std::atomic<bool> decodersCgroupAsked{false};

}  // namespace

DecoderCgroup makeDecoderCgroup(DecoderKind kind) {
  static std::atomic<std::uint64_t> made{0};
  decodersCgroupAsked = true;
  const auto& decoders = decodersCgroup();
  if (decoders.empty()) return {};
  std::string why;
  DecoderCgroup cgroup = detail::makeDecoderCgroupIn(decoders, kind, ++made, &why);
  if (cgroup.procs < 0) foundation::log::line("brimvale: a media decoder has no cgroup of its own (" + why + ")");
  return cgroup;
}

void removeDecoderCgroup(const std::filesystem::path& folder) {
  if (folder.empty() || ::rmdir(folder.c_str()) == 0 || errno != EBUSY) return;
  // The sandbox's processes have all gone once its outer one, the first of their pid namespace, is
  // reaped; a folder still busy is a fail-safe: whatever is left is killed, and the folder goes once
  // it has (a short wait, then it is left with one line).
  (void)writeCgroupFile(folder / "cgroup.kill", "1");
  for (int tries = 0; tries < 100; ++tries) {
    if (::rmdir(folder.c_str()) == 0 || errno != EBUSY) return;
    ::usleep(5000);
  }
  foundation::log::line("brimvale: " + folder.string() + " still holds a process: left behind");
}

void removeDecoderCgroupsAtExit() {
  if (!decodersCgroupAsked) return;
  const DecodersCgroup& decoders = decodersCgroupMade();
  if (decoders.folder.empty()) return;
  // Every decoder left (the ready spare, one not reaped yet) is killed at once where the kernel has
  // cgroup.kill; elsewhere the app's own kills do it. Their folders go once their processes have.
  (void)writeCgroupFile(decoders.folder / "cgroup.kill", "1");
  const auto until = std::chrono::steady_clock::now() + kExitRemovalWait;
  while (!detail::removeDecodersCgroup(decoders.folder, decoders.made)) {
    if (std::chrono::steady_clock::now() >= until) {
      foundation::log::line("brimvale: " + decoders.folder.string() + " still holds a process: left to the next run");
      return;
    }
    ::usleep(5000);
  }
}

namespace detail {

bool removeDecodersCgroup(const std::filesystem::path& decoders, bool made) {
  bool left = false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(decoders, error)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory(error) || (name.rfind("image-", 0) != 0 && name.rfind("video-", 0) != 0)) continue;
    left |= ::rmdir(entry.path().c_str()) != 0 && errno != ENOENT;  // one still busy stays
  }
  if (made && ::rmdir(decoders.c_str()) != 0 && errno != ENOENT) left = true;
  return !left;
}

std::string runCgroupName(pid_t pid) { return std::string(kRunPrefix) + std::to_string(pid) + "-" + processStart(pid); }

void removeGoneRunsCgroups(const std::filesystem::path& parent) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kRunPrefix, 0) != 0 || !entry.is_directory(error)) continue;
    // Its run: a process number, then (since runs are told apart by it) that process's start.
    const std::string run = name.substr(kRunPrefix.size());
    const auto dash = run.find('-');
    const std::string number = run.substr(0, dash), start = dash == std::string::npos ? "" : run.substr(dash + 1);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos ||
        start.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Gone once its process is, or is another's (a later process of the same number); one named
    // by its process alone (as earlier versions named them) once there is no process of it.
    const std::string now = processStart(static_cast<pid_t>(std::stol(number)));
    if (start.empty() ? now.empty() : now != start) removeDecodersCgroup(entry.path(), true);
  }
}

}  // namespace detail

}  // namespace brimvale::mediadecoder
