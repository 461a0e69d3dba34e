#pragma once
// Loopback clients and process counters for the server tests.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace brimvale::server::testing {

// `requests` with the server's own "Host" line after each request line (" HTTP/1.1\r\n").
inline std::string withOwnHost(std::string requests, std::uint16_t port) {
  const std::string line = " HTTP/1.1\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (std::size_t at = requests.find(line); at != std::string::npos; at = requests.find(line, at + line.size() + host.size()))
    requests.insert(at + line.size(), host);
  return requests;
}

// A client connection to 127.0.0.1:port; closed on destruction.
class Client {
public:
  explicit Client(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends the requests addressed to the server ("Host: 127.0.0.1:PORT" added to each).
  bool sendOwn(const std::string& requests) const { return send(withOwnHost(requests, port_)); }
  void shutdownWrite() const { ::shutdown(fd_, SHUT_WR); }

  // Waits up to `timeout` for data or end of stream; true when something is readable.
  bool readable(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  // Everything until the peer closes (or `timeout` passes without a byte); `closed` tells which.
  std::string readToEnd(bool* closed = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::string out;
    if (closed) *closed = false;
    for (;;) {
      if (!readable(timeout)) return out;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // One response: the head up to the empty line and as many body bytes as Content-Length says
  // (none when `headOnly`). Empty when the connection ends first.
  std::string readResponse(bool headOnly = false) const {
    std::string out;
    auto readSome = [&] {
      if (!readable(std::chrono::seconds(10))) return false;
      char c[4096];
      ssize_t n = ::recv(fd_, c, headOnly || out.find("\r\n\r\n") == std::string::npos ? 1 : sizeof c,
                         0);
      if (n <= 0) return false;
      out.append(c, static_cast<std::size_t>(n));
      return true;
    };
    while (out.find("\r\n\r\n") == std::string::npos)
      if (!readSome()) return {};
    std::size_t headEnd = out.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    std::size_t at = out.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(out.substr(at + 16));
    if (headOnly) return out;
    while (out.size() < headEnd + length) {
      // Read exactly the body, byte counts known: never past this response.
      char buffer[65536];
      std::size_t want = std::min(sizeof buffer, headEnd + length - out.size());
      if (!readable(std::chrono::seconds(10))) return {};
      ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) return {};
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

private:
  std::uint16_t port_;
  int fd_ = -1;
};

inline std::size_t countEntries(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
inline std::size_t openDescriptors() { return countEntries("/proc/self/fd"); }
// Threads of the process. The first thread a test starts can bring a helper thread of a
// sanitizer runtime with it, so counting starts after one thread has come and gone.
inline std::size_t threadCount() { return countEntries("/proc/self/task"); }
inline std::size_t threadCountAfterWarmUp() {
  std::thread([] {}).join();
  return threadCount();
}

}  // namespace brimvale::server::testing
