#pragma once
// One image of a native ad: where it comes from, whether the ad needs it, the scale its bitmap is
// made at and, once loaded, the bitmap. Loaded over http or https only, with a cap on its size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVABounds.h"
#include "ads/core/DVACategories.h"
#include "foundation/Value.h"
#include "uikit/Image.h"

namespace brimvale::mediadecoder {
class DecoderTurn;
}

namespace brimvale::ads {

class DVANativeAdImageAdLoaderOptions;

inline constexpr double kDVANativeAdImageTimeoutSeconds = 60;
// The most pixels (width times height) an image may have: its decoder, a process of its own, refuses
// a larger one, and the app never takes more than that many pixels from it.
inline constexpr std::uint64_t kDVANativeAdImageMaxPixels = 4096 * 4096;
// An image body larger than this is refused before it is decoded. It follows the pixel cap, so
// that no image within that cap is refused for its bytes: a photograph stored losslessly can take
// more than its decoded size, and the costliest ordinary way to hold a pixel is a PNG of 16-bit
// channels with alpha and no compression, eight bytes, plus the rows' filter bytes and the
// container's blocks and chunks (a sixty-fourth on top is far more than they need).
inline constexpr std::size_t kDVANativeAdImageMaxBytes =
    static_cast<std::size_t>(kDVANativeAdImageMaxPixels * 8 + kDVANativeAdImageMaxPixels * 8 / 64 + (1u << 20));
// The most images one ad may list, and the most loading at once from one ad host (more wait their
// turn; other hosts' loads do not).
inline constexpr std::int64_t kDVANativeAdMaximumImagesPerAd = 10;
inline constexpr std::int64_t kDVANativeAdMaximumImageLoadsAtOnce = 4;
// The scales an image may give.
inline constexpr DVALimits kDVANativeAdImageScaleLimits{0.25, 8};

class DVANativeAdImage : public std::enable_shared_from_this<DVANativeAdImage> {
public:
  using Completion = std::function<void(const std::optional<DVAError>& error)>;

  // From an image object {"url", "require" (default true), "scale" (default 1.0)}; nothing
  // without a "url" that parses as an absolute URL.
  static std::shared_ptr<DVANativeAdImage> initWithDictionary(const foundation::Dictionary& dictionary);
  // An image that is already there (scale from the bitmap, not required, no URL).
  static std::shared_ptr<DVANativeAdImage> initWithImage(std::shared_ptr<uikit::Image> image);
  static std::shared_ptr<DVANativeAdImage> initWithURLScale(const std::string& url, double scale);
  // Every image the list yields when the options ask for several, else the first element's
  // only; nothing when the result is empty.
  static std::optional<std::vector<std::shared_ptr<DVANativeAdImage>>> nativeAdImagesFromImageConfigurationArray(
      const foundation::Array& configurations, const DVANativeAdImageAdLoaderOptions* options);

  const std::shared_ptr<uikit::Image>& image() const { return image_; }
  void setImage(std::shared_ptr<uikit::Image> image) { image_ = std::move(image); }
  const std::optional<std::string>& imageURL() const { return imageURL_; }
  void setImageURL(std::optional<std::string> url) { imageURL_ = std::move(url); }
  double scale() const { return scale_; }
  void setScale(double scale) { scale_ = scale; }
  bool required() const { return required_; }
  void setRequired(bool required) { required_ = required; }

  // "<DVANativeAdImage: 0x... scale: 1.000000 URL: ...>"
  std::string description() const;

  // Main thread. Calls `completion` once, on the main queue: no error when the bitmap is there
  // (already, or decoded from the answer); else the transport error or the private error 2.
  // Each call without a bitmap sends its own request. A load still waiting its turn when `owner`
  // (the ad that asked, when given) is gone is dropped without an answer.
  void loadImageWithCompletionHandler(Completion completion, std::weak_ptr<const void> owner = {});

private:
  void startLoad(const std::string& host, std::shared_ptr<mediadecoder::DecoderTurn> turn, Completion completion);

  DVANativeAdImage() = default;

  bool required_ = false;
  std::shared_ptr<uikit::Image> image_;
  std::optional<std::string> imageURL_;
  double scale_ = 1.0;
};

}  // namespace brimvale::ads
