#pragma once
// A number as the JSON value type keeps it: a Boolean, a signed or unsigned 64-bit integer or a
// double. The stored kind is the number's type encoding, so a Boolean is never mistaken for the
// integers 1 and 0, and comparisons keep Booleans apart from numbers.
#include <compare>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace brimvale::util {

class Number {
public:
  // The type encoding of a number.
  enum class Encoding { Bool,
                        Int64,
                        UInt64,
                        Double };

  Number() = default;  // the integer 0
  static Number fromBool(bool value);
  static Number fromInt64(std::int64_t value);
  static Number fromUInt64(std::uint64_t value);
  static Number fromDouble(double value);
  // The shared Boolean numbers.
  static const Number& trueNumber();
  static const Number& falseNumber();
  // A number from a numeric (or Boolean) JSON node; any other node gives 0.
  static Number fromNode(const nlohmann::json& node);

  Encoding encoding() const { return encoding_; }
  bool isBool() const;

  bool boolValue() const;
  double doubleValue() const;
  float floatValue() const;
  std::int64_t longValue() const;
  std::int64_t integerValue() const { return longValue(); }
  std::uint64_t unsignedLongValue() const;
  std::int8_t charValue() const { return static_cast<std::int8_t>(longValue()); }
  std::uint8_t unsignedCharValue() const { return static_cast<std::uint8_t>(unsignedLongValue()); }
  std::int16_t shortValue() const { return static_cast<std::int16_t>(longValue()); }
  std::uint16_t unsignedShortValue() const { return static_cast<std::uint16_t>(unsignedLongValue()); }
  std::int32_t intValue() const { return static_cast<std::int32_t>(longValue()); }
  std::uint32_t unsignedIntValue() const { return static_cast<std::uint32_t>(unsignedLongValue()); }
  std::int64_t longLongValue() const { return longValue(); }
  std::uint64_t unsignedLongLongValue() const { return unsignedLongValue(); }
  // Decimal text: integers as they are, doubles in the shortest form that reads back, Booleans
  // as "1" and "0".
  std::string stringValue() const;

  // Order by value alone, whatever the encodings (true counts as 1). NaN orders before every
  // other number and equals itself, so the order is total.
  std::strong_ordering compare(const Number& other) const;

  nlohmann::json toNode() const;

private:
  Encoding encoding_ = Encoding::Int64;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } v_{0};
};

// Number equality and orderings: a Boolean and a non-Boolean are neither equal nor ordered.
bool operator==(const Number& a, const Number& b);
bool operator<(const Number& a, const Number& b);
bool operator<=(const Number& a, const Number& b);
bool operator>(const Number& a, const Number& b);
bool operator>=(const Number& a, const Number& b);

}  // namespace brimvale::util
