#pragma once
// Reads one request from a client socket: request line, header block, query pairs and body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/HttpRequest.h"
#include "server/Socket.h"

namespace brimvale::server {

class HttpParserError : public ServerError {
public:
  enum class Kind {
    ReadBodyFailed = 0,     // message: the failed read, or the end of stream that cut the body
    InvalidStatusLine = 1,  // payload: the request line as read
    RequestTooLarge = 2,    // message: which bound the request went over
  };
  static constexpr const char* kDomain = "brimvale::server::HttpParserError";

  HttpParserError(Kind kind, std::string payload);
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

// Bounds on what one request may hold; anything beyond ends the connection.
struct HttpParserLimits {
  std::size_t maxLineLength = 8 * 1024;             // bytes in a request or header line
  std::size_t maxHeaderLines = 100;                 // lines in the header block
  std::size_t maxContentLength = 16 * 1024 * 1024;  // bytes of body
};

class HttpParser {
public:
  HttpParser() = default;
  explicit HttpParser(HttpParserLimits limits) : limits_(limits) {}

  // Throws the socket's SocketError unchanged, or HttpParserError. The same as readHead followed
  // by readBody.
  HttpRequest readRequest(Socket& socket) const;
  // The request line and the header block, without reading any body.
  HttpRequest readHead(Socket& socket) const;
  // Reads the body that `request`'s head announces ("content-length") into request.body. The
  // body grows as its bytes arrive: a length announced but never sent reserves nothing.
  void readBody(Socket& socket, HttpRequest& request) const;
  // True when the head announces body bytes: a "content-length" of 1 or more (whatever its form),
  // or any "transfer-encoding".
  static bool announcesBody(const HeaderMap& headers);
  // The body length a "content-length" announces, as readBody reads it; nothing without one that
  // is a number.
  static std::optional<std::int64_t> announcedLength(const HeaderMap& headers);
  // True when the "connection" header is "keep-alive" in any letter case.
  static bool isKeepAlive(const HeaderMap& headers);

private:
  HttpParserLimits limits_;
};

}  // namespace brimvale::server
