#pragma once
// URL text helpers. Percent-decoding fails on a malformed "%xx" or on
// decoded bytes that are not UTF-8, and "+" stays "+".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::foundation {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string user;
  std::string password;
  std::string host;  // without brackets for IPv6
  std::optional<int> port;
  std::string path;   // as written (percent-escapes kept)
  std::string query;  // without '?', as written; empty when absent
  bool hasQuery = false;
  std::string fragment;  // without '#'
  bool hasFragment = false;
  bool hasAuthority = false;  // "//" was written, even with an empty host ("file:///x")

  // Parses an absolute URL ("scheme:..."); nullopt when it is not one: a character outside
  // the generic URL syntax (space, non-ASCII, ...), a malformed "%xx", a bad IPv6 literal or a
  // port that is not 0..65535 in digits.
  static std::optional<Url> parse(std::string_view text);
  // Like parse, but also takes a relative reference such as a request target ("/a/b?c"),
  // whose scheme is then empty.
  static std::optional<Url> parseReference(std::string_view text);
  // The path percent-decoded; nullopt when decoding fails.
  std::optional<std::string> decodedPath() const;
  // name=value pairs of the query, both percent-decoded; a pair that fails to decode is skipped.
  std::vector<std::pair<std::string, std::string>> queryItems() const;
  std::string toString() const;
  bool isHttp() const { return scheme == "http" || scheme == "https"; }
};

// The scheme `text` starts with, in lower case ("TEL:" and "tel:" are both "tel"), without
// judging the rest of the text: a decision on a URL's scheme never depends on its letter case.
// Nothing when the text does not start with a well-formed scheme and ':'.
std::optional<std::string> urlScheme(std::string_view text);

// The form in which two URLs of one resource compare equal: scheme and host in lower case, the
// scheme's default port (http 80, https 443) left out, an empty path with a host as "/", no
// fragment. Nothing when `text` is no absolute URL.
std::optional<std::string> normalizedURL(std::string_view text);
// True when both are absolute URLs with the same normalized form.
bool isSameURL(std::string_view a, std::string_view b);

// Decodes %xx escapes; nullopt on a malformed escape or a result that is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
// Escapes every byte outside the unreserved set (ALPHA DIGIT "-._~") and `keep`.
std::string percentEncode(std::string_view text, std::string_view keep = "");
// Escapes for a query parameter value: like percentEncode, and "!*'();:@&=+$,/?%#[]" too.
std::string escapeQueryParameter(std::string_view text);

}  // namespace brimvale::foundation
