#pragma once
// A creative's origin is never ours. The base URL of an ad page (the address its HTML is shown
// as, or the address it is loaded or navigates to) must be http or https with a host; it is never
// the origin of the game's page (any loopback name of the game server's port: they all reach that
// server); and it is a loopback address only when the ad host itself is on one (house ads, tests),
// or when no ad host is set at all (the app then serves its house ads from loopback).
// "" and "about:blank" (a page with no origin of its own) are allowed.
//
// Loopback here means what connects to this machine: 127.0.0.0/8 and 0.0.0.0/8 in any form the
// web engine reads as an IPv4 address (such as "2130706433" or "0x7f.1"), ::1, ::, IPv4-mapped
// forms of those, and "localhost" or any name below it.
#include <optional>
#include <string>
#include <vector>

namespace brimvale::ads {

// Why `baseURL` may not be an ad page's base URL, or nothing when it may. `adHostURL` is the ad
// host's base URL ("" for none); `gameOrigins` the game pages' origins ("http://127.0.0.1:8080").
std::optional<std::string> DVAAdPageBaseURLRefusal(const std::string& baseURL, const std::string& adHostURL,
                                                   const std::vector<std::string>& gameOrigins);
// With the ad host the ad code uses (DVAAdServerBaseURL) and the game pages the app has loaded.
std::optional<std::string> DVAAdPageBaseURLRefusal(const std::string& baseURL);

// Why an ad page may not navigate to `url`, or nothing when it may: an http or https address is
// judged as a base URL is; other schemes are left to the page's own owner and web view.
std::optional<std::string> DVAAdPageNavigationRefusal(const std::string& url);

// True when `host` (as in a URL, IPv6 without brackets) names this machine (see above).
bool DVAIsLoopbackLikeHost(const std::string& host);

}  // namespace brimvale::ads
