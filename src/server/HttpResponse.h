#pragma once
// The value a request handler returns, and how its status, headers and body are produced.
// Library surface: the game's file handler uses RAW and NotFound; the other responses and body
// kinds are for other handlers registered on the server.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Value.h"
#include "server/HttpRequest.h"

namespace brimvale::server {

using Bytes = std::vector<std::uint8_t>;

// The server's name in the "Server" header: "Lantern " + serverVersion().
const std::string& serverVersion();

class HttpResponseBody {
public:
  enum class Kind { JSON,
                    XML,
                    PLIST,
                    HTML,
                    STRING };

  static HttpResponseBody JSON(foundation::Value object);
  static HttpResponseBody XML(foundation::Value object);
  static HttpResponseBody PLIST(foundation::Value object);
  static HttpResponseBody HTML(std::string text);
  static HttpResponseBody STRING(std::string text);

  Kind kind() const { return kind_; }
  // The text the body is made of (never fails: serialisation errors become the text).
  std::string bodyText() const;
  // "Content-Type" for the kind; nullopt for STRING.
  std::optional<std::string> contentType() const;

private:
  HttpResponseBody(Kind kind, std::variant<foundation::Value, std::string> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<foundation::Value, std::string> payload_;
};

// A body streamed from an open file instead of held in memory. Owns the descriptor.
class FileContent {
public:
  FileContent(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}
  ~FileContent();
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  int descriptor() const { return descriptor_; }
  std::uint64_t size() const { return size_; }
  // Reads the whole content; nullopt when the file cannot be read to its size.
  std::optional<Bytes> readAll() const;

private:
  int descriptor_;
  std::uint64_t size_;
};

class HttpResponse {
public:
  enum class Kind {
    OK,
    Created,
    Accepted,
    MovedPermanently,
    BadRequest,
    Unauthorized,
    Forbidden,
    NotFound,
    InternalServerError,
    RAW,
  };

  static HttpResponse OK(HttpResponseBody body);
  static HttpResponse Created();
  static HttpResponse Accepted();
  static HttpResponse MovedPermanently(std::string url);
  static HttpResponse BadRequest();
  static HttpResponse Unauthorized();
  static HttpResponse Forbidden();
  static HttpResponse NotFound();
  static HttpResponse InternalServerError();
  static HttpResponse RAW(int status, std::string reason,
                          std::optional<HeaderMap> headers = std::nullopt,
                          std::optional<Bytes> body = std::nullopt);
  // RAW whose body is the content of an open file, sent without loading it into memory.
  static HttpResponse RAW(int status, std::string reason, std::optional<HeaderMap> headers,
                          std::shared_ptr<const FileContent> file);

  Kind kind() const { return kind_; }
  int numericStatus() const;
  std::string reasonPhrase() const;
  HeaderMap headerFields() const;
  // OK: the body's text as UTF-8; RAW: its body (a file body is read); otherwise nullopt.
  std::optional<Bytes> bodyBytes() const;
  // The byte length of the body (0 when there is none), without reading a file body.
  std::uint64_t bodyLength() const;
  // The file behind a RAW file body, else nullptr.
  const std::shared_ptr<const FileContent>& fileBody() const { return file_; }

private:
  explicit HttpResponse(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<HttpResponseBody> body_;     // OK
  std::string text_;                         // MovedPermanently: the URL; RAW: the reason
  int status_ = 0;                           // RAW
  std::optional<HeaderMap> rawHeaders_;      // RAW
  std::optional<Bytes> rawBody_;             // RAW
  std::shared_ptr<const FileContent> file_;  // RAW from a file
};

}  // namespace brimvale::server
