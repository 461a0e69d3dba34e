/*
 * Covers Regex from compiling a pattern to searching, listing all matches and replacing. Most
 * tests are tables of pattern, text and expected groups, with expectGroups comparing each capture
 * by offset, length and text. Positions are UTF-8 byte offsets, so the tables use multi-byte
 * letters on purpose. The remaining tests deal with errors, moved objects and one expression
 * shared between threads.
 */
#include "foundation/Regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using brimvale::foundation::Regex;
using brimvale::foundation::RegexError;

namespace {

// When matched is false the offset and text are placeholders that expectGroups does not compare.
// Group 0 is the whole match.
struct GroupExpectation {
  bool matched;
  std::size_t offset;
  std::string text;
};

void expectGroups(const Regex::Match& match, const std::vector<GroupExpectation>& expected) {
  // Stops before the loop could index past the shorter list. It leaves only this helper, and the
  // calling test carries on.
  ASSERT_EQ(match.groups.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("group " + std::to_string(i));
    EXPECT_EQ(match.groups[i].matched, expected[i].matched);
    if (!expected[i].matched) continue;
    EXPECT_EQ(match.groups[i].offset, expected[i].offset);
    EXPECT_EQ(match.groups[i].length, expected[i].text.size());
    EXPECT_EQ(match.groups[i].text, expected[i].text);
  }
}

TEST(RegexTest, FirstMatchGivesCaptureGroupsAtUtf8ByteOffsets) {
  struct Case {
    std::string pattern;
    unsigned options;
    std::string text;
    std::vector<GroupExpectation> groups;  // empty: no match
  };
  // In "a\xC3\xA9\xC3\xA9x" each accented letter takes two bytes, filling 1 to 4, so the final x
  // is at 5. Some literals are split in two because a hex escape swallows every hex digit after
  // it: "\x82" followed directly by b would be read as one longer escape.
  const Case cases[] = {
      // The server's route: unanchored, first match, group 1 as written in the path.
      {"/games/(.+)", Regex::None, "/games/a%20b.html", {{true, 0, "/games/a%20b.html"}, {true, 7, "a%20b.html"}}},
      {"/games/(.+)", Regex::None, "/x/games/y", {{true, 2, "/games/y"}, {true, 9, "y"}}},
      {"/games/(.+)", Regex::None, "/games/", {}},
      {"^/games/(.+)$", Regex::None, "/x/games/y", {}},
      // Look-behind, positive and negative.
      {"(?<=\\$)(\\d+)", Regex::None, "cost 7 or $42", {{true, 11, "42"}, {true, 11, "42"}}},
      {"(?<!\\$)\\b(\\d+)", Regex::None, "$42 or 7", {{true, 7, "7"}, {true, 7, "7"}}},
      {"(?<=\xC3\xA9)x", Regex::None, "ax\xC3\xA9x", {{true, 4, "x"}}},
      // Offsets count bytes, not characters; an optional group that took no part.
      {"(\xC3\xA9+)(z)?(x)", Regex::None, "a\xC3\xA9\xC3\xA9x", {{true, 1, "\xC3\xA9\xC3\xA9x"}, {true, 1, "\xC3\xA9\xC3\xA9"}, {false, 0, ""}, {true, 5, "x"}}},
      {"\\p{L}+", Regex::None, "42 h\xC3\xA9llo", {{true, 3, "h\xC3\xA9llo"}}},
      {"(\\d)(\\d)?", Regex::None,
       "\xF0\x9F\x98\x80"
       "5",
       {{true, 4, "5"}, {true, 4, "5"}, {false, 0, ""}}},
      // An ill-formed sequence reads as one U+FFFD and keeps its byte span.
      {"(.)b", Regex::None,
       "a\xE2\x82"
       "b",
       {{true, 1,
         "\xE2\x82"
         "b"},
        {true, 1, "\xE2\x82"}}},
      // Options.
      {"\xC3\x89T\xC3\x89", Regex::CaseInsensitive, "un \xC3\xA9t\xC3\xA9", {{true, 3, "\xC3\xA9t\xC3\xA9"}}},
      {"\xC3\x89T\xC3\x89", Regex::None, "un \xC3\xA9t\xC3\xA9", {}},
      {"a.b", Regex::None, "a\nb", {}},
      {"a.b", Regex::DotMatchesLineSeparators, "a\nb", {{true, 0, "a\nb"}}},
      {"^b$", Regex::None, "a\nb\nc", {}},
      {"^b$", Regex::AnchorsMatchLines, "a\nb\nc", {{true, 2, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    const Regex regex(c.pattern, c.options);
    const auto match = regex.firstMatch(c.text);
    // search() must agree with firstMatch() in each row, including those that expect no match.
    EXPECT_EQ(regex.search(c.text), !c.groups.empty());
    if (c.groups.empty()) {
      EXPECT_FALSE(match.has_value());
    } else {
      ASSERT_TRUE(match.has_value());
      expectGroups(*match, c.groups);
    }
  }
}

TEST(RegexTest, RejectsPatternsThatDoNotCompile) {
  // The samples include unclosed groups and classes, a quantifier with nothing to repeat, a
  // look-behind of unbounded length, an unknown property and a count whose minimum exceeds its
  // maximum.
  for (const std::string pattern : {"(", "a)", "[a-", "*a", "(?<=a+)b", "\\p{NoSuchProperty}", "a{2,1}", "\xC3("}) {
    EXPECT_THROW(Regex{pattern}, RegexError) << pattern;
  }
  try {
    Regex unbalanced("/games/(.+");
    FAIL() << "no error";
  } catch (const RegexError& error) {
    // The message must quote the pattern, so that whoever reads it can tell which expression was
    // refused.
    EXPECT_NE(std::string(error.what()).find("/games/(.+"), std::string::npos) << error.what();
  }
}

TEST(RegexTest, SearchThatExhaustsTheBacktrackStackIsAnErrorNotANoMatch) {
  // The text has no "c", so the starred group takes all two million letters and keeps a way back
  // for each before it can fail. Reporting that as "no match" would hide that the search was never
  // finished.
  const std::string text(2'000'000, 'a');
  EXPECT_THROW(Regex("(a|b)*c").firstMatch(text), RegexError);
  // A simple route over the same long text is no problem.
  const auto match = Regex("a(.+)").firstMatch(text);
  ASSERT_TRUE(match.has_value());
  // The leading "a" is outside the group, so the group is one byte shorter than the text.
  EXPECT_EQ(match->groups[1].length, text.size() - 1);
}

TEST(RegexTest, AllMatchesWalksTheWholeTextIncludingEmptyMatches) {
  const Regex digits("\\d+");
  const auto matches = digits.allMatches(
      "a1b22\xC3\xA9"
      "333");
  ASSERT_EQ(matches.size(), 3u);
  // The text lays out as a, 1, b, 22 at 3, a two-byte letter at 5 and 333 at 7.
  expectGroups(matches[0], {{true, 1, "1"}});
  expectGroups(matches[1], {{true, 3, "22"}});
  expectGroups(matches[2], {{true, 7, "333"}});
  EXPECT_TRUE(digits.allMatches("none").empty());

  const auto empty = Regex("x*").allMatches("ab");
  // "x*" matches nothing before a, before b and at the end, at offsets 0, 1 and 2. The walk must
  // step forward after an empty match or it would stay at 0 forever.
  ASSERT_EQ(empty.size(), 3u);
  for (std::size_t i = 0; i < empty.size(); ++i) expectGroups(empty[i], {{true, i, ""}});
}

TEST(RegexTest, ReplaceAllExpandsTheTemplate) {
  struct Case {
    std::string pattern, text, replacement, expected;
  };
  // "$10" depends on the pattern: with one group it is group 1 followed by a plain 0, and with ten
  // groups it is the tenth, "j". In the last row the three empty matches each insert a dash, while
  // the letters between them are kept.
  const Case cases[] = {
      {"(\\w+)@(\\w+)", "me@home, you@work", "$2 at $1", "home at me, work at you"},
      {"\\d", "a1b2", "<$0>", "a<1>b<2>"},
      {"\\d", "a1b2", "\\$0\\\\", "a$0\\b$0\\"},  // backslash takes the next character literally
      {"(a)", "a", "$9|$", "|$"},                 // no such group: nothing; a bare "$" stays
      {"(a)", "a", "$10", "a0"},                  // the longest run of digits that is still a group
      {"(a)(b)?", "a", "[$2]", "[]"},             // a group that took no part
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", "$10$1", "ja"},
      {"x", "none here", "y", "none here"},
      {"\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "e", "cafe ete"},
      {"x*", "ab", "-", "-a-b-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).replaceAll(c.text, c.replacement), c.expected) << c.pattern << " / " << c.replacement;
  }
}

TEST(RegexTest, MovedExpressionKeepsWorking) {
  Regex original("(b+)");
  Regex moved(std::move(original));
  EXPECT_EQ(moved.pattern(), "(b+)");
  Regex assigned("z");
  // The target already holds a compiled "z", which must give way completely. Matching "bb" in
  // "abbc" shows that the expression itself moved along with the pattern text.
  assigned = std::move(moved);
  const auto match = assigned.firstMatch("abbc");
  ASSERT_TRUE(match.has_value());
  expectGroups(*match, {{true, 1, "bb"}, {true, 1, "bb"}});
}

TEST(RegexTest, OneExpressionSearchesFromManyThreadsAtOnce) {
  // One const object is used by every thread without a lock, so each search has to keep its
  // working state to itself.
  const Regex route("/games/(.+)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&route, &wrong, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread and round make each name unique, so a result that leaked in from another thread's
        // search would not compare equal.
        const std::string name = "file" + std::to_string(t) + "_" + std::to_string(i) + ".html";
        const auto match = route.firstMatch("/games/" + name);
        if (!match || match->groups.size() != 2 || match->groups[1].text != name) ++wrong;
        if (route.search("/other/" + name)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after all threads are joined, so it covers the full 8 times 500 rounds.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
