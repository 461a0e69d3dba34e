#pragma once
// Helpers of the online-parameter clients: bundle facts, user-default access, JSON text and
// values, deflate, and the device identifier.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::foundation {
class UserDefaults;
}

namespace brimvale::analytics::online {

class OCUtil {
public:
  using Bytes = std::vector<std::uint8_t>;

  static std::string sdkVersionString() { return "1.0"; }
  static std::string sdkTypeString();
  // Main bundle facts; the empty string when Info.plist lacks the entry.
  static std::string appBundleVersionString();  // CFBundleVersion
  static std::string appVersionString();        // CFBundleVersion as well
  static std::string appPackageNameString();    // CFBundleIdentifier
  static std::string appShortVersionString();   // CFBundleShortVersionString

  // True for nothing, and for text that is empty after trimming white space and line ends.
  static bool isEmptyString(const std::optional<std::string>& text);
  static bool isEmptyString(const foundation::Value& value);

  // Compact JSON text; on failure prints "Got an error: " and the reason, and yields the empty string.
  static std::string JSONFragment(const foundation::Value& value);
  // The value in the JSON text; nullopt when the text is not JSON (or not UTF-8). JSON null
  // inside objects and arrays is left out, since stored values cannot hold it.
  static std::optional<foundation::Value> JSONValue(std::string_view text);

  // A zlib stream of `source` at zlib's default level; nullopt when compression fails.
  static std::optional<Bytes> deflatedData(std::string_view source);
  // `prefix` followed by the zlib stream of `source` at `level`.
  static std::optional<Bytes> deflatedDataPrefixedWith(std::string_view prefix, int level,
                                                       std::string_view source);

  // The device identifier shared with the reporting client; "" when it cannot be computed.
  static std::string sharedUDIDString();

  static std::optional<foundation::Value> configureWithKey(const foundation::UserDefaults& defaults,
                                                           const std::string& key);
  // Stores and synchronises; nothing for a null value or a key that isEmptyString.
  static void setConfigure(foundation::UserDefaults& defaults, const foundation::Value& value,
                           const std::string& key);

  // A whole number read from a number or from text holding one (surrounding blanks allowed);
  // nullopt for anything else. Fractions are truncated toward zero; out-of-range values clamp.
  static std::optional<std::int64_t> int64Value(const foundation::Value& value);
};

}  // namespace brimvale::analytics::online
