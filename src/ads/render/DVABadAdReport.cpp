/*
 * Builds the bad-ad report's address and JSON body, then posts it without looking at the response.
 * Without a usable address, or when the request cannot be built, it returns quietly and sends
 * nothing.
 */
#include "ads/render/DVABadAdReport.h"

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVACoreFetchRules.h"
#include "ads/core/DVAJSON.h"
#include "ads/model/DVAFlagStore.h"
#include "foundation/Url.h"
#include "foundation/Value.h"

namespace brimvale::ads {

std::optional<std::string> DVABadAdReportURL() {
  // An empty flag counts as unset. The fallback strips the base's trailing slash so that the path
  // does not begin with two.
  auto url = DVAFlagStore::standard().string("bad_ad_report_path").value_or("");
  if (url.empty()) {
    auto base = DVAAdServerBaseURL();
    if (base.empty()) return std::nullopt;
    url = dva_stripTrailingSlash(base) + "/s/reportAd";
  }
  auto parsed = foundation::Url::parse(url);
  // Checks the flag's value and the fallback alike, so callers get an absolute http(s) URL with a
  // host or nothing.
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) return std::nullopt;
  return url;
}

void DVAReportBadAd(const std::optional<std::string>& debugText, std::uint64_t guestPage,
                    network::HttpClient& client) {
  auto url = DVABadAdReportURL();
  if (!url) return;
  foundation::Dictionary body{{"debugHeader", debugText ? foundation::Value(*debugText) : foundation::Value()}};
  auto json = dva_JSONStringPretty(body, true).value_or("");
  auto request = dva_requestForURL(*url, json, std::nullopt, std::string("application/json"));
  if (!request) return;
  network::HttpRequest http;
  http.method = request->method;
  http.url = request->url;
  for (const auto& [name, value] : request->headers) http.headers.push_back({name, value});
  http.headers.push_back({"Cache-Control", "no-cache"});  // never answered from a cache
  http.body = request->body;
  // Decided from the final request URL, because the flag can name any host; guestPage is set only
  // for guest requests.
  http.guest = !DVAGoesToTheAdHost(http.url, DVAAdServerBaseURL());
  if (http.guest) http.guestPage = guestPage;
  client.start(std::move(http), [](network::HttpResponse) {});
}

}  // namespace brimvale::ads
