/*
 * Decides whether a fetch may connect to an address and which request headers are dropped, using
 * only its arguments and keeping no state between calls. The check on a URL parses a numeric host
 * and passes it to the check on a connection, so both apply one rule and give the same refusal
 * text. The ad host exception compares two URLs reduced to a lower-case host and a port.
 */
#include "ads/core/DVACoreFetchRules.h"

#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

struct Endpoint {
  std::string host;
  int port = 0;
};

std::optional<Endpoint> endpointOf(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  const std::string scheme = foundation::text::toLower(parsed->scheme);
  int port = parsed->port.value_or(scheme == "https" ? 443 : scheme == "http" ? 80
                                                                              : 0);
  if (port == 0) return std::nullopt;
  return Endpoint{foundation::text::toLower(parsed->host), port};
}

std::string refusalFor(const network::IpAddress& address) {
  return "the address " + address.text() + " is " + std::string(network::addressScopeName(address.scope())) +
         ", and only the ad host may be there";
}

}  // namespace

bool DVAGoesToTheAdHost(const std::string& url, const std::string& adHostBaseURL) {
  if (adHostBaseURL.empty()) return false;
  auto target = endpointOf(url);
  auto adHost = endpointOf(adHostBaseURL);
  return target && adHost && target->host == adHost->host && target->port == adHost->port;
}

bool DVACoreFetchRefusesHeader(std::string_view name) {
  static constexpr std::string_view kRefused[] = {
      "host", "cookie", "cookie2", "authorization", "proxy-authorization", "content-length", "transfer-encoding",
      "connection", "expect", "te", "upgrade"};
  // kRefused is all lower case and the whole name must match: "Cookie" is refused, "X-Cookie" is
  // not.
  const std::string lower = foundation::text::toLower(std::string(name));
  for (auto refused : kRefused)
    if (lower == refused) return true;
  return false;
}

std::optional<std::string> DVACoreFetchConnectionRefusal(const std::string& url, const network::IpAddress& address,
                                                         std::uint16_t, const std::string& adHostBaseURL) {
  if (address.isPublic() || DVAGoesToTheAdHost(url, adHostBaseURL)) return std::nullopt;
  return refusalFor(address);
}

std::optional<std::string> DVACoreFetchURLRefusal(const std::string& url, const std::string& adHostBaseURL) {
  auto parsed = foundation::Url::parse(url);
  // Nothing here means no objection to an address; it does not say that the URL is valid.
  if (!parsed) return std::nullopt;
  auto address = network::IpAddress::parse(parsed->host);
  if (!address) return std::nullopt;
  return DVACoreFetchConnectionRefusal(url, *address, 0, adHostBaseURL);
}

}  // namespace brimvale::ads
