/*
 * Reads an ad's click-protection settings from a dictionary and pings the report addresses built
 * from its templates. Parsing is lenient: a missing key or an unusable type leaves protection off
 * or the list shorter, and a settings object is still returned.
 */
#include "ads/render/DVAAutoClickProtection.h"

#include "ads/core/DVACategories.h"
#include "ads/model/DVAPinger.h"
#include "foundation/Text.h"

namespace brimvale::ads {

std::unique_ptr<DVAAutoClickProtection> DVAAutoClickProtection::initWithDictionary(
    const std::optional<foundation::Dictionary>& d) {
  if (!d) return nullptr;
  auto protection = std::make_unique<DVAAutoClickProtection>();
  if (auto it = d->find("enable_protection"); it != d->end()) {
    const foundation::Value& value = it->second;
    // Tries each type in turn, so true, 1, 0.5 and a text that boolValue accepts all switch
    // protection on.
    if (auto b = value.get<bool>())
      protection->enabled_ = *b;
    else if (auto i = value.get<std::int64_t>())
      protection->enabled_ = *i != 0;
    else if (auto f = value.get<double>())
      protection->enabled_ = *f != 0;
    else if (auto s = value.get<std::string>())
      protection->enabled_ = foundation::text::boolValue(*s);
  }
  if (auto it = d->find("reporting_urls"); it != d->end()) {
    if (auto list = it->second.get<foundation::Array>()) {
      for (const auto& entry : *list) {
        if (auto s = entry.get<std::string>()) protection->reportingURLStringTemplates_.push_back(*s);
      }
    }
  }
  return protection;
}

std::vector<std::string> DVAAutoClickProtection::reportURLsForNavigationURLString(
    const std::string& navigationURL) const {
  static const std::string placeholder = "{NAVIGATION_URL}";
  // Escaped so that characters such as & in the navigation URL cannot split the report URL's own
  // parameters.
  const std::string escaped = dva_stringByEscapingAsURLParameter(navigationURL);
  std::vector<std::string> urls;
  for (std::string url : reportingURLStringTemplates_) {
    // Resumes after the inserted text, so a placeholder is never sought inside it. With the
    // placeholder at 1 and an escaped URL of 30 characters, the next search starts at 31.
    for (auto at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder, at + escaped.size())) {
      url.replace(at, placeholder.size(), escaped);
    }
    urls.push_back(std::move(url));
  }
  return urls;
}

void DVAAutoClickProtection::reportSpamOpenActionWithNavigationURLString(const std::string& navigationURL) const {
  for (const auto& url : reportURLsForNavigationURLString(navigationURL)) {
    DVAPinger::sharedInstance().pingURLStringQueueCompletionBlock(url, nullptr, {}, /*guest=*/true);
  }
}

}  // namespace brimvale::ads
