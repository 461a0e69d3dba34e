/*
 * Builds a fresh ad request by asking the connector for each fact in turn and copying the answers
 * over. The connector's extras are then merged into one DVAExtras object, where the order of
 * writing decides which source wins a shared key. The adapter names go last, as private extras
 * kept apart from those parameters.
 */
#include "ads/mediation/DVAMRequestAdditions.h"

#include "ads/core/DVADevice.h"

namespace brimvale::ads {

using foundation::Array;
using foundation::Dictionary;

namespace {

void configureNetworkExtras(DVARequest& request, const DVAMediationAdRequest& connector) {
  // The publisher's own extras for this network travel as they are; ours carry what tells the ad
  // server that the request comes through mediation.
  auto networkExtras = connector.networkExtras();
  // Extras of the DVAExtras type become the starting parameters; another type is registered
  // separately as a copy. Parameters are a copy too, so the publisher's object stays unchanged.
  auto given = std::dynamic_pointer_cast<DVAExtras>(networkExtras);
  if (networkExtras && !given) request.registerAdNetworkExtras(networkExtras->copy());
  Dictionary parameters = given ? given->additionalParameters() : Dictionary{};
  if (auto it = parameters.find("_mediationRequestUrl"); it != parameters.end()) parameters["_requestUrl"] = it->second;
  auto credentials = connector.credentials();
  if (auto it = credentials.find("dva_hac"); it != credentials.end()) parameters["dva_hac"] = it->second;
  parameters["mw"] = "1";
  // Written after the publisher's parameters, so the network wins a shared key: "color" = "red"
  // from the publisher and "blue" from the network gives "blue". Values that are not text are
  // skipped.
  if (auto more = connector.extras()) {
    for (const auto& [key, value] : *more) {
      if (value.get<std::string>()) parameters[key] = value;
    }
  }
  if (auto ad = connector.inlineAd()) parameters["_ad"] = *ad;
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(std::move(parameters)));
}

// Without a current adapter name no private extras are set at all. For names [[A, B], [C]] with B
// current, "man" is that nested list and "mcan" is B.
void addAdapterList(DVARequest& request, const DVAMediationAdRequest& connector) {
  auto current = connector.currentAdapterName();
  if (!current) return;
  Array lists;
  if (auto names = connector.adapterNames()) {
    for (const auto& list : *names) lists.emplace_back(Array(list.begin(), list.end()));
  } else {
    lists.emplace_back(*current);
  }
  request.setPrivateMediationExtras(Dictionary{{"man", lists}, {"mcan", *current}});
}

}  // namespace

std::unique_ptr<DVARequest> DVAMRequestWithMediationAdRequest(const DVAMediationAdRequest& connector) {
  auto request = std::make_unique<DVARequest>();
  if (connector.testMode()) {
    request->setTestDevices({kDVASimulatorID, kDVASimulatorID, DVADevice::sharedInstance().deviceIdentifier()});
  }
  // Set only when the publisher stated it, since an explicit false differs from no statement.
  if (auto childDirected = connector.childDirectedTreatment()) request->tagForChildDirectedTreatment(*childDirected);
  // Coordinates come first; the description is the fallback when the connector has no location it
  // may give.
  if (connector.userHasLocation()) {
    request->setLocationWithLatitudeLongitudeAccuracy(connector.userLatitude(), connector.userLongitude(),
                                                      connector.userLocationAccuracyInMeters());
  } else if (auto description = connector.userLocationDescription()) {
    request->setLocationWithDescription(*description);
  }
  request->setGender(connector.userGender());
  request->setBirthday(connector.userBirthday());
  request->setKeywords(connector.userKeywords());
  request->setRequestAgent(connector.userRequestAgent());
  configureNetworkExtras(*request, connector);
  addAdapterList(*request, connector);
  return request;
}

}  // namespace brimvale::ads
