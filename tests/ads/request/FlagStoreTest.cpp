/*
 * Checks how constants sent by a server are turned into stored values under the "/deviri/ads/"
 * prefix, and how typed readers turn them back. The first test writes through the store and looks
 * at the raw defaults, the second sets raw values and calls the readers, and the last writes,
 * closes the file and reads it through new objects.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ads/model/DVAFlagStore.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::TempDir;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// The members are built in this order, each from the one before it, and destroyed in reverse, so
// the folder outlasts the defaults that live in it.
struct FlagStoreFixture {
  TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  DVAFlagStore store{defaults};
};

TEST(FlagStoreTest, ValueFormsOfTheConstants) {
  FlagStoreFixture f;
  f.defaults.set("/deviri/ads/clickthrough_confirm_schemes", Dictionary{{"tel", "Call"}});
  f.defaults.set("/deviri/ads/ping_interval", "60");
  f.defaults.set("/deviri/ads/as_domains", "old.test");
  // Each form has its own rule: a JSON array keeps its strings and drops the 3, an object keeps
  // its string entries, and the comma list keeps the empty piece between two commas. A name the
  // store does not accept is ignored.
  f.store.storeConstants({
      {"whitelisted_ad_request_domains", R"(["a.test", 3, "b.test"])"},
      {"clickthrough_confirm_schemes", R"({"sms": 5})"},  // no string entry: the old one stays
      {"dads:interstitial_ad_pool:schema", "customTargeting,extras,,networkType"},
      {"dads:interstitial_ad_pool:field_names", R"({"extras": "x", "n": 1})"},
      {"ping_interval", ""},  // empty: the old value stays
      {"as_domains", "new.test"},
      {"bad_ad_report_path", "/report"},
      {"mraid_banner_path", "not stored"},
  });
  // Reads the defaults directly, so that the stored form is compared and not what a reader would
  // make of it.
  auto get = [&](const std::string& name) { return f.defaults.object("/deviri/ads/" + name); };
  EXPECT_EQ(get("whitelisted_ad_request_domains"), Value(Array{"a.test", "b.test"}));
  EXPECT_EQ(get("clickthrough_confirm_schemes"), Value(Dictionary{{"tel", "Call"}}));
  EXPECT_EQ(get("dads:interstitial_ad_pool:schema"), Value(Array{"customTargeting", "extras", "", "networkType"}));
  EXPECT_EQ(get("dads:interstitial_ad_pool:field_names"), Value(Dictionary{{"extras", "x"}}));
  EXPECT_EQ(get("ping_interval"), Value("60"));
  EXPECT_EQ(get("as_domains"), Value("new.test"));
  EXPECT_EQ(get("bad_ad_report_path"), Value("/report"));
  EXPECT_FALSE(get("mraid_banner_path"));

  // Next constants: an empty array is stored, JSON that is not an array writes nothing, and the
  // comma list goes with its key.
  f.store.storeConstants({{"whitelisted_ad_request_domains", "[]"}});
  EXPECT_EQ(get("whitelisted_ad_request_domains"), Value(Array{}));
  f.store.storeConstants({{"whitelisted_ad_request_domains", R"({"a":"b"})"}});
  EXPECT_EQ(get("whitelisted_ad_request_domains"), Value(Array{}));
  EXPECT_FALSE(get("dads:interstitial_ad_pool:schema"));
  // Unlike the comma list, a plain text value stays when later constants leave it out.
  EXPECT_EQ(get("as_domains"), Value("new.test"));

  // Deeply nested or malformed JSON writes nothing.
  f.store.storeConstants({{"whitelisted_ad_request_domains", std::string(100000, '[')},
                          {"clickthrough_confirm_schemes", "{"}});
  EXPECT_EQ(get("whitelisted_ad_request_domains"), Value(Array{}));
  EXPECT_EQ(get("clickthrough_confirm_schemes"), Value(Dictionary{{"tel", "Call"}}));
}

TEST(FlagStoreTest, ReadersConvertTextAndFallBack) {
  FlagStoreFixture f;
  struct Case {
    std::optional<Value> stored;
    std::int64_t integer;
    bool boolean;
    double interval;     // default 60
    std::int64_t count;  // default 10, at most 1000
  };
  // The defaults of integer and boolean apply to a missing value only: "abc" reads as 0, not -7.
  // Integers take the leading digits, so "1e999" gives 1. An interval that is not positive and
  // finite falls back to 60. A count outside 1 to 1000 falls back to 10 and is not clamped, as
  // 99999 shows.
  const Case cases[] = {
      {std::nullopt, -7, true, 60, 10},
      {Value("12abc"), 12, true, 12, 12},
      {Value("  30"), 30, true, 30, 30},
      {Value("abc"), 0, false, 60, 10},
      {Value("0"), 0, false, 60, 10},
      {Value("-5"), -5, true, 60, 10},
      {Value("YES"), 0, true, 60, 10},
      {Value("true"), 0, true, 60, 10},
      {Value("2.5"), 2, true, 2.5, 2},
      {Value("1e999"), 1, true, 60, 1},  // too large for a time
      {Value("nan"), 0, false, 60, 10},
      {Value("99999"), 99999, true, 99999, 10},
      {Value(std::int64_t{45}), 45, true, 45, 45},
      {Value(false), 0, false, 60, 10},
  };
  for (const auto& c : cases) {
    // All cases share one key, so the missing case has to remove what may be there.
    if (c.stored) {
      f.store.set("ping_interval", *c.stored);
    } else {
      f.store.remove("ping_interval");
    }
    std::string what = c.stored ? foundation::describe(*c.stored) : "(missing)";
    EXPECT_EQ(f.store.integer("ping_interval", -7), c.integer) << what;
    EXPECT_EQ(f.store.boolean("ping_interval", true), c.boolean) << what;
    EXPECT_EQ(f.store.positiveInterval("ping_interval", 60), c.interval) << what;
    EXPECT_EQ(f.store.count("ping_interval", 10, 1000), c.count) << what;
  }
  EXPECT_EQ(DVAFlagStore::keyFor("dads:interstitial_ad_pool:enabled"), "/deviri/ads/dads:interstitial_ad_pool:enabled");
}

TEST(FlagStoreTest, StoredCollectionsReadBackAndSurviveAReopen) {
  TempDir dir;
  {
    foundation::UserDefaults defaults(dir.path() / "flags.plist");
    DVAFlagStore(defaults).storeConstants({{"whitelisted_ad_request_domains", R"(["a.test"])"},
                                           {"clickthrough_confirm_schemes", R"({"tel":"Call"})"}});
    // Saved explicitly, and the scope then ends, so the second object can only get its values from
    // the file.
    ASSERT_TRUE(defaults.synchronize());
  }
  foundation::UserDefaults reopened(dir.path() / "flags.plist");
  DVAFlagStore store(reopened);
  EXPECT_EQ(store.stringArray("whitelisted_ad_request_domains"), std::vector<std::string>{"a.test"});
  EXPECT_EQ(store.stringDictionary("clickthrough_confirm_schemes"),
            (std::map<std::string, std::string>{{"tel", "Call"}}));
  // A name that was not stored gives no value, which differs from an empty array.
  EXPECT_FALSE(store.stringArray("as_domains"));
}

}  // namespace
}  // namespace brimvale::ads
