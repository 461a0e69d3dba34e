#include "app/BannerLayout.h"

#include "app/HostRules.h"

namespace brimvale::app {

bool placeBanner(uikit::View& root, uikit::View& page, uikit::View& banner) {
  if (banner.isDescendantOfView(root)) return false;
  uikit::Rect bounds = root.frame();
  page.setFrame({0, kBannerStripHeight, bounds.width, bounds.height - kBannerStripHeight});
  root.addSubview(banner);  // keeps the frame it was made with, at the root's top left
  return true;
}

void removeBanner(uikit::View& root, uikit::View& page, uikit::View& banner) {
  uikit::Rect bounds = root.frame();
  page.setFrame({0, 0, bounds.width, bounds.height});
  banner.removeFromSuperview();
}

}  // namespace brimvale::app
