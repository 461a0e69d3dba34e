/*
 * Turns a Value into log text, and into and out of property-list bytes through libplist. Storing
 * first checks the tree for nulls and unusable text, then toNode() builds a library tree and
 * relies on that check instead of repeating it. Reading goes the other way: fromNode() copies
 * everything out before the library tree is freed. Each of these walks recurses once per nesting
 * level.
 */
#include "foundation/Value.h"

#include <plist/plist.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

namespace brimvale::foundation {

namespace {

using namespace std::chrono;

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr seconds kReferenceEpoch{978307200};
// libplist takes a date as signed 32-bit seconds from 2001, so a date outside these bounds would
// be cut to a wrong one by the cast in toNode().
constexpr std::int64_t kMinPlistSeconds = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxPlistSeconds = std::numeric_limits<std::int32_t>::max();

// Rounds down, also before 2001: 0.4 ms before the reference becomes -1 ms, where truncation would
// give 0. A second pass changes nothing, so toNode() can apply it to a date that
// toPropertyListValue() has already treated.
Date normalizedDate(Date date) {
  auto sinceReference = floor<milliseconds>(date.time_since_epoch() - kReferenceEpoch);
  const milliseconds lowest{kMinPlistSeconds * 1000};
  const milliseconds highest{kMaxPlistSeconds * 1000 + 999};
  if (sinceReference < lowest) sinceReference = lowest;
  if (sinceReference > highest) sinceReference = highest;
  return Date(duration_cast<Date::duration>(sinceReference + kReferenceEpoch));
}

// Bytes from 0x80 up count as plain, so UTF-8 text beyond ASCII needs no quotes; the loop variable
// must be unsigned for that test to work.
bool isBareWord(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '$' || c == '/' || c >= 0x80;
    if (!plain) return false;
  }
  return true;
}

std::string quotedText(std::string_view text) {
  if (isBareWord(text)) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string describeDate(Date date) {
  auto secs = floor<seconds>(date.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// to_chars() writes no terminator, so the end comes from result.ptr. A whole number gets no
// decimal point: 1.0 prints as 1.
std::string describeDouble(double d) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

// `depth` is the level of this value's closing bracket; its items sit one level deeper. `nested`
// is false only for the outermost value, so a lone string is printed raw while the same string in
// an array may gain quotes. The opening bracket needs no indent, as the caller has already begun
// the line.
void describeInto(const Value& value, std::string& out, int depth, bool nested) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 4, ' ');
  const std::string closingIndent(static_cast<std::size_t>(depth) * 4, ' ');
  if (auto* s = value.get<std::string>()) {
    out += nested ? quotedText(*s) : *s;
  } else if (auto* i = value.get<std::int64_t>()) {
    out += std::to_string(*i);
  } else if (auto* d = value.get<double>()) {
    out += describeDouble(*d);
  } else if (auto* b = value.get<bool>()) {
    out += *b ? "1" : "0";
  } else if (auto* data = value.get<Data>()) {
    static const char* hex = "0123456789abcdef";
    out += '<';
    for (std::size_t k = 0; k < data->size(); ++k) {
      if (k > 0 && k % 4 == 0) out += ' ';
      out += hex[(*data)[k] >> 4];
      out += hex[(*data)[k] & 0xf];
    }
    out += '>';
  } else if (auto* date = value.get<Date>()) {
    out += nested ? quotedText(describeDate(*date)) : describeDate(*date);
  } else if (auto* array = value.get<Array>()) {
    out += "(\n";
    for (std::size_t k = 0; k < array->size(); ++k) {
      out += indent;
      describeInto((*array)[k], out, depth + 1, true);
      out += k + 1 < array->size() ? ",\n" : "\n";
    }
    out += closingIndent + ")";
  } else if (auto* dict = value.get<Dictionary>()) {
    out += "{\n";
    for (const auto& [key, item] : *dict) {
      out += indent + quotedText(key) + " = ";
      describeInto(item, out, depth + 1, true);
      out += ";\n";
    }
    out += closingIndent + "}";
  } else {
    out += "(null)";
  }
}

// Strings a property list keeps as they are: valid UTF-8 without NUL characters.
bool isStorableText(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size()) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++k;
      continue;
    }
    std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3
                                     : c >= 0xc0   ? 2
                                                   : 0;
    if (length == 0 || c > 0xf4 || c == 0xc0 || c == 0xc1 || k + length > text.size()) {
      return false;
    }
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. For E2 82
    // AC: 0xe2 & 0x0f is 2, then 0x82, then 0x20ac, the euro sign.
    std::uint32_t code = c & (0x7f >> length);
    for (std::size_t n = 1; n < length; ++n) {
      auto next = static_cast<unsigned char>(text[k + n]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Indexed by length: the least code point that needs that many bytes. E0 80 AF decodes to
    // 0x2f, below 0x800, so this longer spelling of '/' is refused; so are the surrogates.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    k += length;
  }
  return true;
}

// plist_t is a plain void pointer, hence the unique_ptr to void. Freeing the root frees its whole
// tree, so only a root may be held this way.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Builds a node for a storable value (checked by the caller).
plist_t toNode(const Value& value) {
  if (auto* s = value.get<std::string>()) return plist_new_string(s->c_str());
  // The cast keeps the bits: -1 goes in as 2^64 - 1, and the cast in fromNode() makes it -1 again.
  if (auto* i = value.get<std::int64_t>()) return plist_new_uint(static_cast<std::uint64_t>(*i));
  if (auto* d = value.get<double>()) return plist_new_real(*d);
  if (auto* b = value.get<bool>()) return plist_new_bool(*b ? 1 : 0);
  if (auto* data = value.get<Data>()) {
    return plist_new_data(reinterpret_cast<const char*>(data->data()),
                          static_cast<std::uint64_t>(data->size()));
  }
  if (auto* date = value.get<Date>()) {
    auto ms = floor<milliseconds>(normalizedDate(*date).time_since_epoch() - kReferenceEpoch)
                  .count();
    // The library stores sec + usec / 10^6, so a negative time keeps a positive fraction.
    std::int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    // With ms = -1500, sec is -(2499 / 1000) = -2 and usec is 500000: -2 + 0.5 gives -1.5 s.
    std::int64_t usec = (ms - sec * 1000) * 1000;
    return plist_new_date(static_cast<std::int32_t>(sec), static_cast<std::int32_t>(usec));
  }
  if (auto* array = value.get<Array>()) {
    plist_t node = plist_new_array();
    // The container takes over each child node, so nothing here frees one.
    for (const auto& item : *array) plist_array_append_item(node, toNode(item));
    return node;
  }
  if (auto* dict = value.get<Dictionary>()) {
    plist_t node = plist_new_dict();
    for (const auto& [key, item] : *dict) plist_dict_set_item(node, key.c_str(), toNode(item));
    return node;
  }
  return nullptr;
}

// Copies the node and its children, freeing each buffer the library hands out once it is copied.
// Nullopt means a kind Value cannot hold; containers drop such items, so an array can come out
// shorter than it was in the file.
std::optional<Value> fromNode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* text = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING) {
        plist_get_string_val(node, &text);
      } else {
        plist_get_key_val(node, &text);
      }
      std::string s = text ? text : "";
      std::free(text);
      return Value(std::move(s));
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Data data(reinterpret_cast<std::uint8_t*>(bytes),
                reinterpret_cast<std::uint8_t*>(bytes) + (bytes ? length : 0));
      std::free(bytes);
      return Value(std::move(data));
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // The library truncates the stored fraction toward zero (and may lose one microsecond), and
      // gives a negative time's fraction as a magnitude; round to the millisecond we wrote.
      std::int64_t ms = (std::int64_t{usec} + 500) / 1000;
      std::int64_t total = sec < 0 ? std::int64_t{sec} * 1000 - ms : std::int64_t{sec} * 1000 + ms;
      return Value(Date(duration_cast<Date::duration>(milliseconds(total) + kReferenceEpoch)));
    }
    case PLIST_ARRAY: {
      Array array;
      std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t k = 0; k < n; ++k) {
        if (auto item = fromNode(plist_array_get_item(node, k))) array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return Value(std::move(dict));
      // The library signals the end with a null item. The key is a copy owned by this loop and is
      // freed on both paths.
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        if (auto v = fromNode(item)) dict[key ? key : ""] = std::move(*v);
        std::free(key);
      }
      std::free(it);
      return Value(std::move(dict));
    }
    default:
      return std::nullopt;  // UIDs and unknown nodes have no value of ours
  }
}

}  // namespace

std::string describe(const Value& value) {
  std::string out;
  describeInto(value, out, 0, false);
  return out;
}

// Numbers, Booleans, data and dates pass unconditionally; a date out of range is not refused,
// because toNode() clamps it.
bool isPropertyListValue(const Value& value) {
  if (value.isNull()) return false;
  if (auto* s = value.get<std::string>()) return isStorableText(*s);
  if (auto* array = value.get<Array>()) {
    for (const auto& item : *array) {
      if (!isPropertyListValue(item)) return false;
    }
  }
  if (auto* dict = value.get<Dictionary>()) {
    for (const auto& [key, item] : *dict) {
      if (!isStorableText(key) || !isPropertyListValue(item)) return false;
    }
  }
  return true;
}

// Rewrites its own copy, moving each item out and back so that nested containers are not copied.
// Nothing is checked here.
Value toPropertyListValue(Value value) {
  if (auto* date = value.get<Date>()) {
    *date = normalizedDate(*date);
  } else if (auto* array = value.get<Array>()) {
    for (auto& item : *array) item = toPropertyListValue(std::move(item));
  } else if (auto* dict = value.get<Dictionary>()) {
    for (auto& entry : *dict) entry.second = toPropertyListValue(std::move(entry.second));
  }
  return value;
}

std::optional<Value> parsePropertyList(std::string_view bytes) {
  // The library takes a 32-bit length, so longer input would be cut by the cast below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  // Failure shows as a root left null; otherwise the owner frees the tree after fromNode() has
  // copied it.
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  PlistPtr owner(root);
  return fromNode(root);
}

std::optional<std::string> serializePropertyList(const Value& value) {
  // Must come before toNode(), which would pass a null child to the library and cut strings at a
  // NUL.
  if (!isPropertyListValue(value)) return std::nullopt;
  PlistPtr root(toNode(value));
  if (!root) return std::nullopt;
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(static_cast<plist_t>(root.get()), &bytes, &length);
  if (!bytes) return std::nullopt;
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  return out;
}

}  // namespace brimvale::foundation
