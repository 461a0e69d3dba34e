/*
 * Maps orientation words and single letters to orientation bits by exact, case-sensitive
 * comparison, so "Portrait" is not recognised.
 */
#include "ads/core/DVAOrientation.h"

namespace brimvale::ads {

namespace {
constexpr std::uint64_t kPortrait = 6;
constexpr std::uint64_t kLandscape = 24;
// 6 | 24 = 30, as the two masks share no bit.
constexpr std::uint64_t kAny = kPortrait | kLandscape;
}  // namespace

std::uint64_t DVAOrientationMaskFromName(std::string_view name) {
  if (name == "any") return kAny;
  if (name == "portrait") return kPortrait;
  if (name == "landscape") return kLandscape;
  return 0;
}

std::uint64_t DVAOrientationMaskFromLetter(std::string_view letter) {
  if (letter == "p") return kPortrait;
  if (letter == "l") return kLandscape;
  return 0;
}

}  // namespace brimvale::ads
