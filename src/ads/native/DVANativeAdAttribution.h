#pragma once
// The "Ad" badge of a content or app-install ad: its text, font and colours, and the icons the
// attribution view cycles through with the given durations.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVABounds.h"
#include "ads/native/DVANativeAdImage.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

// The text sizes (points) and the animation and presentation times (seconds) an attribution may give.
inline constexpr DVALimits kDVAAttributionTextSizeLimits{4, 96};
inline constexpr DVALimits kDVAAttributionDurationLimits{0.05, 3600};
// The parts of a colour object: red, green and blue from 0 to 255, opacity from 0 to 1.
inline constexpr DVALimits kDVAColorChannelLimits{0, 255};
inline constexpr DVALimits kDVAColorAlphaLimits{0, 1};

// The system font at a size in points.
struct DVANativeAdFont {
  double pointSize = 12.0;
  friend bool operator==(const DVANativeAdFont&, const DVANativeAdFont&) = default;
};

class DVANativeAdAttribution : public std::enable_shared_from_this<DVANativeAdAttribution> {
public:
  using Completion = DVANativeAdImage::Completion;

  // Never fails: what the object lacks (or an absent object) takes the defaults.
  static std::shared_ptr<DVANativeAdAttribution> initWithDictionary(const foundation::Dictionary* dictionary);

  // After a load, the icons that loaded, in the order they did.
  const std::vector<std::shared_ptr<DVANativeAdImage>>& icons() const { return icons_; }
  double iconPresentationDuration() const { return iconPresentationDuration_; }
  double iconAnimationDuration() const { return iconAnimationDuration_; }
  const std::optional<std::string>& text() const { return text_; }
  DVANativeAdFont font() const { return font_; }
  uikit::Color textColor() const { return textColor_; }
  uikit::Color backgroundColor() const { return backgroundColor_; }

  // Main thread. Loads every icon at once (kept at an icon's size, counted and given their turns as
  // `owner`'s, the ad that shows them); the kept callback (a later call replaces it) is answered on
  // the main queue: no error once all loaded, else the first failure, once.
  void loadAssetsWithCompletionHandler(Completion completion, std::weak_ptr<const void> owner = {});
  void finishedLoadingNativeAdImage(const std::shared_ptr<DVANativeAdImage>& image);
  void failedLoadingNativeAdImageWithError(const DVAError& error);

private:
  DVANativeAdAttribution() = default;
  void callKeptCompletion(const std::optional<DVAError>& error);

  std::vector<std::shared_ptr<DVANativeAdImage>> loadingImages_;
  std::vector<std::shared_ptr<DVANativeAdImage>> availableImages_;
  Completion assetCompletionHandler_;
  std::vector<std::shared_ptr<DVANativeAdImage>> icons_;
  double iconPresentationDuration_ = 4.0;
  double iconAnimationDuration_ = 1.0;
  std::optional<std::string> text_;
  DVANativeAdFont font_;
  uikit::Color textColor_{12 / 255.0, 174 / 255.0, 206 / 255.0, 1.0};
  uikit::Color backgroundColor_{0.8, 0.8, 0.8, 1.0};
};

}  // namespace brimvale::ads
