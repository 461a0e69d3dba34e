/*
 * Judges whether an ad view has drawn by counting transparent pixels in an asynchronous snapshot
 * of its web view. The raw view pointer is used only together with its lifetime token, and
 * snapshotPending_ keeps one snapshot in flight at a time.
 */
#include "ads/render/DVAAdViewRenderedChecker.h"

#include <cstring>

#include "ads/render/DVAAdView.h"

namespace brimvale::ads {

DVAAdView* DVAAdViewRenderedChecker::adView() const { return adViewAlive_.expired() ? nullptr : adView_; }

void DVAAdViewRenderedChecker::setAdView(DVAAdView* adView) {
  adView_ = adView;
  adViewAlive_ = adView ? adView->lifetime() : std::weak_ptr<const void>();
}

void DVAAdViewRenderedChecker::checkIsContentRenderedInAdView() {
  DVAAdView* view = adView();
  if (!view || delegate_.expired() || snapshotPending_) return;
  snapshotPending_ = true;
  std::weak_ptr<DVAAdViewRenderedChecker> weak = weak_from_this();
  std::weak_ptr<const void> alive = adViewAlive_;
  view->webView().snapshotPixels([weak, view, alive](std::optional<webkit::PixelSnapshot> pixels, const std::string&) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the early return below, or a dropped answer would block every later check.
    self->snapshotPending_ = false;
    auto delegate = self->delegate_.lock();
    // The answer counts only for the ad view still being checked.
    if (!delegate || alive.expired() || self->adView() != view) return;
    if (isRendered(pixels)) {
      delegate->adViewDidRenderContent(*view);
    } else {
      delegate->adViewDidFailToRenderContent(*view);
    }
  });
}

double DVAAdViewRenderedChecker::percentOfImageOfColor(const webkit::PixelSnapshot& pixels, std::uint32_t argb) {
  // A stride shorter than a row or a buffer too small for all rows also counts as fully
  // background, which keeps the loops inside the bytes.
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.stride < pixels.width * 4 ||
      pixels.bytes.size() < static_cast<std::size_t>(pixels.stride) * static_cast<std::size_t>(pixels.height)) {
    return 1.0;
  }
  std::uint64_t equal = 0;
  for (int y = 0; y < pixels.height; ++y) {
    const std::uint8_t* row = pixels.bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(pixels.stride);
    for (int x = 0; x < pixels.width; ++x) {
      std::uint32_t pixel;
      // Copied because the byte buffer need not be aligned for a 32-bit read.
      std::memcpy(&pixel, row + static_cast<std::size_t>(x) * 4, 4);
      if (pixel == argb) ++equal;
    }
  }
  return static_cast<double>(equal) / (static_cast<double>(pixels.width) * static_cast<double>(pixels.height));
}

// No picture means not rendered. The limit is strict: 4500 transparent pixels of 5000 give 0.9 and
// fail, 4499 pass.
bool DVAAdViewRenderedChecker::isRendered(const std::optional<webkit::PixelSnapshot>& pixels) {
  return pixels && percentOfImageOfColor(*pixels, 0) < kDVARenderedBackgroundShare;
}

}  // namespace brimvale::ads
