/*
 * Checks what a response object reports before any server sends it: status, reason, headers and
 * body bytes. One table runs over the ready-made responses and the body kinds, including values
 * that cannot be serialised. A second test looks at the JSON and property list text itself,
 * comparing JSON by content and the property list by fragments.
 */
#include "server/HttpResponse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brimvale::server {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Turns an absent body into a marker string, so that one string column in the table can stand for
// both cases. An empty body stays an empty string and is told apart from no body.
std::string text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

TEST(HttpResponse, StatusHeadersAndBodyOfEachKind) {
  const std::string server = "Lantern 0.4.0";
  // A value that cannot be serialised does not change the status: the response is still 200 with
  // the content type of its kind, and the failure shows only as text in the body. A header given
  // to RAW replaces the default of the same name, as the Server value "me" does.
  struct Case {
    const char* name;
    HttpResponse response;
    int status;
    std::string reason;
    HeaderMap headers;
    std::string body;  // "(none)" for no body
  } cases[] = {
      {"ok string", HttpResponse::OK(HttpResponseBody::STRING("hi")), 200, "OK", {{"Server", server}}, "hi"},
      {"ok html", HttpResponse::OK(HttpResponseBody::HTML("x")), 200, "OK", {{"Server", server}, {"Content-Type", "text/html"}}, "<html><meta charset=\"UTF-8\"><body>x</body></html>"},
      {"ok xml", HttpResponse::OK(HttpResponseBody::XML(Value(1))), 200, "OK", {{"Server", server}, {"Content-Type", "application/xml"}}, "XML serialization not supported."},
      {"ok json of a bare string", HttpResponse::OK(HttpResponseBody::JSON(Value("s"))), 200, "OK", {{"Server", server}, {"Content-Type", "application/json"}}, "Invalid object to serialise."},
      {"ok json holding data", HttpResponse::OK(HttpResponseBody::JSON(Value(Dictionary{{"d", Value(foundation::Data{1})}}))), 200, "OK", {{"Server", server}, {"Content-Type", "application/json"}}, "Invalid object to serialise."},
      {"ok plist holding a null", HttpResponse::OK(HttpResponseBody::PLIST(Value(foundation::Array{Value()}))), 200, "OK", {{"Server", server}, {"Content-Type", "application/xml"}}, "Invalid object to serialise."},
      {"moved", HttpResponse::MovedPermanently("/a"), 301, "Moved Permanently", {{"Server", server}, {"Location", "/a"}}, "(none)"},
      {"raw bare", HttpResponse::RAW(200, "OK"), 200, "OK", {{"Server", server}}, "(none)"},
      {"raw replacing Server", HttpResponse::RAW(299, "Fine", HeaderMap{{"Server", "me"}, {"X", "y"}}, Bytes{'a', 'b'}), 299, "Fine", {{"Server", "me"}, {"X", "y"}}, "ab"},
      {"created", HttpResponse::Created(), 201, "Created", {{"Server", server}}, "(none)"},
      {"accepted", HttpResponse::Accepted(), 202, "Accepted", {{"Server", server}}, "(none)"},
      {"bad request", HttpResponse::BadRequest(), 400, "Bad Request", {{"Server", server}}, "(none)"},
      {"unauthorized", HttpResponse::Unauthorized(), 401, "Unauthorized", {{"Server", server}}, "(none)"},
      {"forbidden", HttpResponse::Forbidden(), 403, "Forbidden", {{"Server", server}}, "(none)"},
      {"not found", HttpResponse::NotFound(), 404, "Not Found", {{"Server", server}}, "(none)"},
      {"internal error", HttpResponse::InternalServerError(), 500, "Internal Server Error", {{"Server", server}}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.numericStatus(), c.status);
    EXPECT_EQ(c.response.reasonPhrase(), c.reason);
    EXPECT_EQ(c.response.headerFields(), c.headers);
    EXPECT_EQ(text(c.response.bodyBytes()), c.body);
    // The length is 0 when there is no body; otherwise it counts bytes, so "hi" gives 2.
    EXPECT_EQ(c.response.bodyLength(), c.body == "(none)" ? 0 : c.body.size());
  }
}

TEST(HttpResponse, SerialisesJsonAndPropertyLists) {
  Value object(Dictionary{{"name", Value("a/b")}, {"n", Value(3)}, {"list", Value(foundation::Array{Value(true), Value()})}});
  std::string json = HttpResponseBody::JSON(object).bodyText();
  // Both sides are parsed before they are compared, so key order and white space cannot fail the
  // test; the layout is checked separately below.
  EXPECT_EQ(nlohmann::json::parse(json),
            nlohmann::json::parse(R"({"name":"a/b","n":3,"list":[true,null]})"));
  EXPECT_NE(json.find('\n'), std::string::npos) << "pretty-printed";

  Value plistObject(Dictionary{{"k", Value("v")}, {"n", Value(7)}});
  std::string plist = HttpResponseBody::PLIST(plistObject).bodyText();
  // Fragments are enough here: they show the version, the key and one element for each value type
  // without fixing the indentation or the header of the document.
  EXPECT_NE(plist.find("<plist version=\"1.0\">"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<key>k</key>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<string>v</string>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<integer>7</integer>"), std::string::npos) << plist;
}

}  // namespace
}  // namespace brimvale::server
