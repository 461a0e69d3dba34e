/*
 * Computes the 32-bit MurmurHash3 of a byte range: four-byte blocks are folded into the state
 * first, then the leftover bytes, then the length, before a final mix.
 */
#include "ads/core/DVAMurmurHash3.h"

namespace brimvale::ads {

namespace {
// `r` must stay within 1 to 31, since a shift by 32 is undefined.
constexpr std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

constexpr std::uint32_t mixK(std::uint32_t k) {
  k *= 0xcc9e2d51u;
  k = rotl(k, 15);
  return k * 0x1b873593u;
}
}  // namespace

std::uint32_t DVAMurmurHash3(const void* key, std::size_t length, std::uint32_t seed) {
  const auto* data = static_cast<const std::uint8_t*>(key);
  const std::size_t blocks = length / 4;
  std::uint32_t h = seed;

  // Blocks are read little-endian whatever the machine's byte order.
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* p = data + i * 4;
    std::uint32_t k = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                      std::uint32_t{p[3]} << 24;
    h ^= mixK(k);
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64u;
  }

  const std::uint8_t* tail = data + blocks * 4;
  std::uint32_t k = 0;
  // Length 7 gives one block and enters at case 3; a multiple of 4 matches no case and leaves `h`
  // alone.
  switch (length & 3) {
    case 3:
      k ^= std::uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k ^= std::uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      h ^= mixK(k);
  }

  // Separates inputs differing only in trailing zero bytes of the tail.
  h ^= static_cast<std::uint32_t>(length);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace brimvale::ads
