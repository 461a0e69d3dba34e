#pragma once
// Orientation names as ad responses, creatives and messages give them, read into
// interface-orientation masks: portrait 6 (upright and upside down), landscape 24 (left and
// right), any 30 (the values of kDVAOrientationMaskPortrait, ...Landscape and ...All).
#include <cstdint>
#include <string_view>

namespace brimvale::ads {

// "any", "portrait" or "landscape" (the "x-vaza-orientation" header, an ad's "orientation", an
// MRAID orientation); 0 for anything else.
std::uint64_t DVAOrientationMaskFromName(std::string_view name);
// The short form: "p" (portrait) or "l" (landscape); 0 for anything else.
std::uint64_t DVAOrientationMaskFromLetter(std::string_view letter);

}  // namespace brimvale::ads
