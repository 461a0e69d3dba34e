/*
 * Checks how ad type strings and option objects become a loader configuration, and what image
 * options add to a request. The fixture installs a lookup from ad type to native ad class, the
 * configuration tests go through initWithAdTypesOptions, and the captured log shows which options
 * were refused. That lookup is static state, so SetUp sets it and TearDown clears it. The last
 * test needs no lookup and works on option objects alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "ads/core/DVALog.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "support/Console.h"

namespace brimvale::ads {
namespace {

using Image = DVANativeAdImageAdLoaderOptions;

class AdLoaderConfigurationTest : public ::testing::Test {
protected:
  void SetUp() override {
    DVAAdLoaderConfiguration::setNativeAdClassLookup([](const std::string& adType) -> std::optional<DVANativeAdClass> {
      static const std::map<std::string, DVANativeAdClass> classes{{"1", "DVANativeArticleAd"},
                                                                   {"2", "DVANativeStoreAd"}};
      auto it = classes.find(adType);
      return it == classes.end() ? std::nullopt : std::optional(it->second);
    });
  }
  // The lookup outlives the fixture object; left in place, it would still resolve "1" and "2" for
  // tests that never installed it.
  void TearDown() override { DVAAdLoaderConfiguration::setNativeAdClassLookup(nullptr); }

  // Running an empty block synchronously on the logging queue lets messages queued earlier reach
  // the capture before its lines are read.
  std::vector<std::string> logged() {
    DVALoggingQueue().sync([] {});
    return console.lines();
  }

  brimvale::testing::CapturedLog console;
};

TEST_F(AdLoaderConfigurationTest, EveryAdTypeNeedsANativeAdClass) {
  struct Case {
    std::vector<std::string> adTypes;
    // nullopt means that no configuration is made at all.
    std::optional<std::set<DVANativeAdClass>> classes;
  } cases[] = {
      {{}, std::nullopt},
      {{"1"}, std::set<DVANativeAdClass>{"DVANativeArticleAd"}},
      {{"2", "1", "1"},
       std::set<DVANativeAdClass>{"DVANativeStoreAd", "DVANativeArticleAd"}},
      {{"1", "banner"}, std::nullopt},
      {{"banner", "1"}, std::nullopt},
  };
  // {"2", "1", "1"} collapses to two types and two classes, while one unknown type such as
  // "banner" rejects the whole list, whether it comes first or last.
  for (const auto& c : cases) {
    auto configuration = DVAAdLoaderConfiguration::initWithAdTypesOptions(c.adTypes, {});
    ASSERT_EQ(configuration.has_value(), c.classes.has_value()) << c.adTypes.size();
    if (!configuration) continue;
    EXPECT_EQ(configuration->adTypeClasses(), *c.classes);
    EXPECT_EQ(configuration->adTypes(), std::set<std::string>(c.adTypes.begin(), c.adTypes.end()));
    EXPECT_FALSE(configuration->options()) << "no options given";
  }

  // With the lookup gone, even "1", accepted above, gives no configuration, and none of these
  // refusals is logged.
  DVAAdLoaderConfiguration::setNativeAdClassLookup(nullptr);
  EXPECT_FALSE(DVAAdLoaderConfiguration::initWithAdTypesOptions({"1"}, {})) << "no native ads";
  EXPECT_TRUE(logged().empty());
}

TEST_F(AdLoaderConfigurationTest, KeepsACopyOfTheFirstOptionOfEachClass) {
  auto first = std::make_shared<Image>();
  first->setPreferredImageOrientation(Image::kLandscape);
  first->setShouldRequestMultipleImages(true);
  auto second = std::make_shared<Image>();
  second->setPreferredImageOrientation(Image::kPortrait);
  auto base = std::make_shared<DVAAdLoaderOptions>();

  // Options are walked in order and keyed by their dynamic class: first is kept, nullptr is
  // skipped, second is skipped because its class is taken, and base is kept beside its subclass.
  // That leaves two entries.
  auto configuration =
      DVAAdLoaderConfiguration::initWithAdTypesOptions({"1"}, {first, nullptr, second, base});
  ASSERT_TRUE(configuration);
  ASSERT_TRUE(configuration->options());
  const auto& options = *configuration->options();
  ASSERT_EQ(options.size(), 2u);
  ASSERT_TRUE(options.contains(std::type_index(typeid(DVAAdLoaderOptions))));
  auto kept = std::dynamic_pointer_cast<Image>(options.at(std::type_index(typeid(Image))));
  ASSERT_TRUE(kept);
  EXPECT_NE(kept, first) << "a copy";
  // Changing the original afterwards shows that the configuration holds its own state: kept must
  // still say landscape.
  first->setPreferredImageOrientation(0);
  EXPECT_EQ(kept->preferredImageOrientation(), Image::kLandscape);
  EXPECT_TRUE(kept->shouldRequestMultipleImages());

  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "<Deviri> Invalid ad loader option will be ignored ((null)).",
                          "<Deviri> Options already provided for DVANativeAdImageAdLoaderOptions. Ignoring option object (" +
                              second->description() + ").",
                      }));
  // The text after 0x varies from run to run, so just the prefix is fixed; rfind from position 0
  // can match at the start alone.
  EXPECT_EQ(second->description().rfind("<DVANativeAdImageAdLoaderOptions: 0x", 0), 0u) << second->description();

  // Only invalid options: the configuration is made, without options.
  auto withoutOptions = DVAAdLoaderConfiguration::initWithAdTypesOptions({"1"}, {nullptr});
  ASSERT_TRUE(withoutOptions);
  EXPECT_FALSE(withoutOptions->options());
}

TEST(NativeAdImageAdLoaderOptionsTest, OnlyTheOrientationBecomesARequestParameter) {
  const std::pair<long, std::optional<std::string>> cases[] = {
      {0, std::nullopt}, {1, "portrait"}, {2, "landscape"}, {3, std::nullopt}, {-1, std::nullopt}};
  for (const auto& [orientation, expected] : cases) {
    Image options;
    // Both flags are set in every case, so the comparison with a one-entry dictionary shows that
    // they stay out of the request.
    options.setDisableImageLoading(true);
    options.setShouldRequestMultipleImages(true);
    options.setPreferredImageOrientation(orientation);
    auto parameters = options.requestParameters();
    if (!expected) {
      EXPECT_FALSE(parameters) << orientation;
      continue;
    }
    ASSERT_TRUE(parameters) << orientation;
    EXPECT_EQ(*parameters, (foundation::Dictionary{{"native_image_orientation", *expected}})) << orientation;
  }

  Image original;
  original.setDisableImageLoading(true);
  original.setShouldRequestMultipleImages(true);
  original.setPreferredImageOrientation(2);
  // The cast succeeds only if copy() keeps the dynamic class.
  auto copy = std::dynamic_pointer_cast<Image>(original.copy());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->disableImageLoading());
  EXPECT_TRUE(copy->shouldRequestMultipleImages());
  EXPECT_EQ(copy->preferredImageOrientation(), 2);
  const Image fresh;
  EXPECT_FALSE(fresh.disableImageLoading() || fresh.shouldRequestMultipleImages() || fresh.preferredImageOrientation());
}

}  // namespace
}  // namespace brimvale::ads
