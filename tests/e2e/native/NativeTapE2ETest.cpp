// A publisher's program showing native ads in its own window: the ads come from a loopback ad
// host (the bundle's house native ad, the real native-ads page), the in-app browser comes up over
// the window, and the player's press is a real pointer event through the X server (the suite runs
// alone: it clicks on the shared display). A tap on the ad opens its landing page once and counts
// one click; the ad's page alone opens nothing, however often it asks; a custom-template ad the
// publisher draws itself opens its landing page once when the publisher reports the player's click.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVALog.h"
#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVANativeArticleAdView.h"
#include "ads/native/DVANativeCustomTemplateAd.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAOpener.h"
#include "ads/render/DVAViewController.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/TestSupport.h"
#include "dispatch/Dispatch.h"
#include "foundation/ValueJson.h"
#include "e2e/interstitial/XScreen.h"
#include "support/Console.h"
#include "support/adhost/TestAdHost.h"
#include "uikit/Button.h"
#include "uikit/Window.h"
#include "NativeE2ESupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TestAdHost;
using foundation::Array;
using foundation::Dictionary;

struct Publisher : DVANativeArticleAdLoaderDelegate, DVANativeCustomTemplateAdLoaderDelegate {
  std::shared_ptr<DVANativeArticleAd> article;
  std::shared_ptr<DVANativeCustomTemplateAd> custom;
  std::optional<DVARequestError> error;
  void adLoaderDidReceiveNativeArticleAd(DVAAdLoader&, const std::shared_ptr<DVANativeArticleAd>& ad) override {
    article = ad;
  }
  void adLoaderDidReceiveNativeCustomTemplateAd(DVAAdLoader&, const std::shared_ptr<DVANativeCustomTemplateAd>& ad) override {
    custom = ad;
  }
  Array nativeCustomTemplateIDsForAdLoader(DVAAdLoader&) override { return Array{foundation::Value("7001")}; }
  void adLoaderDidFailToReceiveAdWithError(DVAAdLoader&, const DVARequestError& e) override { error = e; }
  bool answered() const { return article || custom || error; }
};

class NativeTapE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(testing::settleOnWifi());
    // The publisher's window is shown and not minimised: its application is active.
    DVASetApplicationActiveSource([] { return true; });
  }
  static void TearDownTestSuite() {
    DVASetApplicationActiveSource({});
    testing::noLongerOnWifi();
  }

  void SetUp() override {
    landing.serve("/landing", {200, {}, "<!DOCTYPE html><p>landing</p>", 0ms});
    host = std::make_unique<TestAdHost>(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "bundle" / "ads", landingURL());
    DVASetAdServerBaseURL(host->baseURL());
    coreWebView = DVASDKCoreWebView::make();
    environment.coreController = DVASDKCoreController::make(coreWebView);
    window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 640, 480});
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_mapped(root->view().widget()); }, 10s));
    DVAAdTraceSetSink([this](const std::string& line) {
      auto event = nlohmann::json::parse(line);
      if (event["format"] == "native") trace.push_back(event);
    });
  }

  void TearDown() override {
    DVAAdTraceSetSink(nullptr);
    for (int i = 0; i < 8; ++i) {
      auto* top = DVAViewController::escapeTarget();
      if (!top) break;
      top->relinquishScreenWithCompletion({});
    }
    dispatch::runMainUntil([] { return !DVAOpener::adPresentationIsUp() && !DVAViewController::escapeTarget(); }, 5s);
    loader.reset();
    coreWebView.reset();
    environment = {};
    dispatch::runMainUntil([] { return false; }, 50ms);
  }

  std::string landingURL() const { return landing.baseURL() + "/landing"; }

  // Loads one native ad of `adTypes` for the publisher and keeps what the page leaves the app with.
  void load(const std::vector<std::string>& adTypes) {
    loader = DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("native-unit", root, adTypes, {}, environment);
    loader->setDelegate(publisher);
    loader->loadRequest(DVARequest());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return publisher->answered(); }, 30s));
    ASSERT_FALSE(publisher->error) << publisher->error->localizedDescription().value_or("");
    std::shared_ptr<DVANativeAd> ad = publisher->article;
    if (!ad) ad = publisher->custom;
    ASSERT_TRUE(ad && ad->slot() && ad->slot()->adViewDelegate());
    // The desktop's handlers stand recorded: what leaves the app is listed, not launched.
    ad->slot()->adViewDelegate()->opener()->setURLLauncher([this](const std::string& url) {
      launched.push_back(url);
      return true;
    });
  }

  // A real left click, through the X server, at the middle of `view`.
  void tap(const uikit::View& view) {
    GtkWidget* top = GTK_WIDGET(window->native());
    int x = 0, y = 0, originX = 0, originY = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(view.widget(), top, static_cast<int>(view.frame().width / 2),
                                                 static_cast<int>(view.frame().height / 2), &x, &y));
    gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
    ASSERT_TRUE(e2e::clickAt(originX + x, originY + y));
  }

  std::size_t traced(const std::string& what) const {
    return std::count_if(trace.begin(), trace.end(), [&](const nlohmann::json& e) { return e["what"] == what; });
  }
  // What the ad opened: in-app browser pages and launches out of the app.
  std::size_t opened() const { return traced("presented") + launched.size(); }
  std::size_t landingLoads() const { return landing.requestsTo("/landing").size(); }
  static void settle(std::chrono::milliseconds time) {
    dispatch::runMainUntil([] { return false; }, time);
  }

  TestAdHost landing;
  std::unique_ptr<TestAdHost> host;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  DVASlotEnvironment environment;
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window;
  std::shared_ptr<Publisher> publisher = std::make_shared<Publisher>();
  std::shared_ptr<DVAAdLoader> loader;
  std::vector<nlohmann::json> trace;
  std::vector<std::string> launched;
};

// The real native-ads page asks for the in-app browser for the bundle's house native ad.
TEST_F(NativeTapE2E, ATapOnTheHouseNativeAdOpensItsLandingPageOnceAndCountsOneClick) {
  load({"1"});
  ASSERT_TRUE(publisher->article);
  EXPECT_EQ(publisher->article->headline(), "Star Basket");
  DVANativeArticleAdView container({20, 30, 300, 200});
  DVANativeAdLabel headline({10, 40, 280, 30});
  headline.setText(publisher->article->headline());
  headline.setUserInteractionEnabled(false);
  container.addSubview(headline);
  container.setHeadlineView(&headline);
  container.setNativeArticleAd(publisher->article);
  ASSERT_TRUE(testing::shownIn(root->view(), container));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return traced("impression") == 1; }, 10s));
  settle(500ms);
  EXPECT_EQ(opened(), 0u) << "nothing before the tap";

  tap(headline);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return traced("presented") == 1 && landingLoads() == 1; }, 20s))
      << "presented " << traced("presented") << ", landing loads " << landingLoads();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !host->requestsTo("/vzs/track/click").empty(); }, 10s));
  settle(1s);  // room for a second open or click
  EXPECT_EQ(opened(), 1u);
  EXPECT_EQ(landingLoads(), 1u);
  EXPECT_EQ(traced("click"), 1u);
  EXPECT_EQ(host->requestsTo("/vzs/track/click").size(), 1u) << "one click, pinged once";
}

// A native-ads page that asks for the in-app browser and to leave the app every 100 ms from the
// start: nothing opens until the player taps the ad, and then one thing.
TEST_F(NativeTapE2E, TheAdsPageAloneOpensNothingAndOneTapOpensOneThing) {
  std::ifstream file(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "adhost/vzs/static/native/native_ads.html");
  std::stringstream page;
  page << file.rdbuf();
  std::string html = page.str();
  const std::string asks =
      "<script>window.addEventListener('load', function () { setInterval(function () {"
      "send('open', {a: 'browser', u: '" +
      landingURL() + "'}); send('open', {a: 'app', u: '" + landingURL() +
      "'}); }, 100); });</script></body>";
  auto body = html.find("</body>");
  ASSERT_NE(body, std::string::npos);
  html.replace(body, 7, asks);
  host->serve(kDVANativeAdsPagePath, {200, {}, html, 0ms});
  brimvale::testing::CapturedLog log;
  auto refusals = [&] {
    DVALoggingQueue().sync([] {});
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Refused to open") != std::string::npos && line.find("has not clicked the ad") != std::string::npos;
    });
  };

  load({"1"});
  ASSERT_TRUE(publisher->article);
  DVANativeArticleAdView container({20, 30, 300, 200});
  container.setNativeArticleAd(publisher->article);
  ASSERT_TRUE(testing::shownIn(root->view(), container));
  // The page has asked for both, and been refused both, before the tap.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return refusals() >= 2; }, 10s));
  settle(1500ms);
  EXPECT_EQ(opened(), 0u) << "the page alone opened something";
  EXPECT_EQ(landingLoads(), 0u);

  tap(container);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return opened() >= 1; }, 20s));
  settle(1500ms);  // fifteen more rounds of asking
  EXPECT_EQ(opened(), 1u) << "presented " << traced("presented") << ", launched " << launched.size();
  EXPECT_EQ(traced("click"), 1u);
}

// The publisher draws a custom-template ad itself (a button) and reports the player's click on
// it: the page opens the asset's landing page once.
TEST_F(NativeTapE2E, ACustomTemplateClickThePublisherReportsOpensItsLandingPageOnce) {
  const std::string path = "/native/custom";
  const Dictionary ad{
      {"type", "native"},
      {"template_id", std::int64_t{3}},
      {"custom_template_id", "7001"},
      {"custom_assets", Array{Dictionary{{"name", "Headline"}, {"type", "string"}, {"string_value", "Star Basket"}}}},
      {"tracking_urls_and_actions",
       Dictionary{{"deviri_click_tracking_url", host->baseURL() + "/vzs/track/click?creative=custom"},
                  {"click_actions", Array{Dictionary{{"url", landingURL()}}}}}}};
  host->serve(path, {200,
                     {{"Content-Type", "application/json"}, {"x-vaza-ad-format", "native"}},
                     nlohmann::json(foundation::Value(Dictionary{{"ads", Array{ad}}})).dump(),
                     0ms});
  host->answerNext(TestAdHost::Answer::url(host->baseURL() + path));
  load({"3"});
  ASSERT_TRUE(publisher->custom);
  uikit::Button drawn({20, 30, 200, 60});
  drawn.setAccessibilityLabel(*publisher->custom->stringForKey("Headline"));
  drawn.setAction([this] { publisher->custom->performClickOnAssetWithKeyCustomClickHandler("Headline", nullptr); });
  ASSERT_TRUE(testing::shownIn(root->view(), drawn));
  settle(500ms);
  EXPECT_EQ(opened(), 0u);

  tap(drawn);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return traced("presented") == 1 && landingLoads() == 1; }, 20s))
      << "presented " << traced("presented") << ", landing loads " << landingLoads();
  settle(1s);
  EXPECT_EQ(opened(), 1u);
  EXPECT_EQ(landingLoads(), 1u);
  EXPECT_EQ(traced("click"), 1u);
  EXPECT_EQ(host->requestsTo("/vzs/track/click").size(), 1u);
}

}  // namespace
}  // namespace brimvale::ads
