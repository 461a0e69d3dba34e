#include "analytics/device/FileLock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace brimvale::analytics {

namespace {

std::atomic<FileLayer*> gLayer{nullptr};

// The files this process holds locked, by device and inode.
struct Held {
  std::mutex m;
  std::multiset<std::pair<dev_t, ino_t>> files;
};
Held& heldFiles() {
  static auto* h = new Held();  // lives for the process: locks may go at its end
  return *h;
}

}  // namespace

int FileLayer::tryLock(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int FileLayer::renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int FileLayer::unlink(const char* path) { return ::unlink(path) == 0 ? 0 : errno; }

std::chrono::steady_clock::time_point FileLayer::now() { return std::chrono::steady_clock::now(); }

void FileLayer::sleep(std::chrono::steady_clock::duration length) { std::this_thread::sleep_for(length); }

FileLayer& FileLayer::current() {
  static FileLayer system;
  FileLayer* layer = gLayer.load();
  return layer ? *layer : system;
}

void FileLayer::use(FileLayer* layer) { gLayer = layer; }

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)), dev_(other.dev_),
      ino_(other.ino_), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this == &other) return *this;
  release();
  fd_ = std::exchange(other.fd_, -1);
  locked_ = std::exchange(other.locked_, false);
  dev_ = other.dev_;
  ino_ = other.ino_;
  path_ = std::move(other.path_);
  return *this;
}

FileLock::Result FileLock::take(const std::filesystem::path& path, bool create, int* error) {
  release();
  // Check, lock and record under one hold of the registry: no other thread of this process can
  // take the same file in between, or open and close a descriptor of one being taken.
  auto& h = heldFiles();
  std::lock_guard lock(h.m);
  // A file this process holds is answered without opening it: where locks behave as on a network
  // file system, closing a second descriptor would drop the lock held through the first. (Only a
  // held file renamed onto `path` between this check and the open could slip past it; nothing
  // renames a locked file.)
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && h.files.count({st.st_dev, st.st_ino})) return Result::Busy;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (errno == ENOENT && !create) return Result::Missing;
    if (error) *error = errno;
    return Result::Failed;
  }
  Result result = lockLocked(fd, path, error);
  if (result != Result::Taken) closeLocked();
  return result;
}

FileLock::Result FileLock::adopt(int fd, const std::filesystem::path& path, int* error) {
  release();
  auto& h = heldFiles();
  std::lock_guard lock(h.m);
  return lockLocked(fd, path, error);
}

FileLock::Result FileLock::lockLocked(int fd, const std::filesystem::path& path, int* error) {
  fd_ = fd;
  path_ = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = errno;
    return Result::Failed;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // A lock this process holds already is not taken again through a second descriptor: on some
  // file systems that would succeed.
  auto& h = heldFiles();
  if (h.files.count({dev_, ino_})) return Result::Busy;
  const int e = FileLayer::current().tryLock(fd, true);
  if (e == EWOULDBLOCK || e == EAGAIN) return Result::Busy;
  if (e != 0) {
    if (error) *error = e;
    return Result::Failed;
  }
  h.files.emplace(dev_, ino_);
  locked_ = true;
  return Result::Taken;
}

void FileLock::release() {
  auto& h = heldFiles();
  std::lock_guard lock(h.m);
  closeLocked();
}

void FileLock::closeLocked() {
  if (locked_) {
    auto& h = heldFiles();
    if (auto it = h.files.find({dev_, ino_}); it != h.files.end()) h.files.erase(it);
  }
  locked_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FileLock::namesItsFile() const {
  struct stat st {};
  return fd_ >= 0 && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

bool FileLock::heldHere(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto& h = heldFiles();
  std::lock_guard lock(h.m);
  return h.files.count({st.st_dev, st.st_ino}) > 0;
}

bool FileLock::heldElsewhere(const std::filesystem::path& path) {
  // Under the registry, so that no thread takes the file between the check and the close below.
  auto& h = heldFiles();
  std::lock_guard lock(h.m);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || h.files.count({st.st_dev, st.st_ino})) return false;
  // A shared lock needs only a descriptor that may read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int e = FileLayer::current().tryLock(fd, false);
  ::close(fd);
  return e == EWOULDBLOCK || e == EAGAIN;
}

}  // namespace brimvale::analytics
