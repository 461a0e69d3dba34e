// The stand-alone online-parameter client against a loopback configuration service.
#include "analytics/online/OnlineTestSupport.h"

#include "analytics/online/OCUtil.h"
#include "support/Ports.h"

namespace brimvale::analytics::online {
namespace {

using OnlineConfigTest = OnlineFixture;

TEST_F(OnlineConfigTest, RequestsCarryTheirExactKeysAndAReplyIsStoredAndAnnounced) {
  ConfigServer server;
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": 1700000000})"});
  server.on(kConfigurePath, {.body = R"({"config_update": "Yes", "last_config_time": 1700000000,
      "oc_interval": 3, "online_params": {"rate": "true", "alert_delay": 1, "banner_id": "dv-unit-9/1"}})"});
  auto client = makeClient(server.url());
  double before = now();
  update(*client);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kUpdateTimePath);
  EXPECT_EQ(requests[1].path, kConfigurePath);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.headers.at("content-encoding"), "deflate");
  }
  EXPECT_EQ(inflatedJson(requests[0]), Json({{"appkey", kAppKey}, {"app_version", "7.3"}}));
  std::string device = BKANSharedUDID::value();
  EXPECT_EQ(device.size(), 40u);
  EXPECT_EQ(inflatedJson(requests[1]), Json({{"device_id", device},
                                             {"package", "org.example.online-test"},
                                             {"sdk_version", "1.0"},
                                             {"appkey", kAppKey},
                                             {"sdk_type", "iOS"},
                                             {"type", "online_config"},
                                             {"app_version", "7.3"}}));

  Dictionary params{{"rate", "true"}, {"alert_delay", 1}, {"banner_id", "dv-unit-9/1"}};
  EXPECT_EQ(defaults_->dictionary(kOnlineParamsKey), params);
  EXPECT_EQ(storedParam(*defaults_, "alert_delay"), "1");
  EXPECT_EQ(client->onlineConfigWithKey("rate"), "true");
  EXPECT_EQ(client->onlineConfigWithKey("alert_url"), std::nullopt);
  EXPECT_EQ(defaults_->object(kLastConfigTimeKey), Value(1700000000));
  EXPECT_EQ(defaults_->object(kIntervalKey), Value(3));
  double asked = defaults_->doubleValue(kLastRequestTimeKey);
  EXPECT_GE(asked, before);
  EXPECT_LE(asked, now());
  EXPECT_EQ(notes_.back().userInfo, params);

  // The same stamp again: nothing newer, no configuration request.
  defaults_->remove(kLastRequestTimeKey);
  update(*client);
  EXPECT_EQ(server.requests().size(), 3u);

  // A newer stamp: the configuration request carries the stored time.
  defaults_->remove(kLastRequestTimeKey);
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": "1700000100"})"});
  update(*client);
  requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].path, kConfigurePath);
  EXPECT_EQ(inflatedJson(requests[4]).value("last_config_time", Json()), Json(1700000000));
}

TEST_F(OnlineConfigTest, ThrottleSkipsInsideTheIntervalAndAllowsAfterIt) {
  ConfigServer server;
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": 1})"});
  storeParams({{"rate", "true"}}, 5);  // never older than the reply: no configuration requests
  auto client = makeClient(server.url());

  struct Case {
    const char* name;
    double askedSecondsAgo;
    std::optional<Value> interval;  // minutes; nullopt: none stored (10)
    bool asks;
  } cases[] = {
      {"inside the default interval", 60, std::nullopt, false},
      {"after the default interval", 601, std::nullopt, true},
      {"right after that accepted reply", 0, std::nullopt, false},
      {"interval of zero", 1, Value(0), true},
      {"inside an interval given as text", 100, Value("2"), false},
      {"after an interval given as text", 130, Value("2"), true},
      {"stored time in the future (clock set back)", -3600, std::nullopt, true},
      {"far in the future", -86400.0 * 365 * 80, Value(10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.askedSecondsAgo != 0) defaults_->set(kLastRequestTimeKey, now() - c.askedSecondsAgo);
    if (c.interval) {
      defaults_->set(kIntervalKey, *c.interval);
    } else {
      defaults_->remove(kIntervalKey);
    }
    std::size_t before = server.requests().size();
    update(*client);
    EXPECT_EQ(server.requests().size(), before + (c.asks ? 1 : 0));
    EXPECT_EQ(notes_.back().userInfo, (Dictionary{{"rate", "true"}}));
  }
}

TEST_F(OnlineConfigTest, BadRepliesLeaveTheStoredParameters) {
  ConfigServer server;
  server.on(kUpdateTimePath, {.body = R"({"last_config_time": 2})"});
  const std::string good = R"({"config_update": "Yes", "last_config_time": 2, "online_params": {"rate": "no"}})";
  struct Case {
    const char* name;
    ConfigServer::Reply reply;
    const char* printed;  // part of the console line that explains it ("" for none)
    bool stored;
  } cases[] = {
      {"malformed JSON", {.body = "{\"config_update\": \"Yes\", "}, "not a JSON object", false},
      {"a JSON array", {.body = "[1, 2]"}, "not a JSON object", false},
      {"text that is not UTF-8", {.body = "{\"config_update\": \"Yes\", \"x\": \"\xff\"}"}, "not a JSON object", false},
      {"parameters that are not an object",
       {.body = R"({"config_update": "Yes", "last_config_time": 2, "online_params": "rate"})"},
       "\"online_params\" has an unexpected type",
       false},
      {"a time that is not a number",
       {.body = R"({"config_update": "Yes", "last_config_time": [2], "online_params": {"rate": "no"}})"},
       "\"last_config_time\" has an unexpected type",
       false},
      {"update flag in lower case",
       {.body = R"({"config_update": "yes", "last_config_time": 2, "online_params": {"rate": "no"}})"},
       "",
       false},
      {"media type in capitals", {.contentType = "application/JSON", .body = good}, "reply refused", false},
      {"blank before the parameters", {.contentType = "application/json ; charset=utf-8", .body = good}, "reply refused", false},
      {"no content type", {.contentType = std::nullopt, .body = good}, "no Content-Type", false},
      {"status 500", {.status = 500, .body = good}, "status 500", false},
      {"empty body", {.body = ""}, "empty body", false},
      {"oversized", {.body = good + std::string(200'000, ' ')}, "larger than 65536 bytes", false},
      {"media type with a character set", {.contentType = "application/json; charset=utf-8", .body = good}, "", true},
      // Last: the one-connection server is still holding this reply when the client gives up.
      {"slow", {.body = good, .delay = 1500ms}, "timed out", false},
  };
  HttpLimits limits;
  limits.maxReplyBytes = 65536;
  limits.timeout = 400ms;
  auto client = makeClient(server.url(), limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeParams({{"rate", "true"}}, 1);
    defaults_->remove(kLastRequestTimeKey);
    server.on(kConfigurePath, c.reply);
    std::size_t before = server.requests().size();
    Console console;
    update(*client);
    EXPECT_EQ(server.requests().size(), before + 2);
    EXPECT_EQ(storedParam(*defaults_, "rate"), c.stored ? "no" : "true");
    EXPECT_EQ(defaults_->object(kLastConfigTimeKey), Value(c.stored ? 2 : 1));
    EXPECT_EQ(notes_.back().userInfo, (Dictionary{{"rate", c.stored ? "no" : "true"}}));
    EXPECT_EQ(console.count("(Error   OnlineConfig) "), *c.printed ? 1 : 0);
    if (*c.printed) {
      EXPECT_EQ(console.count(c.printed), 1);
    }
  }
}

TEST_F(OnlineConfigTest, RefusedConnectionsLeaveTheStoredParameters) {
  storeParams({{"rate", "true"}}, 1);
  auto client = makeClient("http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort()));
  Console console;
  update(*client);  // the update-time check fails quietly
  EXPECT_EQ(console.count("(Error   OnlineConfig)"), 0);
  EXPECT_FALSE(defaults_->object(kLastRequestTimeKey)) << "a failed check does not start the throttle";
  client->setAppKey(kAppKey);
  EXPECT_FALSE(testing::offMain([&] { return client->downloadOnlineConfigParams(*client->serviceBase() + kConfigurePath); }));
  EXPECT_EQ(console.count("(Error   OnlineConfig) "), 1);
  EXPECT_EQ(storedParam(*defaults_, "rate"), "true");
  EXPECT_EQ(notes_.back().userInfo, (Dictionary{{"rate", "true"}}));
}

TEST_F(OnlineConfigTest, ServiceAddressComesFromTheSettingAndMustBeSafe) {
  struct Case {
    const char* text;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"https://config.example.com/", "https://config.example.com"},
      {"https://config.example.com/oc", "https://config.example.com/oc"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.3.2.1", "http://127.3.2.1"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://config.example.com", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"config.example.com", nullptr},
      {"https://config.example.com/?key=1", nullptr},
      {"https://user:secret@config.example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceURL url = ServiceURL::validate(c.text);
    EXPECT_EQ(url.usable(), c.base != nullptr) << url.error;
    if (c.base) {
      EXPECT_EQ(url.base, c.base);
    }
  }

  ConfigServer server;
  server.on(kUpdateTimePath, {.body = "{}"});
  {
    brimvale::testing::ScopedEnv env("BRIMVALE_CONFIG_URL", server.url());
    auto client = makeClient(std::nullopt);
    update(*client);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  defaults_->remove(kLastRequestTimeKey);
  brimvale::testing::ScopedEnv env("BRIMVALE_CONFIG_URL", std::nullopt);
  Console console;
  auto client = makeClient(std::nullopt);
  update(*client);
  update(*client);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(console.count("online parameters are not fetched: no service address is set "
                          "(Info.plist \"BrimvaleConfigURL\" or BRIMVALE_CONFIG_URL)"),
            1);
}

// A client gone before its notification reached the main queue's turn posts nothing: the sender
// would name a client that no longer exists, and could be a newer client at the same address.
TEST_F(OnlineConfigTest, AClientGoneBeforeItsNotificationIsDeliveredIsNotHeardFrom) {
  defaults_->set(kLastRequestTimeKey, now());  // throttled: the notification is queued at once
  auto client = makeClient(std::nullopt);
  client->refreshParamsWithAppKey(kAppKey);
  client.reset();
  dispatch::runMainUntil([] { return false; }, 50ms);
  EXPECT_TRUE(notes_.empty());

  client = makeClient(std::nullopt);  // one that stays is heard
  client->refreshParamsWithAppKey(kAppKey);
  EXPECT_TRUE(dispatch::runMainUntil([&] { return notes_.size() == 1; }, 10s));
}

TEST(OCUtilTest, TextNumbersAndStores) {
  EXPECT_TRUE(OCUtil::isEmptyString(std::nullopt));
  EXPECT_TRUE(OCUtil::isEmptyString(std::optional<std::string>(" \t\r\n")));
  EXPECT_FALSE(OCUtil::isEmptyString(std::optional<std::string>(" a ")));

  struct {
    Value value;
    std::optional<std::int64_t> number;
  } numbers[] = {
      {Value(30), 30},
      {Value(2.9), 2},
      {Value(" -12 "), -12},
      {Value("1e3"), 1000},
      {Value("12abc"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(Dictionary{}), std::nullopt},
      {Value("99999999999999999999"), INT64_MAX},
  };
  for (const auto& n : numbers) EXPECT_EQ(OCUtil::int64Value(n.value), n.number) << foundation::describe(n.value);

  brimvale::testing::ScopedXdgHome home;
  foundation::UserDefaults defaults(home.root() / "d.plist");
  OCUtil::setConfigure(defaults, Value(), "k");
  OCUtil::setConfigure(defaults, Value(1), "  ");
  EXPECT_TRUE(defaults.all().empty());
  OCUtil::setConfigure(defaults, Value(Dictionary{{"n", 30}, {"f", 1.5}, {"s", "x"}}), kOnlineParamsKey);
  foundation::UserDefaults reread(home.root() / "d.plist");
  EXPECT_EQ(storedParam(reread, "n"), "30");
  EXPECT_EQ(storedParam(reread, "f"), "1.5");
  EXPECT_EQ(storedParam(reread, "s"), "x");
  EXPECT_EQ(storedParam(reread, "absent"), std::nullopt);

  // JSON null cannot be stored: it is left out rather than failing the whole reply.
  EXPECT_EQ(OCUtil::JSONValue(R"({"a": null, "b": [1, null]})"), Value(Dictionary{{"b", foundation::Array{1}}}));
  // A reply whose document is followed by a zero byte and more text is not JSON.
  EXPECT_EQ(OCUtil::JSONValue(std::string_view("{\"a\":1}\0junk", 12)), std::nullopt);
  EXPECT_EQ(OCUtil::JSONFragment(Value(Dictionary{{"b", "/é"}, {"a", 1}})), R"({"a":1,"b":"/é"})");
  EXPECT_EQ(OCUtil::JSONFragment(Value(foundation::Data{1})), "");
}

}  // namespace
}  // namespace brimvale::analytics::online
