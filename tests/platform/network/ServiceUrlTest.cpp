#include "network/ServiceUrl.h"

#include <gtest/gtest.h>

namespace brimvale::network {
namespace {

TEST(ServiceUrl, HttpsAnywherePlainHttpOnlyToLoopback) {
  struct Case {
    const char* text;
    const char* base;     // nullptr: refused
    const char* refusal;  // part of the reason when refused
  } cases[] = {
      {"https://report.example.test", "https://report.example.test", nullptr},
      {"https://report.example.test/api//", "https://report.example.test/api", nullptr},
      {"http://127.0.0.1", "http://127.0.0.1", nullptr},
      {"http://127.1.2.3:80/x/", "http://127.1.2.3:80/x", nullptr},
      {"http://[::1]:8080", "http://[::1]:8080", nullptr},
      {"http://LOCALHOST", "http://LOCALHOST", nullptr},
      {"http://localhost:9/", "http://localhost:9", nullptr},
      {"HTTP://127.0.0.1", "HTTP://127.0.0.1", nullptr},
      {"http://example.test", nullptr, "plain http is allowed only to a loopback address"},
      {"http://128.0.0.1", nullptr, "loopback"},
      {"http://[::2]", nullptr, "loopback"},
      {"http://[::ffff:127.0.0.1]", nullptr, "loopback"},
      {"http://127.0.0.1.evil.test", nullptr, "loopback"},
      {"http://localhost.evil.test", nullptr, "loopback"},
      {"http://127.1", nullptr, "loopback"},
      {"https://user:secret@report.example.test", nullptr, "user information"},
      {"http://user@127.0.0.1", nullptr, "user information"},
      {"http://@127.0.0.1", nullptr, "user information"},
      {"ftp://127.0.0.1", nullptr, "only https"},
      {"https://report.example.test/?a=1", nullptr, "query or fragment"},
      {"https://report.example.test/#top", nullptr, "query or fragment"},
      {"https:///path", nullptr, "with a host"},
      {"report.example.test", nullptr, "with a host"},
      {"https://exa mple.test", nullptr, "with a host"},
      {"", nullptr, "no URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceUrl url = ServiceUrl::check(c.text);
    EXPECT_EQ(url.accepted(), c.base != nullptr) << url.refusal;
    if (c.base) {
      EXPECT_EQ(url.base, c.base);
    } else {
      EXPECT_NE(url.refusal.find(c.refusal), std::string::npos) << url.refusal;
      EXPECT_EQ(url.refusal.find("secret"), std::string::npos) << "a password is never repeated";
    }
  }
}

}  // namespace
}  // namespace brimvale::network
