// The reporting client's own online-configuration client: deferral until the application key
// arrives, its configuration request and report settings, and the house-ad address.
#include <cctype>

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconNotifications.h"
#include "analytics/online/BeaconOnlineConfig.h"
#include "analytics/online/OnlineTestSupport.h"
#include "foundation/Url.h"

namespace brimvale::analytics::online {
namespace {

using BeaconOnlineConfigTest = OnlineFixture;

// The JSON inside a body that is percent-encoded JSON text, optionally behind "content=".
Json decodedJson(std::string text, std::string_view prefix = "") {
  // Problems come back as a JSON string instead of an exception, so a failed comparison shows the
  // reason in its output.
  if (!text.starts_with(prefix)) return "missing " + std::string(prefix);
  auto decoded = foundation::percentDecode(std::string_view(text).substr(prefix.size()));
  if (!decoded) return "not percent-encoded";
  // With exceptions off, unparsable text yields a discarded value, which the callers catch with
  // is_object().
  return Json::parse(*decoded, nullptr, false);
}

// What the reporting side lends to the client: key, channel, policy check, interval callback and
// queue. The callbacks capture this object and the client gets a pointer to its queue, so a Lent
// is declared before its client and thereby outlives it. The atomics allow the test thread to
// change or read them while the queue works.
struct Lent {
  std::atomic<bool> hasKey{true};
  std::atomic<int> intervalChanges{0};
  std::vector<std::int64_t> verified;  // written on the queue, read after it is idle
  dispatch::SerialQueue queue{"test.beacon-online"};

  BeaconOnlineConfig::Reporting reporting() {
    BeaconOnlineConfig::Reporting r;
    r.appid = [this]() -> std::optional<std::string> {
      if (!hasKey) return std::nullopt;
      return std::string(kAppKey);
    };
    r.channel = [] { return std::string("Arcade"); };
    r.verifyReportPolicy = [this](std::int64_t policy) -> std::uint32_t {
      verified.push_back(policy);
      // Accepts 6 and turns anything else into 1, so a test can see whether the checked policy or
      // the raw one was stored.
      return policy == 6 ? 6 : 1;
    };
    r.reportIntervalDidChange = [this] { ++intervalChanges; };
    r.otherQueue = &queue;
    return r;
  }
};

TEST_F(BeaconOnlineConfigTest, UpdatesWithoutAKeyWaitForItAndRunOnce) {
  ConfigServer server;
  // The server's time, 1, is older than the stored 5, so the pass ends after this one request and
  // no configuration is fetched.
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": 1})"});
  defaults_->set(kLastConfigTimeKey, 5);
  Lent lent;
  lent.hasKey = false;
  BeaconOnlineConfig::Options options;
  options.defaults = defaults_.get();
  options.serviceURL = server.url();
  BeaconOnlineConfig client(options, lent.reporting());
  hear(&client);

  client.updateOnlineConfig();
  client.updateOnlineConfig();  // a second deferral keeps the update pending
  // An empty synchronous job returns only after the work queued earlier is done, so the checks
  // below see its result.
  lent.queue.sync([] {});
  EXPECT_TRUE(client.updateOnlineConfigJobFlag());
  EXPECT_TRUE(server.requests().empty());
  // Without a key the house ad is not to be asked for either.
  EXPECT_FALSE(client.shouldGetAdURL());

  lent.hasKey = true;
  // Taken before the post, so finishPass can tell the new notification from earlier ones.
  std::size_t before = notes_.size();
  foundation::NotificationCenter::defaultCenter().post(kGotAppkeyNotification, beaconGotAppkeySender());
  finishPass(lent.queue, before, &client);
  // Two deferred calls lead to one request: the deferral is a flag, not a count.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(client.updateOnlineConfigJobFlag());

  foundation::NotificationCenter::defaultCenter().post(kGotAppkeyNotification, beaconGotAppkeySender());
  lent.queue.sync([] {});
  // The condition is never true, so the main loop runs for the full 50 ms and gives a stray
  // notification time to arrive.
  dispatch::runMainUntil([] { return false; }, 50ms);
  EXPECT_EQ(notes_.size(), before + 1) << "nothing was pending any more";
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(BeaconOnlineConfigTest, ConfigurationRequestCarriesReportFactsAndStoresReportSettings) {
  ConfigServer server;
  // 9 is newer than the stored 3, so a second request follows for the configuration itself.
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": 9, "oc_interval": 4})"});
  server.on(kConfigurePath, {.body = R"({"config_update": "Yes", "last_config_time": 9,
      "online_params": {"a": "b"}, "report_policy": 7, "report_interval": 120, "ad_request": 0})"});
  defaults_->set(kLastConfigTimeKey, 3);
  // The stored policy goes out in the request as it is; the reply's policy replaces it later,
  // after the check.
  defaults_->set(kReportPolicyKey, 6);
  Lent lent;
  BeaconOnlineConfig::Options options;
  options.defaults = defaults_.get();
  options.serviceURL = server.url();
  BeaconOnlineConfig client(options, lent.reporting());
  hear(&client);

  std::size_t before = notes_.size();
  client.updateOnlineConfig();
  finishPass(lent.queue, before, &client);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The update-time request is plain JSON once inflated. The configuration request is also
  // percent-encoded inside the compression, hence the two ways of decoding.
  EXPECT_EQ(inflatedJson(requests[0]), Json({{"appkey", kAppKey}, {"app_version", "7.3"}}));
  auto body = testing::inflate(requests[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find('{'), std::string::npos) << "the JSON text is percent-encoded: " << *body;
  Json sent = decodedJson(*body);
  ASSERT_TRUE(sent.is_object()) << *body;
  std::string time = sent.value("time", "");
  // The sent time depends on the real clock, so only its form, as in 09:41:07, is checked. It is
  // then removed to allow an exact comparison of the rest.
  bool clockTime = time.size() == 8 && time[2] == ':' && time[5] == ':';
  // The && stops before indexing when the length is wrong, and the cast keeps isdigit away from
  // negative values.
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) clockTime = clockTime && std::isdigit(static_cast<unsigned char>(time[i]));
  EXPECT_TRUE(clockTime) << time;
  sent.erase("time");
  EXPECT_EQ(sent, Json({{"device_id", BKANSharedUDID::value()},
                        {"package", "org.example.online-test"},
                        {"sdk_version", "2.1.0.0"},
                        {"appkey", kAppKey},
                        {"sdk_type", "iOS"},
                        {"type", "online_config"},
                        {"ad_request", 1},
                        {"channel", "Arcade"},
                        {"app_version", "7.3"},
                        {"report_policy", 6},
                        {"last_config_time", 3}}));

  EXPECT_EQ(defaults_->dictionary(kOnlineParamsKey), (Dictionary{{"a", "b"}}));
  // The reply's 7 reaches the check, which answers 1, and that 1 is what gets stored.
  EXPECT_EQ(lent.verified, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(defaults_->object(kReportPolicyKey), Value(1));
  // The integer 120 from the reply is stored as a double.
  EXPECT_EQ(defaults_->object(kReportIntervalKey), Value(120.0));
  // One reply with an interval calls the callback once.
  EXPECT_EQ(lent.intervalChanges, 1);
  EXPECT_EQ(defaults_->object(kAdRequestKey), Value(0));
  EXPECT_EQ(defaults_->object(kIntervalKey), Value(4)) << "taken from the update-time reply";
  EXPECT_EQ(client.adURL(), "") << "an update does not ask for the house ad";
  EXPECT_EQ(client.onlineConfigWithKey("a"), "b");
}

TEST_F(BeaconOnlineConfigTest, HouseAdAddressComesFromItsService) {
  ConfigServer config, ads;
  config.on(kConfigurePath, {.body = R"({"config_update": "No"})"});
  Lent lent;
  BeaconOnlineConfig::Options options;
  options.defaults = defaults_.get();
  options.serviceURL = config.url();
  options.houseAdURL = ads.url();
  BeaconOnlineConfig client(options, lent.reporting());
  hear(&client);

  // Remembers the count for the final check, since the notifications may arrive later than the
  // calls return.
  std::size_t notesBefore = notes_.size();
  ads.on(kHouseAdPath, {.status = 500, .contentType = "text/plain", .body = R"({"status": 0, "count": 1, "ad_urls": ["https://ads.example.com/1"]})"});
  EXPECT_EQ(testing::offMain([&] { return client.fetchAdURLFromServer(); }), "https://ads.example.com/1")
      << "taken whatever the status";
  ASSERT_EQ(ads.requests().size(), 1u);
  const auto request = ads.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
  // Unlike the configuration request, this body is not compressed: it is a form field holding
  // percent-encoded JSON.
  Json sent = decodedJson(request.body, "content=");
  ASSERT_TRUE(sent.is_object()) << request.body;
  EXPECT_EQ(sent, Json({{"appkey", kAppKey},
                        {"device_id", BKANSharedUDID::value()},
                        {"mc", "02:00:00:00:00:00"},
                        {"os_version", BKANUtil::osVersionString()},
                        {"sdk_type", "iOS"},
                        {"sdk_version", "2.1.0.0"},
                        {"channel", "Arcade"},
                        {"ad_request", 1},
                        {"protocol_version", "1"}}));

  // flag is passed to adURLWithFlag, reply is the service's answer, and url is the expected
  // result, empty when the answer is not accepted.
  struct Case {
    const char* name;
    std::int64_t flag;
    std::string reply;
    std::string url;
  } cases[] = {
      {"good", 3, R"({"status": 0, "count": 2, "ad_urls": ["https://ads.example.com/2", "x"]})",
       "https://ads.example.com/2"},
      {"flag below one", 0, R"({"status": 0, "count": 1, "ad_urls": ["https://ads.example.com/2"]})", ""},
      {"status not zero", 1, R"({"status": 1, "count": 1, "ad_urls": ["https://ads.example.com/2"]})", ""},
      {"no count", 1, R"({"status": 0, "ad_urls": ["https://ads.example.com/2"]})", ""},
      {"empty list", 1, R"({"status": 0, "count": 1, "ad_urls": []})", ""},
      {"not JSON", 1, "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the reply for this case; the path stays the same throughout the loop.
    ads.on(kHouseAdPath, {.body = c.reply});
    std::size_t sentBefore = ads.requests().size();
    EXPECT_EQ(testing::offMain([&] { return client.adURLWithFlag(c.flag); }), c.url);
    // A flag below one is refused before any request, so the count stays the same. A flag of 3
    // adds one request.
    EXPECT_EQ(ads.requests().size(), sentBefore + (c.flag >= 1 ? 1 : 0));
    if (c.flag >= 1) {
      // The flag itself is sent as "ad_request". The fallback of 0 cannot match here, so a missing
      // field fails the check.
      EXPECT_EQ(decodedJson(ads.requests().back().body, "content=").value("ad_request", 0), c.flag);
    }
  }

  // A stored "ad_request" of 0 turns the house ad off; without a key nothing is asked at all.
  defaults_->set(kAdRequestKey, 0);
  std::size_t sentBefore = ads.requests().size();
  EXPECT_EQ(testing::offMain([&] { return client.fetchAdURLFromServer(); }), "");
  // An empty result alone could also come from a rejected reply; the unchanged count shows that
  // the service was not asked.
  EXPECT_EQ(ads.requests().size(), sentBefore);
  lent.hasKey = false;
  Console console;
  EXPECT_EQ(testing::offMain([&] { return client.fetchAdURLFromServer(); }), "");
  EXPECT_EQ(console.count("BKLOG: 请在 [Beacon beginWithAppKey:] 之后调用 [Beacon getAdURL]"), 1);
  // The two fetches that ran each end with a notification; both are delivered before the test ends.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return notes_.size() == notesBefore + 2; }, 10s));
  for (std::size_t i = notesBefore; i < notes_.size(); ++i) EXPECT_EQ(notes_[i].sender, &client);
}

}  // namespace
}  // namespace brimvale::analytics::online
