/*
 * Looks up the application key and turns configured base URLs into upload URLs. uploadURL() reads
 * the primary or fallback setting and hands it to uploadURLFor(), which checks it on each call and
 * gives nullopt when it is unset or refused. The URLs already warned about sit in one
 * mutex-guarded set for the whole process.
 */
#include "analytics/envelope/BeaconSettings.h"

#include <mutex>
#include <set>

#include "analytics/log/BKLog.h"
#include "foundation/Bundle.h"
#include "network/ServiceUrl.h"

namespace brimvale::analytics::settings {

namespace {

// Once per URL; the reason, not the URL itself, is printed, since a refused URL may carry a
// password.
void warnOnce(const std::string& url, const std::string& reason) {
  static std::mutex m;
  static std::set<std::string> warned;
  std::lock_guard lock(m);
  if (warned.insert(url).second) bklog::always("BKLOG: (ERROR) report URL refused: " + reason);
}

}  // namespace

std::string appKey() {
  return foundation::Bundle::main().setting("BrimvaleAppKey", "BRIMVALE_APP_KEY", kDefaultAppKey);
}

std::optional<std::string> uploadURLFor(std::string_view baseURL) {
  // An unset endpoint is normal, so it leaves before the check and is not logged as a refusal.
  if (baseURL.empty()) return std::nullopt;
  network::ServiceUrl url = network::ServiceUrl::check(baseURL);
  if (!url.accepted()) {
    warnOnce(std::string(baseURL), url.refusal);
    return std::nullopt;
  }
  return url.base + kUploadPath;
}

std::optional<std::string> uploadURL(bool fallback) {
  const auto& bundle = foundation::Bundle::main();
  std::string base = fallback ? bundle.setting("BeaconReportFallbackURL", "BRIMVALE_REPORT_FALLBACK_URL", "")
                              : bundle.setting("BeaconReportURL", "BRIMVALE_REPORT_URL", "");
  return uploadURLFor(base);
}

}  // namespace brimvale::analytics::settings
