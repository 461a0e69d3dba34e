#include "foundation/Random.h"

#include <sys/random.h>

#include <glib.h>

#include <limits>

namespace brimvale::foundation {

void randomBytes(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  // getrandom only returns short or fails with EINTR when a signal arrives; it blocks (once,
  // early at boot) until the kernel's pool is ready rather than giving weak bytes.
  while (got < length) {
    ssize_t n = getrandom(out + got, length - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

std::uint32_t random32() {
  std::uint32_t r = 0;
  randomBytes(&r, sizeof r);
  return r;
}

std::uint64_t random64() {
  std::uint64_t r = 0;
  randomBytes(&r, sizeof r);
  return r;
}

std::uint64_t randomInRange(std::uint64_t low, std::uint64_t high) {
  if (high <= low) return low;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t span = high - low;
  if (span == kMax) return random64();
  const std::uint64_t count = span + 1;
  // 2^64 mod count: the draws at the top that would favour the low values are drawn again.
  const std::uint64_t excess = (kMax % count + 1) % count;
  for (;;) {
    std::uint64_t r = random64();
    if (r <= kMax - excess) return low + r % count;
  }
}

std::string randomUUID(bool upperCase) {
  // An identifier, not a secret: GLib's generator is good enough here.
  gchar* text = g_uuid_string_random();
  gchar* upper = upperCase ? g_ascii_strup(text, -1) : nullptr;
  std::string uuid = upper ? upper : text;
  g_free(upper);
  g_free(text);
  return uuid;
}

}  // namespace brimvale::foundation
