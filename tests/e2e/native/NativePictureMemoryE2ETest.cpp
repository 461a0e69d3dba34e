// A publisher's program with a native ad whose pictures are as large as a picture may be: a main
// picture and ten attribution icons of 4096 x 4096 pixels each, one-colour PNGs of a few KB. Its
// peak memory stays near the same program's with the same ad made of one 320 x 160 PNG, and the
// ad loads and shows its picture at its own size in points. Each run is this program again, in a
// process of its own (its peak is its own), loading the ad from a loopback ad host (the real
// native-ads page) into the publisher's window.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "ads/native/DVAAdLoader.h"
#include "ads/native/DVANativeAdAssetViews.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdAttributionView.h"
#include "ads/native/DVANativeArticleAd.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/TestSupport.h"
#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/Memory.h"
#include "support/adhost/TestAdHost.h"
#include "uikit/Window.h"
#include "NativeE2ESupport.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TestAdHost;
using foundation::Array;
using foundation::Dictionary;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The picture's colour, opaque.
constexpr std::uint32_t kColour = 0x3366ccff;
// Where a run finds its picture and writes what it saw.
constexpr const char* kPictureVariable = "BRIMVALE_TEST_NATIVE_PICTURE";
constexpr const char* kResultVariable = "BRIMVALE_TEST_NATIVE_PICTURE_RESULT";

// A `width` x `height` PNG of the picture's colour.
std::string onePng(int width, int height) { return testing::pictureOf("png", width, height, kColour >> 8); }

// One run of the publisher's program, the case below run again with the variables set: it loads
// the ad whose main picture and ten icons are the PNG at `picturePath`, shows the picture and the
// badge in its window, and writes its sizes, the colour it saw and its peak to `resultPath`.
void runAsThePublisher(const char* picturePath, const char* resultPath) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  ASSERT_TRUE(testing::settleOnWifi());
  DVASetApplicationActiveSource([] { return true; });
  std::ifstream in(picturePath, std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(png.empty());

  TestAdHost host(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "bundle" / "ads");
  DVASetAdServerBaseURL(host.baseURL());
  host.serve("/img/picture.png", {200, {{"Content-Type", "image/png"}}, png, 0ms});
  const std::string base = host.baseURL();
  Array icons;
  for (int i = 0; i < 10; ++i) icons.push_back(Dictionary{{"url", base + "/img/picture.png?icon=" + std::to_string(i)}});
  const Dictionary ad{{"type", "native"},
                      {"template_id", std::int64_t{1}},
                      {"headline", "Star Basket"},
                      {"body", "Catch the stars"},
                      {"images", Array{Dictionary{{"url", base + "/img/picture.png?main"}}}},
                      {"attribution", Dictionary{{"text", "Ad"}, {"images", icons}}}};
  testing::answerWithNativeAd(host, ad);

  auto coreWebView = DVASDKCoreWebView::make();
  DVASlotEnvironment environment;
  environment.coreController = DVASDKCoreController::make(coreWebView);
  auto root = std::make_shared<uikit::ViewController>();
  uikit::Window window(uikit::Rect{0, 0, 640, 480});
  window.setRootViewController(root);
  window.makeKeyAndVisible();
  auto publisher = std::make_shared<testing::NativeArticlePublisher>();
  auto loader = DVAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("native-unit", root, {"1"}, {}, environment);
  loader->setDelegate(publisher);
  loader->loadRequest(DVARequest());
  ASSERT_TRUE(dispatch::runMainUntil([&] { return publisher->article || publisher->error; }, 60s));
  ASSERT_TRUE(publisher->article) << publisher->error->localizedDescription().value_or("");
  const auto& article = publisher->article;
  ASSERT_EQ(article->images().size(), 1u);
  const auto& picture = article->images()[0]->image();
  ASSERT_TRUE(picture);
  ASSERT_TRUE(article->attribution());
  ASSERT_EQ(article->attribution()->icons().size(), 10u);
  for (const auto& icon : article->attribution()->icons()) ASSERT_TRUE(icon->image());

  // The picture and the badge in the publisher's window, drawn.
  DVANativeAdImageView view(picture, {0, 0, 320, 320});
  DVANativeAdAttributionView badge({340, 0, 200, 40});
  badge.setAttribution(article->attribution());
  root->view().addSubview(view);
  root->view().addSubview(badge);
  // Mapped and laid out at its frame.
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        return gtk_widget_get_mapped(view.widget()) && gtk_widget_get_mapped(badge.widget()) &&
               gtk_widget_get_allocated_width(view.widget()) >= 320;
      },
      10s))
      << "width " << gtk_widget_get_allocated_width(view.widget());
  // What the view draws, at its middle (drawn apart from the screen, which other tests' windows
  // share).
  const std::array<int, 3> seen = testing::colourAtMiddle(view.widget(), 320, 320);

  std::ofstream out(resultPath);
  out << "points " << picture->size().width << " " << picture->size().height << "\n";
  out << "icon " << article->attribution()->icons()[0]->image()->size().width << "\n";
  out << "colour " << seen[0] << " " << seen[1] << " " << seen[2] << "\n";
  out << "allocation " << gtk_widget_get_allocated_width(view.widget()) << " " << gtk_widget_get_allocated_height(view.widget()) << "\n";
  out << "peak " << brimvale::testing::peakResidentBytes(::getpid()).value_or(0) << "\n";
  ASSERT_TRUE(out.good());
  out.close();
  loader.reset();
  DVASetApplicationActiveSource({});
  testing::noLongerOnWifi();
}

struct RunResult {
  double width = 0, height = 0, icon = 0;
  std::array<int, 3> colour{};
  std::uint64_t peak = 0;
  std::string said;  // the result file, for a failure's message
};

// Runs the current case again in a process of its own as the publisher, with every picture of the
// ad `png`.
std::optional<RunResult> publisherRun(const std::string& png) {
  brimvale::testing::TempDir dir;
  dir.write("picture.png", png);
  const auto result = dir.path() / "result.txt";
  // Two runs within a case's time.
  const auto [status, output] =
      testing::runThisCaseAgain({{kPictureVariable, (dir.path() / "picture.png").string()}, {kResultVariable, result.string()}},
                                std::chrono::seconds(BRIMVALE_TEST_TIMEOUT_SECONDS / 2 - 10));
  EXPECT_EQ(status, 0) << output;
  RunResult run;
  if (std::filesystem::exists(result)) run.said = brimvale::testing::readFile(result);
  std::istringstream in(run.said);
  std::string word;
  while (in >> word) {
    if (word == "points") in >> run.width >> run.height;
    if (word == "icon") in >> run.icon;
    if (word == "colour") in >> run.colour[0] >> run.colour[1] >> run.colour[2];
    if (word == "peak") in >> run.peak;
  }
  if (status != 0 || run.peak == 0) return std::nullopt;
  return run;
}

// Pictures are kept at the size they can be shown: eleven pictures of 64 MiB each once decoded cost
// the publisher's program little more than eleven of 320 x 160, and still show at their own size.
TEST(NativePictureMemoryE2E, TheLargestPicturesCostThePublishersProgramLittleMoreThanSmallOnes) {
  if (std::getenv(kPictureVariable) && std::getenv(kResultVariable)) {
    return runAsThePublisher(std::getenv(kPictureVariable), std::getenv(kResultVariable));
  }
  const std::string large = onePng(4096, 4096);
  ASSERT_LT(large.size(), 128u * 1024) << "a one-colour picture of a few KB";
  const auto small = publisherRun(onePng(320, 160));
  ASSERT_TRUE(small);
  const auto big = publisherRun(large);
  ASSERT_TRUE(big);
  std::cout << "publisher's peak with 320 x 160 pictures: " << small->peak / kMiB << " MiB; with 4096 x 4096: "
            << big->peak / kMiB << " MiB\n";
  EXPECT_EQ((std::vector{small->width, small->height, small->icon}), (std::vector{320.0, 160.0, 320.0}));
  EXPECT_EQ((std::vector{big->width, big->height, big->icon}), (std::vector{4096.0, 4096.0, 4096.0}))
      << "the sizes in points are the pictures' own";
  const std::array<int, 3> colour{0x33, 0x66, 0xcc};
  EXPECT_EQ(small->colour, colour) << "the picture is shown\n"
                                   << small->said;
  EXPECT_EQ(big->colour, colour) << "the picture is shown\n"
                                 << big->said;
  EXPECT_LT(big->peak, small->peak + 160 * kMiB)
      << "peaks: " << small->peak / kMiB << " MiB and " << big->peak / kMiB << " MiB";
}

}  // namespace
}  // namespace brimvale::ads
