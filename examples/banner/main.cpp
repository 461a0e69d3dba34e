// The smallest program that shows a Brimvale banner: a window whose root view holds one 320 x 50
// banner. The ads come from the house-ad host this program starts on the loopback address, which
// serves the house ads of bundle/ads/ beside the executable.
//
// banner_example                runs until the window is closed
// banner_example --check        ends once the banner has its ad (status 0), or when it fails or
//                               none arrives within a minute (status 1)
// banner_example --decode FILE  decodes the picture FILE in the media decoder found beside the
//                               program, as an ad's pictures are, and says its size (status 0), or
//                               why it could not (status 1)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adhost/HouseAdHost.h"
#include "ads/core/DVAApplication.h"
#include "ads/request/DVABannerView.h"
#include "ads/model/DVARequest.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "mediadecoder/ImageDecoder.h"
#include "uikit/Application.h"
#include "uikit/Image.h"
#include "uikit/ViewController.h"

namespace {

using namespace brimvale;

constexpr std::chrono::seconds kCheckLimit{60};

class BannerController : public uikit::ViewController,
                         public ads::DVABannerViewDelegate,
                         public std::enable_shared_from_this<BannerController> {
public:
  explicit BannerController(bool check) : check_(check) {}

  void viewDidLoad() override {
    banner_ = ads::DVABannerView::initWithAdSizeOrigin(ads::kDVAAdSizeBanner, 0, 0);
    banner_->setAdUnitID("example-banner");
    banner_->setRootViewController(weak_from_this());
    banner_->setDelegate(weak_from_this());
    view().addSubview(*banner_);
    ads::DVARequest request;
    banner_->loadRequest(&request);
    if (check_) {
      dispatch::main().after(kCheckLimit, [] {
        std::fputs("banner_example: no ad within the time limit\n", stderr);
        uikit::Application::shared().terminate(1);
      });
    }
  }

  void adViewDidReceiveAd(ads::DVABannerView&) override {
    std::puts("banner_example: the banner has its ad");
    std::fflush(stdout);
    if (check_) uikit::Application::shared().terminate(0);
  }

  void adViewDidFailToReceiveAdWithError(ads::DVABannerView&, const ads::DVARequestError& error) override {
    std::fprintf(stderr, "banner_example: no ad: %s\n", error.localizedDescription().value_or(error.domain()).c_str());
    if (check_) uikit::Application::shared().terminate(1);
  }

private:
  bool check_;
  std::shared_ptr<ads::DVABannerView> banner_;
};

// The picture at `path` decoded as an ad's picture is: its format told by its first bytes, its
// pixels made by the sandboxed decoder, never in this process.
int decodePicture(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "banner_example: cannot open %s\n", path);
    return 1;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  const auto format = uikit::allowedImageFormat(bytes);
  if (!format) {
    std::fprintf(stderr, "banner_example: %s: %s\n", path, uikit::kNotAnAllowedImageFormat);
    return 1;
  }
  // A decode waits for its turn, which is never to be waited for on the main thread.
  std::optional<mediadecoder::DecodedImage> image;
  std::string why;
  std::thread([&] { image = mediadecoder::ImageDecoder::decode(*format, bytes, 4096ull * 4096, &why); }).join();
  if (!image) {
    std::fprintf(stderr, "banner_example: %s was not decoded: %s\n", path, why.c_str());
    return 1;
  }
  std::printf("banner_example: %s is a %s picture of %d x %d\n", path, image->format.c_str(), image->width,
              image->height);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uikit::setProcessLocale();  // before the house-ad host's threads start
  if (argc > 2 && std::string_view(argv[1]) == "--decode") return decodePicture(argv[2]);
  bool check = argc > 1 && std::string_view(argv[1]) == "--check";
  adhost::HouseAdHost host({adhost::HouseAdHost::defaultPageFolder(),
                            foundation::Bundle::main().resourcePath("ads"), ""});
  try {
    host.start();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "banner_example: the house-ad host did not start: %s\n", error.what());
    return 1;
  }
  ads::DVASetAdServerBaseURL(host.baseURL());

  return uikit::applicationMain(
      1, argv, [] { return std::make_unique<uikit::ApplicationDelegate>(); },
      [check] { return std::make_shared<BannerController>(check); });
}
