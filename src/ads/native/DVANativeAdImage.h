#pragma once
// One image of a native ad: where it comes from, whether the ad needs it, the scale its bitmap is
// made at and, once loaded, the bitmap. Loaded over http or https only, with a cap on its size.
#include <chrono>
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
#include "mediadecoder/ImageDecoder.h"
#include "uikit/Image.h"

namespace brimvale::ads {

class DVANativeAdImageAdLoaderOptions;

inline constexpr double kDVANativeAdImageTimeoutSeconds = 60;
// The longest a picture waits for a decoder's turn (its ad's and the app's, from its first bytes):
// past it, the picture fails with its line and its transfer ends. Other ads may keep the turns busy,
// and a held transfer keeps its connection meanwhile.
inline constexpr double kDVANativeAdImageTurnWaitSeconds = 120;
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
// The most images one ad may list.
inline constexpr std::int64_t kDVANativeAdMaximumImagesPerAd = 10;
// The most images of one ad loading at once (more wait their turn, in order; other ads' loads do
// not): an ad's main picture, logo and icon come side by side. Of those, at most as many as the
// ad's decoders (two) hold one of the decoders' turns the whole app runs at once (six), each only
// once its bytes arrive; the others' bytes wait, counted, until one is done. So one ad's slow or
// many pictures leave the other ads theirs.
inline constexpr std::int64_t kDVANativeAdMaximumImageLoadsAtOnce = 3;
// Pictures are kept at most at the size they can be shown: a main picture or logo at the screen's
// size in pixels (the largest monitor's), an attribution icon at this many points square times the
// screen's scale (the badge beside a line of text shows it far smaller).
inline constexpr int kDVANativeAdIconBoxPoints = 64;
// What the app holds of one ad's pictures (their bitmaps, and bytes waiting for a decoder) is at most
// this many screens' worth (RGBA at the screen's size) plus an icon's worth for each icon it may
// list: a native ad shows a picture or two at a time, and may list a few more to choose from.
inline constexpr std::uint64_t kDVANativeAdImageScreensPerAd = 4;
// And all ads' pictures together at most this: a few ads' worth on a large screen, whatever ads
// come, so that the app's memory stays bounded. A picture past either fails as one that did not
// load.
inline constexpr std::uint64_t kDVANativeAdImageBytesInAll = std::uint64_t{256} << 20;
// The most bytes of one picture that wait for its decoder (held until the decoder's turn, or queued
// for the decoder and not yet taken by it), all counted in the totals above: past it, the
// picture's transfer is held back until the decoder takes some, its time-out running.
inline constexpr std::uint64_t kDVANativeAdImageWaitingBytes = std::uint64_t{1} << 20;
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
  // Whether it is kept at an icon's size rather than the screen's (an attribution's icons). Its
  // size in points is its own either way.
  bool shownAsIcon() const { return shownAsIcon_; }
  void setShownAsIcon(bool icon) { shownAsIcon_ = icon; }

  // "<DVANativeAdImage: 0x... scale: 1.000000 URL: ...>"
  std::string description() const;

  // Main thread. Calls `completion` once, on the main queue: no error when the bitmap is there
  // (already, or decoded from the answer); else the transport error or the private error 2 (also
  // for a picture past its ad's or all ads' total). Each call without a bitmap sends its own
  // request. Loads are counted and take their turns per `owner` (the ad that asked; loads without
  // one share one owner); a load still waiting its turn when its owner is gone is dropped without
  // an answer.
  void loadImageWithCompletionHandler(Completion completion, std::weak_ptr<const void> owner = {});
  // Any thread, as `owner` goes (an ad calls it from its destructor): its loads under way end at
  // once, unanswered, whatever turn they wait for; each ends its transfer, giving its connection
  // back, and drops what it holds. Its loads still waiting to start are dropped as ever.
  static void cancelLoadsOf(const std::weak_ptr<const void>& owner);

  // Main thread: the box a picture is kept in, in pixels (the largest monitor's size, 1920 x 1080
  // without a display, or an icon's), and what one ad's pictures may hold in all.
  static mediadecoder::ImageBox pictureBox(bool icon);
  static std::uint64_t bytesPerAd();

  // The time-out of the pictures' transfers started from now on, shortened for tests; zero gives
  // back kDVANativeAdImageTimeoutSeconds.
  static void setTimeoutForTests(std::chrono::milliseconds timeout);
  // The longest wait for a decoder's turn of the pictures whose bytes begin to come from now on,
  // shortened for tests; zero gives back kDVANativeAdImageTurnWaitSeconds.
  static void setTurnWaitForTests(std::chrono::milliseconds wait);

private:
  DVANativeAdImage() = default;

  bool required_ = false;
  bool shownAsIcon_ = false;
  std::shared_ptr<uikit::Image> image_;
  std::optional<std::string> imageURL_;
  double scale_ = 1.0;
};

}  // namespace brimvale::ads
