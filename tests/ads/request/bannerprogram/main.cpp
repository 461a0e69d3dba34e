// A program that uses only the public banner view, as an integrator's would: one banner from the
// ad host that BRIMVALE_AD_SERVER_URL names, in a window, until the program is ended. It makes
// no start-up call of the ad code; its test checks that the ad code started anyway.
#include <memory>

#include "ads/model/DVARequest.h"
#include "ads/request/DVABannerView.h"
#include "uikit/Application.h"
#include "uikit/ViewController.h"

namespace {

using namespace brimvale;

class BannerController : public uikit::ViewController, public std::enable_shared_from_this<BannerController> {
public:
  void viewDidLoad() override {
    banner_ = ads::DVABannerView::initWithAdSizeOrigin(ads::kDVAAdSizeBanner, 0, 0);
    banner_->setAdUnitID("banner-only");
    banner_->setRootViewController(weak_from_this());
    view().addSubview(*banner_);
    ads::DVARequest request;
    banner_->loadRequest(&request);
  }

private:
  std::shared_ptr<ads::DVABannerView> banner_;
};

}  // namespace

int main(int, char** argv) {
  uikit::setProcessLocale();
  return uikit::applicationMain(
      1, argv, [] { return std::make_unique<uikit::ApplicationDelegate>(); },
      [] { return std::make_shared<BannerController>(); });
}
