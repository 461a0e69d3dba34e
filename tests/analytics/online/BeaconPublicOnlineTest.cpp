// The reporting client's online parameters through its public calls: an update made before the
// client's start waits for the key, then runs with the client's key and channel; the reply's
// parameters are read back and its report settings reach the client.
#include "analytics/Beacon.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/online/BeaconOnlineConfig.h"
#include "analytics/online/OnlineConfigService.h"
#include "analytics/online/OnlineTestSupport.h"
#include "foundation/Url.h"

namespace brimvale::analytics::online {
namespace {

using BeaconPublicOnlineTest = OnlineFixture;

TEST_F(BeaconPublicOnlineTest, UpdateWaitsForTheStartAndFeedsTheClient) {
  ConfigServer server;
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": 2})"});
  server.on(kConfigurePath, {.body = R"({"config_update": "Yes", "last_config_time": 2,
      "online_params": {"greeting": "hi", "n": 30}, "report_policy": 6, "report_interval": 120})"});
  brimvale::testing::ScopedEnv url(kServiceURLEnv, server.url());

  EXPECT_FALSE(Beacon::paramForKey("greeting"));
  EXPECT_FALSE(Beacon::paramForKey());
  Beacon::updateOnlineConfig();
  dispatch::runMainUntil([] { return false; }, 100ms);
  EXPECT_TRUE(server.requests().empty()) << "no key yet";

  // The pass ends with its notification: the parameters are stored before it, and the process-wide
  // client posts nothing more that a later test could take for its own.
  std::size_t before = notes_.size();
  Beacon::beginWithAppKeyReportPolicyChannelId("public-key", 1, "Arcade");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return notes_.size() > before; }, 10s));
  EXPECT_EQ(notes_.back().sender, &BeaconOnlineConfig::sharedInstance());
  EXPECT_EQ(Beacon::paramForKey("greeting"), "hi");
  EXPECT_EQ(Beacon::paramForKey("n"), "30");
  auto all = Beacon::paramForKey();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(inflatedJson(requests[0]).value("appkey", ""), "public-key");
  auto body = testing::inflate(requests[1].body);
  ASSERT_TRUE(body);
  auto text = foundation::percentDecode(*body);
  ASSERT_TRUE(text);
  Json sent = Json::parse(*text, nullptr, false);
  EXPECT_EQ(sent.value("appkey", ""), "public-key");
  EXPECT_EQ(sent.value("channel", ""), "Arcade");

  // The reply's report settings are the client's now: policy 6, every 120 s.
  auto& client = BeaconClient::shared();
  EXPECT_EQ(client.app.reportPolicy(), 6u);
  EXPECT_DOUBLE_EQ(client.app.logSendInterval(), 120);
}

}  // namespace
}  // namespace brimvale::analytics::online
