#pragma once
// The pictures the ad code's own controls need (browser arrows, the close button, a transparent
// placeholder), built into the program as base64 PNG text in single and double density. Each is
// decoded on first request; later requests return the same image. Any thread.
#include <memory>
#include <mutex>
#include <string_view>

#include "uikit/Image.h"

namespace brimvale::ads {

class DVAIntrinsicImages {
public:
  static DVAIntrinsicImages& sharedInstance();
  // `density` replaces the main screen's (tests); 0 reads the device's.
  explicit DVAIntrinsicImages(double density = 0);

  std::shared_ptr<uikit::Image> browserBackButton();
  std::shared_ptr<uikit::Image> browserForwardButton();
  // A black disc with a white ring and a white cross, 25 points.
  std::shared_ptr<uikit::Image> closeButton();
  // Fully transparent, 10 x 10 points.
  std::shared_ptr<uikit::Image> transparentImage();

  // The first at a density of exactly 1, the second otherwise.
  std::string_view chooseImageOrDoubleDensityImage(std::string_view single, std::string_view doubled) const;
  // Null when the text is not base64 of an image.
  std::shared_ptr<uikit::Image> imageWithBase64EncodedString(std::string_view base64) const;
  double density() const;

private:
  std::shared_ptr<uikit::Image> once(std::once_flag& flag, std::shared_ptr<uikit::Image>& image,
                                     std::string_view single, std::string_view doubled);
  double density_;
  std::once_flag backFlag_, forwardFlag_, closeFlag_, transparentFlag_;
  std::shared_ptr<uikit::Image> back_, forward_, close_, transparent_;
};

}  // namespace brimvale::ads
