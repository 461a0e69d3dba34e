/*
 * Decides whether an address may stand as an ad page's own, and answers with the reason against
 * it, or nothing. The URL is parsed, its host is decoded and brought to one comparable form by
 * classify, and the resulting scheme, host and port are held against each game origin and, for a
 * loopback host, against the ad host. The short overload fills in the app's current ad host and
 * game pages, and the navigation check goes through it. Nothing is kept between calls.
 */
#include "ads/core/DVAAdPageOrigin.h"

#include <gio/gio.h>

#include <cstdint>

#include "ads/core/DVAApplication.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "webkit/WebView.h"

namespace brimvale::ads {

namespace {

// One label of a host read as the web engine reads the parts of an IPv4 address: "0x" hex,
// a leading "0" octal, else decimal. Nothing when it is no number.
std::optional<std::uint64_t> ipv4Part(const std::string& part) {
  std::string digits = part;
  int radix = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    radix = 16;
    // A bare "0x" reads as zero, so "127.0x.0.1" still comes out as 127.0.0.1.
    if (digits.empty()) return 0;
  } else if (digits.size() >= 2 && digits[0] == '0') {
    digits = digits.substr(1);
    radix = 8;
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // The radix decides here: "010" gives 8, while "08" is no number because 8 is no octal digit.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xffffffffull) value = 0x100000000ull;  // too large either way; no overflow
  }
  return value;
}

// Empty labels in the middle are kept ("1..2" gives "1", "", "2"), so ipv4Of can refuse them. The
// result has at least one label, which endsInNumber needs for back().
std::vector<std::string> labelsOf(const std::string& host) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed ("127.0.0.1.").
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// Whether the engine reads the host as an IPv4 address: its last label is a number.
bool endsInNumber(const std::vector<std::string>& labels) {
  const std::string& last = labels.back();
  if (last.empty()) return false;
  // A run of digits is enough, even "08", which ipv4Part refuses: such a host is then turned down
  // as a bad address and not taken for a name.
  if (last.find_first_not_of("0123456789") == std::string::npos) return true;
  return ipv4Part(last).has_value() && (last.rfind("0x", 0) == 0 || last.rfind("0X", 0) == 0);
}

std::optional<std::uint32_t> ipv4Of(const std::vector<std::string>& labels) {
  if (labels.empty() || labels.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto part = ipv4Part(labels[i]);
    if (!part) return std::nullopt;
    const bool last = i + 1 == labels.size();
    if (!last) {
      if (*part > 255) return std::nullopt;
      address |= *part << (8 * (3 - i));
    } else {
      const std::uint64_t room = 1ull << (8 * (5 - labels.size()));
      if (*part >= room) return std::nullopt;
      address += *part;
    }
  }
  return static_cast<std::uint32_t>(address);
}

bool v4Loopback(std::uint32_t address) { return (address >> 24) == 127 || (address >> 24) == 0; }

struct Host {
  std::string name;  // as the engine compares it: decoded, lower case, without a trailing dot
  bool valid = false;
  bool loopback = false;
};

// A refused host comes back with valid and loopback both false, so a caller that must tell it from
// a remote host looks at valid.
Host classify(const std::string& written) {
  Host host;
  auto decoded = foundation::percentDecode(written);
  if (!decoded || decoded->empty()) return host;
  for (unsigned char c : *decoded) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) return host;  // not plain ASCII: refused, never mapped
  }
  if (decoded->find(':') != std::string::npos) {
    GInetAddress* address = g_inet_address_new_from_string(decoded->c_str());
    if (!address) return host;
    host.valid = true;
    host.name = foundation::text::toLower(*decoded);
    host.loopback = g_inet_address_get_is_loopback(address) || g_inet_address_get_is_any(address);
    if (!host.loopback && g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6) {
      const guint8* bytes = g_inet_address_to_bytes(address);
      // An IPv4 address written in IPv6 form ("::ffff:127.0.0.1", "::127.0.0.1").
      bool zeroes = true;
      for (int i = 0; i < 10; ++i) zeroes = zeroes && bytes[i] == 0;
      const bool v4 = zeroes && ((bytes[10] == 0xff && bytes[11] == 0xff) || (bytes[10] == 0 && bytes[11] == 0));
      if (v4) host.loopback = bytes[12] == 127 || bytes[12] == 0;
    }
    g_object_unref(address);
    return host;
  }
  std::string name = foundation::text::toLower(*decoded);
  auto labels = labelsOf(name);
  if (endsInNumber(labels)) {
    auto address = ipv4Of(labels);
    if (!address) return host;
    host.valid = true;
    host.loopback = v4Loopback(*address);
    host.name = std::to_string(*address >> 24) + "." + std::to_string((*address >> 16) & 0xff) + "." +
                std::to_string((*address >> 8) & 0xff) + "." + std::to_string(*address & 0xff);
    return host;
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  host.valid = !name.empty();
  host.name = name;
  // ".localhost" has 10 characters, so the length test asks for something before the dot.
  host.loopback = name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
  return host;
}

struct Origin {
  std::string scheme;
  Host host;
  int port = 0;
};

std::optional<Origin> originOf(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || !parsed->isHttp() || parsed->host.empty()) return std::nullopt;
  Origin origin;
  origin.scheme = parsed->scheme;
  origin.host = classify(parsed->host);
  // The default port is filled in, so an http URL without a port and one that writes :80 are the
  // same origin.
  origin.port = parsed->port.value_or(parsed->scheme == "https" ? 443 : 80);
  return origin;
}

}  // namespace

bool DVAIsLoopbackLikeHost(const std::string& host) { return classify(host).loopback; }

std::optional<std::string> DVAAdPageBaseURLRefusal(const std::string& baseURL, const std::string& adHostURL,
                                                   const std::vector<std::string>& gameOrigins) {
  if (baseURL.empty() || baseURL == "about:blank") return std::nullopt;
  auto parsed = foundation::Url::parse(baseURL);
  if (!parsed) return "it is not a valid absolute URL";
  if (!parsed->isHttp()) return "only http and https pages may be ad pages";
  if (parsed->host.empty()) return "it names no host";
  auto origin = originOf(baseURL);
  if (!origin || !origin->host.valid) return "its host is not a valid host name or address";
  for (const auto& game : gameOrigins) {
    auto ours = originOf(game);
    if (!ours) continue;
    const bool sameServer = origin->host.loopback && ours->host.loopback && origin->port == ours->port;
    const bool sameOrigin =
        origin->scheme == ours->scheme && origin->host.name == ours->host.name && origin->port == ours->port;
    if (sameServer || sameOrigin) return "it is the game's own origin";
  }
  if (origin->host.loopback && !adHostURL.empty()) {
    auto adHost = originOf(adHostURL);
    if (!adHost || !adHost->host.loopback) return "it is a loopback address, and the ad host is not on one";
  }
  return std::nullopt;
}

std::optional<std::string> DVAAdPageBaseURLRefusal(const std::string& baseURL) {
  // DVAAdServerBaseURL may wait for an ad host that is still starting, so this call can block that
  // long.
  return DVAAdPageBaseURLRefusal(baseURL, DVAAdServerBaseURL(), webkit::gameOrigins());
}

std::optional<std::string> DVAAdPageNavigationRefusal(const std::string& url) {
  const auto colon = url.find(':');
  // Without a colon there is no scheme to judge, so the text is let through.
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = foundation::text::toLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return DVAAdPageBaseURLRefusal(url);
}

}  // namespace brimvale::ads
