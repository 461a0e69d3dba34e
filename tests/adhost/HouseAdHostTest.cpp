// The house-ad host over real loopback HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "adhost/HouseAdHost.h"
#include "foundation/ValueJson.h"
#include "network/HttpClient.h"
#include "server/ServerTestSupport.h"
#include "support/Files.h"

namespace brimvale::adhost {
namespace {

namespace fs = std::filesystem;
using foundation::Dictionary;
using foundation::Value;

// Sends real HTTP requests to a house-ad host on a loopback port and checks which creative, file
// or status comes back. Each test writes a manifest and its files into a temporary folder, starts
// a host on it and asks through get, post or decide. The usual path has two steps: a decide call
// returns a creative URL, and fetching that URL returns the ad or 204. Every request runs on a
// thread of its own that is joined before the response is returned, so calls are synchronous for
// the test. The last test reads manifests without a host.
network::HttpResponse perform(network::HttpRequest request) {
  network::HttpResponse response;
  std::thread([&] { response = network::HttpClient::shared().perform(std::move(request)); }).join();
  return response;
}

network::HttpResponse get(const std::string& url) {
  network::HttpRequest request;
  request.url = url;
  return perform(std::move(request));
}

network::HttpResponse post(const std::string& url, std::string body) {
  network::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return perform(std::move(request));
}

constexpr const char* kManifest = R"({"creatives": [
  {"id": "b320", "format": "banner", "width": 320, "height": 50, "file": "b320.html",
   "headers": {"x-vaza-refresh-rate": "30", "X-Vaza-Tracking-Urls": "{{host}}/vzs/track/impression?c=b320"}},
  {"id": "b300", "format": "banner", "width": 300, "height": 250, "file": "b300.html"},
  {"id": "full", "format": "interstitial", "width": 320, "height": 480, "file": "full.html",
   "headers": {"x-vaza-orientation": "portrait"}}
]})";

class HouseAdHostTest : public ::testing::Test {
protected:
  // The files are in place before the host is made, and it is started before a test asks for its
  // baseURL. The portal URL contains "&" and quotes so that a test can tell escaped from plain
  // insertion.
  void SetUp() override {
    root_.write("ads/manifest.json", kManifest);
    root_.write("ads/b320.html", "<a href=\"{{portal}}\">b320</a>");
    root_.write("ads/b300.html", "b300");
    root_.write("ads/full.html", "full");
    root_.write("page/vzs/static/core/vaza-core-v12.html", "<html>core</html>");
    root_.write("secret.txt", "secret");
    host_ = std::make_unique<HouseAdHost>(
        HouseAdHost::Options{root_.path() / "page", root_.path() / "ads", "https://portal.test/?a=1&b=\"2\""});
    host_->start();
  }

  // The decide answer for `parameters` (JSON text).
  Dictionary decide(const std::string& parameters) {
    auto response = post(host_->baseURL() + "/vzs/decide?call=VAZA_getAd", parameters);
    // The status must be 200 even when the answer is "invalid"; a refusal is told in the body, not
    // by the status.
    EXPECT_EQ(response.status, 200) << response.body;
    auto value = foundation::valueFromJsonText(response.body);
    const auto* d = value ? value->get<Dictionary>() : nullptr;
    // A body that is no JSON object gives an empty Dictionary, so the caller's own checks fail and
    // no null pointer is followed.
    return d ? *d : Dictionary{};
  }

  // Declared before host_, so the host is destroyed first and its folder after it.
  testing::TempDir root_{"adhost"};  // ads/, page/ and a secret.txt beside them
  std::unique_ptr<HouseAdHost> host_;
};

// The decide answer is the creative endpoint with the request's format and sizes; that endpoint
// gives the one creative that fits, or 204 with no body.
TEST_F(HouseAdHostTest, DecideAndCreativeChooseByFormatAndSize) {
  // In "sz" one fitting entry is enough: "728x90|320x50" finds b320. An ad_frame is an upper bound
  // instead: 1280 by 50 has room for b320 but is too low for b300, and 200 by 50 is too narrow for
  // both. A format such as "320x50_mb" carries its size in its name.
  struct Case {
    const char* parameters;
    const char* creative;  // nullptr: no fill
  } cases[] = {
      {R"({"request_id":"1","sz":"300x250","slotname":"dv-unit/1"})", "b300"},
      {R"({"request_id":"2","sz":"728x90|320x50"})", "b320"},
      {R"({"request_id":"3","sz":"728x90"})", nullptr},
      {R"({"request_id":"4","ad_frame":{"x":0,"y":0,"w":1280.0,"h":50.0}})", "b320"},
      {R"({"request_id":"5","ad_frame":{"x":0,"y":0,"w":200,"h":50}})", nullptr},
      {R"({"request_id":"6","format":"320x50_mb","fluid":"height"})", "b320"},
      {R"({"request_id":"7","format":"interstitial_mb"})", "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    Dictionary answer = decide(c.parameters);
    // The answer is "url" even in the cases with no fill; that shows only when the URL is fetched.
    ASSERT_EQ(answer["answer"], Value("url"));
    const auto* url = answer["url"].get<std::string>();
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(url->starts_with(host_->baseURL() + "/vzs/creative?")) << *url;
    auto creative = get(*url);
    if (c.creative) {
      EXPECT_EQ(creative.status, 200);
      EXPECT_NE(creative.body.find(c.creative), std::string::npos) << creative.body;
      EXPECT_EQ(creative.header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(creative.status, 204);
      EXPECT_EQ(creative.body, "");
    }
  }
  EXPECT_NE(decide(R"({"slotname":"a b&c"})")["url"].get<std::string>()->find("slot=a%20b%26c"), std::string::npos);
}

TEST_F(HouseAdHostTest, CreativeCarriesItsHeadersWithTheHostAndPortalFilledIn) {
  auto banner = get(host_->baseURL() + "/vzs/creative?format=banner&sz=320x50");
  ASSERT_EQ(banner.status, 200);
  EXPECT_EQ(banner.header("x-vaza-refresh-rate"), "30");
  // The manifest writes this name in mixed case, so the lookup must ignore case.
  EXPECT_EQ(banner.header("x-vaza-tracking-urls"), host_->baseURL() + "/vzs/track/impression?c=b320");
  // In HTML the portal is an attribute value, escaped as one.
  EXPECT_EQ(banner.body, "<a href=\"https://portal.test/?a=1&amp;b=&quot;2&quot;\">b320</a>");

  auto full = get(host_->baseURL() + "/vzs/creative?format=interstitial");
  EXPECT_EQ(full.header("x-vaza-orientation"), "portrait");
  // The refresh rate belongs to b320 alone; one creative's headers must not appear on another.
  EXPECT_FALSE(full.header("x-vaza-refresh-rate"));
}

TEST_F(HouseAdHostTest, FittingCreativesTakeTurns) {
  std::vector<std::string> bodies;
  // Without "sz" both banners fit, and the four answers must alternate, whichever comes first. The
  // interstitial must stay out: with three in turn, the third body would differ from the first.
  for (int i = 0; i < 4; ++i) bodies.push_back(get(host_->baseURL() + "/vzs/creative?format=banner").body);
  EXPECT_NE(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(bodies[1], bodies[3]);
}

TEST_F(HouseAdHostTest, ParametersThatAreNoObjectAreAnInvalidRequest) {
  for (const char* body : {"not json", "[1,2]", ""}) {
    SCOPED_TRACE(body);
    // "[1,2]" is well-formed JSON, so the host has to check for an object and not just for a
    // successful parse.
    Dictionary answer = decide(body);
    EXPECT_EQ(answer["answer"], Value("invalid"));
    EXPECT_TRUE(answer["errors"].is<std::string>());
  }
}

TEST_F(HouseAdHostTest, ConstantsAreStringsNamingThisHost) {
  auto response = get(host_->baseURL() + "/vzs/constants?js=vaza-lib-ios-3.2.0");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  auto value = foundation::valueFromJsonText(response.body);
  ASSERT_TRUE(value && value->is<Dictionary>());
  for (const auto& [key, v] : *value->get<Dictionary>()) EXPECT_TRUE(v.is<std::string>()) << key;
  // This is one of the report paths that ReportsAndPingsAreAcknowledged expects to be answered
  // with 204.
  EXPECT_EQ(value->get<Dictionary>()->at("bad_ad_report_path"), Value(host_->baseURL() + "/s/reportAd"));
}

TEST_F(HouseAdHostTest, FilesAreServedOnlyFromInsideTheirFolders) {
  auto page = get(host_->baseURL() + std::string(kCorePagePath));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>core</html>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get(host_->baseURL() + "/vzs/house/b300.html").body, "b300");

  // The link leads from inside ads/ back to the folder above it. A path through it contains no
  // "..", so only resolving the link shows that it leaves ads/.
  fs::create_directory_symlink(root_.path(), root_.path() / "ads" / "up");
  // The encoded forms must be judged after decoding. From ads/ one step up reaches secret.txt;
  // from page/vzs/static it takes three, hence the three "%2E%2E" parts. The last two paths name a
  // missing file and the folder itself.
  for (const char* path : {"/vzs/house/%2E%2E/secret.txt", "/vzs/house/..%2Fsecret.txt",
                           "/vzs/house/up/secret.txt", "/vzs/house/b300.html%00", "/vzs/static/%2E%2E/%2E%2E/%2E%2E/secret.txt",
                           "/vzs/static/core/missing.html", "/vzs/house/"}) {
    SCOPED_TRACE(path);
    auto response = get(host_->baseURL() + path);
    EXPECT_EQ(response.status, 404);
    // Several of the paths contain the word "secret", so this also fails if the error body repeats
    // the path.
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
  }
}

TEST_F(HouseAdHostTest, ReportsAndPingsAreAcknowledged) {
  for (const char* path : {"/vzs/track/impression?c=b320", "/vzs/track/click?c=b320", "/vzs/ping", "/ltr",
                           "/s/reportAd", "/vazad/ev_204?x=1", "/vazad/conversion/?a=b"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(host_->baseURL() + path).status, 204);
    EXPECT_EQ(post(host_->baseURL() + path, R"({"debugHeader":null})").status, 204);
    // Nothing of a body is kept, so no more than a little is read.
    EXPECT_EQ(post(host_->baseURL() + path, std::string(HouseAdHost::kMaxAcknowledgedBodyBytes, 'x')).status, 204);
    // The limit is inclusive: a body of exactly kMaxAcknowledgedBodyBytes is accepted and one byte
    // more gets 413.
    EXPECT_EQ(post(host_->baseURL() + path, std::string(HouseAdHost::kMaxAcknowledgedBodyBytes + 1, 'x')).status, 413);
  }
  EXPECT_EQ(get(host_->baseURL() + "/elsewhere").status, 404);
  EXPECT_EQ(get(host_->baseURL() + "/vzs/track/a/b").status, 404);
}

// Only the decide calls and the reports read a request body; a body sent anywhere else is refused
// unread. A request addressed to any other host is refused whatever its path.
TEST_F(HouseAdHostTest, BodiesOnlyWhereTheyAreReadAndRequestsOnlyForThisHost) {
  for (const std::string& path : {std::string(kCorePagePath), std::string("/vzs/constants"),
                                  std::string("/vzs/creative?format=banner"), std::string("/vzs/house/b300.html"),
                                  std::string("/elsewhere")}) {
    SCOPED_TRACE(path);
    // Even "/elsewhere" gives 413 here and 404 only without a body, so the body is judged before
    // the path.
    EXPECT_EQ(post(host_->baseURL() + path, "{}").status, 413);
    EXPECT_EQ(get(host_->baseURL() + path).status, path == "/elsewhere" ? 404 : 200);
  }
  EXPECT_EQ(decide(R"({"format": "320x50_mb"})").count("url"), 1u);

  const std::string port = std::to_string(host_->port());
  for (const auto& [host, status] : std::vector<std::pair<std::string, std::string>>{
           {"evil.example", "421 Misdirected Request"},
           {"evil.example:" + port, "421 Misdirected Request"},
           {"localhost:" + port, "200 OK"},
           {"127.0.0.1:" + port, "200 OK"}}) {
    SCOPED_TRACE(host);
    server::testing::Client client(host_->port());
    // Written by hand because the Host header must differ from the address connected to. The right
    // port does not make up for a wrong name.
    client.send("GET " + std::string(kCorePagePath) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string answer = client.readToEnd();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 " + status);
  }
}

TEST(HouseAdHost, ABundleWithoutHouseAdsHasNoFill) {
  testing::TempDir empty("adhost-empty");
  // The "ads" folder is never created. That counts as having no house ads, not as a problem,
  // unlike the broken manifests in the last test.
  HouseAdHost host({HouseAdHost::defaultPageFolder(), empty.path() / "ads", ""});
  host.start();
  EXPECT_TRUE(host.houseAds().creatives.empty());
  EXPECT_TRUE(host.houseAds().problems.empty());
  for (const char* query : {"format=banner", "format=interstitial", "format=banner&sz=320x50"}) {
    auto response = get(host.baseURL() + "/vzs/creative?" + query);
    EXPECT_EQ(response.status, 204) << query;
    EXPECT_EQ(response.body, "");
  }
}

// A native request names its templates; the host answers with a native creative of one of them,
// its JSON marked as a native response, with the host and portal filled in as plain text.
TEST(HouseAdHostNative, ANativeRequestGetsANativeCreativeOfATemplateItAskedFor) {
  testing::TempDir root("adhost-native");
  root.write("ads/manifest.json", R"({"creatives": [
    {"id": "b320", "format": "banner", "width": 320, "height": 50, "file": "b320.html"},
    {"id": "content", "format": "native", "template": 1, "file": "content.json"},
    {"id": "install", "format": "native", "template": 2, "file": "install.json"},
    {"id": "bad", "format": "native", "template": 5, "file": "bad.json"}
  ]})");
  root.write("ads/b320.html", "b320");
  root.write("ads/content.json", R"({"ads":[{"template_id":1,"url":"{{host}}/x","portal":"{{portal}}"}]})");
  root.write("ads/install.json", R"({"ads":[{"template_id":2}]})");
  HouseAdHost host(HouseAdHost::Options{root.path() / "page", root.path() / "ads", "https://portal.test/?a=1&b=2"});
  host.start();
  // Four entries are listed; "bad" is left out and the others still load.
  EXPECT_EQ(host.houseAds().creatives.size(), 3u);
  ASSERT_EQ(host.houseAds().problems.size(), 1u) << "template 5 is no native template";

  auto decision = host.decide(Dictionary{{"native_templates", "1"}, {"native_version", std::int64_t{3}}});
  // The pointer leads into `decision`, which therefore has to be a named variable that outlives
  // it.
  const auto* url = decision.get<Dictionary>()->at("url").get<std::string>();
  ASSERT_NE(url, nullptr);
  EXPECT_NE(url->find("format=native&templates=1"), std::string::npos) << *url;
  auto content = get(*url);
  ASSERT_EQ(content.status, 200);
  EXPECT_EQ(content.header("x-vaza-ad-format"), "native");
  EXPECT_EQ(content.header("Content-Type"), "application/json");
  // The "&" of the portal stays as it is, whereas in an HTML creative it becomes "&amp;".
  EXPECT_EQ(content.body, R"({"ads":[{"template_id":1,"url":")" + host.baseURL() +
                              R"(/x","portal":"https://portal.test/?a=1&b=2"}]})");

  EXPECT_EQ(get(host.baseURL() + "/vzs/creative?format=native&templates=2").body, R"({"ads":[{"template_id":2}]})");
  EXPECT_EQ(get(host.baseURL() + "/vzs/creative?format=native&templates=3").status, 204) << "no custom template here";
  EXPECT_EQ(get(host.baseURL() + "/vzs/creative?format=banner&sz=320x50").body, "b320") << "banners never get native ads";
}

// Of eight entries one is usable; each of the others has a single flaw: an unknown format, a
// negative width, a width given as text, no file, a Content-Type of its own, a line break that
// would split the header in two, and an entry that is no object. ok.html is never written, so
// loading does not depend on the file being there.
TEST(HouseAds, UnusableEntriesAreLeftOutAndNamed) {
  testing::TempDir ads("adhost-manifest");
  ads.write("manifest.json", R"({"creatives": [
    {"id": "ok", "format": "banner", "width": 320, "height": 50, "file": "ok.html"},
    {"id": "video", "format": "video", "width": 320, "height": 50, "file": "v.html"},
    {"id": "wide", "format": "banner", "width": -1, "height": 50, "file": "w.html"},
    {"id": "typed", "format": "banner", "width": "320", "height": 50, "file": "w.html"},
    {"id": "nofile", "format": "banner", "width": 320, "height": 50},
    {"id": "own", "format": "banner", "width": 320, "height": 50, "file": "o.html", "headers": {"Content-Type": "text/plain"}},
    {"id": "split", "format": "banner", "width": 320, "height": 50, "file": "s.html", "headers": {"x-vaza-a": "1\r\nSet-Cookie: x"}},
    "text"
  ]})");
  HouseAds loaded = HouseAds::load(ads.path());
  ASSERT_EQ(loaded.creatives.size(), 1u);
  EXPECT_EQ(loaded.creatives[0].id, "ok");
  EXPECT_EQ(loaded.problems.size(), 7u);

  // Here the manifest as a whole is unusable, by syntax, by the type of "creatives" or by its
  // outermost type, so each text gives one problem and no creatives.
  for (const char* text : {"{", R"({"creatives": {}})", "[]"}) {
    ads.write("manifest.json", text);
    HouseAds broken = HouseAds::load(ads.path());
    EXPECT_TRUE(broken.creatives.empty()) << text;
    EXPECT_EQ(broken.problems.size(), 1u) << text;
  }
}

}  // namespace
}  // namespace brimvale::adhost
