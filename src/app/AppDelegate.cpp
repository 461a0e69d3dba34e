#include "app/AppDelegate.h"

#include "analytics/BKOnlineConfig.h"
#include "analytics/Beacon.h"
#include "analytics/envelope/BeaconSettings.h"
#include "app/HostRules.h"

namespace brimvale::app {

std::string AppDelegate::appKey() { return analytics::settings::appKey(); }

bool AppDelegate::didFinishLaunching() {
  std::string key = appKey();
  analytics::Beacon::beginWithAppKey(key);
  analytics::BKOnlineConfig::refreshParamsWithAppKey(key);
  return true;
}

}  // namespace brimvale::app
