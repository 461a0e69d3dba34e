#pragma once
// A loopback configuration service for the tests (the shared loopback HTTP server with JSON
// replies per path), and inflating the deflated bodies the clients send.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"

namespace brimvale::analytics::testing {

// The configuration service: replies are scripted per path, and default to JSON.
class ConfigServer {
public:
  struct Reply {
    int status = 200;
    std::optional<std::string> contentType = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};  // before the reply is written
  };
  using Request = brimvale::testing::LoopbackHttpServer::Request;

  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return server_.baseURL(); }
  void on(const std::string& path, Reply reply) {
    server_.on(path, {reply.status, std::move(reply.contentType), std::move(reply.body), reply.delay});
  }
  std::vector<Request> requests() const { return server_.requests(); }

private:
  brimvale::testing::LoopbackHttpServer server_;
};

// The bytes of a zlib stream; nullopt when they are not one.
inline std::optional<std::string> inflate(const std::string& deflated) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[4096];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = ::inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? std::optional<std::string>(out) : std::nullopt;
}

}  // namespace brimvale::analytics::testing
