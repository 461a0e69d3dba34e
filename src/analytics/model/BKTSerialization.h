#pragma once
// Bytes in and out of the model: a struct written bare with the binary protocol (strict write,
// non-strict read) over a memory buffer.
#include <string>
#include <string_view>

#include "analytics/model/BKTBase.h"

namespace brimvale::analytics {

// The encoded struct. Throws whatever the protocol throws.
std::string serialize(const BKTBase& value);

// Reads `bytes` into `value`. Throws whatever the protocol throws (input that ends early, a
// size that cannot fit in the input); fields read before the failure stay in `value`.
void deserialize(std::string_view bytes, BKTBase& value);

// Reads `bytes` into `value`, never throwing: a failure is printed as
// "Exception occurred: <text>, <extra>" and false is returned, with the partly read struct kept.
bool readFromBytes(std::string_view bytes, BKTBase& value);

}  // namespace brimvale::analytics
