// The native ad model and its three formats: the class lookups, what an ad object becomes, and
// the asset bookkeeping that answers every waiting caller once (images from a loopback host).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMConfig.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/native/DVANativeCustomTemplateAd.h"
#include "ads/native/DVANativeStoreAd.h"
#include "foundation/ValueJson.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "FakeNetworkAds.h"
#include "NativeTestSupport.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::LoopbackHttpServer;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using testing::Answer;

TEST(NativeAdModelTest, AdLoaderTypesAndResponseFormatsSelectTheirClasses) {
  EXPECT_EQ(DVANativeAdClassForAdLoaderAdType("1"), kDVANativeArticleAdClass);
  EXPECT_EQ(DVANativeAdClassForAdLoaderAdType("2"), kDVANativeStoreAdClass);
  EXPECT_EQ(DVANativeAdClassForAdLoaderAdType("3"), kDVANativeCustomTemplateAdClass);
  std::optional<DVAError> error;
  EXPECT_FALSE(DVANativeAdClassForAdLoaderAdType("9", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.deviri.ads");
  EXPECT_EQ(error->code, 12);
  EXPECT_EQ(error->localizedDescription, "Invalid ad format requested: \"9\".");

  error.reset();
  EXPECT_FALSE(DVANativeAdClassForAdConfiguration("banner", 1, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.deviri.ads.private");
  EXPECT_EQ(error->code, 3);
  EXPECT_EQ(error->localizedDescription, "Invalid ad format: \"banner\", 1.");

  struct Case {
    Value configuration;
    std::optional<DVANativeAdClass> adClass;
  };
  auto ads = [](Value ad) { return Value(Dictionary{{"ads", Array{std::move(ad)}}}); };
  const std::vector<Case> cases{
      {ads(Dictionary{{"type", "native"}, {"template_id", "2"}}), kDVANativeStoreAdClass},
      {ads(Dictionary{{"type", "native"}, {"template_id", std::int64_t{2}}}), kDVANativeStoreAdClass},
      {ads(Dictionary{{"type", "native"}, {"template_id", std::int64_t{1}}}), kDVANativeArticleAdClass},
      {ads(Dictionary{{"type", "native"}, {"template_id", "3"}}), kDVANativeCustomTemplateAdClass},
      {ads(Dictionary{{"type", "native"}, {"template_id", std::int64_t{4}}}), std::nullopt},
      {ads(Dictionary{{"type", "video"}, {"template_id", std::int64_t{1}}}), std::nullopt},
      {ads(Dictionary{{"template_id", std::int64_t{1}}}), std::nullopt},
      {ads("not an object"), std::nullopt},
      {Dictionary{{"ads", Dictionary{{"type", "native"}}}}, std::nullopt},
      {Dictionary{{"ads", Array{}}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(DVANativeAd::classFromAdConfigurationDictionary(*cases[i].configuration.get<Dictionary>()), cases[i].adClass);
  }
}

// The native-ads page runs with an ad view's powers: the ad host's setting may name it only as it
// may name its own address. A refused setting falls back to the ad host's page, logged once.
TEST(NativeAdModelTest, ThePagesAddressFollowsTheServiceUrlRule) {
  const std::string fallback = DVAAdServerBaseURL() + kDVANativeAdsPagePath;
  struct Case {
    std::string setting;
    bool used;
  };
  const std::vector<Case> cases{
      {"https://ads.example/native/page.html", true},
      {"http://127.0.0.1:8123/native.html", true},
      {"http://localhost:9/n.html", true},
      {"http://ads.example/native.html", false},
      {"https://user:secret@ads.example/n.html", false},
      {"https://ads.example/n.html?x=1", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    brimvale::testing::CapturedLog log;
    DVAFlagStore::standard().set("native_ad_support_url", Value(c.setting));
    EXPECT_EQ(DVANativeAd::supportHTMLURL(), c.used ? c.setting : fallback);
    EXPECT_EQ(DVANativeAd::supportHTMLURL(), c.used ? c.setting : fallback);
    DVALoggingQueue().sync([] {});
    int refusals = 0;
    for (const auto& line : log.lines()) {
      refusals += line.starts_with("<Deviri> Ignoring the native ads page URL setting: ");
      EXPECT_EQ(line.find("secret"), std::string::npos) << "user information is never repeated: " << line;
    }
    EXPECT_EQ(refusals, c.used || c.setting.empty() ? 0 : 1) << "one line for a refused setting";
  }
  DVAFlagStore::standard().remove("native_ad_support_url");
  EXPECT_EQ(DVANativeAd::supportHTMLURL(), fallback);
}

TEST(NativeAdFormatTest, EachFormatTakesItsKeysAndRefusesAnAdWithoutItsRequiredOnes) {
  EXPECT_FALSE(DVANativeArticleAd::initWithDictionaryOptions(Dictionary{{"headline", "h"}}, nullptr));
  EXPECT_FALSE(DVANativeArticleAd::initWithDictionaryOptions(Dictionary{{"body", "b"}}, nullptr));
  auto article = DVANativeArticleAd::initWithDictionaryOptions(
      Dictionary{{"headline", "h"},
                 {"body", "b"},
                 {"advertiser", "adv"},
                 {"call_to_action", std::int64_t{5}},
                 {"secondary_image", Dictionary{{"url", "https://ads.test/logo.png"}}},
                 {"tracking_urls_and_actions",
                  Dictionary{{"deviri_click_tracking_url", "https://ads.test/c"},
                             {"third_party_click_tracking_urls", Array{"https://t.test/1", "https://t.test/1"}},
                             {"impression_tracking_urls", Array{"https://ads.test/i"}},
                             {"click_actions", Array{Dictionary{{"url", "https://ads.test/land"}}}}}}},
      nullptr);
  ASSERT_TRUE(article);
  EXPECT_EQ(article->headline(), "h");
  EXPECT_EQ(article->advertiser(), "adv");
  EXPECT_FALSE(article->callToAction()) << "a wrong type leaves the default";
  ASSERT_TRUE(article->logo());
  ASSERT_TRUE(article->attribution()) << "every content ad has an attribution";
  EXPECT_EQ(article->adNetworkClassName(), kDVAMAdapterDeviriDaRazAds);
  EXPECT_EQ(article->deviriClickTrackingURLString(), "https://ads.test/c");
  EXPECT_EQ(article->thirdPartyClickTrackingURLs(), std::set<std::string>{"https://t.test/1"});
  EXPECT_EQ(article->clickActions().size(), 1u);
  EXPECT_EQ(article->clickActionTemplateID(), "1");
  EXPECT_EQ(article->requiredAssets(), (std::set<std::string>{"headline", "body", "attribution"}));

  Dictionary store{{"headline", "h"}, {"call_to_action", "Install"}};
  EXPECT_FALSE(DVANativeStoreAd::initWithDictionaryOptions(store, nullptr)) << "no icon";
  store["app_icon"] = Dictionary{{"require", true}};
  EXPECT_FALSE(DVANativeStoreAd::initWithDictionaryOptions(store, nullptr)) << "an icon without a URL";
  store["app_icon"] = Dictionary{{"url", "https://ads.test/icon.png"}};
  auto unrated = DVANativeStoreAd::initWithDictionaryOptions(store, nullptr);
  ASSERT_TRUE(unrated);
  EXPECT_EQ(unrated->starRating(), 0.0) << "no rating given: rated 0";
  EXPECT_EQ(unrated->requiredAssets(), (std::set<std::string>{"headline", "callToAction", "icon", "attribution"}));
  store["rating"] = 4.5;
  store["price"] = "Free";
  auto rated = DVANativeStoreAd::initWithDictionaryOptions(store, nullptr);
  EXPECT_EQ(rated->starRating(), 4.5);
  EXPECT_EQ(rated->price(), "Free");
  EXPECT_EQ(rated->clickActionTemplateID(), "2");

  EXPECT_FALSE(DVANativeCustomTemplateAd::initWithDictionaryOptions(
      Dictionary{{"custom_template_id", Array{"1"}}}, nullptr));
  EXPECT_FALSE(DVANativeCustomTemplateAd::initWithDictionaryOptions(Dictionary{}, nullptr));
  auto custom = DVANativeCustomTemplateAd::initWithDictionaryOptions(
      Dictionary{{"custom_template_id", std::int64_t{10104090}},
                 {"custom_assets",
                  Array{Dictionary{{"name", "Price"}, {"type", "string"}, {"string_value", std::int64_t{3}}},
                        Dictionary{{"name", "caption"}, {"type", "string"}, {"string_value", "Hello"}},
                        Dictionary{{"name", "Hero"}, {"type", "image"}, {"image_value", Dictionary{{"url", "https://ads.test/h.png"}}}},
                        Dictionary{{"name", "badge"}, {"type", "image"}, {"image_value", Dictionary{{"url", "https://ads.test/b.png"}, {"require", false}}}},
                        Dictionary{{"name", "broken"}, {"type", "image"}, {"image_value", Dictionary{}}},
                        Dictionary{{"name", ""}, {"type", "string"}},
                        Dictionary{{"name", "video"}, {"type", "video"}},
                        "not an asset"}}},
      nullptr);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->templateID(), "10104090");
  EXPECT_EQ(custom->availableAssetKeys(), (std::vector<std::string>{"caption", "Price"}));
  EXPECT_FALSE(custom->stringForKey("Price")) << "a numeric string value counts as none";
  EXPECT_EQ(custom->stringForKey("caption"), "Hello");
  EXPECT_EQ(custom->requiredAssets(), std::set<std::string>{"Hero"});
  EXPECT_EQ(custom->clickActionTemplateID(), "3");

  // Only a template that the request asked for is acceptable.
  Dictionary asked{{"format", std::int64_t{3}}, {"custom_template_ids", Array{"1", "10104090"}}};
  Dictionary other{{"format", std::int64_t{3}}, {"custom_template_ids", Array{"1"}}};
  EXPECT_TRUE(custom->hasValidConfigurationForRequestParameters(&asked));
  EXPECT_FALSE(custom->hasValidConfigurationForRequestParameters(&other));
  EXPECT_FALSE(custom->hasValidConfigurationForRequestParameters(nullptr));
  EXPECT_TRUE(article->hasValidConfigurationForRequestParameters(nullptr));
}

LoopbackHttpServer::Reply png(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return {200, "image/png", testing::pngBytes(), delay, {}};
}

class NativeAdAssetsTest : public ::testing::Test {
protected:
  std::string url(const std::string& path) { return host.baseURL() + path; }
  LoopbackHttpServer host;
};

TEST_F(NativeAdAssetsTest, AnAdWithNothingToLoadCompletesOnTheNextTurnAndALateCallerIsAnsweredWithoutReloading) {
  auto ad = DVANativeArticleAd::initWithDictionaryOptions(Dictionary{{"headline", "h"}, {"body", "b"}}, nullptr);
  Answer first;
  ad->loadAssetsWithCompletionHandler(first.handler());
  EXPECT_FALSE(first.answered) << "never within the call";
  ASSERT_TRUE(first.wait());
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(ad->images().empty());

  Answer late;
  ad->loadAssetsWithCompletionHandler(late.handler());
  ASSERT_TRUE(late.wait());
  EXPECT_FALSE(late.error);
  EXPECT_EQ(first.calls, 1);
}

TEST_F(NativeAdAssetsTest, TwoCallersAreAnsweredOnceInCallOrderAndImagesJoinInTheOrderTheyLoaded) {
  // The slow picture's answer waits until the fast one has joined the ad.
  auto held = png();
  held.held = true;
  host.on("/slow.png", held);
  host.on("/fast.png", png());
  host.on("/logo.png", png());
  DVANativeAdImageAdLoaderOptions several;
  several.setShouldRequestMultipleImages(true);
  DVANativeAd::Options options{{typeid(DVANativeAdImageAdLoaderOptions), several.copy()}};
  auto ad = DVANativeArticleAd::initWithDictionaryOptions(
      Dictionary{{"headline", "h"},
                 {"body", "b"},
                 {"images", Array{Dictionary{{"url", url("/slow.png")}}, Dictionary{{"url", url("/fast.png")}},
                                  Dictionary{{"url", url("/missing.png")}}}},
                 {"secondary_image", Dictionary{{"url", url("/logo.png")}}}},
      &options);
  std::vector<int> order;
  int answers = 0;
  std::optional<DVAError> seen[2];
  for (int i = 0; i < 2; ++i) {
    ad->loadAssetsWithCompletionHandler([&, i](const std::optional<DVAError>& e) {
      order.push_back(i);
      seen[i] = e;
      ++answers;
    });
  }
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !ad->images().empty(); }, std::chrono::seconds(20)));
  host.release("/slow.png");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return answers == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_FALSE(seen[0]) << "a failing image is not fatal";
  EXPECT_FALSE(seen[1]);
  ASSERT_EQ(ad->images().size(), 2u);
  EXPECT_EQ(ad->images()[0]->imageURL(), url("/fast.png"));
  EXPECT_EQ(ad->images()[1]->imageURL(), url("/slow.png"));
  EXPECT_TRUE(ad->logo()->image());
  EXPECT_EQ(host.requests().size(), 4u) << "the loads started once";
}

TEST_F(NativeAdAssetsTest, ImageLoadingOffMakesEveryImageAvailableAtOnceWithoutABitmap) {
  DVANativeAdImageAdLoaderOptions off;
  off.setDisableImageLoading(true);
  off.setShouldRequestMultipleImages(true);
  DVANativeAd::Options options{{typeid(DVANativeAdImageAdLoaderOptions), off.copy()}};
  auto ad = DVANativeStoreAd::initWithDictionaryOptions(
      Dictionary{{"headline", "h"},
                 {"call_to_action", "Get"},
                 {"app_icon", Dictionary{{"url", url("/icon.png")}}},
                 {"images", Array{Dictionary{{"url", url("/1.png")}}, Dictionary{{"url", url("/2.png")}}}}},
      &options);
  Answer answer;
  ad->loadAssetsWithCompletionHandler(answer.handler());
  ASSERT_EQ(ad->images().size(), 2u);
  for (const auto& image : ad->images()) EXPECT_FALSE(image->image());
  ASSERT_TRUE(answer.wait());
  EXPECT_FALSE(answer.error);
  EXPECT_TRUE(host.requests().empty());
}

// A required asset that fails ends the load with code 11 for every caller, later ones included.
TEST_F(NativeAdAssetsTest, ARequiredAssetThatFailsEndsTheLoadWithCodeElevenForEveryCaller) {
  host.on("/ok.png", png());
  struct Case {
    std::string name;
    std::function<std::shared_ptr<DVANativeAd>()> make;
  };
  const std::vector<Case> cases{
      {"app icon", [&] {
         return DVANativeStoreAd::initWithDictionaryOptions(
             Dictionary{{"headline", "h"}, {"call_to_action", "Get"}, {"app_icon", Dictionary{{"url", url("/gone.png")}}}},
             nullptr);
       }},
      {"attribution icon", [&] {
         return DVANativeArticleAd::initWithDictionaryOptions(
             Dictionary{{"headline", "h"},
                        {"body", "b"},
                        {"attribution", Dictionary{{"images", Array{Dictionary{{"url", url("/ok.png")}},
                                                                    Dictionary{{"url", url("/gone.png")}}}}}}},
             nullptr);
       }},
      {"required custom image", [&] {
         return DVANativeCustomTemplateAd::initWithDictionaryOptions(
             Dictionary{{"custom_template_id", "7"},
                        {"custom_assets", Array{Dictionary{{"name", "hero"}, {"type", "image"}, {"image_value", Dictionary{{"url", url("/gone.png")}}}}}}},
             nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ad = c.make();
    ASSERT_TRUE(ad);
    Answer answer;
    ad->loadAssetsWithCompletionHandler(answer.handler());
    ASSERT_TRUE(answer.wait());
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain, "com.deviri.ads.private");
    EXPECT_EQ(answer.error->code, 11);
    EXPECT_EQ(answer.error->localizedDescription, "Failed to load a required asset.");
    Answer late;
    ad->loadAssetsWithCompletionHandler(late.handler());
    ASSERT_TRUE(late.wait()) << "a caller after the failure is answered, not left waiting";
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->code, 11);
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(answer.calls, 1);
  }
}

TEST_F(NativeAdAssetsTest, CustomTemplateImagesBecomeAvailableUnderTheirNamesWhenLoaded) {
  host.on("/hero.png", png());
  auto ad = DVANativeCustomTemplateAd::initWithDictionaryOptions(
      Dictionary{{"custom_template_id", "7"},
                 {"custom_assets",
                  Array{Dictionary{{"name", "hero"}, {"type", "image"}, {"image_value", Dictionary{{"url", url("/hero.png")}}}},
                        Dictionary{{"name", "extra"}, {"type", "image"}, {"image_value", Dictionary{{"url", url("/gone.png")}, {"require", false}}}},
                        Dictionary{{"name", "title"}, {"type", "string"}, {"string_value", "T"}}}}},
      nullptr);
  Answer answer;
  ad->loadAssetsWithCompletionHandler(answer.handler());
  ASSERT_TRUE(answer.wait());
  EXPECT_FALSE(answer.error) << "an optional image may fail";
  EXPECT_EQ(ad->availableAssetKeys(), (std::vector<std::string>{"hero", "title"}));
  ASSERT_TRUE(ad->imageForKey("hero"));
  EXPECT_TRUE(ad->imageForKey("hero")->image());
  EXPECT_FALSE(ad->imageForKey("extra"));
}

// Template images count against the images cap of a native ad: optional ones beyond it are left
// out, a required one beyond it fails the ad as a required image that failed to load, with nothing
// fetched.
TEST_F(NativeAdAssetsTest, CustomTemplateImagesAreCappedLikeTheOtherFormats) {
  struct Case {
    const char* name;
    bool requiredBeyondTheCap;
  };
  for (const Case c : {Case{"only optional images beyond the cap", false}, Case{"required images beyond the cap", true}}) {
    SCOPED_TRACE(c.name);
    const auto before = host.requests().size();
    std::string assets;
    for (int i = 0; i < 40; ++i) {
      const bool required = i % 2 == 0 && (i < kDVANativeAdMaximumImagesPerAd || c.requiredBeyondTheCap);
      assets += std::string(i ? "," : "") + R"({"name": "img)" + std::to_string(i) + R"(", "type": "image", "image_value": {"url": ")" +
                url("/i.png") + R"(", "require": )" + (required ? "true" : "false") + "}}";
    }
    auto object = foundation::valueFromJsonText(R"({"custom_template_id": "7", "custom_assets": [)" + assets + "]}");
    ASSERT_TRUE(object && object->get<Dictionary>());
    auto ad = DVANativeCustomTemplateAd::initWithDictionaryOptions(*object->get<Dictionary>(), nullptr);
    ASSERT_TRUE(ad);
    std::size_t images = 0;
    for (int i = 0; i < 40; ++i) images += ad->imageForKey("img" + std::to_string(i)) != nullptr;
    EXPECT_EQ(images, 0u) << "none loaded yet";
    host.on("/i.png", png());
    Answer answer;
    ad->loadAssetsWithCompletionHandler(answer.handler());
    ASSERT_TRUE(answer.wait());
    if (c.requiredBeyondTheCap) {
      ASSERT_TRUE(answer.error);
      EXPECT_EQ(answer.error->code, 11);
      EXPECT_EQ(answer.error->localizedDescription, "Failed to load a required asset.");
      EXPECT_TRUE(ad->availableAssetKeys().empty());
      dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(50));
      EXPECT_EQ(host.requests().size(), before) << "nothing is fetched for an ad that cannot be shown";
    } else {
      EXPECT_FALSE(answer.error);
      EXPECT_EQ(ad->availableAssetKeys().size(), static_cast<std::size_t>(kDVANativeAdMaximumImagesPerAd));
      EXPECT_EQ(host.requests().size() - before, static_cast<std::size_t>(kDVANativeAdMaximumImagesPerAd));
    }
  }
}

// However the loads go, the callers hear within the asset-load time-out, with the ad's failure,
// which says whether a required asset or only optional ones were still loading.
TEST_F(NativeAdAssetsTest, AssetLoadsThatDoNotEndInTimeFailTheAd) {
  host.on("/never.png", {200, "image/png", "", std::chrono::milliseconds(30000), {}});
  host.on("/ok.png", png());
  struct Case {
    const char* name;
    std::function<std::shared_ptr<DVANativeAd>()> make;
    const char* message;
  };
  const std::vector<Case> cases{
      {"a required asset", [&] {
         return DVANativeStoreAd::initWithDictionaryOptions(
             Dictionary{{"headline", "h"}, {"call_to_action", "Get"}, {"app_icon", Dictionary{{"url", url("/never.png")}}}},
             nullptr);
       },
       "Failed to load a required asset."},
      {"only an optional asset", [&] {
         return DVANativeCustomTemplateAd::initWithDictionaryOptions(
             Dictionary{{"custom_template_id", "7"},
                        {"custom_assets",
                         Array{Dictionary{{"name", "hero"}, {"type", "image"}, {"image_value", Dictionary{{"url", url("/ok.png")}}}},
                               Dictionary{{"name", "extra"}, {"type", "image"}, {"image_value", Dictionary{{"url", url("/never.png")}, {"require", false}}}}}}},
             nullptr);
       },
       "An optional asset did not load in time."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough for a picture that does come to be decoded (in its decoder process, on a busy
    // machine), far shorter than the one that never ends.
    DVANativeAd::setAssetLoadTimeout(3);
    auto ad = c.make();
    ASSERT_TRUE(ad);
    Answer answer;
    ad->loadAssetsWithCompletionHandler(answer.handler());
    const bool answered = answer.wait();
    DVANativeAd::setAssetLoadTimeout(0);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, 11);
    EXPECT_EQ(answer.error->localizedDescription, c.message);
  }
}

TEST_F(NativeAdAssetsTest, AnImpressionIsPingedOnce) {
  auto ad = DVANativeArticleAd::initWithDictionaryOptions(
      Dictionary{{"headline", "h"},
                 {"body", "b"},
                 {"tracking_urls_and_actions", Dictionary{{"impression_tracking_urls", Array{url("/imp?a=1"), url("/imp?a=2")}}}}},
      nullptr);
  EXPECT_FALSE(ad->hasRecordedImpression());
  ad->recordImpression();
  ad->recordImpression();
  EXPECT_TRUE(ad->hasRecordedImpression());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return host.requests().size() >= 2; }, std::chrono::seconds(10)));
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(host.requests().size(), 2u);
}

// ---- a network's native ad ----

// Hears screen events; touched on the main thread only.
struct MainThreadScreenEvents : DVANativeAdDelegate {
  int presents = 0;
  bool allOnMain = true;
  void nativeAdWillPresentScreen(DVANativeAd&) override {
    allOnMain = allOnMain && dispatch::isMainThread();
    ++presents;
  }
};

// Networks post from threads of their own, also while the ad goes away.
TEST(MediatedNativeAdTest, EventsFromNetworkThreadsArriveOnTheMainThreadAndStopWithTheAd) {
  auto network = std::make_shared<testing::FakeNetworkArticleAd>();
  auto wrapper = std::make_shared<DVAMediatedNativeAd>();
  wrapper->ad = network;
  wrapper->adapterHandlesUserClicks = true;
  int clicks = 0;
  wrapper->addClickHandler([&] {
    EXPECT_TRUE(dispatch::isMainThread());
    ++clicks;
  });
  auto ad = DVANativeArticleAd::initWithMediatedNativeAdOptions(wrapper, nullptr);
  ASSERT_TRUE(ad);
  auto events = std::make_shared<MainThreadScreenEvents>();
  ad->setDelegate(events);

  constexpr int kPerThread = 50;
  auto post = [network] {
    for (int i = 0; i < kPerThread; ++i) {
      DVAMediatedNativeAdNotificationSource::mediatedNativeAdWillPresentScreen(*network);
      DVAMediatedNativeAdNotificationSource::mediatedNativeAdDidRecordClick(*network);
    }
  };
  std::thread a(post), b(post);
  a.join();
  b.join();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return events->presents == 2 * kPerThread && clicks == 2 * kPerThread; },
                                     std::chrono::seconds(5)));
  EXPECT_TRUE(events->allOnMain);

  std::atomic<bool> stop{false};
  std::thread late([network, &stop] {
    while (!stop) DVAMediatedNativeAdNotificationSource::mediatedNativeAdWillPresentScreen(*network);
  });
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(20));
  ad.reset();
  stop = true;
  late.join();
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(20));
  const int heard = events->presents;
  DVAMediatedNativeAdNotificationSource::mediatedNativeAdWillPresentScreen(*network);
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(events->presents, heard) << "the ad that went stopped listening";
}

TEST(MediatedNativeAdTest, ANetworksAdWithoutItsRequiredAssetsMakesNoAd) {
  auto article = std::make_shared<testing::FakeNetworkArticleAd>();
  article->body_.reset();
  auto store = std::make_shared<testing::FakeNetworkStoreAd>();
  store->icon_.reset();
  auto wrap = [](std::shared_ptr<DVAMediatedNativeAdContent> ad) {
    auto wrapper = std::make_shared<DVAMediatedNativeAd>();
    wrapper->ad = std::move(ad);
    return wrapper;
  };
  EXPECT_FALSE(DVANativeArticleAd::initWithMediatedNativeAdOptions(wrap(article), nullptr));
  EXPECT_FALSE(DVANativeStoreAd::initWithMediatedNativeAdOptions(wrap(store), nullptr));
  EXPECT_FALSE(DVANativeStoreAd::initWithMediatedNativeAdOptions(wrap(std::make_shared<testing::FakeNetworkArticleAd>()), nullptr))
      << "a content ad is no app-install ad";
  EXPECT_FALSE(DVANativeAd::classFromMediatedNativeAd(*wrap(std::make_shared<DVAMediatedNativeAdContent>())));
}

// What the native rendered connector writes into its template from a network's ad.
TEST(MediatedNativeAdTest, TheRenderedConnectorWritesTheAssetsOfTheNetworksFormat) {
  std::optional<DVARequestError> error;
  auto config = DVAMConfig::initWithAppKeyConfigDictError(
      "key", Dictionary{{"ad_networks", Array{Dictionary{{"id", "r"}, {"template_ids", Array{Value("2")}}}}}}, &error);
  ASSERT_TRUE(config);
  DVAMAdNetworkConnectorNativeRenderedAd connector(config, config->adNetworkConfigs().at(0));
  auto assetsOf = [&](const DVAMediatedNativeAdContent& ad) -> std::optional<Dictionary> {
    auto json = connector.assetsFromMediatedNativeAd(ad);
    if (!json) return std::nullopt;
    auto parsed = foundation::valueFromJsonText(*json);
    const Dictionary* object = parsed ? parsed->get<Dictionary>() : nullptr;
    EXPECT_TRUE(object) << *json;
    return object ? std::optional<Dictionary>(*object) : std::nullopt;
  };

  auto store = std::make_shared<testing::FakeNetworkStoreAd>();
  store->icon_ = DVANativeAdImage::initWithURLScale("https://net.test/icon.png", 1);
  store->images_.push_back(DVANativeAdImage::initWithImage(uikit::Image::transparentImage({2, 2}, 1)));
  auto written = assetsOf(*store);
  ASSERT_TRUE(written);
  const Dictionary& assets = *written->at("assets").get<Dictionary>();
  EXPECT_EQ(written->at("template_id"), Value(Array{Value("2")}));
  EXPECT_EQ(assets.at("icon"), Value("https://net.test/icon.png"));
  EXPECT_EQ(assets.at("store"), Value("Store"));
  EXPECT_EQ(assets.at("price"), Value("Free"));
  EXPECT_TRUE(assets.count("star_rating"));
  EXPECT_EQ(assets.at("images"), Value(Array{Value("https://net.test/1.png")})) << "images without a URL are left out";
  EXPECT_EQ(assets.at("extras"), Value(Dictionary{{"network_extra", "x"}}));
  EXPECT_EQ(assets.at("call_to_action"), Value("Open"));

  // An ad of both formats is written as a content ad.
  auto both = std::make_shared<testing::FakeNetworkBothAd>();
  auto bothWritten = assetsOf(*both);
  ASSERT_TRUE(bothWritten);
  EXPECT_EQ(bothWritten->at("assets").get<Dictionary>()->at("advertiser"), Value("Network Co"));
  EXPECT_FALSE(bothWritten->at("assets").get<Dictionary>()->count("store"));

  // An app-install ad without icon URL, rating, store and price gives nothing to render, and so
  // does an object of neither format.
  auto bare = std::make_shared<testing::FakeNetworkStoreAd>();
  bare->starRating_.reset();
  bare->store_.reset();
  bare->price_.reset();
  EXPECT_FALSE(connector.assetsFromMediatedNativeAd(*bare)) << "its icon is a bitmap without a URL";
  EXPECT_FALSE(connector.assetsFromMediatedNativeAd(DVAMediatedNativeAdContent()));
}

}  // namespace
}  // namespace brimvale::ads
