#pragma once
// Application-wide ad settings: the application's own volume and mute switch (reported with
// every ad request and sent to every creative when they change), and the switches that turn off
// automatic purchase reporting and crash reporting. Set from the main thread; read from any.
#include <atomic>

namespace brimvale::ads {

class DVAMobileAds {
public:
  // Made once; from then on ad requests report its volume and mute switch.
  static DVAMobileAds& sharedInstance();

  float applicationVolume() const { return applicationVolume_; }
  // A changed value posts "DVAMobileAdsApplicationVolumeDidChangeNotification" (object: the
  // shared instance); an unchanged one posts nothing.
  void setApplicationVolume(float volume);
  bool applicationMuted() const { return applicationMuted_; }
  void setApplicationMuted(bool muted);
  // The volume limited to 0 ... 1.
  float clampedApplicationVolume() const;

  static void disableAutomatedInAppPurchaseReporting();
  static void disableSDKCrashReporting();

  DVAMobileAds();

private:
  void postChange();

  std::atomic<float> applicationVolume_{1.0f};
  std::atomic<bool> applicationMuted_{false};
};

}  // namespace brimvale::ads
