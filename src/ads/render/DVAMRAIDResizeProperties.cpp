#include "ads/render/DVAMRAIDResizeProperties.h"

namespace brimvale::ads {

uikit::Rect DVAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(long position, uikit::Rect f) {
  constexpr double side = 50;
  double left = f.x, centre = f.x + f.width / 2 - side / 2, right = f.x + f.width - side;
  double top = f.y, middle = f.y + f.height / 2 - side / 2, bottom = f.y + f.height - side;
  switch (position) {
    case 0: return {right, top, side, side};
    case 1: return {centre, top, side, side};
    case 2: return {left, top, side, side};
    case 3: return {centre, middle, side, side};
    case 4: return {right, bottom, side, side};
    case 5: return {centre, bottom, side, side};
    case 6: return {left, bottom, side, side};
    default: return {left, top, side, side};
  }
}

}  // namespace brimvale::ads
