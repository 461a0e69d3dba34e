// vmsg URLs into names and parameters, and the rectangle dictionaries of web content.
#include <gtest/gtest.h>

#include "ads/model/DVANotification.h"

namespace brimvale::ads {
namespace {

// The name doubles as the expected verdict: a row without one must yield no notification, and its
// parameters are then never compared.
struct UrlCase {
  const char* url;
  std::optional<std::string> name;  // nothing: no notification
  DVANotificationParameters parameters;
};

TEST(NotificationTest, ParsesNamesAndParametersOfVmsgUrls) {
  // The name may stand right after the two slashes or, as in the second row, behind a third one.
  // The scheme matches in any letter case, "&" and ";" both split pairs, and %20 becomes a space
  // while "+" stays a plus.
  const UrlCase cases[] = {
      {"vmsg://loadAdURL?request_id=7&Url=x", "loadAdURL", {{"request_id", "7"}, {"Url", "x"}}},
      {"vmsg:///loadAdURL?request_id=7", "loadAdURL", {{"request_id", "7"}}},
      {"VMSG://close", "close", {}},
      {"vmsg://log?msg=a%20b+c&x=1;y=2", "log", {{"msg", "a b+c"}, {"x", "1"}, {"y", "2"}}},
      // Pieces without exactly one "=" are skipped; a later key wins.
      {"vmsg://m?a&b=1=2&c=3&c=4", "m", {{"c", "4"}}},
      {"vmsg://m?u=%E4%B8%AD#frag", "m", {{"u", "\xE4\xB8\xAD"}}},
      {"vmsg://", std::nullopt, {}},
      {"vmsg://?a=1", std::nullopt, {}},
      {"http://loadAdURL?request_id=7", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto notification = DVANotification::initWithNotificationURL(c.url);
    ASSERT_EQ(notification.has_value(), c.name.has_value());
    // A row that expects nothing ends here: reading *c.name below would be undefined without a
    // value.
    if (!notification) continue;
    EXPECT_EQ(notification->name(), *c.name);
    EXPECT_EQ(notification->parameters(), c.parameters);
  }
  EXPECT_TRUE(DVANotification::isNotificationURL("VmSg://x"));
  EXPECT_FALSE(DVANotification::isNotificationURL("vmsgx://x"));
  EXPECT_FALSE(DVANotification::initWithNameParameters("", {}).has_value());
  auto made = DVANotification::initWithNameParameters("n", {{"k", "v"}});
  ASSERT_TRUE(made);
  EXPECT_NE(made->description().find("> name:n parameters:"), std::string::npos);
}

TEST(NotificationTest, RectanglesRoundTripAndRejectNonNumbers) {
  uikit::Rect rect{1.5, -2, 320, 50};
  EXPECT_EQ(DVACGRectFromDictionary(DVADictionaryFromCGRect(rect)), rect);
  // These values are built from whole numbers, so the reader has to take integers as well as the
  // fractions of the round trip above.
  foundation::Dictionary whole{{"x", foundation::Value(1)}, {"y", foundation::Value(2)}, {"width", foundation::Value(3)}, {"height", foundation::Value(4)}};
  EXPECT_EQ(DVACGRectFromDictionary(whole), (uikit::Rect{1, 2, 3, 4}));

  auto bad = whole;
  // Text that looks like a number is still refused, and the three good sides are not kept: the
  // result is the zero rectangle.
  bad["width"] = foundation::Value("3");
  DVAError error;
  EXPECT_EQ(DVACGRectFromDictionary(bad, &error), uikit::Rect{});
  EXPECT_EQ(error.domain, "cg_rect_conversion");
  EXPECT_EQ(error.code, 1);
  ASSERT_TRUE(error.localizedDescription);
  EXPECT_EQ(error.localizedDescription->rfind("Invalid SDK Core rectangle ", 0), 0u);
  bad.erase("width");
  // Without a width the result is the same, and the error argument may be left out.
  EXPECT_EQ(DVACGRectFromDictionary(bad), uikit::Rect{});
}

}  // namespace
}  // namespace brimvale::ads
