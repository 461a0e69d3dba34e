#pragma once
// The badge in a native ad's top-right corner: the attribution's text between two paddings, then
// its icons, which take turns when there are several. Its size follows its content: the paddings
// are each 0.37 of the text's height, the height is the taller of the text and the icons. The
// background has rounded corners (radius 3). Main thread only.
#include <memory>
#include <vector>

#include "ads/native/DVANativeAdAssetViews.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVAPushTransitionView.h"

namespace brimvale::ads {

class DVANativeAdAttributionView : public DVAClippingView {
public:
  static constexpr double kTextPaddingRatio = 0.37;
  static constexpr double kCornerRadius = 3.0;

  explicit DVANativeAdAttributionView(uikit::Rect frame = {});

  // Text, font, colours and icons (those with a bitmap) of `attribution`; a later call replaces
  // everything an earlier one set, the icon area's size included.
  void setAttribution(const std::shared_ptr<DVANativeAdAttribution>& attribution);

  DVAPushTransitionView& iconView() { return iconView_; }
  DVANativeAdLabel& textView() { return textView_; }
  // The size of the icon area: the largest icon width and height.
  uikit::Size iconSize() const { return iconSize_; }
  // What the content needs.
  uikit::Size intrinsicContentSize() const;
  // Places the paddings, the text and the icons at the badge's current size.
  void layoutSubviews();
  uikit::Rect textPaddingLeftFrame() const { return textPaddingLeft_; }
  uikit::Rect textPaddingRightFrame() const { return textPaddingRight_; }

private:
  DVAPushTransitionView iconView_;
  DVANativeAdLabel textView_;
  uikit::Rect textPaddingLeft_;
  uikit::Rect textPaddingRight_;
  uikit::Size iconSize_;
  std::optional<uikit::Color> fill_;
};

}  // namespace brimvale::ads
