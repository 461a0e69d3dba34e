#pragma once
// Regular expressions over ICU (look-behind, Unicode classes, e.g. "(?<=@)\\w+").
// Offsets are UTF-8 byte offsets into the searched text. In text that is not valid UTF-8 each
// ill-formed sequence reads as U+FFFD and keeps its own bytes.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::foundation {

class RegexError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Regex {
public:
  enum Option : unsigned {
    None = 0,
    CaseInsensitive = 1u << 0,
    DotMatchesLineSeparators = 1u << 1,
    AnchorsMatchLines = 1u << 2,
  };

  struct Group {
    std::size_t offset = 0;  // byte offset in the text
    std::size_t length = 0;
    bool matched = false;  // false for an optional group that took no part
    std::string text;
  };
  struct Match {
    std::vector<Group> groups;  // groups[0] is the whole match
  };

  // Throws RegexError for a pattern ICU rejects.
  explicit Regex(std::string_view pattern, unsigned options = None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Safe to call from several threads at once. A search that outgrows ICU's backtracking
  // stack throws RegexError rather than answering "no match".
  std::optional<Match> firstMatch(std::string_view text) const;
  std::vector<Match> allMatches(std::string_view text) const;
  bool search(std::string_view text) const { return firstMatch(text).has_value(); }
  // Replaces every match; the template uses $0..$9 for groups ("a$1" keeps group 1 after an "a").
  std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;
  const std::string& pattern() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::foundation
