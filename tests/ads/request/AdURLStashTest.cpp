/*
 * Checks how ad URLs are reduced to one canonical spelling and how live views are found by it. The
 * first test feeds a table straight to the conversion; the second adds, looks up and removes views
 * under differing spellings of the same URL. The stash is reached through static calls, so its
 * entries are shared, and the second test ends with it empty.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ads/model/DVAAdURLStash.h"

namespace brimvale::ads {
namespace {

TEST(AdURLStashTest, CanonicalURLs) {
  // The fragment goes before the trailing slash: "/a/#x/" first becomes "/a/", then "/a". A URL
  // with its own port keeps even its slash.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"https://ads.test/creative", "https://ads.test:80/creative"},
      {"https://ads.test/creative/", "https://ads.test:80/creative"},
      {"https://ads.test/creative#top", "https://ads.test:80/creative"},
      {"https://ads.test/a/#x/", "https://ads.test:80/a"},
      {"https://ads.test:8080/creative/", "https://ads.test:8080/creative/"},
      {"https://ads.test/?u=https://ads.test/x", "https://ads.test:80/?u=https://ads.test:80/x"},
      {"about:blank", "about:blank"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(DVAAdURLStash::canonicalURLForURL(in), out) << in.value_or("(null)");
  }
}

TEST(AdURLStashTest, FindsLiveViewsByCanonicalURL) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  auto view = std::make_shared<uikit::View>();
  auto other = std::make_shared<uikit::View>();
  DVAAdURLStash::addForView("https://ads.test/one/", view);
  DVAAdURLStash::addForView("https://ads.test/two", other);
  EXPECT_TRUE(DVAAdURLStash::hasStashedURLs());
  EXPECT_EQ(DVAAdURLStash::viewForURL("https://ads.test/one#frag"), view);
  EXPECT_EQ(DVAAdURLStash::viewForURL("https://ads.test/two/"), other);
  EXPECT_EQ(DVAAdURLStash::viewForURL("https://ads.test/three"), nullptr);

  DVAAdURLStash::remove("https://ads.test/one");
  EXPECT_EQ(DVAAdURLStash::viewForURL("https://ads.test/one/"), nullptr);
  // A view that went away without removing its URL is not found, nor handed out.
  other.reset();
  // The stash must not own its views: dropping this last reference is enough to make the lookup
  // fail.
  EXPECT_EQ(DVAAdURLStash::viewForURL("https://ads.test/two"), nullptr);
  EXPECT_FALSE(DVAAdURLStash::hasStashedURLs());
}

}  // namespace
}  // namespace brimvale::ads
