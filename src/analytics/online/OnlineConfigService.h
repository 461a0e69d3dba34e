#pragma once
// Where the online parameters come from and how a request reaches it: the configuration
// service's base address (a setting), and one bounded POST over libcurl.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // https for any host; plain http only for a loopback host (127.0.0.0/8, ::1, "localhost").
  // No query, fragment or user information.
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

struct HttpReply {
  long status = 0;
  std::optional<std::string> contentType;  // the last "Content-Type" header, trimmed
  std::string body;
};

struct HttpResult {
  std::optional<HttpReply> reply;  // set when a whole reply arrived within the limits
  std::string error;               // otherwise what went wrong
};

// POSTs `body` with the given header lines ("Name: value") and reads the reply within `limits`.
// Redirects are not followed; only http and https are spoken. Blocks the calling thread.
HttpResult post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                const HttpLimits& limits);
// The same with "Content-Type: application/json" and "Content-Encoding: deflate".
HttpResult postDeflatedJSON(const std::string& url, const std::vector<std::uint8_t>& body,
                            const HttpLimits& limits);

// A reply the client takes: a non-empty body, status 200 and a "Content-Type" whose media type
// (the text before the first ";") is exactly "application/json".
bool isAcceptedReply(const HttpReply& reply);
// Why a reply is not taken, for the log; empty when it is.
std::string refusalReason(const HttpReply& reply);

}  // namespace brimvale::analytics::online
