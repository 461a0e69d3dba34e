// The first-party adapter: what it sets up on our own banner, interstitial, rewarded ad and native
// ad loader, the request it makes from the connector, and its callback translation tables.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "ads/adapters/FakeConnector.h"
#include "ads/adapters/SlotWorld.h"
#include "ads/mediation/adapters/DVAMAdapterDeviriDaRazAds.h"
#include "ads/mediation/adapters/DVAMAdapterSupport.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/native/DVANativeStoreAd.h"
#include "ads/request/DVABannerAdViewDelegate.h"

namespace brimvale::ads {
namespace {

using testing::FakeConnector;

class FirstPartyAdapterTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    connector->controller = root;
    // The fake connector's default is off. Turning it on lets the tests see that the adapter
    // passes the setting to the openers of the ads it makes.
    connector->autoClickProtection = true;
    adapter = DVAMAdapterDeviriDaRazAds::initWithDVAMAdNetworkConnector(connector, world.environment);
  }
  // Declared first so that it is destroyed last, after the adapter that was built with its
  // environment.
  testing::SlotWorld world;
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<DVAMAdapterDeviriDaRazAds> adapter;
};

TEST_F(FirstPartyAdapterTest, TheBannerIsOursToLoadForThePublisherAndNeverReloadsItself) {
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  auto banner = adapter->bannerView();
  ASSERT_NE(banner, nullptr);
  // "unit-7" is the publisher ID the fake connector gives unless a test changes it, so the ad unit
  // comes from there.
  EXPECT_EQ(banner->adUnitID(), "unit-7");
  EXPECT_FALSE(banner->slot().reloadable());
  // The delegate is compared as its own base type, because that base may lie at a different
  // address from the adapter object as a whole.
  EXPECT_EQ(banner->delegate().get(), static_cast<DVABannerViewDelegate*>(adapter.get()));
  EXPECT_TRUE(banner->slot().adViewDelegate()->opener()->autoClickProtectionEnabled());
  // No main loop has run yet, so this shows only that a request is under way, not that it
  // succeeds.
  EXPECT_NE(banner->slot().loadingRequest(), nullptr) << "the load has started";

  adapter->getInterstitial();
  auto interstitial = adapter->interstitial();
  ASSERT_NE(interstitial, nullptr);
  EXPECT_EQ(interstitial->adUnitID(), "unit-7");
  // The interstitial's slot is a pointer, unlike the banner's, and has to be checked before it is
  // used on the next line.
  ASSERT_NE(interstitial->slot(), nullptr);
  EXPECT_TRUE(interstitial->slot()->adViewDelegate()->opener()->autoClickProtectionEnabled());

  // A second banner replaces the first, which no longer reports here.
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  // The local pointer keeps the first banner alive after the adapter has dropped it, which is what
  // makes its cleared delegate visible.
  EXPECT_NE(adapter->bannerView(), banner);
  EXPECT_EQ(banner->delegate(), nullptr);

  // Detaching clears the delegates of both the current banner and the interstitial, but the
  // objects stay.
  adapter->stopBeingDelegate();
  EXPECT_EQ(adapter->bannerView()->delegate(), nullptr);
  EXPECT_EQ(interstitial->delegate(), nullptr);
  EXPECT_EQ(adapter->handlesUserClicks(), false);
  // Changing the size still works after detaching, since it goes to the banner the adapter still
  // holds.
  EXPECT_TRUE(adapter->changeAdSizeTo(kDVAAdSizeMediumRectangle));
  EXPECT_TRUE(DVAAdSizeEqualToSize(adapter->bannerView()->adSize(), kDVAAdSizeMediumRectangle));
}

// The publisher's controller is lent, never kept: once the publisher lets it go, neither the
// hidden banner nor the ad loader can present from it.
TEST_F(FirstPartyAdapterTest, ThePresentingControllerIsHeldWeakly) {
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  // The native request is refused unless the connector passes for a native one, so the class is
  // switched between the two requests.
  connector->connectorClass = kDVAMAdNetworkConnectorNativeAd;
  adapter->getNativeAdWithAdTypesOptions({"1"}, {});
  ASSERT_NE(adapter->bannerView(), nullptr);
  ASSERT_NE(adapter->adLoader(), nullptr);
  EXPECT_EQ(adapter->bannerView()->rootViewController(), root.get());
  EXPECT_EQ(adapter->adLoader()->rootViewController(), root.get());
  // The weak pointer is taken before the reset so it can tell whether the controller really died.
  // The fixture's root is the only strong reference the test holds and the connector's is weak, so
  // a controller still alive would mean that the adapter or one of its ads owns it.
  std::weak_ptr<uikit::ViewController> lent = root;
  root.reset();
  EXPECT_TRUE(lent.expired()) << "nothing of the adapter keeps the controller alive";
  // With the controller gone, both ads answer null and not a stale pointer.
  EXPECT_EQ(adapter->bannerView()->rootViewController(), nullptr);
  EXPECT_EQ(adapter->adLoader()->rootViewController(), nullptr);
}

TEST_F(FirstPartyAdapterTest, CallbacksTranslateIntoConnectorMessages) {
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  adapter->getInterstitial();
  // The references stay valid through the table because the adapter holds both ads and no row
  // makes a new request.
  auto& banner = *adapter->bannerView();
  auto& interstitial = *adapter->interstitial();
  auto noFill = DVARequestError::errorWithCode(kDVAErrorNoFill);
  // The text is taken from the error itself, so the test pins the domain and the code 1 but not
  // the wording.
  const std::string noFillLine = "fail com.deviri.ads 1 " + noFill.localizedDescription().value_or("");

  struct Row {
    std::function<void()> callback;
    std::vector<std::string> messages;
  };
  // The banner and interstitial rows differ on purpose. A banner opening a screen or leaving the
  // application is reported as a click first, while an interstitial has a click callback of its
  // own, so its present and leave rows carry no "click".
  const std::vector<Row> table = {
      {[&] { adapter->adViewDidReceiveAd(banner); }, {"view"}},
      {[&] { adapter->adViewDidFailToReceiveAdWithError(banner, noFill); }, {noFillLine}},
      {[&] { adapter->adViewWillPresentScreen(banner); }, {"click", "willPresentModal"}},
      {[&] { adapter->adViewWillDismissScreen(banner); }, {"willDismissModal"}},
      {[&] { adapter->adViewDidDismissScreen(banner); }, {"didDismissModal"}},
      {[&] { adapter->adViewWillLeaveApplication(banner); }, {"click", "leave"}},
      {[&] { adapter->interstitialDidReceiveAd(interstitial); }, {"interstitial"}},
      {[&] { adapter->interstitialDidFailToReceiveAdWithError(interstitial, noFill); }, {noFillLine}},
      {[&] { adapter->interstitialWillPresentScreen(interstitial); }, {"willPresentInterstitial"}},
      {[&] { adapter->interstitialWillDismissScreen(interstitial); }, {"willDismissInterstitial"}},
      {[&] { adapter->interstitialDidDismissScreen(interstitial); }, {"didDismissInterstitial"}},
      {[&] { adapter->interstitialWillLeaveApplication(interstitial); }, {"leave"}},
      {[&] { adapter->interstitialDidReceiveAdClick(interstitial); }, {"click"}},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    table[i].callback();
    // take() empties the log after each row, so a stray message fails the row that caused it.
    EXPECT_EQ(connector->take(), table[i].messages);
  }
  // What the connector receives as the view is the adapter's banner itself.
  EXPECT_EQ(connector->receivedView, adapter->bannerView());
}

TEST_F(FirstPartyAdapterTest, ANativeRequestRunsOurAdLoaderAndItsAdsGoToTheNativeConnectorOnly) {
  connector->connectorClass = kDVAMAdNetworkConnectorNativeAd;
  // The type strings "1" and "2" together turn into the article and store classes, as the
  // configuration below shows.
  EXPECT_TRUE(adapter->getNativeAdWithAdTypesOptions({"1", "2"}, {}));
  auto loader = adapter->adLoader();
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->adUnitID(), "unit-7");
  EXPECT_EQ(loader->rootViewController(), root.get());
  EXPECT_EQ(loader->delegate().get(), static_cast<DVAAdLoaderDelegate*>(adapter.get()));
  ASSERT_TRUE(loader->adLoaderConfiguration());
  EXPECT_EQ(loader->adLoaderConfiguration()->adTypeClasses(),
            (std::set<std::string>{kDVANativeArticleAdClass, kDVANativeStoreAdClass}));
  // The request exists as soon as the call returns, with the native response type and without any
  // message to the connector yet.
  ASSERT_NE(loader->slot()->loadingRequest(), nullptr) << "the load has started";
  EXPECT_EQ(loader->slot()->loadingRequest()->responseType(), kDVAAdResponseTypeNative);
  EXPECT_TRUE(connector->take().empty());

  auto article = DVANativeArticleAd::initWithDictionaryOptions({{"headline", "H"}, {"body", "B"}}, nullptr);
  auto store = DVANativeStoreAd::initWithDictionaryOptions(
      {{"headline", "H"}, {"call_to_action", "Get"}, {"app_icon", foundation::Dictionary{{"url", "http://127.0.0.1:9/i.png"}}}},
      nullptr);
  // Both factories can return null, and a null ad would make the rows below pass or fail for the
  // wrong reason.
  ASSERT_TRUE(article && store);
  auto noFill = DVARequestError::errorWithCode(kDVAErrorNoFill);
  const std::string noFillLine = "fail com.deviri.ads 1 " + noFill.localizedDescription().value_or("");
  const std::string wrongConnector = "fail com.deviri.ads 11 Invalid connector used for handling native ad.";

  struct Row {
    std::string connectorClass;
    std::function<void()> callback;
    std::vector<std::string> messages;
    // The object the connector should end up with; null means that no native ad may reach it.
    std::shared_ptr<DVAMediatedNativeAdContent> delivered;
  };
  // The last three rows all deliver nothing but for different reasons: the first passes on the
  // loader's own error, while the other two turn a good ad into a code 11 failure because of the
  // connector's class.
  const std::vector<Row> table = {
      {kDVAMAdNetworkConnectorNativeAd, [&] { adapter->adLoaderDidReceiveNativeArticleAd(*loader, article); }, {"native"}, article},
      {kDVAMAdNetworkConnectorNativeAd, [&] { adapter->adLoaderDidReceiveNativeStoreAd(*loader, store); }, {"native"}, store},
      {kDVAMAdNetworkConnectorNativeAd, [&] { adapter->adLoaderDidFailToReceiveAdWithError(*loader, noFill); }, {noFillLine}, nullptr},
      // Another connector never gets a native ad: the ad becomes the adapter's own failure.
      {kDVAMAdNetworkConnectorNativeRenderedAd, [&] { adapter->adLoaderDidReceiveNativeArticleAd(*loader, article); }, {wrongConnector}, nullptr},
      {kDVAMAdNetworkConnectorBanner, [&] { adapter->adLoaderDidReceiveNativeStoreAd(*loader, store); }, {wrongConnector}, nullptr},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    // The loader was started under a native connector, so changing the class here proves that it
    // is checked again when the ad arrives.
    connector->connectorClass = table[i].connectorClass;
    // take() does not clear the received ad. Without this reset the third row, which expects null,
    // would still find the store ad from the second.
    connector->receivedNativeAd.reset();
    table[i].callback();
    EXPECT_EQ(connector->take(), table[i].messages);
    EXPECT_EQ(connector->receivedNativeAd, table[i].delivered) << "the loaded object itself";
  }

  // A new request replaces the loader; the old one no longer reports here, and detaching the
  // adapter leaves the loader's delegate alone.
  connector->connectorClass = kDVAMAdNetworkConnectorNativeAd;
  adapter->getNativeAdWithAdTypesOptions({"1"}, {});
  EXPECT_NE(adapter->adLoader(), loader);
  // The test still holds the first loader, so it can see that the adapter let go of its delegate
  // when the new loader took over.
  EXPECT_EQ(loader->delegate(), nullptr);
  adapter->stopBeingDelegate();
  // This is the opposite of the banner and the interstitial, whose delegates stopBeingDelegate()
  // does clear.
  EXPECT_NE(adapter->adLoader()->delegate(), nullptr);
}

TEST_F(FirstPartyAdapterTest, ANativeRequestItCannotServeFailsAtOnce) {
  struct Case {
    std::string connectorClass;
    std::vector<std::string> adTypes;
    std::string line;
  };
  // The first two cases are refused for the connector's class, with code 11. The third has the
  // right connector but asks for type "3" beside "1", and the whole request fails with a private
  // error: "1" is not served on its own.
  const std::vector<Case> cases = {
      {kDVAMAdNetworkConnectorBanner, {"1"},
       "fail com.deviri.ads 11 Connector used DVAMAdNetworkConnectorNativeAd isn't a valid connector for requesting "
       "native ad"},
      {kDVAMAdNetworkConnectorNativeRenderedAd, {"2"},
       "fail com.deviri.ads 11 Connector used DVAMAdNetworkConnectorNativeAd isn't a valid connector for requesting "
       "native ad"},
      // Custom templates are not ours to deliver through a network entry: the loader would never
      // answer us.
      {kDVAMAdNetworkConnectorNativeAd, {"1", "3"},
       "fail com.deviri.ads.private 3 Delegate does not conform to the required protocol, "
       "DVANativeCustomTemplateAdLoaderDelegate. Add DVANativeCustomTemplateAdLoaderDelegate to "
       "brimvale::ads::DVAMAdapterDeviriDaRazAds's protocol list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectorClass);
    connector->connectorClass = c.connectorClass;
    // True is returned for refused requests too. The failure comes through the connector, and it
    // is already in the log when the call returns.
    EXPECT_TRUE(adapter->getNativeAdWithAdTypesOptions(c.adTypes, {}));
    EXPECT_EQ(connector->take(), std::vector<std::string>{c.line});
  }
  // The last case gets as far as making a loader, so there is one to ask, but its slot has no
  // request.
  EXPECT_EQ(adapter->adLoader()->slot()->loadingRequest(), nullptr) << "nothing was requested";
}

TEST_F(FirstPartyAdapterTest, RewardedVideoCallbacksTranslateIntoConnectorMessages) {
  // A second adapter made by the rewarded factory. The same fake connector can be passed because
  // it implements the rewarded interface as well.
  auto rewarded = DVAMAdapterDeviriDaRazAds::initWithRewardedClipAdNetworkConnector(connector, world.environment);
  EXPECT_TRUE(rewarded->setUp());
  EXPECT_EQ(connector->take(), std::vector<std::string>{"setUp"});
  rewarded->requestRewardedClipAd();
  auto first = rewarded->rewardedClipAd();
  ASSERT_NE(first, nullptr);
  // The adapter works with an ad object of its own, so its request and delegate do not touch the
  // application's shared instance.
  EXPECT_NE(first.get(), &DVARewardedClipAd::sharedInstance());
  EXPECT_EQ(first->adUnitID(), "unit-7");
  EXPECT_TRUE(first->requestInProgress());
  // The rows hold this by reference; the first pointer keeps the object alive even after the
  // adapter replaces it.
  auto& ad = *first;
  // Each callback gives exactly one message. The reward row passes null because the fake connector
  // records only that a reward came, and the failure row shows the code 9 alone, as "videoFail 9".
  const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> table = {
      {[&] { rewarded->rewardedClipAdDidReceiveAd(ad); }, {"video"}},
      {[&] { rewarded->rewardedClipAdDidOpen(ad); }, {"open"}},
      {[&] { rewarded->rewardedClipAdDidStartPlaying(ad); }, {"play"}},
      {[&] { rewarded->rewardedClipAdDidRewardUserWithReward(ad, nullptr); }, {"reward"}},
      {[&] { rewarded->rewardedClipAdDidClose(ad); }, {"close"}},
      {[&] { rewarded->rewardedClipAdWillLeaveApplication(ad); }, {"leave"}},
      {[&] { rewarded->rewardedClipAdDidReceiveAdClick(ad); }, {"click"}},
      {[&] { rewarded->rewardedClipAdDidFailToLoadWithError(ad, dva_errorWithDomain("x", 9, "gone")); },
       {"videoFail 9"}},
  };
  for (const auto& [callback, messages] : table) {
    callback();
    EXPECT_EQ(connector->take(), messages);
  }
  // The video on show keeps reporting after the adapter is detached; a new request replaces it.
  rewarded->stopBeingDelegate();
  // Unlike a banner, the rewarded ad keeps its delegate here, so later callbacks such as close and
  // reward still have somewhere to go. Only the next request clears it.
  EXPECT_NE(first->delegate(), nullptr);
  rewarded->requestRewardedClipAd();
  EXPECT_NE(rewarded->rewardedClipAd(), first);
  EXPECT_EQ(first->delegate(), nullptr);
}

TEST(MediationRequestTest, TheRequestCarriesTheConnectorsTargetingAndMediationMarks) {
  FakeConnector connector;
  // Test mode is what brings the test devices checked below. The fake connector leaves it off by
  // default.
  connector.test = true;
  connector.gender = 2;
  connector.keywords = std::vector<std::string>{"stars"};
  // Only dva_hac should find its way into the extras. The other entry is there to show that
  // credentials are not copied wholesale.
  connector.data = {{"dva_hac", "h1"}, {"other", "x"}};
  connector.extrasObject = std::make_shared<DVAExtras>(
      foundation::Dictionary{{"color", "blue"}, {"_mediationRequestUrl", "https://127.0.0.1/ad"}});
  // The fake connector has two connector bases, and the cast names the one meant here.
  auto request = DVAMRequestWithMediationAdRequest(static_cast<DVAMAdNetworkConnector&>(connector));
  EXPECT_EQ(request->gender(), 2);
  EXPECT_EQ(request->keywords(), connector.keywords);
  ASSERT_EQ(request->testDevices().size(), 3u);
  EXPECT_EQ(request->testDevices()[0], "Simulator");
  auto extras = std::dynamic_pointer_cast<DVAExtras>(request->adNetworkExtrasFor(DVAExtras::kClassName));
  ASSERT_NE(extras, nullptr);
  // The whole dictionary is compared, so an extra key fails too. Two entries come straight from
  // the connector's extras, _requestUrl repeats the value of _mediationRequestUrl, dva_hac comes
  // from the credentials, and mw is added by the function. The key "other" is absent.
  EXPECT_EQ(extras->additionalParameters(),
            (foundation::Dictionary{{"color", "blue"},
                                    {"_mediationRequestUrl", "https://127.0.0.1/ad"},
                                    {"_requestUrl", "https://127.0.0.1/ad"},
                                    {"dva_hac", "h1"},
                                    {"mw", "1"}}));
  // The fake connector gives neither adapter names nor a current adapter name, so there is nothing
  // to fill these extras with.
  EXPECT_FALSE(request->privateMediationExtras().has_value()) << "no adapter is being tried by name";
}

}  // namespace
}  // namespace brimvale::ads
