#pragma once
// The small views a native ad is drawn with: a text label, a picture, and a plain container with
// a GDK window of its own (it clips what it holds and takes pointer input). The attribution badge
// is made of them; a publisher may lay out its asset views with them too. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "uikit/Geometry.h"
#include "uikit/Image.h"
#include "uikit/View.h"

namespace brimvale::ads {

// A container that clips its subviews to its bounds and can receive pointer events.
class DVAClippingView : public uikit::View {
public:
  explicit DVAClippingView(uikit::Rect frame = {});
};

// One or more lines of text in the system font.
class DVANativeAdLabel : public uikit::View {
public:
  explicit DVANativeAdLabel(uikit::Rect frame = {});

  const std::optional<std::string>& text() const { return text_; }
  void setText(std::optional<std::string> text);
  // In points; 12 by default.
  void setFontSize(double points);
  double fontSize() const { return fontSize_; }
  void setTextColor(uikit::Color color);
  uikit::Color textColor() const { return textColor_; }
  // Wraps at the frame's width when true (the default is one line).
  void setWrapsLines(bool wraps);
  // The size the text needs (no text: zero).
  uikit::Size intrinsicContentSize() const;

private:
  void applyAttributes();
  std::optional<std::string> text_;
  double fontSize_ = 12.0;
  uikit::Color textColor_{0, 0, 0, 1};
};

// A bitmap at its own scale, centred in the view. It keeps its colours when the view takes no
// input (a publisher's asset views usually don't).
class DVANativeAdImageView : public uikit::View {
public:
  explicit DVANativeAdImageView(std::shared_ptr<uikit::Image> image = nullptr, uikit::Rect frame = {});

  const std::shared_ptr<uikit::Image>& image() const { return image_; }
  void setImage(std::shared_ptr<uikit::Image> image);
  // The image's size in points (zero without one).
  uikit::Size intrinsicContentSize() const;

private:
  std::shared_ptr<uikit::Image> image_;
};

}  // namespace brimvale::ads
