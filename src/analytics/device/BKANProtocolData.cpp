/*
 * Answers each question about the device or application by asking the system again: the clock,
 * uname, os-release, sysfs, environment variables and the bundle's information. Small helpers turn
 * a failed lookup into an empty string, and the public methods build on that to choose fallbacks
 * or return "". The state shared between calls is the screen size override, guarded by a mutex,
 * and the vendor identifier, kept in a file that several processes may try to create at once.
 */
#include "analytics/device/BKANProtocolData.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <glib.h>

#include "analytics/device/BKANUtils.h"
#include "analytics/device/SystemSources.h"
#include "foundation/Bundle.h"
#include "foundation/Paths.h"

namespace brimvale::analytics {

namespace fs = std::filesystem;

namespace {

// The clock is read once, so the seconds and the fraction belong to the same instant:
// 1700000000042 ms splits into 1700000000 s and ".042". Reading it twice could pair the old second
// with a new fraction.
std::string formatNow(const char* pattern, bool millis) {
  const std::int64_t ms = nowMillis();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  std::string out(buf, n);
  if (millis) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    out += fraction;
  }
  return out;
}

// A missing or unreadable file gives "", which callers treat as a plain "no" without checking for
// errors.
std::string readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A value of the distribution's os-release file, e.g. "Debian GNU/Linux" for G_OS_INFO_KEY_NAME;
// "" when it is missing.
std::string osInfo(const char* key) {
  gchar* value = g_get_os_info(key);
  std::string out = value ? value : "";
  // The string belongs to the caller and must be freed with g_free, which accepts null, so a
  // missing value needs no branch.
  g_free(value);
  return out;
}

std::string bundleString(const char* key) {
  auto v = foundation::Bundle::main().info(key);
  if (v)
    if (auto s = v->get<std::string>()) return *s;
  return "";
}

// The user's locale name from the environment, as the C library chooses it for messages.
std::string localeName() {
  // A variable that is set but empty counts as unset, so the search moves on to the next one.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "";
}

// "zh_CN.UTF-8@x" -> {"zh", "CN"}; "C" and "POSIX" give nothing.
std::pair<std::string, std::string> splitLocale(std::string name) {
  // The encoding and modifier are cut before the name is compared, so "C.UTF-8" is recognised as
  // "C", and a hyphen in an encoding name is not mistaken for the separator. Only the first
  // separator splits: "zh_Hans_CN" gives "zh" and "Hans_CN".
  if (auto at = name.find_first_of(".@"); at != std::string::npos) name.resize(at);
  if (name.empty() || name == "C" || name == "POSIX") return {};
  auto sep = name.find_first_of("_-");
  if (sep == std::string::npos) return {name, ""};
  return {name.substr(0, sep), name.substr(sep + 1)};
}

std::mutex screenMutex;
std::optional<std::pair<int, int>> screenOverride;

std::optional<std::pair<int, int>> drmPreferredMode() {
  std::error_code ec;
  // With the error code, a missing directory yields an empty range instead of an exception, and
  // the result is nullopt.
  for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
    // Entries that are not connectors have no status file, read as "" and are skipped here.
    if (readFirstLine(entry.path() / "status") != "connected") continue;
    std::string mode = readFirstLine(entry.path() / "modes");  // "1920x1080"
    int w = 0, h = 0;
    // Text after the second number is ignored, so "1920x1080i" still gives 1920 and 1080. An empty
    // or malformed line moves on to the next display.
    if (std::sscanf(mode.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) return std::make_pair(w, h);
  }
  return std::nullopt;
}

}  // namespace

std::string BKANProtocolData::dateString() { return formatNow("%Y-%m-%d", false); }
std::string BKANProtocolData::timeString() { return formatNow("%H:%M:%S", false); }
std::string BKANProtocolData::timeMSString() { return formatNow("%H:%M:%S", true); }

std::string BKANProtocolData::deviceModelString() {
  utsname u{};
  return uname(&u) == 0 ? u.machine : "";
}

std::string BKANProtocolData::osString() {
  std::string name = osInfo(G_OS_INFO_KEY_NAME);
  if (!name.empty()) return name;
  utsname u{};
  return uname(&u) == 0 ? u.sysname : "";
}

std::string BKANProtocolData::osVersionString() {
  std::string version = osInfo(G_OS_INFO_KEY_VERSION_ID);
  if (!version.empty()) return version;
  utsname u{};
  return uname(&u) == 0 ? u.release : "";
}

void BKANProtocolData::setScreenSize(int width, int height) {
  std::lock_guard lock(screenMutex);
  screenOverride = std::make_pair(width, height);
}

void BKANProtocolData::clearScreenSize() {
  std::lock_guard lock(screenMutex);
  screenOverride.reset();
}

std::optional<std::pair<int, int>> BKANProtocolData::screenSize() {
  {
    // The lock covers just the override and is released before the display files are read, so
    // setScreenSize() never waits for that.
    std::lock_guard lock(screenMutex);
    if (screenOverride) return screenOverride;
  }
  return drmPreferredMode();
}

std::string BKANProtocolData::resolutionString() {
  // An unknown size is reported as "0 x 0", not as an empty string.
  auto size = screenSize().value_or(std::make_pair(0, 0));
  return std::to_string(size.second) + " x " + std::to_string(size.first);
}

bool BKANProtocolData::isDeviceJailBreak() {
  std::error_code ec;
  return fs::exists("/Applications/PkgManager.app", ec) || fs::exists("/private/var/lib/apt/", ec);
}

std::string BKANProtocolData::deviceJailBreakString() { return isDeviceJailBreak() ? "YES" : "NO"; }

std::vector<BKANProtocolData::Interface> BKANProtocolData::interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list entries without an address, so the pointer is tested before its family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    // An interface with several IPv4 addresses is listed once per address; the first entry is
    // kept.
    if (!seen.insert(a->ifa_name).second) continue;
    Interface i;
    i.name = a->ifa_name;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    const fs::path sys = fs::path("/sys/class/net") / i.name;
    std::error_code ec;
    // The kernel shows either entry for a wireless device. Wireless also sets the ethernet flag
    // below, whatever the device type says.
    i.wireless = fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec);
    // ARPHRD_ETHER (1); mobile broadband modems also present themselves as Ethernet ("ww*").
    i.ethernet = i.wireless || (readFirstLine(sys / "type") == "1" && i.name.rfind("ww", 0) != 0);
    out.push_back(std::move(i));
  }
  freeifaddrs(list);
  return out;
}

// Depends on nothing but the list given. Loopback is skipped first, or it would count as another
// kind of network: "lo" alone gives "", "lo" with a tunnel gives "CellNetwork", and adding a wired
// card gives "WiFi" wherever it stands in the list.
std::string BKANProtocolData::accessTypeFor(const std::vector<Interface>& interfaces) {
  bool other = false;
  for (const auto& i : interfaces) {
    if (i.loopback) continue;
    if (i.ethernet || i.wireless) return "WiFi";
    other = true;
  }
  return other ? "CellNetwork" : "";
}

std::string BKANProtocolData::accessString() { return accessTypeFor(interfaces()); }

std::string BKANProtocolData::countryString() { return splitLocale(localeName()).second; }

std::string BKANProtocolData::languageString() {
  std::string first;
  // LANGUAGE is a colon-separated list in order of preference, so "zh_CN:en" yields "zh_CN" and
  // finally "zh-CN". If it is unset, or its first item is empty, the locale name is used instead.
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string all = list;
    first = all.substr(0, all.find(':'));
  }
  auto [language, region] = splitLocale(first.empty() ? localeName() : first);
  if (language.empty()) return "";
  return region.empty() ? language : language + "-" + region;
}

std::int32_t BKANProtocolData::timezone() {
  // localtime_r is not required to look at TZ again, so this picks up a zone changed since the
  // last call.
  tzset();
  const std::time_t now = std::chrono::system_clock::to_time_t(systemNow());
  std::tm tm{};
  localtime_r(&now, &tm);
  // The offset is in seconds and includes daylight saving time: 19800 (+5:30) gives 5 and -12600
  // (-3:30) gives -3.
  return static_cast<std::int32_t>(tm.tm_gmtoff / 3600);  // truncates toward zero
}

std::string BKANProtocolData::timezoneString() { return std::to_string(timezone()); }

std::string BKANProtocolData::appPackageNameString() { return bundleString("CFBundleIdentifier"); }
std::string BKANProtocolData::appDisplayNameString() { return bundleString("CFBundleDisplayName"); }
std::string BKANProtocolData::appBundleVersionString() { return bundleString("CFBundleVersion"); }
std::string BKANProtocolData::appShortVersionString() { return bundleString("CFBundleShortVersionString"); }

std::string BKANProtocolData::deviceIDVendorString() {
  const fs::path folder = foundation::paths::data();
  const fs::path file = folder / "vendor-id";
  std::string id = readFirstLine(file);
  // 36 is the length of a UUID written with its hyphens. Only the length is checked, so an absent
  // or empty file leads on to creation.
  if (id.size() == 36) return id;
  if (!foundation::paths::ensureDirectory(folder)) return "";
  // Made once: the new value is written beside the file and linked into place, which fails when
  // another process got there first; its value is then the one kept.
  const fs::path temp = folder / (".vendor-id." + std::to_string(getpid()));
  {
    // The process id in the name keeps processes from writing the same temporary file. The inner
    // block closes the stream before linking, so other processes can only ever see a completely
    // written identifier.
    std::ofstream out(temp, std::ios::trunc);
    out << randomUUID() << "\n";
    if (!out.flush()) return "";
  }
  link(temp.c_str(), file.c_str());
  std::error_code ec;
  // If the link succeeded, this removes just the extra name and the contents remain under the
  // final one.
  fs::remove(temp, ec);
  // Reads the file back instead of returning the value generated here, so a process that lost the
  // race returns the winner's identifier.
  id = readFirstLine(file);
  return id.size() == 36 ? id : "";
}

std::string BKANProtocolData::UUIDString() { return randomUUID(); }

std::string BKANProtocolData::md5Value(const std::string& text) { return BKANUtils::md5Value(text); }

// Hashes a fresh UUID, so each call gives a different value and the result cannot serve as a
// lasting identifier.
std::string BKANProtocolData::UUIDMD5String() { return BKANUtils::md5Value(randomUUID()); }

}  // namespace brimvale::analytics
