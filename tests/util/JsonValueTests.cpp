// The JSON value: kind detection, reading text, errors carried in values, and text output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "util/JSON.h"

namespace brimvale::util {
namespace {

// A binary value is a kind the object type can hold but JSON text has no form for, so the tests
// below use it wherever content must be refused.
Object unsupportedObject() { return Object::binary({1, 2, 3}); }

// Only the outermost value decides the kind, so [1,true] is an Array whatever it holds.
// 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit range, and still has to read as a
// Number.
TEST(JsonKind, TextGivesTheKindOfItsTopLevelValue) {
  struct Case {
    const char* text;
    Type type;
  } cases[] = {
      {"true", Type::Bool},
      {"false", Type::Bool},
      {"1", Type::Number},
      {"0", Type::Number},
      {"1.5", Type::Number},
      {"-7", Type::Number},
      {"18446744073709551615", Type::Number},
      {"\"a\"", Type::String},
      {"null", Type::Null},
      {"[1,true]", Type::Array},
      {"{\"a\":1}", Type::Dictionary},
      {" [ ] ", Type::Array},
  };
  for (const auto& c : cases) {
    const JSON value = JSON::fromString(c.text);
    EXPECT_EQ(value.type(), c.type) << c.text;
    EXPECT_EQ(value.error(), nullptr) << c.text;
  }
}

TEST(JsonKind, UnreadableTextIsNullCarryingTheReaderError) {
  // Each text breaks in its own way: an unclosed object, nothing at all, a trailing comma, a
  // cut-off literal, text after the document, a byte that is not UTF-8, and a missing colon.
  for (const char* text : {"{", "", "[1,]", "tru", "[1] x", "\"\xff\"", "{\"a\" 1}"}) {
    const JSON value = JSON::fromString(text);
    EXPECT_EQ(value.type(), Type::Null) << text;
    // This has to be fatal, because the next lines dereference the error.
    ASSERT_NE(value.error(), nullptr) << text;
    EXPECT_EQ(value.error()->domain, ReaderErrorDomain) << text;
    EXPECT_FALSE(value.error()->localizedDescription.empty());
    // A failed read still counts as existing, so exists() cannot be used to detect one; error()
    // can.
    EXPECT_TRUE(value.exists());
  }
  // The document null stays distinguishable.
  EXPECT_EQ(JSON::fromString("null").error(), nullptr);
}

TEST(JsonKind, FromDataReportsTheReaderErrorAndHonoursFragmentOption) {
  std::shared_ptr<const Error> readerError;
  JSON value = JSON::fromData("{\"a\":", ReadingAllowFragments, &readerError);
  ASSERT_NE(readerError, nullptr);
  // Comparing shared pointers compares addresses: the value and the out parameter must share one
  // Error object, not hold equal copies.
  EXPECT_EQ(value.error(), readerError);
  EXPECT_EQ(value.type(), Type::Null);

  // Cleared so that the check after the next call cannot pass on the error left by the previous
  // one.
  readerError.reset();
  // Without the fragment option a top-level null is refused. The type is Null either way, so only
  // the error tells refusal from success.
  value = JSON::fromData("null", 0, &readerError);
  ASSERT_NE(readerError, nullptr);
  EXPECT_EQ(value.type(), Type::Null);
  EXPECT_NE(value.error(), nullptr);

  readerError.reset();
  // The option concerns the top level alone; a null inside an array reads without it.
  value = JSON::fromData("[null]", 0, &readerError);
  EXPECT_EQ(readerError, nullptr);
  EXPECT_EQ(value.type(), Type::Array);
}

TEST(JsonKind, NestingBeyondTheLimitIsUnreadable) {
  // Each level is one bracket pair, so nested(2) gives [[]] and the depth equals the number of
  // openers.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(JSON::fromString(nested(MaximumReadingDepth)).type(), Type::Array);
  const JSON deep = JSON::fromString(nested(MaximumReadingDepth + 1));
  EXPECT_EQ(deep.type(), Type::Null);
  ASSERT_NE(deep.error(), nullptr);
  // A long text of openers alone neither overflows nor reads.
  EXPECT_EQ(JSON::fromString(std::string(200000, '[')).type(), Type::Null);
}

TEST(JsonKind, UnsupportedObjectIsUnknownWithError999) {
  JSON value = JSON::fromObject(unsupportedObject());
  EXPECT_EQ(value.type(), Type::Unknown);
  ASSERT_NE(value.error(), nullptr);
  EXPECT_EQ(value.error()->domain, ErrorDomain);
  EXPECT_EQ(value.error()->code, errorCodeUnsupportedType);
  EXPECT_EQ(value.error()->localizedDescription, "It is a unsupported type");
  // The refused object is not kept: the content reads as null while the type says Unknown.
  EXPECT_TRUE(value.object().is_null());
  // The same object gives an empty optional here, where fromObject gives a value that carries an
  // error.
  EXPECT_FALSE(JSON::fromRawValue(unsupportedObject()).has_value());
  EXPECT_EQ(JSON::fromObject(Object(Object::value_t::discarded)).type(), Type::Unknown);

  // Writing supported content replaces the type and clears the earlier error, so a value that was
  // Unknown can be used again.
  value.setObject("text");
  EXPECT_EQ(value.type(), Type::String);
  EXPECT_EQ(value.error(), nullptr);
}

TEST(JsonKind, WritingObjectReplacesTheContent) {
  JSON value = JSON::fromString("[1,2]");
  value.setObject(5);
  EXPECT_EQ(value.type(), Type::Number);
  EXPECT_EQ(value.object(), Object(5));
  ASSERT_TRUE(JSON::fromRawValue(Object("x")).has_value());
  EXPECT_EQ(JSON::fromRawValue(Object("x"))->rawValue(), Object("x"));
}

TEST(JsonKind, FromArrayAndDictionaryDropElementErrors) {
  // The unsupported element goes in as its null content, which is why the result is [3,null,null]
  // with no error. Compare fromArrayLiteral in the text tests, where an unsupported element still
  // makes the output fail.
  const JSON array = JSON::fromArray({JSON(3), JSON::nullValue(), JSON::fromObject(unsupportedObject())});
  EXPECT_EQ(array.type(), Type::Array);
  EXPECT_EQ(array.error(), nullptr);
  EXPECT_EQ(array.object(), Object::parse("[3,null,null]"));

  const JSON missing = JSON::fromString("{}")["nope"];
  const JSON dict = JSON::fromDictionary({{"a", JSON("x")}, {"b", missing}});
  EXPECT_EQ(dict.type(), Type::Dictionary);
  EXPECT_EQ(dict.error(), nullptr);
  EXPECT_EQ(dict.object(), Object::parse(R"({"a":"x","b":null})"));
}

TEST(JsonKind, TypeFromRawValue) {
  // The raw values 0 to 6 convert to a type and back unchanged; 7 and -1, just outside the range,
  // give an empty optional.
  for (int raw = 0; raw <= 6; ++raw) {
    ASSERT_TRUE(typeFromRawValue(raw).has_value());
    EXPECT_EQ(rawValue(*typeFromRawValue(raw)), raw);
  }
  EXPECT_EQ(typeFromRawValue(6), Type::Unknown);
  EXPECT_EQ(typeFromRawValue(2), Type::Bool);
  EXPECT_FALSE(typeFromRawValue(7).has_value());
  EXPECT_FALSE(typeFromRawValue(-1).has_value());
}

TEST(JsonNumber, BooleansAreToldApartByTheirEncoding) {
  struct Case {
    Number number;
    bool isBool;
  } cases[] = {
      {Number::fromBool(true), true},
      {Number::fromBool(false), true},
      {*JSON::fromString("true").number(), true},
      {*JSON::fromString("false").number(), true},
      {Number::fromInt64(1), false},
      {Number::fromInt64(0), false},
      {Number::fromDouble(1.0), false},
      {Number::fromDouble(0.0), false},
      {Number::fromInt64(2), false},
      {Number::fromUInt64(1), false},
  };
  // A one or zero made from an integer or a double is not a boolean, although it has the same
  // numeric value as true or false.
  for (const auto& c : cases) EXPECT_EQ(c.number.isBool(), c.isBool) << c.number.stringValue();
}

TEST(JsonNumber, ComparisonKeepsBooleansApart) {
  const Number t = Number::trueNumber();
  const Number one = Number::fromInt64(1);
  EXPECT_FALSE(t == one);
  // No ordering holds between a boolean and a number, not even <= or >=. Code must therefore not
  // conclude a >= b from !(a < b) when the kinds may differ.
  EXPECT_FALSE(t < one || t <= one || t > one || t >= one);
  EXPECT_TRUE(one == Number::fromInt64(1));
  EXPECT_TRUE(one == Number::fromDouble(1.0));
  EXPECT_TRUE(one < Number::fromInt64(2));
  EXPECT_FALSE(one >= Number::fromInt64(2));
  // Mixed widths compare by exact value.
  EXPECT_TRUE(Number::fromInt64(-1) < Number::fromUInt64(18446744073709551615ull));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Converting it to double would round
  // it to 9007199254740992 and make the two sides equal.
  EXPECT_TRUE(Number::fromInt64(9007199254740993) > Number::fromDouble(9007199254740992.0));
  // Truncating 2.5 to an integer would lose this difference as well.
  EXPECT_TRUE(Number::fromDouble(2.5) > Number::fromInt64(2));
}

// ---- text output ----

TEST(JsonText, ScalarsPrintWithoutTheWriter) {
  // A string prints as its bare characters, without quotes or escapes. An empty optional marks
  // content with no text, for which description() falls back to "unknown".
  struct Case {
    JSON value;
    std::optional<std::string> text;
  } cases[] = {
      {JSON("say \"hi\"\n"), "say \"hi\"\n"},
      {JSON(true), "true"},
      {JSON(false), "false"},
      {JSON(1.5), "1.5"},
      {JSON(42), "42"},
      {JSON(0.1), "0.1"},
      {JSON::nullValue(), "null"},
      {JSON::fromString("{")["a"], "null"},
      {JSON::fromObject(unsupportedObject()), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.rawText(), c.text) << c.value.description();
    EXPECT_EQ(c.value.description(), c.text.value_or("unknown"));
  }
}

TEST(JsonText, RawDataRefusesWhatJsonCannotHold) {
  // Top-level scalars are refused here even though rawText() prints them. In containers a single
  // unsupported, NaN or infinite element is enough, at any depth: HUGE_VAL sits in an array inside
  // a dictionary.
  const JSON cases[] = {
      JSON("text"),
      JSON(1),
      JSON(true),
      JSON::nullValue(),
      JSON::fromObject(unsupportedObject()),
      JSON::fromArrayLiteral({1, unsupportedObject()}),
      JSON::fromArrayLiteral({1, std::nan("")}),
      JSON::fromDictionaryLiteral({{"a", Object::array({HUGE_VAL})}}),
  };
  for (const auto& value : cases) {
    auto data = value.rawData();
    ASSERT_TRUE(std::holds_alternative<Error>(data)) << value.description();
    EXPECT_EQ(std::get<Error>(data).code, errorCodeNotSerializable);
    EXPECT_EQ(std::get<Error>(data).domain, ErrorDomain);
    EXPECT_EQ(std::get<Error>(data).localizedDescription, "JSON is invalid");
  }
  // The literal keeps the unsupported element, so the value is still an Array and the problem only
  // shows when text is asked for.
  const JSON withUnsupported = JSON::fromArrayLiteral({unsupportedObject()});
  EXPECT_EQ(withUnsupported.type(), Type::Array);
  EXPECT_FALSE(withUnsupported.rawText().has_value());
  EXPECT_EQ(withUnsupported.description(), "unknown");

  // Text that is not UTF-8 is refused by the writer, and its error handed on.
  auto bad = JSON::fromArrayLiteral({std::string("\xff")}).rawData();
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
  EXPECT_EQ(std::get<Error>(bad).domain, WriterErrorDomain);
}

TEST(JsonText, ContainersCompactAndPretty) {
  const JSON array = JSON::fromString("[1,2]");
  // Option 0 writes compact text, while rawText() without arguments indents by two spaces.
  // rawData() without arguments is compact.
  EXPECT_EQ(array.rawText(StringEncoding::UTF8, 0), "[1,2]");
  EXPECT_EQ(array.rawText(), "[\n  1,\n  2\n]");
  EXPECT_EQ(array.description(), "[\n  1,\n  2\n]");
  EXPECT_EQ(std::get<std::string>(array.rawData()), "[1,2]");

  const JSON dict = JSON::fromString(R"({"b":[true,null],"a":"x/y","c":{}})");
  // Keys come out sorted, a, b, c, although the input had b first, and the slash is not escaped.
  EXPECT_EQ(dict.rawText(StringEncoding::UTF8, 0), R"({"a":"x/y","b":[true,null],"c":{}})");
  EXPECT_EQ(dict.rawText(), "{\n  \"a\": \"x/y\",\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": {}\n}");
  // Whatever is written reads back to an equal value.
  EXPECT_EQ(JSON::fromString(*dict.rawText()), dict);
}

TEST(JsonText, EncodingsThatCannotHoldTheTextGiveAbsent) {
  const JSON value = JSON::fromString(R"(["caf\u00e9"])");
  EXPECT_EQ(value.rawText(StringEncoding::UTF8, 0), "[\"caf\xc3\xa9\"]");
  EXPECT_FALSE(value.rawText(StringEncoding::ASCII, 0).has_value());
  // Latin-1 reads every byte, so the UTF-8 bytes come back as two characters.
  EXPECT_EQ(value.rawText(StringEncoding::ISOLatin1, 0), "[\"caf\xc3\x83\xc2\xa9\"]");
  EXPECT_EQ(JSON::fromString("[\"cafe\"]").rawText(StringEncoding::ASCII, 0), "[\"cafe\"]");
}

}  // namespace
}  // namespace brimvale::util
