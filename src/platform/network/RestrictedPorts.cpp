/*
 * Looks a port up by binary search in a fixed table built at compile time.
 */
#include "network/RestrictedPorts.h"

#include <algorithm>
#include <array>

namespace brimvale::network {

namespace {

// Sorted.
constexpr std::array<std::uint16_t, 82> kRestricted = {
    1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53,
    69, 77, 79, 87, 95, 101, 102, 103, 104, 109, 110, 111, 113, 115, 117, 119, 123,
    135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513, 514, 515, 526, 530, 531, 532,
    540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719, 1720, 1723, 2049, 3659,
    4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

// Binary search needs this order; a port inserted in the wrong place stops the build instead of
// being missed at run time.
static_assert(std::is_sorted(kRestricted.begin(), kRestricted.end()));

}  // namespace

bool isRestrictedPort(std::uint16_t port) {
  // Port 0 is not in the table, so it is tested separately.
  return port == 0 || std::binary_search(kRestricted.begin(), kRestricted.end(), port);
}

}  // namespace brimvale::network
