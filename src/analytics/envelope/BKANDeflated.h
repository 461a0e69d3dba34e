#pragma once
// zlib compression of report bytes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brimvale::analytics {

class BKANDeflated {
public:
  using Bytes = std::vector<std::uint8_t>;
  // `prefix` followed by a zlib stream of `source` made with compress2 at `level` (-1: zlib's
  // default); nullopt when compression fails.
  static std::optional<Bytes> deflatedDataPrefixedWith(std::string_view prefix, int level, std::string_view source);
  static std::optional<Bytes> deflatedData(std::string_view source) { return deflatedDataPrefixedWith({}, -1, source); }
};

}  // namespace brimvale::analytics
