#include "analytics/envelope/BKANDeflated.h"

#include <zlib.h>

#include <cstring>

namespace brimvale::analytics {

std::optional<BKANDeflated::Bytes> BKANDeflated::deflatedDataPrefixedWith(std::string_view prefix, int level,
                                                                          std::string_view source) {
  // compressBound is at least the classic "length * 1.001 + 12" and, unlike that figure
  // computed in 32 bits, cannot overflow for large inputs.
  uLongf capacity = compressBound(static_cast<uLong>(source.size()));
  Bytes out;
  try {
    out.resize(prefix.size() + capacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
  int rc = compress2(out.data() + prefix.size(), &capacity, reinterpret_cast<const Bytef*>(source.data()),
                     static_cast<uLong>(source.size()), level);
  if (rc != Z_OK) return std::nullopt;
  out.resize(prefix.size() + capacity);
  return out;
}

}  // namespace brimvale::analytics
