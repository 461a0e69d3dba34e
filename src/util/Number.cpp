/*
 * Stores a number with the encoding it came in (Bool, Int64, UInt64 or Double) and converts it to
 * C++ numeric types, text and nlohmann-json nodes. The factories set the encoding together with
 * the matching field of `v_`, and the conversions switch on that encoding to choose the field to
 * read. `compare` orders two numbers by value alone, whatever their encodings. The operators at
 * the end add a rule on top: a Boolean and a plain number are unrelated.
 */
#include "util/Number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace brimvale::util {

namespace {

// Truncates toward zero and saturates at the ends of the range; NaN gives 0.
std::int64_t truncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, one above the int64 maximum, which double cannot represent; hence `>=`
  // here. -2^63 is itself a valid int64, hence the strict `<` below. Casting a double outside the
  // range would be undefined behaviour.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Each operand arrives as raw 64 bits plus a flag saying how to read them. With mixed signedness a
// negative value is decided first: the bits of -1 read as unsigned are 18446744073709551615 and
// would wrongly exceed an unsigned 1.
std::strong_ordering compareIntegers(bool aUnsigned, std::uint64_t a, bool bUnsigned, std::uint64_t b) {
  const auto sa = static_cast<std::int64_t>(a);
  const auto sb = static_cast<std::int64_t>(b);
  if (!aUnsigned && !bUnsigned) return sa <=> sb;
  if (aUnsigned && bUnsigned) return a <=> b;
  if (!aUnsigned) return sa < 0 ? std::strong_ordering::less : static_cast<std::uint64_t>(sa) <=> b;
  return sb < 0 ? std::strong_ordering::greater : a <=> static_cast<std::uint64_t>(sb);
}

std::strong_ordering compareLong(long double a, long double b) {
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace

Number Number::fromBool(bool value) {
  Number n;
  n.encoding_ = Encoding::Bool;
  // Kept in the signed field, so Bool can share the Int64 branches of the conversions.
  n.v_.i = value ? 1 : 0;
  return n;
}

Number Number::fromInt64(std::int64_t value) {
  Number n;
  n.encoding_ = Encoding::Int64;
  n.v_.i = value;
  return n;
}

Number Number::fromUInt64(std::uint64_t value) {
  Number n;
  n.encoding_ = Encoding::UInt64;
  n.v_.u = value;
  return n;
}

Number Number::fromDouble(double value) {
  Number n;
  n.encoding_ = Encoding::Double;
  n.v_.d = value;
  return n;
}

// Built on first call and kept until the program ends, so the returned reference stays valid.
const Number& Number::trueNumber() {
  static const Number n = fromBool(true);
  return n;
}

const Number& Number::falseNumber() {
  static const Number n = fromBool(false);
  return n;
}

// The node's own kind picks the encoding, so a JSON true does not turn into the integer 1.
// Strings, containers, null and other non-numeric nodes give a default-constructed Number.
Number Number::fromNode(const nlohmann::json& node) {
  switch (node.type()) {
    case nlohmann::json::value_t::boolean: return fromBool(node.get<bool>());
    case nlohmann::json::value_t::number_integer: return fromInt64(node.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fromUInt64(node.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fromDouble(node.get<double>());
    default: return Number();
  }
}

bool Number::isBool() const {
  // A Boolean is a number of value 1 or 0 that carries the Boolean type encoding.
  if (encoding_ != Encoding::Bool) return false;
  // Uses `compare` and not `==`, because `==` calls `isBool` and would recurse without end.
  return compare(trueNumber()) == 0 || compare(falseNumber()) == 0;
}

bool Number::boolValue() const {
  switch (encoding_) {
    case Encoding::Bool:
    case Encoding::Int64: return v_.i != 0;
    case Encoding::UInt64: return v_.u != 0;
    // NaN != 0.0 is true, so NaN needs its own test to count as false.
    case Encoding::Double: return v_.d != 0.0 && !std::isnan(v_.d);
  }
  return false;
}

double Number::doubleValue() const {
  switch (encoding_) {
    case Encoding::Bool:
    case Encoding::Int64: return static_cast<double>(v_.i);
    case Encoding::UInt64: return static_cast<double>(v_.u);
    case Encoding::Double: return v_.d;
  }
  return 0.0;
}

float Number::floatValue() const { return static_cast<float>(doubleValue()); }

std::int64_t Number::longValue() const {
  switch (encoding_) {
    case Encoding::Bool:
    case Encoding::Int64: return v_.i;
    // Keeps the bits and does not saturate: 18446744073709551615 becomes -1, whereas a double that
    // is too large stops at the int64 maximum.
    case Encoding::UInt64: return static_cast<std::int64_t>(v_.u);
    case Encoding::Double: return truncateToInt64(v_.d);
  }
  return 0;
}

std::uint64_t Number::unsignedLongValue() const {
  switch (encoding_) {
    case Encoding::Bool:
    case Encoding::Int64: return static_cast<std::uint64_t>(v_.i);
    case Encoding::UInt64: return v_.u;
    case Encoding::Double:
      if (std::isnan(v_.d)) return 0;
      // Negative doubles go through int64 and then wrap: -1.5 truncates to -1 and gives
      // 18446744073709551615, while -0.5 gives 0.
      if (v_.d < 0) return static_cast<std::uint64_t>(truncateToInt64(v_.d));
      if (v_.d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(v_.d);
  }
  return 0;
}

std::string Number::stringValue() const {
  switch (encoding_) {
    case Encoding::Bool:
    // A Boolean prints as 1 or 0, not as true or false.
    case Encoding::Int64: return std::to_string(v_.i);
    case Encoding::UInt64: return std::to_string(v_.u);
    case Encoding::Double: {
      if (std::isnan(v_.d)) return "nan";
      if (std::isinf(v_.d)) return v_.d < 0 ? "-inf" : "inf";
      char buffer[64];
      // Writes the shortest text that reads back as the same double, independent of locale: 0.1
      // gives "0.1" and 1.0 gives "1".
      auto result = std::to_chars(buffer, buffer + sizeof buffer, v_.d);
      return std::string(buffer, result.ptr);
    }
  }
  return "0";
}

std::strong_ordering Number::compare(const Number& other) const {
  const bool aDouble = encoding_ == Encoding::Double;
  const bool bDouble = other.encoding_ == Encoding::Double;
  if (!aDouble && !bDouble) {
    auto bits = [](const Number& n) {
      return n.encoding_ == Encoding::UInt64 ? n.v_.u : static_cast<std::uint64_t>(n.v_.i);
    };
    return compareIntegers(encoding_ == Encoding::UInt64, bits(*this), other.encoding_ == Encoding::UInt64,
                           bits(other));
  }
  const bool aNan = aDouble && std::isnan(v_.d);
  const bool bNan = bDouble && std::isnan(other.v_.d);
  // NaN equals itself and sorts below every other number, which gives `compare` the total order
  // that strong_ordering promises.
  if (aNan || bNan) {
    if (aNan && bNan) return std::strong_ordering::equal;
    return aNan ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // long double holds every 64-bit integer and every double exactly.
  auto wide = [](const Number& n) -> long double {
    switch (n.encoding_) {
      case Encoding::UInt64: return static_cast<long double>(n.v_.u);
      case Encoding::Double: return static_cast<long double>(n.v_.d);
      default: return static_cast<long double>(n.v_.i);
    }
  };
  return compareLong(wide(*this), wide(other));
}

nlohmann::json Number::toNode() const {
  switch (encoding_) {
    case Encoding::Bool: return nlohmann::json(v_.i != 0);
    case Encoding::Int64: return nlohmann::json(v_.i);
    case Encoding::UInt64: return nlohmann::json(v_.u);
    case Encoding::Double: return nlohmann::json(v_.d);
  }
  return nlohmann::json(0);
}

// Across the Boolean divide all five operators return false: `true` against the integer 1 is
// neither equal, less nor greater. So `!(a < b)` must not be used in place of `a >= b`.
bool operator==(const Number& a, const Number& b) {
  return a.isBool() == b.isBool() && a.compare(b) == 0;
}
bool operator<(const Number& a, const Number& b) {
  return a.isBool() == b.isBool() && a.compare(b) < 0;
}
bool operator<=(const Number& a, const Number& b) {
  return a.isBool() == b.isBool() && a.compare(b) <= 0;
}
bool operator>(const Number& a, const Number& b) {
  return a.isBool() == b.isBool() && a.compare(b) > 0;
}
bool operator>=(const Number& a, const Number& b) {
  return a.isBool() == b.isBool() && a.compare(b) >= 0;
}

}  // namespace brimvale::util
