/*
 * Turns the bytes of a client socket into an HttpRequest. The head comes first: the request line
 * is split into words, the query pairs are taken from its target, and header lines are stored
 * until an empty line ends the block. The body step then relies on the stored "content-length", so
 * readHead must have filled the headers before readBody runs on the same socket. The static
 * helpers answer questions about a header map without touching a socket. Limits are checked as the
 * input arrives, and going over one throws instead of truncating.
 */
#include "server/HttpParser.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::server {

namespace {

// Gives the error's case name, which the constructor hands to ServerError together with the
// numeric kind.
const char* parserCaseName(HttpParserError::Kind kind) {
  switch (kind) {
    case HttpParserError::Kind::ReadBodyFailed: return "ReadBodyFailed";
    case HttpParserError::Kind::InvalidStatusLine: return "InvalidStatusLine";
    case HttpParserError::Kind::RequestTooLarge: return "RequestTooLarge";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "?";
}

// Splits at every occurrence of `separator`, keeping empty pieces ("a  b" gives a, "", b).
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  // The pieces are views into the caller's text, so that text must outlive them. Empty input still
  // gives one empty piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal integer: an optional sign, then digits, nothing else; nullopt when it does not fit.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars takes a leading "-" but not a "+", so the plus is removed here. The second test
  // keeps "+-5" from then being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping before the end means trailing characters: "12a" parses 12 but is refused as a whole,
  // as is a number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string readLineWithin(Socket& socket, std::size_t maxLength, const char* what) {
  std::optional<std::string> line = socket.readLine(maxLength);
  // No line from the socket is taken to mean that the limit was passed; `what` names the kind of
  // line in the message.
  if (!line)
    throw HttpParserError(HttpParserError::Kind::RequestTooLarge,
                          std::string(what) + " longer than " + std::to_string(maxLength) +
                              " bytes");
  return std::move(*line);
}

}  // namespace

HttpParserError::HttpParserError(Kind kind, std::string payload)
    : ServerError(kDomain, static_cast<int>(kind), parserCaseName(kind), std::move(payload)),
      kind_(kind) {}

ParamList parseParamPairs(const std::string& text, bool plusIsSpace) {
  ParamList pairs;
  // Empty items keep their place as empty pairs: "a=1&&b=2" gives (a, 1), ("", ""), (b, 2).
  for (std::string_view item : splitAll(text, '&')) {
    std::vector<std::string_view> pieces = splitAll(item, '=');
    // An item without "=" has one piece and becomes an empty pair. Pieces after the second are not
    // used, so "a=b=c" gives (a, b).
    if (pieces.size() < 2) {
      pairs.emplace_back();
      continue;
    }
    std::string name(pieces[0]), value(pieces[1]);
    // Must come before percent-decoding: an encoded plus, "%2B", is still escaped here and so
    // survives as "+", while a literal "+" becomes a space.
    if (plusIsSpace) {
      for (char& c : name)
        if (c == '+') c = ' ';
      for (char& c : value)
        if (c == '+') c = ' ';
    }
    std::optional<std::string> decodedName = foundation::percentDecode(name);
    std::optional<std::string> decodedValue = foundation::percentDecode(value);
    if (!decodedName || !decodedValue) {
      pairs.emplace_back();
      continue;
    }
    pairs.emplace_back(std::move(*decodedName), std::move(*decodedValue));
  }
  return pairs;
}

ParamList HttpRequest::parseFormBody() const {
  // An absent body and an empty one differ here: the first gives no pairs, while the second gives
  // a single empty pair.
  if (!body) return {};
  return parseParamPairs(*body, true);
}

HttpRequest HttpParser::readRequest(Socket& socket) const {
  HttpRequest request = readHead(socket);
  readBody(socket, request);
  return request;
}

HttpRequest HttpParser::readHead(Socket& socket) const {
  HttpRequest request;

  std::string requestLine = readLineWithin(socket, limits_.maxLineLength, "request line");
  std::vector<std::string_view> words = splitAll(requestLine, ' ');
  // "GET / HTTP/1.1" gives exactly three words. The third is required but its content is not
  // examined, and further words are ignored.
  if (words.size() < 3) throw HttpParserError(HttpParserError::Kind::InvalidStatusLine, requestLine);
  request.method = std::string(words[0]);
  request.url = std::string(words[1]);

  // The query starts after the last "?", so "/a?x=1?y=2" yields just (y, 2).
  std::size_t lastQuestion = request.url.rfind('?');
  request.urlParams = parseParamPairs(
      lastQuestion == std::string::npos ? request.url : request.url.substr(lastQuestion + 1), false);

  for (std::size_t count = 0;;) {
    std::string line = readLineWithin(socket, limits_.maxLineLength, "header line");
    if (line.empty()) break;
    // Counted before the line is examined, so lines that are skipped below use up the allowance
    // too. With a limit of 100, the 101st non-empty line throws.
    if (++count > limits_.maxHeaderLines)
      throw HttpParserError(HttpParserError::Kind::RequestTooLarge,
                            "more than " + std::to_string(limits_.maxHeaderLines) +
                                " header lines");
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value is everything after the first colon, so "Host: 127.0.0.1:8080" keeps its port.
    std::string name = foundation::text::toLower(std::string_view(line).substr(0, colon));
    std::string value = foundation::text::trimWhitespace(std::string_view(line).substr(colon + 1));
    if (name.empty() || value.empty()) continue;
    // A repeated name replaces the earlier value. Lines with an empty value were skipped above, so
    // they cannot erase one already stored.
    request.headers[std::move(name)] = std::move(value);
  }
  return request;
}

void HttpParser::readBody(Socket& socket, HttpRequest& request) const {
  auto lengthHeader = request.headers.find("content-length");
  if (lengthHeader == request.headers.end()) return;
  std::optional<std::int64_t> length = parseInteger(lengthHeader->second);
  // Leaves request.body unset, unlike a length of zero or below, which sets it to an empty string.
  if (!length) return;
  if (*length < 1) {
    request.body = std::string();
    return;
  }
  // The cast is sound because values below 1 have already returned; a negative one would otherwise
  // wrap to a huge number.
  if (static_cast<std::uint64_t>(*length) > limits_.maxContentLength)
    throw HttpParserError(HttpParserError::Kind::RequestTooLarge,
                          "content-length over " + std::to_string(limits_.maxContentLength) +
                              " bytes");
  const auto total = static_cast<std::size_t>(*length);
  // Each byte is the ISO 8859-1 character of its value, in UTF-8.
  std::string body;
  unsigned char chunk[16 * 1024];
  std::size_t have = 0;
  while (have < total) {
    // Asking for no more than the remainder leaves any bytes after this body in the socket.
    long n = socket.receiveBytes(chunk, std::min(sizeof chunk, total - have));
    if (n < 0)
      throw HttpParserError(HttpParserError::Kind::ReadBodyFailed,
                            SocketError::messageForErrno(errno));
    // A body cut short by the end of the stream is an error, not padding.
    if (n == 0)
      throw HttpParserError(HttpParserError::Kind::ReadBodyFailed,
                            "The connection ended after " + std::to_string(have) + " of " +
                                std::to_string(total) + " body bytes");
    for (long i = 0; i < n; ++i) {
      unsigned char c = chunk[i];
      if (c < 0x80) {
        body.push_back(static_cast<char>(c));
      } else {
        // Two UTF-8 bytes carry the value's upper two and lower six bits: 0xE9 becomes 0xC3 0xA9.
        body.push_back(static_cast<char>(0xC0 | (c >> 6)));
        body.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    // Progress counts bytes received, not body.size(), which grows by two for each byte from 0x80
    // up.
    have += static_cast<std::size_t>(n);
  }
  // Assigned only once complete, so a read that throws leaves request.body as it was.
  request.body = std::move(body);
}

bool HttpParser::announcesBody(const HeaderMap& headers) {
  // Counts as a body whatever its value, and even beside a "content-length" of 0.
  if (headers.count("transfer-encoding")) return true;
  auto lengthHeader = headers.find("content-length");
  if (lengthHeader == headers.end()) return false;
  std::optional<std::int64_t> length = parseInteger(lengthHeader->second);
  // A length that is no number reads no body, but announces one all the same.
  return !length || *length >= 1;
}

std::optional<std::int64_t> HttpParser::announcedLength(const HeaderMap& headers) {
  auto lengthHeader = headers.find("content-length");
  if (lengthHeader == headers.end()) return std::nullopt;
  return parseInteger(lengthHeader->second);
}

bool HttpParser::isKeepAlive(const HeaderMap& headers) {
  auto it = headers.find("connection");
  if (it == headers.end()) return false;
  // The whole value is compared, so a list such as "keep-alive, upgrade" does not match.
  return foundation::text::toLower(foundation::text::trimWhitespace(it->second)) == "keep-alive";
}

}  // namespace brimvale::server
