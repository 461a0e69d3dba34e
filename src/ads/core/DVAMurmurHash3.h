#pragma once
// MurmurHash3 in its x86 32-bit form, bit for bit as published: the content fingerprints must
// match what the ad service computes for the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brimvale::ads {

std::uint32_t DVAMurmurHash3(const void* key, std::size_t length, std::uint32_t seed);

inline std::uint32_t DVAMurmurHash3(std::string_view bytes, std::uint32_t seed = 0) {
  return DVAMurmurHash3(bytes.data(), bytes.size(), seed);
}

}  // namespace brimvale::ads
