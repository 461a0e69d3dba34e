#pragma once
// Device signals in compact forms: reachability flags, the battery as one packed number, the
// area of a view that other views cover, the advertising identifier with its type and opt-out
// state, and web-safe Base64 text of raw bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/UserDefaults.h"
#include "uikit/Geometry.h"

namespace brimvale::uikit {
class View;
}

namespace brimvale::ads {

class DVADevice;

// The rectangle that stands for "nowhere": infinite origin, zero size.
uikit::Rect DVARectNull();
bool DVARectIsNull(uikit::Rect rect);

class DVAGestureUtil {
public:
  // Fills `flags` with the reachability flags for any address; 0 when they cannot be read.
  static void reachability(std::uint32_t* flags);
};

// True when `flags` is not null; then it holds DVAGestureUtil::reachability's answer.
bool DVAGestureReachabilityFlags(std::uint32_t* flags);

// Web-safe Base64 without padding ("-" and "_" for "+" and "/"): 16 bytes give 22 characters.
// A negative length or no bytes give the empty text.
std::string DVAWebSafeBase64Encode(const void* bytes, std::int32_t length);

// The battery as one number: the level in percent (truncated toward zero, -100 when unknown) in
// the low 32 bits, the state (0 unknown, 1 unplugged, 2 charging, 3 full) in the high 32 bits.
std::uint64_t DVABatteryPercentAndState();
std::uint64_t DVAPackBatteryPercentAndState(float level, std::int32_t state);

// View classes that DVACoveredRectOfFirstVisibleView can find by name. A view is of the class
// when it is a T or derives from it. Registering a name again replaces the earlier class.
void DVARegisterViewClass(const std::string& name, std::function<bool(const uikit::View&)> isKindOf);
template <class T>
void DVARegisterViewClass(const std::string& name) {
  DVARegisterViewClass(name, [](const uikit::View& v) { return dynamic_cast<const T*>(&v) != nullptr; });
}

// How much of the first visible view of the named class, in window coordinates, the first view
// drawn in front of it covers. The zero rectangle when nothing covers it; the null rectangle
// when the name is unknown or no visible view of the class is on the key window.
uikit::Rect DVACoveredRectOfFirstVisibleView(const std::string& className);
// The same walk over the views of a window whose content is `root` (null: an empty window).
uikit::Rect DVACoveredRectOfFirstVisibleViewUnder(const std::string& className, const uikit::View* root);

// The 16-byte digest of the text's UTF-8 bytes into `digest`; false when either is missing or
// the text is not valid UTF-8.
bool DVADigestUTF8String(std::optional<std::string_view> text, std::array<std::uint8_t, 16>* digest);

class DVAGestureIdUtil {
public:
  // Made once on first use, whichever thread asks first.
  static DVAGestureIdUtil& sharedInstance();
  DVAGestureIdUtil(DVADevice& device, foundation::UserDefaults& userDefaults);

  foundation::UserDefaults& userDefaults() const { return userDefaults_; }
  // The device profile's OS version text, e.g. "9.0.0".
  std::string osVersion() const;
  // The parts of osVersion() split at "."; a missing part is 0. Null pointers are skipped.
  void getOSMajorMinorBugFix(std::int32_t* major, std::int32_t* minor, std::int32_t* bugFix) const;
  bool isOSAtLeastMajorMinorBug(std::int32_t major, std::int32_t minor, std::int32_t bug) const;
  // The same for the shared instance.
  static void getOSMajorMinorBugFixShared(std::int32_t* major, std::int32_t* minor, std::int32_t* bugFix);
  static bool isOSAtLeastMajorMinorBugShared(std::int32_t major, std::int32_t minor, std::int32_t bug);

  // From OS 6.0.0 the advertising identifier's UUID text, which is all zeros while ad tracking is
  // limited; below, a UUID made once and kept in the user defaults under "dvaAppId".
  std::string deviceIdentifier() const;
  std::int32_t deviceIdentifierType() const;  // 4 from OS 6.0.0, else 1
  bool deviceOptedOut() const;                // false below OS 6.0.0; else ad tracking limited

private:
  DVADevice& device_;
  foundation::UserDefaults& userDefaults_;
};

// Identifier types.
inline constexpr std::int32_t kDVAIdentifierTypeAsIs = 0;
inline constexpr std::int32_t kDVAIdentifierTypeGenerated = 1;
inline constexpr std::int32_t kDVAIdentifierTypeAdvertising = 4;

struct DVAIdentifierTriple {
  std::optional<std::string> identifier;
  std::int32_t type = 0;
  bool optedOut = false;
};
// The identifier in the form its type calls for: as it is (type 0), the UUID's 16 bytes in
// web-safe Base64 (type 4), or the digest of the text in web-safe Base64 (any other type).
DVAIdentifierTriple DVAAdvertisingIdentifierTriple();
DVAIdentifierTriple DVAAdvertisingIdentifierTriple(const DVAGestureIdUtil& util);
DVAIdentifierTriple DVAIdentifierTripleFor(std::int32_t type, bool optedOut,
                                           const std::optional<std::string>& identifier);

}  // namespace brimvale::ads
