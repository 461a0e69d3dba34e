#pragma once
// The ad code's state about the hosting application (version, bundle identifier, ad session,
// statistics) and its self-start: the early activities run once, on the main thread, at the
// first of the application's did-finish-launching notification, the first use of the slot class
// and the first use of the request class. The application never has to start the ad code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ads/core/DVAStatistics.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace brimvale::uikit {
class Window;
}

namespace brimvale::ads {

class DVAContentHashing;

// The version text every ad request reports ("sdkversion").
inline constexpr const char* kDVASDKVersion = "vaza-lib-ios-3.2.0";

// The ad host's base URL: Info.plist "BrimvaleAdServerURL", overridden by the environment variable
// BRIMVALE_AD_SERVER_URL; the app sets it when it starts its own house-ad host. Empty: none.
std::string DVAAdServerBaseURL();
void DVASetAdServerBaseURL(std::string baseURL);
// The base URL of a host that is still starting: the first DVAAdServerBaseURL() waits for it, at
// most kDVAAdServerStartPatience, and keeps its answer; none (a failed start, or no answer in time)
// keeps the configured URL.
inline constexpr std::chrono::seconds kDVAAdServerStartPatience{5};
void DVASetAdServerBaseURLOnceStarted(std::shared_future<std::optional<std::string>> baseURL);
// The setting as configured (environment, then Info.plist), without a trailing "/"; empty when
// neither names one or when it is not a service URL the application may use (https, or http
// to a loopback address), which is logged.
std::string DVAConfiguredAdServerURL();

class DVASession {
public:
  DVASession();  // a random unsigned 64-bit number as decimal text
  const std::string& uniqueID() const { return uniqueID_; }

private:
  std::string uniqueID_;
};

// What the statistics ask of a slot.
class DVASlotState {
public:
  virtual ~DVASlotState() = default;
  virtual bool isMediating() const = 0;
};

// The start-up steps that later parts of the ad code fill in. Each empty one is skipped; the
// steps run (filled or not) are listed by earlyActivitySteps().
struct DVAEarlyActivityHooks {
  std::function<void()> allowMRAIDInterceptor;
  std::function<void()> createTokenDispenser;
  std::function<void()> startPinger;
  std::function<bool()> purchaseReportingShouldBeEnabled;
  std::function<void()> enablePurchaseReporting;
  std::function<void()> enableCrashReporting;
  // Removes the calendar files an earlier run handed to the desktop and left behind.
  std::function<void()> removeCalendarFilesLeftBehind;
  std::function<void()> startContentHashing;      // empty: the application's own
  std::function<void()> createInterstitialCache;  // runs on the global queue
  // Not a start-up step: the ad server's opt-out header turns content hashing off again.
  std::function<void()> stopContentHashing;
};

class DVAApplication : public DVAStatisticDictionaryDelegate,
                       public std::enable_shared_from_this<DVAApplication> {
public:
  static DVAApplication& sharedInstance();
  static std::shared_ptr<DVAApplication> sharedPointer();
  // version: the bundle's "CFBundleVersion" (empty when absent).
  DVAApplication(std::string version, std::string mainBundleIdentifier,
                 foundation::UserDefaults& defaults = foundation::UserDefaults::standard(),
                 foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter());
  ~DVAApplication() override;
  // Starts observing did-become-active; needs the object in a shared_ptr.
  void observeApplication();

  // ---- start-up ----
  static void setEarlyActivityHooks(DVAEarlyActivityHooks hooks);
  // On the main thread; only the first call acts.
  void runEarlyActivities();
  // The first use of the slot and of the request class: runEarlyActivities on the main thread.
  static void initializeSlotClass();
  static void initializeRequestClass();
  // The steps the early activities ran, in order ("device", "mraid", "tokens", "pinger",
  // "purchases", "crashes", and when their flags are on "content_hashing", "interstitial_cache").
  static std::vector<std::string> earlyActivitySteps();
  // Turn content hashing on or off: through the hook when one is set, else the application's own.
  static void startContentHashing();
  static void stopContentHashing();

  const std::string& version() const { return version_; }
  const std::string& mainBundleIdentifier() const { return mainBundleIdentifier_; }
  const DVASession& currentSession() const { return session_; }
  const std::shared_ptr<DVAStatisticDictionary>& statistics() const { return statistics_; }
  dispatch::SerialQueue& statisticsSerialQueue() { return statisticsSerialQueue_; }
  dispatch::SerialQueue& notificationSerialQueue() { return notificationSerialQueue_; }
  bool appFinishedLaunching() const;
  void setAppFinishedLaunching(bool finished);
  // NO only while the application is in the background (its window minimised or hidden) after
  // launch has finished.
  bool isAppActive() const;
  // Replaces the reading of the application's background state (tests); empty restores it.
  static void setApplicationBackgroundSource(std::function<bool()> source);

  std::uint64_t nextRadiviVazuID();
  // The adapter class names every ad request advertises; nothing until they are first set.
  std::optional<std::vector<std::string>> availableAdapterNames();
  // A read issued afterwards sees the new list.
  void setAvailableAdapterNames(std::vector<std::string> names);
  uikit::Window& placeholderWindow();  // main thread
  std::string iTunesMetadataPath() const;
  foundation::Dictionary iTunesMetadata() const;
  // "appversion", "bundleid", "osversion", "lat", "sdkversion", and "rdid" only while ad
  // tracking is not limited.
  foundation::Dictionary parameters() const;

  // The application volume and mute switch that ad requests report; set by the public ad API.
  static std::pair<float, bool> applicationAudio();
  static void setApplicationAudioSource(std::function<std::pair<float, bool>()> source);

  // ---- content hashing (DVAContentHashing.h) ----
  std::optional<std::string> fingerprintWithServedPenaltyDeduction();
  DVAContentHashing& contentHashing() { return *contentHashing_; }

  // ---- statistics ----
  foundation::Dictionary nextRequestStatisticsDictionaryForSlot(const DVASlotState& slot);
  void incrementTotalAdRequestCount();
  void decrementTotalAdRequestCount();
  void incrementTotalAdClickCount();
  void incrementSequenceNumber();
  // Increments "seq_num" and returns it as decimal text.
  std::string nextSequenceNumberAsString();
  // Milliseconds since the first request snapshot; 0 before it.
  std::uint64_t timeSinceFirstAdRequestInMilliseconds();
  // The ad's statistics, whose "tclickcurr" is the click time.
  void willLeaveApplicationDueToClickOnAd(std::shared_ptr<DVAStatisticDictionary> adStatistics);
  void didBecomeActive();
  std::set<std::shared_ptr<DVAStatisticDictionary>> pendingAdStatistics();
  void didNotSendAdStatistics(const std::set<std::shared_ptr<DVAStatisticDictionary>>& statistics);

  dispatch::Queue* notificationQueue() override { return &notificationSerialQueue_; }
  void didUpdateStatisticDictionary(const std::shared_ptr<DVAStatisticDictionary>& dictionary) override;

private:
  std::string version_;
  std::string mainBundleIdentifier_;
  foundation::UserDefaults& defaults_;
  foundation::NotificationCenter& center_;
  foundation::ObserverToken becameActiveObserver_ = 0;
  DVASession session_;
  std::shared_ptr<DVAStatisticDictionary> statistics_;
  dispatch::SerialQueue notificationSerialQueue_{"com.deviri.daraz.application-notification"};
  dispatch::SerialQueue statisticsSerialQueue_{"com.deviri.daraz.application-statistics"};
  mutable std::mutex ivarLock_;  // guards the two below
  std::uint64_t radiviVazuID_ = 0;
  std::optional<std::vector<std::string>> availableAdapterNames_;
  mutable std::mutex monitor_;
  bool appFinishedLaunching_ = false;
  std::set<std::shared_ptr<DVAStatisticDictionary>> adStatistics_;
  std::shared_ptr<DVAStatisticDictionary> backgroundingAd_;
  std::unique_ptr<uikit::Window> placeholderWindow_;
  std::unique_ptr<DVAContentHashing> contentHashing_;
};

// A location an ad request may carry; its wire form travels under "uloc".
class DVALocation {
public:
  // Nothing unless precise: |lat| <= 90, |long| <= 180, neither within float epsilon of 0.
  static std::optional<DVALocation> initWithLatitudeLongitudeAccuracy(double latitude, double longitude,
                                                                      double accuracy);
  // Nothing for an empty description.
  static std::optional<DVALocation> initWithLocationDescription(const std::string& description);
  // From {"lat", "long" (degrees x 1e7), "radius" (mm), "time" (microseconds)}; nothing when an
  // entry is missing or not a number.
  static std::optional<DVALocation> initWithDictionary(const foundation::Dictionary& d);

  bool isPreciseLocation() const;
  std::string locationDescription() const;
  std::optional<foundation::Dictionary> dictionaryRepresentation() const;  // nothing when imprecise
  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  double accuracy() const { return accuracy_; }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double t) { timestamp_ = t; }

  // Precise locations are equal within float epsilon per coordinate; others by description.
  // The timestamp plays no part in either equality or hash.
  friend bool operator==(const DVALocation& a, const DVALocation& b);
  std::size_t hash() const;

private:
  DVALocation() = default;
  double latitude_ = 0, longitude_ = 0, accuracy_ = 0, timestamp_ = 0;
  std::optional<std::string> description_;
};

}  // namespace brimvale::ads
