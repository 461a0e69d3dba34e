/*
 * Runs the token dispenser against a loopback HTTP server and checks which requests it sends, what
 * it caches and when it refreshes. The fixture supplies the defaults, flags, clock and HTTP
 * client, and the dispenser reaches them through pointers and callbacks, so a test steers it by
 * changing those members. Exchanges finish asynchronously: a test sets the server's reply first,
 * triggers the dispenser, then runs the main loop until the request or the cache entry appears.
 * Time moves through advance() alone, which keeps expiry arithmetic exact, while the refresh timer
 * still runs on real time. The first test needs no fixture and covers reading a user from an id
 * token.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/request/DVATokenDispenser.h"
#include "dispatch/Dispatch.h"
#include "network/HttpClient.h"
#include "support/LoopbackHttpServer.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using testing::TestSignInProvider;
using namespace std::chrono_literals;

// The user that signedIn() yields with its default arguments. It also finds the entry when a test
// signs in with another refresh token, because that token is not part of a user's identity.
const DVASignedInUser kUser("https://issuer.test", "user-1", "client-1", "refresh-1");

Reply tokenReply(const std::string& json) { return Reply{200, "application/json", json}; }

class TokenDispenserTest : public ::testing::Test {
protected:
  // Signed-in ads are on by default here; a test of the disabled state has to switch the flag off
  // itself.
  void SetUp() override { flags.set("enable_signed_in_ads", true); }
  // A dispenser's queued work keeps it alive a little past the test's last reference, and that
  // work may still start a request: the fixture's client must outlive every dispenser.
  void TearDown() override {
    // The test body's own references are gone by now, so running the main loop lets the remaining
    // work finish and release the dispensers. With no dispenser made, the condition holds at once.
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] {
          return std::all_of(made_.begin(), made_.end(), [](const auto& weak) { return weak.expired(); });
        },
        10s))
        << "a dispenser outlived its test";
  }

  // A dispenser over this test's defaults, clock and token service (which answers 404 until told).
  std::shared_ptr<DVATokenDispenser> make() {
    // The environment borrows the fixture: raw pointers to the defaults and client, and callbacks
    // that capture this. The limit flag is atomic and the clock locked so that the callbacks may
    // run on a different thread from the test's.
    DVATokenDispenserEnvironment env;
    env.defaults = &defaults;
    env.limitAdTracking = [this] { return limited.load(); };
    env.serviceBaseURL = [this] { return service.baseURL(); };
    env.client = &client;
    env.now = [this] {
      std::lock_guard lock(clockMutex);
      return now;
    };
    auto dispenser = DVATokenDispenser::create(env);
    made_.push_back(dispenser);
    return dispenser;
  }
  // Moves the dispenser's clock without waiting. A negative step is allowed and turns it back;
  // timers already running are unaffected.
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(clockMutex);
    now += by;
  }
  foundation::Date clock() {
    std::lock_guard lock(clockMutex);
    return now;
  }
  static std::shared_ptr<TestSignInProvider> signedIn(const std::string& refreshToken = "refresh-1",
                                                      const std::string& subject = "user-1") {
    return std::make_shared<TestSignInProvider>("client-1", TestSignInProvider::idTokenFor("https://issuer.test", subject),
                                                refreshToken);
  }
  // The count is the total since the fixture's server started, not since the last call. Reaching
  // more than count also succeeds, so a test that forbids extra requests must compare the size
  // afterwards.
  bool waitForRequests(std::size_t count) {
    return dispatch::runMainUntil([&] { return service.requests().size() >= count; }, 10s);
  }
  // Polls until the user's entry holds this token. The result is the last entry read, so after 10
  // s without a match it can be empty or carry another token.
  std::optional<DVATokenCacheEntry> waitForEntry(DVATokenDispenser& d, const DVASignedInUser& user,
                                                 const std::string& token) {
    std::optional<DVATokenCacheEntry> entry;
    dispatch::runMainUntil([&] {
      entry = d.cacheEntryForUser(user);
      return entry && entry->token == token;
    },
                           10s);
    return entry;
  }
  // Returns the value still percent-escaped. Searching for the key with its "=" matters: in
  // "grant_type=refresh_token&refresh_token=r1" the word at 11 is followed by "&" and skipped, the
  // match starts at 25 and the value at 25 + 13 + 1 = 39, giving "r1".
  static std::string field(const std::string& body, const std::string& key) {
    const auto start = body.find(key + "=");
    if (start == std::string::npos) return "(missing)";
    const auto end = body.find('&', start);
    return body.substr(start + key.size() + 1, end == std::string::npos ? std::string::npos : end - start - key.size() - 1);
  }

  // Members are destroyed in reverse order, so the folder outlasts the defaults stored in it, and
  // the defaults outlast the flag store built on them.
  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "d.plist"};
  DVAFlagStore flags{defaults};
  LoopbackHttpServer service;
  network::HttpClient client;
  std::atomic<bool> limited{false};
  std::mutex clockMutex;
  foundation::Date now = std::chrono::system_clock::now();
  // Weak references, so that watching the dispensers for TearDown() does not itself keep them
  // alive.
  std::vector<std::weak_ptr<DVATokenDispenser>> made_;
};

// A user needs all three provider strings, a token of exactly three dot-separated parts, and a
// payload that is a JSON object with "iss" and "sub" as strings. Each failing row breaks one of
// these conditions.
TEST(SignedInUserTest, ReadsTheUserFromTheIdTokenPayload) {
  const auto good = TestSignInProvider::idTokenFor("https://issuer.test", "user-1");
  struct Case {
    std::optional<std::string> clientID, idToken, refreshToken;
    bool user;
  } cases[] = {
      {"client-1", good, "refresh-1", true},
      {std::nullopt, good, "refresh-1", false},
      {"client-1", std::nullopt, "refresh-1", false},
      {"client-1", good, std::nullopt, false},
      {"client-1", "a." + good, "refresh-1", false},                      // four parts
      {"client-1", good.substr(0, good.rfind('.')), "refresh-1", false},  // two parts
      {"client-1", "a.!!!.c", "refresh-1", false},                        // not base64
      {"client-1", TestSignInProvider::idTokenWithPayload("not json"), "refresh-1", false},
      {"client-1", TestSignInProvider::idTokenWithPayload("[1]"), "refresh-1", false},
      {"client-1", TestSignInProvider::idTokenWithPayload(R"({"iss":"i"})"), "refresh-1", false},
      {"client-1", TestSignInProvider::idTokenWithPayload(R"({"iss":"i","sub":7})"), "refresh-1", false},
  };
  for (const auto& c : cases) {
    TestSignInProvider provider(c.clientID, c.idToken, c.refreshToken);
    auto user = DVASignedInUser::fromProvider(provider);
    ASSERT_EQ(user.has_value(), c.user) << c.idToken.value_or("(none)");
    if (!user) continue;
    EXPECT_EQ(user->issuer(), "https://issuer.test");
    EXPECT_EQ(user->userID(), "user-1");
    EXPECT_EQ(user->applicationID(), "client-1");
    EXPECT_EQ(user->refreshToken(), "refresh-1");
  }

  // One user whatever the refresh token; another subject is another user.
  DVATokenDispenser::Users users;
  users[DVASignedInUser("i", "s", "a", "r1")] = {"t1", {}, {}, 60};
  // The application id does not count either: this key equals the one before, so "t2" replaces
  // "t1" and two users remain after the third insertion.
  users[DVASignedInUser("i", "s", "b", "r2")] = {"t2", {}, {}, 60};
  users[DVASignedInUser("i", "other", "a", "r1")] = {"t3", {}, {}, 60};
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(users.at(DVASignedInUser("i", "s", "", "")).token, "t2");
}

TEST_F(TokenDispenserTest, ExchangesTheRefreshTokenAtTheTokenService) {
  service.on("/token/v1/refresh", Reply{500, "text/plain", "busy"});
  auto d = make();
  EXPECT_FALSE(d->token()) << "nobody signed in";
  d->setProvider(signedIn("r/1+2"));
  // Signing in asks for a token; the failed reply leaves none, so the next call asks again.
  ASSERT_TRUE(waitForRequests(1));
  // token() answers from the cache at once and leaves the exchange to run behind it, so even a
  // call that leads to a good reply returns nothing.
  EXPECT_FALSE(d->token());
  ASSERT_TRUE(waitForRequests(2));

  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"acc-1","expires_in":7200,"token_type":"Bearer"})"));
  EXPECT_FALSE(d->token());
  ASSERT_TRUE(waitForEntry(*d, kUser, "acc-1"));
  // Separates the time of access from the time of caching, so the check on lastAccess shows that
  // token() updated it.
  advance(5s);
  EXPECT_EQ(d->token(), "acc-1");
  EXPECT_EQ(d->cacheEntryForUser(kUser)->lastAccess, clock());
  // The three are the sign-in, the retry after the failure, and the call answered with "acc-1".
  EXPECT_EQ(service.requests().size(), 3u) << "a cached token needs no request";

  const auto request = service.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/token/v1/refresh");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
  // The whole body is compared, which fixes the field order as well as the escaping. The scope is
  // built from the service's base URL, hence the port chosen at run time.
  EXPECT_EQ(request.body, "client_id=client-1&grant_type=refresh_token&refresh_token=r%2F1%2B2&scope=http%3A%2F%2F127.0.0.1%3A" +
                              std::to_string(service.port()) + "%2Fscope%2Fdeviri_ads");
}

// The server has no reply set for the path, so no token is ever cached and each new provider leads
// to a fresh request. Letters, digits and "-._~" pass unchanged; other characters are escaped byte
// by byte, so the two UTF-8 bytes of the last case give two escapes.
TEST_F(TokenDispenserTest, EscapesEveryReservedCharacterOfTheBody) {
  auto d = make();
  const std::pair<std::string, std::string> cases[] = {
      {"a/b+c", "a%2Fb%2Bc"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"Az09-._~", "Az09-._~"},
      {"a b\"<>\\^`{|}", "a%20b%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xC3\xA9", "%C3%A9"},
  };
  std::size_t sent = 0;
  for (const auto& [refreshToken, escaped] : cases) {
    d->setProvider(signedIn(refreshToken));
    ASSERT_TRUE(waitForRequests(++sent)) << refreshToken;
    EXPECT_EQ(field(service.requests().back().body, "refresh_token"), escaped) << refreshToken;
  }
}

TEST_F(TokenDispenserTest, LifespanRules) {
  // The lifespan is the larger of "expires_in" and a minimum, capped at ten years. The minimum is
  // the flag when positive, otherwise 60 s: 30 becomes 60 with no flag or with "0", and 600 with
  // "600". A numeric string is accepted, and a missing value means 3600 s while nothing is cached.
  struct Case {
    const char* reply;
    std::optional<std::string> minimumFlag;
    double lifespan;
  } cases[] = {
      {R"({"access_token":"t","expires_in":30})", std::nullopt, 60},
      {R"({"access_token":"t","expires_in":30})", "0", 60},
      {R"({"access_token":"t","expires_in":30})", "600", 600},
      {R"({"access_token":"t","expires_in":3600})", "600", 3600},
      {R"({"access_token":"t","expires_in":"90"})", std::nullopt, 90},
      {R"({"access_token":"t","expires_in":1e300})", std::nullopt, 10.0 * 365 * 24 * 3600},
      {R"({"access_token":"t"})", std::nullopt, 3600},
  };
  for (const auto& c : cases) {
    // An entry left from the previous case would still be valid for the same user and would also
    // influence the default lifespan, so each case starts with an empty cache.
    defaults.remove(kDVASignedInTokensKey);
    if (c.minimumFlag)
      flags.set("minimum_signed_in_ads_token_lifespan", *c.minimumFlag);
    else
      flags.remove("minimum_signed_in_ads_token_lifespan");
    service.on("/token/v1/refresh", tokenReply(c.reply));
    auto d = make();
    d->setProvider(signedIn());
    auto entry = waitForEntry(*d, kUser, "t");
    ASSERT_TRUE(entry) << c.reply;
    EXPECT_EQ(entry->lifespanInSeconds, c.lifespan) << c.reply;
    EXPECT_EQ(entry->expiration - clock(), std::chrono::seconds(static_cast<long>(c.lifespan))) << c.reply;
    // The refresh timer fires between 72 % and 90 % of the lifespan (at most every 24 days).
    auto timing = d->refreshTimerTiming();
    ASSERT_TRUE(timing) << c.reply;
    // The pair is the earliest delay and the leeway after it: a 600 s lifespan gives 432 s and 108
    // s, ending at 540 s. Ten years would exceed the 24-day limit, so there the limit alone is
    // checked.
    if (c.lifespan < 1e6) {
      EXPECT_DOUBLE_EQ(timing->first, 0.72 * c.lifespan) << c.reply;
      EXPECT_DOUBLE_EQ(timing->first + timing->second, 0.9 * c.lifespan) << c.reply;
    } else {
      EXPECT_LE(timing->first, 24.0 * 24 * 3600);
    }
  }

  // Without "expires_in", a token lives as long as the shortest one already cached.
  defaults.remove(kDVASignedInTokensKey);
  flags.remove("minimum_signed_in_ads_token_lifespan");
  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"short","expires_in":300})"));
  auto d = make();
  d->setProvider(signedIn());
  ASSERT_TRUE(waitForEntry(*d, kUser, "short"));
  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"other"})"));
  // A different subject keeps the first user's 300 s entry in the cache beside the new one; the
  // missing "expires_in" then resolves to 300 rather than 3600.
  const DVASignedInUser second("https://issuer.test", "user-2", "client-1", "refresh-2");
  d->setProvider(signedIn("refresh-2", "user-2"));
  auto entry = waitForEntry(*d, second, "other");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lifespanInSeconds, 300);
  EXPECT_EQ(d->minLifespan(), 300);
}

TEST_F(TokenDispenserTest, RefreshesTokensBeforeTheyExpire) {
  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"long","expires_in":1000})"));
  {
    // The block releases this dispenser before the file is read and a new one stands in for the
    // next start.
    auto d = make();
    d->setProvider(signedIn());
    ASSERT_TRUE(waitForEntry(*d, kUser, "long"));
    EXPECT_EQ(d->minLifespan(), 1000);
    ASSERT_EQ(service.requests().size(), 1u);

    // Due once it expires within 0.9 of the shortest lifespan (900 s): not at 901 s left.
    advance(99s);
    d->refreshTokens();
    d->minLifespan();  // the refresh ran
    // Now 101 s have passed and 899 s are left, which is inside the 900 s window. The total of two
    // requests below also proves that the earlier call sent none.
    advance(2s);
    service.on("/token/v1/refresh", tokenReply(R"({"access_token":"renewed","expires_in":1000})"));
    d->refreshTokens();
    ASSERT_TRUE(waitForEntry(*d, kUser, "renewed"));
    EXPECT_EQ(service.requests().size(), 2u);
  }

  // The cache outlives the process without the refresh token, in the user's private file.
  ASSERT_TRUE(defaults.synchronize());
  std::ifstream file(defaults.file(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(bytes.find("renewed"), std::string::npos);
  EXPECT_EQ(bytes.find("refresh-1"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(defaults.file().c_str(), &info), 0);
  // The mask keeps the permission bits, and 0600 means read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // At the next start a token that is due is asked for at once, with the refresh token the
  // provider gives again; one that is not due waits.
  advance(99s);
  {
    // "renewed" was stored 99 s ago, so 901 s are left and this sign-in sends nothing; the total
    // of three at the end confirms it.
    auto d = make();
    d->setProvider(signedIn("refresh-again"));
    EXPECT_EQ(d->token(), "renewed");
    EXPECT_EQ(d->minLifespan(), 1000);
  }
  advance(2s);
  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"third","expires_in":1000})"));
  auto restarted = make();
  // Waits for the startup work, so the dispenser has met the due token while it has no refresh
  // token to exchange. The request must then come from setProvider().
  restarted->minLifespan();  // started before the provider comes
  restarted->setProvider(signedIn("refresh-again"));
  ASSERT_TRUE(waitForEntry(*restarted, kUser, "third"));
  ASSERT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(field(service.requests().back().body, "refresh_token"), "refresh-again");
}

TEST_F(TokenDispenserTest, TheRefreshTimerAsksForTokensThatAreDue) {
  // A minimum lifespan of 10 ms makes the main loop's timer tick at once.
  flags.set("minimum_signed_in_ads_token_lifespan", "0.01");
  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"brief","expires_in":0})"));
  auto d = make();
  d->setProvider(signedIn());
  // With the clock still, 10 ms remain and the refresh window is 9 ms, so the token is not yet due
  // however often the timer ticks.
  auto entry = waitForEntry(*d, kUser, "brief");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lifespanInSeconds, 0.01);
  ASSERT_TRUE(d->refreshTimerTiming());
  const auto before = service.requests().size();
  advance(1s);  // the token has expired
  // The test does not call refreshTokens(), so this request has to come from the timer while the
  // main loop runs.
  EXPECT_TRUE(waitForRequests(before + 1)) << "the timer's refresh reached the token service";
}

TEST_F(TokenDispenserTest, NoTokenAndNoRequestWhenSignedInAdsAreOffOrTrackingIsLimited) {
  auto d = make();
  const auto expires = clock() + 10s;  // due for a refresh
  // With 10 s left of a 3600 s lifespan the token lies well within the 3240 s window, so every
  // path tried below would have a reason to send a request if the settings allowed it.
  d->setCacheEntryForUser({"cached", clock(), expires, 3600},
                          DVASignedInUser("https://issuer.test", "user-1", "client-1", {}));
  const std::pair<bool, bool> cases[] = {{false, false}, {true, true}, {false, true}};  // {flag, limited}
  for (const auto& [flag, isLimited] : cases) {
    flags.set("enable_signed_in_ads", flag);
    limited = isLimited;
    d->setProvider(signedIn());
    EXPECT_FALSE(d->token()) << flag << isLimited;
    d->refreshTokens();
    d->refreshToken("other");
    d->minLifespan();  // the queued work ran under these settings
  }
  // Then allowed: the first request the service sees is the one made now.
  flags.set("enable_signed_in_ads", true);
  limited = false;
  d->setProvider(signedIn("allowed"));
  // The blocked settings hid the cached token without deleting it.
  EXPECT_EQ(d->token(), "cached");
  d->refreshToken("cached");
  // Two requests: the due token's refresh at sign-in and the cleared one's.
  ASSERT_TRUE(waitForRequests(2));
  // The condition stays false, so the loop runs the full 50 ms and gives a surplus request time to
  // arrive before the exact count.
  dispatch::runMainUntil([] { return false; }, 50ms);
  ASSERT_EQ(service.requests().size(), 2u);
  // The blocked rounds signed in with "refresh-1", so a late request from one of them would show
  // here.
  for (const auto& request : service.requests()) EXPECT_EQ(field(request.body, "refresh_token"), "allowed");
}

TEST_F(TokenDispenserTest, AClearedTokenIsReplacedAndAFailedExchangeKeepsAWorkingOne) {
  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"first","expires_in":1000})"));
  auto d = make();
  d->setProvider(signedIn());
  ASSERT_TRUE(waitForEntry(*d, kUser, "first"));

  // The ad server's "clear": the token goes at once and a new one is asked for.
  service.on("/token/v1/refresh", tokenReply(R"({"access_token":"second","expires_in":1000})"));
  d->refreshToken("first");
  auto gone = d->cacheEntryForUser(kUser);
  // The replacement may arrive before this look at the cache, so both states are valid; what must
  // not remain is "first".
  EXPECT_TRUE(!gone || gone->token == "second");
  ASSERT_TRUE(waitForEntry(*d, kUser, "second"));
  d->refreshToken("first");  // no longer known: nothing happens
  EXPECT_EQ(d->token(), "second");

  // An error reply while the token still works keeps it; once expired it goes.
  const std::string errors[] = {R"({"error":"invalid_grant"})", "<html>", R"({"access_token":7})"};
  std::size_t sent = service.requests().size();
  for (const auto& body : errors) {
    service.on("/token/v1/refresh", Reply{400, "application/json", body});
    // Leaves 99 s of 1000: inside the refresh window but not yet expired.
    advance(901s);  // due
    d->refreshTokens();
    ASSERT_TRUE(waitForRequests(++sent)) << body;
    // The request's arrival does not mean its reply has been handled, so the entry is watched for
    // another 300 ms and must stay throughout.
    EXPECT_FALSE(dispatch::runMainUntil([&] { return !d->cacheEntryForUser(kUser); }, 300ms)) << body;
    EXPECT_EQ(d->token(), "second") << body;
    // Turns the clock back so the next body also meets a token with 1000 s left; two steps forward
    // would pass its expiry.
    advance(-901s);
  }
  // One second past expiry, the same kind of failed reply now removes the entry.
  advance(1001s);
  d->refreshTokens();
  ASSERT_TRUE(waitForRequests(++sent));
  EXPECT_TRUE(dispatch::runMainUntil([&] { return !d->cacheEntryForUser(kUser); }, 10s));
}

}  // namespace
}  // namespace brimvale::ads
