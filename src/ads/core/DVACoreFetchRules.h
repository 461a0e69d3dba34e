#pragma once
// What the core page may make the app fetch for it ("fetchHttpRequest"): http and https only; a
// connection only to a public address, unless it goes to the configured ad host itself (its host
// and port), wherever that is; none of the headers that the app or the connection decides
// ("Host", "Cookie", "Authorization" and the request's framing); and a bounded number at once.
// The address rule applies to the address the connection really goes to, after name resolution
// and on every redirect, so a name that resolves to this machine or its network passes no better
// than the address written out. The address rule is every page's: a page's "mraid.js" that the
// app fetches itself goes under it too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/IpAddress.h"

namespace brimvale::ads {

// The most fetches the core page may have in flight at once; further ones are answered with a
// failure at once.
inline constexpr std::size_t kDVACoreFetchesAtOnce = 8;

// True when `url` goes to the configured ad host itself (its host and port); false for no ad host.
// Requests there are the app's own; a request an ad host made the app send anywhere else is the
// HTTP client's guest (HttpRequest::guest).
bool DVAGoesToTheAdHost(const std::string& url, const std::string& adHostBaseURL);

// True for a header the page may not set: it is dropped from the request.
bool DVACoreFetchRefusesHeader(std::string_view name);

// Why a connection of a fetch to `address`:`port` for the hop to `url` is refused, or nothing when
// it is allowed. `adHostBaseURL` is the configured ad host (empty: none).
std::optional<std::string> DVACoreFetchConnectionRefusal(const std::string& url, const network::IpAddress& address,
                                                         std::uint16_t port, const std::string& adHostBaseURL);

// The same for a URL whose host is written as a numeric address, before anything is sent; nothing
// for an allowed address and for a name (its addresses are checked as it connects).
std::optional<std::string> DVACoreFetchURLRefusal(const std::string& url, const std::string& adHostBaseURL);

}  // namespace brimvale::ads
