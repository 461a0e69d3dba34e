/*
 * Gives the shared container the content format's badge and background names, and returns the
 * policy's ad only when it is a content ad.
 */
#include "ads/native/DVANativeArticleAdView.h"

namespace brimvale::ads {

DVANativeArticleAdView::DVANativeArticleAdView(uikit::Rect frame) : DVANativeAdView(frame, "1007", "1008", "1099") {}

std::shared_ptr<DVANativeArticleAd> DVANativeArticleAdView::nativeArticleAd() const {
  auto* policy = nativeAdViewPolicy();
  return policy ? std::dynamic_pointer_cast<DVANativeArticleAd>(policy->nativeAd()) : nullptr;
}

}  // namespace brimvale::ads
