/*
 * Fills one set of hooks with two factories and an adapter-name updater, then hands the set over
 * whole, so the request code reaches mediation through function objects.
 */
#include "ads/mediation/DVAMediation.h"

#include "ads/mediation/DVAMAdManager.h"
#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/DVAMRewardedClipAdMediation.h"
#include "ads/request/DVAMediationHooks.h"

namespace brimvale::ads {

void DVAMInstallMediation() {
  DVAMediationHooks hooks;
  // The extension gets a weak reference to the slot it extends, so the two don't keep each other
  // alive.
  hooks.makeSlotExtension = [](std::weak_ptr<DVASlot> slot) -> std::unique_ptr<DVASlotMediationExtension> {
    return std::make_unique<DVASlotMediation>(std::move(slot));
  };
  hooks.makeRewardedClipAdExtension =
      [](std::weak_ptr<DVARewardedClipAd> ad) -> std::shared_ptr<DVARewardedClipAdMediationExtension> {
    return std::make_shared<DVARewardedClipAdMediation>(std::move(ad));
  };
  hooks.updateAvailableAdapterNames = DVAMUpdateAvailableAdapterNamesWithPotentialAdapterNames;
  DVASetMediationHooks(std::move(hooks));
}

}  // namespace brimvale::ads
