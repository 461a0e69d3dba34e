/*
 * Holds the application's volume and mute switch in atomics, so a setter swaps in the new value
 * and learns the old one in a single step, then posts a notification just for a real change.
 * Making the shared instance also registers it as the audio source that supplies the clamped
 * volume and the mute state.
 */
#include "ads/request/DVAMobileAds.h"

#include <algorithm>
#include <cmath>

#include "ads/core/DVAApplication.h"
#include "ads/model/DVAInAppPurchase.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVASlot.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::ads {

DVAMobileAds& DVAMobileAds::sharedInstance() {
  // The instance is never deleted, so the raw pointer captured by the audio source stays valid
  // until the process ends.
  static DVAMobileAds* instance = [] {
    auto* made = new DVAMobileAds();
    DVAApplication::setApplicationAudioSource([made] {
      return std::pair<float, bool>{made->clampedApplicationVolume(), made->applicationMuted()};
    });
    return made;
  }();
  return *instance;
}

DVAMobileAds::DVAMobileAds() = default;

void DVAMobileAds::setApplicationVolume(float volume) {
  // NaN never equals itself: compare bit for bit so that setting it twice posts once.
  float old = applicationVolume_.exchange(volume);
  if (old == volume || (std::isnan(old) && std::isnan(volume))) return;
  postChange();
}

void DVAMobileAds::setApplicationMuted(bool muted) {
  if (applicationMuted_.exchange(muted) == muted) return;
  postChange();
}

float DVAMobileAds::clampedApplicationVolume() const {
  float volume = applicationVolume_;
  // std::clamp would hand NaN back, since both of its comparisons are false for it.
  if (std::isnan(volume)) return 0.0f;
  return std::clamp(volume, 0.0f, 1.0f);
}

void DVAMobileAds::postChange() {
  foundation::NotificationCenter::defaultCenter().post(kDVAMobileAdsApplicationVolumeDidChangeNotification, this);
}

void DVAMobileAds::disableAutomatedInAppPurchaseReporting() {
  DVAInAppPurchaseTransactionReporter::sharedInstance().disableReporting();
}

void DVAMobileAds::disableSDKCrashReporting() { DVACrashReporter::sharedInstance().switchOffForThePublisher(); }

}  // namespace brimvale::ads
