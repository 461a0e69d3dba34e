#pragma once
// Tracking-ping targets on many loopback host names: one listener on each of 127.0.0.2,
// 127.0.0.3, ... (a port of its own each), all served by one thread. "/ping" is answered 200 with
// a long body and marks its host as pinged; "/served.gif" is a one-pixel image once its host has
// been pinged and a 404 before, so a page can tell when its ping has arrived. Each connection
// gets one answer and is closed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::e2e {

class PingFarm {
public:
  using Clock = std::chrono::steady_clock;

  PingFarm(int hosts, std::size_t bodyBytes) : body_(bodyBytes, 'p') {
    for (int i = 0; i < hosts; ++i) {
      Host host;
      host.address = "127.0.0." + std::to_string(i + 2);
      host.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i + 1));
      if (::bind(host.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(host.fd, 64) != 0) {
        ok_ = false;
      }
      socklen_t len = sizeof a;
      ::getsockname(host.fd, reinterpret_cast<sockaddr*>(&a), &len);
      host.port = ntohs(a.sin_port);
      hosts_.push_back(std::move(host));
    }
    pinged_ = std::vector<std::atomic<bool>>(hosts_.size());
    thread_ = std::thread([this] { run(); });
  }
  ~PingFarm() {
    stop_ = true;
    thread_.join();
    for (const auto& host : hosts_) ::close(host.fd);
  }
  PingFarm(const PingFarm&) = delete;
  PingFarm& operator=(const PingFarm&) = delete;

  bool ok() const { return ok_; }
  std::string url(std::size_t host, const std::string& path) const {
    return "http://" + hosts_[host].address + ":" + std::to_string(hosts_[host].port) + path;
  }
  std::size_t size() const { return hosts_.size(); }
  std::size_t pinged() const {
    std::size_t n = 0;
    for (const auto& p : pinged_) n += p;
    return n;
  }
  // When the first ping arrived and when the last host had its first.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> window() const {
    std::lock_guard lock(mutex_);
    if (!first_) return std::nullopt;
    return std::pair{*first_, last_};
  }

private:
  struct Host {
    std::string address;
    int fd = -1;
    int port = 0;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> polls;
      for (const auto& host : hosts_) polls.push_back({host.fd, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        int c = ::accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        answer(c, i);
        ::close(c);
      }
    }
  }

  void answer(int c, std::size_t host) {
    timeval bound{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto space = request.find(' ');
    const std::string path = request.substr(space + 1, request.find_first_of(" ?", space + 1) - space - 1);
    std::string head, payload;
    if (path == "/ping") {
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (!first_) first_ = now;
        if (!pinged_[host].exchange(true)) last_ = now;
      }
      head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
      payload = body_;
    } else if (path == "/served.gif" && pinged_[host]) {
      static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00,
                                          0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                                          0x44, 0x01, 0x00, 0x3b};
      head = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nCache-Control: no-store\r\n";
      payload.assign(reinterpret_cast<const char*>(gif), sizeof gif);
    } else {
      head = "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\n";
    }
    const std::string out =
        head + "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
    // A client that reads only the start closes early: the rest is not sent.
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string body_;
  std::vector<Host> hosts_;
  std::vector<std::atomic<bool>> pinged_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A banner creative that pings each host of `farm` once through the app ("httpTrack"), a few at a
// time: the next goes when the farm has one of those in flight, and a ping the farm has not seen
// after two seconds is sent again. It asks `host` for "/pinglog/started" and "/pinglog/all-served".
inline std::string pingingCreative(const PingFarm& farm, const std::string& host) {
  std::string pings, served;
  for (std::size_t i = 0; i < farm.size(); ++i) {
    pings += "'" + farm.url(i, "/ping") + "',";
    served += "'" + farm.url(i, "/served.gif") + "',";
  }
  return R"html(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#335577}</style></head><body><script>
var pings = [)html" +
         pings + R"html(], served = [)html" + served + R"html(];
var next = 0, done = 0;
function say(what) { new Image().src = ")html" +
         host + R"html(/pinglog/" + what + "?n=" + Math.random(); }
function send(u) {
  var f = document.createElement('iframe');
  f.style.display = 'none';
  f.src = 'vmsg://httpTrack?u=' + encodeURIComponent(u);
  document.body.appendChild(f);
  setTimeout(function () { f.remove(); }, 1000);
}
function check(i, tries) {
  var img = new Image();
  img.onload = function () { if (++done === pings.length) say('all-served'); lane(); };
  img.onerror = function () {
    if (tries % 80 === 79) send(pings[i]);
    setTimeout(function () { check(i, tries + 1); }, 25);
  };
  img.src = served[i] + '?r=' + Math.random();
}
function lane() { if (next >= pings.length) return; var i = next++; send(pings[i]); check(i, 0); }
function start() { say('started'); for (var k = 0; k < 4; k++) lane(); }
if (document.readyState === 'complete') start(); else addEventListener('load', start);
</script></body></html>)html";
}

// Every path below the app's cache folder `folder`, except those the game `gameId` writes as it
// runs: its usage reports and its page's web cache.
inline std::set<std::string> cacheEntries(const std::filesystem::path& folder, const std::string& gameId) {
  std::set<std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const auto relative = std::filesystem::relative(it->path(), folder).string();
    if (relative.rfind(gameId, 0) == 0 || relative.rfind("WebKitCache", 0) == 0) continue;
    out.insert(relative);
  }
  return out;
}

}  // namespace brimvale::e2e
