// Feeds arbitrary bytes to what the ad fetcher reads from the network: the response headers it
// applies to an ad (and the URL keys it derives), and the ad dictionary read from JSON text.
// Input: header lines "name: value" up to the first empty line, then the ad's JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ads/model/DVAAd.h"
#include "ads/model/DVAAdURLStash.h"
#include "ads/request/DVAAdFetcher.h"
#include "ads/request/DVAURLConnection.h"
#include "FuzzHome.h"

using namespace brimvale::ads;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The fetcher writes flags to the user defaults: keep them out of the user's own folders.
  brimvale::fuzzing::usePrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return -1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find("\n\n");
  std::string_view head = input.substr(0, split);
  std::string json(split == std::string_view::npos ? std::string_view() : input.substr(split + 2));

  DVAHeaders headers;
  while (!head.empty()) {
    auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers[std::string(line.substr(0, colon))] = std::string(value);
  }

  auto fetcher = std::make_shared<DVAAdFetcher>();
  fetcher->processHTTPHeaders(headers);
  (void)fetcher->requestHeadersForURL(json);
  for (const auto& [name, value] : headers) {
    (void)DVAURLConnection::cacheKeyForURL(value);
    (void)DVAAdURLStash::canonicalURLForURL(value);
  }

  if (auto dictionary = DVAAdDictionaryFromJSONString(json)) {
    DVABannerAd ad(*dictionary);
    (void)ad.adHTML();
  }
  return 0;
}
