// The events a slot forwards to its delegates and records: the creative's ad events, the tracking
// pings, in-app purchases, the click URL, app events and the audio hooks.
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAInAppPurchaseFlow.h"
#include "ads/request/DVASlot.h"
#include "ads/request/DVASlotClickURLPolicy.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

// ---- ad events ----

void DVASlot::willProcessAd() {
  // processAdResponse calls this before it branches on the type, so reporting and swipe handling
  // set up for the earlier ad end whichever branch follows, even for a null ad.
  // adFinishedLoadingContent schedules the checker again when the new ad has swipe configurations.
  finishRadiviVazuReporting();
  swipe_->unscheduleSwipeToViewControllerChecker();
  swipe_->disableSwipeToViewController();
  swipe_->releaseSwipeableStoreProductViewController();
}

std::shared_ptr<DVAInAppPurchaseDelegate> DVASlot::inAppPurchaseDelegate() const {
  DVADefaultInAppPurchaseFlow& flow = DVADefaultInAppPurchaseFlow::sharedInstance();
  // The default flow, once enabled, wins over the owner's delegate. With neither, the result is
  // null, and didReceiveInAppPurchase then logs a message and drops the purchase.
  if (flow.isDefaultPurchaseFlowEnabled()) return flow.shared_from_this();
  if (auto owner = slotDelegate()) return owner->inAppPurchaseDelegate();
  return nullptr;
}

void DVASlot::didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& purchase) {
  auto delegate = inAppPurchaseDelegate();
  if (!delegate) {
    DVALogger::sharedInstance().logPublicMessage("You must set the in-app purchase delegate. Transaction cannot be completed.");
    return;
  }
  // The closure holds its own references to the delegate and the purchase and does not capture the
  // slot, so it can still run after the slot is gone.
  DVARunOnMainThread([delegate, purchase] { delegate->didReceiveInAppPurchase(purchase); });
}

void DVASlot::adFailedToReceiveContentWithError(const DVARequestError& error) {
  if (auto delegate = adLoadDelegate()) delegate->slotDidFailToLoadAdContentWithError(*this, error);
}

void DVASlot::adFinishedLoadingContent() {
  // The checker is scheduled before the load delegate is told, and does not depend on there being
  // one.
  if (ad_ && ad_->swipeToViewControllerConfigurations()) swipe_->scheduleSwipeToViewControllerChecker();
  if (auto delegate = adLoadDelegate()) delegate->slotFinishedLoadingAdContent(*this);
}

// Only the recorder hears of the click here. Pinging the click URLs and telling the owner is done
// separately, by pingClickURLs.
void DVASlot::adWasClicked() { recorder_.stampClick(ad_.get(), currentTimeMilliseconds(), application()); }

void DVASlot::adWillPresentScreen() {
  if (auto delegate = adEventDelegate()) delegate->slotWillPresentScreen(*this);
}

void DVASlot::adWillDismissScreen() {
  if (auto delegate = adEventDelegate()) delegate->slotWillDismissScreen(*this);
}

void DVASlot::adDidDismissScreen() {
  if (auto delegate = adEventDelegate()) delegate->slotDidDismissScreen(*this);
}

void DVASlot::adWillLeaveApplication() {
  // The statistics belong to the shown ad, so without an ad the application is not told, while the
  // event delegate still is.
  if (ad_) application().willLeaveApplicationDueToClickOnAd(ad_->statistics());
  if (auto delegate = adEventDelegate()) delegate->slotWillLeaveApplication(*this);
}

// ---- tracking ----

void DVASlot::trackURLs(const std::set<std::string>& urls) {
  if (urls.empty()) return;
  foundation::Array array(urls.begin(), urls.end());
  auto& trackers = env_.clickTrackers ? *env_.clickTrackers : DVAClickTrackerCollection::sharedInstance();
  trackers.trackURLsCacheEnabled(array, false);
}

void DVASlot::pingClickURLs() {
  // Click URLs stay on the ad, unlike impression URLs, so a second click pings them again. The
  // owner is told of the click even when there is no ad.
  if (ad_) trackURLs(ad_->clickURLs());
  if (auto delegate = slotDelegate()) delegate->slotDidReceiveAdClick(*this);
}

void DVASlot::pingImpressionURLs() {
  if (!ad_) return;
  // The set must be copied before the removal below, which empties the ad's own list. A second
  // call then finds nothing and trackURLs returns at once.
  auto urls = ad_->impressionURLs();
  ad_->removeAllImpressionURLs();  // each is pinged once
  trackURLs(urls);
}

void DVASlot::pingManualTrackingURLs() {
  if (!ad_) return;
  // Copied and cleared as in pingImpressionURLs, but on a separate list, so pinging one kind does
  // not use up the other.
  auto urls = ad_->manualImpressionURLs();
  ad_->removeAllManualImpressionURLs();
  trackURLs(urls);
}

// Looks at the shown ad only. An ad that is still loading may already have its handler, but counts
// here only once finishedLoadingAdResponse has made it ad_.
bool DVASlot::isMRAIDEnabled() const { return ad_ && ad_->MRAIDEventHandler() != nullptr; }

// ---- click URLs ----

namespace {

// The policy is built anew for each call, so the flag is read again each time. An absent flag is
// passed as an empty string, which selects the built-in suffixes.
DVASlotClickURLPolicy clickURLPolicy(foundation::UserDefaults& flags) {
  return DVASlotClickURLPolicy(DVAFlagStore(flags).string("as_domains").value_or(""), DVAAdServerBaseURL());
}

}  // namespace

// env_.flagDefaults is dereferenced unchecked here and in gestureClickURLWithURL, so it has to be
// set before either is called.
bool DVASlot::isDeviriAdURL(const std::string& url) const { return clickURLPolicy(*env_.flagDefaults).isAdServerURL(url); }

std::string DVASlot::gestureClickURLWithURL(const std::string& url) {
  if (DVASlotClickURLPolicy::isLeftAsItIs(url)) return url;
  // The ticket is kept in the shown ad's statistics before the URL is tested against the ad
  // server's hosts, so it is recorded even when clickURL returns the URL unchanged.
  if (auto ticket = dva_impressionTicket(url); ticket && ad_ && ad_->statistics()) {
    ad_->statistics()->setObjectForKeyedSubscript(*ticket, "pit");
  }
  return clickURLPolicy(*env_.flagDefaults).clickURL(url, [] { return DVARequestRuntimeParameter(); });
}

// ---- app events and audio ----

void DVASlot::didReceiveAppEventWithInfo(const std::string& name, const std::optional<std::string>& info) {
  if (auto delegate = slotDelegate()) delegate->slotDidReceiveAppEventWithInfo(*this, name, info);
}

bool DVASlot::shouldChangeAudioSessionCategoryTo(const std::string& category) {
  auto delegate = slotDelegate();
  // A missing delegate and a delegate without an opinion both allow the change; it takes an
  // explicit false to stop it.
  return delegate ? delegate->slotShouldChangeAudioSessionCategoryTo(*this, category).value_or(true) : true;
}

void DVASlot::postVolumeNotification() {
  // A weak reference, so a waiting notification does not keep the slot alive. The ad view is
  // checked inside the closure because it may have gone by then.
  std::weak_ptr<DVASlot> weak = weak_from_this();
  DVARunOnMainThread([weak] {
    auto slot = weak.lock();
    if (!slot || !slot->adView_) return;
    auto& device = DVADevice::sharedInstance();
    // Refreshed first, because the volume and the port names below are read from the same device
    // object.
    device.updateDynamicParameters();
    auto [volume, muted] = DVAApplication::applicationAudio();
    foundation::Array ports;
    // Without port names the array stays empty, so the creative still finds a "port_names" entry.
    if (auto names = device.audioRoutePortNames()) ports.assign(names->begin(), names->end());
    slot->adView_->postJSNotification("volume", foundation::Dictionary{
                                                    {"app_volume", static_cast<double>(volume)},
                                                    {"app_muted", muted ? "1" : "0"},
                                                    {"device_volume", static_cast<double>(device.audioVolume())},
                                                    {"port_names", std::move(ports)},
                                                });
  });
}

}  // namespace brimvale::ads
