#pragma once
// A first-party ad request made from what a connector tells its adapter, for adapters that ask
// the ad server themselves.
#include <memory>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/model/DVARequest.h"

namespace brimvale::ads {

// Targeting, test mode and location from the connector; its extras become DVAExtras parameters
// ("mw" = "1", the network's text extras, its inline ad as "_ad"), and the response's adapter
// lists go with it as private mediation extras ("man", "mcan").
std::unique_ptr<DVARequest> DVAMRequestWithMediationAdRequest(const DVAMediationAdRequest& connector);

}  // namespace brimvale::ads
