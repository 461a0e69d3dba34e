/*
 * Passes events of a mediated native ad in both directions. Impressions, asset clicks and
 * rendering go to the network's delegate, if there is one; the network's own click and screen
 * events go out as notifications. Clicks can be reported from two sides, and handlesUserClicks
 * decides which side counts, so the two report methods have to keep opposite conditions.
 */
#include "ads/mediation/DVAMAdNetworkConnectors.h"
#include "ads/mediation/DVAMediatedNativeAdProtocols.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::ads {

namespace {

// Nothing for a missing ad as well, so a caller that gets a delegate may dereference the ad
// without a check of its own.
std::shared_ptr<DVAMediatedNativeAdDelegate> delegateOf(const std::shared_ptr<DVAMediatedNativeAdContent>& ad) {
  return ad ? ad->mediatedNativeAdDelegate() : nullptr;
}

// The sender is the address of the DVAMediatedNativeAdContent part. The ad formats inherit it
// virtually, so an observer has to compare with a pointer converted to that type; the derived
// object's address may differ.
void postFor(const char* name, const DVAMediatedNativeAdContent& ad) {
  foundation::NotificationCenter::defaultCenter().post(name, static_cast<const void*>(&ad));
}

}  // namespace

void DVAMediatedNativeAd::reportImpression() {
  DVAMediatedAd::reportImpression();
  if (auto delegate = delegateOf(ad)) delegate->mediatedNativeAdDidRecordImpression(*ad);
}

// Counts a click the network reports only when the network handles clicks itself; otherwise the
// asset click below is the one counted.
void DVAMediatedNativeAd::reportAdNetworkClick() {
  if (handlesUserClicks()) reportClick();
}

void DVAMediatedNativeAd::reportClickOnAssetWithWithNameViewViewController(const std::string& assetName,
                                                                           uikit::View* view,
                                                                           uikit::ViewController* controller) {
  if (handlesUserClicks()) return;
  auto delegate = delegateOf(ad);
  // Counted only when the network takes the click: it answers whether it does.
  if (delegate && delegate->mediatedNativeAdDidRecordClickOnAssetWithNameViewViewController(*ad, assetName, view, controller)) {
    reportClick();
  }
}

// Only tells the network; nothing is counted here.
void DVAMediatedNativeAd::reportMediatedAdRenderedInViewViewController(uikit::View* view,
                                                                       uikit::ViewController* controller) {
  if (auto delegate = delegateOf(ad)) delegate->mediatedNativeAdDidRenderInViewViewController(*ad, view, controller);
}

void DVAMediatedNativeAdNotificationSource::mediatedNativeAdDidRecordClick(const DVAMediatedNativeAdContent& ad) {
  postFor(kDVAMediatedNativeAdDidRecordClickNotification, ad);
}
void DVAMediatedNativeAdNotificationSource::mediatedNativeAdWillPresentScreen(const DVAMediatedNativeAdContent& ad) {
  postFor(kDVAMediatedNativeAdWillPresentScreenNotification, ad);
}
void DVAMediatedNativeAdNotificationSource::mediatedNativeAdWillDismissScreen(const DVAMediatedNativeAdContent& ad) {
  postFor(kDVAMediatedNativeAdWillDismissScreenNotification, ad);
}
void DVAMediatedNativeAdNotificationSource::mediatedNativeAdDidDismissScreen(const DVAMediatedNativeAdContent& ad) {
  postFor(kDVAMediatedNativeAdDidDismissScreenNotification, ad);
}
void DVAMediatedNativeAdNotificationSource::mediatedNativeAdWillLeaveApplication(const DVAMediatedNativeAdContent& ad) {
  postFor(kDVAMediatedNativeAdWillLeaveApplicationNotification, ad);
}

}  // namespace brimvale::ads
