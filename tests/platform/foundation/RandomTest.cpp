/*
 * Checks the shape and uniqueness of random UUIDs and the bounds of randomInRange. Since the
 * output is random, the tests assert properties that each result must have, and draw often enough
 * to see a small range completely.
 */
#include "foundation/Random.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace brimvale::foundation {
namespace {

TEST(RandomTest, UUIDsAreVersionFourInTheAskedCaseAndNeverRepeat) {
  std::set<std::string> seen;
  for (bool upper : {false, true}) {
    for (int i = 0; i < 50; ++i) {
      std::string uuid = randomUUID(upper);
      ASSERT_EQ(uuid.size(), 36u) << uuid;
      // The hyphens split the text into groups of 8, 4, 4, 4 and 12 characters; index 14 opens the
      // third group, where the version digit stands.
      for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[at], '-') << uuid;
      EXPECT_EQ(uuid[14], '4') << uuid;
      for (char c : uuid) {
        if (c == '-') continue;
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << uuid;
        if (std::isalpha(static_cast<unsigned char>(c))) {
          EXPECT_EQ(std::isupper(static_cast<unsigned char>(c)) != 0, upper) << uuid;
        }
      }
      EXPECT_TRUE(seen.insert(uuid).second) << uuid;
    }
  }
}

TEST(RandomTest, RangesHoldEveryValueAndNothingOutside) {
  std::set<std::uint64_t> drawn;
  // With five possible values, 2000 draws make missing one of them practically impossible.
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t r = randomInRange(3, 7);
    ASSERT_GE(r, 3u);
    ASSERT_LE(r, 7u);
    drawn.insert(r);
  }
  EXPECT_EQ(drawn, (std::set<std::uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(randomInRange(9, 9), 9u);
  EXPECT_EQ(randomInRange(9, 2), 9u);  // an empty range gives its low end
  // The range ends at the largest 64-bit value, where computing high + 1 would wrap to 0. Only the
  // low end needs a check, since nothing can exceed the top.
  std::uint64_t top = randomInRange(0xFFFFFFFFFFFFFFF0u, 0xFFFFFFFFFFFFFFFFu);
  EXPECT_GE(top, 0xFFFFFFFFFFFFFFF0u);
}

}  // namespace
}  // namespace brimvale::foundation
