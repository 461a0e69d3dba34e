#pragma once
// Start-up of the built-in adapters.
#include <optional>

#include "ads/mediation/adapters/DVAMAdapterHTML.h"
#include "ads/request/DVASlot.h"

namespace brimvale::ads {

// What the built-in adapters work with; every empty member takes the process's own.
struct DVAMBuiltInAdaptersEnvironment {
  // For the banners, interstitials, rewarded ads and core-page requests the adapters make.
  std::optional<DVASlotEnvironment> slotEnvironment;
  DVAMAdapterHTMLEnvironment html;
  // Period of the slot's render check for ad-network script ads.
  double renderCheckInterval = kDVAMRenderCheckInterval;
};

// Registers "DVAMAdapterDeviriDaRazAds", "DVAMAdapterCustomEvents", "DVAMAdapterHTML" and
// "DVAMAdURLAdapter" with the adapter registry and lets slots load ad-network script ads. Call once
// at start-up, beside DVAMInstallMediation and before the first ad request.
void DVAMRegisterBuiltInAdapters(DVAMBuiltInAdaptersEnvironment environment = {});

}  // namespace brimvale::ads
