#include "foundation/Url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

using brimvale::foundation::escapeQueryParameter;
using brimvale::foundation::isSameURL;
using brimvale::foundation::percentDecode;
using brimvale::foundation::percentEncode;
using brimvale::foundation::Url;
using brimvale::foundation::urlScheme;

namespace {

TEST(UrlTest, PercentDecodeDecodesEscapesAndKeepsPlus) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"index.html", "index.html"},
      {"a%20b", "a b"},
      {"a+b", "a+b"},  // "+" is not a space
      {"%2B", "+"},
      {"%2520", "%20"},  // one level only
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},  // lower-case hex digits
      {"caf\xC3\xA9%21", "caf\xC3\xA9!"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.input), std::optional<std::string>(c.expected)) << c.input;
  }
}

TEST(UrlTest, PercentDecodeFailsOnMalformedEscapesOrBytesThatAreNotUtf8) {
  const std::string failures[] = {
      "%",  // nothing after "%"
      "abc%",
      "%2",  // one digit
      "a%2",
      "%zz",
      "%G0",
      "%0G",
      "%%41",
      "% 20",
      "%C3",  // truncated two-byte sequence
      "%C3%28",
      "%FF",
      "%80",           // lone continuation byte
      "%C0%80",        // overlong
      "%ED%A0%80",     // surrogate
      "%F4%90%80%80",  // beyond U+10FFFF
      "\xFF",          // raw bytes are checked too
  };
  for (const auto& input : failures) {
    EXPECT_EQ(percentDecode(input), std::nullopt) << testing::PrintToString(input);
  }
}

TEST(UrlTest, ParsesAbsoluteUrlsIntoTheirParts) {
  struct Case {
    std::string input;
    std::string scheme, user, password, host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/games/index.html", "http", "", "", "127.0.0.1", 8080, "/games/index.html", {}, {}},
      {"HTTPS://user:pw@Example.COM/a/b?x=1&y=2#top", "https", "user", "pw", "Example.COM", {}, "/a/b", "x=1&y=2", "top"},
      {"http://[::1]:9000/p", "http", "", "", "::1", 9000, "/p", {}, {}},
      {"http://[2001:db8::7]/", "http", "", "", "2001:db8::7", {}, "/", {}, {}},
      {"http://host", "http", "", "", "host", {}, "", {}, {}},
      {"http://host?q", "http", "", "", "host", {}, "", "q", {}},
      {"http://h/a%20b.html?", "http", "", "", "h", {}, "/a%20b.html", "", {}},
      {"file:///tmp/x", "file", "", "", "", {}, "/tmp/x", {}, {}},
      {"mailto:someone@example.com", "mailto", "", "", "", {}, "someone@example.com", {}, {}},
      {"vmsg://open?url=http%3A%2F%2Fa.b%2F&x=a+b", "vmsg", "", "", "open", {}, "", "url=http%3A%2F%2Fa.b%2F&x=a+b", {}},
      {"about:blank", "about", "", "", "", {}, "blank", {}, {}},
      {"x-a.b+c:rest#f?g", "x-a.b+c", "", "", "", {}, "rest", {}, "f?g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->hasQuery, c.query.has_value());
    EXPECT_EQ(url->query, c.query.value_or(""));
    EXPECT_EQ(url->hasFragment, c.fragment.has_value());
    EXPECT_EQ(url->fragment, c.fragment.value_or(""));
    // Writing the parts back gives the same URL, apart from the lower-cased scheme.
    std::string expected = c.input;
    expected.replace(0, c.scheme.size(), c.scheme);
    EXPECT_EQ(url->toString(), expected);
  }

  // An empty port means none and is not written back.
  const auto emptyPort = Url::parse("http://host:/p");
  ASSERT_TRUE(emptyPort.has_value());
  EXPECT_EQ(emptyPort->host, "host");
  EXPECT_EQ(emptyPort->port, std::nullopt);
  EXPECT_EQ(emptyPort->toString(), "http://host/p");
}

TEST(UrlTest, RejectsTextThatIsNoUrl) {
  const std::string failures[] = {
      "",
      "no scheme here",
      "/games/index.html",  // relative: no scheme
      "1http://host/",      // scheme must start with a letter
      "ht tp://host/",
      ":nothing",
      "http://host:80a/",  // port digits only
      "http://host:-1/",
      "http://host:65536/",
      "http://host:99999999999999999999/",
      "http://[::1/",  // unclosed bracket
      "http://[not-an-ip]/",
      "http://[::1]x/",
      "http://a:b:80/",
      "http://a@b@c/",    // '@' inside the host
      "http://host/a b",  // space
      "http://host/%zz",  // malformed escape
      "http://host/%4",
      "http://host/a?%",
      "http://host/#%G1",
      "http://host/caf\xC3\xA9",  // characters outside ASCII must be escaped
      "http://host/a<b>",
      "http://ho st/",
  };
  for (const auto& input : failures) {
    EXPECT_FALSE(Url::parse(input).has_value()) << testing::PrintToString(input);
  }
}

TEST(UrlTest, ParsesRequestTargetsAsRelativeReferences) {
  const auto target = Url::parseReference("/games/a%2520b.html?lang=zh#x");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->scheme, "");
  EXPECT_EQ(target->host, "");
  EXPECT_EQ(target->path, "/games/a%2520b.html");
  EXPECT_EQ(target->decodedPath(), std::optional<std::string>("/games/a%20b.html"));
  EXPECT_EQ(target->query, "lang=zh");
  EXPECT_EQ(target->toString(), "/games/a%2520b.html?lang=zh#x");

  // The same rules as absolute URLs; a path whose escapes do not decode parses but has no decoded path.
  EXPECT_FALSE(Url::parseReference("/games/a b").has_value());
  EXPECT_FALSE(Url::parseReference("/games/%zz").has_value());
  EXPECT_FALSE(Url::parseReference("1a:b").has_value());  // a first segment with ':' must be a scheme
  const auto undecodable = Url::parseReference("/games/%FF");
  ASSERT_TRUE(undecodable.has_value());
  EXPECT_EQ(undecodable->decodedPath(), std::nullopt);
  const auto absolute = Url::parseReference("http://h:1/p");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->port, 1);
}

TEST(UrlTest, QueryItemsAreDecodedAndUndecodablePairsSkipped) {
  const auto url = Url::parse("http://h/p?a=1&b=x%20y&c&&d=%FF&e=1+2&=v&f=a=b&%41=%42");
  ASSERT_TRUE(url.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "x y"}, {"c", ""}, {"e", "1+2"}, {"", "v"}, {"f", "a=b"}, {"A", "B"}};
  EXPECT_EQ(url->queryItems(), expected);
  EXPECT_TRUE(Url::parse("http://h/p")->queryItems().empty());
}

TEST(UrlTest, PercentEncodeEscapesAllButUnreservedAndKept) {
  EXPECT_EQ(percentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percentEncode("a b/\xC3\xA9+"), "a%20b%2F%C3%A9%2B");
  EXPECT_EQ(percentEncode("a b/\xC3\xA9+", "/+"), "a%20b/%C3%A9+");
  EXPECT_EQ(percentEncode(std::string("\0", 1), std::string("\0", 1)), "%00");
  EXPECT_EQ(escapeQueryParameter("!*'\"();:@&=+$,/?%#[] x"),
            "%21%2A%27%22%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%20x");
  for (const std::string original : {"", "a b&c=d", "100%", "\xE4\xB8\xAD\xE6\x96\x87 +"}) {
    EXPECT_EQ(percentDecode(escapeQueryParameter(original)), std::optional<std::string>(original));
  }
}

// Addresses as WebKit hands them back (host case, default port, empty path) match the configured
// text; the same text matches whether or not it parses; other places do not.
TEST(UrlTest, IsSameURLComparesNormalisedAddresses) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://Ads.Example.com", "https://ads.example.com/", true},
      {"https://ads.example.com:443/core.html", "https://ads.example.com/core.html", true},
      {"http://127.0.0.1:80/x#frag", "http://127.0.0.1/x", true},
      {"/vzs/core.html", "/vzs/core.html", true},
      {"https://ads.example.com/a", "https://ads.example.com/b", false},
      {"https://ads.example.com:8443/", "https://ads.example.com/", false},
      {"/vzs/core.html", "https://ads.example.com/vzs/core.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSameURL(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The scheme a decision reads is the same whatever its letter case, also in a URL that does not
// parse as a whole; text that does not start with a scheme has none.
TEST(UrlTest, UrlSchemeIsLowerCasedAndOnlyAWellFormedOne) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"TEL:+15550100", "tel"},
      {"Tel:+1 555 0100", "tel"},
      {"FaceTime:someone@example.com", "facetime"},
      {"deeplink+:x", "deeplink+"},
      {"HTTPS://a.example/", "https"},
      {":x", std::nullopt},
      {"t el:1", std::nullopt},
      {"1tel:1", std::nullopt},
      {"no scheme", std::nullopt},
  };
  for (const auto& [text, scheme] : cases) EXPECT_EQ(urlScheme(text), scheme) << text;
}

}  // namespace
