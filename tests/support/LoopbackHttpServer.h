#pragma once
// A recording HTTP server on 127.0.0.1 for tests of the clients: our own HttpServer on a port the
// system chooses, answering every request with the reply set for its path with on(), else the
// reply given to the constructor, else 404. It keeps every request it received. Stopped by its
// destructor, which also cuts short any reply still waiting out its delay.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/HttpServer.h"

namespace brimvale::testing {

class LoopbackHttpServer {
public:
  struct Reply {
    int status = 200;
    std::optional<std::string> contentType = "application/thrift";  // absent or empty: no header
    std::string body;
    std::chrono::milliseconds delay{0};            // before answering
    std::map<std::string, std::string> headers{};  // added to the reply ("Location", "Last-Modified")
    // A 200 reply that also answers "Range: bytes=FIRST-[LAST]" with that part (206), as media
    // players ask when they seek.
    bool byteRanges = false;
    // Answered only once release(path) is called (after `delay`): an order the test decides.
    bool held = false;
  };
  struct Request {
    std::string method;
    std::string path;                            // the request target as sent, query included
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  LoopbackHttpServer();
  explicit LoopbackHttpServer(Reply reply);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Answers requests for `path` (the target without its query, or the whole target) with `reply`
  // from now on.
  void on(const std::string& path, Reply reply);
  // Lets the held replies for `path` (as given to on()) go, now and from then on.
  void release(const std::string& path);

  std::uint16_t port() const { return server_.port(); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<Request> requests() const;
  // The most requests that were waiting out their reply's delay at the same time.
  std::size_t mostAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }

private:
  void start();
  server::HttpResponse answer(const server::HttpRequest& request);

  server::HttpServer server_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::set<std::string> released_;
  std::optional<Reply> fallback_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::size_t atOnce_ = 0, mostAtOnce_ = 0;
};

}  // namespace brimvale::testing
