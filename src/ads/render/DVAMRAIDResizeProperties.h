#pragma once
// Where an MRAID ad's close region lies: always 50 x 50 points, placed in the content frame by
// the close position code (0 top-right, 1 top-center, 2 top-left, 3 center, 4 bottom-right,
// 5 bottom-center, 6 bottom-left; any other: top-left). Placed again whenever the content frame
// changes, so it keeps its corner.
#include "uikit/Geometry.h"

namespace brimvale::ads {

class DVAMRAIDResizeProperties {
public:
  static uikit::Rect closeButtonRectForPositionContentFrame(long position, uikit::Rect contentFrame);
};

}  // namespace brimvale::ads
