// What a connector tells its adapter about the request, and the first-party request made from
// it: credentials without the location switch, location only for networks that may have it,
// targeting from the publisher's request, and the mediation extras.
#include <gtest/gtest.h>

#include "FakeAdapters.h"
#include "ads/core/DVAJSON.h"
#include "ads/mediation/DVAMAdNetworkConnectors.h"
#include "ads/mediation/DVAMRequestAdditions.h"

namespace brimvale::ads {
namespace {

// Puts the given network first in a response of two and returns the connector for it. The second
// network only gives the response another adapter list, of length 2. The request is handed over by
// address, so callers keep it alive for as long as they use the connector.
std::shared_ptr<DVAMAdNetworkConnectorBanner> connectorFor(const std::string& network, const DVARequest& request) {
  auto decoded = dva_decodedJSONObject(R"({"ad_networks": [)" + network + R"(, {"id": "other", "adapters": ["X", "Y"]}]})");
  std::optional<DVARequestError> error;
  auto config = DVAMConfig::initWithAppKeyConfigDictError("unit-c", decoded.value_or(foundation::Value()), &error);
  EXPECT_TRUE(config) << network;
  auto connector = std::make_shared<DVAMAdNetworkConnectorBanner>(config, config->adNetworkConfigs().front());
  connector->setRequest(&request);
  return connector;
}

TEST(ConnectorTest, LocationIsToldOnlyToNetworksThatMayHaveIt) {
  testing::FakeAdapterScope adapters;
  DVARequest precise;
  precise.setLocationWithLatitudeLongitudeAccuracy(48.2, 16.37, 12);
  DVARequest described;
  described.setLocationWithDescription("Vienna");
  struct Case {
    // Raw JSON, because the text "1" and the number 1 give different results.
    std::string share;
    const DVARequest* request;
    bool hasLocation;
    std::optional<std::string> description;
  };
  // Only the text "1" shares the location; the number 1 and the text "0" hold back coordinates and
  // description alike. A location given only in words has no coordinates, so its row expects no
  // location but still passes "Vienna" on.
  const std::vector<Case> cases{{R"("1")", &precise, true, precise.location()->locationDescription()},
                                {R"("1")", &described, false, "Vienna"},
                                {R"(1)", &precise, false, std::nullopt},
                                {R"("0")", &precise, false, std::nullopt}};
  for (const auto& c : cases) {
    auto connector = connectorFor(R"({"id": "n", "adapters": ["FakeFill"], "data": {"pubid": "p", "mw_share_location": )" +
                                      c.share + "}}",
                                  *c.request);
    EXPECT_FALSE(connector->credentials().count("mw_share_location")) << c.share;
    EXPECT_EQ(connector->publisherId(), "p");
    EXPECT_EQ(connector->userHasLocation(), c.hasLocation) << c.share;
    // A withheld latitude reads as 0, which is also a real latitude, so an adapter has to ask
    // userHasLocation() first.
    EXPECT_DOUBLE_EQ(connector->userLatitude(), c.hasLocation ? 48.2 : 0) << c.share;
    EXPECT_EQ(connector->userLocationDescription(), c.description) << c.share;
  }
}

TEST(ConnectorTest, TheFirstPartyRequestCarriesTheConnectorsTargetingAndMediationExtras) {
  testing::FakeAdapterScope adapters;
  DVARequest publisher;
  publisher.setTestDevices({kDVASimulatorID});
  publisher.tagForChildDirectedTreatment(true);
  publisher.setGender(2);
  publisher.setKeywords(std::vector<std::string>{"space"});
  publisher.setRequestAgent("agent/1");
  publisher.registerAdNetworkExtras(
      std::make_shared<DVAExtras>(foundation::Dictionary{{"_mediationRequestUrl", "https://ads.example/r"}, {"k", "v"}}));
  auto fill = testing::fakeAdapterClass("FakeExtras", testing::FakeBehaviour::Fill);
  // Names the class under which the publisher's extras were registered above, which the check on
  // "k" further down relies on.
  fill.networkExtrasClass = DVAExtras::kClassName;
  adapters.add(fill);
  auto connector = connectorFor(
      R"({"id": "n", "adapters": ["FakeExtras"], "data": {"dva_hac": "h1"}, "extras": {"e": "text", "n": 3},
          "ad": {"ad_html": "<b>hi</b>"}})",
      publisher);
  // Makes the adapter from the response's list. It comes before the request is built, whose extras
  // name the chosen class under "mcan".
  connector->setUpAdapter();
  ASSERT_TRUE(connector->adapter());

  auto request = DVAMRequestWithMediationAdRequest(*connector);
  // Test mode follows the publisher's request on this device (its identifier may be withheld).
  EXPECT_EQ(connector->testMode(), publisher.isATestDevice());
  EXPECT_EQ(request->testDevices().size(), publisher.isATestDevice() ? 3u : 0u);
  EXPECT_EQ(request->childDirectedTreatment(), true);
  EXPECT_EQ(request->gender(), 2);
  EXPECT_EQ(request->keywords(), std::vector<std::string>{"space"});
  EXPECT_EQ(request->requestAgent(), "agent/1");
  auto extras = std::dynamic_pointer_cast<DVAExtras>(request->adNetworkExtrasFor(DVAExtras::kClassName));
  ASSERT_TRUE(extras);
  const auto& p = extras->additionalParameters();
  // Registered as _mediationRequestUrl by the publisher, the address arrives under another key,
  // _requestUrl.
  EXPECT_EQ(*p.at("_requestUrl").get<std::string>(), "https://ads.example/r");
  EXPECT_EQ(*p.at("dva_hac").get<std::string>(), "h1");
  EXPECT_EQ(*p.at("mw").get<std::string>(), "1");
  EXPECT_EQ(*p.at("e").get<std::string>(), "text");
  EXPECT_FALSE(p.count("n")) << "only text extras travel";
  EXPECT_EQ(*p.at("k").get<std::string>(), "v") << "the publisher's own extras stay";
  // The network's "ad" object travels along under this key.
  ASSERT_TRUE(p.count("_ad"));
  auto mediation = request->privateMediationExtras();
  ASSERT_TRUE(mediation);
  EXPECT_EQ(*mediation->at("mcan").get<std::string>(), "FakeExtras");
  const auto* lists = mediation->at("man").get<foundation::Array>();
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u) << "one adapter list per network of the response";
  // The second list is the other network's, X and Y. This test registers neither, so the names are
  // reported as the response gave them and not as adapters found.
  EXPECT_EQ((*lists)[1].get<foundation::Array>()->size(), 2u);
}

}  // namespace
}  // namespace brimvale::ads
