#pragma once
// The game host's fixed values and the start-up decisions made from settings and parameters.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace brimvale::app {

inline constexpr const char* kPortKey = "port";
inline constexpr const char* kAlertUrlKey = "alert_url";
inline constexpr int kLowestPort = 1024;
inline constexpr int kHighestPort = 9999;
inline constexpr const char* kGamesRoute = "/games/(.+)";
inline constexpr double kBannerStripHeight = 55;
inline constexpr std::chrono::seconds kDefaultAlertDelay{30};
// Longer delays are taken for a mistake in the online parameters: a week covers any session.
inline constexpr std::chrono::seconds kLongestAlertDelay{7 * 24 * 3600};
inline constexpr const char* kDefaultInterstitialUnit = "dv-unit-31415926/2718";
inline constexpr const char* kDefaultBannerUnit = "dv-unit-31415926/1618";
inline constexpr const char* kDefaultGamesPortalUrl = "https://games.vandoli.example/";
inline constexpr const char* kLeaderboardIdentifier = "com.vandoli.html5.Brimvale";

// min plus a uniform draw from 0 to max - min inclusive.
int randomInt(int min, int max);

// The stored port when it is a whole number from 1024 to 9999 (a number or a decimal text) and
// not one the web view refuses to load from (network/RestrictedPorts.h).
std::optional<std::uint16_t> validPort(const std::optional<foundation::Value>& stored);

// The port kept under "port"; when there is none, or it is not a valid port, one is drawn with
// `draw(1024, 9999)` (again while it draws a refused port) and stored at once.
std::uint16_t choosePort(foundation::UserDefaults& defaults,
                         const std::function<int(int, int)>& draw = randomInt);

// "http://127.0.0.1:" + port + "/games/index.html".
std::string pageAddress(std::uint16_t port);
// Both absolute URLs with the same scheme, host and port (the scheme's default when none is
// written); false when either does not parse.
bool sameOrigin(const std::string& a, const std::string& b);

// The rating alert's delay from "alert_delay": a whole number of seconds from 0 to a week;
// absent, empty or anything else gives 30 seconds.
std::chrono::seconds ratingAlertDelay(const std::optional<std::string>& alertDelay);

// True only for the exact text "true".
bool ratingAlertEnabled(const std::optional<std::string>& rate);

// The parameter, or `fallback` when it is absent or empty.
std::string valueOr(const std::optional<std::string>& value, const std::string& fallback);

// True for an absolute http or https URL with a host: the only addresses from the network that
// the host hands to the desktop.
bool isOpenableWebUrl(const std::string& url);

// The games portal: Info.plist "BrimvaleGamesPortalURL" (BRIMVALE_GAMES_PORTAL_URL overrides),
// else kDefaultGamesPortalUrl.
std::string configuredGamesPortalUrl();

}  // namespace brimvale::app
