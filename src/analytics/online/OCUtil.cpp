/*
 * Converts between stored values and JSON text, reads whole numbers out of loosely typed values,
 * and passes bundle, identifier and compression requests on to the reporting client's helpers.
 * JSONValue sends what it parsed through withoutNulls, so that a reply can go on into the user
 * defaults. int64Value cleans text with trimmed and calls itself once when the text holds a
 * fraction or an exponent. The functions keep no state between calls.
 */
#include "analytics/online/OCUtil.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "analytics/device/BKANProtocolData.h"
#include "analytics/device/BKANUtil.h"
#include "analytics/envelope/BKANDeflated.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "foundation/ValueJson.h"

namespace brimvale::analytics::online {

namespace {

using foundation::Value;

// Stored values cannot hold null, so JSON nulls inside objects and arrays are left out.
Value withoutNulls(Value value) {
  // Works from the outside in: nulls are dropped at this level, and what stays is cleaned by the
  // recursive call. Dropping an array item shifts the later ones, so [1,null,3] becomes [1,3]. A
  // null passed in as the whole value is returned as it is.
  if (auto* array = value.get<foundation::Array>()) {
    foundation::Array kept;
    for (auto& item : *array)
      if (!item.isNull()) kept.push_back(withoutNulls(std::move(item)));
    *array = std::move(kept);
  } else if (auto* dictionary = value.get<foundation::Dictionary>()) {
    for (auto it = dictionary->begin(); it != dictionary->end();) {
      if (it->second.isNull()) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // steps forward itself only when the entry is kept.
        it = dictionary->erase(it);
      } else {
        it->second = withoutNulls(std::move(it->second));
        ++it;
      }
    }
  }
  return value;
}

// The result is a view into the caller's text, which must outlive it. For " 12 " first is 1 and
// last is 2, giving two characters from position 1; text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\n\r\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string OCUtil::sdkTypeString() { return BKANUtil::sdkTypeString(); }
std::string OCUtil::appBundleVersionString() { return BKANProtocolData::appBundleVersionString(); }
std::string OCUtil::appVersionString() { return BKANProtocolData::appBundleVersionString(); }
std::string OCUtil::appPackageNameString() { return BKANProtocolData::appPackageNameString(); }
std::string OCUtil::appShortVersionString() { return BKANProtocolData::appShortVersionString(); }

bool OCUtil::isEmptyString(const std::optional<std::string>& text) { return BKANUtil::isEmptyString(text); }

bool OCUtil::isEmptyString(const Value& value) {
  if (value.isNull()) return true;
  // Numbers, booleans and containers yield a null pointer here and so count as not empty, even an
  // array without items.
  const auto* text = value.get<std::string>();
  return text && BKANUtil::isEmptyString(*text);
}

// The online client writes and reads JSON as the platform's serialiser does (any top-level
// value, "" or nothing on failure, one console line), unlike the reporting client's own
// reader and writer (BKANUtils), which take only objects and arrays and print their error trace.

std::string OCUtil::JSONFragment(const Value& value) {
  try {
    // The JSON library would write a number that is not finite as null without complaint, so such
    // values are turned away first. The strict handler below makes text that is not valid UTF-8
    // throw as well, and both end in the catch.
    if (!foundation::hasJsonForm(value))
      throw std::invalid_argument("data, a date or a number that is not finite");
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& error) {
    foundation::log::line(std::string("Got an error: ") + error.what());
    return "";
  }
}

std::optional<Value> OCUtil::JSONValue(std::string_view text) {
  auto value = foundation::valueFromJsonText(text);
  if (!value) return std::nullopt;
  return withoutNulls(std::move(*value));
}

std::optional<OCUtil::Bytes> OCUtil::deflatedData(std::string_view source) {
  return BKANDeflated::deflatedData(source);
}

std::optional<OCUtil::Bytes> OCUtil::deflatedDataPrefixedWith(std::string_view prefix, int level,
                                                              std::string_view source) {
  return BKANDeflated::deflatedDataPrefixedWith(prefix, level, source);
}

std::string OCUtil::sharedUDIDString() { return BKANUtil::sharedUDIDString(); }

std::optional<Value> OCUtil::configureWithKey(const foundation::UserDefaults& defaults,
                                              const std::string& key) {
  return defaults.object(key);
}

void OCUtil::setConfigure(foundation::UserDefaults& defaults, const Value& value,
                          const std::string& key) {
  if (value.isNull() || isEmptyString(std::optional<std::string>(key))) return;
  defaults.set(key, value);
  defaults.synchronize();
}

std::optional<std::int64_t> OCUtil::int64Value(const Value& value) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (const auto* i = value.get<std::int64_t>()) return *i;
  if (const auto* b = value.get<bool>()) return *b ? 1 : 0;
  if (const auto* d = value.get<double>()) {
    if (std::isnan(*d)) return std::nullopt;
    // The lower limit is exact as a double, but the upper one rounds up to 2^63, which no int64
    // can hold. Comparing with >= therefore keeps 2^63 itself away from the cast, where it would
    // be undefined behaviour.
    if (*d <= static_cast<double>(lo)) return lo;
    if (*d >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = value.get<std::string>()) {
    std::string_view text = trimmed(*s);
    if (text.empty()) return std::nullopt;
    // The integer reading comes first because a double would lose digits above 2^53:
    // 9007199254740993 stays exact this way. It counts only if it uses up the whole text.
    std::int64_t whole = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (ec == std::errc() && end == text.data() + text.size()) return whole;
    double number = 0;
    auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // "12.7" stops the integer reading at the point, parses as 12.7 here and comes back from the
    // nested call as 12; "1e3" gives 1000.
    if (dec == std::errc() && dend == text.data() + text.size()) return int64Value(Value(number));
    if (ec == std::errc::result_out_of_range) return text.front() == '-' ? lo : hi;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brimvale::analytics::online
