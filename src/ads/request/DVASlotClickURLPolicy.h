#pragma once
// Which URLs are the ad server's, and what a click on an ad opens: a URL of the ad server that
// carries a non-empty "ai" parameter gets the run-time parameter appended. Pure: the suffix list,
// our own ad host and the run-time parameter are given, so it is tested without a display.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::ads {

// Built-in ad-server domain suffixes, used when the flag "/deviri/ads/as_domains" is empty.
inline constexpr const char* kDVADefaultAdServerDomains = ".deviri.example,.daraz.example,.vazad.example";

class DVASlotClickURLPolicy {
public:
  // `domains`: comma-separated host suffixes (the flag "/deviri/ads/as_domains"; empty takes the
  // built-in list). `ownAdServerURL`: our own ad host's base URL, whose host counts too.
  DVASlotClickURLPolicy(const std::string& domains, const std::string& ownAdServerURL);

  // True when the URL's host ends with one of the suffixes.
  bool isAdServerURL(const std::string& url) const;
  // A creative's message URL and "about:blank" are never rewritten.
  static bool isLeftAsItIs(const std::string& url);
  // The URL a click opens. `runtimeParameter` is asked only for an ad-server URL with a query
  // and a non-empty "ai"; its string entries are appended. Nothing to append: `url` unchanged.
  std::string clickURL(const std::string& url,
                       const std::function<std::optional<foundation::Dictionary>()>& runtimeParameter) const;

private:
  std::vector<std::string> suffixes_;
};

}  // namespace brimvale::ads
