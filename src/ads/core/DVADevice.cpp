/*
 * Gathers the emulated phone facts and the desktop readings, keeps them in fields behind two
 * mutexes and writes them into the dictionary for ad requests. The constructor parses the system
 * version; cacheStaticParameters() then fills the static fields once and runs the dynamic updates,
 * which can be repeated later. Until that has run, many getters return the fields' initial values.
 * The mutexes are not recursive, so methods that call one another release their lock first, and
 * the two are not held together.
 */
#include "ads/core/DVADevice.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVALog.h"
#include "foundation/Paths.h"
#include "foundation/Random.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "uikit/Application.h"
#include "uikit/Device.h"
#include "uikit/Window.h"

namespace brimvale::ads {

namespace {
// A desktop monitor, and the window on it, stands either way; the phone the ad code describes
// is upright, with the shorter side as its width.
uikit::Rect upright(uikit::Rect r) { return {0, 0, std::min(r.width, r.height), std::max(r.width, r.height)}; }

// Text that is neither a yes nor a no word, the empty text included, gives the fallback. A
// misspelt ad tracking setting therefore leaves tracking limited.
bool settingIsOn(const std::string& text, bool fallback) {
  std::string t = foundation::text::toLower(text);
  if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
  if (t == "0" || t == "no" || t == "false" || t == "off") return false;
  return fallback;
}

std::array<std::int64_t, 3> parseVersion(const std::string& text) {
  std::array<std::int64_t, 3> v{};
  std::stringstream in(text);
  std::string part;
  for (std::size_t i = 0; i < 3 && std::getline(in, part, '.'); ++i) v[i] = std::atoll(part.c_str());
  return v;
}

const std::map<std::string, std::string>& portCodes() {
  static const std::map<std::string, std::string> codes = {
      {kAudioSessionPortLineOut, "dma_lo"}, {kAudioSessionPortHeadphones, "dma_h"}, {kAudioSessionPortBluetoothA2DP, "dma_ba2dp"}, {kAudioSessionPortBuiltInReceiver, "dma_bir"}, {kAudioSessionPortBuiltInSpeaker, "dma_bis"}, {kAudioSessionPortHDMI, "dma_hdmi"}, {kAudioSessionPortAirPlay, "dma_ap"}};
  return codes;
}

// The desktop's advertising identifier: a random UUID kept in the data folder.
std::string storedAdvertisingIdentifier() {
  static std::mutex mutex;
  // Held over both the read and the write, so that two threads asking for the first time do not
  // each create and return a different identifier.
  std::lock_guard lock(mutex);
  auto file = foundation::paths::data() / "advertising-id";
  std::ifstream in(file);
  std::string id;
  // A missing file, an empty one or text that is not a UUID falls through to a new identifier,
  // which replaces the file's content.
  if (in >> id && g_uuid_string_is_valid(id.c_str())) return id;
  id = foundation::randomUUID();
  foundation::paths::writeFileAtomically(file, id);
  return id;
}

std::vector<std::string> desktopLanguages() {
  std::vector<std::string> languages;
  // GLib owns this null-terminated list, ordered by preference, so the names are copied and
  // nothing is freed.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
    std::string n = *name;
    if (n == "C" || n == "POSIX") continue;
    // Variants with a codeset or modifier are dropped: "de_DE.UTF-8", "de_DE", "de", "C" ends as
    // "de-DE", "de".
    if (auto cut = n.find_first_of(".@"); cut != std::string::npos) continue;  // keep plain forms
    for (auto& c : n)
      if (c == '_') c = '-';
    languages.push_back(n);
  }
  return languages;
}
}  // namespace

// Fields without a setting here, such as the audio volume, the carrier codes and canSendText, keep
// the defaults of the struct.
DVADeviceProfile DVADeviceProfile::fromSettings(const foundation::Bundle& bundle) {
  DVADeviceProfile p;
  p.systemVersion = bundle.setting("BrimvaleDeviceOSVersion", "BRIMVALE_DEVICE_OS_VERSION", "9.0.0");
  p.model = bundle.setting("BrimvaleDeviceModel", "BRIMVALE_DEVICE_MODEL", "iPhone");
  p.idiomIsPhone =
      foundation::text::toLower(bundle.setting("BrimvaleDeviceIdiom", "BRIMVALE_DEVICE_IDIOM", "phone")) != "pad";
  // Settings can give only 1 or 3: any text but "landscape" counts as portrait. Orientations 2 and
  // 4 have to come through setProfile().
  p.orientation = foundation::text::toLower(bundle.setting("BrimvaleDeviceOrientation",
                                                           "BRIMVALE_DEVICE_ORIENTATION", "portrait")) ==
                          "landscape"
                      ? 3
                      : 1;
  // The empty default shows that no text was found; only then is the key read as a property list
  // boolean and turned into text for settingIsOn.
  std::string lat = bundle.setting("BrimvaleLimitAdTracking", "BRIMVALE_LIMIT_AD_TRACKING", "");
  if (lat.empty())
    if (auto v = bundle.info("BrimvaleLimitAdTracking"))
      if (auto b = v->get<bool>()) lat = std::string(*b ? "1" : "0");
  p.limitAdTracking = settingIsOn(lat, true);
  return p;
}

// The readings are functions, so each call sees the desktop as it is then; only the temporary
// directory is fixed when the environment is made.
DVADeviceEnvironment DVADeviceEnvironment::system() {
  DVADeviceEnvironment e;
  e.mainScreenBounds = [] {
    auto r = uikit::Window::mainScreenBounds();
    return uikit::Rect{0, 0, r.width, r.height};
  };
  e.mainScreenScale = [] { return uikit::device::mainScreenScale(); };
  e.keyWindowFrame = [] {
    auto* w = uikit::Application::shared().keyWindow();
    // Without a key window the frame is empty, so the key window size becomes 0 by 0 until a later
    // update finds one.
    return w ? w->bounds() : uikit::Rect{};
  };
  e.machine = [] { return uikit::device::machine(); };
  e.preferredLanguages = desktopLanguages;
  e.canOpenURL = [](const std::string& url) { return uikit::device::canOpenURL(url); };
  // Reads and parses the file again on each call. If nothing parses, or the root is not a
  // dictionary, the result is an empty dictionary.
  e.infoDictionary = [] {
    foundation::Dictionary d;
    const auto& bundle = foundation::Bundle::main();
    auto plist = foundation::parsePropertyList([&] {
      std::ifstream in(bundle.resourcePath("Info.plist"), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    if (plist)
      if (auto dict = plist->get<foundation::Dictionary>()) d = *dict;
    return d;
  };
  e.advertisingIdentifier = storedAdvertisingIdentifier;
  e.temporaryDirectory = g_get_tmp_dir();
  return e;
}

DVADevice& DVADevice::sharedInstance() {
  // Allocated once and not deleted, so the reference stays usable while other static objects are
  // destroyed at exit.
  static DVADevice* device = new DVADevice(DVADeviceProfile::fromSettings(foundation::Bundle::main()),
                                           DVADeviceEnvironment::system());
  return *device;
}

DVADevice::DVADevice(DVADeviceProfile profile, DVADeviceEnvironment environment,
                     foundation::UserDefaults& defaults)
    : defaults_(defaults), env_(std::move(environment)), profile_(std::move(profile)) {
  // Without this the version would be 0.0.0 and each isOSAtLeastMajorMinorPatch() check before
  // caching would take the branch for old systems.
  updateOperatingSystemVersion();
  // Reads env_ because the environment parameter has already been moved from.
  temporaryFolder_ = std::make_unique<DVATemporaryFolder>(env_.temporaryDirectory);
}

DVADevice::~DVADevice() = default;

// Takes staticMutex_ itself, so a caller must have released it.
void DVADevice::updateOperatingSystemVersion() {
  std::lock_guard lock(staticMutex_);
  osVersion_ = parseVersion(profile_.systemVersion);
}

DVADeviceProfile DVADevice::profile() const {
  std::lock_guard lock(staticMutex_);
  return profile_;
}

// Replaces the profile and the parsed version only. The model, the idiom and the text capability
// were copied when the static parameters were cached and do not change; orientation, carrier,
// volume and ports follow at the next updateDynamicParameters().
void DVADevice::setProfile(DVADeviceProfile profile) {
  {
    std::lock_guard lock(staticMutex_);
    profile_ = std::move(profile);
  }
  updateOperatingSystemVersion();
}

void DVADevice::cacheStaticParameters() {
  // Off the main thread nothing is cached and hasCachedStaticParameters() stays false, so the call
  // has to be made again on the main thread.
  if (!dispatch::isMainThread()) return;
  {
    std::lock_guard lock(staticMutex_);
    if (hasCachedStaticParameters_) return;
  }
  updateOperatingSystemVersion();
  auto info = env_.infoDictionary ? env_.infoDictionary() : foundation::Dictionary{};
  enableRadioAccessTechnologyChecking();
  auto p = profile();
  uikit::Rect bounds = DVAStandardizeRect(env_.mainScreenBounds ? env_.mainScreenBounds() : uikit::Rect{});
  {
    std::lock_guard lock(staticMutex_);
    infoPlist_ = std::move(info);
    hasInfoPlist_ = true;
    deviceModel_ = p.model;
    userInterfaceIdiomIsPhone_ = p.idiomIsPhone;
    mainScreenDensity_ = env_.mainScreenScale ? env_.mainScreenScale() : 1.0;
    // The monitor as it stands. For 1920 by 1080 portraitBounds_ becomes 1080 by 1920, while this
    // field stays 1920 by 1080 unless the landscape case below turns it.
    profilePortraitBounds_ = bounds;
    portraitBounds_ = upright(bounds);
  }
  long orientation = p.orientation;
  {
    std::lock_guard lock(dynamicMutex_);
    statusBarOrientation_ = orientation;
  }
  // A profile that starts in landscape gets its bounds turned back in advance: 1920 by 1080 is
  // stored as 1080 by 1920, and standardizedOrientedScreenBounds() swaps it to 1920 by 1080 again.
  if ((orientation == 3 || orientation == 4) && isOSAtLeastMajorMinorPatch(8, 0, 0)) {
    std::lock_guard lock(staticMutex_);
    profilePortraitBounds_ = {0, 0, bounds.height, bounds.width};
  }
  // Has to follow the storing of infoPlist_, because updateBookstores() asks canOpenURLs(), which
  // reads the list of allowed schemes from it. No lock may be held here, since the updates take
  // both mutexes.
  updateDynamicParameters();
  bool calls, text;
  // From system 9 on no URL handler is asked: calls count as possible and texting is the profile's
  // word. Below 9 both answers come from the desktop's handlers.
  if (isOSAtLeastMajorMinorPatch(9, 0, 0)) {
    calls = true;
    text = p.canSendText;
  } else {
    auto answers = canOpenURLs({"tel://", "sms://"});
    calls = answers["tel://"];
    text = answers["sms://"];
  }
  std::lock_guard lock(staticMutex_);
  canMakePhoneCalls_ = calls;
  canText_ = text;
  // Set last, in the same locked section as the final two answers, so whoever sees it true finds
  // the static fields filled.
  hasCachedStaticParameters_ = true;
}

bool DVADevice::hasCachedStaticParameters() const {
  std::lock_guard lock(staticMutex_);
  return hasCachedStaticParameters_;
}

// The radio technology is not refreshed here; it changes through its setter or
// enableRadioAccessTechnologyChecking(). Call it without holding either mutex.
void DVADevice::updateDynamicParameters() {
  updateOrientation();
  updateBookstores();
  updateMobileCarrierInformation();
  updateOrientedKeyWindowSize();
  updateAudioVolume();
  updateAudioPortNames();
}

void DVADevice::updateOrientation() {
  // profile() takes and releases staticMutex_ before dynamicMutex_ is locked. Keeping the two
  // apart leaves no lock order to respect.
  long orientation = profile().orientation;
  std::lock_guard lock(dynamicMutex_);
  statusBarOrientation_ = orientation;
}

void DVADevice::updateBookstores() {
  auto answers = canOpenURLs({"itms-books://", "ebooks://home"});
  std::uint64_t bits = 0;
  // Bit 1 is set from system 8 on whatever the handlers answer; bit 2 always needs one. Version
  // 9.0.0 gives 1, or 3 when "ebooks" is a listed scheme with a handler.
  if (isOSAtLeastMajorMinorPatch(8, 0, 0) || answers["itms-books://"]) bits |= 1;
  if (answers["ebooks://home"]) bits |= 2;
  {
    std::lock_guard lock(dynamicMutex_);
    bookstores_ = bits;
  }
}

void DVADevice::updateMobileCarrierInformation() {
  auto p = profile();
  setMobileCountryCode(p.mobileCountryCode);
  setMobileNetworkCode(p.mobileNetworkCode);
}

void DVADevice::updateOrientedKeyWindowSize() {
  uikit::Rect frame = DVAStandardizeRect(env_.keyWindowFrame ? env_.keyWindowFrame() : uikit::Rect{});
  uikit::Rect size{0, 0, frame.width, frame.height};
  // Below system 8 a landscape window is turned: 1024 by 768 with orientation 3 is stored as 768
  // by 1024. From system 8 on the frame's own width and height stay.
  if (profile().orientation >= 3 && profile().orientation <= 4 && !isOSAtLeastMajorMinorPatch(8, 0, 0))
    size = {0, 0, frame.height, frame.width};
  {
    std::lock_guard lock(dynamicMutex_);
    keyWindowSize_ = size;
  }
}

void DVADevice::updateAudioVolume() {
  // The volume-view source has no slider on the desktop, which reads as full volume.
  float volume = defaults_.boolean("/deviri/ads/volume_view") ? 1.0f : profile().audioVolume;
  {
    std::lock_guard lock(dynamicMutex_);
    audioVolume_ = volume;
  }
}

void DVADevice::updateAudioPortNames() {
  std::vector<std::string> codes;
  // Looping over a member of the returned copy keeps that whole copy alive until the loop ends.
  for (const auto& name : profile().audioOutputPortNames) {
    std::string n = name.value_or("dma_invalid");
    // "Speaker" becomes "dma_bis", an unset name stays "dma_invalid", and a name without a code is
    // passed on as it is.
    auto it = portCodes().find(n);
    codes.push_back(it == portCodes().end() ? n : it->second);
  }
  {
    std::lock_guard lock(dynamicMutex_);
    audioRoutePortNames_ = codes;
  }
}

// Collects the application's facts first, so that parametersWithApplication() needs no shared
// application and can be called with facts of one's own.
foundation::Dictionary DVADevice::parameters() {
  auto& app = DVAApplication::sharedInstance();
  DVAApplicationFacts facts;
  facts.version = app.version();
  facts.bundleIdentifier = app.mainBundleIdentifier();
  facts.storeMetadata = app.iTunesMetadata();
  auto audio = DVAApplication::applicationAudio();
  facts.clampedApplicationVolume = audio.first;
  facts.applicationMuted = audio.second;
  return parametersWithApplication(facts);
}

foundation::Dictionary DVADevice::parametersWithApplication(const DVAApplicationFacts& app) {
  foundation::Dictionary d;
  // Leaves the key out when the value is unknown, so a missing fact is not sent as an empty text.
  auto set = [&](const char* key, const std::optional<std::string>& v) {
    if (v) d[key] = *v;
  };
  std::string model = deviceModel();
  if (model == "iPad" && userInterfaceIdiomIsPhone()) d["ios_ipadc"] = "1";
  d["ios_metadata"] = app.storeMetadata;
  {
    std::lock_guard lock(staticMutex_);
    // The flag tells a dictionary not yet read from one that is empty: before caching the key is
    // absent, afterwards it is present even with no entries.
    if (hasInfoPlist_) d["ios_info_plist"] = infoPlist_;
  }
  set("ios_base_sdk", baseSDKVersion());
  // Version "2.1" and bundle "com.example.game" give "2.1.iphone.com.example.game"; without a
  // version the text starts at "iphone.".
  d["app_name"] = (app.version.empty() ? "" : app.version + ".") + "iphone." + app.bundleIdentifier;
  if (jailbroken()) d["ios_jb"] = "1";
  if (!model.empty()) d["platform"] = model;
  set("submodel", deviceSubmodel());
  set("hl", locale());
  if (auto ports = audioRoutePortNames()) {
    foundation::Array a(ports->begin(), ports->end());
    d["ios_audio_ports"] = a;
  }
  d["ios_output_volume"] = DVAStringFromDouble(audioVolume());
  d["u_so"] = orientationLandscape() ? "l" : "p";
  set("ios_radio", radioAccessTechnology());
  set("ios_radio_last", lastKnownRadioAccessTechnology());
  set("cellular_country_code", mobileCountryCode());
  set("cellular_network_code", mobileNetworkCode());
  d["u_sd"] = DVAStringFromDouble(mainScreenDensity());
  // These sizes are upright in either orientation; the direction is told by "u_so" alone.
  auto screen = standardizedPortraitScreenBounds();
  d["u_w"] = DVAStringFromDouble(screen.width);
  d["u_h"] = DVAStringFromDouble(screen.height);
  auto keyWindow = standardizedPortraitKeyWindowSize();
  d["ios_key_window_w"] = DVAStringFromDouble(keyWindow.width);
  d["ios_key_window_h"] = DVAStringFromDouble(keyWindow.height);
  if (auto bs = bookstores(); bs != 0) d["cap_bs"] = static_cast<std::int64_t>(bs);
  // The sense is reversed: "1" says that payments are not possible, which is what the default
  // profile gives.
  d["cap_noiap"] = canMakePayments() ? "0" : "1";
  d["ios_app_volume"] = static_cast<double>(std::clamp(app.clampedApplicationVolume, 0.0f, 1.0f));
  d["ios_app_muted"] = app.applicationMuted ? "1" : "0";
  return d;
}

std::string DVADevice::systemVersion() const { return profile().systemVersion; }

std::array<std::int64_t, 3> DVADevice::operatingSystemVersion() const {
  std::lock_guard lock(staticMutex_);
  return osVersion_;
}

bool DVADevice::isOSAtLeastMajorMinorPatch(std::int64_t major, std::int64_t minor, std::int64_t patch) const {
  auto v = operatingSystemVersion();
  // The first part that differs decides, so 9.0.0 is at least 8.3.0; the patch counts only when
  // major and minor are equal.
  if (v[0] != major) return v[0] > major;
  if (v[1] != minor) return v[1] > minor;
  return v[2] >= patch;
}

std::string DVADevice::deviceModel() const {
  std::lock_guard lock(staticMutex_);
  return deviceModel_;
}

std::optional<std::string> DVADevice::deviceSubmodel() const {
  // The machine is asked one time, and an empty answer is kept as no submodel, without another
  // try.
  dispatch::once(submodelOnce_, [this] {
    std::string m = env_.machine ? env_.machine() : std::string();
    if (!m.empty()) submodel_ = m;
  });
  return submodel_;
}

std::optional<std::string> DVADevice::locale() const {
  dispatch::once(localeOnce_, [this] {
    auto languages = env_.preferredLanguages ? env_.preferredLanguages() : std::vector<std::string>{};
    // Only the most preferred language counts: "en-US", "de" gives "en-us". An empty list leaves
    // the locale unset.
    if (!languages.empty()) locale_ = foundation::text::toLower(languages.front());
  });
  return locale_;
}

double DVADevice::mainScreenDensity() const {
  std::lock_guard lock(staticMutex_);
  return mainScreenDensity_;
}

bool DVADevice::isSimulator() const { return profile().isSimulator; }
bool DVADevice::jailbroken() const { return !profile().isSimulator && profile().jailbroken; }

std::optional<std::string> DVADevice::baseSDKVersion() const {
  dispatch::once(sdkOnce_, [this] {
    // Asks the environment rather than infoPlist_, so the answer does not depend on the static
    // parameters having been cached.
    auto info = env_.infoDictionary ? env_.infoDictionary() : foundation::Dictionary{};
    auto name = dva_objectForKeyIfIsKindOf<std::string>(info, "DTSDKName");
    if (!name) return;
    std::string sdk = *name;
    // With platform "iphoneos", "iphoneos9.0" becomes "9.0". The platform must not be empty:
    // find() would match the empty text each time, erase nothing and loop forever.
    if (auto platform = dva_objectForKeyIfIsKindOf<std::string>(info, "DTPlatformName"); platform && !platform->empty())
      for (std::size_t at; (at = sdk.find(*platform)) != std::string::npos;) sdk.erase(at, platform->size());
    baseSDK_ = sdk;
  });
  return baseSDK_;
}

bool DVADevice::userInterfaceIdiomIsPhone() const {
  std::lock_guard lock(staticMutex_);
  return userInterfaceIdiomIsPhone_;
}

bool DVADevice::orientationLandscape() {
  // This refresh of the stored orientation is why the method, and those that call it, are not
  // const.
  DVARunOnMainThread([this] { updateOrientation(); });
  long o = statusBarOrientation();
  return o == 3 || o == 4;
}

long DVADevice::statusBarOrientation() const {
  std::lock_guard lock(dynamicMutex_);
  return statusBarOrientation_;
}

uikit::Rect DVADevice::standardizedPortraitScreenBounds() const {
  std::lock_guard lock(staticMutex_);
  return portraitBounds_;
}

uikit::Rect DVADevice::standardizedOrientedScreenBounds() {
  uikit::Rect b;
  {
    std::lock_guard lock(staticMutex_);
    b = profilePortraitBounds_;
  }
  // Swaps the sides in landscape only, undoing the turn made when the parameters were cached under
  // a landscape profile.
  if (orientationLandscape()) std::swap(b.width, b.height);
  return b;
}

uikit::Rect DVADevice::standardizedOrientedApplicationFrame() {
  // The desktop has no status bar: the application frame is the screen, as it stands from
  // system 8 on and, below that, in portrait and turned here to the orientation.
  auto oriented = standardizedOrientedScreenBounds();
  uikit::Rect portrait;
  {
    std::lock_guard lock(staticMutex_);
    portrait = profilePortraitBounds_;
  }
  auto frame = isOSAtLeastMajorMinorPatch(8, 0, 0) ? oriented : portrait;
  return DVAStandardizeRect(DVARectRotatedForOrientation(statusBarOrientation(), frame, portrait));
}

uikit::Rect DVADevice::standardizedOrientedKeyWindowSize() const {
  std::lock_guard lock(dynamicMutex_);
  return keyWindowSize_;
}

uikit::Rect DVADevice::standardizedPortraitKeyWindowSize() { return upright(standardizedOrientedKeyWindowSize()); }

std::uint64_t DVADevice::bookstores() const {
  std::lock_guard lock(dynamicMutex_);
  return bookstores_;
}

float DVADevice::audioVolume() const {
  std::lock_guard lock(dynamicMutex_);
  return audioVolume_;
}

std::optional<std::vector<std::string>> DVADevice::audioRoutePortNames() const {
  std::lock_guard lock(dynamicMutex_);
  return audioRoutePortNames_;
}

// Each use defines a getter that copies one optional text while the lock is held. The field given
// must be one that dynamicMutex_ guards.
#define DVA_LOCKED_GETTER(name, field)                 \
  std::optional<std::string> DVADevice::name() const { \
    std::lock_guard lock(dynamicMutex_);               \
    return field;                                      \
  }
DVA_LOCKED_GETTER(radioAccessTechnology, radio_)
DVA_LOCKED_GETTER(lastKnownRadioAccessTechnology, lastRadio_)
DVA_LOCKED_GETTER(mobileCountryCode, mcc_)
DVA_LOCKED_GETTER(mobileNetworkCode, mnc_)
#undef DVA_LOCKED_GETTER

void DVADevice::setRadioAccessTechnology(const std::optional<std::string>& value) {
  std::lock_guard lock(dynamicMutex_);
  radio_ = value;
  // Clearing the technology leaves the last known one, so "ios_radio_last" can still be sent when
  // "ios_radio" is absent.
  if (value) lastRadio_ = value;
}
void DVADevice::setMobileCountryCode(const std::optional<std::string>& value) {
  std::lock_guard lock(dynamicMutex_);
  mcc_ = value;
}
void DVADevice::setMobileNetworkCode(const std::optional<std::string>& value) {
  std::lock_guard lock(dynamicMutex_);
  mnc_ = value;
}

// Needs the parsed version; below system 7 it leaves the stored technology untouched.
void DVADevice::enableRadioAccessTechnologyChecking() {
  // The desktop has no radio: the technology is the profile's, and it does not change by itself.
  if (isOSAtLeastMajorMinorPatch(7, 0, 0)) setRadioAccessTechnology(profile().radioAccessTechnology);
}
// Enabling only copies a value and registers no observer, so there is nothing to undo and the
// stored technology stays.
void DVADevice::disableRadioAccessTechnologyChecking() {}

bool DVADevice::limitAdTracking() const { return profile().limitAdTracking; }

std::string DVADevice::advertisingIdentifier() const {
  // The limit is checked before the environment is asked, so while tracking is limited this call
  // neither reads nor creates a stored identifier.
  if (limitAdTracking() || !env_.advertisingIdentifier) return {};
  return env_.advertisingIdentifier();
}

std::string DVADevice::deviceIdentifier() const {
  std::string id = advertisingIdentifier();
  // The empty text has an MD5 of its own, which would look like a real identifier, so it is not
  // hashed.
  return id.empty() ? std::string() : dva_MD5String(id);
}

std::map<std::string, bool> DVADevice::canOpenURLs(const std::vector<std::string>& urls) const {
  std::map<std::string, bool> answers;
  std::vector<std::string> schemes;
  bool listed = false;
  {
    // The schemes are copied out and the lock released before the version check below, which locks
    // staticMutex_ again and would otherwise deadlock.
    std::lock_guard lock(staticMutex_);
    if (auto a = dva_objectForKeyIfIsKindOf<foundation::Array>(infoPlist_, "LSApplicationQueriesSchemes")) {
      listed = true;
      for (const auto& v : *a)
        if (auto s = v.get<std::string>()) schemes.push_back(*s);
    }
  }
  bool nine = isOSAtLeastMajorMinorPatch(9, 0, 0);
  for (const auto& text : urls) {
    auto url = foundation::Url::parse(text);
    bool yes = false;
    if (url) {
      std::string scheme = text.substr(0, text.find(':'));
      // From system 9 on a scheme must be in the property list, so with no list, or before
      // caching, the answers are all false. Below 9 only the handler decides.
      bool allowed = !nine || (listed && std::find(schemes.begin(), schemes.end(), scheme) != schemes.end());
      yes = allowed && env_.canOpenURL && env_.canOpenURL(text);
    }
    // Each URL asked about gets an entry, false when it does not parse, so callers can look up
    // their own texts directly.
    answers[text] = yes;
  }
  return answers;
}

bool DVADevice::canText() const {
  std::lock_guard lock(staticMutex_);
  return canText_;
}
bool DVADevice::canMakePhoneCalls() const {
  std::lock_guard lock(staticMutex_);
  return canMakePhoneCalls_;
}
// Read from the profile on each call, so setProfile() takes effect at once, unlike canText(),
// which returns the cached copy.
bool DVADevice::canMakePayments() const { return profile().canMakePayments; }

std::string DVADevice::userAgentString() const {
  std::lock_guard lock(dynamicMutex_);
  return userAgent_;
}

void DVADevice::setUserAgentString(const std::string& agent) {
  if (agent.empty()) return;
  std::lock_guard lock(dynamicMutex_);
  userAgent_ = agent;
}

std::filesystem::path DVADevice::temporaryPathWithCreation(bool create) const {
  // The pointer is set in the constructor and not replaced afterwards, so it is read without a
  // lock.
  return temporaryFolder_->path(create).value_or(std::filesystem::path());
}

}  // namespace brimvale::ads
