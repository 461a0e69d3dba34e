#include "ads/core/DVATemporaryFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/Paths.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".lock";
constexpr const char* kProcessFolderPrefix = "p-";

constexpr const char* kNewLockName = ".lock-new";

// Opens the lock file inside `folder` without following links; -1 when it cannot.
int openLock(const fs::path& folder) {
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return -1;
  int fd = ::openat(dirFd, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  ::close(dirFd);
  return fd;
}

// Makes the lock file of a new folder already locked: it is locked under another name and then
// renamed, so that no other process ever finds it unlocked. -1 when it cannot.
int makeLockedLock(const fs::path& folder) {
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return -1;
  int fd = ::openat(dirFd, kNewLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && (flock(fd, LOCK_EX | LOCK_NB) != 0 || ::renameat(dirFd, kNewLockName, dirFd, kLockName) != 0)) {
    ::close(fd);
    fd = -1;
  }
  ::close(dirFd);
  return fd;
}

}  // namespace

DVATemporaryFolder::DVATemporaryFolder(fs::path base, foundation::NotificationCenter& center) : center_(center) {
  userFolder_ = foundation::paths::privateFolder(base, "DaRazTemp");
  if (userFolder_) removeAbandonedFolders(*userFolder_);
  // The shared device, which holds the folder, lives until the process ends: the folder goes
  // when the application terminates, and no new one is made after that.
  terminationObserver_ = center_.addObserver(
      uikit::kApplicationWillTerminateNotification,
      [this](const foundation::Notification&) {
        std::lock_guard lock(mutex_);
        terminated_ = true;
        removeProcessFolder();
      },
      foundation::applicationSender());
}

DVATemporaryFolder::~DVATemporaryFolder() {
  center_.removeObserver(terminationObserver_);
  std::lock_guard lock(mutex_);
  removeProcessFolder();
}

void DVATemporaryFolder::removeProcessFolder() {
  if (processFolder_) {
    std::error_code ignored;
    fs::remove_all(*processFolder_, ignored);
    processFolder_.reset();
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

std::optional<fs::path> DVATemporaryFolder::path(bool create) {
  std::lock_guard lock(mutex_);
  if (processFolder_ && foundation::paths::isPrivateFolder(*processFolder_)) return processFolder_;
  if (!create || terminated_ || !userFolder_ || !foundation::paths::isPrivateFolder(*userFolder_)) return std::nullopt;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  processFolder_.reset();
  std::string pattern = (*userFolder_ / (std::string(kProcessFolderPrefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::nullopt;
  int fd = makeLockedLock(pattern);
  if (fd < 0) {
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return std::nullopt;
  }
  lockFd_ = fd;
  processFolder_ = fs::path(pattern);
  return processFolder_;
}

void DVATemporaryFolder::removeAbandonedFolders(const fs::path& userFolder) {
  std::error_code error;
  for (fs::directory_iterator it(userFolder, error), end; !error && it != end; it.increment(error)) {
    const fs::path folder = it->path();
    if (folder.filename().string().rfind(kProcessFolderPrefix, 0) != 0) continue;
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    int fd = openLock(folder);
    // A folder whose lock some process holds belongs to a live process. One without a lock file
    // is either being made this instant or was left half made: only the second kind is old.
    if (fd < 0) {
      fs::file_time_type written = fs::last_write_time(folder, error);
      if (error || fs::file_time_type::clock::now() - written < std::chrono::minutes(1)) {
        error.clear();
        continue;
      }
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace brimvale::ads
