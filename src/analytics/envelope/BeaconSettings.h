#pragma once
// The reporting client's settings that belong to this installation: the application key and the
// two upload endpoints. Each comes from the environment, then the bundle's Info.plist:
//
//   application key   BRIMVALE_APP_KEY               Info.plist BrimvaleAppKey (built-in default;
//                     the game host passes the same key to the reporting and parameter clients)
//   upload URL        BRIMVALE_REPORT_URL            Info.plist BeaconReportURL
//   fallback URL      BRIMVALE_REPORT_FALLBACK_URL   Info.plist BeaconReportFallbackURL
//
// URLs are base URLs with their scheme; "/usage_upload" is appended. They follow the service-URL
// rule of network/ServiceUrl.h: https, or plain http to a loopback address (127.0.0.0/8, ::1,
// localhost). An endpoint that is unset or refused is not used; with neither, envelopes stay on
// disk and nothing is sent.
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::analytics::settings {

inline constexpr const char* kDefaultAppKey = "5b1e04c97a3d62f8e0a4b7c1";
inline constexpr const char* kUploadPath = "/usage_upload";

std::string appKey();
// The full upload URL of the primary (fallback = false) or fallback endpoint.
std::optional<std::string> uploadURL(bool fallback);
// The base URL with the upload path appended, or nullopt when the URL may not be used.
std::optional<std::string> uploadURLFor(std::string_view baseURL);

}  // namespace brimvale::analytics::settings
