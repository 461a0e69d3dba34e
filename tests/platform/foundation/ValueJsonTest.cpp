/*
 * Pins the one rule by which a Value becomes JSON and comes back, through nlohmann's conversions
 * and through valueFromJsonText. Many cases run on both the sorted and the insertion-ordered tree,
 * which must agree because the order of keys comes from the Value. What JSON cannot express is
 * written as null, and hasJsonForm tells beforehand whether that would happen. Reading has a
 * nesting limit: the conversion throws, while the text reader returns nothing and gives a reason.
 */
#include "foundation/ValueJson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace brimvale::foundation {
namespace {

// NaN does not compare equal even to itself, so its cases are checked by the text written and not
// by comparing values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Goes through the library's conversion from Value; dump() without an indent gives one line. By
// default it throws on strings that are not UTF-8, so the cases must hold valid text.
std::string compact(const Value& value) { return nlohmann::json(value).dump(); }

TEST(ValueJsonTest, WritesEachKindByOneRule) {
  struct Case {
    const char* name;
    Value value;
    std::string text;
    bool exact;  // hasJsonForm
  };
  // The text alone cannot show a loss: Value() and NaN both give "null", but only the first is
  // exact. One lossy element makes the whole container inexact, however deep it sits. Keys sort by
  // byte, so "B" (0x42) precedes "a" (0x61), and "é" (0xC3 first) comes last.
  const Case cases[] = {
      {"null", Value(), "null", true},
      {"string", Value("é/\"x\""), R"("é/\"x\"")", true},
      {"empty string", Value(""), R"("")", true},
      {"largest integer", Value(kInt64Max), "9223372036854775807", true},
      {"smallest integer", Value(kInt64Min), "-9223372036854775808", true},
      {"whole double stays a real", Value(1.0), "1.0", true},
      {"double", Value(-2.5), "-2.5", true},
      {"true", Value(true), "true", true},
      {"false", Value(false), "false", true},
      {"NaN", Value(kNaN), "null", false},
      {"infinity", Value(kInfinity), "null", false},
      {"minus infinity", Value(-kInfinity), "null", false},
      {"data", Value(Data{1, 2}), "null", false},
      {"date", Value(Date{}), "null", false},
      {"empty array", Value(Array{}), "[]", true},
      {"empty dictionary", Value(Dictionary{}), "{}", true},
      {"array with null", Value(Array{1, Value(), "a"}), R"([1,null,"a"])", true},
      {"keys sorted by bytes", Value(Dictionary{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}}),
       R"({"B":3,"a":2,"b":1,"é":4})", true},
      {"NaN deep inside", Value(Dictionary{{"x", Array{Value(Array{kNaN})}}}), R"({"x":[[null]]})", false},
      {"date inside", Value(Array{Date{}}), "[null]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.value), c.text);
    // The insertion-ordered tree gives the same text: the order comes from the value.
    EXPECT_EQ(nlohmann::ordered_json(c.value).dump(), c.text);
    EXPECT_EQ(hasJsonForm(c.value), c.exact);
  }
}

TEST(ValueJsonTest, ReadsEachKindByOneRule) {
  struct Case {
    const char* text;
    Value value;
  };
  // A number with a fraction or an exponent is read as a double, so 1e2 gives 100.0, while plain
  // digits give an integer as long as they fit in 64 signed bits. 9223372036854775808 is one above
  // that range; forced into a signed integer it would turn negative.
  const Case cases[] = {
      {"null", Value()},
      {R"("a\u00e9")", Value("aé")},
      {"0", Value(0)},
      {"-0", Value(0)},
      {"1", Value(1)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"-7", Value(-7)},
      {"9223372036854775807", Value(kInt64Max)},
      {"-9223372036854775808", Value(kInt64Min)},
      // Above the signed range: the nearest double, not a wrapped negative integer.
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"true", Value(true)},
      {"[1,null,[false]]", Value(Array{1, Value(), Value(Array{false})})},
      {R"({"b":{"c":null},"a":[]})", Value(Dictionary{{"a", Array{}}, {"b", Dictionary{{"c", Value()}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nlohmann::json::parse(c.text).get<Value>(), c.value);
    EXPECT_EQ(nlohmann::ordered_json::parse(c.text).get<Value>(), c.value);
  }
}

TEST(ValueJsonTest, ExactValuesComeBackUnchanged) {
  // These values break easily: 0.1 needs enough digits, the largest integer does not fit a double
  // exactly, and the text holds a line break and a control character that must be escaped.
  const Value value(Dictionary{
      {"z", Array{Value(), 0.1, -0.0, 1e300, kInt64Min, kInt64Max, "", true}},
      {"nested", Dictionary{{"k", Dictionary{{"", Array{}}}}}},
      {"text", "line\nbreak \x01 \xe2\x82\xac"},
  });
  ASSERT_TRUE(hasJsonForm(value));
  EXPECT_EQ(nlohmann::json::parse(compact(value)).get<Value>(), value);
  // The indented form adds white space between tokens only, so it must read back to the same
  // value.
  EXPECT_EQ(nlohmann::ordered_json::parse(nlohmann::ordered_json(value).dump(2)).get<Value>(), value);
}

TEST(ValueJsonTest, DocumentKeyOrderDoesNotMatterAndRepeatedKeysKeepOne) {
  const Value sorted(Dictionary{{"a", 1}, {"b", 2}});
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"b":2,"a":1})").get<Value>(), sorted);
  // Which of the two values survives is left open; the test asks only that a single entry remains.
  const Value repeated = nlohmann::ordered_json::parse(R"({"a":1,"a":2})").get<Value>();
  ASSERT_TRUE(repeated.is<Dictionary>());
  EXPECT_EQ(repeated.get<Dictionary>()->size(), 1u);
}

TEST(ValueJsonTest, NestingDeeperThan512LevelsIsRefused) {
  // A depth of 3 gives "[[[]]]", so the innermost array is empty and counts as a level itself.
  auto nested = [](int depth) {
    return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  Value inner = nested(512).get<Value>();
  // Takes off 511 of the 512 levels, one in each round, and so ends at the innermost empty array.
  // This shows that nothing was cut off at the limit.
  for (int level = 1; level < 512; ++level) {
    ASSERT_TRUE(inner.is<Array>());
    ASSERT_EQ(inner.get<Array>()->size(), 1u);
    // The element is copied into a new Value before the assignment replaces the array that owns
    // it.
    inner = Value((*inner.get<Array>())[0]);
  }
  EXPECT_EQ(inner, Value(Array{}));
  // 513 is the first depth refused. At 100000 the conversion must give the same exception instead
  // of using up the stack.
  EXPECT_THROW(nested(513).get<Value>(), std::length_error);
  EXPECT_THROW(nested(100000).get<Value>(), std::length_error);
}

TEST(ValueJsonTest, TextIsReadWholeAndWithinItsDepth) {
  EXPECT_EQ(valueFromJsonText(R"({"a": [1, 2.5]})"), Value(Dictionary{{"a", Array{1, 2.5}}}));
  // Value(...) around each inner array: a braced list whose one element is an Array would copy it
  // instead of nesting it with some compilers.
  EXPECT_EQ(valueFromJsonText("[[[1]]]", 3), Value(Array{Value(Array{Value(Array{1})})}));
  // The lengths are explicit because a string built from a plain literal would stop at the zero
  // byte and hide it. "123\0junk" has 8 bytes with the zero at offset 3. The depth case repeats
  // the text accepted above with 3 levels and allows only 2.
  struct Case {
    std::string text;
    int depth;
    const char* reason;
  } cases[] = {
      {std::string("123\0junk", 8), 512, "zero byte at offset 3"},
      {std::string("{}\0", 3), 512, "zero byte at offset 2"},
      {"[[[1]]]", 2, "nested deeper than 2 levels"},
      {"{\"a\":1} x", 512, "parse_error"},
      {"", 512, "parse_error"},
  };
  // The reason is searched for within the message, so its wording around that part may change
  // freely.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(valueFromJsonText(c.text, c.depth, &why), std::nullopt) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace brimvale::foundation
