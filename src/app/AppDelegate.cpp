#include "app/AppDelegate.h"

#include "analytics/BKOnlineConfig.h"
#include "analytics/Beacon.h"
#include "analytics/envelope/BeaconSettings.h"
#include "app/HostRules.h"
#include "dispatch/Dispatch.h"

namespace brimvale::app {

std::string AppDelegate::appKey() { return analytics::settings::appKey(); }

bool AppDelegate::didFinishLaunching() {
  // Reporting starts on the main loop's first turn, once the game's page has been asked for: its
  // set-up (the stored records, the device's facts) took 14 to 24 ms of the start, and the page
  // needs none of it. The session begins all the same although "did become active" came first.
  dispatch::main().async([] {
    std::string key = appKey();
    analytics::Beacon::beginWithAppKey(key);
    analytics::BKOnlineConfig::refreshParamsWithAppKey(key);
  });
  return true;
}

}  // namespace brimvale::app
