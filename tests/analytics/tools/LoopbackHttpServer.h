/*
 * Serves HTTP to a test from a background thread that takes connections one after another, so a
 * slow or delayed request holds up those queued behind it. The constructors bind the socket and
 * start the thread; run() accepts, serve() parses, picks a reply and sends it, and readMore()
 * feeds it bytes. The test's thread shares the reply table and the request log with that thread,
 * both under mutex_. An atomic flag ends the polling and delay loops, which is what lets the
 * destructor join.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the tests of uploads and
// online parameters. Each connection serves one request, then closes: the reply set for its path
// with on(), else the reply given to the constructor, else 404. It records what it received.
// Stopped and joined by its destructor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::analytics::testing {

class LoopbackHttpServer {
public:
  struct Reply {
    int status = 200;
    std::optional<std::string> contentType = "application/thrift";  // absent or empty: no header
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering
  };
  struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // start() runs in the constructor body, when every member is already built, so the thread may
  // use mutex_ and requests_ although they are declared after thread_.
  LoopbackHttpServer() { start(); }
  explicit LoopbackHttpServer(Reply reply) : reply_(std::move(reply)) { start(); }
  ~LoopbackHttpServer() {
    // The flag must be set before the join, or run() would never leave its loop. The socket is
    // closed only after the join because the thread polls it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // Answers requests for `path` with `reply` from now on.
  void on(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A port on which nothing listens (bound, then closed).
  static int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

private:
  void start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the system for a free one; getsockname then tells which it
    // was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, once the socket listens and port_ is set; port_ is not written
    // again, so port() needs no lock.
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle server notice stop_ soon instead of blocking until the next
      // client.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Waits up to 5 s for more bytes, giving up early when the server stops.
  bool readMore(int c, std::string& in) {
    // The limit is counted anew on each call, so a client that keeps sending may take longer than
    // 5 s in total.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  // Returns without an answer when the request does not arrive whole; run() then closes the
  // connection.
  void serve(int c) {
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, in)) return;
    Request r;
    std::size_t lineEnd = in.find("\r\n");
    std::string first = in.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    // The path lies between the first and the last space and keeps its query: in "GET /a HTTP/1.1"
    // the spaces are at 3 and 6, giving the 2 characters from 4.
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // Without headers lineEnd equals end, so pos starts past end and the loop is skipped. A header
    // sent twice keeps its last value.
    std::size_t pos = lineEnd + 2;
    while (pos < end) {
      std::size_t e = in.find("\r\n", pos);
      std::string line = in.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (in.size() < end + 4 + length)
      if (!readMore(c, in)) return;
    r.body = in.substr(end + 4, length);
    Reply reply{404, "text/plain", "no such path"};
    {
      // The request is logged before the delay, so a test can see it while the client still waits.
      // The reply is copied out so that the lock is not held while sleeping or sending.
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      if (auto it = replies_.find(r.path); it != replies_.end()) reply = it->second;
      else if (reply_) reply = *reply_;
    }
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    if (reply.contentType && !reply.contentType->empty()) out += "Content-Type: " + *reply.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    for (std::size_t sent = 0; sent < out.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has
      // hung up from killing the test process with SIGPIPE.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::optional<Reply> reply_;
  std::map<std::string, Reply> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace brimvale::analytics::testing
