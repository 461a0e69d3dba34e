/*
 * Decodes JSON text only after checking its size and nesting depth, so oversized or deeply nested
 * input never reaches the recursive decoder.
 */
#include "ads/request/DVABoundedJSON.h"

#include "ads/core/DVAJSON.h"

namespace brimvale::ads {

namespace {

// Counted on the text, before the (recursive) reader sees it.
bool nestsDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets that follow it inside the string stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<foundation::Value> DVADecodeBoundedJSON(const std::string& text, std::size_t maxBytes, int maxDepth) {
  if (text.size() > maxBytes || nestsDeeperThan(text, maxDepth)) return std::nullopt;
  return dva_decodedJSONObject(text);
}

}  // namespace brimvale::ads
