#include "ads/request/DVABannerView.h"

namespace brimvale::ads {

std::unique_ptr<DVABannerView> DVABannerView::initWithAdSize(DVAAdSize size) {
  return std::make_unique<DVABannerView>(uikit::Rect{0, 0, size.size.width, size.size.height}, size);
}

DVABannerView::DVABannerView(uikit::Rect frame, DVAAdSize size)
    : uikit::View(frame), adSize_(size) {}

void DVABannerView::loadRequest(const DVARequest& request) { loadedRequests_.push_back(request); }

}  // namespace brimvale::ads
