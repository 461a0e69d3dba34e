#pragma once
// An MRAID resize request: the resized ad's size, its offset from the reference view's origin,
// where its close region lies and whether it may leave the allowed area. The close region is
// always 50 x 50 points, placed in the content frame by the close position code (0 top-right,
// 1 top-center, 2 top-left, 3 center, 4 bottom-right, 5 bottom-center, 6 bottom-left; any other:
// top-left). Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/model/DVANotification.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

// Autoresizing margins (a control that must keep its corner while its container changes size).
enum DVAAutoresizingMask : unsigned long {
  kDVAAutoresizingNone = 0,
  kDVAFlexibleLeftMargin = 1,
  kDVAFlexibleRightMargin = 4,
  kDVAFlexibleTopMargin = 8,
  kDVAFlexibleBottomMargin = 32,
};

class DVAMRAIDResizeProperties {
public:
  // Nothing unless every one of "width", "height", "offsetX", "offsetY", "customClosePosition"
  // and "allowOffscreen" is there. No range checks: the validity rule judges the numbers.
  static std::optional<DVAMRAIDResizeProperties> MRAIDResizePropertiesWithDictionary(
      const DVANotificationParameters& parameters);

  // False when the size or the offset holds a value that is not a finite number ("NaN",
  // "Infinity"): such properties can never be laid out.
  bool hasFiniteValues() const;
  // False when the size or the offset goes beyond the largest view extent (kDVAMaximumViewExtent)
  // either way: no window is that large.
  bool isWithinViewExtent() const;

  uikit::Size size() const { return size_; }
  uikit::Rect offsetRect() const { return {offset_.width, offset_.height, size_.width, size_.height}; }
  // (offsetX, offsetY)
  double offsetX() const { return offset_.width; }
  double offsetY() const { return offset_.height; }
  long customClosePosition() const { return customClosePosition_; }
  bool allowOffscreen() const { return allowOffscreen_; }
  // For error messages.
  std::string description() const;

  // A close position name to its code; an unknown name gives 0 (top-right).
  static long closePositionForName(const std::string& name);
  static uikit::Rect closeButtonRectForPositionContentFrame(long position, uikit::Rect contentFrame);
  static unsigned long autoresizingMaskForClosePosition(long position);
  // Without allowOffscreen: the frame lies wholly in the bounds. With it: the close region does.
  static bool isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(uikit::Rect contentFrame, uikit::Rect bounds,
                                                                            bool allowOffscreen, long position);
  // Moved (never resized) into the bounds: horizontally first, then vertically; a frame larger
  // than the bounds ends aligned with their left or top edge.
  static uikit::Rect adjustedContentFrameInBounds(uikit::Rect frame, uikit::Rect bounds);

private:
  uikit::Size size_;
  uikit::Size offset_;
  long customClosePosition_ = 0;
  bool allowOffscreen_ = false;
};

// True when `inner` lies wholly inside `outer`.
bool DVARectContainsRect(uikit::Rect outer, uikit::Rect inner);

}  // namespace brimvale::ads
