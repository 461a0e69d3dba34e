/*
 * Turns the text parameters of an MRAID resize into numbers and holds the geometry that decides
 * whether and where the resized ad fits. Parsing only demands that the keys are there, so the
 * finite and extent tests are separate steps for the caller to run before anything is laid out.
 * The rectangle helpers keep no state: the validity test hands either the whole frame or the close
 * region built from it to the containment test.
 */
#include "ads/render/DVAMRAIDResizeProperties.h"

#include <cmath>
#include <map>

#include "ads/core/DVABounds.h"
#include "ads/core/DVACategories.h"
#include "foundation/Text.h"

namespace brimvale::ads {

// Edges may touch: in bounds of 0 to 320, a 50 wide rectangle at x = 270 ends at exactly 320 and
// is inside, at 271 it is not. Both are standardized first, so the edge sums compare like with
// like.
bool DVARectContainsRect(uikit::Rect outer, uikit::Rect inner) {
  outer = DVAStandardizeRect(outer);
  inner = DVAStandardizeRect(inner);
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::optional<DVAMRAIDResizeProperties> DVAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(
    const DVANotificationParameters& parameters) {
  // Checked before any at() below, which would throw for a missing key.
  for (const char* key : {"width", "height", "offsetX", "offsetY", "customClosePosition", "allowOffscreen"}) {
    if (!parameters.count(key)) return std::nullopt;
  }
  using foundation::text::doubleValue;
  DVAMRAIDResizeProperties properties;
  properties.size_ = {doubleValue(parameters.at("width")), doubleValue(parameters.at("height"))};
  properties.offset_ = {doubleValue(parameters.at("offsetX")), doubleValue(parameters.at("offsetY"))};
  properties.customClosePosition_ = closePositionForName(parameters.at("customClosePosition"));
  properties.allowOffscreen_ = foundation::text::boolValue(parameters.at("allowOffscreen"));
  return properties;
}

bool DVAMRAIDResizeProperties::hasFiniteValues() const {
  return std::isfinite(size_.width) && std::isfinite(size_.height) && std::isfinite(offset_.width) &&
         std::isfinite(offset_.height);
}

bool DVAMRAIDResizeProperties::isWithinViewExtent() const {
  for (double value : {size_.width, size_.height, offset_.width, offset_.height}) {
    // Written as a negated "<=" because a comparison with NaN is false: NaN is refused here too,
    // not let through.
    if (!(std::fabs(value) <= kDVAMaximumViewExtent)) return false;
  }
  return true;
}

std::string DVAMRAIDResizeProperties::description() const {
  // std::to_string gives six decimals: "320.000000" loses its zeros, then the bare point, and
  // reads "320"; "0.500000" reads "0.5". The point stops the stripping, so the zeros of "100"
  // survive.
  auto number = [](double d) {
    std::string s = std::to_string(d);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  return "{size: {" + number(size_.width) + ", " + number(size_.height) + "}, offset: {" + number(offset_.width) +
         ", " + number(offset_.height) + "}, customClosePosition: " + std::to_string(customClosePosition_) +
         ", allowOffscreen: " + (allowOffscreen_ ? "YES" : "NO") + "}";
}

long DVAMRAIDResizeProperties::closePositionForName(const std::string& name) {
  static const std::map<std::string, long> positions{{"top-right", 0}, {"top-center", 1}, {"top-left", 2}, {"center", 3}, {"bottom-right", 4}, {"bottom-center", 5}, {"bottom-left", 6}};
  auto it = positions.find(name);
  return it == positions.end() ? 0 : it->second;
}

uikit::Rect DVAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(long position, uikit::Rect contentFrame) {
  constexpr double side = 50;
  uikit::Rect f = DVAStandardizeRect(contentFrame);
  // For a frame at (10, 20) of 300 x 250: left 10, centre 135, right 260; top 20, middle 120,
  // bottom 220. A frame narrower or lower than the region does not shrink it, so it then sticks
  // out.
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

unsigned long DVAMRAIDResizeProperties::autoresizingMaskForClosePosition(long position) {
  // The flexible margins are the ones away from the pinned corner: top-right lets left and bottom
  // grow, so its distance to the top and right edges stays. A centred axis has both margins
  // flexible.
  switch (position) {
    case 0: return kDVAFlexibleLeftMargin | kDVAFlexibleBottomMargin;
    case 1: return kDVAFlexibleLeftMargin | kDVAFlexibleRightMargin | kDVAFlexibleBottomMargin;
    case 2: return kDVAFlexibleRightMargin | kDVAFlexibleBottomMargin;
    case 3: return kDVAFlexibleLeftMargin | kDVAFlexibleRightMargin | kDVAFlexibleTopMargin | kDVAFlexibleBottomMargin;
    case 4: return kDVAFlexibleLeftMargin | kDVAFlexibleTopMargin;
    case 5: return kDVAFlexibleLeftMargin | kDVAFlexibleRightMargin | kDVAFlexibleTopMargin;
    case 6: return kDVAFlexibleRightMargin | kDVAFlexibleTopMargin;
    default: return kDVAAutoresizingNone;
  }
}

bool DVAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(
    uikit::Rect contentFrame, uikit::Rect bounds, bool allowOffscreen, long position) {
  if (!allowOffscreen) return DVARectContainsRect(bounds, contentFrame);
  // In a 320 wide window a 300 wide frame at x = 100 has its top-right region at 350 to 400, which
  // fails, while top-left at 100 to 150 passes.
  return DVARectContainsRect(bounds, closeButtonRectForPositionContentFrame(position, contentFrame));
}

uikit::Rect DVAMRAIDResizeProperties::adjustedContentFrameInBounds(uikit::Rect frame, uikit::Rect bounds) {
  uikit::Rect f = DVAStandardizeRect(frame);
  uikit::Rect b = DVAStandardizeRect(bounds);
  // At most one correction per axis. With bounds 0 to 320, a 300 wide frame at x = 100 would end
  // at 400 and moves to x = 20; at x = -15 it moves to 0.
  if (f.x < b.x)
    f.x = b.x;
  else if (f.x + f.width > b.x + b.width)
    f.x = b.x + b.width - f.width;
  if (f.y < b.y)
    f.y = b.y;
  else if (f.y + f.height > b.y + b.height)
    f.y = b.y + b.height - f.height;
  return f;
}

}  // namespace brimvale::ads
