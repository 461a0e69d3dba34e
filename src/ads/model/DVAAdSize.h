#pragma once
// Banner sizes: a size in points and flags that say how it adapts to the screen, the named
// sizes, and the kinds of ad a slot can ask for.
#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

class DVADevice;

// Flag bits of a DVAAdSize; 0 is a standard size.
inline constexpr std::uint64_t kDVAAdSizeFlagCustom = 0x1;     // width and height used as given
inline constexpr std::uint64_t kDVAAdSizeFlagFullWidth = 0x2;  // width from the screen
inline constexpr std::uint64_t kDVAAdSizeFlagSkinny = 0x4;     // tablet strip 66 high, not 90
inline constexpr std::uint64_t kDVAAdSizeFlagLandscape = 0x8;  // landscape width; phone strip 32 high
inline constexpr std::uint64_t kDVAAdSizeFlagAdaptive = 0x10;  // height from the kind of device
inline constexpr std::uint64_t kDVAAdSizeFlagFluid = 0x20;     // 0 x 0: key window wide, 1 high

struct DVAAdSize {
  uikit::Size size;
  std::uint64_t flags = 0;
};

inline constexpr DVAAdSize kDVAAdSizeBanner{{320, 50}, 0};
inline constexpr DVAAdSize kDVAAdSizeLargeBanner{{320, 100}, 0};
inline constexpr DVAAdSize kDVAAdSizeMediumRectangle{{300, 250}, 0};
inline constexpr DVAAdSize kDVAAdSizeFullBanner{{468, 60}, 0};
inline constexpr DVAAdSize kDVAAdSizeLeaderboard{{728, 90}, 0};
inline constexpr DVAAdSize kDVAAdSizeSkyscraper{{120, 600}, 0};
inline constexpr DVAAdSize kDVAAdSizeAdaptiveStripPortrait{{0, 0}, 0x12};
inline constexpr DVAAdSize kDVAAdSizeAdaptiveStripLandscape{{0, 0}, 0x1A};
inline constexpr DVAAdSize kDVAAdSizeAdaptiveStripSkinnyPortrait{{0, 0}, 0x16};
inline constexpr DVAAdSize kDVAAdSizeAdaptiveStripSkinnyLandscape{{0, 0}, 0x1E};
inline constexpr DVAAdSize kDVAAdSizeFluid{{0, 0}, 0x20};
// Not 0 x 0: (-1, -1) with no flags.
inline constexpr DVAAdSize kDVAAdSizeInvalid{{-1, -1}, 0};

// The first named standard size (or kDVAAdSizeInvalid for -1 x -1) with exactly this width and
// height; any other size comes back as a custom size (flag 0x1).
DVAAdSize DVAAdSizeFromCGSize(uikit::Size size);
DVAAdSize DVAAdSizeMakeFluid(uikit::Size size);
// Flags, width and height all equal.
bool DVAAdSizeEqualToSize(DVAAdSize a, DVAAdSize b);
bool DVAAdSizeIsFluid(DVAAdSize size);
bool DVAAdSizeIsFullWidth(DVAAdSize size);
bool DVAAdSizeIsAdaptiveStrip(DVAAdSize size);

// The size on screen. Adaptive and fluid sizes read the device's screen, idiom and key window
// (main thread); a flags-0 size that is not standard, and any size that cannot be resolved,
// gives 0 x 0. For example kDVAAdSizeAdaptiveStripPortrait is 320 x 50 on a 320 x 568 phone.
uikit::Size CGSizeFromDVAAdSize(DVAAdSize size, DVADevice& device);
uikit::Size CGSizeFromDVAAdSize(DVAAdSize size);  // with the shared device
// Whether the resolved size fits the screen in either orientation; the invalid size never does.
// On failure `error` (when given) gets the private error 3 saying why.
bool DVAAdSizeIsValidForScreen(DVAAdSize size, DVADevice& device, DVAError* error = nullptr);
bool DVAAdSizeIsValidForScreen(DVAAdSize size, DVAError* error = nullptr);
// The constant's name ("kDVAAdSizeBanner"), or a text such as "Custom DVAAdSize: {10, 10}".
std::string DVAAdSizeDescription(DVAAdSize size);

// A size boxed for collections of mixed values; anything else unboxes as kDVAAdSizeInvalid.
std::any NSValueFromDVAAdSize(DVAAdSize size);
DVAAdSize DVAAdSizeFromNSValue(const std::any& value);

// "320x50" read as 320 x 50; a text that is not two numbers separated by "x" gives 0 x 0.
uikit::Size DVAAdSizeFromSizeString(const std::string& text);
// A size as text: "{320, 50}", "{10.5, 3}".
std::string NSStringFromCGSize(uikit::Size size);

// What a slot asks for: a banner of a size, an interstitial or a rewarded clip ad.
class DVAAdType {
public:
  explicit DVAAdType(DVAAdSize size) : adSize_(size) {}
  static DVAAdType initWithAdSize(DVAAdSize size) { return DVAAdType(size); }
  static DVAAdType initForInterstitial();
  static DVAAdType initForRewardedClipAd();
  static DVAAdType bannerAdTypeForSize(DVAAdSize size) { return DVAAdType(size); }
  static DVAAdType interstitialAdType() { return initForInterstitial(); }

  DVAAdSize adSize() const { return adSize_; }
  void setAdSize(DVAAdSize size) { adSize_ = size; }
  bool isInterstitial() const { return isInterstitial_; }
  bool isRewardedClipAd() const { return isRewardedClipAd_; }

  // Interstitials are valid; banners when their size fits the screen.
  bool isValid(DVADevice& device) const;
  bool isValid() const;
  std::string description() const;

  // Any two interstitial types are equal; otherwise the sizes are compared, an interstitial
  // counting as the invalid size, so an interstitial equals a rewarded type. hash() agrees.
  bool isEqual(const DVAAdType& other) const;
  std::size_t hash() const;
  friend bool operator==(const DVAAdType& a, const DVAAdType& b) { return a.isEqual(b); }

  struct Hash {
    std::size_t operator()(const DVAAdType& t) const { return t.hash(); }
  };

private:
  DVAAdSize comparedSize() const;

  DVAAdSize adSize_;
  bool isInterstitial_ = false;
  bool isRewardedClipAd_ = false;
};

}  // namespace brimvale::ads
