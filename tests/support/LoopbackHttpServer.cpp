/*
 * Records each request and answers it from a table of replies shared between the test's thread and
 * the server's handler calls. One mutex guards the table, the request log, the counters and the
 * stop and release state; one condition variable wakes handlers that wait out a delay or a hold. A
 * handler picks its reply and waits under that lock, then builds the headers and any byte range
 * from its own copy.
 */
#include "support/LoopbackHttpServer.h"

#include <algorithm>
#include <cstdio>

#include <glib.h>

namespace brimvale::testing {
namespace {

// The server hands a body over with each byte as the character of that code point, in UTF-8;
// the test wants the bytes that were sent.
std::string sentBytes(const std::optional<std::string>& body) {
  if (!body) return {};
  gsize length = 0;
  gchar* bytes = g_convert(body->data(), static_cast<gssize>(body->size()), "ISO-8859-1", "UTF-8", nullptr,
                           &length, nullptr);
  if (!bytes) return *body;
  std::string out(bytes, length);
  g_free(bytes);
  return out;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() { start(); }

LoopbackHttpServer::LoopbackHttpServer(Reply reply) : fallback_(std::move(reply)) { start(); }

void LoopbackHttpServer::start() {
  server_["^"] = [this](const server::HttpRequest& request) { return answer(request); };
  server_.startServer(0);
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    // Changed under the mutex so that a handler cannot test stopped_ and then miss the
    // notification before it sleeps. Waiting handlers are woken before the server is stopped.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_.stopServer();
}

void LoopbackHttpServer::on(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void LoopbackHttpServer::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    released_.insert(path);
  }
  stopping_.notify_all();
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

server::HttpResponse LoopbackHttpServer::answer(const server::HttpRequest& request) {
  Reply reply{404, "text/plain", "no such path"};
  {
    std::unique_lock lock(mutex_);
    requests_.push_back({request.method, request.url, request.headers, sentBytes(request.body)});
    auto found = replies_.find(request.url);
    // The whole target is tried first, then the part before the query: "/a?x=1" falls back to
    // "/a". With no '?', find gives npos and substr keeps the whole target.
    if (found == replies_.end()) found = replies_.find(request.url.substr(0, request.url.find('?')));
    std::string path;
    if (found != replies_.end()) {
      // Copied, because the waits below unlock the mutex and on() may replace the entry meanwhile.
      reply = found->second;
      path = found->first;
    } else if (fallback_) {
      reply = *fallback_;
    }
    // How many requests are answered at once, counted over each reply's delay.
    mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
    stopping_.wait_for(lock, reply.delay, [this] { return stopped_; });
    if (reply.held) stopping_.wait(lock, [&] { return stopped_ || released_.contains(path); });
    --atOnce_;
  }
  server::HeaderMap headers;
  // The server closes every connection the client did not ask to keep; say so, so that a client
  // does not try to reuse it.
  auto connection = request.headers.find("connection");
  if (connection == request.headers.end() || connection->second != "keep-alive") headers["Connection"] = "close";
  if (reply.contentType && !reply.contentType->empty()) headers["Content-Type"] = *reply.contentType;
  for (const auto& [name, value] : reply.headers) headers[name] = value;
  if (reply.byteRanges && reply.status == 200) {
    headers["Accept-Ranges"] = "bytes";
    auto range = request.headers.find("range");
    unsigned long long first = 0, last = 0;
    int parts = range == request.headers.end() ? 0 : std::sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last);
    if (parts >= 1) {
      std::size_t size = reply.body.size();
      // An empty body always lands here, as first is at least 0, so size - 1 below cannot wrap.
      if (first >= size) {
        headers["Content-Range"] = "bytes */" + std::to_string(size);
        return server::HttpResponse::RAW(416, "Test", std::move(headers), server::Bytes());
      }
      if (parts == 1 || last >= size) last = size - 1;
      // For a 10-byte body, "bytes=4-" gives last = 9 and "bytes 4-9/10", six bytes; "bytes=4-20"
      // is cut to the same. A reversed "bytes=5-2" yields the single byte at 5.
      if (last < first) last = first;
      headers["Content-Range"] = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
      reply.status = 206;
      reply.body = reply.body.substr(first, last - first + 1);
    }
  }
  return server::HttpResponse::RAW(reply.status, "Test", std::move(headers),
                                   server::Bytes(reply.body.begin(), reply.body.end()));
}

}  // namespace brimvale::testing
