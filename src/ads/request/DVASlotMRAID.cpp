/*
 * Keeps a creative informed about the screen, the device, its position and its visibility by
 * posting events to the slot's ad view. MRAIDAdDidLoad sets this up: it registers the handler on
 * the slot's ads, adds the observers and sends the first values, with the ready event last. After
 * that, orientation changes arrive through the notification centre and positions through
 * updatePositionFromView, which sends only what has changed. The remembered frames are the shared
 * state behind those comparisons.
 */
#include "ads/request/DVASlotMRAID.h"

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAOverlayPresenter.h"
#include "ads/request/DVASlot.h"
#include "eventkit/Calendar.h"

namespace brimvale::ads {
namespace {

uikit::Rect movedBy(uikit::Rect r, double dx, double dy) {
  r.x += dx;
  r.y += dy;
  return r;
}

}  // namespace

DVASlotMRAID::DVASlotMRAID(DVASlot& slot, foundation::NotificationCenter& center) : slot_(slot), center_(center) {}

DVASlotMRAID::~DVASlotMRAID() { endListeningToDeviceOrientationChangeEvent(); }

// The returned pointer shares the slot's ownership but points at this object, so locking it
// succeeds as long as the slot lives and keeps the slot alive meanwhile. That requires this object
// to last as long as its slot. If the slot has no shared owner, the result is empty.
std::weak_ptr<DVASlotMRAID> DVASlotMRAID::weakHandler() const {
  auto slot = slot_.weak_from_this().lock();
  if (!slot) return {};
  return std::shared_ptr<DVASlotMRAID>(slot, const_cast<DVASlotMRAID*>(this));
}

foundation::Dictionary DVASlotMRAID::creativePositionDictionaryForRadiviVazuBounds(uikit::Rect bounds) {
  uikit::Rect r = DVAStandardizeRect(bounds);
  return {{"width", r.width}, {"height", r.height}, {"x", r.x}, {"y", r.y}};
}

void DVASlotMRAID::MRAIDAdDidLoad() {
  std::weak_ptr<DVASlotMRAID> weak = weakHandler();
  // The handler goes on both the shown and the loading ad, since a creative may load before its
  // slot shows it. It must be set before notifyOrientationToMRAIDCreative, which sends nothing
  // without one.
  if (slot_.ad()) slot_.ad()->setMRAIDEventHandler(weak);
  if (slot_.loadingAd()) slot_.loadingAd()->setMRAIDEventHandler(weak);
  // A second creative loaded without an unload in between reuses the observer; a second one would
  // send each orientation change twice.
  if (!creativeOrientationObserver_) {
    creativeOrientationObserver_ = center_.addObserver(
        kCreativeOrientationChangedNotification,
        [weak](const foundation::Notification&) {
          if (auto mraid = weak.lock()) mraid->notifyOrientationToMRAIDCreative();
        },
        &slot_);
  }
  // Forgets what the last creative was told, so the new one gets its position even if it sits in
  // the same place.
  usableInterfaceFrame_ = creativeWebViewFrame_ = creativeAdFrame_ = uikit::Rect{};
  slot_.radiviVazu().startRadiviVazuReportingIfEnabled();
  notifyOrientationToMRAIDCreative();
  beginListeningToDeviceOrientationChangeEvent();
  notifyDeviceFeatures();
  // Sent last, so the creative already has the screen information and the device features when it
  // hears that it is ready.
  SDKDidBecomeReady();
}

void DVASlotMRAID::MRAIDAdDidUnload() { endListeningToDeviceOrientationChangeEvent(); }

void DVASlotMRAID::beginListeningToDeviceOrientationChangeEvent() {
  if (listeningToOrientation_) return;
  // This post reaches the creative's observer, so the current orientation is sent at once and not
  // only after the first turn.
  didChangeDeviceOrientation();
  listeningToOrientation_ = true;
  std::weak_ptr<DVASlotMRAID> weak = weakHandler();
  statusBarObserver_ = center_.addObserver(
      DVATransparentOverlayPresenter::kDidChangeStatusBarOrientationNotification,
      [weak](const foundation::Notification&) {
        if (auto mraid = weak.lock()) mraid->didChangeDeviceOrientation();
      },
      foundation::applicationSender());
}

void DVASlotMRAID::endListeningToDeviceOrientationChangeEvent() {
  if (!listeningToOrientation_) return;
  listeningToOrientation_ = false;
  center_.removeObserver(statusBarObserver_);
  statusBarObserver_ = 0;
  // Both observers go together. Their numbers are set back to 0, which stands for no observer, so
  // the next MRAIDAdDidLoad adds them again.
  if (creativeOrientationObserver_) center_.removeObserver(creativeOrientationObserver_);
  creativeOrientationObserver_ = 0;
}

// Posted with the slot as sender, the same pointer the observer was added with, which ties the
// notification to this slot.
void DVASlotMRAID::didChangeDeviceOrientation() { center_.post(kCreativeOrientationChangedNotification, &slot_); }

void DVASlotMRAID::notifyOrientationToMRAIDCreative() {
  DVAAdView* adView = slot_.adView();
  // The ad on show, or the one still loading in the slot's ad view: a creative sizes itself when
  // it becomes ready, before its slot shows it (a first banner, an interstitial).
  const auto& loading = slot_.loadingAd();
  const bool MRAIDEnabled = slot_.isMRAIDEnabled() || (loading && loading->MRAIDEventHandler());
  if (!MRAIDEnabled || !adView) return;
  auto& device = DVADevice::sharedInstance();
  uikit::Rect screen = device.standardizedOrientedScreenBounds();
  uikit::Rect application = device.standardizedOrientedApplicationFrame();
  // Stored only after the checks above have passed. If nothing could be sent,
  // updatePositionFromView still sees a difference and tries again.
  usableInterfaceFrame_ = application;
  adView->postJSNotification("onScreenInfoChanged",
                             foundation::Dictionary{{"width", screen.width},
                                                    {"height", screen.height},
                                                    {"maxSizeWidth", application.width},
                                                    {"maxSizeHeight", application.height},
                                                    {"isOrientationLandscape", device.orientationLandscape() ? "1" : "0"}});
}

void DVASlotMRAID::notifyDeviceFeatures() {
  DVAAdView* adView = slot_.adView();
  if (!adView) return;
  auto& device = DVADevice::sharedInstance();
  adView->postJSNotification("onDeviceFeaturesReceived",
                             foundation::Dictionary{{"sms", device.canText()},
                                                    {"tel", device.canMakePhoneCalls()},
                                                    {"calendar", eventkit::Calendar::shared().canAddEvents()},
                                                    {"storePicture", true},
                                                    {"inlineVideo", true}});
}

void DVASlotMRAID::SDKDidBecomeReady() {
  if (DVAAdView* adView = slot_.adView()) {
    adView->postJSNotification("onReadyEventReceived", foundation::Dictionary{{"js", DVARequest::sdkVersion()}});
  }
}

void DVASlotMRAID::updateVisibility(bool visible) {
  if (DVAAdView* adView = slot_.adView()) adView->dispatchSDKEvent("onAdVisibilityChanged", {{"visible", visible ? "1" : "0"}});
}

void DVASlotMRAID::updatePositionFromView(const uikit::View& view) {
  uikit::Rect application = DVADevice::sharedInstance().standardizedOrientedApplicationFrame();
  // A changed application frame is announced first, because the positions below are measured from
  // its corner.
  if (application != usableInterfaceFrame_) notifyOrientationToMRAIDCreative();
  DVAAdView* adView = slot_.adView();
  if (adView && dva_window(view)) {
    // Positions are relative to the application frame: with that frame at y = 30, a view at y = 80
    // is reported at y = 50.
    uikit::Rect frame = movedBy(DVARectInInterfaceOrientation(dva_boundsInWindow(view)), -application.x, -application.y);
    if (frame != creativeWebViewFrame_) {
      creativeWebViewFrame_ = frame;
      adView->dispatchSDKEvent("onSizeChanged", creativePositionDictionaryForRadiviVazuBounds(frame));
    }
  }
  auto delegate = slot_.slotDelegate();
  // No frame and a zero frame both mean the owner is not on the screen.
  uikit::Rect interfaceFrame = delegate ? delegate->frameInInterface().value_or(uikit::Rect{}) : uikit::Rect{};
  // Read again because the event sent above and the call to the owner may have changed the slot's
  // ad view.
  adView = slot_.adView();
  if (adView && interfaceFrame != uikit::Rect{}) {
    uikit::Rect frame = movedBy(interfaceFrame, -application.x, -application.y);
    // Compared with the last frame sent, so repeated calls for an ad that has not moved send no
    // event.
    if (frame != creativeAdFrame_) {
      creativeAdFrame_ = frame;
      adView->dispatchSDKEvent("onDefaultPositionReceived", creativePositionDictionaryForRadiviVazuBounds(frame));
    }
  }
}

void DVASlotMRAID::handleErrorAction(const std::string& error, const std::string& action) {
  if (DVAAdView* adView = slot_.adView()) adView->dispatchSDKEvent("onError", {{"message", error}, {"action", action}});
}

}  // namespace brimvale::ads
