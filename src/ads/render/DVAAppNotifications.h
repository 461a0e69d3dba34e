#pragma once
// The app's own notifications, as far as an ad page is concerned.
//
// A page's message that no handler takes is posted on the default notification centre under the
// name the page chose, with the page's ad view as the sender; the native-ads page's "jsLoaded"
// and "nativeAdPreProcess" and the overlay's messages reach their observers that way. A page may
// never post a name the app uses for its own events, whoever observes it: DVAIsAppNotificationName
// is the one list of them, and the dispatcher refuses every name on it. The ad-side names that
// the layers above post are defined here so that the list can name them.
#include <string_view>
#include <vector>

namespace brimvale::ads {

// Posted by the full-screen ad controllers (object: the controller) and by the mediation
// connectors (no object); every slot listens to them.
inline constexpr const char* kAdModalViewControllerWillPresentFullScreen = "kAdModalViewControllerWillPresentFullScreen";
inline constexpr const char* kAdModalViewControllerDidDismissFullScreen = "kAdModalViewControllerDidDismissFullScreen";
// Posted by a slot whose banner view left its window (object: the slot's notificationObject()).
inline constexpr const char* kDVASlotDidLeaveWindowNotification = "DVASlotDidLeaveWindowNotification";
// Posted by the shared mobile-ads object when the application's volume changes; every slot
// listens to it.
inline constexpr const char* kDVAMobileAdsApplicationVolumeDidChangeNotification =
    "DVAMobileAdsApplicationVolumeDidChangeNotification";
// Orientation changes for a slot's creative (object: the slot).
inline constexpr const char* kDVASlotCreativeOrientationChangedNotification = "dva_slot_creative_orientation_changed";
// Posted by a network's mediated native ad (object: the ad).
inline constexpr const char* kDVAMediatedNativeAdDidRecordClickNotification =
    "DVAMediatedNativeAdDidRecordClickNotification";
inline constexpr const char* kDVAMediatedNativeAdWillPresentScreenNotification =
    "DVAMediatedNativeAdWillPresentScreenNotification";
inline constexpr const char* kDVAMediatedNativeAdWillDismissScreenNotification =
    "DVAMediatedNativeAdWillDismissScreenNotification";
inline constexpr const char* kDVAMediatedNativeAdDidDismissScreenNotification =
    "DVAMediatedNativeAdDidDismissScreenNotification";
inline constexpr const char* kDVAMediatedNativeAdWillLeaveApplicationNotification =
    "DVAMediatedNativeAdWillLeaveApplicationNotification";

// Every name the app posts or observes for its own events: the application's state, start-up,
// termination, memory warnings and status bar; full-screen presentations; the slots' and the
// mediated native ads' own events; game services' sign-in; usage reporting, its crash records and
// online parameters.
const std::vector<std::string_view>& DVAAppNotificationNames();
bool DVAIsAppNotificationName(std::string_view name);

// The senders the full-screen notifications are taken from: a full-screen controller that is
// alive, or no sender at all (the mediation connectors). Controllers join while they live.
void DVAAddFullScreenNotificationSender(const void* controller);
void DVARemoveFullScreenNotificationSender(const void* controller);
bool DVAIsFullScreenNotificationSender(const void* sender);

}  // namespace brimvale::ads
