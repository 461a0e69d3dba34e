/*
 * Drives the ad fetcher and its URL connection, mostly against loopback HTTP servers, and checks
 * what reaches the ad, the flag store, the response cache and the delegate. The fixture's fetch
 * helper starts one fetch, runs the main loop until a recording delegate holds an outcome, and
 * returns it for the test to judge. Ads that already carry HTML exercise header handling without a
 * server; ads with a URL go through the connection. Flags, cache, whitelist and token dispenser
 * outlive a single test, so the fixture clears the first three before each one and a scoped helper
 * signs the dispenser in and out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVALTR.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/request/DVAAdFetcher.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/request/DVAURLConnection.h"
#include "ads/request/DVATokenDispenser.h"
#include "dispatch/Dispatch.h"
#include "support/Environment.h"
#include "support/LoopbackHttpServer.h"
#include "support/Ports.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::LoopbackHttpServer;
using foundation::Dictionary;
using foundation::Value;
using Reply = LoopbackHttpServer::Reply;

// The error and response code carry meaning for a failure only. A default value, neither fetched
// nor with an error, is also what the fetch helper returns when nothing arrived, so asserting that
// the error is set tells a reported failure from silence.
struct Outcome {
  bool fetched = false;
  std::optional<DVARequestError> error;
  long responseCode = 0;
};

// Appends instead of overwriting, so a second notification for the same fetch shows up as a second
// entry.
class RecordingDelegate : public DVAAdFetcherDelegate {
public:
  void adFetcherDidFetchAd(DVAAdFetcher&, const std::shared_ptr<DVAAd>&) override {
    outcomes.push_back({true, std::nullopt, 0});
  }
  void adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher&, const std::shared_ptr<DVAAd>&,
                                                      const DVARequestError& error, long responseCode) override {
    outcomes.push_back({false, error, responseCode});
  }
  std::vector<Outcome> outcomes;
};

// The shared dispenser signed in, holding the token "tok-123"; its token service is a loopback
// server. Everything goes back as it was at the end.
class SignedInDispenser {
public:
  // The old base URL and profile are copied in the initializer list, before the body replaces
  // both; the destructor needs these copies.
  SignedInDispenser() : savedBase_(DVAAdServerBaseURL()), savedProfile_(DVADevice::sharedInstance().profile()) {
    auto open = savedProfile_;
    open.limitAdTracking = false;
    DVADevice::sharedInstance().setProfile(open);
    // Token exchanges now go to the loopback service, where a test can read them.
    DVASetAdServerBaseURL(service.baseURL());
    flags_.set("enable_signed_in_ads", true);
    const auto now = std::chrono::system_clock::now();
    // The entry runs for an hour from now, matching the 3600 seconds, so it does not expire while
    // a test runs.
    dispenser().setCacheEntryForUser({"tok-123", now, now + std::chrono::hours(1), 3600},
                                     DVASignedInUser("https://issuer.test", "user-1", "client-1", {}));
    // The provider uses the same issuer, user and client as the cached entry. Its "refresh-1" is
    // the refresh token a later exchange has to send.
    dispenser().setProvider(std::make_shared<testing::TestSignInProvider>(
        "client-1", testing::TestSignInProvider::idTokenFor("https://issuer.test", "user-1"), "refresh-1"));
  }
  ~SignedInDispenser() {
    // Has to come before refreshToken, which would otherwise start a new exchange while the
    // sign-in is being taken down.
    flags_.remove("enable_signed_in_ads");
    dispenser().refreshToken("tok-123");  // drops the entry; nothing is requested with the flag off
    dispenser().setProvider(nullptr);
    dispenser().minLifespan();  // waits for the token queue
    // Put back after the wait above, so work still on the token queue does not see the base URL
    // change under it.
    DVASetAdServerBaseURL(savedBase_);
    DVADevice::sharedInstance().setProfile(savedProfile_);
  }
  static DVATokenDispenser& dispenser() { return DVATokenDispenser::sharedInstance(); }

  // Declared first and so destroyed last: the server is still up while the destructor's body
  // drains the token queue.
  LoopbackHttpServer service;

private:
  DVAFlagStore flags_ = DVAFlagStore::standard();
  std::string savedBase_;
  DVADeviceProfile savedProfile_;
};

class AdFetcherTest : public ::testing::Test {
protected:
  // Drops what an earlier test may have left behind. The whitelist is reset as well as its flag,
  // since domains worked out earlier would otherwise hide a flag set by the next test.
  void SetUp() override {
    DVAAdFetcher::resetWhitelistedDomains();
    DVAURLConnection::clearCache();
    flags.remove("whitelisted_ad_request_domains");
    flags.remove("use_https");
    flags.remove("content_url_enabled");
  }

  // Runs one fetch of `ad` to its single outcome.
  Outcome fetch(const std::shared_ptr<DVAAd>& ad, const std::optional<DVAHeaders>& headers = std::nullopt,
                std::shared_ptr<DVAAdFetcher> fetcher = nullptr) {
    // A fetcher serves one fetch, so each call gets a fresh one unless the test passes its own to
    // shorten its timeout or inspect it afterwards.
    if (!fetcher) fetcher = std::make_shared<DVAAdFetcher>();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = DVARequest::request();
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns an Outcome.
    EXPECT_TRUE(fetcher->fetchRemainingContentForAdHeadersDelegateRequest(ad, headers, delegate, request.get()));
    EXPECT_TRUE(dispatch::runMainUntil([&] { return !delegate->outcomes.empty(); }, std::chrono::seconds(20)));
    // Nothing more arrives afterwards.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(20));
    // The extra 20 ms of main loop gives a second notification the chance to arrive and be counted
    // here.
    EXPECT_EQ(delegate->outcomes.size(), 1u);
    return delegate->outcomes.empty() ? Outcome{} : delegate->outcomes.front();
  }

  // Has no HTML, so the fetcher has to go to the network for it.
  static std::shared_ptr<DVAAd> adWithURL(const std::string& url) {
    auto ad = std::make_shared<DVAAd>();
    ad->setAdURL(url);
    return ad;
  }
  // The creative is already there, so a fetch makes no request and just applies the headers it is
  // handed.
  static std::shared_ptr<DVAAd> adWithHTML() {
    auto ad = std::make_shared<DVAAd>();
    ad->setAdHTML("<p>ad</p>");
    ad->setAdBaseURL("https://ads.example.test/");
    return ad;
  }

  // Held by value but working on the common store: tests set flags here that the fetcher obeys,
  // and read back flags that the fetcher wrote.
  DVAFlagStore flags = DVAFlagStore::standard();
};

TEST_F(AdFetcherTest, ResponseHeaderMatrix) {
  int started = 0, stopped = 0;
  DVAEarlyActivityHooks hooks;
  hooks.startContentHashing = [&] { ++started; };
  hooks.stopContentHashing = [&] { ++stopped; };
  // The hooks refer to this function's local counters, so the empty set installed at the end has
  // to replace them before those go out of scope.
  DVAApplication::setEarlyActivityHooks(hooks);

  struct Case {
    const char* name;
    DVAHeaders headers;
    std::function<void(const DVAAd&, const Outcome&)> check;
  };
  // Builds the check for cases where just the response type matters. The type is captured by value
  // because the returned lambda outlives the parameter.
  auto fetchedAs = [](DVAAdResponseType type) {
    return [type](const DVAAd& ad, const Outcome& o) {
      EXPECT_TRUE(o.fetched);
      EXPECT_EQ(ad.responseType(), type);
    };
  };
  // Values differ in how strictly they are matched: "HEIGHT" and "Native" are accepted, while
  // "Portrait" counts as unknown. A mediation header of "0" is the same as none, even with a JSON
  // content type. When native format and custom rendering are both given, native wins.
  const Case cases[] = {
      {"tracking lists, any case",
       {{"X-Vaza-Click-Tracking-Urls", "https://c.test/1 https://c.test/2"},
        {"x-vaza-TRACKING-urls", "https://i.test/1\thttps://i.test/2"},
        {"x-vaza-manual-tracking-urls", "https://m.test/1 %zz"}},
       [](const DVAAd& ad, const Outcome&) {
         // Lists split on any whitespace used here: a space for the click URLs, a tab for the
         // impression URLs.
         EXPECT_EQ(ad.clickURLs(), (std::set<std::string>{"https://c.test/1", "https://c.test/2"}));
         EXPECT_EQ(ad.impressionURLs(), (std::set<std::string>{"https://i.test/1", "https://i.test/2"}));
         // "%zz" is not a valid URL and is dropped without losing the entry before it.
         EXPECT_EQ(ad.manualImpressionURLs(), (std::set<std::string>{"https://m.test/1"}));
         // Header names are stored in lower case: the name sent with capitals is found under its
         // lower-case form and not under the one sent.
         EXPECT_EQ(ad.responseHeaders()->count("x-vaza-tracking-urls"), 1u);
         EXPECT_EQ(ad.responseHeaders()->count("x-vaza-TRACKING-urls"), 0u);
       }},
      {"radivi vazu object, orientation, refresh, debug, size",
       {{"x-vaza-radivivazu", R"({"r":1})"},
        {"x-vaza-orientation", "landscape"},
        {"x-vaza-refresh-rate", "12.5"},
        {"x-vaza-debug-dialog", "dbg"},
        {"x-vaza-ad-size", "320x50"}},
       [](const DVAAd& ad, const Outcome&) {
         EXPECT_EQ(ad.radiviVazuConfigurations(), (Dictionary{{"r", 1}}));
         // 24 is 8 + 16, the two landscape bits. Portrait gives 2 + 4 = 6 in the redirect test,
         // and an unknown value gives all four, 30.
         EXPECT_EQ(ad.supportedOrientations(), 24u);
         EXPECT_EQ(ad.reloadInterval(), 12.5);
         EXPECT_EQ(ad.debugDialog(), "dbg");
         EXPECT_EQ(ad.customAdSizeString(), "320x50");
       }},
      {"bad radivi vazu, unknown orientation, negative refresh",
       {{"x-vaza-radivivazu", "{nope"}, {"x-vaza-orientation", "Portrait"}, {"x-vaza-refresh-rate", "-5"}},
       [](const DVAAd& ad, const Outcome&) {
         // Text that does not parse clears the configuration set before the fetch, whereas a
         // negative refresh rate leaves the earlier interval alone.
         EXPECT_EQ(ad.radiviVazuConfigurations(), std::nullopt);
         EXPECT_EQ(ad.supportedOrientations(), 30u);
         EXPECT_EQ(ad.reloadInterval(), 7);  // the ad's own value stays
         EXPECT_EQ(ad.debugDialog(), std::nullopt);
       }},
      {"zero refresh", {{"x-vaza-refresh-rate", "0"}}, [](const DVAAd& ad, const Outcome&) { EXPECT_EQ(ad.reloadInterval(), 0); }},
      {"scroll disabled, fluid height, swipe and protection",
       {{"x-vaza-disable-activation-and-scroll", " yes"},
        {"x-vaza-fluid", "HEIGHT"},
        {"x-vaza-swipe-to-view-controller", R"({"swipe_to_viewcontroller":{"d":1}})"},
        {"x-vaza-auto-protection-configuration", R"({"p":true})"}},
       [](const DVAAd& ad, const Outcome&) {
         // The header value is " yes": the leading space does not stop it from reading as true.
         EXPECT_FALSE(ad.isScrollEnabled());
         EXPECT_TRUE(ad.isFluid());
         // The whole object is kept, outer key included, not just the part inside it.
         EXPECT_EQ(ad.swipeToViewControllerConfigurations(), (Dictionary{{"swipe_to_viewcontroller", Dictionary{{"d", 1}}}}));
         EXPECT_EQ(ad.autoClickProtection(), (Dictionary{{"p", true}}));
       }},
      {"empty swipe and bad protection are not kept",
       {{"x-vaza-swipe-to-view-controller", "{}"}, {"x-vaza-auto-protection-configuration", "[1"}, {"x-vaza-disable-activation-and-scroll", "no"}},
       [](const DVAAd& ad, const Outcome&) {
         // "{}" parses but is empty, and "[1" does not parse at all; both leave the ad without a
         // value.
         EXPECT_EQ(ad.swipeToViewControllerConfigurations(), std::nullopt);
         EXPECT_EQ(ad.autoClickProtection(), std::nullopt);
         EXPECT_TRUE(ad.isScrollEnabled());
       }},
      {"mediation with JSON content type", {{"X-VAZA-MEDIATION", "1"}, {"Content-Type", "application/json; charset=utf-8"}}, fetchedAs(kDVAAdResponseTypeMediation)},
      {"mediation with HTML content type", {{"X-VAZA-MEDIATION", "1"}, {"Content-Type", "text/html"}}, [](const DVAAd& ad, const Outcome& o) {
         EXPECT_EQ(ad.responseType(), kDVAAdResponseTypeNone);
         ASSERT_TRUE(o.error);
         EXPECT_EQ(o.error->code(), kDVAErrorServerError);
         // The fault lies in the content type, not in an HTTP status, so there is no response code
         // to report.
         EXPECT_EQ(o.responseCode, 0);
       }},
      {"mediation off", {{"x-vaza-mediation", "0"}, {"content-type", "application/json"}}, fetchedAs(kDVAAdResponseTypeHTML)},
      {"native", {{"x-vaza-ad-format", "Native"}, {"x-vaza-custom-rendering-allowed", "true"}}, fetchedAs(kDVAAdResponseTypeNative)},
      {"custom rendered", {{"x-vaza-custom-rendering-allowed", "true"}}, fetchedAs(kDVAAdResponseTypeCustomRendered)},
      {"plain", {}, fetchedAs(kDVAAdResponseTypeHTML)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ad = adWithHTML();
    // Values from before the fetch let a check tell "left alone" from "cleared": the interval
    // should stay 7 when its header is rejected, and the old configuration should not survive a
    // bad one.
    ad->setReloadInterval(7);
    ad->setRadiviVazuConfigurations(Dictionary{{"old", 1}});
    Outcome o = fetch(ad, c.headers);
    c.check(*ad, o);
  }

  // Content hashing and the flags the fetcher writes.
  started = stopped = 0;
  // Not opted out means hashing may run, so the fetcher calls the start hook and stores the
  // content URL flag.
  fetch(adWithHTML(), DVAHeaders{{"x-vaza-content-url-opted-out", "false"}, {"x-vaza-use-https", "true"}});
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_TRUE(flags.boolean("content_url_enabled", false));
  EXPECT_TRUE(flags.boolean("use_https", false));
  // Only the exact text "false" was accepted above; "False" is treated as opted out, which stops
  // hashing and removes the flag.
  fetch(adWithHTML(), DVAHeaders{{"x-vaza-content-url-opted-out", "False"}});
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(flags.contains("content_url_enabled"));
  EXPECT_TRUE(flags.boolean("use_https", false));  // missing: a stored value stays
  flags.remove("use_https");
  fetch(adWithHTML(), DVAHeaders{{"x-vaza-dws-query-id", "q-42"}});
  EXPECT_TRUE(flags.contains("use_https"));
  // The fallback passed here is true, so a false result can only come from a value the fetcher
  // stored when neither header nor flag was present.
  EXPECT_FALSE(flags.boolean("use_https", true));
  EXPECT_EQ(DVALTR::sharedInstance().DWSQueryID(), "q-42");
  DVAApplication::setEarlyActivityHooks({});
}

TEST_F(AdFetcherTest, AuthorizationOnlyForHttpsWhitelistedHosts) {
  // The loopback address is whitelisted too, so in the last part of this test the scheme alone is
  // the reason for withholding the token.
  flags.set("whitelisted_ad_request_domains", foundation::Array{"ads.example.test", "127.0.0.1"});
  DVAAdFetcher fetcher;
  EXPECT_TRUE(fetcher.requestHeadersForURL("https://ads.example.test/a").empty()) << "not signed in, no token";

  SignedInDispenser signedIn;
  const std::pair<const char*, bool> cases[] = {
      {"https://ads.example.test/a?x=1", true},
      {"HTTPS://ads.example.test/a", true},
      {"http://ads.example.test/a", false},
      {"https://other.example.test/a", false},
      {"https://ADS.example.test/a", false},
      {"not a url", false},
  };
  for (const auto& [url, authorized] : cases) {
    // A new fetcher for each URL, so the token it reports cannot come from an earlier case.
    DVAAdFetcher f;
    auto headers = f.requestHeadersForURL(url);
    DVAHeaders expected;
    if (authorized) expected["Authorization"] = "Bearer tok-123";
    EXPECT_EQ(headers, expected) << url;
    EXPECT_EQ(f.signedInAdsToken().has_value(), authorized) << url;
  }

  // A cleared token goes back to the dispenser, which forgets it and asks the token service anew.
  auto f = std::make_shared<DVAAdFetcher>();
  // Makes this fetcher take a token first; without one it would have nothing to give back when the
  // header says "Clear".
  f->requestHeadersForURL("https://ads.example.test/a");
  fetch(adWithHTML(), DVAHeaders{{"x-vaza-oauth-token-status", "Clear"}}, f);
  EXPECT_FALSE(f->signedInAdsToken());
  EXPECT_TRUE(dispatch::runMainUntil([&] { return !signedIn.service.requests().empty(); }, std::chrono::seconds(10)));
  auto exchanges = signedIn.service.requests();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].path, "/token/v1/refresh");
  EXPECT_NE(exchanges[0].body.find("refresh_token=refresh-1"), std::string::npos) << exchanges[0].body;

  // Over plain http the token never leaves, even to a whitelisted host.
  LoopbackHttpServer server(Reply{200, "text/html", "<p>x</p>"});
  fetch(adWithURL(server.baseURL() + "/ad"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

// A connection delegate that grants credentials for the hops whose path it names.
class CredentialDelegate : public DVAURLConnectionDelegate {
public:
  // No error means no objection, so the connection follows every redirect.
  std::optional<DVAError> connectionShouldRedirectToURL(DVAURLConnection&, const std::string&) override {
    return std::nullopt;
  }
  void connectionLoadDidReceiveRedirectResponse(DVAURLConnection&, const DVAURLResponse&) override {}
  DVAHeaders connectionCredentialHeadersForURL(DVAURLConnection&, const std::string& url) override {
    // Recorded before the decision, so URLs that get no credentials are listed too.
    asked.push_back(url);
    if (url.find("/trusted") == std::string::npos) return {};
    return {{"Authorization", "Bearer granted"}};
  }
  bool connectionLoadShouldUseCachedResponse(DVAURLConnection&, const DVAURLResponse&) override { return false; }
  void connectionLoadDidReceiveCachedResponse(DVAURLConnection&, const DVACachedURLResponse&) override {}
  void connectionLoadDidFinishBaseURL(DVAURLConnection&, const std::optional<std::string>&, const std::string&) override {
    done = true;
  }
  void connectionLoadDidFailHttpStatusCode(DVAURLConnection&, const std::optional<DVAError>&, long) override {
    done = true;
  }
  std::vector<std::string> asked;
  // Set on success and on failure alike, so the wait ends either way and the recorded requests
  // decide the test.
  bool done = false;
};

TEST_F(AdFetcherTest, EachRedirectHopCarriesOnlyTheCredentialsGrantedForItsOwnURL) {
  LoopbackHttpServer server;
  server.on("/start", Reply{302, std::nullopt, "", {}, {{"Location", "/elsewhere"}}});
  server.on("/elsewhere", Reply{307, std::nullopt, "", {}, {{"Location", "/trusted"}}});
  // The hop after the granted one matters: it shows that a credential given for "/trusted" does
  // not stick to the request for "/end".
  server.on("/trusted", Reply{302, std::nullopt, "", {}, {{"Location", "/end"}}});
  server.on("/end", Reply{200, "text/html", "<p>x</p>"});
  auto delegate = std::make_shared<CredentialDelegate>();
  auto connection = std::make_shared<DVAURLConnection>();
  // The second header shows that following a redirect removes the authorization alone and not the
  // caller's other headers.
  DVAURLRequest request{server.baseURL() + "/start", "GET", {{"Authorization", "Bearer first-hop"}, {"X-Other", "kept"}}, ""};
  ASSERT_TRUE(connection->startWithRequestURLDelegateError(request, delegate));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return delegate->done; }, std::chrono::seconds(20)));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  auto authorization = [&](std::size_t i) {
    auto it = requests[i].headers.find("authorization");
    return it == requests[i].headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(authorization(0), "Bearer first-hop");  // the caller's own request
  EXPECT_EQ(authorization(1), "(none)") << "never passed on to the next hop";
  EXPECT_EQ(authorization(2), "Bearer granted");
  EXPECT_EQ(authorization(3), "(none)");
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].headers.count("x-other"), 1u) << i;
  // The delegate is asked once for each redirect target and not for the first URL, whose headers
  // the caller supplied.
  EXPECT_EQ(delegate->asked, (std::vector<std::string>{server.baseURL() + "/elsewhere", server.baseURL() + "/trusted",
                                                       server.baseURL() + "/end"}));
}

TEST_F(AdFetcherTest, TheFetcherGrantsTheTokenPerHopOnlyForHttpsToAWhitelistedHost) {
  flags.set("whitelisted_ad_request_domains", foundation::Array{"ads.example.test"});
  SignedInDispenser signedIn;
  // Never started; it just fills the connection parameter of the callback under test.
  auto connection = std::make_shared<DVAURLConnection>();
  // The fourth URL begins with the whitelisted name but has a longer host, so it passes only if
  // the host is compared as a whole.
  const std::pair<const char*, bool> hops[] = {
      {"https://ads.example.test/next", true},
      {"http://ads.example.test/next", false},
      {"https://tracker.example.test/next", false},
      {"https://ads.example.test.evil.test/next", false},
      {"ftp://ads.example.test/next", false},
  };
  for (const auto& [url, granted] : hops) {
    DVAAdFetcher fetcher;
    DVAHeaders expected;
    if (granted) expected["Authorization"] = "Bearer tok-123";
    EXPECT_EQ(fetcher.connectionCredentialHeadersForURL(*connection, url), expected) << url;
  }
}

TEST_F(AdFetcherTest, WhitelistDefaultsToTheAdServerHost) {
  brimvale::testing::ScopedEnv env("BRIMVALE_AD_SERVER_URL", "https://serve.example.test/base");
  // With no whitelist flag set, the host is taken from the server URL, without scheme or path.
  EXPECT_EQ(DVAAdFetcher::whitelistedDomains(), std::set<std::string>{"serve.example.test"});
}

TEST_F(AdFetcherTest, StatusesBecomeErrorCodes) {
  LoopbackHttpServer server;
  struct Case {
    int status;
    std::string body;
    bool fetched;
    long code;
    long responseCode;
    bool httpStatusInfo;
  };
  // An empty 200 and a 204 are both no fill and report 0, not their status. A 400 reports its
  // status as the response code but not in the error's user info, unlike 404, 503 and 304.
  const Case cases[] = {
      {200, "<p>creative</p>", true, 0, 0, false},
      {200, "", false, kDVAErrorNoFill, 0, false},
      {204, "", false, kDVAErrorNoFill, 0, false},
      {400, "bad", false, kDVAErrorInvalidRequest, 400, false},
      {404, "<p>not found page</p>", false, kDVAErrorServerError, 404, true},
      {503, "<p>busy page</p>", false, kDVAErrorServerError, 503, true},
      {304, "", false, kDVAErrorNetworkError, 304, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The "e" keeps the two 200 cases on separate paths, "/s200" and "/s200e".
    std::string path = "/s" + std::to_string(c.status) + (c.body.empty() ? "e" : "");
    server.on(path, Reply{c.status, "text/html", c.body});
    auto ad = adWithURL(server.baseURL() + path);
    Outcome o = fetch(ad);
    EXPECT_EQ(o.fetched, c.fetched);
    if (c.fetched) {
      EXPECT_EQ(ad->adHTML(), c.body);
      EXPECT_EQ(ad->adBaseURL(), server.baseURL() + path);
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code(), c.code);
    EXPECT_EQ(o.responseCode, c.responseCode);
    EXPECT_EQ(o.error->userInfo().count(kDVAHttpStatusKey), c.httpStatusInfo ? 1u : 0u);
    if (c.status >= 300) {
      EXPECT_FALSE(ad->adHTML()) << "an error page is never the creative";
    }
  }

  Outcome refused = fetch(adWithURL("http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort()) + "/"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), kDVAErrorReceivedInvalidResponse);
  // Nobody listens on that port, so no HTTP status was ever received; -1 stands for that.
  EXPECT_EQ(refused.responseCode, -1);
}

TEST_F(AdFetcherTest, ALoadThatRunsOutOfTimeEndsWithThePublicTimeOut) {
  LoopbackHttpServer server;
  // The answer is held back far longer than the 300 ms allowed below, so the timeout is sure to
  // come first.
  server.on("/slow", Reply{200, "text/html", "<p>too late</p>", std::chrono::seconds(20)});
  auto fetcher = std::make_shared<DVAAdFetcher>();
  EXPECT_EQ(fetcher->adConnection().timeout(), kDVAURLConnectionTimeout);
  fetcher->adConnection().setTimeout(std::chrono::milliseconds(300));  // the 30 s bound, shortened
  auto ad = adWithURL(server.baseURL() + "/slow");
  // The fetcher has to be passed in, or the helper would make a new one with the default timeout.
  Outcome o = fetch(ad, std::nullopt, fetcher);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code(), kDVAErrorTimeout) << "not the invalid-response code of a host that never answered";
  EXPECT_EQ(o.responseCode, -1);
  EXPECT_FALSE(ad->adHTML());
}

TEST_F(AdFetcherTest, TheMemoryCacheIsBoundedInBytesAsWellAsEntries) {
  LoopbackHttpServer server;
  // Three answers of 3 MiB: the third pushes the first out of the cache's 8 MiB.
  const std::string big(3 * 1024 * 1024, 'x');
  // Both headers are needed for an answer to be stored: it must be a mediation answer and have a
  // lifetime.
  const std::map<std::string, std::string> mediation{{"x-vaza-mediation", "1"}, {"Cache-Control", "max-age=60"}};
  server.on("/m", Reply{200, "application/json", big, {}, mediation});
  std::vector<std::string> urls;
  for (const char* slot : {"a", "b", "c"}) {
    // Different slot names give separate entries. Two of them take 6 MiB and fit; the third would
    // make 9 MiB.
    urls.push_back(server.baseURL() + "/m?slotname=" + slot);
    ASSERT_TRUE(fetch(adWithURL(urls.back())).fetched);
  }
  // A connection that has loaded nothing still finds the entries, because the cache is common to
  // all connections.
  auto probe = std::make_shared<DVAURLConnection>();
  EXPECT_EQ(probe->cachedResponseForURL(urls[0]), nullptr) << "the least recently used made room";
  EXPECT_NE(probe->cachedResponseForURL(urls[1]), nullptr);
  EXPECT_NE(probe->cachedResponseForURL(urls[2]), nullptr);
  DVAURLConnection::clearCache();
}

TEST_F(AdFetcherTest, RedirectChainEndsAtTheBaseURL) {
  LoopbackHttpServer server;
  // This Location is relative and the next one absolute, so both forms have to be resolved.
  server.on("/r1", Reply{302, std::nullopt, "", {}, {{"Location", "/r2"}, {"x-vaza-tracking-urls", "https://i.test/hop"}}});
  server.on("/r2", Reply{307, std::nullopt, "", {}, {{"Location", server.baseURL() + "/final?x=1"}}});
  server.on("/final", Reply{200, "text/html", "<p>landed</p>", {}, {{"x-vaza-orientation", "portrait"}}});
  auto ad = adWithURL(server.baseURL() + "/r1");
  Outcome o = fetch(ad);
  EXPECT_TRUE(o.fetched);
  EXPECT_EQ(ad->adHTML(), "<p>landed</p>");
  // The base is where the chain ended, query included, not the URL first asked for, so relative
  // links in the creative resolve against the final page.
  EXPECT_EQ(ad->adBaseURL(), server.baseURL() + "/final?x=1");
  // Every hop's headers reach the ad.
  EXPECT_EQ(ad->impressionURLs(), std::set<std::string>{"https://i.test/hop"});
  EXPECT_EQ(ad->supportedOrientations(), 6u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(AdFetcherTest, MediationAnswersAreCachedPerSlotName) {
  LoopbackHttpServer server;
  const std::map<std::string, std::string> mediation{{"x-vaza-mediation", "1"}, {"Cache-Control", "max-age=60"}};
  server.on("/m", Reply{200, "application/json", R"({"first":1})", {}, mediation});
  auto first = adWithURL(server.baseURL() + "/m?slotname=s1&corr=1");
  ASSERT_TRUE(fetch(first).fetched);
  EXPECT_EQ(first->adHTML(), R"({"first":1})");

  server.on("/m", Reply{200, "application/json", R"({"second":2})", {}, mediation});
  // The order of the parameters and the value of "corr" differ from the first request; the slot
  // name alone has to find the stored answer.
  auto second = adWithURL(server.baseURL() + "/m?corr=2&slotname=s1");
  ASSERT_TRUE(fetch(second).fetched);
  EXPECT_EQ(second->adHTML(), R"({"first":1})") << "the stored answer, though the request went out";
  EXPECT_EQ(second->responseType(), kDVAAdResponseTypeMediation);
  auto other = adWithURL(server.baseURL() + "/m?slotname=s2");
  ASSERT_TRUE(fetch(other).fetched);
  EXPECT_EQ(other->adHTML(), R"({"second":2})");
  // Three fetches made three requests: finding a stored answer replaces the body but does not save
  // the round trip.
  EXPECT_EQ(server.requests().size(), 3u);

  // An HTML answer is never stored, whatever its cache headers.
  server.on("/h", Reply{200, "text/html", "<p>one</p>", {}, {{"Cache-Control", "max-age=60"}}});
  ASSERT_TRUE(fetch(adWithURL(server.baseURL() + "/h?slotname=s3")).fetched);
  server.on("/h", Reply{200, "text/html", "<p>two</p>", {}, {{"Cache-Control", "max-age=60"}}});
  auto html = adWithURL(server.baseURL() + "/h?slotname=s3");
  ASSERT_TRUE(fetch(html).fetched);
  EXPECT_EQ(html->adHTML(), "<p>two</p>");
}

TEST_F(AdFetcherTest, OneFetchPerFetcherAndNoRequestForHTML) {
  LoopbackHttpServer server(Reply{200, "text/html", "<p>x</p>"});
  auto fetcher = std::make_shared<DVAAdFetcher>();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto ad = adWithHTML();
  // The ad has both HTML and a URL; the HTML wins and the server must see no request.
  ad->setAdURL(server.baseURL() + "/never");
  std::optional<DVARequestError> error;
  ASSERT_TRUE(fetcher->fetchRemainingContentForAdHeadersDelegateRequest(ad, std::nullopt, delegate, nullptr, &error));
  EXPECT_TRUE(delegate->outcomes.empty()) << "the answer comes on a later turn";
  // Refused although it is a different entry point and the first answer is still pending: starting
  // a fetch is what uses the object up.
  EXPECT_FALSE(fetcher->fetchRequestURLDelegateError(std::nullopt, delegate, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kDVAErrorNetworkError);
  EXPECT_EQ(error->localizedDescription(), "Could not start fetch. This object has already been used to fetch.");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !delegate->outcomes.empty(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(delegate->outcomes[0].fetched);
  EXPECT_TRUE(fetcher->hasNotifiedDelegate());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AdFetcherTest, CancelledOrReleasedFetcherTellsNobody) {
  // The delay keeps both answers outstanding while one fetcher is cancelled and the other
  // released.
  LoopbackHttpServer server(Reply{200, "text/html", "<p>x</p>", std::chrono::milliseconds(200)});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto cancelled = std::make_shared<DVAAdFetcher>();
  auto released = std::make_shared<DVAAdFetcher>();
  cancelled->fetchRemainingContentForAdHeadersDelegateRequest(adWithURL(server.baseURL() + "/a"), std::nullopt, delegate,
                                                              nullptr);
  released->fetchRemainingContentForAdHeadersDelegateRequest(adWithURL(server.baseURL() + "/b"), std::nullopt, delegate,
                                                             nullptr);
  cancelled->cancel();
  // Drops the test's own reference while the load is still under way.
  released.reset();
  // Three times the server's delay, so an answer that was still going to be delivered would have
  // arrived by then.
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_TRUE(delegate->outcomes.empty());
}

}  // namespace
}  // namespace brimvale::ads
