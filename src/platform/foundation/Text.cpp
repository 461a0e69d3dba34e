#include "foundation/Text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <stdexcept>

namespace brimvale::foundation::text {

namespace {

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

std::string mapCase(std::string_view input, CaseFunction function) {
  if (input.empty()) return {};
  if (input.size() > static_cast<std::size_t>(INT32_MAX / 3)) throw std::length_error("text too long for case mapping");
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian special cases.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("case mapping unavailable: ") + u_errorName(status));
  const auto length = static_cast<int32_t>(input.size());
  // Full case mapping can grow text (e.g. "ß" upper-cases to "SS"); try a generous buffer first.
  std::string out(input.size() + input.size() / 2 + 16, '\0');
  int32_t needed = function(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = function(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(), length, &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
  }
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

// Decodes the code point that starts at `i`; negative for an ill-formed sequence.
UChar32 codePointAt(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int64_t>(s.size());
  int64_t index = static_cast<int64_t>(i);
  UChar32 c;
  U8_NEXT(bytes, index, length, c);
  i = static_cast<std::size_t>(index);
  return c;
}

// The code point that ends just before `end` (moved to its start); negative when ill-formed.
// Looks at no byte before `floor`.
UChar32 codePointBefore(std::string_view s, std::size_t floor, std::size_t& end) {
  // A code point takes at most four bytes, so a short window keeps the offsets small.
  const std::size_t base = end - floor > 4 ? end - 4 : floor;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data() + base);
  int32_t index = static_cast<int32_t>(end - base);
  UChar32 c;
  U8_PREV(bytes, 0, index, c);
  end = base + static_cast<std::size_t>(index);
  return c;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII fast path
      ++i;
      continue;
    }
    if (codePointAt(text, i) < 0) return false;
  }
  return true;
}

std::string toLower(std::string_view text) { return mapCase(text, ucasemap_utf8ToLower); }

std::string toUpper(std::string_view text) { return mapCase(text, ucasemap_utf8ToUpper); }

std::string trimWhitespace(std::string_view text) {
  // White space and line ends are the Unicode White_Space property: the space separators,
  // TAB, LF, VT, FF, CR, NEL and the line and paragraph separators.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    UChar32 c = codePointAt(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t previous = end;
    UChar32 c = codePointBefore(text, begin, previous);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

namespace {
locale_t cLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}
}  // namespace

std::int64_t integerValue(const std::string& text) {
  return static_cast<std::int64_t>(strtoll_l(text.c_str(), nullptr, 10, cLocale()));
}

double doubleValue(const std::string& text) { return strtod_l(text.c_str(), nullptr, cLocale()); }

bool boolValue(const std::string& text) {
  std::size_t k = 0;
  while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
  while (k < text.size() && text[k] == '0') ++k;
  if (k == text.size()) return false;
  char c = text[k];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string escapedForConsole(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      // C1 controls (U+0080 to U+009F), which some terminals act on.
      out += "\\u00";
      out += kHex[next(1) >> 4];
      out += kHex[next(1) & 15];
      i += 1;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      // The Unicode line and paragraph separators.
      out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace brimvale::foundation::text
