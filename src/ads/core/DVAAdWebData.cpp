#include "ads/core/DVAAdWebData.h"

#include <string>
#include <system_error>

#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "foundation/Bundle.h"
#include "foundation/Paths.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

namespace {

// The bundle identifier as one folder name: nothing but letters, digits, '.', '-' and '_', and
// never "." or "..".
std::string folderNameOf(const std::string& identifier) {
  std::string name;
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    name.push_back(plain ? c : '_');
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

}  // namespace

webkit::AdWebsiteData DVAAdWebsiteDataFor(bool limitAdTracking) {
  const std::string name = folderNameOf(foundation::Bundle::main().identifier());
  const std::filesystem::path data = foundation::paths::data() / "ad-web" / name;
  const std::filesystem::path cache = foundation::paths::cache() / "ad-web" / name;
  webkit::AdWebsiteData website;
  if (limitAdTracking) {
    // What a run with tracking allowed kept goes: an ad host would find its identifier there.
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    std::filesystem::remove_all(cache, ignored);
    // The cookies ad hosts set on the app's requests for their pages and ads go with them.
    network::HttpClient::shared().clearGuestCookies();
    return website;
  }
  website.ephemeral = false;
  website.dataFolder = data;
  website.cacheFolder = cache;
  return website;
}

void DVAInstallAdWebData() {
  webkit::setAdWebsiteDataProvider([] { return DVAAdWebsiteDataFor(DVADevice::sharedInstance().limitAdTracking()); });
  webkit::setAdPageRefusalLog([](const std::string& line) { DVALogger::sharedInstance().logPublicMessage(line); });
}

}  // namespace brimvale::ads
