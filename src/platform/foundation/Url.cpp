/*
 * Splits URL text into its parts, writes them back, and converts percent-escapes. parseUrl does
 * the work behind both Url parsers: it cuts off the fragment, query, scheme and authority in turn,
 * checks each one's characters, and what remains is the path. User, host, path, query and fragment
 * keep their escapes in Url; decoding waits until decodedPath or queryItems is called.
 * normalizedURL parses, edits the fields and rebuilds the text with toString, and isSameURL
 * compares two such results.
 */
#include "foundation/Url.h"

#include <cctype>

#include "foundation/Text.h"

#include <arpa/inet.h>

namespace brimvale::foundation {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain range checks rather than the <cctype> functions, so the result does not depend on the
// locale and bytes of non-ASCII characters fail every test.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a well-formed
// "%" HEXDIG HEXDIG escape.
bool isWellFormed(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" the index i + 2 is already past the end, so
      // it is refused.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// host [":" port], where host may be an IPv6 literal in brackets.
bool parseHostPort(std::string_view hostPort, Url& url) {
  std::string_view portText;
  bool hasPortColon = false;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    const std::string literal(hostPort.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    url.host = literal;
    const auto rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPortColon = true;
      portText = rest.substr(1);
    }
  } else {
    // The last ':' starts the port. An IPv6 address without brackets is refused, because the ':'
    // left in the host is not an allowed character there.
    const auto colon = hostPort.rfind(':');
    std::string_view host = hostPort;
    if (colon != std::string_view::npos) {
      host = hostPort.substr(0, colon);
      hasPortColon = true;
      portText = hostPort.substr(colon + 1);
    }
    if (!isWellFormed(host, "")) return false;
    url.host = std::string(host);
  }
  // A ':' with nothing after it is accepted and leaves the port unset, the same as no ':' at all.
  if (hasPortColon && !portText.empty()) {
    long value = 0;
    for (char c : portText) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
      // Checked after each digit, so a long run of digits is refused before `value` can overflow.
      // "65536" fails at its last digit, while "0080" passes and gives 80.
      if (value > 65535) return false;
    }
    url.port = static_cast<int>(value);
  }
  return true;
}

bool parseAuthority(std::string_view authority, Url& url) {
  // Splitting at the first '@' is enough: a second one would land in the host, where isWellFormed
  // refuses it.
  const auto at = authority.find('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    const auto userInfo = authority.substr(0, at);
    if (!isWellFormed(userInfo, ":")) return false;
    const auto colon = userInfo.find(':');
    // Without a ':' the position is npos, and substr then takes the whole user info as the user.
    url.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userInfo.substr(colon + 1));
    hostPort = authority.substr(at + 1);
  }
  return parseHostPort(hostPort, url);
}

// scheme ":" ["//" authority] path ["?" query] ["#" fragment], or, when `requireScheme` is
// false, also a relative reference (["//" authority] path ["?" query] ["#" fragment]).
std::optional<Url> parseUrl(std::string_view text, bool requireScheme) {
  Url url;
  std::string_view rest = text;

  // The fragment goes first because it may itself hold '?', '/' and ':'. "a#b?c" has the fragment
  // "b?c" and no query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    url.hasFragment = true;
    if (!isWellFormed(url.fragment, ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  // The query goes before the scheme and authority are looked for, so that a ':' or '/' inside it
  // cannot be taken for theirs.
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    url.hasQuery = true;
    if (!isWellFormed(url.query, ":@/?")) return std::nullopt;
    rest = rest.substr(0, question);
  }

  // Only a ':' ahead of the first '/' can end a scheme. "/a:b" is therefore a path, which
  // parseReference takes and parse refuses for lack of a scheme.
  const auto colon = rest.find(':');
  const auto slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    // A ':' in the first segment: this is a scheme, or the text is no URL at all.
    const auto scheme = rest.substr(0, colon);
    if (!isScheme(scheme)) return std::nullopt;
    url.scheme = text::toLower(scheme);
    rest = rest.substr(colon + 1);
  } else if (requireScheme) {
    return std::nullopt;
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const auto end = rest.find('/');
    const auto authority = rest.substr(0, end);
    if (!parseAuthority(authority, url)) return std::nullopt;
    url.hasAuthority = true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }

  if (!isWellFormed(rest, ":@/")) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) { return parseUrl(text, true); }

std::optional<Url> Url::parseReference(std::string_view text) { return parseUrl(text, false); }

// Decoding turns "%2F" into "/", so "/a%2Fb" and "/a/b" give the same result. Split `path` into
// segments before decoding if that difference matters.
std::optional<std::string> Url::decodedPath() const { return percentDecode(path); }

std::vector<std::pair<std::string, std::string>> Url::queryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  std::string_view rest = query;
  // `hasQuery` does not change in the loop; it only decides whether to enter. The way out is the
  // break after the last part.
  while (hasQuery) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    if (!part.empty()) {
      // Only the first '=' separates: "a=b=c" is the name "a" with the value "b=c", and "a" alone
      // has an empty value.
      const auto equals = part.find('=');
      auto name = percentDecode(part.substr(0, equals));
      auto value = equals == std::string_view::npos ? std::optional<std::string>(std::string())
                                                    : percentDecode(part.substr(equals + 1));
      if (name && value) items.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return items;
}

// The result can differ from the text that was parsed: the scheme is in lower case, the port is
// written without leading zeros, and the separator before an empty port or empty password is
// dropped.
std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  // The other fields count as well as `hasAuthority`, so a Url filled in by hand with just a host
  // still gets its "//".
  if (hasAuthority || !host.empty() || !user.empty() || !password.empty() || port) {
    out += "//";
    if (!user.empty() || !password.empty()) {
      out += user;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    // The parser lets a ':' into `host` only for an IPv6 literal, whose brackets it removed, so
    // they are put back here.
    const bool bracket = host.find(':') != std::string::npos;
    if (bracket) out += '[';
    out += host;
    if (bracket) out += ']';
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  out += path;
  if (hasQuery) {
    out += '?';
    out += query;
  }
  if (hasFragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the whole result, since one character can span several escapes: "%C3%A9" is valid
  // together though neither byte is alone.
  if (!text::isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A '%' is escaped too unless `keep` lists it, so encoding twice turns "%20" into "%2520". A
    // NUL is escaped even when `keep` contains one.
    if (isUnreserved(c) || (c != '\0' && keep.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      // Where char is signed, a byte such as 0xE9 is negative and would index outside kHex.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string escapeQueryParameter(std::string_view text) {
  // The unreserved set already excludes "!*'();:@&=+$,/?%#[]" and the space.
  return percentEncode(text);
}

// Only the part before the first ':' is judged, so "localhost:80" gives "localhost".
std::optional<std::string> urlScheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !isScheme(text.substr(0, colon))) return std::nullopt;
  return text::toLower(text.substr(0, colon));
}

std::optional<std::string> normalizedURL(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  for (char& c : url->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url->port && ((url->scheme == "http" && *url->port == 80) || (url->scheme == "https" && *url->port == 443)))
    url->port.reset();
  if (url->path.empty() && (url->hasAuthority || !url->host.empty())) url->path.push_back('/');
  url->fragment.clear();
  url->hasFragment = false;
  return url->toString();
}

bool isSameURL(std::string_view a, std::string_view b) {
  // The same text is the same address, whether or not it parses (a relative path, for one).
  if (a == b) return true;
  // Testing `left` first keeps two texts that both fail to parse from comparing equal as two empty
  // optionals.
  auto left = normalizedURL(a);
  return left && left == normalizedURL(b);
}

}  // namespace brimvale::foundation
