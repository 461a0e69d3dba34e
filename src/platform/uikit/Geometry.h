#pragma once
// Rectangles in points (one point is one GTK logical pixel).

namespace brimvale::uikit {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace brimvale::uikit
