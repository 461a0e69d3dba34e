#pragma once
// What the ad code knows about the device: the emulated phone facts of the device profile
// (OS version, model, idiom, orientation, audio, carrier and radio, ad tracking) and the real
// desktop facts (screen, machine, locale, URL handlers, temporary folder). Every ad request
// carries its parameters().
//
// Device profile settings (Info.plist key, environment variable, default):
//   BrimvaleDeviceOSVersion    BRIMVALE_DEVICE_OS_VERSION    "9.0.0"
//   BrimvaleDeviceModel        BRIMVALE_DEVICE_MODEL         "iPhone"
//   BrimvaleDeviceIdiom        BRIMVALE_DEVICE_IDIOM         "phone" (or "pad")
//   BrimvaleDeviceOrientation  BRIMVALE_DEVICE_ORIENTATION   "portrait" (or "landscape")
//   BrimvaleLimitAdTracking    BRIMVALE_LIMIT_AD_TRACKING    "YES": no identifier leaves the machine
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVATemporaryFolder.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

// Audio output port types, as the audio route names them.
inline constexpr const char* kAudioSessionPortLineOut = "LineOut";
inline constexpr const char* kAudioSessionPortHeadphones = "Headphones";
inline constexpr const char* kAudioSessionPortBluetoothA2DP = "BluetoothA2DPOutput";
inline constexpr const char* kAudioSessionPortBuiltInReceiver = "Receiver";
inline constexpr const char* kAudioSessionPortBuiltInSpeaker = "Speaker";
inline constexpr const char* kAudioSessionPortHDMI = "HDMIOutput";
inline constexpr const char* kAudioSessionPortAirPlay = "AirPlay";

// The emulated phone: settable facts a desktop does not have.
struct DVADeviceProfile {
  std::string systemVersion = "9.0.0";
  std::string model = "iPhone";
  bool idiomIsPhone = true;
  long orientation = 1;  // 1 portrait, 2 upside down, 3 landscape right, 4 landscape left
  bool limitAdTracking = true;
  float audioVolume = 1.0f;
  std::vector<std::optional<std::string>> audioOutputPortNames{std::string(kAudioSessionPortBuiltInSpeaker)};
  std::optional<std::string> radioAccessTechnology;
  std::optional<std::string> mobileCountryCode;
  std::optional<std::string> mobileNetworkCode;
  bool canSendText = false;
  bool canMakePayments = false;  // the desktop has no store
  bool isSimulator = false;
  bool jailbroken = false;

  // From the bundle's Info.plist and the BRIMVALE_* environment (see above).
  static DVADeviceProfile fromSettings(const foundation::Bundle& bundle);
};

// The real desktop readings; tests replace single ones.
struct DVADeviceEnvironment {
  std::function<uikit::Rect()> mainScreenBounds;
  std::function<double()> mainScreenScale;
  std::function<uikit::Rect()> keyWindowFrame;
  std::function<std::string()> machine;
  std::function<std::vector<std::string>()> preferredLanguages;  // e.g. {"en-US", "de"}
  std::function<bool(const std::string&)> canOpenURL;
  std::function<foundation::Dictionary()> infoDictionary;
  std::function<std::string()> advertisingIdentifier;  // a UUID text
  std::filesystem::path temporaryDirectory;

  static DVADeviceEnvironment system();
};

// What the request side knows about the hosting application; read for "app_name",
// "ios_metadata", "ios_app_volume" and "ios_app_muted".
struct DVAApplicationFacts {
  std::string version;
  std::string bundleIdentifier;
  foundation::Dictionary storeMetadata;
  float clampedApplicationVolume = 1.0f;
  bool applicationMuted = false;
};

class DVADevice {
public:
  static DVADevice& sharedInstance();
  // Removes what ended processes left in the temporary folder (DVATemporaryFolder) before
  // returning; the folders of other running processes stay.
  DVADevice(DVADeviceProfile profile, DVADeviceEnvironment environment,
            foundation::UserDefaults& defaults = foundation::UserDefaults::standard());
  ~DVADevice();  // runs queued updates before the fields go
  DVADevice(const DVADevice&) = delete;
  DVADevice& operator=(const DVADevice&) = delete;

  // Main thread, first call only.
  void cacheStaticParameters();
  bool hasCachedStaticParameters() const;
  void updateDynamicParameters();
  void updateOrientation();
  void updateBookstores();
  void updateMobileCarrierInformation();
  void updateOrientedKeyWindowSize();
  void updateAudioVolume();
  void updateAudioPortNames();

  foundation::Dictionary parameters();  // with the shared application's facts
  foundation::Dictionary parametersWithApplication(const DVAApplicationFacts& app);

  // Version (of the device profile).
  std::string systemVersion() const;
  std::array<std::int64_t, 3> operatingSystemVersion() const;
  bool isOSAtLeastMajorMinorPatch(std::int64_t major, std::int64_t minor, std::int64_t patch) const;
  bool OSIsSupported() const { return isOSAtLeastMajorMinorPatch(6, 0, 0); }

  std::string deviceModel() const;
  std::optional<std::string> deviceSubmodel() const;
  std::optional<std::string> locale() const;
  double mainScreenDensity() const;
  bool isSimulator() const;
  bool jailbroken() const;
  std::optional<std::string> baseSDKVersion() const;
  bool userInterfaceIdiomIsPhone() const;

  bool orientationLandscape();
  long statusBarOrientation() const;
  // Upright (width no larger than height) whichever way the monitor stands: what requests tell.
  uikit::Rect standardizedPortraitScreenBounds() const;
  // The screen as the ads are laid out on it now, and the part of it the application has.
  uikit::Rect standardizedOrientedScreenBounds();
  uikit::Rect standardizedOrientedApplicationFrame();
  uikit::Rect standardizedOrientedKeyWindowSize() const;  // width and height only
  uikit::Rect standardizedPortraitKeyWindowSize();        // the same, upright
  std::uint64_t bookstores() const;

  float audioVolume() const;
  std::optional<std::vector<std::string>> audioRoutePortNames() const;

  std::optional<std::string> radioAccessTechnology() const;
  std::optional<std::string> lastKnownRadioAccessTechnology() const;
  std::optional<std::string> mobileCountryCode() const;
  std::optional<std::string> mobileNetworkCode() const;
  void setRadioAccessTechnology(const std::optional<std::string>& value);
  void setMobileCountryCode(const std::optional<std::string>& value);
  void setMobileNetworkCode(const std::optional<std::string>& value);
  void enableRadioAccessTechnologyChecking();
  void disableRadioAccessTechnologyChecking();

  bool limitAdTracking() const;
  std::string limitAdTrackingString() const { return limitAdTracking() ? "1" : "0"; }
  // The MD5 text of the advertising identifier; empty while tracking is limited.
  std::string deviceIdentifier() const;
  // The advertising identifier's UUID text; empty while tracking is limited.
  std::string advertisingIdentifier() const;

  std::map<std::string, bool> canOpenURLs(const std::vector<std::string>& urls) const;
  bool canText() const;
  bool canMakePhoneCalls() const;
  bool canMakePayments() const;

  std::string userAgentString() const;
  void setUserAgentString(const std::string& agent);  // an empty text is ignored
  // This process's private temporary folder (DVATemporaryFolder); empty when there is none.
  std::filesystem::path temporaryPathWithCreation(bool create) const;

  // The profile's emulated facts; setProfile() is for tests and demos (then refresh).
  DVADeviceProfile profile() const;
  void setProfile(DVADeviceProfile profile);

private:
  void updateOperatingSystemVersion();

  foundation::UserDefaults& defaults_;
  DVADeviceEnvironment env_;
  std::unique_ptr<DVATemporaryFolder> temporaryFolder_;
  mutable std::mutex dynamicMutex_;  // the dynamic facts
  mutable std::mutex staticMutex_;   // the static facts and the profile
  mutable dispatch::OnceFlag submodelOnce_, localeOnce_, sdkOnce_;
  mutable std::optional<std::string> submodel_, locale_, baseSDK_;

  // static (staticMutex_)
  DVADeviceProfile profile_;
  std::array<std::int64_t, 3> osVersion_{};
  foundation::Dictionary infoPlist_;
  bool hasInfoPlist_ = false;
  bool hasCachedStaticParameters_ = false;
  std::string deviceModel_;
  bool userInterfaceIdiomIsPhone_ = false;
  double mainScreenDensity_ = 0;
  uikit::Rect portraitBounds_;  // upright whatever way the monitor stands
  // The monitor as it stood at start-up, turned back when the profile then stood in landscape:
  // turned by the profile's current orientation it is the screen the ads are laid out on.
  uikit::Rect profilePortraitBounds_;
  bool canText_ = false;
  bool canMakePhoneCalls_ = false;

  // dynamic (dynamicMutex_)
  long statusBarOrientation_ = 0;
  std::uint64_t bookstores_ = 0;
  float audioVolume_ = 1.0f;
  std::optional<std::vector<std::string>> audioRoutePortNames_;
  std::optional<std::string> radio_, lastRadio_, mcc_, mnc_;
  uikit::Rect keyWindowSize_;
  std::string userAgent_;
};

}  // namespace brimvale::ads
