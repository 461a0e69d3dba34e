#pragma once
// Ad sizes: width and height in points and flags that say how the size adapts.
#include <cstdint>

namespace brimvale::ads {

struct DVAAdSize {
  double width = 0;
  double height = 0;
  std::uint32_t flags = 0;

  friend bool operator==(const DVAAdSize&, const DVAAdSize&) = default;
};

// An adaptive strip for portrait screens: its size is worked out when the ad is placed.
inline constexpr DVAAdSize kDVAAdSizeAdaptiveStripPortrait{0, 0, 0x12};

}  // namespace brimvale::ads
