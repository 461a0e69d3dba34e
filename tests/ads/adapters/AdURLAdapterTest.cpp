// The ad-URL adapter: the parameters it gives the core page, the ad the page returns played
// through its hidden banner, and the failures it reports.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ads/adapters/FakeConnector.h"
#include "ads/adapters/SlotWorld.h"
#include "ads/core/DVADevice.h"
#include "ads/mediation/adapters/DVAMAdURLAdapter.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnector;

class AdURLAdapterTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    // The connector keeps only a weak reference to the controller, so the fixture's root has to
    // stay alive for as long as a test wants the adapter to find a controller.
    connector->controller = root;
    connector->data = {{"unit", "abc"}};
    adapter = DVAMAdURLAdapter::initWithDVAMAdNetworkConnector(connector, world.environment);
    ASSERT_NE(adapter, nullptr);
  }
  // Members are destroyed in reverse order of declaration, so the adapter goes first and this
  // world, whose environment the adapter was built with, goes last. Keep it at the top.
  testing::SlotWorld world;
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<DVAMAdURLAdapter> adapter;
};

TEST_F(AdURLAdapterTest, TheCorePageIsAskedWithTheEntrysCredentialsAndTheMarker) {
  // The size has a height of 50 and the full-width flag. The width therefore goes out as the word
  // "full" in strip_w, while the fixed height puts no strip_h in the request.
  adapter->getBannerWithSize(DVAAdSize{{0, 50}, kDVAAdSizeFlagFullWidth});
  auto parameters = adapter->requestParameters().value();
  EXPECT_EQ(parameters["deviri-ad-url-mediation"], foundation::Value("1"));
  EXPECT_EQ(parameters["data"], foundation::Value(foundation::Dictionary{{"unit", "abc"}}));
  // The fake connector's network is unset here, so this checks that a missing value is sent as an
  // empty string. The second test sets "net-5" and sees it passed through unchanged.
  EXPECT_EQ(parameters["network_id"], foundation::Value("")) << "never absent";
  EXPECT_EQ(parameters["request_id"], foundation::Value(""));
  EXPECT_EQ(parameters["lat"], foundation::Value("1"));
  EXPECT_EQ(parameters["adid"], foundation::Value("")) << "no identifier leaves while tracking is limited";
  auto* requestParam = parameters["request_param"].get<foundation::Dictionary>();
  ASSERT_NE(requestParam, nullptr);
  EXPECT_EQ(requestParam->at("format"), foundation::Value("banner"));
  EXPECT_EQ(requestParam->at("strip_w"), foundation::Value("full"));
  EXPECT_EQ(requestParam->count("strip_h"), 0u) << "full width but not smart";
  auto* frame = requestParam->at("ad_frame").get<foundation::Dictionary>();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->count("w"), 1u);
  EXPECT_EQ(adapter->requestedAdType(), 1);
  EXPECT_EQ(adapter->LTRIdentifier(), -1);

  // The core controller numbers the request.
  adapter->setRequestID("17");
  // The parameters are asked for afresh, because the dictionary taken above still holds the empty
  // request_id. The new one carries "17", so an ID set after the request was made still gets in.
  EXPECT_EQ(adapter->requestParameters()->at("request_id"), foundation::Value("17"));

  // One adapter, one ad.
  adapter->getInterstitial();
  // The banner request above already used this adapter up, so the interstitial request is refused
  // with code 0. It is the only line in the log, so the banner request itself reported nothing.
  EXPECT_EQ(connector->take(), std::vector<std::string>{
                                   "fail com.deviri.ads.DVAMAdURLAdapter 0 Adapter already initialized. Please create new instance."});
}

TEST_F(AdURLAdapterTest, TheIdentifierGoesOutOnlyWhenTrackingIsAllowed) {
  DVADeviceProfile profile;
  // Turning the limit off changes two parameters together: lat goes from "1" to "0", and adid from
  // an empty string to the identifier the environment supplies.
  profile.limitAdTracking = false;
  auto environment = DVADeviceEnvironment::system();
  environment.advertisingIdentifier = [] { return std::string("6B2F0E1A-0000-4000-8000-000000000001"); };
  environment.temporaryDirectory = world.dir.path() / "tmp";
  DVADevice allowed(profile, environment, world.defaults);
  connector->network = "net-5";
  adapter->setDevice(&allowed);
  adapter->getInterstitial();
  auto parameters = adapter->requestParameters().value();
  EXPECT_EQ(parameters["lat"], foundation::Value("0"));
  EXPECT_EQ(parameters["adid"], foundation::Value("6B2F0E1A-0000-4000-8000-000000000001"));
  EXPECT_EQ(parameters["network_id"], foundation::Value("net-5"));
  EXPECT_EQ(parameters["request_param"].get<foundation::Dictionary>()->at("format"), foundation::Value("interstitial_mb"));
  // The requested type is 2 for an interstitial, where the banner request in the test before gave
  // 1.
  EXPECT_EQ(adapter->requestedAdType(), 2);
}

TEST_F(AdURLAdapterTest, TheReturnedAdIsPlayedThroughTheHiddenBanner) {
  adapter->getBannerWithSize(kDVAAdSizeBanner);
  auto ad = std::make_shared<DVAAd>();
  ad->setAdHTML("<p>mediated</p>");
  ad->setAdBaseURL("http://127.0.0.1:9/");
  adapter->loadAdHeaders(ad, DVAHeaders{{"X-Test", "1"}});
  brimvale::testing::FakeAdWebView* creative = nullptr;
  // The hidden banner's web view turns up while the main loop runs, so the test searches all the
  // creatives on each pass until one has loaded this HTML or five seconds are over. The empty
  // check comes first because back() on an empty vector is undefined.
  ASSERT_TRUE(dispatch::runMainUntil([&] {
    for (auto* view : world.creatives) {
      if (!view->loads.empty() && view->loads.back().html == "<p>mediated</p>") creative = view;
    }
    return creative != nullptr;
  },
                                     5s));
  EXPECT_EQ(creative->loads.back().baseURL, "http://127.0.0.1:9/");
  // The test plays the page finishing its load, then runs the main loop again until the connector
  // has heard something.
  creative->finishLoad();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !connector->log.empty(); }, 5s));
  EXPECT_EQ(connector->take(), std::vector<std::string>{"view"});
  EXPECT_EQ(connector->receivedView, adapter->banner());

  // The hidden banner's screens relay without a click of their own.
  adapter->adViewWillPresentScreen(*adapter->banner());
  adapter->adViewWillLeaveApplication(*adapter->banner());
  EXPECT_EQ(connector->take(), (std::vector<std::string>{"willPresentModal", "leave"}));
}

TEST_F(AdURLAdapterTest, CorePageAnswersThatCannotBePlayedFailAndLateOnesAreIgnored) {
  // Before anything was requested there is nothing to fail.
  adapter->loadAdHeaders(std::make_shared<DVAAd>(), std::nullopt);
  EXPECT_TRUE(connector->take().empty());

  // From here there is a request that can fail. The four bad answers that follow each bring their
  // own failure, with codes 3, 1, 4 and 5 in that order, so an earlier failure does not silence a
  // later one.
  adapter->getInterstitial();
  adapter->loadAdHeaders(nullptr, std::nullopt);
  adapter->loadAdURLWithParameters({});
  adapter->invalidJavaScriptRequest();
  adapter->failedJavaScriptFile();
  const std::string domain = "fail com.deviri.ads.DVAMAdURLAdapter ";
  EXPECT_EQ(connector->take(), (std::vector<std::string>{domain + "3 Ad received is empty.",
                                                         domain + "1 Adapter can't load ad URL.",
                                                         domain + "4 Failed to load ad. Check network connection.",
                                                         domain + "5 Failed to load ad. Check network connection."}));
  adapter->stopBeingDelegate();
  EXPECT_FALSE(adapter->shouldRespondToSDKCore());
  // The same kinds of answer that failed above are now dropped, and so is an error from the hidden
  // ad's own request.
  adapter->loadAdHeaders(std::make_shared<DVAAd>(), std::nullopt);
  adapter->failedJavaScriptFile();
  adapter->adRequestDidFailWithError(DVARequestError::errorWithCode(kDVAErrorTimeout));
  EXPECT_TRUE(connector->take().empty());
  // Detaching clears the hidden interstitial's delegate but keeps the interstitial itself, which
  // is why it can still be asked.
  EXPECT_EQ(adapter->interstitial()->delegate(), nullptr);
}

TEST(AdURLAdapterMakingTest, NoConnectorNoAdapter) {
  // A default-made weak pointer has nothing to lock, so the factory returns null instead of an
  // adapter that could report to nobody.
  EXPECT_EQ(DVAMAdURLAdapter::initWithDVAMAdNetworkConnector(std::weak_ptr<DVAMAdNetworkConnector>()), nullptr);
}

}  // namespace
}  // namespace brimvale::ads
