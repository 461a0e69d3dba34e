// The reporting client's online parameters through its public calls: an update made before the
// client's start waits for the key, then runs with the client's key and channel; the reply's
// parameters are read back and its report settings reach the client. The facade is pointed at a
// client of the test's own (no crash handlers, no heartbeat, its own defaults), wired to its
// online-parameter client as the process-wide pair is.
#include <random>

#include "analytics/Beacon.h"
#include "analytics/BeaconFacade.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/engine/BeaconTestSupport.h"
#include "analytics/online/BeaconOnlineConfig.h"
#include "analytics/online/OnlineConfigService.h"
#include "analytics/online/OnlineTestSupport.h"
#include "foundation/Url.h"

namespace brimvale::analytics::online {
namespace {

class BeaconPublicOnlineTest : public OnlineFixture {
protected:
  // A reporting client over this test's defaults and folders, and the online-parameter client
  // that the facade gives it, both reached through the facade until the test ends.
  void useOwnClient(const std::string& serviceURL) {
    BeaconEnvironment env;
    env.now = [] { return now(); };
    env.random = [rng = std::make_shared<std::mt19937>(7)] { return static_cast<std::uint32_t>((*rng)()); };
    env.access = [] { return std::string("WiFi"); };
    env.defaults = defaults_.get();
    env.cacheDirectory = home_.root() / "caches";
    env.facts = [] {
      BeaconFacts facts;
      facts.packageName = "org.example.online-test";
      facts.bundleVersion = "7.3";
      return facts;
    };
    env.envelopes = std::make_shared<testing::FakeEnvelopeStore>(home_.root() / "envelopes");
    client_ = std::make_unique<BeaconClient>(std::move(env));
    BeaconOnlineConfig::Options options;
    options.defaults = defaults_.get();
    options.serviceURL = serviceURL;
    config_ = std::make_unique<BeaconOnlineConfig>(options, beaconOnlineReporting(*client_, &queue_));
    hear(config_.get());
    setBeaconFacadeForTesting(client_.get(), config_.get());
  }
  void TearDown() override {
    setBeaconFacadeForTesting(nullptr, nullptr);
    queue_.sync([] {});
    config_.reset();
    client_.reset();
    OnlineFixture::TearDown();
  }

  dispatch::SerialQueue queue_{"test.beacon-public-online"};
  std::unique_ptr<BeaconClient> client_;
  std::unique_ptr<BeaconOnlineConfig> config_;
};

TEST_F(BeaconPublicOnlineTest, UpdateWaitsForTheStartAndFeedsTheClient) {
  ConfigServer server;
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": 2})"});
  server.on(kConfigurePath, {.body = R"({"config_update": "Yes", "last_config_time": 2,
      "online_params": {"greeting": "hi", "n": 30}, "report_policy": 6, "report_interval": 120})"});
  useOwnClient(server.url());

  EXPECT_FALSE(Beacon::paramForKey("greeting"));
  EXPECT_FALSE(Beacon::paramForKey());
  Beacon::updateOnlineConfig();
  queue_.sync([] {});
  dispatch::runMainUntil([] { return false; }, 100ms);
  EXPECT_TRUE(server.requests().empty()) << "no key yet";
  EXPECT_TRUE(notes_.empty());

  // The start gives the key: the pending update runs and ends with its one notification, the
  // parameters stored before it.
  Beacon::setAppVersion("9.1-own");
  Beacon::beginWithAppKeyReportPolicyChannelId("public-key", 1, "Arcade");
  finishPass(queue_, 0, config_.get());
  EXPECT_EQ(Beacon::appKey(), "public-key");
  EXPECT_EQ(Beacon::paramForKey("greeting"), "hi");
  EXPECT_EQ(Beacon::paramForKey("n"), "30");
  auto all = Beacon::paramForKey();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(inflatedJson(requests[0]), Json({{"appkey", "public-key"}, {"app_version", "9.1-own"}}));
  auto body = testing::inflate(requests[1].body);
  ASSERT_TRUE(body);
  auto text = foundation::percentDecode(*body);
  ASSERT_TRUE(text);
  Json sent = Json::parse(*text, nullptr, false);
  EXPECT_EQ(sent.value("appkey", ""), "public-key");
  EXPECT_EQ(sent.value("channel", ""), "Arcade");
  EXPECT_EQ(sent.value("app_version", ""), "9.1-own");

  // The reply's report settings are the client's now: policy 6, every 120 s.
  EXPECT_EQ(client_->app.reportPolicy(), 6u);
  EXPECT_DOUBLE_EQ(client_->app.logSendInterval(), 120);
}

}  // namespace
}  // namespace brimvale::analytics::online
