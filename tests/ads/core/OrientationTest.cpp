#include <gtest/gtest.h>

#include <string>

#include "ads/core/DVAOrientation.h"

namespace brimvale::ads {
namespace {

TEST(OrientationTest, NamesAndLettersGiveTheirMasksAndAnythingElseNone) {
  struct Case {
    std::string text;
    std::uint64_t fromName;
    std::uint64_t fromLetter;
  } cases[] = {
      {"any", 30, 0},
      {"portrait", 6, 0},
      {"landscape", 24, 0},
      {"p", 0, 6},
      {"l", 0, 24},
      {"Portrait", 0, 0},
      {"P", 0, 0},
      {"portrait ", 0, 0},
      {"", 0, 0},
      {"c", 0, 0},
      {"horizonal", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DVAOrientationMaskFromName(c.text), c.fromName) << '"' << c.text << '"';
    EXPECT_EQ(DVAOrientationMaskFromLetter(c.text), c.fromLetter) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace brimvale::ads
