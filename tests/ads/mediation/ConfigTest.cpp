// Parsing mediation responses: the settings' lenient rules, the network list, network
// identifiers, adapter selection and the errors and public log lines they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "FakeAdapters.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVAJSON.h"
#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMAdManager.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMConfig.h"
#include "support/Console.h"

namespace brimvale::ads {
namespace {

// Builds a config for "unit-1" from JSON text. Text that does not decode fails the test but
// carries on with an empty value. A rejected response gives a null config, with the reason in
// error; callers that pass no error get a local one, so the parser has somewhere to write.
std::shared_ptr<DVAMConfig> parse(const std::string& json, std::optional<DVARequestError>* error = nullptr) {
  auto value = dva_decodedJSONObject(json);
  EXPECT_TRUE(value) << json;
  std::optional<DVARequestError> ignored;
  return DVAMConfig::initWithAppKeyConfigDictError("unit-1", value.value_or(foundation::Value()),
                                                   error ? error : &ignored);
}

std::vector<std::string> publicLines(brimvale::testing::CapturedLog& log) {
  // Lines are written on the logging queue. Running an empty block there waits for those logged
  // before this call, so none is missing from the capture.
  DVALoggingQueue().sync([] {});
  std::vector<std::string> out;
  for (const auto& text : log.lines())
    if (text.starts_with("<Deviri> ")) out.push_back(text.substr(9));
  return out;
}

TEST(ConfigTest, SettingsAreReadLenientlyWithTheirDefaults) {
  struct Case {
    std::string settings;
    double refresh, timeout;
    long animation;
  };
  // Numbers may also come as text: "750" ms becomes 0.75 s and "45" becomes 45. Values of another
  // type, such as a list or an object, give the defaults 0, 10 and 8. So do values out of range: a
  // refresh of 29999.5 is kept but 30000 gives 0, and animations 9 and -1 both give 8.
  const std::vector<Case> cases{
      {R"({})", 0, 10, 8},
      {R"({"refresh": 29999.5, "ad_network_timeout_millis": 2500, "ad_transition_anim": 0})", 29999.5, 2.5, 0},
      {R"({"refresh": 30000, "ad_network_timeout_millis": "750", "ad_transition_anim": 9})", 0, 0.75, 8},
      {R"({"refresh": "45", "ad_transition_anim": -1})", 45, 10, 8},
      {R"({"refresh": [1], "ad_network_timeout_millis": {}, "ad_transition_anim": "3"})", 0, 10, 3},
  };
  for (const auto& c : cases) {
    // The settings go in as raw JSON, so a case can hold values of the wrong type.
    auto config = parse(R"({"ad_networks": [], "settings": )" + c.settings + "}");
    ASSERT_TRUE(config) << c.settings;
    EXPECT_DOUBLE_EQ(config->refreshInterval(), c.refresh) << c.settings;
    EXPECT_DOUBLE_EQ(config->adNetworkTimeout(), c.timeout) << c.settings;
    EXPECT_EQ(config->bannerAnimationType(), c.animation) << c.settings;
  }
  // What a waterfall waits for one network stays within 0 to 60 s, and a reward network's
  // set-up is stale once it took longer than that bounded time.
  for (const auto& [millis, bounded] : std::vector<std::pair<std::string, double>>{
           {"2500", 2.5}, {"600000", kDVAMMaximumAdNetworkTimeout}, {"-5000", 0}, {"60000", 60}}) {
    // The response itself stays valid with such times; only the bounded value is clamped. 600000
    // ms would be 600 s and becomes 60, and -5000 ms becomes 0.
    auto config = parse(R"({"ad_networks": [], "settings": {"ad_network_timeout_millis": )" + millis + "}}");
    ASSERT_TRUE(config) << millis;
    EXPECT_DOUBLE_EQ(DVAMBoundedAdNetworkTimeout(*config), bounded) << millis;
    // With 2500 ms the limit is 5000 + 2500 = 7500: a set-up done at 7500 is still in time, one
    // done at 7501 is stale. With -5000 ms the limit is the start itself, so a single millisecond
    // is too long.
    const auto started = std::uint64_t{5000}, limit = started + static_cast<std::uint64_t>(bounded * 1000);
    EXPECT_FALSE(DVAMAdNetworkSetUpIsStale(*config, started, limit)) << millis;
    EXPECT_TRUE(DVAMAdNetworkSetUpIsStale(*config, started, limit + 1)) << millis;
  }
  auto lists = parse(R"({"ad_networks": [], "qdata": "q=1 &x", "settings": {"imp_urls": ["a"], "click_urls": "b",
                         "nofill_urls": [], "rewards": [{"rb_type": "coins", "rb_amount": 5}]}})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->impressionURLs()->size(), 1u);
  EXPECT_FALSE(lists->clickURLs()) << "a text where a list belongs is ignored";
  // An empty list is kept as an empty list, which differs from the unset result for a missing or
  // mistyped one.
  ASSERT_TRUE(lists->noFillURLs());
  EXPECT_TRUE(lists->noFillURLs()->empty());
  EXPECT_EQ(lists->rewards()->size(), 1u);
  // The space and the ampersand come back as sent: this value is neither trimmed nor escaped.
  EXPECT_EQ(*lists->qdata()->get<std::string>(), "q=1 &x");
  EXPECT_EQ(lists->appKey(), "unit-1");
}

TEST(ConfigTest, AdTypesAreMatchedExactly) {
  struct Case {
    std::string type;
    bool interstitial;
    // Not compared for the interstitial row, where it is only a filler.
    DVAAdSize size;
  };
  // Matching is case-sensitive. "Banner" and the number 7 do not reject the response; they give a
  // type that is not an interstitial and has the invalid size, so users of the config have to
  // check the size.
  const std::vector<Case> cases{{R"("banner")", false, kDVAAdSizeBanner},
                                {R"("largebanner")", false, kDVAAdSizeLargeBanner},
                                {R"("mrec")", false, kDVAAdSizeMediumRectangle},
                                {R"("fullbanner")", false, kDVAAdSizeFullBanner},
                                {R"("leaderboard")", false, kDVAAdSizeLeaderboard},
                                {R"("skyscraper")", false, kDVAAdSizeSkyscraper},
                                {R"("interstitial")", true, kDVAAdSizeInvalid},
                                {R"("Banner")", false, kDVAAdSizeInvalid},
                                {R"(7)", false, kDVAAdSizeInvalid}};
  for (const auto& c : cases) {
    auto config = parse(R"({"ad_networks": [], "ad_type": )" + c.type + "}");
    ASSERT_TRUE(config) << c.type;
    EXPECT_EQ(config->adType().isInterstitial(), c.interstitial) << c.type;
    if (!c.interstitial) {
      EXPECT_TRUE(DVAAdSizeEqualToSize(config->adType().adSize(), c.size)) << c.type;
    }
  }
}

TEST(ConfigTest, TheNetworkListAndNetworkIdentifiersDecideWhetherTheResponseIsValid) {
  testing::FakeAdapterScope adapters;
  struct Case {
    // The whole member, key included, so that a case can also leave the ad_networks key out.
    std::string networks;
    std::optional<std::string> message;  // nothing: valid
    std::vector<std::string> ids;
  };
  // A missing list or an object in its place gives the general message. Inside the list, entries
  // that are not objects are skipped, so "text" and 5 vanish, while the numeric id 42 is turned
  // into the text "42". A missing id, a boolean or a list as id rejects the whole response, even
  // when an earlier network such as "a" was fine.
  const std::vector<Case> cases{
      {R"("ad_networks_missing": 1)", "Request Error: The mediation response was invalid.", {}},
      {R"("ad_networks": {"id": 1})", "Request Error: The mediation response was invalid.", {}},
      {R"("ad_networks": [])", std::nullopt, {}},
      {R"("ad_networks": ["text", 5, {"id": 42, "adapters": ["FakeFill"]}])", std::nullopt, {"42"}},
      {R"("ad_networks": [{"id": "a", "adapters": ["FakeFill"]}, {"adapters": ["FakeFill"]}])",
       "The DaRaz Mediation response was invalid: An ad network config has no network ID.",
       {}},
      {R"("ad_networks": [{"id": true}])",
       "The DaRaz Mediation response was invalid: An ad network config has an invalid network ID.",
       {}},
      {R"("ad_networks": [{"id": ["x"]}])",
       "The DaRaz Mediation response was invalid: An ad network config has an invalid network ID.",
       {}},
  };
  for (const auto& c : cases) {
    std::optional<DVARequestError> error;
    auto config = parse("{" + c.networks + "}", &error);
    if (c.message) {
      EXPECT_FALSE(config) << c.networks;
      ASSERT_TRUE(error) << c.networks;
      // Both kinds of message carry the same code, so callers can tell them apart only by the
      // text.
      EXPECT_EQ(error->code(), kDVAErrorMediationDataError) << c.networks;
      EXPECT_EQ(error->localizedDescription(), c.message) << c.networks;
    } else {
      ASSERT_TRUE(config) << c.networks;
      EXPECT_FALSE(error) << c.networks;
      std::vector<std::string> ids;
      for (const auto& network : config->adNetworkConfigs()) ids.push_back(network->networkID());
      EXPECT_EQ(ids, c.ids) << c.networks;
    }
  }
}

TEST(ConfigTest, TheFirstUsableAdapterClassServesTheNetworkAndProblemsAreLogged) {
  testing::FakeAdapterScope adapters;
  auto old = testing::fakeAdapterClass("OldOne", testing::FakeBehaviour::Fill);
  // The maker stays set, so the class is found by name and then turned down for its API. That is
  // what separates the "old API" lines from the "cannot find" line.
  old.implementsCurrentAPI = false;
  adapters.add(old);
  auto older = testing::fakeAdapterClass("OldTwo", testing::FakeBehaviour::Fill);
  older.implementsCurrentAPI = false;
  adapters.add(older);
  struct Case {
    std::string adapters;
    std::optional<std::string> adapterClass;
    std::optional<std::string> logged;
  };
  const std::vector<Case> cases{
      {R"(["NotLinked", "FakeFill", "FakeNoFill"])", "FakeFill", std::nullopt},
      {R"(["OldOne", "FakeNoFill"])", "FakeNoFill",
       "Ad network adapter OldOne implements an old API. Please update the adapter."},
      {R"(["OldOne", "OldTwo"])", std::nullopt,
       "Ad network adapters (OldOne, OldTwo) implement an old API. Please update the adapters. No valid adapters "
       "found for this ad network."},
      {R"(["NotLinked"])", std::nullopt,
       "Cannot find an ad network adapter with the name(s): (\n    NotLinked\n). Remember to link all required ad "
       "network adapters and SDKs, and set -ObjC in the 'Other Linker Flags' setting of your build target."},
      // Texts the ad host nests in the list are escaped like the top-level ones: no terminal
      // control and no line break of theirs reaches the console.
      {R"(["Bad\u001b[2J", ["x\ny\u0007"], {"k\u001b": "v\nw"}])", std::nullopt,
       R"x(Cannot find an ad network adapter with the name(s): (
    "Bad\\x1b[2J",
    (
        "x\\ny\\x07"
    ),
    {
        "k\\x1b" = "v\\nw";
    }
). Remember to link all required ad network adapters and SDKs, and set -ObjC in the 'Other Linker Flags' setting of your build target.)x"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, opened before parsing, keeps the lines of one case out of the
    // next.
    brimvale::testing::CapturedLog log;
    std::optional<DVARequestError> error;
    auto config = parse(R"({"ad_networks": [{"id": "n", "adapters": )" + c.adapters + "}]}", &error);
    ASSERT_TRUE(config) << c.adapters;
    EXPECT_FALSE(error) << "adapter problems never reject the response: " << c.adapters;
    // A network without an adapter class keeps its place, so code that walks the list must expect
    // an unset class name.
    ASSERT_EQ(config->adNetworkConfigs().size(), 1u) << "the network stays in the list: " << c.adapters;
    EXPECT_EQ(config->adNetworkConfigs()[0]->adapterClassName(), c.adapterClass) << c.adapters;
    auto lines = publicLines(log);
    if (c.logged) {
      // Comparing the whole list also proves that nothing else was logged.
      EXPECT_EQ(lines, std::vector<std::string>{*c.logged}) << c.adapters;
    } else {
      EXPECT_TRUE(lines.empty()) << c.adapters;
    }
  }
}

TEST(ConfigTest, NetworkEntriesKeepTheirTypedKeysOnly) {
  testing::FakeAdapterScope adapters;
  // Mixes well-typed values with mistyped ones: extras is a text instead of an object,
  // video_complete_urls a text instead of a list, and ad_base_url a number instead of a text. Each
  // mistyped one ends up unset without rejecting the network.
  auto config = parse(R"({"ad_networks": [{"id": "n", "adapters": ["FakeFill"], "data": {"pubid": "p-1", "k": 1},
      "extras": "x", "ad": {"ad_html": "<b>"}, "allocation_id": 77, "imp_urls": ["i"], "clickurl": ["c"],
      "video_start_urls": ["v"], "video_complete_urls": "r", "html_template": "<t>", "ad_base_url": 3}]})");
  ASSERT_TRUE(config);
  const auto& network = *config->adNetworkConfigs()[0];
  EXPECT_EQ(*network.publisherID()->get<std::string>(), "p-1");
  EXPECT_FALSE(network.extras());
  EXPECT_TRUE(network.ad());
  // Stays a JSON number, unlike the network id, which is turned into text.
  EXPECT_EQ(*network.allocationID()->get<std::int64_t>(), 77);
  EXPECT_EQ(network.clickURLs()->size(), 1u);
  EXPECT_EQ(network.videoStartURLs()->size(), 1u);
  EXPECT_FALSE(network.rewardedUserURLs());
  EXPECT_EQ(network.nativeRenderedHTMLTemplate(), "<t>");
  EXPECT_FALSE(network.nativeRenderedAdBaseURL());
  EXPECT_EQ(network.description(), "networkID:n adapter:FakeFill data:p-1");
}

// Every ping list of a response is capped: each entry becomes a request per impression, click or
// no-fill, for every network of the response. What is left out is said once per list.
TEST(ConfigTest, PingTemplateListsAreCappedAndTheRestIsLoggedOnce) {
  testing::FakeAdapterScope adapters;
  brimvale::testing::CapturedLog console;
  DVAResetBoundLog();
  std::string many;
  // Every entry but the first is preceded by a comma, as JSON allows none at the end. The running
  // number in each address shows later which entries were kept.
  for (int i = 0; i < 5000; ++i) many += std::string(i ? "," : "") + "\"https://e.test/" + std::to_string(i) + "\"";
  auto config = parse(R"({"settings": {"imp_urls": [)" + many + R"(], "click_urls": [)" + many +
                      R"(], "nofill_urls": [)" + many + R"(]},
      "ad_networks": [{"id": "n", "adapters": ["FakeFill"], "imp_urls": [)" +
                      many + R"(], "clickurl": [)" + many +
                      R"(]}, {"id": "m", "adapters": ["FakeFill"], "imp_urls": [)" + many + R"(]}]})");
  ASSERT_TRUE(config);
  const auto cap = static_cast<std::size_t>(kDVAMMaximumPingTemplates);
  struct Row {
    const char* list;
    const std::optional<foundation::Array>& urls;
  };
  for (const Row& row : {Row{"settings imp_urls", config->impressionURLs()}, Row{"settings click_urls", config->clickURLs()},
                         Row{"settings nofill_urls", config->noFillURLs()},
                         Row{"network imp_urls", config->adNetworkConfigs()[0]->impressionURLs()},
                         Row{"network clickurl", config->adNetworkConfigs()[0]->clickURLs()},
                         Row{"second network imp_urls", config->adNetworkConfigs()[1]->impressionURLs()}}) {
    ASSERT_TRUE(row.urls) << row.list;
    EXPECT_EQ(row.urls->size(), cap) << row.list;
    EXPECT_EQ(*row.urls->front().get<std::string>(), "https://e.test/0") << row.list << ": the first ones are kept";
  }
  auto lines = publicLines(console);
  // Three lists use the key imp_urls, one in the settings and one in each network, yet its line
  // must appear once. The log is therefore limited by key, not by the place of the list, and each
  // line gives the size of a single list, 5000.
  for (const char* key : {"imp_urls", "click_urls", "nofill_urls", "clickurl"}) {
    const std::string line = "Kept " + std::to_string(cap) + " of 5000 \"" + key +
                             "\" ping templates of a mediation response: more are not allowed.";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
}

}  // namespace
}  // namespace brimvale::ads
