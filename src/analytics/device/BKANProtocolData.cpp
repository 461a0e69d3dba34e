#include "analytics/device/BKANProtocolData.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "crypto/Crypto.h"
#include "foundation/Bundle.h"
#include "foundation/Paths.h"

namespace brimvale::analytics {

namespace fs = std::filesystem;

namespace {

std::string formatNow(const char* pattern, bool millis) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  std::string out(buf, n);
  if (millis) {
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    out += ms;
  }
  return out;
}

std::string readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A value of /etc/os-release (or /usr/lib/os-release), unquoted.
std::string osRelease(const std::string& key) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) != 0) continue;
      std::string value = line.substr(key.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
    return "";
  }
  return "";
}

std::string bundleString(const char* key) {
  auto v = foundation::Bundle::main().info(key);
  if (v)
    if (auto s = v->get<std::string>()) return *s;
  return "";
}

// The user's locale name from the environment, as the C library chooses it for messages.
std::string localeName() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "";
}

// "zh_CN.UTF-8@x" -> {"zh", "CN"}; "C" and "POSIX" give nothing.
std::pair<std::string, std::string> splitLocale(std::string name) {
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
  for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
    if (readFirstLine(entry.path() / "status") != "connected") continue;
    std::string mode = readFirstLine(entry.path() / "modes");  // "1920x1080"
    int w = 0, h = 0;
    if (std::sscanf(mode.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) return std::make_pair(w, h);
  }
  return std::nullopt;
}

std::string randomUuid() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // variant 1
  std::string hex = crypto::hex(b, true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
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
  std::string name = osRelease("NAME");
  if (!name.empty()) return name;
  utsname u{};
  return uname(&u) == 0 ? u.sysname : "";
}

std::string BKANProtocolData::osVersionString() {
  std::string version = osRelease("VERSION_ID");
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
    std::lock_guard lock(screenMutex);
    if (screenOverride) return screenOverride;
  }
  return drmPreferredMode();
}

std::string BKANProtocolData::resolutionString() {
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
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (!seen.insert(a->ifa_name).second) continue;
    Interface i;
    i.name = a->ifa_name;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    const fs::path sys = fs::path("/sys/class/net") / i.name;
    std::error_code ec;
    i.wireless = fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec);
    // ARPHRD_ETHER (1); mobile broadband modems also present themselves as Ethernet ("ww*").
    i.ethernet = i.wireless || (readFirstLine(sys / "type") == "1" && i.name.rfind("ww", 0) != 0);
    out.push_back(std::move(i));
  }
  freeifaddrs(list);
  return out;
}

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
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string all = list;
    first = all.substr(0, all.find(':'));
  }
  auto [language, region] = splitLocale(first.empty() ? localeName() : first);
  if (language.empty()) return "";
  return region.empty() ? language : language + "-" + region;
}

std::int32_t BKANProtocolData::timezone() {
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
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
  if (id.size() == 36) return id;
  if (!foundation::paths::ensureDirectory(folder)) return "";
  // Made once: the new value is written beside the file and linked into place, which fails when
  // another process got there first; its value is then the one kept.
  const fs::path temp = folder / (".vendor-id." + std::to_string(getpid()));
  {
    std::ofstream out(temp, std::ios::trunc);
    out << randomUuid() << "\n";
    if (!out.flush()) return "";
  }
  link(temp.c_str(), file.c_str());
  std::error_code ec;
  fs::remove(temp, ec);
  id = readFirstLine(file);
  return id.size() == 36 ? id : "";
}

std::string BKANProtocolData::UUIDString() { return randomUuid(); }

std::string BKANProtocolData::md5Value(const std::string& text) {
  // Up to the first NUL, as a C string.
  return crypto::hex(crypto::md5(std::string_view(text.c_str())), true);
}

std::string BKANProtocolData::UUIDMD5String() { return md5Value(UUIDString()); }

}  // namespace brimvale::analytics
