#pragma once
// A property-list value: what user defaults store and notifications carry as user info.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimvale::foundation {

struct Value;
using Data = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

struct Value {
  using Storage = std::variant<std::monostate, std::string, std::int64_t, double, bool, Data, Date,
                               Array, Dictionary>;
  Storage storage;

  Value() = default;
  Value(std::string s) : storage(std::move(s)) {}
  Value(const char* s) : storage(std::string(s)) {}
  Value(std::int64_t i) : storage(i) {}
  Value(int i) : storage(std::int64_t{i}) {}
  Value(double d) : storage(d) {}
  Value(bool b) : storage(b) {}
  Value(Data d) : storage(std::move(d)) {}
  Value(Date d) : storage(d) {}
  Value(Array a) : storage(std::move(a)) {}
  Value(Dictionary d) : storage(std::move(d)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(storage); }
  template <class T> bool is() const { return std::holds_alternative<T>(storage); }
  template <class T> const T* get() const { return std::get_if<T>(&storage); }
  template <class T> T* get() { return std::get_if<T>(&storage); }

  friend bool operator==(const Value&, const Value&) = default;
};

// A value as log text: strings as they are, integers in decimal, doubles in the shortest form
// that reads back ("0.1"), booleans as 1/0; used wherever a value is written into a message.
// Arrays and dictionaries use the old-style property-list layout ("(\n    a,\n    b\n)",
// "{\n    key = value;\n}"), data is "<01020304 0506>", dates "2001-01-01 00:00:00 +0000", null
// "(null)".
std::string describe(const Value& value);

// Property-list files. Dates are kept to the millisecond, from December 1932 to January 2069
// (seconds from 2001 as a signed 32-bit number); toPropertyListValue() brings a value into that
// form.
//
// True when `value` can be stored: no null inside arrays or dictionaries (a null at the top is
// not storable either), and every string and key valid UTF-8 without NUL characters.
bool isPropertyListValue(const Value& value);
// The same value with every date floored to the millisecond and clamped to the storable range.
Value toPropertyListValue(Value value);
// Reads an XML or binary property list; nullopt when the bytes are not one.
std::optional<Value> parsePropertyList(std::string_view bytes);
// Writes the binary form; nullopt when !isPropertyListValue(value).
std::optional<std::string> serializePropertyList(const Value& value);

}  // namespace brimvale::foundation
