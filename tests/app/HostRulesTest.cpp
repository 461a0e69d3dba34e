/*
 * Checks the rules that turn stored settings and online parameters into a port, a page address, an
 * alert delay, ad units and links that may be opened. Most tests walk a table of inputs and
 * expected results, with nullopt or a default standing for a refused value. Those that need stored
 * settings use a fixture that keeps the defaults file in a temporary folder, so opening the same
 * path again plays the part of another launch.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "analytics/BKOnlineConfig.h"
#include "app/HostRules.h"
#include "foundation/UserDefaults.h"
#include "support/Files.h"

namespace brimvale::app {
namespace {

using foundation::Value;
using namespace std::chrono_literals;

// googletest builds a new fixture for each test, so no test sees settings stored by another.
class TempDefaults : public ::testing::Test {
protected:
  std::filesystem::path file() const { return dir_.path() / "defaults.plist"; }
  brimvale::testing::TempDir dir_{"brimvale-app"};
};

// The type matters as well as the range: text and a double count when they hold a whole number, as
// "4242" and 4242.0 do, while a boolean is refused.
TEST(HostRules, StoredPortIsUsedOnlyWhenItIsAWholeNumberInRange) {
  struct Case {
    std::optional<Value> stored;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {Value(8080), 8080},
      {Value(1024), 1024},
      {Value(9999), 9999},
      {Value("4242"), 4242},
      {Value(4242.0), 4242},
      {std::nullopt, std::nullopt},
      {Value(1023), std::nullopt},
      {Value(10000), std::nullopt},
      {Value(-8080), std::nullopt},
      {Value(70000), std::nullopt},
      {Value("80x"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(4242.5), std::nullopt},
      {Value(true), std::nullopt},
      {Value(foundation::Array{}), std::nullopt},
      // Ports the web view refuses to load from: the game would stay blank.
      {Value(6667), std::nullopt},
      {Value(6000), std::nullopt},
      {Value("5060"), std::nullopt},
      {Value(1719), std::nullopt},
      {Value(6670), 6670},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPort(c.stored), c.port)
        << (c.stored ? foundation::describe(*c.stored) : std::string("absent"));
  }
}

TEST_F(TempDefaults, PortIsDrawnOnceStoredAndReusedAcrossLaunches) {
  std::vector<std::pair<int, int>> draws;
  // Records the bounds of each draw, so the test can tell both the range asked for and how often a
  // draw took place.
  auto draw = [&](int lo, int hi) {
    draws.emplace_back(lo, hi);
    return 5150;
  };
  {
    // This object goes out of scope before the next one opens the file, so the port found there
    // must have come from disk.
    foundation::UserDefaults defaults(file());
    EXPECT_EQ(choosePort(defaults, draw), 5150);
  }
  EXPECT_EQ(draws, (std::vector<std::pair<int, int>>{{1024, 9999}}));
  {
    foundation::UserDefaults relaunched(file());
    EXPECT_EQ(relaunched.integer("port"), 5150);
    EXPECT_EQ(choosePort(relaunched, draw), 5150);
    EXPECT_EQ(draws.size(), 1u) << "a stored port is reused";
    EXPECT_EQ(pageAddress(choosePort(relaunched, draw)), "http://127.0.0.1:5150/games/index.html");

    relaunched.set("port", Value("not a port"));
    // This draw returns a different number, so 2048 can only come from a new draw and not from the
    // earlier 5150.
    EXPECT_EQ(choosePort(relaunched, [](int, int) { return 2048; }), 2048);
    EXPECT_EQ(relaunched.integer("port"), 2048) << "a bad stored port is replaced";

    // A refused port is drawn again, whether stored by an older version or drawn now.
    relaunched.set("port", Value(6667));
    // Three draws are expected: 6000 and 6666 are in range but refused, then 4242 is kept. The
    // empty sequence afterwards shows that each one was used.
    std::vector<int> sequence = {6000, 6666, 4242};
    EXPECT_EQ(choosePort(relaunched, [&](int, int) {
                int next = sequence.front();
                sequence.erase(sequence.begin());
                return next;
              }),
              4242);
    EXPECT_TRUE(sequence.empty());
    EXPECT_EQ(relaunched.integer("port"), 4242);
  }
}

TEST(HostRules, PageAddressAndRandomRange) {
  EXPECT_EQ(pageAddress(8080), "http://127.0.0.1:8080/games/index.html");
  // Two addresses share an origin when scheme, host and port agree; path, query and letter case do
  // not count, and a missing http port equals 80. Two empty strings do not match each other.
  struct Origins {
    const char* a;
    const char* b;
    bool same;
  } origins[] = {{"http://127.0.0.1:8080/games/index.html", "http://127.0.0.1:8080/other?x#y", true},
                 {"HTTP://LOCALHOST/a", "http://localhost:80/b", true},
                 {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
                 {"http://127.0.0.1:8080/", "https://127.0.0.1:8080/", false},
                 {"about:blank", "http://127.0.0.1:8080/", false},
                 {"", "", false}};
  for (const auto& o : origins) EXPECT_EQ(sameOrigin(o.a, o.b), o.same) << o.a << " " << o.b;
  std::set<int> seen;
  // With three possible values, 2000 draws make it practically impossible for a fair generator to
  // miss one, so the set comparison below is stable.
  for (int i = 0; i < 2000; ++i) {
    int n = randomInt(7, 9);
    ASSERT_GE(n, 7);
    ASSERT_LE(n, 9);
    seen.insert(n);
  }
  EXPECT_EQ(seen, (std::set<int>{7, 8, 9})) << "both ends are included";
  for (int i = 0; i < 1000; ++i) {
    int port = randomInt(kLowestPort, kHighestPort);
    ASSERT_TRUE(port >= 1024 && port <= 9999) << port;
  }
}

TEST(HostRules, RatingAlertDelayAndSwitch) {
  // The longest delay accepted is 604800 s, which is 7 * 24 * 3600 or one week. One second more, a
  // sign, a fraction, a leading space or a number too big to hold gives the default of 30 s,
  // whereas "0" is valid and means no delay.
  struct Delay {
    std::optional<std::string> param;
    std::chrono::seconds delay;
  } delays[] = {
      {std::nullopt, 30s},
      {"", 30s},
      {"7", 7s},
      {"0", 0s},
      {"604800", 604800s},
      {"604801", 30s},
      {"-5", 30s},
      {"abc", 30s},
      {"7.5", 30s},
      {" 7", 30s},
      {"99999999999999999999999", 30s},
  };
  for (const auto& d : delays) {
    EXPECT_EQ(ratingAlertDelay(d.param), d.delay) << (d.param ? *d.param : "absent");
  }
  // Only the exact text "true" turns the alert on; other spellings, even with a trailing space,
  // leave it off.
  struct Switch {
    std::optional<std::string> param;
    bool on;
  } switches[] = {{"true", true}, {std::nullopt, false}, {"TRUE", false}, {"True", false}, {"1", false}, {"yes", false}, {"true ", false}, {"", false}};
  for (const auto& s : switches) {
    EXPECT_EQ(ratingAlertEnabled(s.param), s.on) << (s.param ? *s.param : "absent");
  }
}

TEST(HostRules, AdUnitsFallBackWhenAbsentOrEmpty) {
  // An empty parameter counts as absent here, so a blank value from the online parameters still
  // yields a usable unit.
  EXPECT_EQ(valueOr(std::nullopt, kDefaultBannerUnit), "dv-unit-31415926/1618");
  EXPECT_EQ(valueOr(std::string(), kDefaultInterstitialUnit), "dv-unit-31415926/2718");
  EXPECT_EQ(valueOr(std::string("dv-unit-1/2"), kDefaultBannerUnit), "dv-unit-1/2");
}

TEST(HostRules, OnlyAbsoluteWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool openable;
  } cases[] = {
      {"https://example.com/app", true},
      {"http://127.0.0.1:8000/x?y=1", true},
      {"HTTPS://Example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"itms-apps://app/123", false},
      {"/relative/path", false},
      {"example.com", false},
      {"", false},
      {"http://", false},
      {"gamecenter:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOpenableWebUrl(c.url), c.openable) << c.url;
}

TEST_F(TempDefaults, OnlineParametersComeFromTheCachedDictionary) {
  foundation::UserDefaults defaults(file());
  EXPECT_EQ(analytics::BKOnlineConfig::paramForKey("rate", defaults), std::nullopt);
  // A number comes back as text, 7 as "7". An empty string stays distinct from a missing key,
  // which gives nullopt.
  defaults.set("online_params", Value(foundation::Dictionary{
                                    {"rate", Value("true")},
                                    {"alert_delay", Value(std::int64_t{7})},
                                    {"banner_id", Value("")},
                                }));
  EXPECT_EQ(analytics::BKOnlineConfig::paramForKey("rate", defaults), "true");
  EXPECT_EQ(analytics::BKOnlineConfig::paramForKey("alert_delay", defaults), "7");
  EXPECT_EQ(analytics::BKOnlineConfig::paramForKey("banner_id", defaults), "");
  EXPECT_EQ(analytics::BKOnlineConfig::paramForKey("alert_url", defaults), std::nullopt);
  // A stored value of the wrong type reads as if no parameters were there, so callers get their
  // defaults.
  defaults.set("online_params", Value("not a dictionary"));
  EXPECT_EQ(analytics::BKOnlineConfig::paramForKey("rate", defaults), std::nullopt);
}

}  // namespace
}  // namespace brimvale::app
