/*
 * Checks the device facts and small helpers behind the analytics reports against exact expected
 * results. The first tests put the environment, the screen size or an interface list into a known
 * state and read it back through BKANUtil and BKANProtocolData; the later ones feed literals to
 * the text, digest, dictionary, URL and JSON helpers. The time zone, screen size, log sink and
 * shared location belong to the whole process, so a test that changes one restores or clears it at
 * its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/device/BKANProtocolData.h"
#include "analytics/device/BKANUtil.h"
#include "analytics/device/BeaconLocation.h"
#include "analytics/device/BKANUtils.h"
#include "analytics/tools/Hex.h"
#include "foundation/Log.h"
#include "support/Environment.h"

namespace brimvale::analytics {
namespace {

using brimvale::testing::ScopedEnv;
using brimvale::testing::ScopedXdgHome;

// A POSIX TZ offset is what must be added to local time to reach UTC, so its sign is the reverse
// of the usual one. IST-5:30 is UTC+5:30 and gives 5; NST+3:30 is UTC-3:30 and gives -3, where
// rounding down would give -4.
TEST(DeviceFacts, TimeZoneIsWholeHoursTruncatedTowardZero) {
  struct Case {
    const char* tz;
    int hours;
  };
  for (const auto& c : std::vector<Case>{{"IST-5:30", 5}, {"NST+3:30", -3}, {"UTC0", 0}, {"XYZ+11", -11}}) {
    ScopedEnv tz("TZ", std::string(c.tz));
    EXPECT_EQ(BKANUtil::timezone(), c.hours) << c.tz;
    EXPECT_EQ(BKANUtil::timezoneString(), std::to_string(c.hours)) << c.tz;
  }
  // The C library keeps the zone it parsed last, so TZ is read once more after the scoped values
  // are gone; otherwise XYZ would linger into later tests.
  tzset();
}

TEST(DeviceFacts, LanguageAndCountryFromTheLocale) {
  struct Case {
    std::optional<std::string> language, lcAll, lang;
    const char* expectLanguage;
    const char* expectCountry;
  };
  // LANGUAGE decides the language only, by its first entry: fr_FR:en over a Chinese LANG gives
  // fr-FR but still country CN. LC_ALL beats LANG for both, encoding and modifier are cut off, and
  // the C locale yields two empty strings instead of falling through to LANG.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh-CN", "CN"},
      {"fr_FR:en", std::nullopt, "zh_CN.UTF-8", "fr-FR", "CN"},
      {std::nullopt, "de_AT.UTF-8@euro", "zh_CN.UTF-8", "de-AT", "AT"},
      {std::nullopt, "C", "en_US.UTF-8", "", ""},
      {std::nullopt, std::nullopt, "pt", "pt", ""},
  };
  for (const auto& c : cases) {
    // LC_MESSAGES is unset explicitly, so that a value from the shell running the tests cannot get
    // between LC_ALL and LANG.
    ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lcAll), m("LC_MESSAGES", std::nullopt), l("LANG", c.lang);
    EXPECT_EQ(BKANUtil::languageString(), c.expectLanguage);
    EXPECT_EQ(BKANUtil::countryString(), c.expectCountry);
  }
}

TEST(DeviceFacts, ResolutionOfTheWindowsScreenHeightFirst) {
  // The setter takes width before height, while the resolution string puts height first.
  BKANProtocolData::setScreenSize(750, 1334);
  EXPECT_EQ(BKANUtil::resolutionString(), "1334 x 750");
  EXPECT_EQ(BKANUtil::resolutionHeight(), 1334);
  EXPECT_EQ(BKANUtil::resolutionWidth(), 750);
  BKANProtocolData::clearScreenSize();
}

TEST(DeviceFacts, AccessTypeFromInterfaces) {
  using I = BKANProtocolData::Interface;
  struct Case {
    std::vector<I> interfaces;
    const char* expected;
  };
  // Loopback alone counts as no access, and a wired interface is reported as WiFi too. With both
  // kinds present WiFi wins, even though wwan0 comes first in the list.
  const std::vector<Case> cases = {
      {{}, ""},
      {{I{"lo", true, false, false}}, ""},
      {{I{"lo", true, false, false}, I{"wlp2s0", false, true, true}}, "WiFi"},
      {{I{"enp3s0", false, false, true}}, "WiFi"},
      {{I{"wwan0", false, false, false}}, "CellNetwork"},
      {{I{"wwan0", false, false, false}, I{"wlan0", false, true, true}}, "WiFi"},
  };
  for (const auto& c : cases) EXPECT_EQ(BKANProtocolData::accessTypeFor(c.interfaces), c.expected);
  // The real list never yields anything else.
  const std::string real = BKANUtil::accessString();
  EXPECT_TRUE(real == "" || real == "WiFi" || real == "CellNetwork") << real;
}

TEST(DeviceFacts, IdentifiersAndFixedValues) {
  // idfv() leaves a vendor-id file under the data home, so the test works in a home of its own.
  ScopedXdgHome home;
  EXPECT_EQ(BKANUtil::deviceMacAddressString(), "02:00:00:00:00:00");
  const std::string vendor = BKANUtil::idfv();
  EXPECT_TRUE(testing::hasShape(vendor, "HHHHHHHH-HHHH-4HHH-HHHH-HHHHHHHHHHHH")) << vendor;
  // Index 19 opens the fourth group of the UUID, whose top two bits are the variant, binary 10;
  // that leaves only 8, 9, A or B.
  EXPECT_NE(std::string("89AB").find(vendor.at(19)), std::string::npos) << vendor;
  EXPECT_EQ(BKANUtil::idfv(), vendor);  // kept
  EXPECT_TRUE(std::filesystem::exists(home.root() / "data/brimvale/vendor-id"));
  const std::string session = BKANUtil::sessionId("key");
  EXPECT_TRUE(testing::hasShape(session, testing::repeat('H', 32))) << session;
  // The same key gives another session identifier on each of these calls, so the result cannot be
  // recomputed from the key.
  EXPECT_NE(BKANUtil::sessionId("key"), session);
  EXPECT_FALSE(BKANUtil::osString().empty());
  EXPECT_FALSE(BKANUtil::deviceModelString().empty());
}

TEST(DeviceHelpers, TextDigestAndDictionaryHelpers) {
  const std::string three = "\xE5\xA4\x9C\xE5\xA4\x9C\xE5\xA4\x9C";  // three 3-byte characters
  struct Cut {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts bytes, but the cut never splits a character: 7 bytes of three 3-byte
  // characters leave 6. If not even the first character fits, as with limit 2, the text comes back
  // whole rather than empty.
  for (const auto& c : std::vector<Cut>{{three, 7, three.substr(0, 6)},
                                        {three, 9, three},
                                        {three, 2, three},
                                        {"abc", 2, "ab"},
                                        {"a\xE5\xA4\x9C", 3, "a"}})
    EXPECT_EQ(BKANUtil::getStringBytesLength(c.text, c.limit), c.expected) << c.limit;

  EXPECT_TRUE(BKANUtil::isEmptyString(std::nullopt));
  EXPECT_TRUE(BKANUtil::isEmptyString(std::string(" \t\n")));
  EXPECT_FALSE(BKANUtil::isEmptyString(std::string(" x ")));
  // The comparisons fix the letter case as well: MD5 is written in upper case, SHA-1 in lower
  // case.
  EXPECT_EQ(BKANUtil::md5("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(BKANUtil::sha1WithString("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::uint8_t raw[] = {0x0A, 0xFF};
  EXPECT_EQ(BKANUtil::bytesToHexString(raw, 2), "0aff");
  EXPECT_EQ(BKANUtil::bytesToHexString(raw, 0), "");

  using foundation::Dictionary;
  using foundation::Value;
  const Value dict(Dictionary{{"s", Value("12a")}, {"n", Value(12)}, {"t", Value(" 7 ")}, {"d", Value(Dictionary{{"x", Value(1)}})}});
  // INT64_MAX stands for "no integer here": text with trailing letters, a missing key and a value
  // that is no dictionary all give it, while blanks around a number are tolerated.
  EXPECT_EQ(BKANUtils::getIntergerFromDictionary(dict, "s"), INT64_MAX);
  EXPECT_EQ(BKANUtils::getIntergerFromDictionary(dict, "n"), 12);
  EXPECT_EQ(BKANUtils::getIntergerFromDictionary(dict, "t"), 7);
  EXPECT_EQ(BKANUtils::getIntergerFromDictionary(dict, "missing"), INT64_MAX);
  EXPECT_EQ(BKANUtils::getIntergerFromDictionary(Value("x"), "n"), INT64_MAX);
  EXPECT_EQ(BKANUtils::getStringFromDictionary(dict, "n"), "12");
  EXPECT_EQ(BKANUtils::getStringFromDictionary(dict, ""), "");
  EXPECT_EQ(BKANUtils::getDictionaryFromDictionary(dict, "d").size(), 1u);
  // A value of the wrong type gives an empty dictionary, the same answer a caller gets for one
  // that is really empty.
  EXPECT_TRUE(BKANUtils::getDictionaryFromDictionary(dict, "s").empty());

  EXPECT_EQ(BKANUtils::urlEncode("a b&c=d/é!*'\"();:@+$,?%#[]~"),
            "a%20b%26c%3Dd%2F%C3%A9%21%2A%27%22%28%29%3B%3A%40%2B%24%2C%3F%25%23%5B%5D~");
  // Only pairs with exactly one equals sign survive, so b=x=y and the bare c disappear. An escape
  // that cannot be decoded keeps its raw text, as %zz does.
  const Dictionary query = BKANUtils::dictionaryWithQueryString("a=1%202&b=x=y&c&d=%zz");
  EXPECT_EQ(query, (Dictionary{{"a", Value("1 2")}, {"d", Value("%zz")}}));
  EXPECT_EQ(BKANUtils::queryStringWithDictionary(Dictionary{{"k", Value("v w")}, {"z", Value("1")}}), "k=v%20w&z=1");
  EXPECT_TRUE(BKANUtils::isPureInt("-42"));
  EXPECT_FALSE(BKANUtils::isPureInt("4.2"));
  EXPECT_TRUE(BKANUtils::isPureFloat("4.2e1"));
  EXPECT_FALSE(BKANUtils::isPureFloat("4.2x"));
  EXPECT_EQ(BKANUtils::base64Encode("foob"), "Zm9vYg==");
  // Both bounds are inclusive; the draws are random, so the range is tried repeatedly.
  for (int i = 0; i < 50; ++i) {
    auto r = BKANUtils::getRand(3, 5);
    EXPECT_TRUE(r >= 3 && r <= 5) << r;
  }
}

TEST(DeviceHelpers, JsonShortcutsReportFailuresOnTheConsole) {
  std::vector<std::string> lines;
  foundation::log::setSink([&](std::string_view t, bool) { lines.emplace_back(t); });
  EXPECT_FALSE(BKANUtils::JSONValue(std::string_view("[1,]")));
  EXPECT_EQ(BKANUtils::JSONValue(std::string_view("{\"a\":[]}")),
            foundation::Value(foundation::Dictionary{{"a", foundation::Value(foundation::Array{})}}));
  // Raw data has no JSON form, which makes this the second of the two failures logged; the
  // successful parse before it logs nothing.
  EXPECT_FALSE(BKANUtils::JSONFragment(foundation::Value(foundation::Data{1})));
  // The sink refers to a local vector, so it is removed before the ASSERT below can leave the
  // function.
  foundation::log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("-JSONValue failed. Error trace is: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Trailing comma disallowed in array"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("-JSONFragment failed. Error trace is: ", 0), 0u) << lines[1];
}

TEST(DeviceHelpers, LocationKeepsOnlyPlausibleFixes) {
  auto& location = BeaconLocation::sharedInstance();
  location.clear();
  location.setLatitudeLongitude(31.2, 121.5);
  EXPECT_EQ(location.latitude(), 31.2);
  // 1e9 seconds after 1970 falls in 2001, so this tells a stamp of the current time from an unset
  // or process-relative one.
  EXPECT_GT(location.gps_time(), 1e9);
  // A latitude of zero makes the whole fix implausible: the longitude 10 is dropped with it and
  // the earlier pair stays.
  location.setLatitudeLongitude(0, 10);
  EXPECT_EQ(location.latitude(), 31.2);
  EXPECT_EQ(location.longitude(), 121.5);
  location.clear();
}

}  // namespace
}  // namespace brimvale::analytics
