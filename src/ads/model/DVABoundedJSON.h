#pragma once
// JSON from the network or a page, read only within limits, so that a huge or deeply nested text
// can neither exhaust memory nor the stack.
#include <cstddef>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace brimvale::ads {

// The value of `text`, nothing when it is longer than `maxBytes`, nests arrays and objects deeper
// than `maxDepth`, or is not JSON.
std::optional<foundation::Value> DVADecodeBoundedJSON(const std::string& text, std::size_t maxBytes, int maxDepth);

}  // namespace brimvale::ads
