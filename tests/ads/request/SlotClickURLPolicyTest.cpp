// The click-URL policy without a display: which hosts are the ad server's, and what a click on
// each kind of URL opens.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ads/request/DVASlotClickURLPolicy.h"

namespace brimvale::ads {
namespace {

// Rows with empty domains depend on the built-in suffix list, so changing that list can flip their
// expected results. In the row with two commas in a row, the entry after the gap must still count:
// a.cdn.test matches .cdn.test.
TEST(SlotClickURLPolicy, AdServerHostsEndWithAListedSuffix) {
  struct Case {
    const char* domains;
    const char* own;
    const char* url;
    bool adServer;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "https://ads.deviri.example/c?x=1", true},  // the built-in list
           {"", "", "https://vazad.example.org/c", false},      // a suffix must end the host
           {"", "", "https://deviri.example/c", false},         // ".deviri.example" needs a subdomain
           {"", "", "not a url", false},
           {"", "", "mailto:someone@ads.deviri.example", false},  // no host
           {"shop.test,,.cdn.test", "", "https://a.cdn.test/c", true},
           {"shop.test", "", "https://ads.deviri.example/c", false},                  // the flag replaces the list
           {"shop.test", "http://127.0.0.1:4711/", "http://127.0.0.1:4711/c", true},  // our own host
       }) {
    // A new policy per row keeps one row's domains and own URL from affecting the next.
    DVASlotClickURLPolicy policy(c.domains, c.own);
    EXPECT_EQ(policy.isAdServerURL(c.url), c.adServer) << c.domains << " | " << c.url;
  }
}

TEST(SlotClickURLPolicy, OnlyAdServerURLsWithAnAiGetTheRuntimeParameter) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<foundation::Dictionary> runtime;
    std::string want;
    // Expected number of builder calls. It separates rows whose URL comes back unchanged: 1 when
    // the builder ran but gave nothing usable, 0 when the policy ruled the URL out first.
    int asked;
  };
  const foundation::Dictionary signal{{"rt", "42"}};
  const std::string ad = "https://ads.deviri.example/click";
  for (const Case& c : std::vector<Case>{
           {"appended", ad + "?ai=abc", signal, ad + "?ai=abc&rt=42", 1},
           {"a creative's message", "vmsg://open?ai=abc", signal, "vmsg://open?ai=abc", 0},
           {"a blank page", "about:blank", signal, "about:blank", 0},
           {"no query", ad, signal, ad, 0},
           {"another host", "https://shop.test/c?ai=abc", signal, "https://shop.test/c?ai=abc", 0},
           {"an empty ai", ad + "?ai=&b=1", signal, ad + "?ai=&b=1", 0},
           {"no ai", ad + "?b=1", signal, ad + "?b=1", 0},
           {"the builder declines", ad + "?ai=abc", std::nullopt, ad + "?ai=abc", 1},
           {"only text values go", ad + "?ai=abc", foundation::Dictionary{{"n", 3}}, ad + "?ai=abc", 1},
       }) {
    // Empty domains select the built-in list, which makes ads.deviri.example an ad server host and
    // leaves shop.test as another host.
    DVASlotClickURLPolicy policy("", "");
    int asked = 0;
    // The callback counts its calls by reference, so it has to run before clickURL returns. For
    // ?ai=abc and rt = 42 it runs once and the result ends in &rt=42.
    std::string got = policy.clickURL(c.url, [&] {
      ++asked;
      return c.runtime;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name << ": the run-time builder is asked only when it can be used";
  }
}

}  // namespace
}  // namespace brimvale::ads
