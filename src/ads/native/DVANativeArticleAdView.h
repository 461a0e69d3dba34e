#pragma once
// The public container of a content native ad. The publisher lays out its own views inside it,
// registers them with the setters below (held weakly: a released view drops out by itself),
// sets the ad, and the container does the rest: the attribution badge, clicks by asset and the
// impression. Asset names: headline "1001", body "1002", call to action "1003", advertiser
// "1004", image "1005", logo "1006", badge icon "1007", badge text "1008", background "1099".
#include <memory>

#include "ads/native/DVANativeAdViewPolicy.h"
#include "ads/native/DVANativeArticleAd.h"

namespace brimvale::ads {

class DVANativeArticleAdView : public DVANativeAdView {
public:
  explicit DVANativeArticleAdView(uikit::Rect frame = {});

  uikit::View* headlineView() const { return headlineView_.get(); }
  void setHeadlineView(uikit::View* view) { setAsset("1001", view, headlineView_); }
  uikit::View* bodyView() const { return bodyView_.get(); }
  void setBodyView(uikit::View* view) { setAsset("1002", view, bodyView_); }
  uikit::View* callToActionView() const { return callToActionView_.get(); }
  void setCallToActionView(uikit::View* view) { setAsset("1003", view, callToActionView_); }
  uikit::View* advertiserView() const { return advertiserView_.get(); }
  void setAdvertiserView(uikit::View* view) { setAsset("1004", view, advertiserView_); }
  uikit::View* imageView() const { return imageView_.get(); }
  void setImageView(uikit::View* view) { setAsset("1005", view, imageView_); }
  uikit::View* logoView() const { return logoView_.get(); }
  void setLogoView(uikit::View* view) { setAsset("1006", view, logoView_); }

  std::shared_ptr<DVANativeArticleAd> nativeArticleAd() const;
  void setNativeArticleAd(std::shared_ptr<DVANativeArticleAd> ad) { setAd(std::move(ad)); }

private:
  DVAWeakView headlineView_, bodyView_, callToActionView_, advertiserView_, imageView_, logoView_;
};

}  // namespace brimvale::ads
