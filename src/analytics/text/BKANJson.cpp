/*
 * Reads JSON text into values and writes values as JSON text, keeping a trace of errors instead of
 * throwing its own. The reader is a recursive descent over one Cursor: scanValue picks a scanner
 * by the first character, and the array and object scanners call it again for their contents. The
 * writer mirrors this with appendValue calling itself. When a nested call fails, the levels above
 * may add their own error, so the trace runs from the cause outwards. Public calls reset the trace
 * and the depth counter, which a failed run leaves as it stood.
 */
#include "analytics/text/BKANJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace brimvale::analytics {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

std::string format(const char* pattern, unsigned value) {
  // The messages passed in are short enough for the buffer; snprintf would cut a longer one off
  // rather than overrun it.
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point must be no surrogate and at most 0x10FFFF, which is not checked here but ensured
// by scanUnicodeEscape. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Two-byte sequences start at 0xC2 because 0xC0 and 0xC1 could only encode characters that fit
  // in one byte. The index must lie inside the text, which scanString checks before calling.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The first byte alone does not rule out every bad form. This turns away overlong encodings,
  // surrogates and values above 0x10FFFF, such as E0 80 80 or F4 90 80 80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

// ---- reader --------------------------------------------------------------------------------

struct BKANJsonParser::Cursor {
  std::string_view text;
  std::size_t pos = 0;
  bool atEnd() const { return pos >= text.size(); }
  // Needs atEnd to be false, since the view does no bounds check; the scanners test for the end
  // before they look.
  char peek() const { return text[pos]; }
  void skipSpace() {
    while (!atEnd() && isJsonSpace(peek())) ++pos;
  }
  // Moves on only when the whole word matches. Near the end substr returns a shorter piece, which
  // simply fails to match.
  bool take(std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
};

std::optional<Value> BKANJsonParser::fragmentWithString(std::optional<std::string_view> text) {
  clearErrorTrace();
  // A run that failed inside a container returned without lowering the depth, so the count has to
  // start afresh.
  depth_ = 0;
  if (!text) {
    addError(NoInput, "Input was 'nil'");
    return std::nullopt;
  }
  Cursor c{*text};
  Value out;
  if (!scanValue(c, out)) return std::nullopt;
  // One value must fill the whole text apart from white space: "1 2" parses the 1 and is then
  // refused because of the 2.
  c.skipSpace();
  if (!c.atEnd()) {
    addError(Garbage, "Garbage after JSON");
    return std::nullopt;
  }
  return out;
}

std::optional<Value> BKANJsonParser::objectWithString(std::optional<std::string_view> text) {
  auto value = fragmentWithString(text);
  // The trace already says why the parse failed, so no container error is added to it.
  if (!value) return std::nullopt;
  if (value->is<Array>() || value->is<Dictionary>()) return value;
  addError(NotContainer, "Valid fragment, but not JSON");
  return std::nullopt;
}

bool BKANJsonParser::scanValue(Cursor& c, Value& out) {
  c.skipSpace();
  if (c.atEnd()) {
    addError(EndOfInput, "Unexpected end of string");
    return false;
  }
  switch (c.peek()) {
    case '"': {
      // scanString expects the cursor behind the opening quote; scanObject does the same step for
      // its keys.
      ++c.pos;
      std::string s;
      if (!scanString(c, s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[':
      return scanArray(c, out);
    case '{':
      return scanObject(c, out);
    case 't':
      if (!c.take("true")) {
        addError(Parse, "Expected 'true'");
        return false;
      }
      out = Value(true);
      return true;
    case 'f':
      if (!c.take("false")) {
        addError(Parse, "Expected 'false'");
        return false;
      }
      out = Value(false);
      return true;
    case 'n':
      if (!c.take("null")) {
        addError(Parse, "Expected 'null'");
        return false;
      }
      out = Value();
      return true;
    case '+':
      addError(BadNumber, "Leading + disallowed in number");
      return false;
    default:
      if (c.peek() == '-' || isDigit(c.peek())) return scanNumber(c, out);
      addError(Parse, "Unrecognised leading character");
      return false;
  }
}

bool BKANJsonParser::scanArray(Cursor& c, Value& out) {
  ++c.pos;  // '['
  // The counter rises even without a limit, and a maxDepth_ of 0 means there is none. With a limit
  // of 2, "[[1]]" passes and a third "[" is refused before its contents are read.
  if (++depth_ > maxDepth_ && maxDepth_ != 0) {
    addError(Depth, "Nested too deep");
    return false;
  }
  Array items;
  for (;;) {
    c.skipSpace();
    if (c.atEnd()) {
      addError(EndOfInput, "End of input while parsing array");
      return false;
    }
    if (c.peek() == ']') {
      ++c.pos;
      break;
    }
    Value item;
    if (!scanValue(c, item)) {
      // This follows the error of the inner value, so each enclosing container adds a line to the
      // trace.
      addError(Parse, "Expected value while parsing array");
      return false;
    }
    items.push_back(std::move(item));
    c.skipSpace();
    if (!c.atEnd() && c.peek() == ',') {
      ++c.pos;
      // The look past the comma serves only to give "[1,]" its own error; otherwise the loop would
      // take the "]" as a normal end.
      c.skipSpace();
      if (!c.atEnd() && c.peek() == ']') {
        addError(TrailingComma, "Trailing comma disallowed in array");
        return false;
      }
    }
  }
  --depth_;
  out = Value(std::move(items));
  return true;
}

bool BKANJsonParser::scanObject(Cursor& c, Value& out) {
  ++c.pos;  // '{'
  if (++depth_ > maxDepth_ && maxDepth_ != 0) {
    addError(Depth, "Nested too deep");
    return false;
  }
  Dictionary members;
  for (;;) {
    c.skipSpace();
    if (c.atEnd()) {
      addError(EndOfInput, "End of input while parsing object");
      return false;
    }
    if (c.peek() == '}') {
      ++c.pos;
      break;
    }
    if (c.peek() != '"') {
      addError(Parse, "Object key string expected");
      return false;
    }
    ++c.pos;
    std::string key;
    if (!scanString(c, key)) return false;
    c.skipSpace();
    if (c.atEnd() || c.peek() != ':') {
      addError(Parse, "Expected ':' separating key and value");
      return false;
    }
    ++c.pos;
    Value value;
    if (!scanValue(c, value)) {
      addError(Parse, "Object value expected for key: " + key);
      return false;
    }
    // A repeated key overwrites the earlier one, so {"a":1,"a":2} yields 2.
    members[key] = std::move(value);
    c.skipSpace();
    if (!c.atEnd() && c.peek() == ',') {
      ++c.pos;
      c.skipSpace();
      if (!c.atEnd() && c.peek() == '}') {
        addError(TrailingComma, "Trailing comma disallowed in object");
        return false;
      }
    }
  }
  --depth_;
  out = Value(std::move(members));
  return true;
}

// Appends the decoded text to `out` and leaves the cursor behind the closing quote. On failure
// `out` may hold the part read so far, which the callers throw away.
bool BKANJsonParser::scanString(Cursor& c, std::string& out) {
  for (;;) {
    if (c.atEnd()) {
      addError(EndOfInput, "Unexpected EOF while parsing string");
      return false;
    }
    char ch = c.peek();
    if (ch == '"') {
      ++c.pos;
      return true;
    }
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // pass for control characters.
    if (static_cast<unsigned char>(ch) < 0x20) {
      addError(ControlCharacter, format("Unescaped control character '0x%x'", static_cast<unsigned char>(ch)));
      return false;
    }
    if (ch != '\\') {
      // Characters are taken as UTF-8; a malformed sequence cannot be a character.
      std::size_t n = utf8Length(c.text, c.pos);
      if (n == 0) {
        addError(BadUnicode, "Broken unicode character");
        return false;
      }
      // The sequence is copied whole, so none of its bytes is looked at again as a quote or a
      // backslash.
      out.append(c.text.substr(c.pos, n));
      c.pos += n;
      continue;
    }
    ++c.pos;
    if (c.atEnd()) {
      addError(EndOfInput, "Unexpected EOF while parsing string");
      return false;
    }
    char e = c.peek();
    // The cursor moves past the escape letter before the switch, so scanUnicodeEscape starts at
    // the first hex digit.
    ++c.pos;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (!scanUnicodeEscape(c, out)) {
          addError(BadUnicode, "Broken unicode character");
          return false;
        }
        break;
      default:
        addError(BadEscape, format("Illegal escape sequence '0x%x'", static_cast<unsigned char>(e)));
        return false;
    }
  }
}

bool BKANJsonParser::scanHexQuad(Cursor& c, std::uint32_t& out) {
  // The length is checked once for all four digits, and the cursor moves only after all of them
  // were valid. "00e9" builds up 0, 0, 14 and then 14 * 16 + 9 = 233.
  if (c.pos + 4 > c.text.size()) {
    addError(BadUnicode, "Missing hex quad");
    return false;
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexValue(c.text[c.pos + i]);
    if (v < 0) {
      addError(BadUnicode, "Missing hex digit in quad");
      return false;
    }
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  c.pos += 4;
  return true;
}

bool BKANJsonParser::scanUnicodeEscape(Cursor& c, std::string& out) {
  std::uint32_t high;
  if (!scanHexQuad(c, high)) return false;
  // The second half of a pair cannot stand first; written out alone it would produce invalid
  // UTF-8.
  if (high >= 0xDC00 && high <= 0xDFFF) {
    addError(BadUnicode, "Invalid high character in surrogate pair");
    return false;
  }
  if (high >= 0xD800 && high <= 0xDBFF) {
    // A first half has no meaning by itself, so another escape must follow directly.
    if (!c.take("\\u")) {
      addError(BadUnicode, "Missing low character in surrogate pair");
      return false;
    }
    std::uint32_t low;
    if (!scanHexQuad(c, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      addError(BadUnicode, "Invalid low surrogate char");
      return false;
    }
    // Each half carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    appendUtf8(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), out);
    return true;
  }
  appendUtf8(high, out);
  return true;
}

// Checks the number's form by hand before converting it, because from_chars would stop quietly at
// the first character it cannot use. `integral` records whether a point or an exponent was seen.
bool BKANJsonParser::scanNumber(Cursor& c, Value& out) {
  const std::size_t start = c.pos;
  bool integral = true;
  if (c.peek() == '-') {
    ++c.pos;
    if (c.atEnd() || !isDigit(c.peek())) {
      addError(BadNumber, "No digits after initial minus");
      return false;
    }
  }
  // A digit is certain to be here: scanValue or the test after the minus sign has seen it.
  if (c.peek() == '0') {
    ++c.pos;
    if (!c.atEnd() && isDigit(c.peek())) {
      addError(BadNumber, "Leading 0 disallowed in number");
      return false;
    }
  } else {
    while (!c.atEnd() && isDigit(c.peek())) ++c.pos;
  }
  if (!c.atEnd() && c.peek() == '.') {
    integral = false;
    ++c.pos;
    if (c.atEnd() || !isDigit(c.peek())) {
      addError(BadNumber, "No digits after decimal point");
      return false;
    }
    while (!c.atEnd() && isDigit(c.peek())) ++c.pos;
  }
  if (!c.atEnd() && (c.peek() == 'e' || c.peek() == 'E')) {
    integral = false;
    ++c.pos;
    if (!c.atEnd() && (c.peek() == '+' || c.peek() == '-')) ++c.pos;
    if (c.atEnd() || !isDigit(c.peek())) {
      addError(BadNumber, "No digits after exponent");
      return false;
    }
    while (!c.atEnd() && isDigit(c.peek())) ++c.pos;
  }
  const char* first = c.text.data() + start;
  const char* last = c.text.data() + c.pos;
  // An integer outside the int64 range falls through to the double below, at a possible loss of
  // digits: 9223372036854775807 stays an integer, the next number up becomes a double. "1e3" is a
  // double from the start.
  if (integral) {
    std::int64_t i = 0;
    auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) {
      out = Value(i);
      return true;
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // A number such as 1e400, too large for a double, is an error here and does not turn into
  // infinity.
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
    addError(BadNumber, "Failed creating decimal instance");
    return false;
  }
  out = Value(d);
  return true;
}

// ---- writer --------------------------------------------------------------------------------

std::optional<std::string> BKANJsonWriter::stringWithFragment(const Value& value) {
  clearErrorTrace();
  depth_ = 0;
  std::string out;
  // On failure the half-written text is dropped, so callers get either complete JSON or nothing.
  if (!appendValue(value, out)) return std::nullopt;
  return out;
}

std::optional<std::string> BKANJsonWriter::stringWithObject(const Value& value) {
  if (!value.is<Array>() && !value.is<Dictionary>()) {
    // stringWithFragment is not reached on this path, so the trace of an earlier call has to be
    // cleared here.
    clearErrorTrace();
    addError(NotContainer, "Not valid type for JSON");
    return std::nullopt;
  }
  return stringWithFragment(value);
}

void BKANJsonWriter::newline(std::string& out) const {
  out += '\n';
  // Two spaces go in per open container. The closing bracket is written after the depth has
  // dropped, which lines it up with the line that opened it.
  out.append(2 * depth_, ' ');
}

bool BKANJsonWriter::appendValue(const Value& value, std::string& out) {
  if (value.isNull()) {
    out += "null";
  } else if (auto s = value.get<std::string>()) {
    appendString(*s, out);
  } else if (auto b = value.get<bool>()) {
    out += *b ? "true" : "false";
  } else if (auto i = value.get<std::int64_t>()) {
    out += std::to_string(*i);
  } else if (auto d = value.get<double>()) {
    // JSON has no form for infinity or NaN, and to_chars would write them as words that a reader
    // refuses.
    if (!std::isfinite(*d)) {
      addError(Unsupported, "JSON serialisation not supported for non-finite number");
      return false;
    }
    char buf[64];
    // Writes the shortest text that reads back as the same double, at most 24 characters. A whole
    // number gets no point: 1.0 becomes "1", which the reader returns as an integer.
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    out.append(buf, r.ptr);
  } else if (auto a = value.get<Array>()) {
    // Tested before the counter rises, with the same meaning as in the reader: 0 sets no limit,
    // and a limit of 2 allows two nested containers.
    if (maxDepth_ && depth_ + 1 > maxDepth_) {
      addError(Depth, "Nested too deep");
      return false;
    }
    ++depth_;
    out += '[';
    bool first = true;
    for (const auto& item : *a) {
      if (!first) out += ',';
      first = false;
      if (humanReadable_) newline(out);
      if (!appendValue(item, out)) return false;
    }
    --depth_;
    // An empty container stays on one line as "[]", since no item has started a new one.
    if (humanReadable_ && !a->empty()) newline(out);
    out += ']';
  } else if (auto m = value.get<Dictionary>()) {
    if (maxDepth_ && depth_ + 1 > maxDepth_) {
      addError(Depth, "Nested too deep");
      return false;
    }
    ++depth_;
    out += '{';
    bool first = true;
    // The dictionary's order is its keys' own order, so sortKeys changes nothing here.
    for (const auto& [key, item] : *m) {
      if (!first) out += ',';
      first = false;
      if (humanReadable_) newline(out);
      appendString(key, out);
      out += humanReadable_ ? " : " : ":";
      if (!appendValue(item, out)) {
        // Added after the item's own error, so for nested objects the trace gives the path of keys
        // from the inside out.
        addError(Unsupported, "Unsupported value for key " + key + " in object");
        return false;
      }
    }
    --depth_;
    if (humanReadable_ && !m->empty()) newline(out);
    out += '}';
  } else {
    addError(Unsupported, std::string("JSON serialisation not supported for ") +
                              (value.is<foundation::Data>() ? "Data" : "Date"));
    return false;
  }
  return true;
}

// Escapes quotes, backslashes and bytes below 0x20; the rest, "/" and UTF-8 bytes included, goes
// out unchanged. The text is not checked for valid UTF-8 here.
void BKANJsonWriter::appendString(std::string_view s, std::string& out) const {
  out += '"';
  for (char ch : s) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed and would be
    // escaped as a control character, breaking its UTF-8 sequence.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 0x20)
          out += format("\\u%04x", c);
        else
          out += ch;
    }
  }
  out += '"';
}

}  // namespace brimvale::analytics
