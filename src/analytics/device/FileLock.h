#pragma once
// Whole-file locks shared between running copies of the application, and the few file calls whose
// behaviour differs between file systems.
//
// A lock is always taken through a descriptor opened for reading and writing: on network file
// systems the kernel turns the lock into a byte-range lock held by the process, for which an
// exclusive lock needs a descriptor that may write, and closing any descriptor of the file drops
// every lock the process holds on it. So this process never opens a second descriptor of a file it
// holds locked (heldHere() says which); a lock ends only when its FileLock goes.
//
// Thread-safe.
#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace brimvale::analytics {

// What the locks, renames and waits below go through. The system's layer uses flock(2) and the
// steady clock; tests put in one that behaves as a network file system does, one without an
// exclusive rename, or a clock that only counts the waits.
class FileLayer {
public:
  virtual ~FileLayer() = default;
  // Takes a lock on `fd` without waiting: 0, or the error (EWOULDBLOCK when another holder has it).
  virtual int tryLock(int fd, bool exclusive);
  // Renames without ever replacing a file: 0, or the error (EEXIST when `to` is taken; EINVAL or
  // ENOSYS where the file system has no such rename).
  virtual int renameNoReplace(const char* from, const char* to);
  // 0, or the error.
  virtual int unlink(const char* path);
  virtual std::chrono::steady_clock::time_point now();
  virtual void sleep(std::chrono::steady_clock::duration length);

  // The layer in use: the system's unless a test set another.
  static FileLayer& current();
  // For tests: `layer` (not owned) from now on; nullptr restores the system's.
  static void use(FileLayer* layer);
};

class FileLock {
public:
  enum class Result {
    Taken,
    Busy,     // another holder has it
    Missing,  // there is no such file (and it was not to be made)
    Failed,   // any other reason: the file could not be opened or locked
  };

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens `path` for reading and writing (made when `create`) and locks it exclusively without
  // waiting. `error` gets the reason of a Failed result. A file this process holds is Busy, and is
  // not opened.
  Result take(const std::filesystem::path& path, bool create, int* error = nullptr);
  // Locks the file open on `fd` (opened for reading and writing) exclusively; the FileLock owns
  // `fd` from now on either way, and keeps it open when the lock is refused.
  Result adopt(int fd, const std::filesystem::path& path, int* error = nullptr);
  // Drops the lock and closes its descriptor.
  void release();

  bool held() const { return fd_ >= 0 && locked_; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The lock's file still has this name (it was not deleted, or deleted and made again).
  bool namesItsFile() const;

  // True when this process holds a lock on the file now at `path`.
  static bool heldHere(const std::filesystem::path& path);
  // True when another process holds a lock on the file at `path` (never for one this process
  // holds: it is not opened again).
  static bool heldElsewhere(const std::filesystem::path& path);

private:
  // With the registry of held files locked: locks `fd` and records it; closes this lock.
  Result lockLocked(int fd, const std::filesystem::path& path, int* error);
  void closeLocked();

  int fd_ = -1;
  bool locked_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::filesystem::path path_;
};

}  // namespace brimvale::analytics
