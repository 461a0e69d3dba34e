#include "app/HouseAds.h"

#include "ads/core/DVAApplication.h"
#include "app/HostRules.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"

namespace brimvale::app {

std::unique_ptr<adhost::HouseAdHost> startHouseAdHostIfNeeded(const Trace& trace) {
  if (!ads::DVAConfiguredAdServerURL().empty()) return nullptr;
  auto host = std::make_unique<adhost::HouseAdHost>(adhost::HouseAdHost::Options{
      adhost::HouseAdHost::defaultPageFolder(), foundation::Bundle::main().resourcePath("ads"),
      configuredGamesPortalUrl()});
  try {
    host->start();
  } catch (const std::exception& error) {
    foundation::log::error(std::string("brimvale: the house-ad host did not start: ") + error.what());
    trace.record({{"event", "house_ad_host_failed"}, {"error", error.what()}});
    return nullptr;
  }
  std::string url = host->baseURL();
  ads::DVASetAdServerBaseURL(url);
  foundation::log::line("brimvale: house-ad host started at " + url);
  trace.record({{"event", "house_ad_host"}, {"url", url}});
  return host;
}

}  // namespace brimvale::app
