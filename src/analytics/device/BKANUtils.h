#pragma once
// General helpers of the reporting client: digests, dictionary access, URL and query-string
// coding, JSON shortcuts, Base64 and a switchable debug printer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BKANUtils {
public:
  static constexpr const char* utilsVersion = "0.9.1";

  // MD5 of the UTF-8 text up to its first NUL, 32 upper-case hexadecimal digits.
  static std::string md5Value(const std::string& text);
  // Percent-encodes everything but ALPHA, DIGIT and "-._~".
  static std::string urlEncode(std::string_view text);
  // nullopt when an escape is malformed or decodes to something that is not UTF-8.
  static std::optional<std::string> urlDecode(std::string_view text);

  static std::string getStringFromDictionary(const foundation::Value& dictionary, const std::string& key);
  // INT64_MAX when the value is missing or not a whole integer.
  static std::int64_t getIntergerFromDictionary(const foundation::Value& dictionary, const std::string& key);
  static foundation::Dictionary getDictionaryFromDictionary(const foundation::Value& dictionary,
                                                            const std::string& key);
  static foundation::Dictionary dictionaryWithQueryString(std::string_view query);
  static std::string queryStringWithDictionary(const foundation::Dictionary& dictionary);
  // One integer (floating-point number), optionally surrounded by white space, and nothing else.
  static bool isPureInt(std::string_view text);
  static bool isPureFloat(std::string_view text);

  static std::string base64Encode(std::string_view utf8);
  static std::string base64EncodeData(const std::vector<std::uint8_t>& data);

  // JSON text of any value; on failure prints "-JSONFragment failed. Error trace is: "
  // and the trace.
  static std::optional<std::string> JSONFragment(const foundation::Value& value);
  // The dictionary or array in the text; on failure prints "-JSONValue failed. Error trace is: "
  // and the trace.
  static std::optional<foundation::Value> JSONValue(std::optional<std::string_view> text);

  static void setOpenLog(bool open);
  static bool openLog();
  static void setPrefix(std::string prefix);
  // Only while openLog is on: "[time(thread)] - " then the text (behind the prefix), then " ".
  static void outLog(std::optional<std::string_view> text);

  // A random integer from `min` to `max` inclusive.
  static std::int64_t getRand(std::int64_t min, std::int64_t max);
};

}  // namespace brimvale::analytics
