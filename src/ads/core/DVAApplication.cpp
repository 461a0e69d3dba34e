/*
 * Holds what the ad code shares across the app: the ad server address, the one-time startup steps,
 * request and click statistics, and location values. Settings at file scope sit behind one mutex,
 * and installed callbacks are copied out under it and called after it is released. The launch
 * notification and the two initialize functions lead to runEarlyActivities, which works through
 * its steps once, on the main thread. Statistics that must change and be read together go through
 * one serial queue, and dictionaries waiting to be sent are kept on a second one.
 */
#include "ads/core/DVAApplication.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ads/core/DVACachedFile.h"
#include "ads/core/DVAContentHashing.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Paths.h"
#include "foundation/Random.h"
#include "foundation/Url.h"
#include "network/ServiceUrl.h"
#include "uikit/Application.h"
#include "uikit/Window.h"

namespace brimvale::ads {

namespace {
// Guards the settings below, the hooks and the step list, but not gEarlyActivitiesDone. It is not
// recursive, and DVAConfiguredAdServerURL runs while it is held, so nothing that function calls
// may take it.
std::mutex gSettingsMutex;
// Nothing means not decided yet; an empty string is a decision, namely that there is no ad server.
std::optional<std::string> gAdServerURL;
std::shared_future<std::optional<std::string>> gStartingAdServerURL;  // valid while a host starts
// Goes up with each new decision about the address, so a thread that waited without the lock can
// tell whether its answer is still wanted.
std::uint64_t gAdServerURLChanges = 0;
// Made on first use: the parts above install their steps while the program is loaded, which may
// come before this file's own statics are made.
DVAEarlyActivityHooks& hooksStore() {
  static DVAEarlyActivityHooks hooks;
  return hooks;
}
std::vector<std::string> gSteps;
bool gEarlyActivitiesDone = false;  // main thread only
std::function<std::pair<float, bool>()> gAudioSource;
// Whether the application is in the background; empty: the application object says.
std::function<bool()> gBackgroundSource;

// Registered when the program starts, so the notification finds the ad code however early it
// comes.
const bool gRegisteredAtLoad = [] {
  // The work is moved to the main thread because runEarlyActivities does nothing elsewhere. The
  // launch flag is set first, so a step that asks isAppActive already finds the launch finished.
  foundation::NotificationCenter::defaultCenter().addObserver(
      uikit::kApplicationDidFinishLaunchingNotification, [](const foundation::Notification&) {
        DVARunOnMainThread([] {
          DVAApplication::sharedInstance().setAppFinishedLaunching(true);
          DVAApplication::sharedInstance().runEarlyActivities();
        });
      },
      foundation::applicationSender());
  return true;
}();
}  // namespace

// An empty result stands both for no setting and for one that ServiceUrl refuses; the refusal is
// logged, so the publisher can tell the two apart.
std::string DVAConfiguredAdServerURL() {
  std::string text = foundation::Bundle::main().setting("BrimvaleAdServerURL", "BRIMVALE_AD_SERVER_URL", "");
  if (text.empty()) return {};
  network::ServiceUrl url = network::ServiceUrl::check(text);
  if (!url.accepted()) {
    DVALogger::sharedInstance().logPublicMessage("Ignoring the ad server URL setting: " + url.refusal);
    return {};
  }
  return url.base;
}

// With no host starting, the address is settled once and then returned from memory. While one is
// starting, the caller blocks for up to kDVAAdServerStartPatience, and the configured address is
// the fallback when the host gives no address or no answer in time.
std::string DVAAdServerBaseURL() {
  std::shared_future<std::optional<std::string>> starting;
  std::uint64_t change = 0;
  {
    std::lock_guard lock(gSettingsMutex);
    if (!gStartingAdServerURL.valid()) {
      if (!gAdServerURL) gAdServerURL = DVAConfiguredAdServerURL();
      return *gAdServerURL;
    }
    // The future and the count are taken under the same lock, so they belong to the same start.
    starting = gStartingAdServerURL;
    change = gAdServerURLChanges;
  }
  // Waited for outside the lock: the starting host's thread may read the other settings.
  const bool answered = starting.wait_for(kDVAAdServerStartPatience) == std::future_status::ready;
  std::optional<std::string> url = answered ? starting.get() : std::nullopt;
  std::lock_guard lock(gSettingsMutex);
  // Of several waiting threads only the first stores a result. If two hold count 3, the first
  // makes it 4, and the second then finds 4, skips this block and reads what was stored. An
  // address set by hand during the wait also moves the count and so is not overwritten.
  if (change == gAdServerURLChanges) {
    if (!answered) DVALogger::sharedInstance().logPublicMessage("The ad host did not start in time; using the configured one");
    gAdServerURL = url ? std::move(url) : DVAConfiguredAdServerURL();
    // With the future gone, later callers no longer wait, and an answer that comes after the
    // timeout is ignored.
    gStartingAdServerURL = {};
    ++gAdServerURLChanges;
  }
  // Still empty when another start replaced the awaited one. The configured address serves for
  // now; the newer start stays pending and replaces it when a later call has waited for it.
  if (!gAdServerURL) gAdServerURL = DVAConfiguredAdServerURL();
  return *gAdServerURL;
}

// Takes effect at once and drops a pending start; threads already waiting for that start return
// this address when their wait ends.
void DVASetAdServerBaseURL(std::string baseURL) {
  std::lock_guard lock(gSettingsMutex);
  gAdServerURL = std::move(baseURL);
  gStartingAdServerURL = {};
  ++gAdServerURLChanges;
}

// The old address is forgotten, so the next reader waits for the new host. An invalid future
// starts no wait and leads back to the configured address.
void DVASetAdServerBaseURLOnceStarted(std::shared_future<std::optional<std::string>> baseURL) {
  std::lock_guard lock(gSettingsMutex);
  gAdServerURL.reset();
  gStartingAdServerURL = std::move(baseURL);
  ++gAdServerURLChanges;
}

DVASession::DVASession() {
  uniqueID_ = std::to_string(foundation::random64());
}

DVAApplication& DVAApplication::sharedInstance() { return *sharedPointer(); }

// The pointer itself is allocated and not deleted, so the shared object is not destroyed with the
// program's statics, when notifications or queued blocks might still refer to it.
std::shared_ptr<DVAApplication> DVAApplication::sharedPointer() {
  static std::shared_ptr<DVAApplication>* app = [] {
    const auto& bundle = foundation::Bundle::main();
    std::string version;
    if (auto v = bundle.info("CFBundleVersion"))
      if (auto s = v->get<std::string>()) version = *s;
    auto* p = new std::shared_ptr<DVAApplication>(
        std::make_shared<DVAApplication>(version, bundle.identifier()));
    (*p)->observeApplication();
    return p;
  }();
  return *app;
}

DVAApplication::DVAApplication(std::string version, std::string mainBundleIdentifier,
                               foundation::UserDefaults& defaults, foundation::NotificationCenter& center)
    : version_(std::move(version)), mainBundleIdentifier_(std::move(mainBundleIdentifier)),
      defaults_(defaults), center_(center), statistics_(std::make_shared<DVAStatisticDictionary>()),
      contentHashing_(std::make_unique<DVAContentHashing>([&] {
        DVAContentHashing::Environment environment;
        environment.defaults = &defaults;
        return environment;
      }())) {
  statistics_->setObjectForKey(session_.uniqueID(), "session_id", false);
  // Starts the count one lower, so the first request that is not mediated, which adds one, brings
  // it back to its starting value.
  statistics_->decrementNumberForKey("preqs", false);
}

void DVAApplication::observeApplication() {
  // The observer holds only a weak pointer, so a block still queued on the main thread does
  // nothing once the object is gone.
  std::weak_ptr<DVAApplication> weak = weak_from_this();
  becameActiveObserver_ = center_.addObserver(
      uikit::kApplicationDidBecomeActiveNotification,
      [weak](const foundation::Notification&) {
        DVARunOnMainThread([weak] {
          if (auto self = weak.lock()) self->didBecomeActive();
        });
      },
      foundation::applicationSender());
}

DVAApplication::~DVAApplication() {
  // The observer goes first, so no new work arrives while the queues are drained. It is unset when
  // observeApplication was not called.
  if (becameActiveObserver_) center_.removeObserver(becameActiveObserver_);
  statistics_->didFinishModifying();
  // Queued blocks use the fields below the queues: let them run first.
  statisticsSerialQueue_.shutdown();
  notificationSerialQueue_.shutdown();
}

// Replaces the whole set, not single hooks. runEarlyActivities copies the set when it begins, so
// later changes do not reach that run, while startContentHashing and stopContentHashing look their
// hook up at each call.
void DVAApplication::setEarlyActivityHooks(DVAEarlyActivityHooks hooks) {
  std::lock_guard lock(gSettingsMutex);
  hooksStore() = std::move(hooks);
}

std::vector<std::string> DVAApplication::earlyActivitySteps() {
  std::lock_guard lock(gSettingsMutex);
  return gSteps;
}

void DVAApplication::startContentHashing() {
  std::function<void()> start;
  {
    std::lock_guard lock(gSettingsMutex);
    // Copied and called after the lock is released, because a hook that reads or changes a setting
    // would otherwise block on the mutex this thread holds.
    start = hooksStore().startContentHashing;
  }
  if (start)
    start();
  else
    sharedInstance().contentHashing().startContentHashing();
}

void DVAApplication::stopContentHashing() {
  std::function<void()> stop;
  {
    std::lock_guard lock(gSettingsMutex);
    stop = hooksStore().stopContentHashing;
  }
  if (stop)
    stop();
  else
    sharedInstance().contentHashing().stopContentHashing();
}

void DVAApplication::runEarlyActivities() {
  // Off the main thread the call is dropped, not forwarded, so other callers go through
  // DVARunOnMainThread. Because only the main thread gets past this test, the flag needs no lock.
  if (!dispatch::isMainThread() || gEarlyActivitiesDone) return;
  DVAEarlyActivityHooks hooks;
  {
    std::lock_guard lock(gSettingsMutex);
    hooks = hooksStore();
  }
  // The name is recorded before the step runs and also when its hook is empty, so the list shows
  // the order of steps reached, not which hooks were installed.
  auto step = [](const char* name, const std::function<void()>& f) {
    {
      std::lock_guard lock(gSettingsMutex);
      gSteps.push_back(name);
    }
    if (f) f();
  };
  step("device", [] { DVADevice::sharedInstance().cacheStaticParameters(); });
  // Host folders that cache files of earlier runs left empty; off the main thread.
  dispatch::global().async([] { DVACachedFile::removeEmptyHostFolders(foundation::paths::cache()); });
  step("mraid", hooks.allowMRAIDInterceptor);
  step("tokens", hooks.createTokenDispenser);
  step("pinger", hooks.startPinger);
  // Reporting is switched on only when both hooks are installed and the first one answers true.
  step("purchases", [&] {
    if (hooks.purchaseReportingShouldBeEnabled && hooks.purchaseReportingShouldBeEnabled() &&
        hooks.enablePurchaseReporting)
      hooks.enablePurchaseReporting();
  });
  step("crashes", hooks.enableCrashReporting);
  step("calendar_files", hooks.removeCalendarFilesLeftBehind);
  if (defaults_.boolean("/deviri/ads/content_url_enabled")) {
    // Without a hook this object's own hashing starts, whereas the static startContentHashing goes
    // to the shared instance. With the default off, the step is neither run nor recorded.
    step(
        "content_hashing", hooks.startContentHashing ? hooks.startContentHashing : [this] { contentHashing_->startContentHashing(); });
  }
  if (defaults_.boolean("/deviri/ads/dads:interstitial_ad_pool:enabled")) {
    // The hook is copied into the block because it runs later on another queue, when the local
    // hooks are gone.
    step("interstitial_cache", [create = hooks.createInterstitialCache] {
      if (create) dispatch::global().async(create);
    });
  }
  // Set after the last step, so a hook must not call runEarlyActivities itself: it would begin the
  // list again.
  gEarlyActivitiesDone = true;
}

std::optional<std::string> DVAApplication::fingerprintWithServedPenaltyDeduction() {
  return contentHashing_->fingerprintWithServedPenaltyDeduction();
}

// May be called repeatedly: once the steps are done, the flag in runEarlyActivities makes further
// calls return at once.
void DVAApplication::initializeSlotClass() {
  DVARunOnMainThread([] { sharedInstance().runEarlyActivities(); });
}
void DVAApplication::initializeRequestClass() {
  DVARunOnMainThread([] { sharedInstance().runEarlyActivities(); });
}

bool DVAApplication::appFinishedLaunching() const {
  std::lock_guard lock(monitor_);
  return appFinishedLaunching_;
}

void DVAApplication::setAppFinishedLaunching(bool finished) {
  std::lock_guard lock(monitor_);
  appFinishedLaunching_ = finished;
}

bool DVAApplication::isAppActive() const {
  // Only the background (a minimised or hidden window) counts, and only once launch has
  // finished; an inactive application (a window that lost the keyboard) is still active here.
  std::function<bool()> source;
  {
    std::lock_guard lock(gSettingsMutex);
    source = gBackgroundSource;
  }
  // Asked before monitor_ is taken, so the source may itself call appFinishedLaunching.
  const bool background = source ? source() : uikit::Application::shared().isInBackground();
  std::lock_guard lock(monitor_);
  return !(background && appFinishedLaunching_);
}

void DVAApplication::setApplicationBackgroundSource(std::function<bool()> source) {
  std::lock_guard lock(gSettingsMutex);
  gBackgroundSource = std::move(source);
}

// Raising and reading under one lock keeps two threads from getting the same number.
std::uint64_t DVAApplication::nextRadiviVazuID() {
  std::lock_guard lock(ivarLock_);
  return ++radiviVazuID_;
}

// Made on first use without a lock, so calls have to stay on one thread. The app object owns the
// window, and the reference is good only as long as that object lives.
uikit::Window& DVAApplication::placeholderWindow() {
  if (!placeholderWindow_) placeholderWindow_ = std::make_unique<uikit::Window>(uikit::Window::mainScreenBounds());
  return *placeholderWindow_;
}

std::string DVAApplication::iTunesMetadataPath() const {
  return foundation::Bundle::main().resourcePath("iTunesMetadata.plist").string();
}

// The file is read once per process, whichever instance asks first. A missing file, one that does
// not parse, or one whose root is no dictionary gives an empty result, and that is remembered too.
foundation::Dictionary DVAApplication::iTunesMetadata() const {
  static dispatch::OnceFlag once;
  static foundation::Dictionary metadata;
  dispatch::once(once, [this] {
    std::ifstream in(iTunesMetadataPath(), std::ios::binary);
    if (!in) return;
    auto value = foundation::parsePropertyList(std::string(std::istreambuf_iterator<char>(in), {}));
    if (value)
      if (auto d = value->get<foundation::Dictionary>()) metadata = *d;
  });
  return metadata;
}

foundation::Dictionary DVAApplication::parameters() const {
  auto& device = DVADevice::sharedInstance();
  foundation::Dictionary p{{"appversion", version_},
                           {"bundleid", mainBundleIdentifier_},
                           {"osversion", device.systemVersion()},
                           {"lat", device.limitAdTrackingString()},
                           {"sdkversion", kDVASDKVersion}};
  // With tracking limited the key is absent, not empty, so the advertising identifier does not
  // enter the request at all.
  if (!device.limitAdTracking()) p["rdid"] = device.advertisingIdentifier();
  return p;
}

std::pair<float, bool> DVAApplication::applicationAudio() {
  std::function<std::pair<float, bool>()> source;
  {
    std::lock_guard lock(gSettingsMutex);
    source = gAudioSource;
  }
  // Without a source the app counts as being at full volume and not muted. A source's volume is
  // brought into 0 to 1, so 1.5 becomes 1.
  if (!source) return {1.0f, false};
  auto [volume, muted] = source();
  return {std::clamp(volume, 0.0f, 1.0f), muted};
}

void DVAApplication::setApplicationAudioSource(std::function<std::pair<float, bool>()> source) {
  std::lock_guard lock(gSettingsMutex);
  gAudioSource = std::move(source);
}

// ---- statistics ----

foundation::Dictionary DVAApplication::nextRequestStatisticsDictionaryForSlot(const DVASlotState& slot) {
  bool mediating = slot.isMediating();
  foundation::Dictionary snapshot;
  // Run as one block on the serial queue, so two requests cannot mix their changes and the
  // snapshot holds the numbers of this request.
  statisticsSerialQueue_.sync([&] {
    auto now = static_cast<std::int64_t>(DVAAbsoluteTimeMilliseconds());
    statistics_->setObjectForKey(now, "currts", false);
    // Written by the first request only; timeSinceFirstAdRequestInMilliseconds measures from it.
    if (!statistics_->objectForKeyedSubscript("basets")) statistics_->setObjectForKey(now, "basets", false);
    statistics_->incrementNumberForKey("seq_num", false);
    // A mediated request lowers the count and any other raises it: from 3, one leads to 2, the
    // other to 4.
    if (mediating) {
      statistics_->decrementNumberForKey("preqs", false);
    } else {
      statistics_->incrementNumberForKey("preqs", false);
    }
    snapshot = statistics_->dictionary();
  });
  return snapshot;
}

void DVAApplication::incrementTotalAdRequestCount() { statistics_->incrementNumberForKey("preqs", false); }
void DVAApplication::decrementTotalAdRequestCount() { statistics_->decrementNumberForKey("preqs", false); }
void DVAApplication::incrementTotalAdClickCount() { statistics_->incrementNumberForKey("pclick", false); }
void DVAApplication::incrementSequenceNumber() { statistics_->incrementNumberForKey("seq_num", false); }

std::optional<std::vector<std::string>> DVAApplication::availableAdapterNames() {
  std::lock_guard lock(ivarLock_);
  return availableAdapterNames_;
}

void DVAApplication::setAvailableAdapterNames(std::vector<std::string> names) {
  std::lock_guard lock(ivarLock_);
  availableAdapterNames_ = std::move(names);
}

std::string DVAApplication::nextSequenceNumberAsString() {
  std::string text;
  // Raising and reading in one block gives each caller of this method its own number. A value that
  // is missing or no integer reads as "0".
  statisticsSerialQueue_.sync([&] {
    statistics_->incrementNumberForKey("seq_num", false);
    auto v = statistics_->objectForKeyedSubscript("seq_num");
    auto n = v ? v->get<std::int64_t>() : nullptr;
    text = std::to_string(n ? *n : 0);
  });
  return text;
}

std::uint64_t DVAApplication::timeSinceFirstAdRequestInMilliseconds() {
  auto base = statistics_->objectForKeyedSubscript("basets");
  auto b = base ? base->get<std::int64_t>() : nullptr;
  if (!b) return 0;
  auto now = DVAAbsoluteTimeMilliseconds();
  // Gives 0 before the first request, and also when the clock reads earlier than the base, where
  // the unsigned difference would wrap to a huge number. A base of 1000 and a time of 4500 give
  // 3500.
  return now >= static_cast<std::uint64_t>(*b) ? now - static_cast<std::uint64_t>(*b) : 0;
}

// Only the latest ad is remembered: a second click before the return replaces the first. The block
// can use this because the destructor shuts the queue down before the fields go.
void DVAApplication::willLeaveApplicationDueToClickOnAd(std::shared_ptr<DVAStatisticDictionary> adStatistics) {
  statisticsSerialQueue_.async([this, ad = std::move(adStatistics)] { backgroundingAd_ = ad; });
}

void DVAApplication::didBecomeActive() {
  std::shared_ptr<DVAStatisticDictionary> ad;
  // Takes the ad and clears it in one block, so one click is matched with one return. Being on the
  // same serial queue, it comes after a click queued earlier.
  statisticsSerialQueue_.sync([&] { ad = std::exchange(backgroundingAd_, nullptr); });
  if (!ad) return;
  auto now = static_cast<std::int64_t>(DVAAbsoluteTimeMilliseconds());
  auto click = ad->objectForKeyedSubscript("tclickcurr");
  if (!click || click->isNull()) return;
  // Adds the pair of click value and return time to the list: 5000 and a return at 9000 append
  // [5000, 9000].
  ad->addObjectToArrayWithKey(foundation::Array{*click, now}, "tclick", true);
}

// Empties the set as it hands it over. A caller that fails to send must give the dictionaries back
// through didNotSendAdStatistics, or they wait for their next update.
std::set<std::shared_ptr<DVAStatisticDictionary>> DVAApplication::pendingAdStatistics() {
  std::set<std::shared_ptr<DVAStatisticDictionary>> pending;
  notificationSerialQueue_.sync([&] { pending = std::exchange(adStatistics_, {}); });
  return pending;
}

// Merged with what was updated in the meantime; a dictionary already waiting is not added twice,
// since the set compares pointers.
void DVAApplication::didNotSendAdStatistics(const std::set<std::shared_ptr<DVAStatisticDictionary>>& statistics) {
  notificationSerialQueue_.sync([&] { adStatistics_.insert(statistics.begin(), statistics.end()); });
}

void DVAApplication::didUpdateStatisticDictionary(const std::shared_ptr<DVAStatisticDictionary>& dictionary) {
  // Called on the notification queue, which guards the pending set.
  adStatistics_.insert(dictionary);
}

// ---- DVALocation ----

namespace {
// Serves twice: a coordinate this close to zero counts as not set, and values that differ by less
// than this count as equal.
constexpr double kEpsilon = 1.1920928955078125e-7;

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes integers and doubles. Infinity, NaN and other types count as missing, so callers need only
// one test.
std::optional<double> number(const foundation::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto i = it->second.get<std::int64_t>()) return static_cast<double>(*i);
  if (auto f = it->second.get<double>()) return std::isfinite(*f) ? std::optional<double>(*f) : std::nullopt;
  return std::nullopt;
}
}  // namespace

// Gives nothing when a coordinate is out of range or zero, such as latitude 95. The accuracy is
// stored without a check.
std::optional<DVALocation> DVALocation::initWithLatitudeLongitudeAccuracy(double latitude, double longitude,
                                                                          double accuracy) {
  DVALocation l;
  l.latitude_ = latitude;
  l.longitude_ = longitude;
  l.accuracy_ = accuracy;
  l.timestamp_ = nowSeconds();
  if (!l.isPreciseLocation()) return std::nullopt;
  return l;
}

std::optional<DVALocation> DVALocation::initWithLocationDescription(const std::string& description) {
  if (description.empty()) return std::nullopt;
  DVALocation l;
  l.description_ = description;
  l.timestamp_ = nowSeconds();
  return l;
}

// All four keys are needed. The values are scaled: lat 525000000 is 52.5 degrees, radius 1500
// becomes 1.5, and time is in microseconds. The range is not judged here but by isPreciseLocation.
std::optional<DVALocation> DVALocation::initWithDictionary(const foundation::Dictionary& d) {
  auto lat = number(d, "lat"), lon = number(d, "long"), radius = number(d, "radius"), time = number(d, "time");
  if (!lat || !lon || !radius || !time) return std::nullopt;
  DVALocation l;
  l.latitude_ = *lat / 10'000'000.0;
  l.longitude_ = *lon / 10'000'000.0;
  l.accuracy_ = *radius / 1000.0;
  l.timestamp_ = *time / 1'000'000.0;
  return l;
}

// NaN fails the comparisons as well, so it is not precise.
bool DVALocation::isPreciseLocation() const {
  return std::fabs(latitude_) <= 90 && std::fabs(longitude_) <= 180 && std::fabs(latitude_) > kEpsilon &&
         std::fabs(longitude_) > kEpsilon;
}

// A given description wins over coordinates, which are otherwise written with six decimals, as in
// "52.500000,13.400000". With neither, the text is empty.
std::string DVALocation::locationDescription() const {
  if (description_) return *description_;
  if (!isPreciseLocation()) return {};
  char buf[128];
  std::snprintf(buf, sizeof buf, "%f,%f", latitude_, longitude_);
  return buf;
}

// The reverse of initWithDictionary, with the same scales. The casts cut towards zero, so a
// coordinate may come back smaller in size by up to 0.0000001 degrees.
std::optional<foundation::Dictionary> DVALocation::dictionaryRepresentation() const {
  if (!isPreciseLocation()) return std::nullopt;
  return foundation::Dictionary{{"time", timestamp_ * 1'000'000.0},
                                {"lat", static_cast<std::int64_t>(latitude_ * 10'000'000.0)},
                                {"long", static_cast<std::int64_t>(longitude_ * 10'000'000.0)},
                                {"radius", accuracy_ * 1000.0}};
}

bool operator==(const DVALocation& a, const DVALocation& b) {
  if (a.isPreciseLocation() != b.isPreciseLocation()) return false;
  if (a.isPreciseLocation() && std::fabs(a.latitude_ - b.latitude_) < kEpsilon &&
      std::fabs(a.longitude_ - b.longitude_) < kEpsilon && std::fabs(a.accuracy_ - b.accuracy_) < kEpsilon)
    return true;
  // Precise locations beyond the tolerance can still be equal here when their texts agree:
  // latitudes 52.5000001 and 52.5000004 both print as 52.500000. Accuracy plays no part on this
  // path, and the timestamp on neither.
  return a.locationDescription() == b.locationDescription();
}

std::size_t DVALocation::hash() const {
  // Precise locations compare within a tolerance, which no finer hash can respect, so they share
  // one hash value; the others hash their description, which is what they compare.
  if (isPreciseLocation()) return 0x9e3779b97f4a7c15ULL;
  return std::hash<std::string>()(locationDescription());
}

}  // namespace brimvale::ads
