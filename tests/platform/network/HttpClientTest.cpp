// The HTTP client against real loopback servers: a small scriptable one that can misbehave,
// and a TLS one whose certificate nobody trusts.
#include "network/HttpClient.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/FewTasks.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::network {
namespace {

using namespace std::chrono_literals;
using Code = HttpError::Code;

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts until destroyed, each connection on its own thread.
class Acceptor {
public:
  explicit Acceptor(std::function<void(int fd, const std::atomic<bool>& stop)> serve) : serve_(std::move(serve)) {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, c] {
          serve_(c, stop_);
          ::close(c);
        });
      }
    });
  }
  ~Acceptor() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  std::function<void(int, const std::atomic<bool>&)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

struct Seen {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A plain HTTP/1.1 server: one request per connection. The handler returns the raw reply, or
// nullopt to never answer (the connection is held until the client gives up).
class ScriptedServer {
public:
  using Handler = std::function<std::optional<std::string>(const Seen&)>;
  explicit ScriptedServer(Handler handler)
      : handler_(std::move(handler)), acceptor_([this](int c, const std::atomic<bool>& stop) { serve(c, stop); }) {}

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + path; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int answered() const { return answered_; }

private:
  static bool readMore(int c, std::string& in, const std::atomic<bool>& stop) {
    while (!stop) {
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

  void serve(int c, const std::atomic<bool>& stop) {
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, in, stop)) return;
    Seen r;
    std::size_t pos = in.find("\r\n");
    std::string first = in.substr(0, pos);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (pos += 2; pos < end;) {
      std::size_t e = in.find("\r\n", pos);
      std::string line = in.substr(pos, e - pos);
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find(':') + 2);
      pos = e + 2;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (in.size() < end + 4 + length)
      if (!readMore(c, in, stop)) return;
    r.body = in.substr(end + 4, length);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
    }
    std::optional<std::string> out = handler_(r);
    if (!out) {
      std::string ignored;
      while (readMore(c, ignored, stop)) {
      }
      return;
    }
    for (std::size_t sent = 0; sent < out->size();) {
      ssize_t n = ::send(c, out->data() + sent, out->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ++answered_;
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<int> answered_{0};
  Acceptor acceptor_;  // last: its threads use the members above
};

std::string reply(int status, const std::string& headers = "", const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Starts the request with delivery on the main queue and runs the main loop until it ends.
HttpResponse fetch(HttpClient& client, HttpRequest request) {
  std::optional<HttpResponse> result;
  client.start(std::move(request), [&](HttpResponse r) { result = std::move(r); });
  EXPECT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 20s));
  return result.value_or(HttpResponse{});
}

TEST(HttpClient, GetAndPostRoundTrip) {
  ScriptedServer server([](const Seen& r) {
    if (r.method == "POST") return reply(201, "Content-Type: text/plain\r\n", "got " + r.body);
    return reply(200, "X-One: 1\r\nContent-Type: text/plain\r\nx-one: 2\r\n", "hello");
  });
  HttpClient client;

  HttpRequest get;
  get.url = server.url("/a?b=c");
  get.headers = {{"X-Token", "t1"}, {"Accept", "*/*"}};
  get.userAgent = "Brimvale/1.0";
  HttpResponse got = fetch(client, get);
  ASSERT_TRUE(got.ok()) << got.error->message;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.url, server.url("/a?b=c"));
  ASSERT_GE(got.headers.size(), 4u);
  EXPECT_EQ(got.headers[1].name, "X-One");
  EXPECT_EQ(got.headers[1].value, "1");
  EXPECT_EQ(got.headers[3].name, "x-one");
  EXPECT_EQ(got.header("X-ONE"), "2") << "the last of repeated headers";
  EXPECT_EQ(got.header("content-type"), "text/plain");
  EXPECT_EQ(got.header("X-Missing"), std::nullopt);

  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/p");
  post.headers = {{"Content-Type", "application/octet-stream"}};
  post.body = std::string("a\0b", 3) + std::string(100'000, 'z');
  HttpResponse posted = fetch(client, post);
  ASSERT_TRUE(posted.ok()) << posted.error->message;
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "got " + post.body);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?b=c");
  EXPECT_EQ(seen[0].headers["x-token"], "t1");
  EXPECT_EQ(seen[0].headers["user-agent"], "Brimvale/1.0");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(seen[1].headers.count("expect"), 0u) << "no 100-continue round trip";
}

// Whether libcurl is in the process, without opening it.
bool curlIsLoaded() {
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// How many of this process's threads carry `name` (the network thread is "http-client").
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Clients are made as the program starts, where opening the library cost start-up time; nor does
// a client start its thread before its first request.
TEST(HttpClient, TheLibraryOpensWithTheFirstRequestNotWithTheClient) {
  if (curlIsLoaded()) GTEST_SKIP() << "an earlier test of this process opened the library";
  { HttpClient unused; }  // made and ended without a request
  HttpClient client;
  EXPECT_FALSE(curlIsLoaded()) << "making a client opened the library";
  EXPECT_EQ(threadsNamed("http-client"), 0);

  ScriptedServer server([](const Seen&) { return reply(200, "", "ok"); });
  HttpRequest request;
  request.url = server.url();
  HttpResponse got = fetch(client, request);  // the first request sets curl up
  ASSERT_TRUE(got.ok()) << got.error->message;
  EXPECT_EQ(got.body, "ok");
  EXPECT_TRUE(curlIsLoaded());
}

// Starts two requests to a server that never answers, on the shared client (one waits in
// perform() on a worker), and exits once both are connected. Ends with 0 when, by the time the
// exit handlers from before them run, the network thread is gone, perform() returned cancelled,
// and a request started then ends at once, cancelled.
[[noreturn]] void exitWithRequestsOpen() {
  // Killed if the exit waits for the requests' own time-out.
  ::alarm(20);
  static std::atomic<bool> performCancelled{false};
  std::atexit([] {
    if (!testing::waitFor([] { return threadsNamed("http-client") == 0; }, 10s)) std::_Exit(3);
    if (!performCancelled) std::_Exit(4);
    HttpRequest request;
    request.url = "http://127.0.0.1:9/";
    HttpResponse late;
    std::thread([&] { late = HttpClient::shared().perform(request); }).join();
    if (!late.error || late.error->code != Code::Cancelled) std::_Exit(5);
  });
  // Connections wait in the listener's backlog: no server thread outlives the test.
  int port = 0;
  const int listener = listenOnLoopback(port);
  HttpRequest silent;
  silent.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  silent.timeout = 50s;
  HttpClient::shared().start(silent, [](HttpResponse) {});
  dispatch::global().async([silent] {
    const HttpResponse got = HttpClient::shared().perform(silent);
    performCancelled = got.error && got.error->code == Code::Cancelled;
  });
  for (int connected = 0; connected < 2;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) std::_Exit(6);
    if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0) ++connected;
  }
  if (threadsNamed("http-client") != 1) std::_Exit(7);
  std::exit(0);
}

// At exit the network thread is woken from its wait on the network, ends its open requests and is
// joined before the exit handlers from before its first request run.
TEST(HttpClientDeathTest, TheNetworkThreadIsStoppedAndJoinedAtExit) {
  EXPECT_EXIT(exitWithRequestsOpen(), ::testing::ExitedWithCode(0), "");
}

TEST(HttpClient, DeliversOnTheMainQueueOrTheGivenQueue) {
  ScriptedServer server([](const Seen&) { return reply(200, "", "ok"); });
  HttpClient client;
  dispatch::SerialQueue queue("http-test");
  HttpRequest request;
  request.url = server.url();

  std::atomic<int> onMain{0}, onQueue{0}, calls{0};
  client.start(request, [&](HttpResponse) {
    onMain += dispatch::isMainThread();
    ++calls;
  });
  client.start(
      request,
      [&](HttpResponse) {
        onQueue += queue.isCurrent() && !dispatch::isMainThread();
        ++calls;
      },
      queue);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return calls == 2; }, 20s));
  EXPECT_EQ(onMain, 1);
  EXPECT_EQ(onQueue, 1);

  // The blocking form, from a worker queue.
  HttpResponse blocking;
  queue.sync([&] { blocking = client.perform(request); });
  EXPECT_TRUE(blocking.ok());
  EXPECT_EQ(blocking.body, "ok");
}

TEST(HttpClient, FailuresComeBackAsErrors) {
  ScriptedServer server([](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/silent") return std::nullopt;
    if (r.target == "/big") return reply(200, "", std::string(300'000, 'b'));
    if (r.target == "/big-chunked") {
      std::string out = "HTTP/1.1 200 X\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 40; ++i) out += "2000\r\n" + std::string(0x2000, 'c') + "\r\n";
      return out + "0\r\n\r\n";
    }
    if (r.target == "/headers") {
      std::string many;
      for (int i = 0; i < 200; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
      return reply(200, many, "x");
    }
    return reply(200, "", "fine");
  });
  HttpClient client;
  struct Case {
    const char* name;
    std::string url;
    Code code;
    const char* message;  // part of the message
    std::vector<HttpHeader> headers = {};
  } cases[] = {
      {"no answer", server.url("/silent"), Code::Timeout, "timed out"},
      {"body over the cap", server.url("/big"), Code::TooLarge, "reply larger than 262144 bytes"},
      {"chunked body over the cap", server.url("/big-chunked"), Code::TooLarge, "reply larger than 262144 bytes"},
      {"too many headers", server.url("/headers"), Code::TooManyHeaders, "more than 100 headers"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort()) + "/", Code::ConnectionFailed,
       "connection failed"},
      {"other scheme", "ftp://127.0.0.1/x", Code::BadUrl, "bad URL"},
      {"malformed", "http://127.0.0.1:99999/", Code::BadUrl, "bad URL"},
      {"line break in a header", server.url("/ok"), Code::BadRequest, "bad header \"X-A\"", {{"X-A", "1\r\nX-B: 2"}}},
      {"bad header name", server.url("/ok"), Code::BadRequest, "bad header", {{"X A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.headers = c.headers;
    request.timeout = 300ms;
    request.maxBodyBytes = 256 * 1024;
    HttpResponse response = fetch(client, request);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, c.code) << response.error->message;
    EXPECT_NE(response.error->message.find(c.message), std::string::npos) << response.error->message;
  }
  for (const auto& seen : server.seen()) EXPECT_NE(seen.target, "/ok") << "a refused request is never sent";

  HttpRequest within;
  within.url = server.url("/big");
  within.maxBodyBytes = 300'000;
  EXPECT_TRUE(fetch(client, within).ok()) << "a body exactly at the cap is taken";

  // With truncateBody a longer body is cut at the cap and the exchange ends as a success.
  for (const char* path : {"/big", "/big-chunked", "/ok"}) {
    SCOPED_TRACE(path);
    HttpRequest cut;
    cut.url = server.url(path);
    cut.maxBodyBytes = 4096;
    cut.truncateBody = true;
    HttpResponse response = fetch(client, cut);
    ASSERT_TRUE(response.ok()) << response.error->message;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string(path) == "/ok" ? "fine" : std::string(4096, path[4] == '-' ? 'c' : 'b'));
  }
}

// A body sink gets the answer's body as it comes (on the network thread, with the answer's status
// and headers) and the response keeps none of it; a followed redirect's body never reaches it; the
// cap holds over the pieces, and a sink that says no ends the request.
TEST(HttpClient, ABodySinkGetsTheAnswersBodyInPieces) {
  ScriptedServer server([](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/moved") return reply(302, "Location: /big\r\n", "the redirect's own body");
    if (r.target == "/big") return reply(200, "X-Kind: big\r\n", std::string(300'000, 'b'));
    return reply(404);
  });
  HttpClient client;
  struct Case {
    const char* name;
    const char* path;
    std::size_t maxBodyBytes;
    bool refuse;
    std::optional<Code> code;  // nothing: a success
    std::size_t sunk;          // bytes the sink took
  } cases[] = {
      {"followed redirect", "/moved", 300'000, false, std::nullopt, 300'000},
      {"over the cap", "/big", 100'000, false, Code::TooLarge, 0},
      {"refused by the sink", "/big", 300'000, true, Code::Transfer, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string sunk;
    std::vector<std::string> kinds;
    bool offTheCaller = true;
    const auto caller = std::this_thread::get_id();
    HttpRequest request;
    request.url = server.url(c.path);
    request.maxBodyBytes = c.maxBodyBytes;
    request.allowRedirect = [](const std::string&) { return true; };
    request.bodySink = [&](const HttpResponse& reply, std::string_view piece) {
      std::lock_guard lock(mutex);
      offTheCaller = offTheCaller && std::this_thread::get_id() != caller;
      kinds.push_back(std::to_string(reply.status) + " " + reply.header("X-Kind").value_or("-"));
      if (c.refuse) return false;
      sunk.append(piece);
      return true;
    };
    HttpResponse response = fetch(client, request);
    EXPECT_EQ(response.error ? std::optional<Code>(response.error->code) : std::nullopt, c.code)
        << (response.error ? response.error->message : "");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(offTheCaller);
    EXPECT_TRUE(response.body.empty()) << response.body.substr(0, 40);
    if (c.code) {
      EXPECT_LE(sunk.size(), c.maxBodyBytes);
    } else {
      EXPECT_EQ(sunk, std::string(c.sunk, 'b'));
      EXPECT_GT(kinds.size(), 1u) << "in pieces";
    }
    for (const auto& kind : kinds) EXPECT_EQ(kind, "200 big");
  }
}

// A sink's owner holds the body back with the request's valve: the sink is given nothing while it
// is held, and once released the body goes on where it stopped, to its last byte in order. A body
// held past the request's time-out ends it as timed out, and one held when cancelled as cancelled.
TEST(HttpClient, ABodyHeldBackByItsValveGoesOnWhenReleasedAndItsTimeOutStillRuns) {
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  ScriptedServer server([&](const Seen&) -> std::optional<std::string> { return reply(200, "", body); });
  HttpClient client;
  struct Case {
    const char* name;
    bool releases;  // the owner releases each hold; else it holds the body for good
    bool cancels;   // ... and cancels the request once it is held
    std::optional<Code> code;
  } cases[] = {
      {"released each time", true, false, std::nullopt},
      {"held past the time-out", false, false, Code::Timeout},
      {"held and cancelled", false, true, Code::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valve = std::make_shared<HttpBodyValve>();
    std::mutex mutex;
    std::string sunk;
    int holds = 0, givenWhileHeld = 0;
    HttpRequest request;
    request.url = server.url("/body");
    request.maxBodyBytes = body.size();
    request.timeout = c.releases ? 20s : 1s;
    request.bodyValve = valve;
    request.bodySink = [&](const HttpResponse&, std::string_view piece) {
      std::lock_guard lock(mutex);
      if (valve->held()) ++givenWhileHeld;
      // Held after every 512 KiB or so.
      if ((sunk.size() + piece.size()) / (512 << 10) != sunk.size() / (512 << 10)) {
        valve->hold();
        ++holds;
      }
      sunk.append(piece);
      return true;
    };
    std::optional<HttpResponse> result;
    HttpTask task = client.start(request, [&](HttpResponse r) { result = std::move(r); });
    auto held = [&] {
      std::lock_guard lock(mutex);
      return valve->held();
    };
    while (!result) {
      ASSERT_TRUE(dispatch::runMainUntil([&] { return result || held(); }, 20s));
      if (result || !held()) continue;
      if (c.cancels) task.cancel();
      if (c.releases) valve->release();
      if (!c.releases) {
        ASSERT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 20s));
      }
    }
    EXPECT_EQ(result->error ? std::optional<Code>(result->error->code) : std::nullopt, c.code)
        << (result->error ? result->error->message : "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(givenWhileHeld, 0);
    if (c.releases) {
      EXPECT_GE(holds, 7);
      EXPECT_TRUE(sunk == body) << sunk.size() << " of " << body.size() << " bytes, in order: "
                                << (body.compare(0, sunk.size(), sunk) == 0);
    } else {
      EXPECT_EQ(holds, 1);
      EXPECT_LT(sunk.size(), body.size());
    }
  }
}

// Answers with the headers of a body of `total` bytes and sends the first `sent` of them, then
// nothing more until the client goes: a host that stalls there (or none, when it sends them all).
class StallingServer {
public:
  StallingServer(std::size_t total, std::size_t sent)
      : body_(total, 'b'), sent_(sent), acceptor_([this](int c, const std::atomic<bool>& stop) { serve(c, stop); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + "/"; }
  const std::string& body() const { return body_; }

private:
  void serve(int c, const std::atomic<bool>& stop) {
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &byte, 1, 0) == 1) head += byte;
    const std::string out = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_.substr(0, sent_);
    for (std::size_t put = 0; put < out.size() && !stop;) {
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(c, out.data() + put, out.size() - put, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      put += static_cast<std::size_t>(n);
    }
    while (!stop) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c, &byte, 1, 0) <= 0) return;
    }
  }

  const std::string body_;
  const std::size_t sent_;
  Acceptor acceptor_;  // last: its threads use the members above
};

// A wait that is the receiver's own (HttpBodyValve::stopTimeOutWhileHeld) does not count against
// the request's time-out: a body held that way for longer than the time-out goes on when released.
// The host's own time still counts: one that stalls before the body is held, or once it goes on,
// is ended by the time-out, and so is a body still held once that wait is over.
TEST(HttpClient, AReceiversOwnWaitStopsTheTimeOutAndAStalledHostIsStillEnded) {
  constexpr std::size_t kBody = 2 << 20;
  constexpr auto kTimeOut = 1s;
  struct Case {
    const char* name;
    std::size_t sent;  // of the body, before the host stalls
    bool holds;        // the receiver holds the body at its first piece, for longer than the time-out
    bool releases;     // ... and releases it when that wait is over (else it holds it on)
    std::optional<Code> code;
  } cases[] = {
      {"held for longer than the time-out, then released", kBody, true, true, std::nullopt},
      {"held on once the wait is over", kBody, true, false, Code::Timeout},
      {"released, then the host stalls", kBody / 2, true, true, Code::Timeout},
      {"the host stalls before the body is held", 64 << 10, false, false, Code::Timeout},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(kBody, c.sent);
    auto valve = std::make_shared<HttpBodyValve>();
    valve->stopTimeOutWhileHeld(true);
    std::mutex mutex;
    std::string sunk;
    std::optional<std::chrono::steady_clock::time_point> heldAt;
    HttpRequest request;
    request.url = server.url();
    request.timeout = kTimeOut;
    request.maxBodyBytes = kBody;
    request.bodyValve = valve;
    request.bodySink = [&](const HttpResponse&, std::string_view piece) {
      std::lock_guard lock(mutex);
      if (c.holds && !heldAt) {
        valve->hold();
        heldAt = std::chrono::steady_clock::now();
      }
      sunk.append(piece);
      return true;
    };
    std::optional<HttpResponse> result;
    client.start(request, [&](HttpResponse r) { result = std::move(r); });
    if (c.holds) {
      auto waitedLongEnough = [&] {
        std::lock_guard lock(mutex);
        // Past the time-out, counted from the hold, and past the grace the client gives curl.
        return heldAt && std::chrono::steady_clock::now() > *heldAt + kTimeOut + 1s;
      };
      ASSERT_TRUE(dispatch::runMainUntil([&] { return result || waitedLongEnough(); }, 20s));
      ASSERT_FALSE(result) << "ended while held: " << (result->error ? result->error->message : "");
      valve->stopTimeOutWhileHeld(false);  // the wait is over
      if (c.releases) valve->release();
    }
    ASSERT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 20s));
    EXPECT_EQ(result->error ? std::optional<Code>(result->error->code) : std::nullopt, c.code)
        << (result->error ? result->error->message : "");
    std::lock_guard lock(mutex);
    if (!c.code) {
      EXPECT_TRUE(sunk == server.body()) << sunk.size() << " of " << kBody << " bytes";
    }
  }
}

// The network thread starts with the first request: when the player's tasks are used up it cannot,
// and that request fails with one line instead of ending the program; the next request, with tasks
// again, starts it.
TEST(HttpClient, ARequestWhoseNetworkThreadCannotStartFailsAndTheNextStartsIt) {
  using brimvale::testing::allowTasks;
  if (brimvale::testing::checkedAgainWithFewTasks(60s)) return;
  ScriptedServer server([](const Seen&) { return reply(200, "", "ok"); });
  HttpClient client;
  HttpRequest request;
  request.url = server.url();
  allowTasks(0);
  const HttpResponse failed = fetch(client, request);
  allowTasks(std::nullopt);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, Code::Transfer);
  EXPECT_EQ(failed.error->message.rfind("cannot start the network thread: ", 0), 0u) << failed.error->message;
  EXPECT_EQ(failed.error->message.find('\n'), std::string::npos) << failed.error->message;
  std::cout << "with no task to spare: " << failed.error->message << std::endl;
  EXPECT_EQ(threadsNamed("http-client"), 0);

  const HttpResponse got = fetch(client, request);
  ASSERT_TRUE(got.ok()) << got.error->message;
  EXPECT_EQ(got.body, "ok");
  EXPECT_EQ(threadsNamed("http-client"), 1);
}

TEST(HttpClient, CancelEndsARequestExactlyOnceAsCancelled) {
  ScriptedServer server([](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/silent") return std::nullopt;
    return reply(200, "", "done");
  });
  std::vector<HttpResponse> results;
  auto record = [&](HttpResponse r) { results.push_back(std::move(r)); };
  auto settle = [] { dispatch::runMainUntil([] { return false; }, 50ms); };
  HttpRequest silent;
  silent.url = server.url("/silent");
  HttpRequest quick;
  quick.url = server.url("/quick");
  {
    HttpClient client;
    // Waiting on a server that never answers.
    HttpTask task = client.start(silent, record);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return server.seen().size() == 1; }, 10s));
    task.cancel();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !results.empty(); }, 10s));
    settle();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].error);
    EXPECT_EQ(results[0].error->code, Code::Cancelled);

    // The reply is in, but the completion has not run yet (the main loop is not running).
    results.clear();
    HttpTask answered = client.start(quick, record);
    while (server.answered() < 1) std::this_thread::sleep_for(1ms);
    answered.cancel();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !results.empty(); }, 10s));
    settle();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].error);
    EXPECT_EQ(results[0].error->code, Code::Cancelled);
    EXPECT_TRUE(results[0].body.empty());

    // Cancelling after the completion ran changes nothing.
    results.clear();
    HttpTask finished = client.start(quick, record);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !results.empty(); }, 10s));
    finished.cancel();
    HttpTask().cancel();
    settle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok());

    // Destroying the client ends what is still open.
    results.clear();
    client.start(silent, record);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return server.seen().size() == 4; }, 10s));
  }
  settle();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error);
  EXPECT_EQ(results[0].error->code, Code::Cancelled);
}

TEST(HttpClient, RedirectsAreReturnedFollowedOrRefused) {
  ScriptedServer server([](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/a") return reply(302, "Location: /b\r\n", "moved");
    if (r.target == "/b") return reply(301, "Location: /c\r\n");
    if (r.target == "/c") return reply(200, "", "end of " + r.method + " " + r.body);
    if (r.target == "/see-other") return reply(303, "Location: /c\r\n");
    if (r.target == "/temporary") return reply(307, "Location: /c\r\n");
    if (r.target == "/app") return reply(302, "Location: market://details?id=x\r\n");
    if (r.target == "/loop") return reply(302, "Location: /loop\r\n");
    return reply(404);
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.url("/a");

  HttpResponse notFollowed = fetch(client, request);
  ASSERT_TRUE(notFollowed.ok());
  EXPECT_EQ(notFollowed.status, 302);
  EXPECT_EQ(notFollowed.header("location"), "/b");
  EXPECT_EQ(notFollowed.body, "moved");

  std::vector<std::string> asked;
  request.allowRedirect = [&](const std::string& url) {
    asked.push_back(url);
    return true;
  };
  HttpResponse followed = fetch(client, request);
  ASSERT_TRUE(followed.ok()) << followed.error->message;
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "end of GET ");
  EXPECT_EQ(followed.url, server.url("/c"));
  EXPECT_EQ(followed.header("Location"), std::nullopt) << "headers of the final reply only";
  EXPECT_EQ(asked, (std::vector<std::string>{server.url("/b"), server.url("/c")}));

  request.allowRedirect = [&](const std::string& url) { return url != server.url("/c"); };
  HttpResponse refused = fetch(client, request);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, Code::RedirectRefused);
  EXPECT_EQ(refused.status, 301);
  EXPECT_EQ(refused.header("Location"), "/c");

  struct Case {
    const char* path;
    const char* method;
    std::optional<std::string> body;  // nullopt: refused
    std::optional<std::string> asked = std::nullopt;
  } cases[] = {
      {"/see-other", "POST", "end of GET "},
      {"/a", "POST", "end of GET "},
      {"/temporary", "POST", "end of POST payload"},
      {"/temporary", "PUT", "end of PUT payload"},
      {"/app", "GET", std::nullopt, "market://details?id=x"},
      {"/loop", "GET", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.method);
    HttpRequest r;
    r.url = server.url(c.path);
    r.method = c.method;
    r.body = c.method == std::string("GET") ? "" : "payload";
    std::string last;
    r.allowRedirect = [&](const std::string& url) {
      last = url;
      return url.starts_with("http");
    };
    HttpResponse response = fetch(client, r);
    if (c.body) {
      ASSERT_TRUE(response.ok()) << response.error->message;
      EXPECT_EQ(response.body, *c.body);
    } else {
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, Code::RedirectRefused) << response.error->message;
    }
    if (c.asked) {
      EXPECT_EQ(last, *c.asked);
    }
  }
}

TEST(HttpClient, CookiesAreKeptInMemoryPerClient) {
  ScriptedServer server([](const Seen& r) {
    if (r.target == "/set") return reply(200, "Set-Cookie: session=abc; Path=/\r\n");
    if (r.target == "/redirect-set") return reply(302, "Set-Cookie: hop=1; Path=/\r\nLocation: /check\r\n");
    return reply(200);
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.url("/set");
  ASSERT_TRUE(fetch(client, request).ok());
  request.url = server.url("/check");
  ASSERT_TRUE(fetch(client, request).ok());
  request.url = server.url("/redirect-set");
  request.allowRedirect = [](const std::string&) { return true; };
  ASSERT_TRUE(fetch(client, request).ok());
  HttpClient other;
  request.url = server.url("/check");
  ASSERT_TRUE(fetch(other, request).ok());

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].headers.count("cookie"), 0u);
  EXPECT_EQ(seen[1].headers["cookie"], "session=abc");
  EXPECT_EQ(seen[3].headers["cookie"], "session=abc; hop=1") << "set by a redirect, sent to the next hop";
  EXPECT_EQ(seen[4].headers.count("cookie"), 0u) << "another client has its own store";
}

// An own request that guestFromRedirect turns into a guest on a redirect keeps the application's
// cookies up to that hop and sends none from it on, to the end of the chain, while the redirect
// rules (303 turns the POST into a GET) and the guests' store go on as for any request.
TEST(HttpClient, AnOwnRequestIsAGuestFromTheRedirectThatSaysSo) {
  ScriptedServer server([](const Seen& r) {
    if (r.target == "/set-own") return reply(200, "Set-Cookie: own=1; Path=/\r\n");
    if (r.target == "/start") return reply(302, "Location: /in\r\n");
    if (r.target == "/in") return reply(303, "Location: /out\r\n");
    if (r.target == "/out") return reply(302, "Set-Cookie: page=1; Path=/\r\nLocation: /back-in\r\n");
    return reply(200, "", "end of " + r.method);
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.url("/set-own");
  ASSERT_TRUE(fetch(client, request).ok());
  request.url = server.url("/start");
  request.method = "POST";
  request.body = "report";
  request.allowRedirect = [](const std::string&) { return true; };
  request.guestFromRedirect = [](const std::string& url) { return url.find("/out") != std::string::npos; };
  auto response = fetch(client, request);
  ASSERT_TRUE(response.ok()) << response.error->message;
  EXPECT_EQ(response.body, "end of GET");
  HttpRequest guest;
  guest.url = server.url("/check");
  guest.guest = true;
  ASSERT_TRUE(fetch(client, guest).ok());

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 6u);
  const std::pair<const char*, const char*> expected[] = {
      {"/set-own", nullptr},
      {"/start", "own=1"},
      {"/in", "own=1"},
      {"/out", nullptr},
      {"/back-in", "page=1"},
      {"/check", "page=1"},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].target);
    EXPECT_EQ(seen[i].target, expected[i].first);
    if (expected[i].second)
      EXPECT_EQ(seen[i].headers["cookie"], expected[i].second);
    else
      EXPECT_EQ(seen[i].headers.count("cookie"), 0u) << seen[i].headers["cookie"];
  }
}

// A page's answer sets a cookie: the application's next own request to that host carries none,
// and the application's own cookie never reaches a page's request; each side keeps its own.
TEST(HttpClient, GuestsKeepTheirCookiesApartFromTheApplications) {
  ScriptedServer server([](const Seen& r) {
    if (r.target == "/set-page") return reply(200, "Set-Cookie: page=1; Path=/\r\n");
    if (r.target == "/set-own") return reply(200, "Set-Cookie: own=1; Path=/\r\n");
    return reply(200);
  });
  HttpClient client;
  struct Step {
    bool guest;
    const char* path;
    const char* cookie;  // null: none sent
  };
  const Step steps[] = {
      {true, "/set-page", nullptr},
      {false, "/check", nullptr},
      {false, "/set-own", nullptr},
      {true, "/check", "page=1"},
      {false, "/check", "own=1"},
  };
  for (const auto& step : steps) {
    HttpRequest request;
    request.url = server.url(step.path);
    request.guest = step.guest;
    ASSERT_TRUE(fetch(client, request).ok());
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(steps));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(std::string(steps[i].guest ? "guest " : "own ") + steps[i].path + " #" + std::to_string(i));
    if (steps[i].cookie)
      EXPECT_EQ(seen[i].headers["cookie"], steps[i].cookie);
    else
      EXPECT_EQ(seen[i].headers.count("cookie"), 0u) << seen[i].headers["cookie"];
  }
}

// The guests' store keeps at most kMaxGuestCookies cookies and kMaxGuestCookieBytes of them,
// letting those it has held longest go first, and clearGuestCookies() empties it; the
// application's own cookies stay through both. Each guest cookie has a path of its own, so a
// request for that path tells whether the store still holds it.
TEST(HttpClient, TheGuestsCookieStoreIsBoundedAndEmptied) {
  constexpr std::size_t kPerReply = 50;  // the library takes no more from one reply
  ScriptedServer server([](const Seen& r) {
    if (r.target == "/set-own") return reply(200, "Set-Cookie: own=1; Path=/\r\n");
    // "/set/K/FIRST/BYTES": cookies FIRST.. of BYTES each, on the paths "/K<i>/".
    std::size_t first = 0, bytes = 0;
    char kind = 0;
    if (std::sscanf(r.target.c_str(), "/set/%c/%zu/%zu", &kind, &first, &bytes) == 3) {
      std::string headers;
      for (std::size_t i = first; i < first + kPerReply; ++i)
        headers += "Set-Cookie: n" + std::to_string(i) + "=" + std::string(bytes, 'v') + "; Path=/" + kind + std::to_string(i) + "/\r\n";
      return reply(200, headers);
    }
    return reply(200);
  });
  HttpClient client;
  auto send = [&](const std::string& path, bool guest) {
    HttpRequest request;
    request.url = server.url(path);
    request.guest = guest;
    HttpResponse response = fetch(client, request);
    EXPECT_TRUE(response.ok()) << path;
    auto seen = server.seen();
    return seen.empty() ? std::string() : seen.back().headers["cookie"];
  };
  auto holds = [&](char kind, std::size_t i) {
    return send("/" + std::string(1, kind) + std::to_string(i) + "/x", true).starts_with("n" + std::to_string(i) + "=");
  };
  send("/set-own", false);

  // By count: 1100 small cookies, 50 a reply; the first 100 go.
  for (std::size_t first = 0; first < kMaxGuestCookies + 100; first += kPerReply)
    send("/set/c/" + std::to_string(first) + "/1", true);
  EXPECT_FALSE(holds('c', 0));
  EXPECT_FALSE(holds('c', 99));
  EXPECT_TRUE(holds('c', 100));
  EXPECT_TRUE(holds('c', kMaxGuestCookies + 99));
  EXPECT_EQ(send("/x", false), "own=1");

  client.clearGuestCookies();
  EXPECT_FALSE(holds('c', kMaxGuestCookies + 99)) << "emptied";
  EXPECT_EQ(send("/x", false), "own=1") << "the application's own stay";

  // By bytes: 200 cookies of 3000 bytes are more than the bound; the oldest go, no more than needed.
  constexpr std::size_t kBig = 200, kValueBytes = 3000;
  for (std::size_t first = 0; first < kBig; first += kPerReply)
    send("/set/b/" + std::to_string(first) + "/" + std::to_string(kValueBytes), true);
  std::vector<bool> held;
  for (std::size_t i = 0; i < kBig; ++i) held.push_back(holds('b', i));
  const auto kept = static_cast<std::size_t>(std::count(held.begin(), held.end(), true));
  // One reply's cookies are as old as each other; an earlier reply's go before any of a later one's.
  const auto firstHeld = static_cast<std::size_t>(std::find(held.begin(), held.end(), true) - held.begin());
  const std::size_t laterReply = (firstHeld / kPerReply + 1) * kPerReply;
  EXPECT_GT(firstHeld, 0u);
  EXPECT_TRUE(std::all_of(held.begin() + static_cast<std::ptrdiff_t>(std::min(laterReply, kBig)), held.end(),
                          [](bool h) { return h; }))
      << "the longest held went first";
  EXPECT_LE(kept * kValueBytes, kMaxGuestCookieBytes);
  EXPECT_GT((kept + 1) * (kValueBytes + 100), kMaxGuestCookieBytes) << kept << " kept";
  EXPECT_EQ(send("/x", false), "own=1");
}

// A fresh self-signed certificate for 127.0.0.1 and its key.
struct Certificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};

  Certificate() {
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(c, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(c, key.get(), EVP_sha256());
  }
};

// A TLS server on 127.0.0.1 with a fresh self-signed certificate for that address: everything is
// right about it except that nobody trusts it.
class UntrustedTlsServer {
public:
  UntrustedTlsServer() : context_(makeContext(), &SSL_CTX_free), acceptor_([this](int c, const std::atomic<bool>&) { serve(c); }) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.port()) + "/"; }
  int handshakes() const { return handshakes_; }

private:
  static SSL_CTX* makeContext() {
    Certificate made;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, made.cert.get());
    SSL_CTX_use_PrivateKey(context, made.key.get());
    return context;
  }

  void serve(int c) {
    timeval limit{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {  // only when the client did not check the certificate
      ++handshakes_;
      char buf[4096];
      SSL_read(ssl, buf, sizeof buf);
      std::string out = reply(200, "", "trusted anyway");
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    }
    SSL_free(ssl);
  }

  std::atomic<int> handshakes_{0};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  Acceptor acceptor_;  // last: stopped before the context goes
};

TEST(HttpClient, HttpsToAnUntrustedCertificateFails) {
  UntrustedTlsServer server;
  HttpClient client;
  HttpRequest request;
  request.url = server.url();
  HttpResponse response = fetch(client, request);
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->code, Code::Tls) << response.error->message;
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(server.handshakes(), 0);
}

// nginx on 127.0.0.1 over TLS, speaking HTTP/2 or HTTP/1.1 as the client asks, with a certificate
// made for it that the client is told to trust. It serves `files` (path -> bytes), those under
// /slow/ at 16 KiB a second, and logs each request's path and protocol.
class Http2Server {
public:
  explicit Http2Server(const std::map<std::string, std::string>& files) : port_(brimvale::testing::freeLoopbackPort()) {
    const auto& at = dir_.path();
    for (const auto& [path, bytes] : files) dir_.write("www" + path, bytes);
    Certificate made;
    writePem(at / "cert.pem", [&](BIO* out) { return PEM_write_bio_X509(out, made.cert.get()); });
    writePem(at / "key.pem", [&](BIO* out) {
      return PEM_write_bio_PrivateKey(out, made.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const std::string a = at.string();
    dir_.write("nginx.conf", "daemon off;\nmaster_process off;\npid " + a + "/nginx.pid;\nerror_log " + a +
                                 "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
                                 "  log_format protocols '$request_uri $server_protocol';\n  access_log " +
                                 a + "/access.log protocols;\n  client_body_temp_path " + a + "/body;\n  proxy_temp_path " +
                                 a + "/proxy;\n  fastcgi_temp_path " + a + "/fastcgi;\n  uwsgi_temp_path " + a +
                                 "/uwsgi;\n  scgi_temp_path " + a + "/scgi;\n  server {\n    listen 127.0.0.1:" +
                                 std::to_string(port_) + " ssl http2;\n    ssl_certificate " + a +
                                 "/cert.pem;\n    ssl_certificate_key " + a + "/key.pem;\n    root " + a +
                                 "/www;\n    location /slow/ { limit_rate 16k; }\n  }\n}\n");
    nginx_.emplace(brimvale::testing::ChildProcess::Options{
        {"/usr/sbin/nginx", "-p", a, "-e", a + "/error.log", "-c", a + "/nginx.conf"}, {}, at / "output.txt", at / "output.txt"});
    const bool up = brimvale::testing::waitFor([&] { return !nginx_->wait(0ms) && accepts(); }, 20s);
    EXPECT_TRUE(up) << "nginx (scripts/packages) did not start: " << brimvale::testing::readFile(at / "output.txt")
                    << brimvale::testing::readFile(at / "error.log");
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string certificate() const { return (dir_.path() / "cert.pem").string(); }
  // "path protocol" for each request it has answered, e.g. "/a HTTP/2.0".
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / "access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

private:
  static void writePem(const std::filesystem::path& file, const std::function<int(BIO*)>& write) {
    BIO* out = BIO_new_file(file.c_str(), "w");
    ASSERT_TRUE(out && write(out) == 1) << file;
    BIO_free(out);
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return connected;
  }

  brimvale::testing::TempDir dir_;
  std::uint16_t port_;
  std::optional<brimvale::testing::ChildProcess> nginx_;  // ended (its group) when the server goes
};

// The bytes this process has read from its TCP connections to `port` on loopback: what each socket
// received less what still waits in it. Never less than the truth: what waits is read first.
std::uint64_t bytesReadFromPort(std::uint16_t port) {
  std::uint64_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    int waiting = 0;
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::ioctl(fd, SIOCINQ, &waiting) != 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0) continue;
    read += info.tcpi_bytes_received - static_cast<std::uint64_t>(waiting);
  }
  return read;
}

// A transfer with a body valve, from a server that speaks HTTP/2 over TLS, goes over HTTP/1.1: while
// it is held, the app reads nothing of it, though another request's HTTP/2 stream from the same
// server is read meanwhile (whose connection a held HTTP/2 stream would share, and whose reads
// would bring the held stream's body into the app as far as its window allows). Released, the
// body comes whole.
TEST(HttpClient, AHeldTransferFromAnHttp2ServerGoesOverHttp11AndTheAppReadsNothingMoreWhileHeld) {
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  const std::string slow(48 << 10, 's');  // three seconds of the server's time
  Http2Server server({{"/big.bin", big}, {"/slow/other.bin", slow}});
  HttpClient client;
  client.setCertificateAuthoritiesForTests(server.certificate());

  // The other request first, so that its HTTP/2 connection is there for the held one to share.
  std::atomic<bool> otherUnderWay{false};
  std::optional<HttpResponse> other;
  HttpRequest otherRequest;
  otherRequest.url = server.url("/slow/other.bin");
  otherRequest.bodySink = [&](const HttpResponse&, std::string_view) {
    otherUnderWay = true;
    return true;
  };
  client.start(otherRequest, [&](HttpResponse r) { other = std::move(r); });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return otherUnderWay || other; }, 20s));

  auto valve = std::make_shared<HttpBodyValve>();
  valve->hold();
  std::mutex mutex;
  std::string sunk;
  std::optional<HttpResponse> held;
  HttpRequest heldRequest;
  heldRequest.url = server.url("/big.bin");
  heldRequest.maxBodyBytes = big.size();
  heldRequest.bodyValve = valve;
  heldRequest.bodySink = [&](const HttpResponse&, std::string_view piece) {
    std::lock_guard lock(mutex);
    sunk.append(piece);
    return true;
  };
  client.start(heldRequest, [&](HttpResponse r) { held = std::move(r); });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return other.has_value(); }, 30s));
  ASSERT_TRUE(other->ok()) << other->error->message;
  ASSERT_FALSE(held) << (held->error ? held->error->message : "");
  {
    // Besides the other body, the connections' TLS and HTTP framing: a few KiB.
    const std::uint64_t read = bytesReadFromPort(server.port());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sunk.empty()) << sunk.size();
    const std::uint64_t heldInTheApp = read - std::min<std::uint64_t>(read, slow.size());
    std::cout << "read from the server while held, beside the other body: " << heldInTheApp << " bytes\n";
    EXPECT_LT(heldInTheApp, std::uint64_t{1} << 20);
  }

  valve->release();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return held.has_value(); }, 30s));
  ASSERT_TRUE(held->ok()) << held->error->message;
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sunk == big) << sunk.size() << " of " << big.size() << " bytes";
  }
  const std::vector<std::string> expected = {"/slow/other.bin HTTP/2.0", "/big.bin HTTP/1.1"};
  EXPECT_TRUE(brimvale::testing::waitFor([&] { return server.log() == expected; }, 20s))
      << ::testing::PrintToString(server.log());
}

// Holds the requests that reach it until opened (at the latest when it goes), counting how many it
// holds at once.
class Gate {
public:
  ~Gate() { open(); }
  std::optional<std::string> pass(std::string answer) {
    const int now = ++held_;
    for (int most = maxHeld_; now > most && !maxHeld_.compare_exchange_weak(most, now);) {
    }
    while (!open_) std::this_thread::sleep_for(5ms);
    --held_;
    return answer;
  }
  void open() { open_ = true; }
  int held() const { return held_; }
  int maxHeld() const { return maxHeld_; }

private:
  std::atomic<bool> open_{false};
  std::atomic<int> held_{0}, maxHeld_{0};
};

TEST(HttpClient, RequestsBeyondTheConnectionBoundWaitTheirTurn) {
  ScriptedServer server([&](const Seen&) -> std::optional<std::string> { return reply(200, "", "ok"); });
  Gate gate;
  ScriptedServer held([&](const Seen&) { return gate.pass(reply(200, "", "late")); });
  HttpClient client(3);
  int done = 0, fine = 0;
  for (int i = 0; i < 8; ++i) {
    HttpRequest request;
    request.url = held.url("/" + std::to_string(i));
    client.start(request, [&](HttpResponse r) {
      ++done;
      fine += r.ok() && r.body == "late";
    });
  }
  ASSERT_TRUE(dispatch::runMainUntil([&] { return gate.held() == 3; }, 20s)) << gate.held();
  dispatch::runMainUntil([] { return false; }, 300ms);  // room for a fourth, were there one
  EXPECT_EQ(gate.maxHeld(), 3) << "connections at once";
  EXPECT_EQ(done, 0);
  gate.open();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return done == 8; }, 20s)) << done;
  EXPECT_EQ(fine, 8) << "the waiting requests ran once connections were free";
  EXPECT_EQ(held.seen().size(), 8u);

  // A request that waits for a connection still ends at its own time-out, even while the
  // connections it waits for are held far longer.
  Gate again;
  ScriptedServer slow([&](const Seen&) { return again.pass(reply(200, "", "late")); });
  HttpClient one(1);
  std::optional<HttpResponse> first, second;
  HttpRequest holding;
  holding.url = slow.url("/hold");
  holding.timeout = 20s;
  auto task = one.start(holding, [&](HttpResponse r) { first = std::move(r); });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return again.held() == 1; }, 20s));
  HttpRequest waiting;
  waiting.url = server.url("/wait");
  waiting.timeout = 300ms;
  one.start(waiting, [&](HttpResponse r) { second = std::move(r); });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return second.has_value(); }, 15s));
  ASSERT_TRUE(second->error);
  EXPECT_EQ(second->error->code, Code::Timeout) << second->error->message;
  EXPECT_FALSE(first.has_value()) << "the first request was still holding the only connection";
  EXPECT_TRUE(server.seen().empty());
  again.open();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return first.has_value(); }, 20s));
}

// Guests hold at most their share of the connections: the application's own requests get the
// others at once while guests wait in order, each ending by its own time-out at the latest.
TEST(HttpClient, GuestsHoldOnlyTheirShareOfTheConnections) {
  ScriptedServer server([&](const Seen&) -> std::optional<std::string> { return reply(200, "", "own"); });
  Gate gate;
  ScriptedServer held([&](const Seen& r) { return gate.pass(reply(200, "", "guest " + r.target)); });
  HttpClient client(4, 2);
  std::vector<std::string> guestBodies;
  for (int i = 0; i < 6; ++i) {
    HttpRequest request;
    request.url = held.url("/" + std::to_string(i));
    request.guest = true;
    request.timeout = 60s;
    client.start(request, [&](HttpResponse r) { guestBodies.push_back(r.ok() ? r.body : r.error->message); });
  }
  std::optional<HttpResponse> late;
  HttpRequest impatient;
  impatient.url = held.url("/impatient");
  impatient.guest = true;
  impatient.timeout = 300ms;
  client.start(impatient, [&](HttpResponse r) { late = std::move(r); });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return gate.held() == 2; }, 20s)) << gate.held();

  int own = 0;
  for (int i = 0; i < 4; ++i) {
    HttpRequest request;
    request.url = server.url("/own" + std::to_string(i));
    client.start(request, [&](HttpResponse r) { own += r.ok() && r.body == "own"; });
  }
  ASSERT_TRUE(dispatch::runMainUntil([&] { return own == 4; }, 20s)) << own << " of the app's own requests";
  ASSERT_TRUE(dispatch::runMainUntil([&] { return late.has_value(); }, 20s));
  ASSERT_TRUE(late->error);
  EXPECT_EQ(late->error->code, Code::Timeout) << late->error->message;
  EXPECT_EQ(gate.maxHeld(), 2) << "guest connections at once";
  EXPECT_TRUE(guestBodies.empty());

  gate.open();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return guestBodies.size() == 6; }, 20s)) << guestBodies.size();
  std::sort(guestBodies.begin(), guestBodies.end());
  EXPECT_EQ(guestBodies, (std::vector<std::string>{"guest /0", "guest /1", "guest /2", "guest /3", "guest /4",
                                                   "guest /5"}));
  for (const auto& seen : held.seen()) EXPECT_NE(seen.target, "/impatient") << "it never had a connection";
}

// Opens a gate when it goes, so that a test ended early never leaves a server's thread held.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// A page holds at most a quarter of the guest turns, and pages that hold some leave the last
// quarter to pages that hold none: however many requests two or three pages keep waiting, another
// page's first request (its script, the core page's fetch) goes at once.
TEST(HttpClient, OnePageCannotTakeTheTurnsAnotherPagesFirstRequestNeeds) {
  Gate gate;
  ScriptedServer held([&](const Seen& r) { return gate.pass(reply(200, "", r.target)); });
  OpenOnExit opener{gate};
  ScriptedServer quick([](const Seen&) -> std::optional<std::string> { return reply(200, "", "first"); });
  HttpClient client(32, 16);
  int heldDone = 0, heldFine = 0;
  auto send = [&](std::uint64_t page, int count) {
    for (int i = 0; i < count; ++i) {
      HttpRequest request;
      request.url = held.url("/" + std::to_string(page) + "/" + std::to_string(i));
      request.guest = true;
      request.guestPage = page;
      request.timeout = 60s;
      client.start(request, [&, request](HttpResponse r) {
        ++heldDone;
        heldFine += r.ok() && r.body == request.url.substr(request.url.find('/', 7));
      });
    }
  };
  auto heldOfPage = [&](std::uint64_t page) {
    const std::string prefix = "/" + std::to_string(page) + "/";
    auto seen = held.seen();
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& r) { return r.target.rfind(prefix, 0) == 0; });
  };
  auto settle = [] { dispatch::runMainUntil([] { return false; }, 300ms); };  // room for more, were they let

  struct Step {
    std::uint64_t page;
    int requests;
    int heldAfter;        // requests at the server, of all pages
    long heldOfThisPage;  // of this page
  } steps[] = {
      {1, 12, 4, 4},  // a quarter of the sixteen
      {2, 12, 8, 4},
      {3, 12, 12, 4},  // pages holding turns now hold twelve
      {4, 2, 13, 1},   // a page's first goes; its second waits for the others'
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("page " + std::to_string(step.page));
    send(step.page, step.requests);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return gate.held() == step.heldAfter; }, 20s)) << gate.held();
    settle();
    EXPECT_EQ(gate.maxHeld(), step.heldAfter);
    EXPECT_EQ(heldOfPage(step.page), step.heldOfThisPage);
  }

  // Another page's first request still finds a turn kept for it.
  HttpRequest first;
  first.url = quick.url("/mraid.js");
  first.guest = true;
  first.guestPage = 5;
  first.timeout = 10s;
  HttpResponse response = fetch(client, first);
  ASSERT_TRUE(response.ok()) << response.error->message;
  EXPECT_EQ(response.body, "first");

  EXPECT_EQ(heldDone, 0);
  gate.open();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return heldDone == 38; }, 20s)) << heldDone;
  EXPECT_EQ(heldFine, 38) << "the waiting requests of every page ran as turns came free";
}

// Looks up "hang…" names only when let go (then as not found), "missing…" as not found, and any
// other name as 127.0.0.1; counts the lookups.
class HeldLookups {
public:
  std::vector<IpAddress> lookUp(const std::string& host) {
    std::unique_lock lock(mutex_);
    names_.push_back(host);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    if (host.rfind("hang", 0) == 0) changed_.wait(lock, [&] { return letGo_; });
    --running_;
    changed_.notify_all();
    if (host.rfind("hang", 0) == 0 || host.rfind("missing", 0) == 0) return {};
    return {*IpAddress::parse("127.0.0.1")};
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }
  bool waitUntilNoneRun() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return running_ == 0; });
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int maxRunning() const {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  int running_ = 0, maxRunning_ = 0;
  bool letGo_ = false;
};

// Guests' names whose lookups never end hold neither the network thread nor more than the guest
// share's threads: the guests end by their own time-out or cancel while their lookups go on, the
// application's own requests (an ad request, a usage upload, a parameters fetch) go through
// meanwhile, and the turns come back when the lookups end. A name that is found is used for the
// connection on every hop; one that is not fails the guest.
TEST(HttpClient, GuestsNameLookupsNeverHoldTheNetworkThread) {
  ScriptedServer server([&](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/hop") return reply(302, "Location: http://second.test:" + r.headers.at("host").substr(r.headers.at("host").find(':') + 1) + "/end\r\n");
    return reply(200, "", r.method + " " + r.target + " " + r.headers.at("host"));
  });
  const std::string port = server.url("").substr(17);
  auto lookups = std::make_shared<HeldLookups>();
  HttpClient client(8, 4);
  client.setGuestNameLookup([lookups](const std::string& host) { return lookups->lookUp(host); });

  struct LetGoOnExit {
    HeldLookups& lookups;
    ~LetGoOnExit() { lookups.letGo(); }
  } letGo{*lookups};

  // Four guests get turns and look up; two of them are cancelled, two time out, and four more
  // time out waiting for a turn.
  std::vector<std::optional<HttpResponse>> guests(8);
  std::vector<HttpTask> tasks;
  for (std::size_t i = 0; i < guests.size(); ++i) {
    HttpRequest request;
    request.url = "http://hang-" + std::to_string(i) + ".test:" + port + "/";
    request.guest = true;
    request.timeout = i < 2 ? 20s : 300ms;
    tasks.push_back(client.start(request, [&guests, i](HttpResponse r) { guests[i] = std::move(r); }));
  }
  ASSERT_TRUE(dispatch::runMainUntil([&] { return lookups->running() == 4; }, 20s)) << lookups->running();
  tasks[0].cancel();
  tasks[1].cancel();
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return std::all_of(guests.begin(), guests.end(), [](const auto& g) { return g.has_value(); }); }, 20s));
  for (std::size_t i = 0; i < guests.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(guests[i]->error);
    EXPECT_EQ(guests[i]->error->code, i < 2 ? Code::Cancelled : Code::Timeout) << guests[i]->error->message;
  }
  EXPECT_EQ(lookups->running(), 4) << "the ended guests' lookups go on";
  EXPECT_EQ(lookups->maxRunning(), 4) << "no more lookups than guest turns";

  struct Own {
    const char* what;
    std::string method, path, body;
  } own[] = {{"ad request", "GET", "/decide", ""}, {"usage upload", "POST", "/usage_upload", "records"}, {"online parameters", "GET", "/parameters", ""}};
  for (const auto& o : own) {
    SCOPED_TRACE(o.what);
    HttpRequest request;
    request.method = o.method;
    request.url = server.url(o.path);
    request.body = o.body;
    request.timeout = 10s;
    HttpResponse response = fetch(client, request);
    ASSERT_TRUE(response.ok()) << response.error->message;
    EXPECT_EQ(response.body, o.method + " " + o.path + " 127.0.0.1:" + port);
  }
  EXPECT_EQ(lookups->running(), 4) << "still looking up";

  // The turns come back as the lookups end.
  lookups->letGo();
  ASSERT_TRUE(lookups->waitUntilNoneRun());
  struct Guest {
    std::string url;
    std::optional<std::string> body;  // nullopt: ConnectionFailed
  } later[] = {
      {"http://first.test:" + port + "/a", "GET /a first.test:" + port},
      {"http://first.test:" + port + "/hop", "GET /end second.test:" + port},
      {"http://missing.test:" + port + "/", std::nullopt},
  };
  for (const auto& g : later) {
    SCOPED_TRACE(g.url);
    HttpRequest request;
    request.url = g.url;
    request.guest = true;
    request.timeout = 10s;
    request.allowRedirect = [](const std::string&) { return true; };
    HttpResponse response = fetch(client, request);
    if (g.body) {
      ASSERT_TRUE(response.ok()) << response.error->message;
      EXPECT_EQ(response.body, *g.body);
    } else {
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, Code::ConnectionFailed) << response.error->message;
    }
  }
  auto names = lookups->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "second.test"), 1) << "the redirect's host was looked up too";
}

TEST(HttpClient, AllowConnectionSeesTheResolvedAddressOfEveryHop) {
  ScriptedServer target([](const Seen&) { return reply(200, "", "reached"); });
  ScriptedServer redirector([&](const Seen&) { return reply(302, "Location: " + target.url("/end") + "\r\n"); });
  HttpClient client;
  struct Asked {
    std::string url, address;
    std::uint16_t port;
  };
  std::mutex mutex;
  std::vector<Asked> asked;
  auto rule = [&](std::function<bool(const Asked&)> allow) {
    return [&, allow](const std::string& url, const IpAddress& address, std::uint16_t port) {
      Asked a{url, address.text(), port};
      std::lock_guard lock(mutex);
      asked.push_back(a);
      return allow(a);
    };
  };
  const auto portOf = [](const ScriptedServer& s) { return static_cast<std::uint16_t>(std::stoi(s.url("").substr(17))); };

  struct Case {
    const char* name;
    std::string url;
    std::function<bool(const Asked&)> allow;
    std::optional<std::string> body;  // nullopt: AddressRefused
  } cases[] = {
      {"allowed", target.url("/a"), [](const Asked&) { return true; }, "reached"},
      {"refused numeric address", target.url("/a"), [](const Asked&) { return false; }, std::nullopt},
      // "localhost" is a name: the rule sees what it resolved to, never the name.
      {"refused resolved name", "http://localhost:" + std::to_string(portOf(target)) + "/a",
       [](const Asked& a) { return a.address != "127.0.0.1" && a.address != "::1"; }, std::nullopt},
      {"redirect to a refused port", redirector.url("/r"),
       [&](const Asked& a) { return a.port == portOf(redirector); }, std::nullopt},
      {"redirect followed", redirector.url("/r"), [](const Asked&) { return true; }, "reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      asked.clear();
    }
    const auto reachedBefore = target.seen().size();
    HttpRequest request;
    request.url = c.url;
    request.allowRedirect = [](const std::string&) { return true; };
    request.allowConnection = rule(c.allow);
    HttpResponse response = fetch(client, request);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(asked.empty());
    if (c.body) {
      ASSERT_TRUE(response.ok()) << response.error->message;
      EXPECT_EQ(response.body, *c.body);
      EXPECT_EQ(asked.back().url.rfind(target.url("/"), 0), 0u) << asked.back().url;
      EXPECT_EQ(asked.back().port, portOf(target));
    } else {
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, Code::AddressRefused) << response.error->message;
      EXPECT_NE(response.error->message.find(asked.back().address), std::string::npos) << response.error->message;
      EXPECT_EQ(target.seen().size(), reachedBefore) << "nothing reached the refused server";
    }
  }
}

}  // namespace
}  // namespace brimvale::network
