#pragma once
// Hexadecimal text <-> bytes for readable expectations ("0A 00 01" and "0a0001" both work).
#include <cctype>
#include <string>
#include <string_view>

namespace brimvale::analytics::testing {

inline std::string unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

inline std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// True when `text` has the shape of `pattern`, character by character: 'h' a lower-case
// hexadecimal digit, 'H' an upper-case one, 'd' a decimal digit, anything else itself.
inline bool hasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (pattern[i]) {
      case 'h':
        if (!digit && !(c >= 'a' && c <= 'f')) return false;
        break;
      case 'H':
        if (!digit && !(c >= 'A' && c <= 'F')) return false;
        break;
      case 'd':
        if (!digit) return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

inline std::string repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace brimvale::analytics::testing
