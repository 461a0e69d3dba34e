/*
 * Works out what a banner size means on a given device, and converts sizes to and from text. The
 * flags of a size decide whether its stored width and height are used or the screen, window and
 * kind of device supply them; CGSizeFromDVAAdSize makes that choice and the screen check builds on
 * it. Overloads without a device use the shared one. DVAAdType adds the kind of ad on top and
 * routes equality and hashing through one compared size, so that the two agree.
 */
#include "ads/model/DVAAdSize.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "ads/core/DVADevice.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

// Exact comparison without tolerance: 320.5 x 50 is no banner.
bool sameSize(uikit::Size a, uikit::Size b) { return a.width == b.width && a.height == b.height; }

bool isStandardSize(uikit::Size s) {
  for (auto named : {kDVAAdSizeBanner, kDVAAdSizeLargeBanner, kDVAAdSizeMediumRectangle, kDVAAdSizeFullBanner,
                     kDVAAdSizeLeaderboard, kDVAAdSizeSkyscraper}) {
    if (sameSize(s, named.size)) return true;
  }
  return false;
}

std::string formatNumber(double d) {
  d += 0.0;  // -0 prints as 0
  // Whole numbers below 1e15 print without decimals or exponent (320 gives "320"); the rest take
  // the shortest text that reads back as the same number, such as "10.5".
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return buf;
  }
  std::array<char, 64> buf{};
  auto result = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  return std::string(buf.data(), result.ptr);
}

std::optional<double> parseNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // from_chars accepts neither leading spaces nor a plus sign, so both are removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "50pt" is refused; "inf" and "nan" do parse and are
  // stopped by the finite check.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

struct NamedSize {
  DVAAdSize size;
  const char* name;
};

}  // namespace

DVAAdSize DVAAdSizeFromCGSize(uikit::Size size) {
  // The invalid size is in the list so that -1 x -1 keeps flags 0 and does not turn into a custom
  // size. The adaptive and fluid constants are left out: they share 0 x 0, so width and height
  // cannot tell them apart.
  for (auto named : {kDVAAdSizeInvalid, kDVAAdSizeBanner, kDVAAdSizeLargeBanner, kDVAAdSizeMediumRectangle,
                     kDVAAdSizeFullBanner, kDVAAdSizeLeaderboard, kDVAAdSizeSkyscraper}) {
    if (sameSize(size, named.size)) return named;
  }
  return {size, kDVAAdSizeFlagCustom};
}

DVAAdSize DVAAdSizeMakeFluid(uikit::Size size) { return {size, kDVAAdSizeFlagFluid}; }

bool DVAAdSizeEqualToSize(DVAAdSize a, DVAAdSize b) { return a.flags == b.flags && sameSize(a.size, b.size); }
bool DVAAdSizeIsFluid(DVAAdSize size) { return size.flags & kDVAAdSizeFlagFluid; }
bool DVAAdSizeIsFullWidth(DVAAdSize size) { return size.flags & kDVAAdSizeFlagFullWidth; }
bool DVAAdSizeIsAdaptiveStrip(DVAAdSize size) { return size.flags & kDVAAdSizeFlagAdaptive; }

// The order of the tests sets which flag wins: fluid before full width, full width before custom.
uikit::Size CGSizeFromDVAAdSize(DVAAdSize size, DVADevice& device) {
  const auto flags = size.flags;
  if (flags == 0) return isStandardSize(size.size) ? size.size : uikit::Size{};
  if (flags & kDVAAdSizeFlagFluid) {
    // A fluid size with a width or height of its own is used as it stands; only 0 x 0 takes the
    // window's width.
    if (size.size.width != 0 || size.size.height != 0) return size.size;
    // The key-window size is kept oriented as the user sees it (older systems report it in
    // portrait, which the device object already turns round).
    device.updateOrientedKeyWindowSize();
    return {device.standardizedOrientedKeyWindowSize().width, 1};
  }
  if (flags & kDVAAdSizeFlagFullWidth) {
    // A strip spans the screen as it stands in the strip's own orientation (the monitor's own
    // width for the current one), not the upright phone the requests describe.
    auto screen = device.standardizedOrientedScreenBounds();
    const bool landscapeStrip = flags & kDVAAdSizeFlagLandscape;
    // When the strip and the device differ in orientation, the screen's height serves as the
    // strip's width. On an upright 320 x 568 phone a portrait strip is 320 wide and a landscape
    // strip 568.
    double width = landscapeStrip == device.orientationLandscape() ? screen.width : screen.height;
    // Phones ignore the skinny flag and other devices ignore the landscape flag: 0x1E is 32 high
    // on a phone and 66 on a tablet.
    double height = device.userInterfaceIdiomIsPhone() ? ((flags & kDVAAdSizeFlagLandscape) ? 32 : 50)
                                                       : ((flags & kDVAAdSizeFlagSkinny) ? 66 : 90);
    if (flags & kDVAAdSizeFlagAdaptive) return {width, height};
    // Full width with the custom flag (0x3) keeps the given height; with neither adaptive nor
    // custom there is no height to use, hence 0 x 0 below.
    if (flags & kDVAAdSizeFlagCustom) return {width, size.size.height};
    return {};
  }
  if (flags & kDVAAdSizeFlagCustom) return size.size;
  return {};
}

uikit::Size CGSizeFromDVAAdSize(DVAAdSize size) { return CGSizeFromDVAAdSize(size, DVADevice::sharedInstance()); }

bool DVAAdSizeIsValidForScreen(DVAAdSize size, DVADevice& device, DVAError* error) {
  // Must come before resolving: the invalid size resolves to 0 x 0, which would pass the fit test
  // below.
  if (size.flags == 0 && sameSize(size.size, kDVAAdSizeInvalid.size)) {
    if (error) *error = dva_errorWithCode(3, "Invalid ad size.");
    return false;
  }
  if (size.flags & kDVAAdSizeFlagFluid) return true;
  auto resolved = CGSizeFromDVAAdSize(size, device);
  auto bounds = device.standardizedPortraitScreenBounds();
  double w = std::fabs(resolved.width), h = std::fabs(resolved.height);
  double bw = bounds.width, bh = bounds.height;
  // Either way round will do: on a 320 x 568 screen 468 x 60 fits turned, while 728 x 90 fits
  // neither way. On success `error` is left untouched.
  if ((w <= bw && h <= bh) || (w <= bh && h <= bw)) return true;
  if (error) {
    *error = dva_errorWithCode(3, "Not enough space to show ad with custom size, " + NSStringFromCGSize(resolved) +
                                      ". Please use a size that fits the current screen bounds of " +
                                      NSStringFromCGSize({bw, bh}) + ".");
  }
  return false;
}

bool DVAAdSizeIsValidForScreen(DVAAdSize size, DVAError* error) {
  return DVAAdSizeIsValidForScreen(size, DVADevice::sharedInstance(), error);
}

std::string DVAAdSizeDescription(DVAAdSize size) {
  static dispatch::OnceFlag once;
  static std::array<NamedSize, 12> table;
  dispatch::once(once, [] {
    table = {{{kDVAAdSizeBanner, "kDVAAdSizeBanner"},
              {kDVAAdSizeLargeBanner, "kDVAAdSizeLargeBanner"},
              {kDVAAdSizeMediumRectangle, "kDVAAdSizeMediumRectangle"},
              {kDVAAdSizeFullBanner, "kDVAAdSizeFullBanner"},
              {kDVAAdSizeLeaderboard, "kDVAAdSizeLeaderboard"},
              {kDVAAdSizeSkyscraper, "kDVAAdSizeSkyscraper"},
              {kDVAAdSizeAdaptiveStripSkinnyPortrait, "kDVAAdSizeAdaptiveStripSkinnyPortrait"},
              {kDVAAdSizeAdaptiveStripSkinnyLandscape, "kDVAAdSizeAdaptiveStripSkinnyLandscape"},
              {kDVAAdSizeAdaptiveStripPortrait, "kDVAAdSizeAdaptiveStripPortrait"},
              {kDVAAdSizeAdaptiveStripLandscape, "kDVAAdSizeAdaptiveStripLandscape"},
              {kDVAAdSizeFluid, "kDVAAdSizeFluid"},
              {kDVAAdSizeInvalid, "kDVAAdSizeInvalid"}}};
  });
  // Flags must match too, so a custom 320 x 50 is not named as the banner but falls through to
  // "Custom DVAAdSize: {320, 50}".
  for (const auto& entry : table) {
    if (DVAAdSizeEqualToSize(entry.size, size)) return entry.name;
  }
  // Tested before the custom flag, so that 0x3 is described as full width.
  if (size.flags & kDVAAdSizeFlagFullWidth) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", size.size.height);
    return std::string("Full width DVAAdSize with height: ") + buf;
  }
  if (size.flags & kDVAAdSizeFlagCustom) return "Custom DVAAdSize: " + NSStringFromCGSize(size.size);
  if (size.flags & kDVAAdSizeFlagFluid) return "Fluid DVAAdSize: " + NSStringFromCGSize(size.size);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(size.flags));
  return "DVAAdSize: " + NSStringFromCGSize(size.size) + ", " + hex;
}

std::any NSValueFromDVAAdSize(DVAAdSize size) { return size; }

DVAAdSize DVAAdSizeFromNSValue(const std::any& value) {
  // The pointer form of any_cast gives null for an empty box or another type, where the value form
  // would throw.
  if (auto* size = std::any_cast<DVAAdSize>(&value)) return *size;
  return kDVAAdSizeInvalid;
}

uikit::Size DVAAdSizeFromSizeString(const std::string& text) {
  auto x = text.find('x');
  // Exactly one lower-case "x" is required: "320X50" and "320x50x2" both give 0 x 0.
  if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) return {};
  auto width = parseNumber(std::string_view(text).substr(0, x));
  auto height = parseNumber(std::string_view(text).substr(x + 1));
  if (!width || !height) return {};
  return {*width, *height};
}

std::string NSStringFromCGSize(uikit::Size size) {
  return "{" + formatNumber(size.width) + ", " + formatNumber(size.height) + "}";
}

// ---- DVAAdType ----

DVAAdType DVAAdType::initForInterstitial() {
  DVAAdType t(kDVAAdSizeInvalid);
  t.isInterstitial_ = true;
  return t;
}

DVAAdType DVAAdType::initForRewardedClipAd() {
  DVAAdType t(kDVAAdSizeInvalid);
  t.isRewardedClipAd_ = true;
  return t;
}

bool DVAAdType::isValid(DVADevice& device) const {
  // The interstitial test comes first because the invalid size stored in such a type would fail
  // the screen check.
  return isInterstitial_ || DVAAdSizeIsValidForScreen(adSize_, device, nullptr);
}

bool DVAAdType::isValid() const { return isValid(DVADevice::sharedInstance()); }

std::string DVAAdType::description() const {
  if (isInterstitial_) return "DVAAdType interstitial type";
  return "DVAAdType banner with size: " + DVAAdSizeDescription(adSize_);
}

// Hides the stored size of an interstitial, so calling setAdSize on one changes neither equality
// nor hash.
DVAAdSize DVAAdType::comparedSize() const { return isInterstitial_ ? kDVAAdSizeInvalid : adSize_; }

bool DVAAdType::isEqual(const DVAAdType& other) const {
  if (this == &other || (isInterstitial_ && other.isInterstitial_)) return true;
  return DVAAdSizeEqualToSize(comparedSize(), other.comparedSize());
}

std::size_t DVAAdType::hash() const {
  auto size = comparedSize();
  if (DVAAdSizeEqualToSize(size, kDVAAdSizeInvalid)) return 1;
  // The flags are part of the text because the adaptive and fluid constants share 0 x 0. Negative
  // zero prints as 0, so sizes that compare equal also hash alike.
  return std::hash<std::string>()(NSStringFromCGSize(size.size) + " " + std::to_string(size.flags));
}

}  // namespace brimvale::ads
