#pragma once
// How the Beacon facade reaches its reporting client and that client's online-parameter client:
// the process-wide pair, made on first use, or a pair a test made for itself.
#include "analytics/online/BeaconOnlineConfig.h"
#include "dispatch/Dispatch.h"

namespace brimvale::analytics {

class BeaconClient;

// What the facade's online-parameter client borrows from `client`: the key, the channel, the
// application version and the report-policy rules (integrated-test mode included); a new send
// interval from the service is applied to `client`. Its requests run on `queue` (not owned).
online::BeaconOnlineConfig::Reporting beaconOnlineReporting(BeaconClient& client, dispatch::Queue* queue);

// Tests only: every Beacon call goes to `client`, and its online parameters to `onlineConfig`,
// until this is called again; nullptr for both is the process-wide pair again. Both must outlive
// their use, and the calls made while one is switched must be over before it is switched back.
void setBeaconFacadeForTesting(BeaconClient* client, online::BeaconOnlineConfig* onlineConfig);

}  // namespace brimvale::analytics
