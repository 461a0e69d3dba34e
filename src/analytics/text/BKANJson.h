#pragma once
// The reporting client's own JSON reader and writer over property-list values
// (foundation::Value: null, string, integer, double, boolean, array, dictionary).
//
// Reader: strict JSON with two liberties kept for compatibility with what the client has always
// accepted: the comma between members is optional ("[1 2]"), and a later duplicate object key
// replaces the earlier one. Nesting deeper than maxDepth (512) is refused. Numbers become
// integers when they have no fraction or exponent and fit in 64 bits, else doubles.
//
// Writer: compact text, keys in the dictionary's order; strings escape only the quote, the
// backslash and characters below 0x20.
//
// Failures leave a trace of errors (code and message); each parse or write starts a new trace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::analytics {

struct BKANJsonError {
  int code;
  std::string message;
};

class BKANJsonBase {
public:
  static constexpr const char* kErrorDomain = "com.brimvale.analytics.JSON.ErrorDomain";

  enum Code {
    Unsupported = 1,
    BadNumber = 2,
    Parse = 3,
    NotContainer = 4,
    ControlCharacter = 5,
    BadUnicode = 6,
    Depth = 7,
    BadEscape = 8,
    TrailingComma = 9,
    Garbage = 10,
    EndOfInput = 11,
    NoInput = 12,
  };

  // Empty until an error is added; the last entry is the outermost error.
  const std::vector<BKANJsonError>& errorTrace() const { return errorTrace_; }
  void clearErrorTrace() { errorTrace_.clear(); }
  std::size_t maxDepth() const { return maxDepth_; }
  void setMaxDepth(std::size_t depth) { maxDepth_ = depth; }  // 0: no limit

protected:
  void addError(int code, std::string message) {
    errorTrace_.push_back({code, std::move(message)});
  }
  std::vector<BKANJsonError> errorTrace_;
  std::size_t maxDepth_ = 512;
  std::size_t depth_ = 0;
};

class BKANJsonParser : public BKANJsonBase {
public:
  // Any JSON value; nullopt with the error trace set on failure (nullopt text: code 12).
  std::optional<foundation::Value> fragmentWithString(std::optional<std::string_view> text);
  // Only an array or a dictionary; any other valid value gives code 4.
  std::optional<foundation::Value> objectWithString(std::optional<std::string_view> text);

private:
  struct Cursor;
  bool scanValue(Cursor& c, foundation::Value& out);
  bool scanString(Cursor& c, std::string& out);
  bool scanNumber(Cursor& c, foundation::Value& out);
  bool scanArray(Cursor& c, foundation::Value& out);
  bool scanObject(Cursor& c, foundation::Value& out);
  bool scanHexQuad(Cursor& c, std::uint32_t& out);
  bool scanUnicodeEscape(Cursor& c, std::string& out);
};

class BKANJsonWriter : public BKANJsonBase {
public:
  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool v) { sortKeys_ = v; }
  bool humanReadable() const { return humanReadable_; }
  void setHumanReadable(bool v) { humanReadable_ = v; }

  // JSON text of any supported value.
  std::optional<std::string> stringWithFragment(const foundation::Value& value);
  // JSON text of an array or a dictionary; anything else gives code 4.
  std::optional<std::string> stringWithObject(const foundation::Value& value);

private:
  bool appendValue(const foundation::Value& value, std::string& out);
  void appendString(std::string_view s, std::string& out) const;
  void newline(std::string& out) const;
  bool sortKeys_ = false;
  bool humanReadable_ = false;
};

}  // namespace brimvale::analytics
