// The values put into a mediation ping's macros: whatever text the response or the publisher gave
// (ad unit, qdata, network id, allocation id), each goes in as one query value that the event host
// reads back as it was given, and never as further macros.
#include <gtest/gtest.h>

#include <map>

#include "ads/mediation/DVAMUtilities.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

TEST(PingMacrosTest, EveryInsertedValueStaysOneQueryValueAndValidEscapesAreKept) {
  struct Case {
    std::string value;
    std::string inURL;
    std::string hostReads;
  };
  const std::vector<Case> cases{
      {"plain-1.0_~", "plain-1.0_~", "plain-1.0_~"},
      {"a&b c=d#e", "a%26b%20c%3Dd%23e", "a&b c=d#e"},
      {"1+1/2?", "1%2B1%2F2%3F", "1+1/2?"},
      // Already escaped by the response: it reaches the host once-escaped.
      {"a%26b%2fc", "a%26b%2fc", "a&b/c"},
      // A percent sign that begins no escape is escaped itself.
      {"50% %zz %4", "50%25%20%25zz%20%254", "50% %zz %4"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"4,1,0", "4,1,0", "4,1,0"},
      // Text that looks like a macro is not filled in afterwards.
      {"@mw_qdata@", "%40mw_qdata%40", "@mw_qdata@"},
  };
  const std::string urlTemplate = "https://events.test/imp?l=@mw_adlocid@&q=@gw_qdata@&n=@mw_adnetid@&a=@gw_allocid@";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DVAMQuerySafeMacroValue(c.value), c.inURL);
    auto url = DVAMUtilities::mediationURLFrom(urlTemplate, c.value, false, c.value, c.value, c.value, "s", "1",
                                               std::nullopt, std::nullopt);
    ASSERT_TRUE(url) << "the ping is still sent";
    EXPECT_EQ(*url, "https://events.test/imp?l=" + c.inURL + "&q=" + c.inURL + "&n=" + c.inURL + "&a=" + c.inURL);
    auto parsed = foundation::Url::parse(*url);
    ASSERT_TRUE(parsed);
    std::map<std::string, std::string> items;
    for (const auto& [name, value] : parsed->queryItems()) items[name] = value;
    EXPECT_EQ(items.size(), 4u) << "no value adds a parameter of its own";
    for (const char* name : {"l", "q", "n", "a"}) EXPECT_EQ(items[name], c.hostReads) << name;
  }
}

}  // namespace
}  // namespace brimvale::ads
