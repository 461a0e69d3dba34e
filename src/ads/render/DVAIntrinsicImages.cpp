/*
 * Picks the embedded base64 text that suits the screen density, decodes it into an image on first
 * request and keeps the result. The three button getters share one helper, each with its own
 * once-flag and image, while the transparent picture is generated instead of decoded.
 */
#include "ads/render/DVAIntrinsicImages.h"

#include "ads/core/DVADevice.h"
#include "ads/render/DVAIntrinsicImagesData.h"
#include "foundation/BaseNEncoding.h"

namespace brimvale::ads {

DVAIntrinsicImages& DVAIntrinsicImages::sharedInstance() {
  static DVAIntrinsicImages* images = new DVAIntrinsicImages();  // lives for the process
  return *images;
}

DVAIntrinsicImages::DVAIntrinsicImages(double density) : density_(density) {}

// Zero or a negative value defers to the device, which is asked anew on each call.
double DVAIntrinsicImages::density() const {
  return density_ > 0 ? density_ : DVADevice::sharedInstance().mainScreenDensity();
}

std::string_view DVAIntrinsicImages::chooseImageOrDoubleDensityImage(std::string_view single,
                                                                     std::string_view doubled) const {
  // Anything but exactly 1 takes the doubled picture, so 1.5 and 3 do as well as 2.
  return density() == 1.0 ? single : doubled;
}

// The density goes along with the pixels: the 50-pixel close button at density 2 measures 25
// points.
std::shared_ptr<uikit::Image> DVAIntrinsicImages::imageWithBase64EncodedString(std::string_view base64) const {
  auto bytes = foundation::BaseNEncoding::rfc4648Base64StringEncoding().decode(base64);
  if (!bytes) return nullptr;
  return uikit::Image::imageWithData(*bytes, density());
}

std::shared_ptr<uikit::Image> DVAIntrinsicImages::once(std::once_flag& flag, std::shared_ptr<uikit::Image>& image,
                                                       std::string_view single, std::string_view doubled) {
  // Concurrent first callers wait here until the image is stored. A failed decode counts as done
  // too, so null is kept and not retried, and a later change of density does not replace the
  // image.
  std::call_once(flag, [&] { image = imageWithBase64EncodedString(chooseImageOrDoubleDensityImage(single, doubled)); });
  return image;
}

std::shared_ptr<uikit::Image> DVAIntrinsicImages::browserBackButton() {
  return once(backFlag_, back_, intrinsic::kBrowserBackButton1x, intrinsic::kBrowserBackButton2x);
}

std::shared_ptr<uikit::Image> DVAIntrinsicImages::browserForwardButton() {
  return once(forwardFlag_, forward_, intrinsic::kBrowserForwardButton1x, intrinsic::kBrowserForwardButton2x);
}

std::shared_ptr<uikit::Image> DVAIntrinsicImages::closeButton() {
  return once(closeFlag_, close_, intrinsic::kCloseButton1x, intrinsic::kCloseButton2x);
}

std::shared_ptr<uikit::Image> DVAIntrinsicImages::transparentImage() {
  std::call_once(transparentFlag_, [&] { transparent_ = uikit::Image::transparentImage({10, 10}, density()); });
  return transparent_;
}

}  // namespace brimvale::ads
