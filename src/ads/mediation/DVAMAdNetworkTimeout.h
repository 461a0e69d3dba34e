#pragma once
// How long a waterfall waits for one ad network.
#include "ads/mediation/DVAMConfig.h"

namespace brimvale::ads {

// The configuration's ad-network time-out within 0 to kDVAMMaximumAdNetworkTimeout seconds, its
// default when it is not a number: a silent network never holds the slot, whatever the response
// says. Both waterfalls (banner and interstitial ads, rewarded ads) arm their timers with it.
double DVAMBoundedAdNetworkTimeout(const DVAMConfig& config);

}  // namespace brimvale::ads
