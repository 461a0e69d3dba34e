#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace text = brimvale::foundation::text;

namespace {

TEST(TextTest, IsValidUtf8AcceptsWellFormedAndRejectsIllFormedSequences) {
  struct Case {
    std::string input;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},               // é
      {"\xE4\xB8\xAD\xE6\x96\x87", true},  // two CJK characters
      {"\xF0\x9F\x98\x80", true},          // U+1F600, four bytes
      {std::string("a\0b", 3), true},      // NUL is a character
      {"\x80", false},                     // lone continuation byte
      {"caf\xC3", false},                  // truncated at the end
      {"\xC3(", false},                    // lead byte without continuation
      {"\xC0\x80", false},                 // overlong NUL
      {"\xE0\x80\xAF", false},             // overlong '/'
      {"\xED\xA0\x80", false},             // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},         // beyond U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::isValidUtf8(c.input), c.valid) << testing::PrintToString(c.input);
  }
}

TEST(TextTest, CaseMappingIsFullUnicodeInTheRootLocale) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},  // ÀÉÎ
      // "straße": sharp s grows to "SS" in upper case.
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      // ΟΔΟΣ: the last sigma takes its final form in lower case.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      // Capital I with dot above: root locale gives "i" + combining dot, and plain "I" stays "i".
      {"\xC4\xB0I", "i\xCC\x87i", "\xC4\xB0I"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // no case
      {"A\xFF"
       "b\xC3",
       "a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},  // ill-formed bytes are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::toLower(c.input), c.lower) << c.input;
    EXPECT_EQ(text::toUpper(c.input), c.upper) << c.input;
  }
}

TEST(TextTest, CaseMappingGrowsTheTextWhenItMust) {
  // U+0390 (two bytes) upper-cases to three code points (six bytes).
  std::string input;
  std::string expectedUpper;
  for (int i = 0; i < 5000; ++i) {
    input += "\xCE\x90";
    expectedUpper += "\xCE\x99\xCC\x88\xCC\x81";
  }
  input += "x";
  expectedUpper += "X";
  EXPECT_EQ(text::toUpper(input), expectedUpper);
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceAndLineEndsFromBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n\v\fabc \t\r\n", "abc"},
      {"  a  b  ", "a  b"},  // inner space stays
      {"\xC2\xA0"
       "a"
       "\xC2\x85",
       "a"},  // no-break space, next line
      {"\xE3\x80\x80"
       "a"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "a"},  // ideographic space, line/paragraph separators
      {"\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B"},  // zero-width space is not white
      {" \t\n ", ""},
      {" \xC3\xA9 ", "\xC3\xA9"},
      {" a\xFF ", "a\xFF"},  // an ill-formed byte ends the trimming, it is not dropped
      {"\x80 a", "\x80 a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trimWhitespace(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
