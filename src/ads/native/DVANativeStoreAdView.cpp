/*
 * Builds the container with its three fixed asset names and gets its ad back through the policy.
 */
#include "ads/native/DVANativeStoreAdView.h"

namespace brimvale::ads {

DVANativeStoreAdView::DVANativeStoreAdView(uikit::Rect frame) : DVANativeAdView(frame, "2009", "2010", "2099") {}

std::shared_ptr<DVANativeStoreAd> DVANativeStoreAdView::nativeStoreAd() const {
  auto* policy = nativeAdViewPolicy();
  // A policy whose ad is of another type gives null too.
  return policy ? std::dynamic_pointer_cast<DVANativeStoreAd>(policy->nativeAd()) : nullptr;
}

}  // namespace brimvale::ads
