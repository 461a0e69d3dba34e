// The slot's side of an MRAID ad: the events that tell the creative about the screen, the
// device's features, readiness, visibility, its size and place, and errors.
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

foundation::Dictionary DVASlot::creativePositionDictionaryForRadiviVazuBounds(uikit::Rect bounds) {
  uikit::Rect r = DVAStandardizeRect(bounds);
  return {{"width", r.width}, {"height", r.height}, {"x", r.x}, {"y", r.y}};
}

void DVASlot::MRAIDAdDidLoad() {
  std::weak_ptr<DVAMRAIDEventHandling> self = std::static_pointer_cast<DVAMRAIDEventHandling>(shared_from_this());
  if (ad_) ad_->setMRAIDEventHandler(self);
  if (loadingAd_) loadingAd_->setMRAIDEventHandler(self);
  if (!creativeOrientationObserver_) {
    std::weak_ptr<DVASlot> weak = weak_from_this();
    creativeOrientationObserver_ = env_.center->addObserver(
        kCreativeOrientationChangedNotification,
        [weak](const foundation::Notification&) {
          if (auto slot = weak.lock()) slot->notifyOrientationToMRAIDCreative();
        },
        this);
  }
  usableInterfaceFrame_ = creativeWebViewFrame_ = creativeAdFrame_ = uikit::Rect{};
  startRadiviVazuReportingIfEnabled();
  notifyOrientationToMRAIDCreative();
  beginListeningToDeviceOrientationChangeEvent();
  notifyDeviceFeatures();
  SDKDidBecomeReady();
}

void DVASlot::MRAIDAdDidUnload() { endListeningToDeviceOrientationChangeEvent(); }

void DVASlot::beginListeningToDeviceOrientationChangeEvent() {
  if (listeningToOrientation_) return;
  didChangeDeviceOrientation();
  listeningToOrientation_ = true;
  std::weak_ptr<DVASlot> weak = weak_from_this();
  statusBarObserver_ = env_.center->addObserver(
      DVATransparentOverlayPresenter::kDidChangeStatusBarOrientationNotification,
      [weak](const foundation::Notification&) {
        if (auto slot = weak.lock()) slot->didChangeDeviceOrientation();
      });
}

void DVASlot::endListeningToDeviceOrientationChangeEvent() {
  if (!listeningToOrientation_) return;
  listeningToOrientation_ = false;
  env_.center->removeObserver(statusBarObserver_);
  statusBarObserver_ = 0;
  if (creativeOrientationObserver_) env_.center->removeObserver(creativeOrientationObserver_);
  creativeOrientationObserver_ = 0;
}

void DVASlot::didChangeDeviceOrientation() { env_.center->post(kCreativeOrientationChangedNotification, this); }

void DVASlot::notifyOrientationToMRAIDCreative() {
  if (!isMRAIDEnabled() || !adView_) return;
  auto& device = DVADevice::sharedInstance();
  uikit::Rect screen = device.standardizedOrientedScreenBounds();
  uikit::Rect application = device.standardizedOrientedApplicationFrame();
  usableInterfaceFrame_ = application;
  adView_->postJSNotification("onScreenInfoChanged",
                              foundation::Dictionary{{"width", screen.width},
                                                     {"height", screen.height},
                                                     {"maxSizeWidth", application.width},
                                                     {"maxSizeHeight", application.height},
                                                     {"isOrientationLandscape", device.orientationLandscape() ? "1" : "0"}});
}

void DVASlot::notifyDeviceFeatures() {
  if (!adView_) return;
  auto& device = DVADevice::sharedInstance();
  adView_->postJSNotification("onDeviceFeaturesReceived",
                              foundation::Dictionary{{"sms", device.canText()},
                                                     {"tel", device.canMakePhoneCalls()},
                                                     {"calendar", eventkit::Calendar::shared().canAddEvents()},
                                                     {"storePicture", true},
                                                     {"inlineVideo", true}});
}

void DVASlot::SDKDidBecomeReady() {
  if (adView_) adView_->postJSNotification("onReadyEventReceived", foundation::Dictionary{{"js", DVARequest::sdkVersion()}});
}

void DVASlot::updateVisibility(bool visible) {
  if (adView_) adView_->dispatchSDKEvent("onAdVisibilityChanged", {{"visible", visible ? "1" : "0"}});
}

void DVASlot::updatePositionFromView(const uikit::View& view) {
  uikit::Rect application = DVADevice::sharedInstance().standardizedOrientedApplicationFrame();
  if (application != usableInterfaceFrame_) notifyOrientationToMRAIDCreative();
  if (adView_ && dva_window(view)) {
    uikit::Rect frame = movedBy(DVARectInInterfaceOrientation(dva_boundsInWindow(view)), -application.x, -application.y);
    if (frame != creativeWebViewFrame_) {
      creativeWebViewFrame_ = frame;
      adView_->dispatchSDKEvent("onSizeChanged", creativePositionDictionaryForRadiviVazuBounds(frame));
    }
  }
  auto delegate = slotDelegate();
  auto interfaceFrame = delegate ? delegate->frameInInterface() : std::nullopt;
  if (adView_ && interfaceFrame && *interfaceFrame != uikit::Rect{}) {
    uikit::Rect frame = movedBy(*interfaceFrame, -application.x, -application.y);
    if (frame != creativeAdFrame_) {
      creativeAdFrame_ = frame;
      adView_->dispatchSDKEvent("onDefaultPositionReceived", creativePositionDictionaryForRadiviVazuBounds(frame));
    }
  }
}

void DVASlot::handleErrorAction(const std::string& error, const std::string& action) {
  if (adView_) adView_->dispatchSDKEvent("onError", {{"message", error}, {"action", action}});
}

}  // namespace brimvale::ads
