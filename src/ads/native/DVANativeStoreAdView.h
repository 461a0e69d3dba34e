/*
 * Ties the views for the parts of an app-install ad to asset names and passes the ad on. Each
 * setter hands its name, the view and a field to setAsset, and the getter reads that field. The ad
 * has no field here: it goes to the base through setAd and is read back from the base's policy.
 */
#pragma once
// The public container of an app-install native ad; it works as the content ad's container does.
// Asset names: headline "2001", call to action "2002", icon "2003", body "2004", store "2005",
// price "2006", image "2007", star rating "2008", badge icon "2009", badge text "2010",
// background "2099".
#include <memory>

#include "ads/native/DVANativeAdViewPolicy.h"
#include "ads/native/DVANativeStoreAd.h"

namespace brimvale::ads {

class DVANativeStoreAdView : public DVANativeAdView {
public:
  explicit DVANativeStoreAdView(uikit::Rect frame = {});

  uikit::View* headlineView() const { return headlineView_.get(); }
  // Name and field must stay paired in each setter, or a getter would answer with the view of
  // another asset.
  void setHeadlineView(uikit::View* view) { setAsset("2001", view, headlineView_); }
  uikit::View* callToActionView() const { return callToActionView_.get(); }
  void setCallToActionView(uikit::View* view) { setAsset("2002", view, callToActionView_); }
  uikit::View* iconView() const { return iconView_.get(); }
  void setIconView(uikit::View* view) { setAsset("2003", view, iconView_); }
  uikit::View* bodyView() const { return bodyView_.get(); }
  void setBodyView(uikit::View* view) { setAsset("2004", view, bodyView_); }
  uikit::View* storeView() const { return storeView_.get(); }
  void setStoreView(uikit::View* view) { setAsset("2005", view, storeView_); }
  uikit::View* priceView() const { return priceView_.get(); }
  void setPriceView(uikit::View* view) { setAsset("2006", view, priceView_); }
  uikit::View* imageView() const { return imageView_.get(); }
  void setImageView(uikit::View* view) { setAsset("2007", view, imageView_); }
  uikit::View* starRatingView() const { return starRatingView_.get(); }
  void setStarRatingView(uikit::View* view) { setAsset("2008", view, starRatingView_); }

  // Null without a policy, and also when the policy holds no ad or one that is no
  // DVANativeStoreAd.
  std::shared_ptr<DVANativeStoreAd> nativeStoreAd() const;
  void setNativeStoreAd(std::shared_ptr<DVANativeStoreAd> ad) { setAd(std::move(ad)); }

private:
  DVAWeakView headlineView_, callToActionView_, iconView_, bodyView_, storeView_, priceView_, imageView_,
      starRatingView_;
};

}  // namespace brimvale::ads
