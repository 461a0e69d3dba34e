/*
 * Fills the shared adapter registry with the four built-in adapter classes and installs the loader
 * for ad network JavaScript. Each class gets a factory that builds an adapter around the connector
 * it is given, plus a version string. The factories outlive the registering call, so those that
 * need an environment carry their own copy of it.
 */
#include "ads/mediation/adapters/DVAMBuiltInAdapters.h"

#include "ads/mediation/adapters/DVAAdNetworkJavaScriptAdViewDelegate.h"
#include "ads/mediation/adapters/DVAMAdURLAdapter.h"
#include "ads/mediation/adapters/DVAMAdapterCustomEvents.h"
#include "ads/mediation/adapters/DVAMAdapterDeviriDaRazAds.h"
#include "ads/request/DVAAdNetworkJavaScriptHook.h"

namespace brimvale::ads {

void DVAMRegisterBuiltInAdapters(DVAMBuiltInAdaptersEnvironment environment) {
  auto& registry = DVAMAdapterRegistry::sharedInstance();
  const auto slotEnvironment = environment.slotEnvironment;

  DVAMAdapterClass ours(kDVAMAdapterDeviriDaRazAds);
  ours.makeAdapter = [slotEnvironment](std::weak_ptr<DVAMAdNetworkConnector> connector) {
    return DVAMAdapterDeviriDaRazAds::initWithDVAMAdNetworkConnector(std::move(connector), slotEnvironment);
  };
  // The one class here with a rewarded factory; the others are registered for the plain connector
  // alone.
  ours.makeRewardedAdapter = [slotEnvironment](std::weak_ptr<DVAMRewardedClipAdNetworkConnector> connector) {
    return DVAMAdapterDeviriDaRazAds::initWithRewardedClipAdNetworkConnector(std::move(connector), slotEnvironment);
  };
  ours.adapterVersion = DVARequest::sdkVersion();
  ours.networkExtrasClass = DVAExtras::kClassName;
  registry.registerAdapterClass(std::move(ours));

  DVAMAdapterClass customEvents(kDVAMAdapterCustomEvents);
  // Captures nothing: custom event adapters are made from the connector alone, so the slot
  // environment does not reach them.
  customEvents.makeAdapter = [](std::weak_ptr<DVAMAdNetworkConnector> connector) {
    return DVAMAdapterCustomEvents::initWithDVAMAdNetworkConnector(std::move(connector));
  };
  customEvents.adapterVersion = DVARequest::sdkVersion();
  customEvents.networkExtrasClass = DVACustomEventExtras::kClassName;
  registry.registerAdapterClass(std::move(customEvents));

  DVAMAdapterClass html(kDVAMAdapterHTML);
  // The copy is kept in the factory and copied again for each adapter, so adapters do not share an
  // environment object. No extras class is set for this entry.
  html.makeAdapter = [htmlEnvironment = environment.html](std::weak_ptr<DVAMAdNetworkConnector> connector) {
    return DVAMAdapterHTML::initWithDVAMAdNetworkConnector(std::move(connector), htmlEnvironment);
  };
  html.adapterVersion = DVAMAdapterHTML::kAdapterVersion;
  registry.registerAdapterClass(std::move(html));

  DVAMAdapterClass adURL(kDVAMAdURLAdapter);
  adURL.makeAdapter = [slotEnvironment](std::weak_ptr<DVAMAdNetworkConnector> connector) {
    return DVAMAdURLAdapter::initWithDVAMAdNetworkConnector(std::move(connector), slotEnvironment);
  };
  // This adapter and the HTML one carry version constants of their own, while the two registered
  // first report the SDK's version.
  adURL.adapterVersion = DVAMAdURLAdapter::kAdapterVersion;
  adURL.networkExtrasClass = DVAExtras::kClassName;
  registry.registerAdapterClass(std::move(adURL));

  // This interval is separate from the one in environment.html, which times the HTML adapter's
  // check; changing one leaves the other as it was.
  DVASetAdNetworkJavaScriptLoader([interval = environment.renderCheckInterval](DVASlot& slot,
                                                                               const std::shared_ptr<DVAAd>& ad) {
    DVASlotLoadAdNetworkJavaScriptRequest(slot, ad, interval);
  });
}

}  // namespace brimvale::ads
