#include "analytics/envelope/BeaconSettings.h"

#include <arpa/inet.h>

#include <mutex>
#include <set>

#include "analytics/log/BKLog.h"
#include "foundation/Bundle.h"
#include "foundation/Url.h"

namespace brimvale::analytics::settings {

namespace {

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

void warnOnce(const std::string& url) {
  static std::mutex m;
  static std::set<std::string> warned;
  std::lock_guard lock(m);
  if (warned.insert(url).second)
    bklog::always("BKLOG: (ERROR) report URL refused (https required, or http on a loopback address): " + url);
}

}  // namespace

std::string appKey() {
  return foundation::Bundle::main().setting("BrimvaleAppKey", "BRIMVALE_APP_KEY", kDefaultAppKey);
}

std::optional<std::string> uploadURLFor(std::string_view baseURL) {
  if (baseURL.empty()) return std::nullopt;
  auto url = foundation::Url::parse(baseURL);
  bool allowed = url && !url->host.empty() && url->user.empty() && url->password.empty() &&
                 (url->scheme == "https" || (url->scheme == "http" && isLoopbackHost(url->host))) &&
                 !url->hasQuery && !url->hasFragment;
  if (!allowed) {
    warnOnce(std::string(baseURL));
    return std::nullopt;
  }
  std::string out(baseURL);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + kUploadPath;
}

std::optional<std::string> uploadURL(bool fallback) {
  const auto& bundle = foundation::Bundle::main();
  std::string base = fallback ? bundle.setting("BeaconReportFallbackURL", "BRIMVALE_REPORT_FALLBACK_URL", "")
                              : bundle.setting("BeaconReportURL", "BRIMVALE_REPORT_URL", "");
  return uploadURLFor(base);
}

}  // namespace brimvale::analytics::settings
