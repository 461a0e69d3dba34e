#include "mediadecoder/DecoderCgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/Log.h"
#include "mediadecoder/DecoderProcess.h"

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

bool writeCgroupFile(const std::filesystem::path& path, const std::string& text) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(file);
  return written;
}

int makeDecoderCgroup(std::string* why) {
  std::ifstream file("/proc/self/cgroup");
  std::stringstream text;
  text << file.rdbuf();
  const auto place = detail::delegatedCgroupParent(text.str(), "/sys/fs/cgroup");
  if (place.parent.empty()) {
    *why = place.why;
    return -1;
  }
  // Every decoder at once, each at its limit.
  std::uint64_t bytes = 0, tasks = 0;
  for (const DecoderKind kind : {DecoderKind::Image, DecoderKind::Video}) {
    const DecoderLimits limits = limitsFor(kind);
    bytes += limits.dataBytes * std::uint64_t(limits.atOnce);
    tasks += std::uint64_t(limits.tasks) * std::uint64_t(limits.atOnce);
  }
  const auto folder = place.parent / ("brimvale-media-decoders-" + std::to_string(::getpid()));
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return -1;
  }
  // Swap would let them hold more than memory.max; a kernel without swap accounting has no such file.
  (void)writeCgroupFile(folder / "memory.swap.max", "0");
  const int procs = ::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (!writeCgroupFile(folder / "memory.max", std::to_string(bytes)) || !writeCgroupFile(folder / "pids.max", std::to_string(tasks)) ||
      procs < 0) {
    *why = "cannot set the limits of " + folder.string() + ": " + std::strerror(errno);
    if (procs >= 0) ::close(procs);
    ::rmdir(folder.c_str());
    return -1;
  }
  return procs;
}

}  // namespace

int decoderCgroupProcs() {
  static std::once_flag once;
  static int procs = -1;
  std::call_once(once, [] {
    std::string why;
    procs = makeDecoderCgroup(&why);
    if (procs < 0) {
      foundation::log::line("brimvale: no cgroup of the media decoders' own (" + why +
                            "): each decoder is held by its own limits only");
    }
  });
  return procs;
}

}  // namespace brimvale::mediadecoder
