// The JSON reader against a table of valid and invalid documents: every byte of the input
// counts, and only the JSON grammar (with top-level scalars when fragments are allowed) reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/JSON.h"

namespace brimvale::util {
namespace {

using namespace std::string_literals;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, ReadsValidDocuments) {
  struct Case {
    std::string text;
    Object expected;
  };
  const Case cases[] = {
      // Top-level scalars (fragments are allowed by default).
      {"0", Object(0)},
      {"-0", Object(0)},
      {"123", Object(123)},
      {"-123", Object(-123)},
      {"0.5", Object(0.5)},
      {"-0.5e-1", Object(-0.05)},
      {"1E2", Object(100.0)},
      {"1e+2", Object(100.0)},
      {"18446744073709551615", Object(18446744073709551615ull)},
      {"-9223372036854775808", Object(std::numeric_limits<std::int64_t>::min())},
      {"1e-400", Object(0.0)},  // underflows to zero, which is still a number
      {"true", Object(true)},
      {"false", Object(false)},
      {"null", Object(nullptr)},
      {R"("")", Object("")},
      {R"("a")", Object("a")},
      // Escapes.
      {R"("\"\\\/\b\f\n\r\t")", Object("\"\\/\b\f\n\r\t")},
      {R"("\u0041\u00e9\u20AC")", Object("Aé€")},
      {R"("\ud83d\ude00")", Object("\xf0\x9f\x98\x80")},
      {R"("a\u0000b")", Object("a\0b"s)},  // an escaped zero is fine, a raw zero byte is not
      // UTF-8 as it is, up to the last code point.
      {"\"\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf\"", Object("\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf")},
      {"\"\x7f\"", Object("\x7f")},
      // White space is space, tab, line feed and carriage return, before and after.
      {" \t\r\n[ 1 , 2 ]\n\t \r", Object::array({1, 2})},
      {"{ \"a\" : [ ] , \"b\" : { } }", Object::object({{"a", Object::array()}, {"b", Object::object()}})},
      {R"({"a":1,"a":2})", Object::object({{"a", 2}})},  // a repeated key: the last one counts
      // A byte-order mark at the very start is skipped.
      {"\xef\xbb\xbf[1]", Object::array({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::shared_ptr<const Error> readerError;
    const JSON value = JSON::fromData(c.text, ReadingAllowFragments, &readerError);
    EXPECT_EQ(readerError, nullptr) << readerError->localizedDescription;
    EXPECT_EQ(value.error(), nullptr);
    EXPECT_EQ(value.object(), c.expected);
    // Equality compares numbers by value; integers and reals still read as what they are.
    EXPECT_EQ(value.object().is_number_float(), c.expected.is_number_float());
  }
  // Nesting up to the limit reads.
  EXPECT_EQ(JSON::fromString(nested(MaximumReadingDepth)).type(), Type::Array);
}

TEST(JsonReader, RefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      // Nothing, or only white space.
      {"empty", ""},
      {"only white space", " \t\r\n"},
      {"form feed is not white space", "\f1"},
      {"vertical tab is not white space", "1\v"},
      {"no-break space is not white space",
       "\xc2\xa0"
       "1"},
      // Zero bytes anywhere.
      {"zero byte after a number", "123\0"s},
      {"zero byte after an array", "[1]\0"s},
      {"zero byte and garbage after", "{}\0garbage"s},
      {"zero byte after white space", "1 \0 "s},
      {"zero byte alone", "\0"s},
      {"zero byte between elements", "[1,\0 2]"s},
      {"raw zero byte inside a string", "\"a\0b\""s},
      // Text after the document.
      {"second document", "1 2"},
      {"second array", "[] []"},
      {"trailing letter", "[1]x"},
      {"trailing comma after the document", "{},"},
      // Trailing and missing commas, broken containers.
      {"trailing comma in an array", "[1,]"},
      {"trailing comma in an object", R"({"a":1,})"},
      {"leading comma", "[,1]"},
      {"double comma", "[1,,2]"},
      {"missing comma", "[1 2]"},
      {"unclosed array", "[1"},
      {"unclosed object", R"({"a":1)"},
      {"mismatched brackets", "[}"},
      {"key without value", R"({"a"})"},
      {"number as key", "{1:2}"},
      {"unquoted key", "{a:1}"},
      {"single quotes", "['a']"},
      // Numbers.
      {"leading zero", "01"},
      {"leading zeros", "00"},
      {"negative leading zero", "-01"},
      {"point without digits after", "1."},
      {"point without digits before", ".5"},
      {"minus alone", "-"},
      {"plus sign", "+1"},
      {"exponent without digits", "1e"},
      {"exponent sign without digits", "1e+"},
      {"point then exponent", "1.e5"},
      {"double minus", "--1"},
      {"hexadecimal", "0x10"},
      {"huge exponent", "1e400"},
      {"huge negative number", "-1e400"},
      {"integer beyond any double", "1" + std::string(400, '0')},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      // Literals.
      {"capitalised true", "True"},
      {"short null", "nul"},
      {"undefined", "undefined"},
      // Strings and escapes.
      {"unterminated string", "\"abc"},
      {"unknown escape", R"("\a")"},
      {"capital U escape", R"("\U0041")"},
      {"short unicode escape", R"("\u12")"},
      {"non-hex unicode escape", R"("\u12g4")"},
      {"escaped single quote", R"("\'")"},
      {"raw tab in a string", "\"a\tb\""},
      {"raw line feed in a string", "\"a\nb\""},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"high surrogate then letter", R"("\ud800\u0041")"},
      {"two high surrogates", R"("\ud800\ud800")"},
      {"reversed surrogates", R"("\ude00\ud83d")"},
      // Bytes that are not UTF-8.
      {"byte ff in a string", "\"\xff\""},
      {"lone continuation byte", "\"\x80\""},
      {"truncated sequence", "\"\xe2\x82\""},
      {"overlong slash", "\"\xc0\xaf\""},
      {"overlong three-byte", "\"\xe0\x80\xaf\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"beyond the last code point", "\"\xf4\x90\x80\x80\""},
      {"byte ff outside a string", "\xff"},
      {"byte-order mark after the start", "[1]\xef\xbb\xbf"},
      {"comment", "[1] // note"},
      {"block comment", "/* note */ [1]"},
      // Nesting beyond the limit.
      {"one level too deep", nested(MaximumReadingDepth + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const Error> readerError;
    const JSON value = JSON::fromData(c.text, ReadingAllowFragments, &readerError);
    ASSERT_NE(readerError, nullptr);
    EXPECT_EQ(readerError->domain, ReaderErrorDomain);
    EXPECT_FALSE(readerError->localizedDescription.empty());
    EXPECT_EQ(value.type(), Type::Null);
    EXPECT_EQ(value.error(), readerError);
  }
}

TEST(JsonReader, FragmentsNeedTheOption) {
  struct Case {
    std::string text;
    bool readsWithoutOption;
  };
  const Case cases[] = {
      {"1", false}, {R"("a")", false}, {"null", false}, {"true", false}, {"[]", true}, {"{}", true}, {" [1] ", true}, {"[1]\0"s, false},  // still refused for the zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::shared_ptr<const Error> readerError;
    JSON::fromData(c.text, 0, &readerError);
    EXPECT_EQ(readerError == nullptr, c.readsWithoutOption);
  }
}

}  // namespace
}  // namespace brimvale::util
