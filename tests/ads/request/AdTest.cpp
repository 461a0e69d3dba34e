/*
 * Builds ads from response dictionaries and checks what each key turns into, above all when a
 * value is missing, of the wrong type or unusable, which leaves a default instead of failing. JSON
 * text comes in through DVAAdDictionaryFromJSONString, which bounds its size and nesting before an
 * ad is made from the result. dictionaryRepresentation leads back the other way, and an ad rebuilt
 * from it must match the original. Banner ads add a reload interval, and a filled request is kept
 * as a copy.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVARequest.h"

namespace brimvale::ads {
namespace {

using foundation::Array;
using foundation::Dictionary;

TEST(AdTest, DefaultsOfANewAd) {
  DVAAd ad;
  // 30 is the sum of the portrait mask 6 and the landscape mask 24, so a new ad supports every
  // orientation.
  EXPECT_EQ(ad.supportedOrientations(), 30u);
  EXPECT_TRUE(ad.isScrollEnabled());
  EXPECT_FALSE(ad.isFluid());
  EXPECT_FALSE(ad.hasAdNetworkJavaScript());
  EXPECT_TRUE(ad.statistics());
  EXPECT_EQ(ad.responseType(), kDVAAdResponseTypeNone);
  // Flags are 0 here, whereas an ad made from an empty dictionary gets a custom 0 x 0 size with
  // flag 0x1.
  EXPECT_TRUE(DVAAdSizeEqualToSize(ad.size(), {{0, 0}, 0}));
}

TEST(AdTest, CreativeSourceFromTheDictionary) {
  struct Case {
    const char* name;
    Dictionary in;
    std::optional<std::string> html, baseURL, url;
  };
  // HTML counts only if it isn't empty and comes with a base URL; then ad_url is ignored. If
  // either is missing, HTML and base are both dropped and ad_url is used, provided that it is a
  // string holding a valid URL. ad_json is written out as the HTML, with sorted keys, when there
  // is no other HTML. A dictionary containing raw data can't be expressed as JSON and leaves the
  // ad without a source.
  const Case cases[] = {
      {"html with base", {{"ad_html", "<p>x</p>"}, {"ad_base_url", "https://a.test/"}, {"ad_url", "https://u.test/"}}, "<p>x</p>", "https://a.test/", std::nullopt},
      {"html without base", {{"ad_html", "<p>x</p>"}, {"ad_url", "https://u.test/"}}, std::nullopt, std::nullopt, "https://u.test/"},
      {"empty html", {{"ad_html", ""}, {"ad_base_url", "https://a.test/"}, {"ad_url", "https://u.test/"}}, std::nullopt, std::nullopt, "https://u.test/"},
      {"bad url", {{"ad_url", "not a url"}}, std::nullopt, std::nullopt, std::nullopt},
      {"url of wrong type", {{"ad_url", 5}}, std::nullopt, std::nullopt, std::nullopt},
      {"only json", {{"ad_json", Dictionary{{"b", 1}, {"a", "z"}}}}, R"({"a":"z","b":1})", std::nullopt, std::nullopt},
      {"json does not replace html",
       {{"ad_html", "<p>x</p>"}, {"ad_base_url", "https://a.test/"}, {"ad_json", Dictionary{{"a", 1}}}},
       "<p>x</p>",
       "https://a.test/",
       std::nullopt},
      {"json that cannot be written", {{"ad_json", Dictionary{{"d", foundation::Data{1}}}}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DVAAd ad(c.in);
    EXPECT_EQ(ad.adHTML(), c.html) << c.name;
    EXPECT_EQ(ad.adBaseURL(), c.baseURL) << c.name;
    EXPECT_EQ(ad.adURL(), c.url) << c.name;
  }
}

TEST(AdTest, SizeOrientationAndPassback) {
  EXPECT_TRUE(DVAAdSizeEqualToSize(DVAAd(Dictionary{}).size(), {{0, 0}, 0x1}));
  // The text goes through the same lookup as other sizes: "320x50" gives the named banner,
  // "300x60" a custom size.
  EXPECT_TRUE(DVAAdSizeEqualToSize(DVAAd(Dictionary{{"ad_size", "320x50"}}).size(), kDVAAdSizeBanner));
  EXPECT_TRUE(DVAAdSizeEqualToSize(DVAAd(Dictionary{{"ad_size", "300x60"}}).size(), {{300, 60}, 0x1}));

  // The words are matched case-sensitively, so "Landscape" falls back to 30. A number isn't read
  // as a mask either: 6 gives 30, not portrait.
  const std::pair<foundation::Value, std::uint64_t> orientations[] = {
      {"any", 30}, {"portrait", 6}, {"landscape", 24}, {"Landscape", 30}, {"", 30}, {6, 30}};
  for (const auto& [value, mask] : orientations) {
    EXPECT_EQ(DVAAd(Dictionary{{"orientation", value}}).supportedOrientations(), mask) << foundation::describe(value);
  }

  // The passback URL is kept only if ad_is_javascript is true or the number 1; the string "1"
  // doesn't count.
  const std::pair<Dictionary, std::optional<std::string>> passbacks[] = {
      {{{"ad_passback_url", "https://p.test/"}}, std::nullopt},
      {{{"ad_is_javascript", false}, {"ad_passback_url", "https://p.test/"}}, std::nullopt},
      {{{"ad_is_javascript", "1"}, {"ad_passback_url", "https://p.test/"}}, std::nullopt},
      {{{"ad_is_javascript", true}, {"ad_passback_url", "https://p.test/"}}, "https://p.test/"},
      {{{"ad_is_javascript", 1}, {"ad_passback_url", "https://p.test/"}}, "https://p.test/"},
  };
  for (const auto& [in, passback] : passbacks) {
    DVAAd ad(in);
    EXPECT_EQ(ad.adNetworkPassbackURL(), passback) << foundation::describe(in);
    EXPECT_EQ(ad.hasAdNetworkJavaScript(), passback.has_value());
  }
}

TEST(AdTest, TrackingURLsAndConfigurations) {
  Array many;
  // The index makes all 1000 URLs distinct, so the smaller set below comes from the limit and not
  // from merged duplicates.
  for (int i = 0; i < 1000; ++i) many.push_back("https://t.test/" + std::to_string(i));
  DVAAd ad(Dictionary{
      {"click_urls", Array{"https://c.test/1", "not a url", 7, "", "https://c.test/1", "https://c.test/2"}},
      {"impression_urls", many},
      {"manual_impression_urls", "https://m.test/"},  // not an array
      {"radivi_vazu", "nope"},
      {"swipe_to_viewcontroller", Dictionary{}},
      {"auto_protection_configuration", Dictionary{{"enabled", true}}},
      {"debug_dialog", "hello"},
  });
  // Six entries shrink to two: the malformed URL, the number and the empty string are dropped, and
  // the repeated URL is stored once.
  EXPECT_EQ(ad.clickURLs(), (std::set<std::string>{"https://c.test/1", "https://c.test/2"}));
  EXPECT_EQ(ad.impressionURLs().size(), kDVAAdMaxTrackingURLs);
  EXPECT_TRUE(ad.manualImpressionURLs().empty());
  // A string isn't accepted as a configuration, and an empty dictionary counts as none.
  EXPECT_FALSE(ad.radiviVazuConfigurations());
  EXPECT_FALSE(ad.swipeToViewControllerConfigurations());
  EXPECT_EQ(ad.autoClickProtection(), (Dictionary{{"enabled", true}}));
  EXPECT_EQ(ad.debugDialog(), "hello");

  // URLs added later pass the same filter, so "bad url" is left out.
  ad.addManualImpressionURLsFromArray({"https://m.test/a", "bad url"});
  EXPECT_EQ(ad.manualImpressionURLs(), std::set<std::string>{"https://m.test/a"});
  ad.removeAllImpressionURLs();
  EXPECT_TRUE(ad.impressionURLs().empty());
}

TEST(AdTest, TheDictionaryOfAnAdMakesTheSameAd) {
  using foundation::Array;
  using foundation::Dictionary;
  // Two cases are needed because an ad takes its creative from HTML with a base URL or from a URL,
  // not from both.
  const std::vector<Dictionary> cases = {
      {{"ad_html", "<p>x</p>"},
       {"ad_base_url", "https://ads.example.test/"},
       {"ad_size", "300x250"},
       {"orientation", "landscape"},
       {"debug_dialog", "debug"},
       {"radivi_vazu", Dictionary{{"r", 1}}},
       {"swipe_to_viewcontroller", Dictionary{{"a", "b"}}},
       {"auto_protection_configuration", Dictionary{{"c", 2}}},
       {"click_urls", Array{"https://t.example.test/c"}},
       {"impression_urls", Array{"https://t.example.test/i1", "https://t.example.test/i2"}},
       {"manual_impression_urls", Array{"https://t.example.test/m"}}},
      {{"ad_url", "https://ads.example.test/js"},
       {"ad_is_javascript", true},
       {"ad_passback_url", "https://ads.example.test/passback"},
       {"orientation", "portrait"}},
  };
  for (const auto& dictionary : cases) {
    DVAAd original(dictionary);
    DVAAd copy(original.dictionaryRepresentation());
    SCOPED_TRACE(original.adURL().value_or(original.adHTML().value_or("")));
    EXPECT_EQ(copy.adHTML(), original.adHTML());
    EXPECT_EQ(copy.adBaseURL(), original.adBaseURL());
    EXPECT_EQ(copy.adURL(), original.adURL());
    EXPECT_TRUE(DVAAdSizeEqualToSize(copy.size(), original.size()));
    EXPECT_EQ(copy.supportedOrientations(), original.supportedOrientations());
    // Guards the comparison above: with the default mask, an orientation lost on the way would
    // still compare equal.
    EXPECT_NE(copy.supportedOrientations(), kDVAOrientationMaskAll);
    EXPECT_EQ(copy.hasAdNetworkJavaScript(), original.hasAdNetworkJavaScript());
    EXPECT_EQ(copy.adNetworkPassbackURL(), original.adNetworkPassbackURL());
    EXPECT_EQ(copy.debugDialog(), original.debugDialog());
    EXPECT_EQ(copy.radiviVazuConfigurations(), original.radiviVazuConfigurations());
    EXPECT_EQ(copy.swipeToViewControllerConfigurations(), original.swipeToViewControllerConfigurations());
    EXPECT_EQ(copy.autoClickProtection(), original.autoClickProtection());
    EXPECT_EQ(copy.clickURLs(), original.clickURLs());
    EXPECT_EQ(copy.impressionURLs(), original.impressionURLs());
    EXPECT_EQ(copy.manualImpressionURLs(), original.manualImpressionURLs());
  }
}

TEST(AdTest, BannerRefreshRateOnlyFromANumber) {
  EXPECT_EQ(DVABannerAd(Dictionary{{"refresh_rate", 30}}).reloadInterval(), 30);
  EXPECT_EQ(DVABannerAd(Dictionary{{"refresh_rate", 12.5}}).reloadInterval(), 12.5);
  // A numeric string isn't converted and leaves the interval at 0; the plain DVAAd below ignores
  // the key altogether.
  EXPECT_EQ(DVABannerAd(Dictionary{{"refresh_rate", "30"}}).reloadInterval(), 0);
  EXPECT_EQ(DVAAd(Dictionary{{"refresh_rate", 30}}).reloadInterval(), 0);
}

TEST(AdTest, DictionaryFromJSONIsBounded) {
  auto d = DVAAdDictionaryFromJSONString(R"({"ad_url":"https://u.test/","click_urls":["https://c.test/"]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(DVAAd(*d).adURL(), "https://u.test/");

  // 40 nested arrays inside the object go beyond the permitted depth, although the text is short
  // and well formed.
  std::string deep = R"({"a":)" + std::string(40, '[') + std::string(40, ']') + "}";
  // Brackets within a string are text and must not count towards the depth, even 1000 of them.
  std::string shallowInString = R"({"a":")" + std::string(1000, '[') + R"("})";
  // The value alone already has the maximum length, so the surrounding JSON pushes the text over
  // the limit.
  std::string huge = R"({"ad_html":")" + std::string(kDVAAdDictionaryMaxBytes, 'x') + R"("})";
  // Nesting this deep could exhaust the stack of a recursive parser, so it has to be refused by
  // returning nothing.
  std::string veryDeep(200000, '[');
  EXPECT_FALSE(DVAAdDictionaryFromJSONString(deep));
  EXPECT_TRUE(DVAAdDictionaryFromJSONString(shallowInString));
  EXPECT_FALSE(DVAAdDictionaryFromJSONString(huge));
  EXPECT_FALSE(DVAAdDictionaryFromJSONString(veryDeep));
  // The root must be an object; an array is refused even though it is valid JSON.
  EXPECT_FALSE(DVAAdDictionaryFromJSONString("[1]"));
  EXPECT_FALSE(DVAAdDictionaryFromJSONString("{"));
}

TEST(AdTest, FilledRequestIsACopy) {
  VURRequest request;
  request.setPublisherProvidedID("p");
  DVAAd ad;
  ad.setFilledRequest(&request);
  // The request is changed only after it was handed over, so "p" can survive only in a copy; the
  // cast also shows that the copy keeps its VURRequest class.
  request.setPublisherProvidedID("changed");
  auto filled = std::dynamic_pointer_cast<const VURRequest>(ad.filledRequest());
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->publisherProvidedID(), "p");
}

}  // namespace
}  // namespace brimvale::ads
