#pragma once
// Where the online parameters come from and how a request reaches it: the configuration
// service's base address (a setting), and one bounded POST over the application's HTTP client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/HttpClient.h"

namespace brimvale::analytics::online {

// The Info.plist key and the environment variable that name the configuration service, e.g.
// "https://config.example.com" (a path prefix is allowed). No default: without it no request is
// made.
inline constexpr const char* kServiceURLInfoKey = "BrimvaleConfigURL";
inline constexpr const char* kServiceURLEnv = "BRIMVALE_CONFIG_URL";
inline constexpr const char* kUpdateTimePath = "/v2/param_stamp";
inline constexpr const char* kConfigurePath = "/v2/param_fetch";
// The promotional ("house") ad service of the reporting client's own configuration client;
// the same rules, no default.
inline constexpr const char* kHouseAdURLInfoKey = "BrimvaleHouseAdURL";
inline constexpr const char* kHouseAdURLEnv = "BRIMVALE_HOUSE_AD_URL";
inline constexpr const char* kHouseAdPath = "/api/get_ad_url";

struct ServiceURL {
  std::string base;   // without a trailing "/"; paths are appended to it
  std::string error;  // why the text was refused; empty when `base` is usable

  bool usable() const { return error.empty(); }
  // The application's rule for service URLs (network/ServiceUrl.h): https for any host, plain
  // http only for a loopback host; no query, fragment or user information.
  static ServiceURL validate(std::string_view text);
  // The main bundle's setting (BRIMVALE_CONFIG_URL over Info.plist "BrimvaleConfigURL"),
  // validated; an empty `base` and error when none is set.
  static ServiceURL configured(const char* infoKey = kServiceURLInfoKey, const char* env = kServiceURLEnv);
};

struct HttpLimits {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  std::size_t maxReplyBytes = 1 << 20;        // a longer reply body is abandoned
};

// POSTs `body` with the given headers and reads the reply within `limits`; the response's error
// says what went wrong when no whole reply arrived. Redirects are not followed; only http and
// https are spoken. Blocks the calling thread, which must not be the main thread.
network::HttpResponse post(const std::string& url, std::string_view body, const std::vector<network::HttpHeader>& headers,
                           const HttpLimits& limits);
// The same with "Content-Type: application/json" and "Content-Encoding: deflate".
network::HttpResponse postDeflatedJSON(const std::string& url, const std::vector<std::uint8_t>& body,
                                       const HttpLimits& limits);

// A reply the client takes: a non-empty body, status 200 and a "Content-Type" whose media type
// (the text before the first ";") is exactly "application/json".

// Why a reply is not taken, for the log; empty when it is.
std::string refusalReason(const network::HttpResponse& reply);

}  // namespace brimvale::analytics::online
