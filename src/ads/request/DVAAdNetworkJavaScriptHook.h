#pragma once
// Where the slot hands an ad-network script ad (an ad whose HTML is a network's tag that may draw
// or pass back). The mediation adapters library sits above the slot, so it installs the loader
// once at start-up; without one such an ad fails with the adapter error.
#include <functional>
#include <memory>

namespace brimvale::ads {

class DVAAd;
class DVASlot;

// Takes the ad over; ends by filling or failing the slot. Main thread.
using DVAAdNetworkJavaScriptLoader = std::function<void(DVASlot& slot, const std::shared_ptr<DVAAd>& ad)>;

void DVASetAdNetworkJavaScriptLoader(DVAAdNetworkJavaScriptLoader loader);
DVAAdNetworkJavaScriptLoader DVAInstalledAdNetworkJavaScriptLoader();

}  // namespace brimvale::ads
