/*
 * Turns stored settings, parameter texts and URLs into start-up decisions, with a fallback or a
 * refusal for input that does not fit. Port texts and alert delays share one strict number parser,
 * and each caller then applies its own range. Lasting state is the port in the user defaults,
 * which choosePort checks through validPort and writes only after a new draw.
 */
#include "app/HostRules.h"

#include <charconv>
#include <cmath>

#include "foundation/Bundle.h"
#include "foundation/Random.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "network/RestrictedPorts.h"

namespace brimvale::app {

int randomInt(int min, int max) {
  if (max <= min) return min;
  return min + static_cast<int>(foundation::randomInRange(0, static_cast<std::uint64_t>(max - min)));
}

namespace {

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, so "80a" fails, as do a leading space or plus sign and a
  // number too large for 64 bits; "-5" parses and is left to the callers' range checks.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint16_t> validPort(const std::optional<foundation::Value>& stored) {
  if (!stored) return std::nullopt;
  std::optional<std::int64_t> n;
  if (auto* i = stored->get<std::int64_t>()) {
    n = *i;
  } else if (auto* d = stored->get<double>()) {
    // The size bound comes before the conversion, which is undefined for a double outside the
    // integer's range. 8080.0 passes, 8080.5 does not.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::abs(*d) < 1e9) n = std::int64_t(*d);
  } else if (auto* s = stored->get<std::string>()) {
    n = wholeNumber(*s);
  }
  // Must precede the narrowing casts below: 73616 would wrap to 8080 in 16 bits.
  if (!n || *n < kLowestPort || *n > kHighestPort) return std::nullopt;
  if (network::isRestrictedPort(static_cast<std::uint16_t>(*n))) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::uint16_t choosePort(foundation::UserDefaults& defaults,
                         const std::function<int(int, int)>& draw) {
  if (auto port = validPort(defaults.object(kPortKey))) return *port;
  // A port the web view refuses would leave the game blank: such a draw is drawn again (18 of
  // the 8976 ports in the range).
  int drawn = draw(kLowestPort, kHighestPort);
  // The cap ends the loop even when `draw` keeps returning refused ports.
  for (int tries = 0; tries < 100 && network::isRestrictedPort(static_cast<std::uint16_t>(drawn)); ++tries)
    drawn = draw(kLowestPort, kHighestPort);
  defaults.set(kPortKey, foundation::Value(std::int64_t{drawn}));
  defaults.synchronize();
  return static_cast<std::uint16_t>(drawn);
}

std::string pageAddress(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/games/index.html";
}

bool sameOrigin(const std::string& a, const std::string& b) {
  auto x = foundation::Url::parse(a), y = foundation::Url::parse(b);
  if (!x || !y || x->host.empty()) return false;
  auto port = [](const foundation::Url& u) { return u.port.value_or(u.scheme == "https" ? 443 : u.scheme == "http" ? 80
                                                                                                                   : -1); };
  return x->scheme == y->scheme && foundation::text::toLower(x->host) == foundation::text::toLower(y->host) &&
         port(*x) == port(*y);
}

std::chrono::seconds ratingAlertDelay(const std::optional<std::string>& alertDelay) {
  if (!alertDelay) return kDefaultAlertDelay;
  auto n = wholeNumber(*alertDelay);
  // Both ends are allowed: "0" means no delay and "604800" is kept, while "604801" gives 30
  // seconds.
  if (!n || *n < 0 || *n > kLongestAlertDelay.count()) return kDefaultAlertDelay;
  return std::chrono::seconds(*n);
}

bool ratingAlertEnabled(const std::optional<std::string>& rate) { return rate && *rate == "true"; }

std::string valueOr(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

bool isOpenableWebUrl(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  return parsed && parsed->isHttp() && !parsed->host.empty();
}

std::string configuredGamesPortalUrl() {
  return foundation::Bundle::main().setting("BrimvaleGamesPortalURL", "BRIMVALE_GAMES_PORTAL_URL",
                                            kDefaultGamesPortalUrl);
}

}  // namespace brimvale::app
