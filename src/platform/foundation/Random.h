#pragma once
// The one random source: the kernel's (getrandom), for identifiers, jitter and draws alike. No
// state and no seeding, so it is safe from any thread and never repeats across processes. UUIDs
// come from GLib's generator.
#include <cstddef>
#include <cstdint>
#include <string>

namespace brimvale::foundation {

// Fills `buffer` from the kernel's cryptographic random source.
void randomBytes(void* buffer, std::size_t length);
std::uint32_t random32();
std::uint64_t random64();
// Uniform in [low, high] (both included), without modulo bias; `low` when high <= low.
std::uint64_t randomInRange(std::uint64_t low, std::uint64_t high);
// A new random (version 4) UUID, e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427", in upper case when
// `upperCase` is true.
std::string randomUUID(bool upperCase = false);

}  // namespace brimvale::foundation
