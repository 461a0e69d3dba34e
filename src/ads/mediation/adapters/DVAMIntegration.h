#pragma once
// For integrators: how to plug an ad source of your own into mediation.
//
// A custom event (the lighter way): derive from DVACustomEventBanner, DVACustomEventInterstitial
// and/or DVACustomEventNativeAd, register the class under the name your mediation response gives
// in "class_name", and report through delegate():
//
//   DVACustomEventRegistry::sharedInstance().registerCustomEventClass<MyBanner>("MyBanner");
//
// Extras per label travel on the request as DVACustomEventExtras.
//
// A full adapter: implement DVAMAdNetworkAdapter (and/or DVAMRewardedClipAdNetworkAdapter), then
// register it under the name the response lists in a network's adapters:
//
//   DVAMRegisterAdapterClass<MyAdapter>("MyAdapter", "1.0");
//
// MyAdapter is constructed from the connector (std::weak_ptr<DVAMAdNetworkConnector>), which it
// keeps weakly and answers through. Register before the first ad request.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/adapters/DVACustomEvent.h"

namespace brimvale::ads {

template <class Adapter>
void DVAMRegisterAdapterClass(const std::string& name, std::optional<std::string> adapterVersion,
                              std::optional<std::string> networkExtrasClass = std::nullopt) {
  static_assert(std::is_base_of_v<DVAMAdNetworkAdapter, Adapter> &&
                    std::is_constructible_v<Adapter, std::weak_ptr<DVAMAdNetworkConnector>>,
                "an adapter implements DVAMAdNetworkAdapter and is made from its connector");
  DVAMAdapterClass adapterClass(name);
  adapterClass.makeAdapter = [](std::weak_ptr<DVAMAdNetworkConnector> connector) -> std::shared_ptr<DVAMAdNetworkAdapter> {
    return std::make_shared<Adapter>(std::move(connector));
  };
  adapterClass.adapterVersion = std::move(adapterVersion);
  adapterClass.networkExtrasClass = std::move(networkExtrasClass);
  DVAMAdapterRegistry::sharedInstance().registerAdapterClass(std::move(adapterClass));
}

}  // namespace brimvale::ads
