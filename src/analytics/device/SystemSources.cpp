/*
 * Reads the system clock through one function, from which the second and millisecond forms are
 * derived, and forwards random numbers and UUIDs to the foundation library.
 */
#include "analytics/device/SystemSources.h"

#include "foundation/Random.h"

namespace brimvale::analytics {

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

double nowSeconds() {
  return std::chrono::duration<double>(systemNow().time_since_epoch()).count();
}

std::int64_t nowMillis() {
  // The cast drops the rest of a millisecond: 1700000000.2507 s gives 1700000000250.
  return std::chrono::duration_cast<std::chrono::milliseconds>(systemNow().time_since_epoch()).count();
}

// The kernel's random source and GLib's UUIDs, as foundation/Random.h gives them.
void randomBytes(void* buffer, std::size_t length) { foundation::randomBytes(buffer, length); }

std::uint32_t random32() { return foundation::random32(); }

std::string randomUUID(bool upperCase) { return foundation::randomUUID(upperCase); }

}  // namespace brimvale::analytics
