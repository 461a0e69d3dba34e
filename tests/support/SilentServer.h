/*
 * Gives client tests a peer that lets connections open but sends no bytes back. The constructor
 * binds, listens and starts a thread, which alone accepts, reads and closes client sockets while
 * it runs; other threads see its work through atomic counters. The destructor raises the stop flag
 * and joins that thread before it closes what is left.
 */
#pragma once
// A server on a loopback address (127.0.0.1 unless given) that accepts connections and never
// answers. Requests are read and dropped; a connection the client closes is let go. It counts the
// connections it accepted, holds now, and held at most at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale::testing {

class SilentServer {
public:
  explicit SilentServer(std::string address = "127.0.0.1") : address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ok_ = ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr) == 1;
    // The port is still 0 here, so the kernel picks a free one, read back below.
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4096) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // False when the address did not parse or bind or listen failed; the constructor does not throw
  // for these.
  bool ok() const { return ok_; }
  std::string baseURL() const { return "http://" + address_ + ":" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  int held() const { return heldNow_; }
  int mostHeld() const { return mostHeld_; }

private:
  void run() {
    char buffer[4096];
    while (!stop_) {
      std::vector<pollfd> polls{{fd_, POLLIN, 0}};
      for (int c : held_) polls.push_back({c, POLLIN, 0});
      // Nothing wakes the poll on shutdown, so its 20 ms limit bounds how long the destructor
      // waits.
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      if (polls[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back(c);
          ++accepted_;
        }
      }
      // Entry 0 is the listener. A connection accepted just now is not in `polls` yet and is read
      // from the next round on.
      for (std::size_t i = 1; i < polls.size(); ++i) {
        if (!polls[i].revents) continue;
        if (::recv(polls[i].fd, buffer, sizeof buffer, 0) <= 0) {
          ::close(polls[i].fd);
          held_.erase(std::find(held_.begin(), held_.end(), polls[i].fd));
        }
      }
      heldNow_ = static_cast<int>(held_.size());
      mostHeld_ = std::max(mostHeld_.load(), heldNow_.load());
    }
  }

  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> held_;  // the server's thread only
  std::atomic<int> accepted_{0}, heldNow_{0}, mostHeld_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brimvale::testing
