#pragma once
// The one conversion between a Value and nlohmann-json: `nlohmann::json j = value;` and
// `j.get<foundation::Value>()`, for nlohmann::json and nlohmann::ordered_json alike.
//
// Value to JSON:
// - null is JSON null, at the top and inside arrays and dictionaries;
// - strings, Booleans and integers are written as they are; doubles as JSON floats, so 1.0
//   stays a real ("1.0") and 1 an integer;
// - what JSON cannot hold is written as null: NaN and the infinities, data and dates. Callers
//   that must refuse such values rather than lose them ask hasJsonForm() first;
// - dictionary keys come out sorted by their bytes (the order of Dictionary), so the text of a
//   value is always the same.
//
// JSON to Value:
// - null is the null Value, also inside arrays and objects (callers that store values drop
//   nulls themselves);
// - integers that fit a signed 64-bit number are integers; larger unsigned ones (above
//   9223372036854775807) become the nearest double, never a negative integer; floats are
//   doubles;
// - keys are sorted as above; of repeated keys the tree already kept one;
// - arrays and objects nested deeper than 512 levels throw std::length_error.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace brimvale::foundation {

// True when writing `value` as JSON loses nothing: no data, no date and no NaN or infinity
// anywhere in it. Nulls are fine.
bool hasJsonForm(const Value& value);

// The value of a JSON text, or nullopt with the reason in `why` (when given): not JSON, a raw
// zero byte anywhere (the parser would take it for the end of the text), or arrays and objects
// nested deeper than `maxDepth` (at most 512). Every byte counts.
std::optional<Value> valueFromJsonText(std::string_view text, int maxDepth = 512,
                                       std::string* why = nullptr);

}  // namespace brimvale::foundation

namespace nlohmann {

template <>
struct adl_serializer<brimvale::foundation::Value> {
  static void to_json(json& out, const brimvale::foundation::Value& value);
  static void to_json(ordered_json& out, const brimvale::foundation::Value& value);
  static void from_json(const json& in, brimvale::foundation::Value& value);
  static void from_json(const ordered_json& in, brimvale::foundation::Value& value);
};

}  // namespace nlohmann
