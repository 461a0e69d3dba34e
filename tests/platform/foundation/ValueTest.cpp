/*
 * Covers the text form of a Value and its way into and out of property lists. describe() is
 * compared with fixed text and also serves as the failure message of many other checks. Values are
 * serialized to bytes and parsed again, hand-written XML goes through the same parser, and what a
 * list cannot hold must be refused before any bytes are produced. Dates are the exception: they
 * are adjusted to what a file can store, and toPropertyListValue must predict that result exactly.
 */
#include "foundation/Value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace brimvale::foundation {
namespace {

using namespace std::chrono;

// 2001-01-01 00:00:00 UTC, the property-list reference date.
const Date kReference{seconds{978307200}};

TEST(ValueTest, DescribeGivesThePlatformText) {
  struct Case {
    Value value;
    std::string text;
  };
  // The text does not always show the kind: the double 1.0, the integer 1 and true all give "1".
  // Data is grouped by four bytes. A date drops its fraction, so 365 days and 1500 ms after the
  // reference ends in 00:00:01. A string stands bare at the top level, but inside a container it
  // is quoted unless it is a simple word, and each level indents by four spaces.
  const Case cases[] = {
      {Value("plain text"), "plain text"},
      {Value(""), ""},
      {Value(42), "42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(1.0), "1"},
      {Value(0.1), "0.1"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(-2.5), "-2.5"},
      {Value(1e21), "1e+21"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(), "(null)"},
      {Value(Data{0x01, 0x02, 0xab, 0xcd, 0x05}), "<0102abcd 05>"},
      {Value(Data{}), "<>"},
      {Value(kReference + hours{24 * 365} + milliseconds{1500}), "2002-01-01 00:00:01 +0000"},
      {Value(Array{}), "(\n)"},
      {Value(Array{Value(1), Value("two words"), Value("word")}),
       "(\n    1,\n    \"two words\",\n    word\n)"},
      {Value(Dictionary{{"a", Value(1)}, {"b c", Value(Array{Value("x\"y")})}}),
       "{\n    a = 1;\n    \"b c\" = (\n        \"x\\\"y\"\n    );\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.value), c.text) << c.text;
  }
}

TEST(ValueTest, DescribedDoublesReadBackExactly) {
  // The comparison is exact, without a tolerance. The list includes the smallest and the largest
  // positive double, where a fixed number of digits would lose the value.
  for (double d : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -0.0}) {
    EXPECT_EQ(std::strtod(describe(Value(d)).c_str(), nullptr), d) << describe(Value(d));
  }
}

// Adds the edges to the plain kinds: both integer limits, empty text, data and containers, a
// character of four bytes, and a date before the reference, whose offset is negative and has a
// fraction. Null is missing because a property list cannot hold it.
Dictionary everyType() {
  return Dictionary{
      {"string", Value("héllo <&> \"wörld\" € \xf0\x9f\x98\x80")},
      {"empty", Value("")},
      {"int", Value(std::int64_t{1234567890123})},
      {"negative", Value(-5)},
      {"min", Value(std::numeric_limits<std::int64_t>::min())},
      {"max", Value(std::numeric_limits<std::int64_t>::max())},
      {"double", Value(0.1 + 0.2)},
      {"huge", Value(1e300)},
      {"true", Value(true)},
      {"false", Value(false)},
      {"data", Value(Data{0, 1, 2, 0xff, 0})},
      {"noData", Value(Data{})},
      {"date", Value(kReference + seconds{123456789} + milliseconds{654})},
      {"oldDate", Value(kReference - seconds{86400 * 400} - milliseconds{250})},
      {"array", Value(Array{Value(1), Value("x"), Value(Array{}), Value(Dictionary{})})},
      {"dict", Value(Dictionary{{"nested", Value(Dictionary{{"k", Value(2.5)}})}})},
  };
}

TEST(ValueTest, PropertyListRoundTripKeepsEveryType) {
  Value original(everyType());
  auto bytes = serializePropertyList(original);
  ASSERT_TRUE(bytes);
  // These eight bytes open a binary property list, so this fixes the written format; XML is
  // accepted for reading only as far as these tests go.
  EXPECT_EQ(bytes->substr(0, 8), "bplist00");
  auto read = parsePropertyList(*bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, original) << describe(*read);
}

TEST(ValueTest, ReadsXmlPropertyLists) {
  // "&amp;" must be decoded to "&", and AAEC is base64 for the bytes 0, 1, 2. The date lies 24
  // hours after the reference.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>s</key><string>a &amp; b</string>
	<key>i</key><integer>-7</integer>
	<key>r</key><real>2.5</real>
	<key>t</key><true/>
	<key>f</key><false/>
	<key>d</key><data>AAEC</data>
	<key>when</key><date>2001-01-02T00:00:00Z</date>
	<key>list</key><array><string>x</string><integer>1</integer></array>
</dict>
</plist>)";
  auto read = parsePropertyList(xml);
  ASSERT_TRUE(read);
  Value expected(Dictionary{
      {"s", Value("a & b")},
      {"i", Value(-7)},
      {"r", Value(2.5)},
      {"t", Value(true)},
      {"f", Value(false)},
      {"d", Value(Data{0, 1, 2})},
      {"when", Value(kReference + hours{24})},
      {"list", Value(Array{Value("x"), Value(1)})},
  });
  EXPECT_EQ(*read, expected) << describe(*read);
}

TEST(ValueTest, RejectsBytesThatAreNoPropertyList) {
  // The binary sample is built with its length, 10 bytes: a correct header followed by two bytes
  // that form no list. The XML sample stops after a key, before its value and closing tags.
  for (std::string bytes : {std::string(), std::string("garbage"), std::string("bplist00\x01\x02", 10),
                            std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
                            std::string("{\"json\": 1}")}) {
    EXPECT_FALSE(parsePropertyList(bytes)) << bytes;
  }
}

TEST(ValueTest, ValuesAPropertyListCannotHoldAreRefused) {
  // A null, a zero byte or ill-formed UTF-8 spoils the whole value, at any depth tried here and in
  // keys as well as in strings. The explicit lengths keep the zero bytes in the text.
  const Value cases[] = {
      Value(),
      Value(Array{Value(1), Value()}),
      Value(Dictionary{{"k", Value()}}),
      Value(std::string("a\0b", 3)),
      Value(Dictionary{{std::string("k\0", 2), Value(1)}}),
      Value(Array{Value(Dictionary{{"deep", Value(Array{Value()})}})}),
      Value("bad \xff\xfe end"),
      Value("cut \xc3"),
      Value("overlong \xc0\xaf"),
      Value("surrogate \xed\xa0\x80"),
      Value(Dictionary{{"\xe2\x82", Value(1)}}),
  };
  for (const auto& value : cases) {
    // The check and the serializer must agree, so that a caller who asks first is not surprised by
    // a failed save.
    EXPECT_FALSE(isPropertyListValue(value)) << describe(value);
    EXPECT_FALSE(serializePropertyList(value)) << describe(value);
  }
  // The counterpart to the refusals: a check that refused everything would pass the loop above but
  // fail here.
  EXPECT_TRUE(isPropertyListValue(Value(everyType())));
}

TEST(ValueTest, DatesAreKeptToTheMillisecondWithinTheStorableRange) {
  // Both dates carry nanoseconds a file cannot keep, one after the reference and one before it.
  const Date precise = kReference + seconds{1000} + nanoseconds{123456789};
  const Date before2001 = kReference - nanoseconds{4'000'000'001};
  struct Case {
    Date in;
    Date out;
  };
  // Fractions go to the earlier millisecond: 123.456789 ms gives 123, and 4000.000001 ms before
  // the reference gives -4001, where cutting towards zero would give -4000. Seconds are held to
  // the signed 32-bit range around the reference. 200 years of 365 days are 6307200000 seconds, so
  // the last two cases end at the limits, the upper one with 999 ms.
  const Case cases[] = {
      {precise, kReference + seconds{1000} + milliseconds{123}},
      {before2001, kReference - milliseconds{4001}},
      {kReference + hours{24 * 365 * 200}, kReference + seconds{2147483647} + milliseconds{999}},
      {kReference - hours{24 * 365 * 200}, kReference - seconds{2147483648LL}},
  };
  for (const auto& c : cases) {
    // The date sits in a dictionary inside an array, so the adjustment has to reach into nested
    // containers.
    Value normalized = toPropertyListValue(Value(Array{Value(Dictionary{{"d", Value(c.in)}})}));
    Value expected(Array{Value(Dictionary{{"d", Value(c.out)}})});
    EXPECT_EQ(normalized, expected) << describe(normalized);
    // What is normalized is exactly what a file gives back.
    auto read = parsePropertyList(*serializePropertyList(Value(c.in)));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Value(c.out)) << describe(*read);
  }
}

}  // namespace
}  // namespace brimvale::foundation
