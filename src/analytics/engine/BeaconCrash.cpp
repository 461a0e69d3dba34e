#include "analytics/engine/BeaconCrash.h"

#include "analytics/engine/BeaconClient.h"

namespace brimvale::analytics {

void BeaconCrash::install(BeaconClient&) {}
void BeaconCrash::saveCrashInfo(BeaconClient&, const std::string&, const foundation::Dictionary&) {}

}  // namespace brimvale::analytics
