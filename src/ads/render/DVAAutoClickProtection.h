#pragma once
// An ad's own click-protection settings ("auto_protection_configuration"): whether opens need a
// touch on the ad first, and where to report an open that came without one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::ads {

class DVAAutoClickProtection {
public:
  // Nothing for no dictionary.
  static std::unique_ptr<DVAAutoClickProtection> initWithDictionary(const std::optional<foundation::Dictionary>& d);

  // "enable_protection", read as a boolean (number or text).
  bool enabled() const { return enabled_; }
  // "reporting_urls": templates that may hold "{NAVIGATION_URL}"; entries that are not text are
  // skipped.
  const std::vector<std::string>& reportingURLStringTemplates() const { return reportingURLStringTemplates_; }

  // The templates with "{NAVIGATION_URL}" replaced by the escaped URL, in order.
  std::vector<std::string> reportURLsForNavigationURLString(const std::string& navigationURL) const;
  // Pings each of them once through the shared pinger.
  void reportSpamOpenActionWithNavigationURLString(const std::string& navigationURL) const;

private:
  bool enabled_ = false;
  std::vector<std::string> reportingURLStringTemplates_;
};

}  // namespace brimvale::ads
