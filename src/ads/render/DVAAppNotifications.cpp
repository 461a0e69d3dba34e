/*
 * Answers two questions about notifications: whether a name belongs to the app, from a fixed list,
 * and whether a sender may announce a full-screen presentation, from a registry of live
 * controllers. The registry is shared by its three functions and guarded by one mutex.
 */
#include "ads/render/DVAAppNotifications.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "ads/render/DVAOverlayPresenter.h"
#include "analytics/engine/BeaconNotifications.h"
#include "analytics/online/OnlineConfigClient.h"
#include "gamekit/GameKit.h"
#include "uikit/Application.h"

namespace brimvale::ads {

const std::vector<std::string_view>& DVAAppNotificationNames() {
  // A new notification of the app's own has to be added here, or DVAIsAppNotificationName will not
  // know it.
  static const std::vector<std::string_view> names = {
      // The application.
      uikit::kApplicationDidFinishLaunchingNotification,
      uikit::kApplicationDidBecomeActiveNotification,
      uikit::kApplicationWillResignActiveNotification,
      uikit::kApplicationDidEnterBackgroundNotification,
      uikit::kApplicationWillEnterForegroundNotification,
      uikit::kApplicationWillTerminateNotification,
      uikit::kApplicationDidReceiveMemoryWarningNotification,
      DVATransparentOverlayPresenter::kDidChangeStatusBarOrientationNotification,
      // The ads.
      kAdModalViewControllerWillPresentFullScreen,
      kAdModalViewControllerDidDismissFullScreen,
      kDVASlotDidLeaveWindowNotification,
      kDVAMobileAdsApplicationVolumeDidChangeNotification,
      kDVASlotCreativeOrientationChangedNotification,
      kDVAMediatedNativeAdDidRecordClickNotification,
      kDVAMediatedNativeAdWillPresentScreenNotification,
      kDVAMediatedNativeAdWillDismissScreenNotification,
      kDVAMediatedNativeAdDidDismissScreenNotification,
      kDVAMediatedNativeAdWillLeaveApplicationNotification,
      // Game services.
      gamekit::kPlayerAuthenticationDidChangeNotificationName,
      // Usage reporting, crash records and online parameters.
      analytics::kBeaconDidBecomeActiveNotification,
      analytics::kBeaconWillResignActiveNotification,
      analytics::kBeaconWillTerminateNotification,
      analytics::kBeaconGotAppkeyNotification,
      analytics::kBeaconCrashCatchNotification,
      analytics::online::kParamsDidLoadNotification,
  };
  return names;
}

bool DVAIsAppNotificationName(std::string_view name) {
  const auto& names = DVAAppNotificationNames();
  // Compares whole names, case included, so a name that merely starts like a listed one is not
  // matched.
  return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

struct FullScreenSenders {
  std::mutex m;
  // Addresses used only as keys and never dereferenced. A controller has to be removed before its
  // memory is reused, or another object at that address would pass for it.
  std::unordered_set<const void*> controllers;
};

FullScreenSenders& fullScreenSenders() {
  // Never deleted, so no static destructor can take the mutex away from a thread still asking at
  // exit.
  static auto* senders = new FullScreenSenders();  // lives for the process: asked from any thread
  return *senders;
}

}  // namespace

void DVAAddFullScreenNotificationSender(const void* controller) {
  if (!controller) return;
  auto& senders = fullScreenSenders();
  std::lock_guard lock(senders.m);
  // A set, not a count: adding a controller twice still takes a single removal.
  senders.controllers.insert(controller);
}

void DVARemoveFullScreenNotificationSender(const void* controller) {
  auto& senders = fullScreenSenders();
  std::lock_guard lock(senders.m);
  senders.controllers.erase(controller);
}

bool DVAIsFullScreenNotificationSender(const void* sender) {
  // Answered before the lock, since null is never stored in the set.
  if (!sender) return true;
  auto& senders = fullScreenSenders();
  std::lock_guard lock(senders.m);
  return senders.controllers.count(sender) > 0;
}

}  // namespace brimvale::ads
