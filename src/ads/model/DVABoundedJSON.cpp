/*
 * Compares the length before parsing, so an oversized text costs no parse; the depth limit is the
 * parser's to apply.
 */
#include "ads/model/DVABoundedJSON.h"

#include "foundation/ValueJson.h"

namespace brimvale::ads {

std::optional<foundation::Value> DVADecodeBoundedJSON(const std::string& text, std::size_t maxBytes, int maxDepth) {
  if (text.size() > maxBytes) return std::nullopt;
  return foundation::valueFromJsonText(text, maxDepth);
}

}  // namespace brimvale::ads
