#include "ads/mediation/DVAMediation.h"

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/request/DVAMediationHooks.h"

namespace brimvale::ads {

void DVAMInstallMediation() {
  DVAMediationHooks hooks;
  hooks.updateAvailableAdapterNames = DVAMUpdateAvailableAdapterNamesWithPotentialAdapterNames;
  DVASetMediationHooks(std::move(hooks));
}

}  // namespace brimvale::ads
