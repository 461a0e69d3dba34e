#pragma once
// The slot's side of an MRAID ad: it becomes the ad's MRAID event handler when the creative says
// "mraidLoaded", and tells the creative about the screen (and each orientation change), the
// device's features, readiness, visibility, its size and place, and errors. Owned by its slot;
// main thread.
#include <memory>
#include <string>

#include "ads/model/DVAAd.h"
#include "ads/render/DVAAppNotifications.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"
#include "uikit/View.h"

namespace brimvale::ads {

class DVASlot;

class DVASlotMRAID final : public DVAMRAIDEventHandling {
public:
  DVASlotMRAID(DVASlot& slot, foundation::NotificationCenter& center);
  ~DVASlotMRAID() override;
  DVASlotMRAID(const DVASlotMRAID&) = delete;
  DVASlotMRAID& operator=(const DVASlotMRAID&) = delete;

  // "mraidLoaded": the handler of the slot's ad tells the creative the screen (twice: once
  // directly, once as orientation listening starts), the device's features, then ready.
  void MRAIDAdDidLoad();
  void MRAIDAdDidUnload() override;
  void notifyOrientationToMRAIDCreative();
  void notifyDeviceFeatures();
  void SDKDidBecomeReady();
  void updateVisibility(bool visible) override;
  void updatePositionFromView(const uikit::View& view) override;
  void handleErrorAction(const std::string& error, const std::string& action) override;
  static foundation::Dictionary creativePositionDictionaryForRadiviVazuBounds(uikit::Rect bounds);
  uikit::Rect usableInterfaceFrame() const { return usableInterfaceFrame_; }
  uikit::Rect creativeWebViewFrame() const { return creativeWebViewFrame_; }
  uikit::Rect creativeAdFrame() const { return creativeAdFrame_; }
  // Orientation changes for the creative ("dva_slot_creative_orientation_changed", object: the slot).
  static constexpr const char* kCreativeOrientationChangedNotification = kDVASlotCreativeOrientationChangedNotification;
  bool isListeningToDeviceOrientationChangeEvent() const { return listeningToOrientation_; }
  void beginListeningToDeviceOrientationChangeEvent();
  void endListeningToDeviceOrientationChangeEvent();
  void didChangeDeviceOrientation();

private:
  // This handler as the ad and the notification blocks hold it: it lives as long as the slot.
  std::weak_ptr<DVASlotMRAID> weakHandler() const;

  DVASlot& slot_;
  foundation::NotificationCenter& center_;
  uikit::Rect usableInterfaceFrame_, creativeWebViewFrame_, creativeAdFrame_;
  bool listeningToOrientation_ = false;
  foundation::ObserverToken statusBarObserver_ = 0;
  foundation::ObserverToken creativeOrientationObserver_ = 0;
};

}  // namespace brimvale::ads
