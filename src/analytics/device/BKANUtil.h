#pragma once
// The facade through which the reporting client reaches device and application facts,
// identifiers, digests, text helpers and compression.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BKANUtil {
public:
  using Bytes = std::vector<std::uint8_t>;

  // Facts (see BKANProtocolData).
  static std::string dateString();
  static std::string timeString();
  static std::string deviceModelString();
  static std::string osString();
  static std::string osVersionString();
  static std::string resolutionString();
  static std::int32_t resolutionHeight();
  static std::int32_t resolutionWidth();
  static bool isDeviceJailBreak();
  static std::string deviceJailBreakString();
  static bool isPad();
  static std::string accessString();
  static std::string carrierString();
  static std::string countryString();
  static std::string languageString();
  static std::string timezoneString();
  static std::int32_t timezone();
  static std::string appPackageNameString();
  static std::string appDisplayNameString();
  static std::string appShortVersionString();
  // The version declared through the process-wide client's interface when not empty, else
  // CFBundleVersion.
  static std::string appVersionString();
  static std::string sdkVersionString() { return "2.1.0.0"; }
  static std::string sdkTypeString() { return "iOS"; }
  static bool isDebugging() { return true; }

  // Identifiers.
  static std::string sharedUDIDString();  // "" when it cannot be computed
  // Never a hardware address: the fixed text "02:00:00:00:00:00".
  static std::string deviceMacAddressString() { return "02:00:00:00:00:00"; }
  static std::string idfv();
  static std::string idfa() { return ""; }  // no advertising identifier on this platform
  // A new session identifier: MD5 (upper case) of now with six decimals
  // ("1700000000.123456"), the key and two random numbers in decimal, one after the other.
  static std::string sessionId(const std::string& appKey);
  // The same from a given time (seconds since 1970) and two given random numbers, in that order.
  static std::string sessionIdWith(double now, const std::string& appKey, std::uint32_t first,
                                   std::uint32_t second);

  // Digests and text.
  static std::string md5(const std::string& text);  // upper case
  static Bytes md5BytesWithString(std::string_view text);
  static Bytes md5DataWithData(const Bytes& data);
  static std::string bytesToHexString(const std::uint8_t* bytes, long length);  // lower case
  static std::string sha1WithData(const Bytes& data);
  static std::string sha1WithString(std::string_view text);
  static std::string returnCheck(const std::optional<std::string>& text) { return text.value_or(""); }
  // True for nothing and for text that is empty after trimming white space and line ends.
  static bool isEmptyString(const std::optional<std::string>& text);
  // The longest prefix of at most `bytes` UTF-8 bytes that does not split a character; the text
  // unchanged when not even one character fits.
  static std::string getStringBytesLength(const std::string& text, std::size_t bytes);
  static std::string urlEncode(std::string_view text);
  static std::optional<std::string> JSONFragment(const foundation::Value& value);
  static std::optional<foundation::Value> JSONValue(std::optional<std::string_view> text);
  static std::optional<Bytes> deflatedData(std::string_view source);
  static std::optional<Bytes> deflatedDataPrefixedWith(std::string_view prefix, int level, std::string_view source);
};

}  // namespace brimvale::analytics
