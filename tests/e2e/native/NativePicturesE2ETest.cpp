// A publisher's program with one native ad from a loopback ad host (the real native-ads page) in its
// window: the ad's pictures (a main picture, a logo, an attribution icon, of three formats) go
// through one picture decoder in turn and are shown at their own sizes in points; and a picture
// that makes its decoder use up its CPU time, under the decoder's real limit, fails as a picture
// that cannot load while the ad's next picture loads on a fresh decoder and the ad still comes. Ten
// such ads loading at once never run more picture decoder processes than the app's bound.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ads/core/DVALog.h"
#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVANativeAdAssetViews.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdAttributionView.h"
#include "ads/native/DVANativeAdImage.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/TestSupport.h"
#include "dispatch/Dispatch.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/ImageDecoder.h"
#include "support/Console.h"
#include "support/DecoderTestConditions.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Process.h"
#include "support/adhost/TestAdHost.h"
#include "uikit/Window.h"
#include "NativeE2ESupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;
using brimvale::testing::TestAdHost;
using foundation::Array;
using foundation::Dictionary;

// Tells the case run again in a process of its own that it is that run.
constexpr const char* kOwnProcessVariable = "BRIMVALE_TEST_NATIVE_PICTURES_OWN_PROCESS";

// Picture decoders that took up a picture since `before`.
std::uint64_t decodersUsedSince(std::uint64_t before) {
  return mediadecoder::testing::pictureDecodersUsed() - before;
}

// The publisher's program: its window, shown, and a native ad from the loopback ad host loaded
// into it.
class NativePicturesE2E : public ::testing::Test {
protected:
  void startThePublisher() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(testing::settleOnWifi());
    DVASetApplicationActiveSource([] { return true; });
    started = true;
    host = std::make_unique<TestAdHost>(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "bundle" / "ads");
    DVASetAdServerBaseURL(host->baseURL());
    coreWebView = DVASDKCoreWebView::make();
    environment.coreController = DVASDKCoreController::make(coreWebView);
    window = std::make_unique<uikit::Window>(uikit::Rect{0, 0, 640, 480});
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_mapped(root->view().widget()); }, 10s));
  }

  void TearDown() override {
    if (!started) return;
    loader.reset();
    coreWebView.reset();
    environment = {};
    DVASetApplicationActiveSource({});
    testing::noLongerOnWifi();
  }

  // Asks for one native article ad, which the ad host answers with `ad`.
  void requestAd(const Dictionary& ad) {
    testing::answerWithNativeAd(*host, ad);
    loader = DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("native-unit", root, {"1"}, {}, environment);
    loader->setDelegate(publisher);
    loader->loadRequest(DVARequest());
  }

  // Waits for the ad, which must come.
  void waitForTheAd() {
    ASSERT_TRUE(dispatch::runMainUntil([&] { return publisher->answered(); }, 60s));
    ASSERT_TRUE(publisher->article) << publisher->error->localizedDescription().value_or("");
  }

  bool started = false;
  std::unique_ptr<TestAdHost> host;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  DVASlotEnvironment environment;
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  std::unique_ptr<uikit::Window> window;
  std::shared_ptr<testing::NativeArticlePublisher> publisher = std::make_shared<testing::NativeArticlePublisher>();
  std::shared_ptr<DVAAdLoader> loader;
};

// A main picture (JPEG), a logo (PNG) and an attribution icon (WebP) load through the ad's decoders
// (two at most), and the publisher's views show them at their own sizes in points.
TEST_F(NativePicturesE2E, AnAdsThreePicturesLoadThroughAtMostTwoDecodersAndAreShownAtTheirSizes) {
  startThePublisher();
  if (HasFatalFailure()) return;
  constexpr std::uint32_t kMain = 0x3366cc, kLogo = 0xcc6633, kIcon = 0x33aa55;
  host->serve("/img/main.jpg", {200, {{"Content-Type", "image/jpeg"}}, testing::pictureOf("jpeg", 600, 314, kMain), 0ms});
  host->serve("/img/logo.png", {200, {{"Content-Type", "image/png"}}, testing::pictureOf("png", 128, 96, kLogo), 0ms});
  host->serve("/img/icon.webp", {200, {{"Content-Type", "image/webp"}}, testing::pictureOf("webp", 40, 30, kIcon), 0ms});
  const std::string base = host->baseURL();
  const std::uint64_t before = mediadecoder::testing::pictureDecodersUsed();
  requestAd({{"type", "native"},
             {"template_id", std::int64_t{1}},
             {"headline", "Star Basket"},
             {"body", "Catch the stars"},
             {"images", Array{Dictionary{{"url", base + "/img/main.jpg"}}}},
             {"secondary_image", Dictionary{{"url", base + "/img/logo.png"}}},
             {"attribution", Dictionary{{"text", "Ad"}, {"images", Array{Dictionary{{"url", base + "/img/icon.webp"}}}}}}});
  waitForTheAd();
  if (HasFatalFailure()) return;
  const auto& article = publisher->article;
  ASSERT_EQ(article->images().size(), 1u);
  ASSERT_TRUE(article->images()[0]->image());
  ASSERT_TRUE(article->logo() && article->logo()->image());
  ASSERT_TRUE(article->attribution());
  ASSERT_EQ(article->attribution()->icons().size(), 1u);
  ASSERT_TRUE(article->attribution()->icons()[0]->image());
  EXPECT_GE(decodersUsedSince(before), 1u);
  EXPECT_LE(decodersUsedSince(before), std::uint64_t(mediadecoder::kDecodersPerSession)) << "the ad's three pictures";

  DVANativeAdImageView mainView(article->images()[0]->image(), {0, 0, 320, 200});
  DVANativeAdImageView logoView(article->logo()->image(), {340, 0, 160, 120});
  DVANativeAdAttributionView badge({340, 140, 200, 40});
  badge.setAttribution(article->attribution());
  for (uikit::View* view : std::vector<uikit::View*>{&mainView, &logoView, &badge}) {
    ASSERT_TRUE(testing::shownIn(root->view(), *view));
  }
  auto points = [](const uikit::Size& size) { return std::vector{size.width, size.height}; };
  EXPECT_EQ(points(mainView.intrinsicContentSize()), (std::vector{600.0, 314.0}));
  EXPECT_EQ(points(logoView.intrinsicContentSize()), (std::vector{128.0, 96.0}));
  EXPECT_EQ(points(badge.iconSize()), (std::vector{40.0, 30.0}));
  // Each view draws its own picture (a JPEG's colour within its loss).
  auto near = [](std::array<int, 3> seen, std::uint32_t rgb, int within) {
    const std::array<int, 3> due{int(rgb >> 16), int((rgb >> 8) & 0xff), int(rgb & 0xff)};
    for (int i = 0; i < 3; ++i) {
      if (std::abs(seen[i] - due[i]) > within) return ::testing::AssertionFailure() << "drew " << ::testing::PrintToString(seen);
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(near(testing::colourAtMiddle(mainView.widget(), 320, 200), kMain, 6));
  EXPECT_TRUE(near(testing::colourAtMiddle(logoView.widget(), 160, 120), kLogo, 0));
  // In the sandbox this system allows, where the run says which.
  if (const auto way = testsupport::expectedDecoderSandbox()) {
    EXPECT_EQ(mediadecoder::decoderSandbox().way, *way) << mediadecoder::decoderSandbox().line;
  }
}

// The logo, asked for first, makes its decoder use up its CPU time (a limit of 1 s, which every
// picture decoder of the run is started under: so this case runs in a process of its own, whose
// decoders, spares included, are all started after it is set). It fails as a picture that cannot
// load, with the publisher's line; the main picture, sent only once the logo's decoder is at work,
// waits for the ad's decoder and then loads on a fresh one; the ad comes without its logo.
TEST_F(NativePicturesE2E, APictureThatUsesUpItsDecodersCPUTimeFailsAndTheNextLoadsOnAFreshDecoder) {
  if (!std::getenv(kOwnProcessVariable)) {
    const auto [status, output] =
        testing::runThisCaseAgain({{kOwnProcessVariable, "1"}}, std::chrono::seconds(BRIMVALE_TEST_TIMEOUT_SECONDS - 15));
    EXPECT_EQ(status, 0) << output;
    return;
  }
  mediadecoder::testing::useCpuLimit(mediadecoder::DecoderKind::Image, 1s);
  struct UsualLimitAgain {
    ~UsualLimitAgain() { mediadecoder::testing::useCpuLimit(mediadecoder::DecoderKind::Image, 0s); }
  } usualLimitAgain;
  const std::string slow = testing::slowProgressiveJpeg();
  ASSERT_NE(slow.find(std::string("\xff\xc2", 2)), std::string::npos) << "a progressive JPEG";
  startThePublisher();
  if (HasFatalFailure()) return;
  host->serve("/img/slow.jpg", {200, {{"Content-Type", "image/jpeg"}}, slow, 0ms});
  LoopbackHttpServer pictures;
  LoopbackHttpServer::Reply mainPicture{200, "image/png", testing::pictureOf("png", 300, 150, 0x3366cc), 0ms, {}};
  mainPicture.held = true;
  pictures.on("/main.png", mainPicture);
  const std::string slowURL = host->baseURL() + "/img/slow.jpg";

  DVALoggingQueue().sync([] {});
  brimvale::testing::CapturedLog log;
  const std::uint64_t before = mediadecoder::testing::pictureDecodersUsed();
  requestAd({{"type", "native"},
             {"template_id", std::int64_t{1}},
             {"headline", "Star Basket"},
             {"body", "Catch the stars"},
             {"images", Array{Dictionary{{"url", pictures.baseURL() + "/main.png"}}}},
             {"secondary_image", Dictionary{{"url", slowURL}}},
             {"attribution", Dictionary{{"text", "Ad"}}}});
  // The logo has the ad's decoder before the main picture's bytes come.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return decodersUsedSince(before) >= 1 || publisher->answered(); }, 60s));
  pictures.release("/main.png");
  waitForTheAd();
  if (HasFatalFailure()) return;
  const auto& article = publisher->article;
  ASSERT_TRUE(article->logo());
  EXPECT_FALSE(article->logo()->image()) << "the logo that ended its decoder";
  ASSERT_EQ(article->images().size(), 1u);
  ASSERT_TRUE(article->images()[0]->image());
  EXPECT_EQ(article->images()[0]->image()->size().width, 300.0);
  EXPECT_EQ(article->images()[0]->image()->size().height, 150.0);
  EXPECT_EQ(decodersUsedSince(before), 2u) << "the ended decoder, then a fresh one";
  DVALoggingQueue().sync([] {});
  std::vector<std::string> refusals;
  for (const auto& line : log.lines()) {
    if (line.rfind("<Deviri> Refused ", 0) == 0) refusals.push_back(line);
  }
  EXPECT_EQ(refusals, std::vector<std::string>{"<Deviri> Refused the native ad image " + slowURL + ": its decoder used up its CPU time."});
}

// Ten ads loading at once never run more picture decoder processes than the app's bound, whether
// at work, idle between an ad's pictures or started ahead. Each ad's main picture is held by its
// host until the others of all ten (a logo and an icon each) are decoded, so that every ad keeps
// its decoders meanwhile: the test holds the picture turns while they come, then takes them again
// behind all twenty, and counts once they are done. Then the main pictures come, and every ad
// loads whole.
TEST_F(NativePicturesE2E, TenAdsLoadingNeverRunMorePictureDecodersThanTheirBound) {
  startThePublisher();
  if (HasFatalFailure()) return;
  using mediadecoder::DecoderKind;
  constexpr int kAds = 10;
  const int bound = mediadecoder::limitsFor(DecoderKind::Image).processes;
  const int turns = mediadecoder::limitsFor(DecoderKind::Image).atOnce;
  host->serve("/img/logo.png", {200, {{"Content-Type", "image/png"}}, testing::pictureOf("png", 64, 48, 0xcc6633), 0ms});
  host->serve("/img/icon.png", {200, {{"Content-Type", "image/png"}}, testing::pictureOf("png", 20, 20, 0x33aa55), 0ms});
  LoopbackHttpServer mainPictures;
  LoopbackHttpServer::Reply mainPicture{200, "image/png", testing::pictureOf("png", 300, 150, 0x3366cc), 0ms, {}};
  mainPicture.held = true;
  mainPictures.on("/main.png", mainPicture);
  std::vector<std::shared_ptr<mediadecoder::DecoderTurn>> held;
  auto holdEveryTurn = [&] {
    for (int i = 0; i < turns; ++i) {
      mediadecoder::waitForTurn(DecoderKind::Image, [&](std::shared_ptr<mediadecoder::DecoderTurn> turn) { held.push_back(std::move(turn)); });
    }
  };
  holdEveryTurn();
  ASSERT_EQ(held.size(), std::size_t(turns));

  std::vector<std::shared_ptr<testing::NativeArticlePublisher>> publishers;
  std::vector<std::shared_ptr<DVAAdLoader>> loaders;
  for (int i = 0; i < kAds; ++i) {
    const std::string ad = "?ad=" + std::to_string(i);
    testing::answerWithNativeAd(*host, {{"type", "native"},
                                        {"template_id", std::int64_t{1}},
                                        {"headline", "Star Basket"},
                                        {"body", "Catch the stars"},
                                        {"images", Array{Dictionary{{"url", mainPictures.baseURL() + "/main.png" + ad}}}},
                                        {"secondary_image", Dictionary{{"url", host->baseURL() + "/img/logo.png" + ad}}},
                                        {"attribution", Dictionary{{"text", "Ad"}, {"images", Array{Dictionary{{"url", host->baseURL() + "/img/icon.png" + ad}}}}}}});
    publishers.push_back(std::make_shared<testing::NativeArticlePublisher>());
    loaders.push_back(DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("native-unit", root, {"1"}, {}, environment));
    loaders.back()->setDelegate(publishers.back());
    loaders.back()->loadRequest(DVARequest());
  }
  auto answered = [&] { return std::all_of(publishers.begin(), publishers.end(), [](const auto& p) { return p->answered(); }); };
  // Every logo and icon has come and waits for a turn; then they all decode before the test's turns
  // come back to it.
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return mediadecoder::testing::waitingForTurns(DecoderKind::Image) == std::size_t(2 * kAds) || answered(); }, 60s));
  held.clear();
  holdEveryTurn();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return held.size() == std::size_t(turns); }, 60s));
  EXPECT_LE(brimvale::testing::decoderSandboxesRunning("image"), bound) << "with ten ads' pictures decoded";
  EXPECT_LE(mediadecoder::testing::mostDecoderProcesses(DecoderKind::Image), bound);

  held.clear();
  mainPictures.release("/main.png");
  ASSERT_TRUE(dispatch::runMainUntil(answered, 60s));
  for (const auto& publisher : publishers) {
    ASSERT_TRUE(publisher->article) << publisher->error->localizedDescription().value_or("");
    const auto& article = publisher->article;
    ASSERT_EQ(article->images().size(), 1u);
    EXPECT_TRUE(article->images()[0]->image());
    EXPECT_TRUE(article->logo() && article->logo()->image());
    ASSERT_TRUE(article->attribution());
    ASSERT_EQ(article->attribution()->icons().size(), 1u);
    EXPECT_TRUE(article->attribution()->icons()[0]->image());
  }
  EXPECT_LE(mediadecoder::testing::mostDecoderProcesses(DecoderKind::Image), bound) << "at once since the run began";
}

}  // namespace
}  // namespace brimvale::ads
