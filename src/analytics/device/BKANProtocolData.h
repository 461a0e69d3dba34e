#pragma once
// Facts about the device and the application, read from the system at each call (nothing is
// cached here). Every text fact that the system cannot give is the empty string.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::analytics {

class BKANProtocolData {
public:
  static std::string dateString();    // local "yyyy-MM-dd"
  static std::string timeString();    // local "HH:mm:ss"
  static std::string timeMSString();  // local "HH:mm:ss.SSS"

  static std::string deviceModelString();  // the machine's hardware name (uname), e.g. "x86_64"
  static std::string osString();           // the distribution's name, else the kernel's
  static std::string osVersionString();    // the distribution's version, else the kernel release
  // e.g. "800 x 1280", height first, of the screen the game's window is on.
  static std::string resolutionString();
  static bool isDeviceJailBreak();
  static std::string deviceJailBreakString();  // "YES" / "NO"
  static bool isPad() { return false; }
  static std::string accessString();  // "WiFi", "CellNetwork" or ""
  static std::string carrierString() { return ""; }
  static std::string countryString();   // region of the user's locale, e.g. "CN"
  static std::string languageString();  // first preferred language, e.g. "zh-CN"
  static std::string timezoneString();  // whole hours from GMT, truncated toward zero
  static std::int32_t timezone();

  static std::string appPackageNameString();    // CFBundleIdentifier
  static std::string appDisplayNameString();    // CFBundleDisplayName
  static std::string appBundleVersionString();  // CFBundleVersion
  static std::string appShortVersionString();   // CFBundleShortVersionString

  // The vendor identifier shared by every game hosted on this account: a random UUID made once
  // and kept in $XDG_DATA_HOME/brimvale/vendor-id, in upper case.
  static std::string deviceIDVendorString();

  static std::string UUIDString();  // a new random UUID, upper case
  static std::string md5Value(const std::string& text);
  static std::string UUIDMD5String();
  static std::string orientationString() { return "1"; }  // desktop windows are landscape
  static std::string latString() { return ""; }
  static std::string lngString() { return ""; }
  static std::string cpuString() { return ""; }

  // The screen the game's window is on, in pixels, as the window knows it. Until the application
  // tells it, the first connected display's preferred mode is used (kernel display information).
  static void setScreenSize(int width, int height);
  static void clearScreenSize();
  static std::optional<std::pair<int, int>> screenSize();  // width, height

  // Network interfaces that have an IPv4 address, as the access type sees them.
  struct Interface {
    std::string name;
    bool loopback = false;
    bool wireless = false;
    bool ethernet = false;  // wired or wireless local network
  };
  static std::vector<Interface> interfaces();
  // Any local network (wireless or Ethernet) interface: "WiFi"; only other interfaces (mobile
  // broadband, tunnels): "CellNetwork"; none: "".
  static std::string accessTypeFor(const std::vector<Interface>& interfaces);
};

}  // namespace brimvale::analytics
