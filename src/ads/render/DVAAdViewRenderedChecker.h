#pragma once
// Whether an ad view has visibly drawn anything yet: one check takes a picture of the ad view's
// page (without its background) and tells the delegate the ad view rendered its content when less
// than nine tenths of the pixels are background, else that it did not. Driven by a repeating
// timer of its owner (the slot's handling of ad-network script ads). Main thread.
#include <cstdint>
#include <memory>
#include <optional>

#include "webkit/AdWebView.h"

namespace brimvale::ads {

class DVAAdView;

class DVAAdViewRenderedCheckerDelegate {
public:
  virtual ~DVAAdViewRenderedCheckerDelegate() = default;
  virtual void adViewDidRenderContent(DVAAdView& adView) = 0;
  virtual void adViewDidFailToRenderContent(DVAAdView& adView) = 0;
};

// A page counts as drawn when less than this share of its pixels is background.
inline constexpr double kDVARenderedBackgroundShare = 0.9;

class DVAAdViewRenderedChecker : public std::enable_shared_from_this<DVAAdViewRenderedChecker> {
public:
  static std::shared_ptr<DVAAdViewRenderedChecker> init() { return std::make_shared<DVAAdViewRenderedChecker>(); }

  // Both held weakly: the ad view until it is destroyed.
  DVAAdView* adView() const;
  void setAdView(DVAAdView* adView);
  std::shared_ptr<DVAAdViewRenderedCheckerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVAAdViewRenderedCheckerDelegate> delegate) { delegate_ = std::move(delegate); }

  // One check, only while both the ad view and the delegate exist. The picture arrives later; its
  // answer goes to the delegate only if the ad view is still the one checked. A check asked for
  // while the last picture is still being taken is skipped.
  void checkIsContentRenderedInAdView();

  // The share (0 to 1) of pixels whose premultiplied ARGB value is `argb`; 1 for an empty picture,
  // so that a view of no size never counts as drawn.
  static double percentOfImageOfColor(const webkit::PixelSnapshot& pixels, std::uint32_t argb);
  // The picture leaves the view's own background out: what is not transparent was drawn.
  static bool isRendered(const std::optional<webkit::PixelSnapshot>& pixels);

private:
  DVAAdView* adView_ = nullptr;
  std::weak_ptr<const void> adViewAlive_;
  std::weak_ptr<DVAAdViewRenderedCheckerDelegate> delegate_;
  bool snapshotPending_ = false;
};

}  // namespace brimvale::ads
