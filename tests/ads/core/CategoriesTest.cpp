/*
 * Checks the helper functions for ad URLs, requests, errors, templates, digests, dates, Base-N
 * text and JSON. Each test stands by itself: it passes literal input and compares the result with
 * a literal or with a value worked out from that input, so there is no fixture and no order
 * between tests. Much of the checking is about bad input, which these functions report through
 * std::nullopt, an empty result or an argument left as it was. The JSON calls can also fill a
 * DVAError passed by pointer.
 */
#include <gtest/gtest.h>

#include "ads/core/DVACategories.h"
#include "ads/core/DVAJSON.h"

namespace brimvale::ads {
namespace {

// Escaping works on UTF-8 bytes, so the two-byte letter becomes two escapes with upper-case
// digits. Letters, digits and the four marks - . _ ~ pass through; reserved marks such as ! and *
// are escaped too.
TEST(CategoriesTest, EscapesParametersInUtf8) {
  EXPECT_EQ(dva_stringByEscapingAsURLParameter(" &=/\xC3\xA9"), "%20%26%3D%2F%C3%A9");
  EXPECT_EQ(dva_stringByEscapingAsURLParameter("aZ9-._~!*'();:@+$,?%#[]"),
            "aZ9-._~%21%2A%27%28%29%3B%3A%40%2B%24%2C%3F%25%23%5B%5D");
}

// New parameters go in front of adurl, so that they belong to the outer URL and not to the address
// which adurl carries to the end. An empty value writes the bare key, without an equals sign.
TEST(CategoriesTest, AppendsQueryParametersBeforeTheAdUrlTail) {
  struct Case {
    std::string url;
    DVAQueryParameters params;
    std::string expected;
  } cases[] = {
      {"http://a.test/p?q=1&adurl=http://b.test/x", {{"k", "v"}}, "http://a.test/p?q=1&k=v&adurl=http://b.test/x"},
      {"http://a.test/p", {{"k", "v"}}, "http://a.test/p?k=v"},
      {"http://a.test/p?", {{"k", "v"}, {"e", ""}}, "http://a.test/p??k=v&e"},
      {"http://a.test/p", {{"k", "a b&c"}, {"e", ""}}, "http://a.test/p?k=a%20b%26c&e"},
  };
  for (const auto& c : cases) EXPECT_EQ(dva_URLByAppendingQueryParameters(c.url, c.params), c.expected) << c.url;
}

TEST(CategoriesTest, ParsesQueries) {
  // The four k pairs differ on purpose: k=1 and k=2 count, while k=a=b (two equals signs) and the
  // bare k are passed over.
  std::string url = "http://a.test/p?k=1&k=a=b&k&x=%C3%A9&k=2";
  EXPECT_EQ(dva_parameterValuesForKey(url, "k"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(dva_parameterValueForKey(url, "x"), "\xC3\xA9");
  // Keys are case-sensitive, and a key that is not there gives std::nullopt, not an empty vector.
  EXPECT_EQ(dva_parameterValuesForKey(url, "K"), std::nullopt);
  // Both & and ; separate pairs. With keys in lower case A=1 and A=3 meet under a, where the later
  // one wins; c is left out because %ZZ is no valid escape.
  auto d = dva_dictionaryFromQueryParametersAndConvertKeysToLowercase("http://a.test/?A=1;b=2&A=3&c=%ZZ", true);
  EXPECT_EQ(d, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_TRUE(dva_dictionaryFromQueryParametersAndConvertKeysToLowercase("http://a.test/", false).empty());
}

TEST(CategoriesTest, UrlPiecesAndComparisons) {
  // Three path parts give the last two, joined by a slash. Two parts are too few, so the next line
  // gets no ticket.
  EXPECT_EQ(dva_impressionTicket("http://a.test/x/y/z"), "y/z");
  EXPECT_EQ(dva_impressionTicket("http://a.test/x/y"), std::nullopt);
  EXPECT_EQ(dva_absoluteStringWithoutFragmentComponent("http://a.test/p?q#frag"), "http://a.test/p?q");
  // The last argument asks for a case-sensitive comparison: false lets A.test match a.TEST, and
  // true below keeps HTTP apart from http.
  EXPECT_TRUE(dva_isHostEqualToString("http://A.test/", "a.TEST", false));
  EXPECT_FALSE(dva_isSchemeEqualToString("HTTP://a.test/", "http", true));
  EXPECT_TRUE(dva_isSchemeEqualToString("HTTP://a.test/", "http", false));
  EXPECT_TRUE(dva_isEquivalentToURLString("http://a.test/", "http://a.test"));
  // Line ends do not split: the last piece holds one and is no URL.
  EXPECT_EQ(DVAURLsFromWhitespaceSeparatedString("http://a.test/1 \t http://b.test/2\nx"),
            (std::vector<std::string>{"http://a.test/1"}));
  // Text without any piece gives std::nullopt, so a caller must test the optional before looping
  // over it.
  EXPECT_EQ(DVAURLsFromWhitespaceSeparatedString("  \t "), std::nullopt);
}

TEST(CategoriesTest, BuildsRequests) {
  EXPECT_EQ(dva_requestForURL(std::nullopt, "x", std::nullopt, "t"), std::nullopt);
  // Without a content type the request becomes a GET and the body passed in is dropped. The same
  // body with text/plain below makes a POST, whose Content-Length is 4, the bytes in "body".
  auto get = dva_requestForURL("http://a.test/", "body", DVAHeaders{{"X-A", "1"}}, std::nullopt);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->method, "GET");
  EXPECT_EQ(get->body, "");
  EXPECT_EQ(get->headers.at("X-A"), "1");
  auto post = dva_requestForURL("http://a.test/", "body", std::nullopt, "text/plain");
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->headers.at("Content-Length"), "4");
  EXPECT_EQ(post->headers.at("Content-Type"), "text/plain");
}

TEST(CategoriesTest, Errors) {
  // The second argument ends up in localizedFailureReason; the domain is filled in by the
  // function.
  auto e = dva_errorWithCode(2, "Invalid JSON object.");
  EXPECT_EQ(e.domain, "com.deviri.ads.private");
  EXPECT_EQ(e.localizedFailureReason, "Invalid JSON object.");
  EXPECT_EQ(dva_errorWithDomain("d", 5, std::nullopt).localizedDescription, std::nullopt);
  EXPECT_EQ(dva_localizedDescriptionForErrorCode(1), "File could not be read.");
  // A code without a text of its own gives std::nullopt instead of a general message.
  EXPECT_EQ(dva_localizedDescriptionForErrorCode(11), std::nullopt);
}

// A name between two @ signs is replaced by its value, an unknown name by nothing, and @@ stands
// for one @. An inserted value is not scanned again, so the @ in me@home survives. For @@@user@@@
// the outer pairs give one @ each and the macro between them gives x.
TEST(CategoriesTest, ExpandsAtMacros) {
  struct Case {
    std::string templ;
    DVAQueryParameters values;
    std::string expected;
  } cases[] = {
      {"u=@user@&m=@missing@&e=a@@b", {{"user", "me@home"}}, "u=me@home&m=&e=a@b"},
      {"@@@user@@@", {{"user", "x"}}, "@x@"},        // escaped pairs around the macro stay
      {"@@user@@", {{"user", "x"}}, "@user@"},       // an escaped text is no macro
      {"v=@user@", {{"user", "$1\\0"}}, "v=$1\\0"},  // the value is literal
      {"a@b@c", {}, "ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(DVAExpandURLTemplate(c.templ, c.values), c.expected) << c.templ;
  std::string s = "@a@";
  // The keyword is used as a regular expression, so a lone bracket is an invalid pattern. The
  // string is changed in place, which is why the test looks at s afterwards.
  dva_replaceAtQuotedKeywordPattern(s, "(", "x");  // does not compile: unchanged
  EXPECT_EQ(s, "@a@");
  // The keyword matches here, but a missing value also leaves the macro standing. This differs
  // from DVAExpandURLTemplate, which removes unknown macros.
  dva_replaceAtQuotedKeywordPattern(s, "a", std::nullopt);
  EXPECT_EQ(s, "@a@");
}

TEST(CategoriesTest, Md5AndNumberText) {
  EXPECT_EQ(dva_MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(dva_MD5String("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // A lone 0xFF byte is not UTF-8. The data form reports that as std::nullopt, while the string
  // form returns an empty string, which cannot be mistaken for a digest of 32 characters.
  EXPECT_EQ(dva_MD5Data("\xff"), std::nullopt);
  EXPECT_EQ(dva_MD5String("\xff"), "");
  for (auto [v, text] : std::vector<std::pair<double, std::string>>{
           {1.5, "1.5"}, {2.0, "2"}, {0.0, "0"}, {100.0, "100"}, {0.5, "0.5"}, {-3.25, "-3.25"}})
    EXPECT_EQ(DVAStringFromDouble(v), text);
  // Dividing by zero gives infinity in IEEE arithmetic, and it is written as a word.
  EXPECT_EQ(DVAStringFromDouble(1.0 / 0.0), "inf");
}

TEST(CategoriesTest, ExpirationDates) {
  using namespace std::chrono;
  auto date = dva_dateFromHttpDateString("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date);
  EXPECT_EQ(duration_cast<seconds>(date->time_since_epoch()).count(), 784111777);
  // The formats accepted are the three of HTTP: the usual one, asctime, and the older one with a
  // two-digit year. All must name the same instant, so each result is compared with the first
  // date.
  EXPECT_EQ(dva_dateFromHttpDateString("Sun Nov  6 08:49:37 1994"), date);  // asctime pads the day
  EXPECT_EQ(dva_dateFromHttpDateString("06 Nov 1994"), std::nullopt);
  EXPECT_EQ(dva_dateFromHttpDateString("Sun Nov 6 08:49:37 1994"), date);
  EXPECT_EQ(dva_dateFromHttpDateString("Sunday, 06-Nov-94 08:49:37 GMT"), date);
  // The current time is passed in, so the expected values below can be exact.
  auto now = system_clock::now();
  const std::string d = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(dva_expirationDate({{"Date", d}, {"Cache-Control", "max-age=0"}}, now), std::nullopt);
  // A max-age is counted from the Date header: 60 seconds after the 1994 date, not after now.
  EXPECT_EQ(dva_expirationDate({{"Date", d}, {"Cache-Control", "max-age=60"}}, now), *date + seconds(60));
  EXPECT_EQ(dva_expirationDate({{"Date", d}, {"Cache-Control", "max-age=60, no-store"}}, now), std::nullopt);
  EXPECT_EQ(dva_expirationDate({{"Pragma", "no-cache"}, {"Cache-Control", "max-age=60"}}, now), std::nullopt);
  // With Expires the lifetime is Expires minus Date, here 08:50:37 - 08:49:37 = 60 seconds, and it
  // is added to now. That keeps a server clock that is off from shifting the result. A lifetime of
  // zero gives no date, as the next line shows.
  EXPECT_EQ(dva_expirationDate({{"Date", d}, {"Expires", "Sun, 06 Nov 1994 08:50:37 GMT"}}, now), now + seconds(60));
  EXPECT_EQ(dva_expirationDate({{"Date", d}, {"Expires", d}}, now), std::nullopt);
  // A Date nothing parses counts as now.
  EXPECT_EQ(dva_expirationDate({{"Date", "yesterday"}, {"Cache-Control", "max-age=5"}}, now), now + seconds(5));
  EXPECT_EQ(dva_expirationDate({{"Cache-Control", "max-age=x"}}, now), std::nullopt);
  EXPECT_EQ(dva_expirationDate({{"cache-control", "max-age=60"}}, now), std::nullopt);  // exact names
}

TEST(CategoriesTest, BaseNVectorsFromRfc4648) {
  auto b64 = DVA_BaseNStringEncoding::rfc4648Base64StringEncoding();
  auto b32 = DVA_BaseNStringEncoding::rfc4648Base32StringEncoding();
  auto hex = DVA_BaseNStringEncoding::hexStringEncoding();
  std::pair<std::string, std::string> v64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : v64) {
    EXPECT_EQ(b64.encode(in), out);
    EXPECT_EQ(b64.stringByDecoding(out), in);
  }
  // Six bytes are 48 bits, which need ten characters of 5 bits; six padding signs fill the second
  // block of eight.
  EXPECT_EQ(b32.encode("foobar"), "MZXW6YTBOI======");
  EXPECT_EQ(b32.encode("f"), "MY======");
  EXPECT_EQ(hex.encode("foobar"), "666F6F626172");
  EXPECT_EQ(hex.stringByDecoding("666f6F"), "foo");
  auto web = DVA_BaseNStringEncoding::rfc4648Base64WebsafeStringEncoding();
  // The bits 111110 111111 1111(00) are 62, 63 and 60. The first two are the places where the
  // web-safe alphabet has - and _ instead of + and /.
  EXPECT_EQ(web.encode("\xfb\xff"), "-_8=");
  web.setDoPad(false);
  // 16 bytes are 128 bits, so 22 characters of 6 bits; padding would have added two more.
  EXPECT_EQ(web.encode(std::string(16, '\0')), std::string(22, 'A'));
  EXPECT_EQ(b64.decode("Zg==Zg"), std::nullopt);  // data after padding
  EXPECT_EQ(b64.decode("Zh=="), std::nullopt);    // leftover bits not zero
  EXPECT_EQ(b64.decode("Z*=="), std::nullopt);
  // An alphabet must have a power of two as its length, so that each character stands for whole
  // bits. It must not repeat a character either, or decoding would be ambiguous.
  EXPECT_EQ(DVA_BaseNStringEncoding::stringEncodingWithString("abc"), std::nullopt);
  EXPECT_EQ(DVA_BaseNStringEncoding::stringEncodingWithString("aa"), std::nullopt);
  auto crockford = DVA_BaseNStringEncoding::crockfordBase32StringEncoding();
  EXPECT_EQ(crockford.decode("o1"), crockford.decode("01"));
  EXPECT_EQ(b64.description().substr(0, 22), "<Base64 StringEncoder:");
}

TEST(CategoriesTest, RectanglesAndJson) {
  // A negative width is turned round: x becomes 10 - 5 = 5 and the width 5, which covers the same
  // area.
  auto d = DVAShortDictionaryFromCGRect({10, 20, -5, 8});
  EXPECT_EQ(d, (foundation::Dictionary{{"x", 5.0}, {"y", 20.0}, {"w", 5.0}, {"h", 8.0}}));
  // Raw bytes and infinity have no JSON form, and one of them sits a level down, so the safe copy
  // has to go into nested dictionaries.
  foundation::Dictionary bad{{"a", foundation::Data{1, 2}}, {"n", foundation::Dictionary{{"b", 1.0 / 0.0}}}};
  DVAError error;
  EXPECT_EQ(dva_JSONStringPretty(bad, false, &error), std::nullopt);
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription, "Invalid JSON object.");
  auto safe = dva_JSONSafeDictionary(bad);
  EXPECT_EQ(dva_JSONStringPretty(safe, false), R"({"a":"<0102>","n":{"b":"inf"}})");
  EXPECT_EQ(dva_decodedJSONObject("\"x\""), foundation::Value("x"));
  EXPECT_EQ(dva_decodedJSONObject("{"), std::nullopt);
}

TEST(CategoriesTest, JsonTextAndItsLimits) {
  foundation::Dictionary d{{"i", 1}, {"r", 1.0}, {"n", foundation::Value()}, {"a", foundation::Array{"x", true}}};
  // Keys come out sorted, and 1.0 keeps its fraction so that it stays apart from the integer 1.
  EXPECT_EQ(dva_JSONStringPretty(d, false), R"({"a":["x",true],"i":1,"n":null,"r":1.0})");
  EXPECT_EQ(dva_JSONSafeDictionary(d), d);  // nothing to replace; a null is valid JSON
  EXPECT_NE(dva_JSONStringPretty(d, true)->find("\n"), std::string::npos);

  // A date inside an array makes the whole array unfit; the safe form describes it.
  foundation::Dictionary dated{{"when", foundation::Array{foundation::Date{}}}};
  EXPECT_EQ(dva_JSONStringPretty(dated, false), std::nullopt);
  auto safe = dva_JSONSafeDictionary(dated);
  // The typed get returns a null pointer for another type, so this proves that the whole array was
  // turned into one string.
  ASSERT_NE(safe.at("when").get<std::string>(), nullptr);
  EXPECT_TRUE(dva_JSONStringPretty(safe, false).has_value());
  EXPECT_EQ(dva_JSONStringPretty({{"bad", std::string("\xC3")}}, false), std::nullopt);  // not UTF-8

  // 2^64 - 1 does not fit a signed 64-bit integer; the decoded number equals a double, which
  // rounds it to 2^64.
  EXPECT_EQ(dva_decodedJSONObject("18446744073709551615"), foundation::Value(18446744073709551615.0));
  EXPECT_EQ(dva_decodedJSONObject("[1,null]"), foundation::Value(foundation::Array{1, foundation::Value()}));
  DVAError error;
  // The brackets balance, so it is the depth alone that makes the decoder refuse the text and
  // report an error.
  EXPECT_EQ(dva_decodedJSONObject(std::string(100000, '[') + std::string(100000, ']'), &error), std::nullopt);
  EXPECT_EQ(error.code, 2);
}

}  // namespace
}  // namespace brimvale::ads
