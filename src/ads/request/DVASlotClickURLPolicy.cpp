/*
 * Tests a URL's host against a list of suffixes and builds the URL that a click opens. The
 * constructor fills the list once and the other methods only read it. clickURL runs its tests in
 * turn and returns the URL as it came at the first that fails.
 */
#include "ads/request/DVASlotClickURLPolicy.h"

#include <sstream>

#include "ads/core/DVACategories.h"
#include "ads/model/DVANotification.h"
#include "foundation/Url.h"

namespace brimvale::ads {

DVASlotClickURLPolicy::DVASlotClickURLPolicy(const std::string& domains, const std::string& ownAdServerURL) {
  std::stringstream pieces(domains.empty() ? std::string(kDVADefaultAdServerDomains) : domains);
  for (std::string piece; std::getline(pieces, piece, ',');) {
    if (!piece.empty()) suffixes_.push_back(piece);
  }
  // Our own ad host's clicks count too.
  if (auto own = foundation::Url::parse(ownAdServerURL); own && !own->host.empty()) suffixes_.push_back(own->host);
}

bool DVASlotClickURLPolicy::isAdServerURL(const std::string& url) const {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || parsed->host.empty()) return false;
  const auto& host = parsed->host;
  for (const auto& suffix : suffixes_) {
    // The length test keeps the subtraction from wrapping. For "ads.deviri.example" (18) and
    // ".deviri.example" (15) the comparison starts at 3 and matches.
    if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

bool DVASlotClickURLPolicy::isLeftAsItIs(const std::string& url) {
  return DVANotification::isNotificationURL(url) || url == "about:blank";
}

std::string DVASlotClickURLPolicy::clickURL(
    const std::string& url, const std::function<std::optional<foundation::Dictionary>()>& runtimeParameter) const {
  if (isLeftAsItIs(url)) return url;
  auto parsed = foundation::Url::parse(url);
  if (!parsed || !parsed->hasQuery || !isAdServerURL(url)) return url;
  auto ai = dva_parameterValueForKey(url, "ai");
  if (!ai || ai->empty()) return url;
  auto runtime = runtimeParameter();
  if (!runtime || runtime->empty()) return url;
  DVAQueryParameters extra;
  for (const auto& [key, value] : *runtime) {
    // Entries that are not strings are left out.
    if (auto text = value.get<std::string>()) extra.emplace_back(key, *text);
  }
  // If the parameters cannot be appended, the click still opens the original URL.
  return dva_URLByAppendingQueryParameters(url, extra).value_or(url);
}

}  // namespace brimvale::ads
