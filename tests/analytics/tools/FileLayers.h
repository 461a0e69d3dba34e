#pragma once
// File layers tests put under the reporting client (see analytics/device/FileLock.h).
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "analytics/device/FileLock.h"

namespace brimvale::analytics::testing {

// Locks as a network file system keeps them: byte-range locks of the process, so an exclusive
// lock on a descriptor opened only for reading fails, a process never conflicts with itself, and
// closing any descriptor of a file drops every lock the process holds on it.
class NetworkFileLayer : public FileLayer {
public:
  int tryLock(int fd, bool exclusive) override {
    struct flock range {};
    range.l_type = exclusive ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    for (;;) {
      if (::fcntl(fd, F_SETLK, &range) == 0) return 0;
      if (errno == EINTR) continue;
      return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    }
  }
};

// Never sleeps: a wait only moves a clock of its own on, and the waits of one thread (the one
// that made the layer) add up in `waited`.
class CountedWaits : public FileLayer {
public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(m_);
    return clock_;
  }
  void sleep(std::chrono::steady_clock::duration length) override {
    std::lock_guard lock(m_);
    clock_ += length;
    if (std::this_thread::get_id() == thread_) waited_ += length;
  }
  std::chrono::steady_clock::duration waited() {
    std::lock_guard lock(m_);
    return waited_;
  }

private:
  std::mutex m_;
  std::thread::id thread_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point clock_{};
  std::chrono::steady_clock::duration waited_{};
};

// Puts `layer` under the client for a scope.
class UsingFileLayer {
public:
  explicit UsingFileLayer(FileLayer& layer) { FileLayer::use(&layer); }
  ~UsingFileLayer() { FileLayer::use(nullptr); }
  UsingFileLayer(const UsingFileLayer&) = delete;
  UsingFileLayer& operator=(const UsingFileLayer&) = delete;
};

}  // namespace brimvale::analytics::testing
