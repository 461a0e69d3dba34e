// The real application fetching its online parameters from a loopback configuration service,
// and following them on the next launch.
#include <gtest/gtest.h>

#include "analytics/online/ConfigServer.h"
#include "e2e/E2ETest.h"
#include "foundation/UserDefaults.h"

namespace brimvale::e2e {
namespace {

using analytics::testing::ConfigServer;
using nlohmann::json;
using namespace std::chrono_literals;

// Names the defaults file that the test fills and reads back, and is also the package name that
// the fetch request must carry.
constexpr const char* kBundleId = "com.brimvale.e2e.online";
const fs::path kOnlineFixture = fs::path(BRIMVALE_SOURCE_DIR) / "tests/e2e/online/fixture";
// A loopback address, so a launch that follows it stays on this machine.
const std::string kRateUrl = "http://127.0.0.1:9/rate-us";

// Matches on the kind alone. The events are const, so indexing does not add a missing key: each
// one must carry "event".
bool has(const std::vector<json>& events, const char* kind) {
  for (const auto& e : events) {
    if (e["event"] == kind) return true;
  }
  return false;
}

// A home whose app has fetched `params` from `server` in a first launch.
class FetchedHome {
public:
  // The server's replies are set before the app starts, since it asks for them during its launch.
  // Both replies give the same configuration time, 100.
  FetchedHome(ConfigServer& server, const json& params) : home(kOnlineFixture) {
    server.on("/v2/param_stamp", {.body = R"({"last_config_time": 100})"});
    server.on("/v2/param_fetch", {.body = json{{"config_update", "Yes"},
                                               {"last_config_time", 100},
                                               {"online_params", params}}
                                              .dump()});
    {
      // Written out and closed before the launch, because the app is another process and can only
      // see what is in the file.
      foundation::UserDefaults defaults(home.defaultsFile(kBundleId));
      defaults.set("port", foundation::Value(freePortInRange()));
      EXPECT_TRUE(defaults.synchronize());
    }
    AppProcess first(kBinary, home, {{"BRIMVALE_CONFIG_URL", server.url()}});
    // Kept rather than asserted, as a constructor cannot hold a fatal assertion; each test asserts
    // it before going on.
    stored = waitFor([&] { return storedParams().has_value(); });
    first.stop();
    // Removed once the app has stopped, so that the events read later are the second launch's. An
    // "interstitial_load" left from the first would end a test's wait too early.
    std::filesystem::remove(home.trace());
  }

  // Opens the file anew on each call, since the app writes it while the constructor polls. Empty
  // until the parameters are stored.
  std::optional<foundation::Dictionary> storedParams() const {
    foundation::UserDefaults defaults(home.defaultsFile(kBundleId));
    return defaults.dictionary("online_params");
  }

  // Shared by both launches: the second finds the parameters that the first stored here.
  AppHome home;
  bool stored = false;
};

TEST(OnlineParamsE2E, FetchedParametersDriveTheRatingAlertAndTheAdUnits) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  ConfigServer server;
  FetchedHome fetched(server, {{"rate", "true"},
                               {"alert_delay", "1"},
                               {"alert_title", "Like it?"},
                               {"alert_url", kRateUrl},
                               {"banner_id", "dv-unit-77/1"},
                               {"interstitial_id", "dv-unit-77/2"}});
  ASSERT_TRUE(fetched.stored) << "the first launch stores the parameters";
  EXPECT_EQ(fetched.storedParams(), (foundation::Dictionary{{"rate", "true"},
                                                            {"alert_delay", "1"},
                                                            {"alert_title", "Like it?"},
                                                            {"alert_url", kRateUrl},
                                                            {"banner_id", "dv-unit-77/1"},
                                                            {"interstitial_id", "dv-unit-77/2"}}));
  // Taken before the second launch, which is given the same server and could add requests. The
  // size check guards the index below, where the fetch is the second request and its body is
  // compressed.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto fetch = analytics::testing::inflate(requests[1].body);
  ASSERT_TRUE(fetch);
  json sent = json::parse(*fetch, nullptr, false);
  EXPECT_EQ(sent.value("package", ""), kBundleId);
  EXPECT_EQ(sent.value("app_version", ""), "3");
  EXPECT_EQ(sent.value("appkey", ""), "5b8af8d0d0261877675831de");

  // The environment names the alert's button, so no one has to press it.
  AppProcess second(kBinary, fetched.home,
                    {{"BRIMVALE_CONFIG_URL", server.url()}, {"BRIMVALE_ALERT_CHOICE", "好"}});
  auto opened = [&] {
    for (const auto& e : fetched.home.events()) {
      // The source is looked at only for an "open_url" event, so other kinds need not have one.
      if (e["event"] == "open_url" && e["source"] == "rating") return true;
    }
    return false;
  };
  // The ads start once the game's page is up, which may be after the alert.
  ASSERT_TRUE(waitFor([&] { return opened() && has(fetched.home.events(), "interstitial_load"); }))
      << dump(fetched.home.events());
  auto events = fetched.home.events();
  // The delay was sent and stored as the string "1" and is traced as the number 1. No message was
  // among the parameters, so the alert's is null.
  EXPECT_TRUE(inOrder(events, {{{"event", "rating_scheduled"}, {"delay", 1}},
                               {{"event", "alert"}, {"title", "Like it?"}, {"message", nullptr}, {"buttons", {"好"}}},
                               {{"event", "alert_choice"}, {"title", "Like it?"}, {"button", "好"}},
                               {{"event", "open_url"}, {"source", "rating"}, {"url", kRateUrl}, {"opened", false}}}))
      << dump(events);
  // Checked apart from the alert's events, because the ads may start before or after it.
  EXPECT_TRUE(inOrder(events, {{{"event", "banner_load"}, {"ad_unit", "dv-unit-77/1"}},
                               {{"event", "interstitial_load"}, {"ad_unit", "dv-unit-77/2"}}}))
      << dump(events);
  // The banner asks for an ad with that unit.
  json request{{"event", "ad"}, {"format", "banner"}, {"unit", "dv-unit-77/1"}, {"what", "request"}};
  // Compares whole objects: an event with one more or one fewer field would not match.
  EXPECT_NE(std::find(events.begin(), events.end(), request), events.end()) << dump(events);
  // A wait of zero does not block; an empty result means that the process has not ended.
  EXPECT_FALSE(second.wait(0ms)) << "the app is still running";
}

TEST(OnlineParamsE2E, WithoutRateNoAlertIsScheduled) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  ConfigServer server;
  // The same alert parameters without "rate", so its absence alone must keep the alert away. No ad
  // units are sent either.
  FetchedHome fetched(server, {{"alert_delay", "1"}, {"alert_title", "Like it?"}, {"alert_url", kRateUrl}});
  ASSERT_TRUE(fetched.stored);

  AppProcess second(kBinary, fetched.home,
                    {{"BRIMVALE_CONFIG_URL", server.url()}, {"BRIMVALE_ALERT_CHOICE", "好"}});
  // The alert is scheduled, and traced, while the view loads, before the page finishes loading;
  // it could only come from that schedule. The ads start by then.
  ASSERT_TRUE(waitFor([&] {
    auto events = fetched.home.events();
    return has(events, "navigation_finished") && has(events, "interstitial_load");
  }));
  auto events = fetched.home.events();
  EXPECT_FALSE(has(events, "rating_scheduled")) << dump(events);
  EXPECT_FALSE(has(events, "alert")) << dump(events);
  // With no units fetched, the app uses ones that did not come from the server.
  EXPECT_TRUE(inOrder(events, {{{"event", "banner_load"}, {"ad_unit", "dv-unit-31415926/1618"}},
                               {{"event", "interstitial_load"}, {"ad_unit", "dv-unit-31415926/2718"}}}))
      << dump(events);
  EXPECT_FALSE(second.wait(0ms)) << "the app is still running";
}

}  // namespace
}  // namespace brimvale::e2e
