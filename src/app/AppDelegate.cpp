#include "app/AppDelegate.h"

#include "analytics/BKOnlineConfig.h"
#include "analytics/Beacon.h"
#include "app/HostRules.h"
#include "foundation/Bundle.h"

namespace brimvale::app {

std::string AppDelegate::appKey() {
  return foundation::Bundle::main().setting("BrimvaleAppKey", "BRIMVALE_APP_KEY", kDefaultAppKey);
}

bool AppDelegate::didFinishLaunching() {
  std::string key = appKey();
  analytics::Beacon::beginWithAppKey(key);
  analytics::BKOnlineConfig::refreshParamsWithAppKey(key);
  return true;
}

}  // namespace brimvale::app
