#pragma once
// The clock and the random source of the reporting and online-parameter clients. Every reading
// of "now" and every random number outside the engine's injectable environment comes from here
// (the crash handler keeps its own async-signal-safe clock).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brimvale::analytics {

// The wall clock.
std::chrono::system_clock::time_point systemNow();
// Seconds since 1970 with the fraction, e.g. 1700000000.25.
double nowSeconds();
// Whole milliseconds since 1970.
std::int64_t nowMillis();

// Fills `buffer` from the kernel's cryptographic random source.
void randomBytes(void* buffer, std::size_t length);
// A uniform 32-bit random number from randomBytes.
std::uint32_t random32();
// A new random (version 4) UUID, e.g. "1B4E28BA-2FA1-11D2-883F-0016D3CCA427" in upper case, or
// in lower case when `upperCase` is false.
std::string randomUUID(bool upperCase = true);

}  // namespace brimvale::analytics
