// Custom events resolved only among the classes the application registered, with the error texts
// a publisher sees, the label's extras, and the relay of every callback.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "ads/mediation/adapters/DVAMAdapterCustomEvents.h"
#include "ads/mediation/adapters/DVAMIntegration.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/native/DVANativeStoreAd.h"
#include "ads/adapters/FakeConnector.h"

namespace brimvale::ads {
namespace {

using testing::FakeConnector;

// Counts how many TestBanner and TestInterstitial objects were constructed, so a test can prove
// that a refused class was never made. TestNative does not add to it. It outlives a single test,
// so SetUp puts it back to zero.
int gMade = 0;

// What an integrator writes: a banner custom event that answers when the test tells it to.
class TestBanner : public DVACustomEventBanner {
public:
  TestBanner() { ++gMade; }
  // Only stores what it was given and never calls its delegate. Nothing reaches the connector
  // until the test makes the callbacks itself.
  void requestBannerAdParameterLabelRequest(DVAAdSize, const std::optional<std::string>& parameter,
                                            const std::optional<std::string>& label,
                                            const DVACustomEventRequest& request) override {
    lastParameter = parameter;
    lastLabel = label;
    lastExtras = request.additionalParameters();
    lastTesting = request.isTesting();
  }
  std::optional<std::string> lastParameter, lastLabel;
  std::optional<foundation::Dictionary> lastExtras;
  bool lastTesting = false;
};

// Ignores the request and counts the presentations, so a test can tell that the adapter passed a
// present call on to the custom event.
class TestInterstitial : public DVACustomEventInterstitial {
public:
  TestInterstitial() { ++gMade; }
  void requestInterstitialAdWithParameterLabelRequest(const std::optional<std::string>&,
                                                      const std::optional<std::string>&,
                                                      const DVACustomEventRequest&) override {}
  void presentFromRootViewController(uikit::ViewController*) override { ++presented; }
  int presented = 0;
};

// A native custom event that does not say whether it handles clicks.
class TestNative : public DVACustomEventNativeAd {
public:
  // Keeps the ad types alone. The test then checks that the adapter handed them over unchanged.
  void requestNativeAdWithParameterRequestAdTypesOptionsRootViewController(
      const std::optional<std::string>&, const DVACustomEventRequest&, const std::vector<std::string>& adTypes,
      const std::vector<std::shared_ptr<DVAAdLoaderOptions>>&, uikit::ViewController*) override {
    requestedTypes = adTypes;
  }
  std::vector<std::string> requestedTypes;
};

class CustomEventsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    gMade = 0;
    // The registry is shared by the whole process, so whatever is registered here has to be taken
    // out again in TearDown, or these names would still resolve in other tests.
    auto& registry = DVACustomEventRegistry::sharedInstance();
    registry.registerCustomEventClass<TestBanner>("TestBanner");
    registry.registerCustomEventClass<TestInterstitial>("TestInterstitial");
    registry.registerCustomEventClass<TestNative>("TestNative");
    // The connector has no class_name yet. The adapter reads the connector's data at each request,
    // so the tests can change it after the adapter is made.
    adapter = DVAMAdapterCustomEvents::initWithDVAMAdNetworkConnector(connector);
  }
  void TearDown() override {
    auto& registry = DVACustomEventRegistry::sharedInstance();
    for (const char* name : {"TestBanner", "TestInterstitial", "TestNative"}) registry.unregisterCustomEventClass(name);
  }
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<DVAMAdapterCustomEvents> adapter;
};

TEST_F(CustomEventsTest, ClassesAreCheckedInTheRegistryBeforeAnythingIsMade) {
  struct Case {
    // No value means the class_name key is left out of the connector's data altogether.
    std::optional<std::string> className;
    enum { Banner,
           Interstitial,
           Native } kind;
    std::string failure;
  };
  // The cases cover a missing name, a name that was never registered, and registered classes of
  // the wrong kind. The texts are compared exactly, and the native one differs from the others in
  // its wording and in "event" with a small letter.
  const std::vector<Case> cases = {
      {std::nullopt, Case::Banner, "No class name for the Custom Event."},
      {"std::system", Case::Banner, "Cannot find Custom Event class named std::system."},
      {"TestInterstitial", Case::Banner,
       "Custom Event class TestInterstitial does not conform to the DVACustomEventBanner protocol."},
      {"TestBanner", Case::Interstitial,
       "Custom Event class TestBanner does not conform to the DVACustomEventInterstitial protocol."},
      {"TestBanner", Case::Native,
       "Custom event class TestBanner doesn't implement method "
       "requestNativeAdWithParameterRequestAdTypesOptionsRootViewController."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Emptying the data first matters for the case without a name, which must not find a
    // class_name left by an earlier case.
    connector->data.clear();
    if (c.className) connector->data["class_name"] = *c.className;
    connector->errors.clear();
    // A native request through any other connector is refused for the connector before the class
    // is looked at, so only the native case needs this setting to reach its own error.
    connector->connectorClass = c.kind == Case::Native ? kDVAMAdNetworkConnectorNativeAd : kDVAMAdNetworkConnectorBanner;
    gMade = 0;
    if (c.kind == Case::Banner) adapter->getBannerWithSize(kDVAAdSizeBanner);
    if (c.kind == Case::Interstitial) adapter->getInterstitial();
    if (c.kind == Case::Native) adapter->getNativeAdWithAdTypesOptions({"1"}, {});
    // The failure is already there when the request call returns, so no main loop has to run.
    ASSERT_EQ(connector->errors.size(), 1u);
    EXPECT_EQ(connector->errors[0].domain, "ad_mediation");
    EXPECT_EQ(connector->errors[0].code, 1);
    EXPECT_EQ(connector->errors[0].localizedDescription, c.failure);
    // TestBanner asked for as an interstitial is the telling case: had the adapter made an object
    // to see what it is, the count would be 1.
    EXPECT_EQ(gMade, 0) << "nothing is made for a refused name";
  }
  // A class name of the wrong type counts as none.
  connector->data = {{"class_name", std::int64_t{3}}};
  connector->errors.clear();
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  ASSERT_EQ(connector->errors.size(), 1u);
  EXPECT_EQ(connector->errors[0].localizedDescription, "No class name for the Custom Event.");
}

TEST_F(CustomEventsTest, TheBannerGetsItsParameterLabelAndTheLabelsExtras) {
  auto extras = std::make_shared<DVACustomEventExtras>();
  // Three calls leave two entries, "top" and "bottom", since the call without a label is dropped.
  // The request below carries the label "top", so the banner gets blue and sees nothing of red.
  extras->setExtrasForLabel({{"color", "blue"}}, std::string("top"));
  extras->setExtrasForLabel({{"color", "red"}}, std::string("bottom"));
  extras->setExtrasForLabel({{"ignored", "yes"}}, std::nullopt);
  EXPECT_EQ(extras->allExtras().size(), 2u) << "extras without a label are not stored";
  connector->extrasObject = extras;
  connector->test = true;
  connector->data = {{"class_name", "TestBanner"}, {"parameter", "p=1"}, {"label", "top"}};
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  // The adapter hands back the custom event by its base type, and the recorded arguments exist
  // only on TestBanner.
  auto banner = std::dynamic_pointer_cast<TestBanner>(adapter->customEventBanner());
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->lastParameter, "p=1");
  EXPECT_EQ(banner->lastLabel, "top");
  EXPECT_EQ(banner->lastExtras, (foundation::Dictionary{{"color", "blue"}}));
  EXPECT_TRUE(banner->lastTesting);
  EXPECT_TRUE(connector->errors.empty());

  // Another label, or extras of another class, give none.
  connector->data["label"] = "side";
  // Each request makes a new custom event, so the banner has to be fetched again. The old object
  // would still show the extras of the first request.
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  banner = std::dynamic_pointer_cast<TestBanner>(adapter->customEventBanner());
  EXPECT_FALSE(banner->lastExtras.has_value());
  connector->data["label"] = "top";
  // The label is "top" again, which had extras before. The lookup now fails only because the
  // object is a DVAExtras and not a DVACustomEventExtras.
  connector->extrasObject = std::make_shared<DVAExtras>(foundation::Dictionary{{"color", "green"}});
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  banner = std::dynamic_pointer_cast<TestBanner>(adapter->customEventBanner());
  EXPECT_FALSE(banner->lastExtras.has_value());
}

TEST_F(CustomEventsTest, CallbacksReachTheConnector) {
  connector->data = {{"class_name", "TestBanner"}};
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  auto banner = adapter->customEventBanner();
  ASSERT_NE(banner, nullptr);
  auto d = banner->delegate();
  ASSERT_NE(d, nullptr);
  auto view = std::make_shared<uikit::View>(uikit::Rect{0, 0, 320, 50});
  // The test plays the custom event from here on, making each callback through the delegate that
  // the adapter set on the banner.
  d->customEventBannerDidReceiveAd(*banner, view);
  d->customEventBannerWasClicked(*banner);
  // Both ways of reporting a click come out as the same "click" message, hence the two in the
  // expected list.
  d->customEventBannerClickDidOccurInAd(*banner, view.get());
  d->customEventBannerWillPresentModal(*banner);
  d->customEventBannerWillDismissModal(*banner);
  d->customEventBannerDidDismissModal(*banner);
  d->customEventBannerWillLeaveApplication(*banner);
  // The custom event's own error keeps its domain, code and text: "net", 42 and "own" arrive as
  // "fail net 42 own".
  d->customEventBannerDidFailAd(*banner, dva_errorWithDomain("net", 42, "own"));
  EXPECT_EQ(connector->take(), (std::vector<std::string>{"view", "click", "click", "willPresentModal",
                                                         "willDismissModal", "didDismissModal", "leave",
                                                         "fail net 42 own"}));
  EXPECT_EQ(connector->receivedView, view);

  connector->data = {{"class_name", "TestInterstitial"}};
  adapter->getInterstitial();
  auto interstitial = adapter->customEventInterstitial();
  ASSERT_NE(interstitial, nullptr);
  auto i = interstitial->delegate();
  i->customEventInterstitialDidReceiveAd(*interstitial);
  // The ad object passed here does not show in the message. The connector hears the same
  // "interstitial" as from the plain callback above.
  i->customEventInterstitialDidReceiveAdObject(*interstitial, foundation::Value("ad"));
  i->customEventInterstitialWasClicked(*interstitial);
  i->customEventInterstitialWillPresent(*interstitial);
  i->customEventInterstitialWillDismiss(*interstitial);
  i->customEventInterstitialDidDismiss(*interstitial);
  i->customEventInterstitialWillLeaveApplication(*interstitial);
  EXPECT_EQ(connector->take(),
            (std::vector<std::string>{"interstitial", "interstitial", "click", "willPresentInterstitial",
                                      "willDismissInterstitial", "didDismissInterstitial", "leave"}));
  // Presenting goes from the adapter to the interstitial custom event last made. The null
  // controller does no harm here because TestInterstitial does not use it.
  adapter->presentInterstitialFromRootViewController(nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<TestInterstitial>(interstitial)->presented, 1);

  // Detached: the custom events' callbacks no longer reach the connector.
  adapter->stopBeingDelegate();
  // The banner was requested before the interstitial and is still detached, so the adapter keeps
  // hold of both kinds and clears both delegates.
  EXPECT_EQ(banner->delegate(), nullptr);
  EXPECT_EQ(interstitial->delegate(), nullptr);
}

TEST_F(CustomEventsTest, NativeCustomEventsAnswerClicksWithNoUnlessTheySayOtherwise) {
  EXPECT_EQ(adapter->handlesUserClicks(), false) << "before any native custom event";
  connector->connectorClass = kDVAMAdNetworkConnectorNativeAd;
  connector->data = {{"class_name", "TestNative"}};
  EXPECT_TRUE(adapter->getNativeAdWithAdTypesOptions({"2"}, {}));
  auto native = std::dynamic_pointer_cast<TestNative>(adapter->customEventNativeAd());
  ASSERT_NE(native, nullptr);
  // The ad types reach the custom event as the strings the adapter was given.
  EXPECT_EQ(native->requestedTypes, std::vector<std::string>{"2"});
  EXPECT_EQ(adapter->handlesUserClicks(), false) << "a class that does not say counts as no";
  auto article = DVANativeArticleAd::initWithDictionaryOptions({{"headline", "Own"}, {"body", "Article"}}, nullptr);
  ASSERT_NE(article, nullptr);
  native->delegate()->customEventNativeAdDidReceiveMediatedNativeAd(*native, article);
  // The connector gets the very article object the custom event delivered, not a rebuilt one.
  EXPECT_EQ(connector->receivedNativeAd, article);
  // A failure reported without an error is still passed on. The adapter fills in its own, with
  // domain com.deviri.ads and code 11.
  native->delegate()->customEventNativeAdDidFailToLoadWithError(*native, std::nullopt);
  EXPECT_EQ(connector->take(), (std::vector<std::string>{"native", "fail com.deviri.ads 11 Request Error: Internal error."}));
}

// Native ads go only through a native connector, both ways: a native request through another
// connector is refused before anything is made, and a native ad that arrives for another
// connector fails the try instead of reaching it.
TEST_F(CustomEventsTest, NativeAdsTravelOnlyThroughANativeConnector) {
  connector->data = {{"class_name", "TestNative"}};
  for (const char* kind : {kDVAMAdNetworkConnectorBanner, kDVAMAdNetworkConnectorInterstitial,
                           kDVAMAdNetworkConnectorNativeRenderedAd}) {
    SCOPED_TRACE(kind);
    connector->connectorClass = kind;
    // The call returns true even though the request is refused. The refusal shows only in the
    // connector's errors, so the return value does not mean that a request was started.
    EXPECT_TRUE(adapter->getNativeAdWithAdTypesOptions({"1"}, {}));
    EXPECT_EQ(adapter->customEventNativeAd(), nullptr) << "no custom event is made";
    ASSERT_EQ(connector->errors.size(), 1u);
    EXPECT_EQ(connector->errors[0].domain, "ad_mediation");
    EXPECT_EQ(connector->errors[0].code, 1);
    EXPECT_EQ(connector->errors[0].localizedDescription,
              "Connector used DVAMAdNetworkConnectorNativeAd isn't a valid connector for requesting native ad");
    // take() empties only the log, so the errors are cleared by hand. Otherwise the second kind
    // would find two errors where one is expected.
    connector->errors.clear();
    connector->take();
  }

  connector->connectorClass = kDVAMAdNetworkConnectorNativeAd;
  // The custom event has to be made through a native connector. Only then is the connector's class
  // changed, so that the check made when the ad arrives is tested apart from the one made at the
  // request.
  adapter->getNativeAdWithAdTypesOptions({"2"}, {});
  auto native = adapter->customEventNativeAd();
  ASSERT_NE(native, nullptr);
  connector->connectorClass = kDVAMAdNetworkConnectorBanner;
  auto store = DVANativeStoreAd::initWithDictionaryOptions(
      {{"headline", "Own"}, {"call_to_action", "Get"}, {"app_icon", foundation::Dictionary{{"url", "https://img.test/i.png"}}}},
      nullptr);
  ASSERT_NE(store, nullptr);
  native->delegate()->customEventNativeAdDidReceiveMediatedNativeAd(*native, store);
  EXPECT_EQ(connector->receivedNativeAd, nullptr) << "the ad does not reach a banner connector";
  ASSERT_EQ(connector->errors.size(), 1u);
  // The two refusals are reported differently: a refused request uses "ad_mediation" with code 1,
  // while an ad refused on arrival uses the library's own domain with its internal error code.
  EXPECT_EQ(connector->errors[0].domain, kDVAErrorDomain);
  EXPECT_EQ(connector->errors[0].code, kDVAErrorInternalError);
  EXPECT_EQ(connector->errors[0].localizedDescription,
            "Native ad response received for connector which can't processed native ad.");
}

// The integrator's other way in: a full adapter registered by name.
class IntegratorAdapter : public DVAMAdNetworkAdapter {
public:
  // Holds the connector weakly, as the factory signature asks, so it has to be locked before each
  // use and may turn out to be gone.
  explicit IntegratorAdapter(std::weak_ptr<DVAMAdNetworkConnector> connector) : connector_(std::move(connector)) {}
  // Answers within the call itself, so the test can read "view" from the log right after the
  // request without running the main loop.
  void getBannerWithSize(DVAAdSize) override {
    if (auto c = connector_.lock()) c->adapterDidReceiveAdView(*this, std::make_shared<uikit::View>(uikit::Rect{}));
  }
  void getInterstitial() override {}
  void stopBeingDelegate() override {}
  bool isBannerAnimationOK(long) override { return true; }
  void presentInterstitialFromRootViewController(uikit::ViewController*) override {}

private:
  std::weak_ptr<DVAMAdNetworkConnector> connector_;
};

TEST(IntegratorAdapterTest, ARegisteredAdapterIsFoundByNameAndAdvertised) {
  // This test has no fixture to start GTK for it, and the adapter makes a view.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  DVAMRegisterAdapterClass<IntegratorAdapter>("IntegratorAdapter", "2.0");
  auto adapterClass = DVAMAdapterRegistry::sharedInstance().classNamed("IntegratorAdapter");
  ASSERT_TRUE(adapterClass.has_value());
  EXPECT_EQ(adapterClass->adapterVersion, "2.0");
  // Only the registered name survives the filter. "Missing" is left out without an error.
  EXPECT_EQ(DVAMAdNetworkAdapterChecks::availableAdapterNamesInSet({"IntegratorAdapter", "Missing"}),
            std::set<std::string>{"IntegratorAdapter"});
  auto connector = std::make_shared<FakeConnector>();
  // The adapter is made through the registered class entry alone; the test does not name
  // IntegratorAdapter's constructor.
  auto adapter = adapterClass->makeAdapter(connector);
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  EXPECT_EQ(connector->log, std::vector<std::string>{"view"});
  // The registry is shared by the process, so the name is removed before other tests run.
  DVAMAdapterRegistry::sharedInstance().unregisterAdapterClass("IntegratorAdapter");
}

}  // namespace
}  // namespace brimvale::ads
