#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/text/BKANJson.h"

namespace brimvale::analytics {
namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

struct ParseError {
  const char* input;
  int code;
  const char* message;  // the last (outermost) error's message
};

TEST(JsonParser, RefusesWithCodeAndMessage) {
  const std::vector<ParseError> cases = {
      {"[1,]", 9, "Trailing comma disallowed in array"},
      {"{\"a\":1,}", 9, "Trailing comma disallowed in object"},
      {"01", 2, "Leading 0 disallowed in number"},
      {"-", 2, "No digits after initial minus"},
      {"1.e5", 2, "No digits after decimal point"},
      {"1e", 2, "No digits after exponent"},
      {"+1", 2, "Leading + disallowed in number"},
      {"1e999", 2, "Failed creating decimal instance"},
      {"x", 3, "Unrecognised leading character"},
      {"tru", 3, "Expected 'true'"},
      {"nul", 3, "Expected 'null'"},
      {"[x]", 3, "Expected value while parsing array"},
      {"{1:2}", 3, "Object key string expected"},
      {"{\"a\" 1}", 3, "Expected ':' separating key and value"},
      {"{\"a\":}", 3, "Object value expected for key: a"},
      {"\"a\tb\"", 5, "Unescaped control character '0x9'"},
      {"\"\\udc00\"", 6, "Broken unicode character"},
      {"\"\\ud83d\"", 6, "Broken unicode character"},
      {"\"\\u12\"", 6, "Broken unicode character"},
      {"\"\xff\"", 6, "Broken unicode character"},
      {"\"\\x\"", 8, "Illegal escape sequence '0x78'"},
      {"[1] 2", 10, "Garbage after JSON"},
      {"", 11, "Unexpected end of string"},
      {"[1", 11, "End of input while parsing array"},
      {"{\"a\":1", 11, "End of input while parsing object"},
      {"\"abc", 11, "Unexpected EOF while parsing string"},
  };
  for (const auto& c : cases) {
    BKANJsonParser parser;
    EXPECT_FALSE(parser.fragmentWithString(std::string_view(c.input)).has_value()) << c.input;
    ASSERT_FALSE(parser.errorTrace().empty()) << c.input;
    EXPECT_EQ(parser.errorTrace().back().code, c.code) << c.input;
    EXPECT_EQ(parser.errorTrace().back().message, c.message) << c.input;
  }
  BKANJsonParser parser;
  EXPECT_FALSE(parser.fragmentWithString(std::nullopt));
  EXPECT_EQ(parser.errorTrace().back().code, 12);
  EXPECT_FALSE(parser.objectWithString(std::string_view("\"s\"")));
  EXPECT_EQ(parser.errorTrace().back().code, 4);
  EXPECT_EQ(parser.errorTrace().back().message, "Valid fragment, but not JSON");
  // A lone low surrogate names its fault first, then the broken character.
  parser.fragmentWithString(std::string_view("\"\\udc00\""));
  ASSERT_EQ(parser.errorTrace().size(), 2u);
  EXPECT_EQ(parser.errorTrace()[0].message, "Invalid high character in surrogate pair");
  // Each parse starts a new trace.
  EXPECT_TRUE(parser.fragmentWithString(std::string_view("1")));
  EXPECT_TRUE(parser.errorTrace().empty());
}

TEST(JsonParser, ReadsValues) {
  BKANJsonParser parser;
  EXPECT_EQ(parser.fragmentWithString(std::string_view("[1 2]")), Value(Array{Value(1), Value(2)}));
  EXPECT_EQ(parser.objectWithString(std::string_view(" {} ")), Value(Dictionary{}));
  EXPECT_EQ(parser.fragmentWithString(std::string_view("\"s\"")), Value("s"));
  EXPECT_EQ(parser.fragmentWithString(std::string_view("\"\\ud83d\\ude00\"")), Value("\xF0\x9F\x98\x80"));
  EXPECT_EQ(parser.fragmentWithString(std::string_view("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"")),
            Value("\"\\/\b\f\n\r\t\xC3\xA9"));
  EXPECT_EQ(parser.fragmentWithString(std::string_view("{\"a\":1,\"a\":2}")), Value(Dictionary{{"a", Value(2)}}));
  EXPECT_EQ(parser.fragmentWithString(std::string_view("[true,false,null,-0.5,1E2,9223372036854775807]")),
            Value(Array{Value(true), Value(false), Value(), Value(-0.5), Value(100.0),
                        Value(std::int64_t{9223372036854775807})}));
  EXPECT_EQ(parser.fragmentWithString(std::string_view("18446744073709551616")), Value(18446744073709551616.0));
}

TEST(JsonParser, DepthLimit) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  BKANJsonParser parser;
  EXPECT_TRUE(parser.fragmentWithString(nested(512)));
  EXPECT_FALSE(parser.fragmentWithString(nested(513)));
  EXPECT_EQ(parser.errorTrace().front().code, 7);
  parser.setMaxDepth(0);
  EXPECT_TRUE(parser.fragmentWithString(nested(600)));
}

TEST(JsonWriter, WritesAndRoundTrips) {
  BKANJsonWriter writer;
  EXPECT_EQ(writer.stringWithFragment(Value("a\tb\"c\\d/\x01\xC3\xA9")), "\"a\\tb\\\"c\\\\d/\\u0001\xC3\xA9\"");
  const Value object(Dictionary{{"appkey", Value("k")}, {"n", Value(Array{Value(1), Value(2.5), Value(true), Value()})}});
  auto text = writer.stringWithObject(object);
  EXPECT_EQ(text, "{\"appkey\":\"k\",\"n\":[1,2.5,true,null]}");
  BKANJsonParser parser;
  EXPECT_EQ(parser.objectWithString(*text), object);

  EXPECT_FALSE(writer.stringWithObject(Value("s")));
  EXPECT_EQ(writer.errorTrace().back().code, 4);
  EXPECT_EQ(writer.errorTrace().back().message, "Not valid type for JSON");
  EXPECT_FALSE(writer.stringWithFragment(Value(Dictionary{{"d", Value(foundation::Data{1})}})));
  EXPECT_EQ(writer.errorTrace().back().code, 1);
  EXPECT_EQ(writer.errorTrace().back().message, "Unsupported value for key d in object");
  EXPECT_FALSE(writer.stringWithFragment(Value(1.0 / 0.0)));

  writer.setHumanReadable(true);
  EXPECT_EQ(writer.stringWithObject(Value(Dictionary{{"a", Value(Array{Value(1)})}, {"b", Value(Array{})}})),
            "{\n  \"a\" : [\n    1\n  ],\n  \"b\" : []\n}");
}

}  // namespace
}  // namespace brimvale::analytics
