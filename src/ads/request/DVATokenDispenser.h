#pragma once
// The signed-in user's access token for ad requests.
//
// The desktop has no sign-in library: the dispenser learns the user from a DVASignInProvider that
// an integrator installs. Without one (the default) there is no user, no token and no request.
// With one, the user's refresh token is exchanged for an access token at the ad host's token path,
// tokens are cached per user (access tokens only, in the user-defaults file, which is private to
// the user; refresh tokens are asked from the provider again), refreshed before they expire and
// dropped when the ad server says "clear".
//
// Every change to the cache, the refresh timer and the shortest lifespan runs on one serial queue;
// the timer only posts there.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ads/core/DVALog.h"
#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

inline constexpr const char* kDVASignedInTokensKey = "/deviri/ads/SignedInTokens";
inline constexpr const char* kDVATokenRefreshPath = "/token/v1/refresh";
inline constexpr const char* kDVATokenScopePath = "/scope/deviri_ads";

// Stands in for the sign-in library. Called from any thread, so answers must be quick and
// thread-safe. When the user or the client ID changes, call the dispenser's refreshSignedInUser().
class DVASignInProvider {
public:
  virtual ~DVASignInProvider() = default;
  virtual std::optional<std::string> clientID() = 0;
  // The signed-in user's id token (three dot-separated parts) and refresh token; nothing while no
  // one is signed in.
  virtual std::optional<std::string> idToken() = 0;
  virtual std::optional<std::string> refreshToken() = 0;
};

// One signed-in user. Two users are the same user when issuer and user ID are equal; the refresh
// token and the application play no part.
class DVASignedInUser {
public:
  DVASignedInUser(std::string issuer, std::string userID, std::string applicationID, std::string refreshToken);

  // The provider's current user: nothing unless the provider has a client ID, an id token whose
  // payload (web-safe base64 JSON) holds "iss" and "sub", and a refresh token.
  static std::optional<DVASignedInUser> fromProvider(DVASignInProvider& provider);

  const std::string& issuer() const { return issuer_; }
  const std::string& userID() const { return userID_; }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::string& applicationID() const { return applicationID_; }

  // The stored form leaves the refresh token out.
  foundation::Dictionary encode() const;
  static std::optional<DVASignedInUser> decode(const foundation::Value& value);

  friend bool operator==(const DVASignedInUser& a, const DVASignedInUser& b) {
    return a.issuer_ == b.issuer_ && a.userID_ == b.userID_;
  }
  std::size_t hash() const;

private:
  std::string issuer_;
  std::string userID_;
  std::string refreshToken_;
  std::string applicationID_;
};

struct DVASignedInUserHash {
  std::size_t operator()(const DVASignedInUser& user) const { return user.hash(); }
};

struct DVATokenCacheEntry {
  std::string token;
  foundation::Date lastAccess;  // last handed out or stored
  foundation::Date expiration;
  double lifespanInSeconds = 0;

  foundation::Dictionary encode() const;
  static std::optional<DVATokenCacheEntry> decode(const foundation::Value& value);
};

// What the dispenser works with; standard() is the application's.
struct DVATokenDispenserEnvironment {
  foundation::UserDefaults* defaults = nullptr;  // the token cache and the ad flags
  std::function<bool()> limitAdTracking;
  std::function<std::string()> serviceBaseURL;  // the ad host; empty: no token service
  network::HttpClient* client = nullptr;
  std::function<foundation::Date()> now;
  static DVATokenDispenserEnvironment standard();
};

class DVATokenDispenser : public std::enable_shared_from_this<DVATokenDispenser> {
public:
  using Users = std::unordered_map<DVASignedInUser, DVATokenCacheEntry, DVASignedInUserHash>;

  static DVATokenDispenser& sharedInstance();
  // Loads the cache, requests tokens that expire soon and starts the refresh timer.
  static std::shared_ptr<DVATokenDispenser> create(DVATokenDispenserEnvironment environment);
  // Not started: use create().
  explicit DVATokenDispenser(DVATokenDispenserEnvironment environment);
  ~DVATokenDispenser();
  DVATokenDispenser(const DVATokenDispenser&) = delete;
  DVATokenDispenser& operator=(const DVATokenDispenser&) = delete;

  // Installs the sign-in provider (null removes it), reads the current user again and asks for
  // the tokens that are due.
  void setProvider(std::shared_ptr<DVASignInProvider> provider);

  // The current user's access token. Nothing while ad tracking is limited or signed-in ads are
  // off; nothing for a user without a token yet, whose token is then requested. Waits for the
  // token queue, so it must not be called from there.
  std::optional<std::string> token();
  // The ad server no longer takes `token`: its user's entry goes and a new token is requested.
  void refreshToken(const std::string& token);
  // Reads the provider's current user (on the main thread) and makes it current.
  void refreshSignedInUser();
  void setCurrentUser(std::optional<DVASignedInUser> user);
  // Requests a token for every cached user whose token expires within 0.9 of the shortest
  // lifespan; the refresh timer calls it.
  void refreshTokens();
  void rescheduleRefreshes();

  // Waits for the queue; for callers that want to see the cache.
  std::optional<DVATokenCacheEntry> cacheEntryForUser(const DVASignedInUser& user);
  void setCacheEntryForUser(const DVATokenCacheEntry& entry, const DVASignedInUser& user);
  double minLifespan();
  // The refresh timer's interval and tolerance in seconds; nothing while there is no timer.
  std::optional<std::pair<double, double>> refreshTimerTiming();

  dispatch::SerialQueue& tokenRequestQueue() { return tokenRequestQueue_; }

private:
  bool signedInAdsAllowed() const;
  std::optional<DVASignedInUser> readSignedInUser() const;
  std::shared_ptr<DVASignInProvider> provider() const;
  // The rest run on the token queue.
  void load();
  void requestTokenForUser(const DVASignedInUser& user);
  void cacheTokenFromResponseData(const std::string& body, const DVASignedInUser& user);
  void setCacheEntry(const DVATokenCacheEntry& entry, const DVASignedInUser& user);
  void removeCacheEntryForUser(const DVASignedInUser& user);
  void persist();
  void refreshTokensOnQueue();
  void rescheduleOnQueue();

  DVATokenDispenserEnvironment env_;
  mutable std::mutex providerMutex_;
  std::shared_ptr<DVASignInProvider> provider_;
  // token queue
  Users cachedTokens_;
  std::unordered_map<std::string, DVASignedInUser> cachedTokenUsers_;
  std::optional<DVASignedInUser> currentUser_;
  std::shared_ptr<DVABlockTimer> refreshTimer_;
  double minLifespan_ = 3600;
  // Last, so that it drains before the fields above go.
  dispatch::SerialQueue tokenRequestQueue_{"com.deviri.daraz.token-dispenser"};
};

}  // namespace brimvale::ads
