#pragma once
// The app's own ad host: started when no ad-serving host is configured, so the ads have a host
// to talk to (the bundle's house ads, or "no fill" when it has none).
#include <memory>

#include "adhost/HouseAdHost.h"
#include "app/Trace.h"

namespace brimvale::app {

// When BrimvaleAdServerURL / BRIMVALE_AD_SERVER_URL names no usable host: starts the house-ad
// host, makes it the ad code's host, and logs and traces its address. The host runs until the
// returned object goes. Nothing (and no host) when a host is configured or the start fails.
std::unique_ptr<adhost::HouseAdHost> startHouseAdHostIfNeeded(const Trace& trace);

}  // namespace brimvale::app
