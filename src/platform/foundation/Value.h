#pragma once
// A property-list value: what user defaults store and notifications carry as user info.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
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

// The text "%@" gives for a value: strings as they are, integers in decimal, doubles in the
// shortest form that reads back, booleans as 1/0; used where the phone formatted values as text.
std::string describe(const Value& value);

}  // namespace brimvale::foundation
