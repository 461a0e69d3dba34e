#pragma once
// A server on 127.0.0.1 that accepts connections and never answers. Requests are read and
// dropped; a connection the client closes is let go. It counts the connections it accepted, holds
// now, and held at most at once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::testing {

class SilentServer {
public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4096) == 0;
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

  bool ok() const { return ok_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  int held() const { return heldNow_; }
  int mostHeld() const { return mostHeld_; }

private:
  void run() {
    char buffer[4096];
    while (!stop_) {
      std::vector<pollfd> polls{{fd_, POLLIN, 0}};
      for (int c : held_) polls.push_back({c, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      if (polls[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back(c);
          ++accepted_;
        }
      }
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

  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> held_;  // the server's thread only
  std::atomic<int> accepted_{0}, heldNow_{0}, mostHeld_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brimvale::testing
