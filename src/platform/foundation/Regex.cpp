/*
 * Compiles a pattern once with ICU and runs searches and replacements with it over UTF-8 text. The
 * constructor leaves the compiled pattern and its group count in Impl, and searches only read
 * them. A search opens a Utf8Text over the caller's bytes, asks Impl for a fresh matcher on it,
 * then steps with find and copies the groups out with currentMatch. replaceAll works from the
 * result of allMatches, and ICU errors surface as RegexError.
 */
#include "foundation/Regex.h"

#include "foundation/Text.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <cstdint>

namespace brimvale::foundation {

namespace {

// A read-only UTF-8 UText over caller-owned bytes, closed on scope exit.
class Utf8Text {
public:
  explicit Utf8Text(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, bytes.data(), static_cast<int64_t>(bytes.size()), &status);
    if (U_FAILURE(status)) throw RegexError(std::string("cannot open text: ") + u_errorName(status));
  }
  ~Utf8Text() { utext_close(&text_); }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
  UText* get() { return &text_; }

private:
  // utext_openUTF8 accepts a caller's UText only when it starts from this initializer, so it must
  // be set before the constructor body runs.
  UText text_ = UTEXT_INITIALIZER;
};

uint32_t icuFlags(unsigned options) {
  uint32_t flags = 0;
  if (options & Regex::CaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options & Regex::DotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  if (options & Regex::AnchorsMatchLines) flags |= UREGEX_MULTILINE;
  return flags;
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<icu::RegexPattern> compiled;
  int32_t groupCount = 0;

  // A matcher of its own for one search, reset onto `text` (offsets are UTF-8 byte offsets).
  std::unique_ptr<icu::RegexMatcher> matcherFor(UText* text) const {
    // The compiled pattern is shared and only read, while the search position lives in the
    // matcher. One matcher per search is what lets several threads use the same Regex.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
    if (U_FAILURE(status) || !matcher) throw RegexError(std::string("cannot create matcher: ") + u_errorName(status));
    matcher->reset(text);
    return matcher;
  }

  // `text` must be the text the matcher was reset onto, because the matcher's byte offsets index
  // straight into it. The result has groupCount + 1 entries even when some groups took no part, so
  // a group number can be used as an index.
  Match currentMatch(const icu::RegexMatcher& matcher, std::string_view text) const {
    Match match;
    match.groups.resize(static_cast<std::size_t>(groupCount) + 1);
    for (int32_t i = 0; i <= groupCount; ++i) {
      UErrorCode status = U_ZERO_ERROR;
      const int64_t start = matcher.start64(i, status);
      const int64_t end = matcher.end64(i, status);
      if (U_FAILURE(status) || start < 0 || end < start) continue;  // group took no part
      Group& group = match.groups[static_cast<std::size_t>(i)];
      group.offset = static_cast<std::size_t>(start);
      group.length = static_cast<std::size_t>(end - start);
      group.matched = true;
      group.text.assign(text.substr(group.offset, group.length));
    }
    return match;
  }

  bool find(icu::RegexMatcher& matcher) const {
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher.find(status);
    // ICU also returns false from find when it gives up with an error. Without this check that
    // would look like the end of the matches.
    if (U_FAILURE(status)) throw RegexError(std::string("search failed: ") + u_errorName(status));
    return found;
  }
};

Regex::Regex(std::string_view pattern, unsigned options) : impl_(std::make_unique<Impl>()) {
  // Stored before compiling so that the error message below can quote it.
  impl_->pattern.assign(pattern);
  if (!text::isValidUtf8(pattern)) throw RegexError("regular expression is not valid UTF-8");
  Utf8Text patternText(pattern);
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  impl_->compiled.reset(icu::RegexPattern::compile(patternText.get(), icuFlags(options), where, status));
  if (U_FAILURE(status) || !impl_->compiled) {
    throw RegexError("invalid regular expression \"" + impl_->pattern + "\": " + u_errorName(status) +
                     " at offset " + std::to_string(where.offset));
  }
  // The group count is read from a matcher, so a throwaway one is made here once and the number is
  // kept for currentMatch.
  std::unique_ptr<icu::RegexMatcher> probe(impl_->compiled->matcher(status));
  if (U_FAILURE(status) || !probe) throw RegexError(std::string("cannot create matcher: ") + u_errorName(status));
  impl_->groupCount = probe->groupCount();
}

// The destructor and the moves are defined here because unique_ptr needs the complete Impl, which
// the header only declares. A moved-from Regex has no Impl left and may only be assigned to or
// destroyed.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const { return impl_->pattern; }

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
  // Declared before the matcher so that it is destroyed after it: the matcher reads through this
  // UText.
  Utf8Text input(text);
  auto matcher = impl_->matcherFor(input.get());
  if (!impl_->find(*matcher)) return std::nullopt;
  return impl_->currentMatch(*matcher, text);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
  Utf8Text input(text);
  auto matcher = impl_->matcherFor(input.get());
  // The loop also ends for patterns that can match nothing, since ICU's find moves on after an
  // empty match.
  std::vector<Match> matches;
  while (impl_->find(*matcher)) matches.push_back(impl_->currentMatch(*matcher, text));
  return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
  // Template: "$" and digits names a group (the longest run of digits that is still a group
  // number; a group that took no part gives nothing); "\" takes the next character literally;
  // a "$" without a digit is kept as it is.
  std::string out;
  // End of the input already handled. Matches come in order and do not overlap, so `whole.offset -
  // copied` cannot go below zero.
  std::size_t copied = 0;
  for (const Match& match : allMatches(text)) {
    const Group& whole = match.groups[0];
    out.append(text.substr(copied, whole.offset - copied));
    for (std::size_t i = 0; i < replacementTemplate.size(); ++i) {
      const char c = replacementTemplate[i];
      // A "\" at the very end has nothing to escape and falls through to the last branch, which
      // keeps it.
      if (c == '\\' && i + 1 < replacementTemplate.size()) {
        out += replacementTemplate[++i];
      } else if (c == '$' && i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
                 replacementTemplate[i + 1] <= '9') {
        std::size_t group = static_cast<std::size_t>(replacementTemplate[++i] - '0');
        while (i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
               replacementTemplate[i + 1] <= '9') {
          const std::size_t longer = group * 10 + static_cast<std::size_t>(replacementTemplate[i + 1] - '0');
          // With groups 0 to 2, "$12" stops here: 12 is no group, so group 1 is inserted and the
          // "2" follows as plain text.
          if (longer >= match.groups.size()) break;
          group = longer;
          ++i;
        }
        // A single digit can still be too large, as "$5" with two groups; it then inserts nothing.
        if (group < match.groups.size()) out += match.groups[group].text;
      } else {
        out += c;
      }
    }
    copied = whole.offset + whole.length;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace brimvale::foundation
