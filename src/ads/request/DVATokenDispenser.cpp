/*
 * Trades the signed-in user's refresh token for access tokens and caches them per user, in memory
 * and in the user defaults. The user is read from the provider on the main thread and handed to
 * tokenRequestQueue_, where the methods work on both token maps, the current user, minLifespan_
 * and the timer. A network reply passes through the global queue back to the token queue, replaces
 * the user's entry, is stored and may reset the timer, which asks for new tokens before old ones
 * expire. Instances must come from create, since the blocks rely on weak_from_this.
 */
#include "ads/request/DVATokenDispenser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVADevice.h"
#include "ads/model/DVAFlagStore.h"
#include "foundation/BaseNEncoding.h"
#include "foundation/Lookup.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "foundation/ValueJson.h"

namespace brimvale::ads {

namespace {

// Lifetime in seconds given to the first cached token when its reply carries no usable
// "expires_in".
constexpr double kDefaultLifespan = 3600;
constexpr double kDefaultMinimumLifespan = 60;
// The main loop counts timer intervals in milliseconds of 32 bits.
constexpr double kLongestTimerInterval = 24.0 * 24 * 3600;
// Keeps expiration dates representable whatever "expires_in" says.
constexpr double kLongestLifespan = 10.0 * 365 * 24 * 3600;

foundation::Date addSeconds(foundation::Date date, double seconds) {
  return date + std::chrono::duration_cast<foundation::Date::duration>(std::chrono::duration<double>(seconds));
}

const std::string* stringIn(const foundation::Dictionary& d, const char* key) {
  return foundation::lookupAs<std::string>(d, key);
}

// "expires_in" as a number of seconds, as a number or as numeric text (other text counts 0).
std::optional<double> secondsIn(const foundation::Dictionary& d, const char* key) {
  auto it = d.find(key);
  // No value makes the caller pick a default lifespan, whereas 0 is raised to the minimum; so an
  // absent key and unreadable text end differently.
  if (it == d.end()) return std::nullopt;
  const auto& v = it->second;
  double seconds = 0;
  if (auto i = v.get<std::int64_t>())
    seconds = static_cast<double>(*i);
  else if (auto x = v.get<double>())
    seconds = *x;
  else if (auto s = v.get<std::string>())
    seconds = foundation::text::doubleValue(*s);
  else if (auto b = v.get<bool>())
    seconds = *b ? 1 : 0;
  else
    return std::nullopt;
  // NaN and infinity count as 0, since later steps compute dates and timer intervals from the
  // result.
  return std::isfinite(seconds) ? seconds : 0;
}

std::string formBody(std::vector<std::pair<std::string, std::string>> fields) {
  // Keys are ordered without regard to case and equal keys keep their order, so the same fields
  // give the same body: client_id, grant_type, refresh_token, scope.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
    return foundation::text::toLower(a.first) < foundation::text::toLower(b.first);
  });
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += foundation::escapeQueryParameter(key) + '=' + foundation::escapeQueryParameter(value);
  }
  return body;
}

}  // namespace

// ---- DVASignedInUser ----

DVASignedInUser::DVASignedInUser(std::string issuer, std::string userID, std::string applicationID,
                                 std::string refreshToken)
    : issuer_(std::move(issuer)), userID_(std::move(userID)), refreshToken_(std::move(refreshToken)),
      applicationID_(std::move(applicationID)) {}

std::optional<DVASignedInUser> DVASignedInUser::fromProvider(DVASignInProvider& provider) {
  auto clientID = provider.clientID();
  if (!clientID) return std::nullopt;
  auto idToken = provider.idToken();
  if (!idToken) return std::nullopt;
  // Accepts exactly two dots, as in a JWT of header, payload and signature. For "a.bc.d" first is
  // 1 and second is 4, so the decoder gets "bc"; "a.b" and "a.b.c.d" give no user.
  const auto first = idToken->find('.');
  const auto second = first == std::string::npos ? first : idToken->find('.', first + 1);
  if (second == std::string::npos || idToken->find('.', second + 1) != std::string::npos) return std::nullopt;
  auto payload = foundation::BaseNEncoding::rfc4648Base64WebsafeStringEncoding().stringByDecoding(
      std::string_view(*idToken).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = foundation::valueFromJsonText(*payload);
  auto* dict = claims ? claims->get<foundation::Dictionary>() : nullptr;
  if (!dict) return std::nullopt;
  auto* iss = stringIn(*dict, "iss");
  auto* sub = stringIn(*dict, "sub");
  if (!iss || !sub) return std::nullopt;
  auto refresh = provider.refreshToken();
  if (!refresh) return std::nullopt;
  return DVASignedInUser(*iss, *sub, *clientID, *refresh);
}

foundation::Dictionary DVASignedInUser::encode() const {
  return {{"issuer", issuer_}, {"userID", userID_}, {"applicationID", applicationID_}};
}

std::optional<DVASignedInUser> DVASignedInUser::decode(const foundation::Value& value) {
  auto* d = value.get<foundation::Dictionary>();
  if (!d) return std::nullopt;
  auto* issuer = stringIn(*d, "issuer");
  auto* userID = stringIn(*d, "userID");
  auto* applicationID = stringIn(*d, "applicationID");
  // A user without an application ID still loads, but requestTokenForUser sends nothing for it.
  if (!issuer || !userID) return std::nullopt;
  return DVASignedInUser(*issuer, *userID, applicationID ? *applicationID : std::string(), {});
}

std::size_t DVASignedInUser::hash() const {
  // The application ID and refresh token are left out, so a user decoded from the store, which has
  // no refresh token, hashes like the same user fresh from the provider.
  return std::hash<std::string>{}(issuer_) ^ std::hash<std::string>{}(userID_);
}

// ---- DVATokenCacheEntry ----

foundation::Dictionary DVATokenCacheEntry::encode() const {
  return {{"token", token},
          {"lastAccess", lastAccess},
          {"expiration", expiration},
          {"lifespanInSeconds", lifespanInSeconds}};
}

std::optional<DVATokenCacheEntry> DVATokenCacheEntry::decode(const foundation::Value& value) {
  auto* d = value.get<foundation::Dictionary>();
  if (!d) return std::nullopt;
  auto* token = stringIn(*d, "token");
  auto lastAccess = d->find("lastAccess");
  auto expiration = d->find("expiration");
  auto lifespan = d->find("lifespanInSeconds");
  if (!token || token->empty() || lastAccess == d->end() || expiration == d->end() || lifespan == d->end())
    return std::nullopt;
  auto* last = lastAccess->second.get<foundation::Date>();
  auto* expires = expiration->second.get<foundation::Date>();
  auto* seconds = lifespan->second.get<double>();
  // A lifespan of zero or less, or one that is not finite, would spoil minLifespan_ and with it
  // the refresh timer's interval.
  if (!last || !expires || !seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  return DVATokenCacheEntry{*token, *last, *expires, *seconds};
}

// ---- DVATokenDispenser ----

DVATokenDispenserEnvironment DVATokenDispenserEnvironment::standard() {
  DVATokenDispenserEnvironment env;
  env.defaults = &foundation::UserDefaults::standard();
  env.limitAdTracking = [] { return DVADevice::sharedInstance().limitAdTracking(); };
  env.serviceBaseURL = [] { return DVAAdServerBaseURL(); };
  env.client = &network::HttpClient::shared();
  env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

DVATokenDispenser& DVATokenDispenser::sharedInstance() {
  // Never deleted: no destructor runs for the shared instance at exit, when queued blocks or the
  // timer might still use it.
  static auto* instance = new std::shared_ptr<DVATokenDispenser>(create(DVATokenDispenserEnvironment::standard()));
  return **instance;
}

std::shared_ptr<DVATokenDispenser> DVATokenDispenser::create(DVATokenDispenserEnvironment environment) {
  auto dispenser = std::make_shared<DVATokenDispenser>(std::move(environment));
  std::weak_ptr<DVATokenDispenser> weak = dispenser;
  // The stored cache is queued for loading before refreshSignedInUser can queue the current user.
  // The other way round, setCurrentUser would find no entry and ask for a token that is already
  // stored.
  dispenser->tokenRequestQueue_.async([weak] {
    if (auto self = weak.lock()) self->load();
  });
  dispenser->refreshSignedInUser();
  return dispenser;
}

DVATokenDispenser::DVATokenDispenser(DVATokenDispenserEnvironment environment) : env_(std::move(environment)) {}

DVATokenDispenser::~DVATokenDispenser() {
  // Blocks still queued find the dispenser gone; only the timer needs stopping.
  if (refreshTimer_) refreshTimer_->invalidate();
}

void DVATokenDispenser::setProvider(std::shared_ptr<DVASignInProvider> provider) {
  {
    std::lock_guard lock(providerMutex_);
    provider_ = std::move(provider);
  }
  // With a provider come the refresh tokens that the stored cache lacks: tokens due are asked for.
  DVARunOnMainThread([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Both calls append to the token queue, so the new user with its refresh token is in place
    // when the due tokens are looked up.
    self->setCurrentUser(self->readSignedInUser());
    self->refreshTokens();
  });
}

std::shared_ptr<DVASignInProvider> DVATokenDispenser::provider() const {
  std::lock_guard lock(providerMutex_);
  return provider_;
}

bool DVATokenDispenser::signedInAdsAllowed() const {
  if (env_.limitAdTracking && env_.limitAdTracking()) return false;
  return DVAFlagStore(*env_.defaults).boolean("enable_signed_in_ads", false);
}

std::optional<DVASignedInUser> DVATokenDispenser::readSignedInUser() const {
  auto p = provider();
  // Checks the flag but not limited ad tracking: a current user can therefore exist while
  // requestTokenForUser and token() still refuse to act for it.
  if (!p || !DVAFlagStore(*env_.defaults).boolean("enable_signed_in_ads", false)) return std::nullopt;
  return DVASignedInUser::fromProvider(*p);
}

std::optional<std::string> DVATokenDispenser::token() {
  if (!signedInAdsAllowed()) return std::nullopt;
  std::optional<std::string> token;
  // Waits for the token queue, so it must not be called from a block running there. On a miss the
  // caller gets nothing this time; the request started here can fill the cache for a later call.
  tokenRequestQueue_.sync([&] {
    if (currentUser_) {
      if (auto it = cachedTokens_.find(*currentUser_); it != cachedTokens_.end()) {
        it->second.lastAccess = env_.now();
        token = it->second.token;
        return;
      }
      requestTokenForUser(*currentUser_);
    }
  });
  return token;
}

void DVATokenDispenser::refreshToken(const std::string& token) {
  tokenRequestQueue_.async([weak = weak_from_this(), token] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->cachedTokenUsers_.find(token);
    if (it == self->cachedTokenUsers_.end()) return;
    // A copy, as the map element that `it` points to is erased by removeCacheEntryForUser. With
    // the old token gone, a second call for the same token finds no user and starts no second
    // request.
    auto user = it->second;
    self->removeCacheEntryForUser(user);
    self->requestTokenForUser(user);
  });
}

void DVATokenDispenser::refreshSignedInUser() {
  DVARunOnMainThread([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->setCurrentUser(self->readSignedInUser());
  });
}

void DVATokenDispenser::setCurrentUser(std::optional<DVASignedInUser> user) {
  tokenRequestQueue_.async([weak = weak_from_this(), user = std::move(user)] {
    auto self = weak.lock();
    if (!self) return;
    self->currentUser_ = user;
    if (user && !self->cachedTokens_.contains(*user)) self->requestTokenForUser(*user);
  });
}

void DVATokenDispenser::refreshTokens() {
  tokenRequestQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshTokensOnQueue();
  });
}

void DVATokenDispenser::rescheduleRefreshes() {
  tokenRequestQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->rescheduleOnQueue();
  });
}

std::optional<DVATokenCacheEntry> DVATokenDispenser::cacheEntryForUser(const DVASignedInUser& user) {
  std::optional<DVATokenCacheEntry> entry;
  tokenRequestQueue_.sync([&] {
    if (auto it = cachedTokens_.find(user); it != cachedTokens_.end()) entry = it->second;
  });
  return entry;
}

void DVATokenDispenser::setCacheEntryForUser(const DVATokenCacheEntry& entry, const DVASignedInUser& user) {
  tokenRequestQueue_.sync([&] { setCacheEntry(entry, user); });
}

double DVATokenDispenser::minLifespan() {
  double value = 0;
  tokenRequestQueue_.sync([&] { value = minLifespan_; });
  return value;
}

std::optional<std::pair<double, double>> DVATokenDispenser::refreshTimerTiming() {
  std::optional<std::pair<double, double>> timing;
  tokenRequestQueue_.sync([&] {
    if (refreshTimer_ && refreshTimer_->isValid())
      timing = std::make_pair(refreshTimer_->timeInterval(), refreshTimer_->tolerance());
  });
  return timing;
}

// ---- on the token queue ----

void DVATokenDispenser::load() {
  if (auto stored = env_.defaults->array(kDVASignedInTokensKey)) {
    for (const auto& item : *stored) {
      auto* pair = item.get<foundation::Dictionary>();
      if (!pair) continue;
      auto user = pair->contains("user") ? DVASignedInUser::decode(pair->at("user")) : std::nullopt;
      auto entry = pair->contains("entry") ? DVATokenCacheEntry::decode(pair->at("entry")) : std::nullopt;
      if (!user || !entry) continue;
      cachedTokens_.insert_or_assign(*user, *entry);
    }
  }
  if (!cachedTokens_.empty()) {
    // Infinity lets the first entry set the minimum, which ends as the shortest lifespan in the
    // cache. With an empty cache minLifespan_ keeps its initial value.
    minLifespan_ = std::numeric_limits<double>::infinity();
    for (const auto& [user, entry] : cachedTokens_) {
      cachedTokenUsers_.insert_or_assign(entry.token, user);
      minLifespan_ = std::min(minLifespan_, entry.lifespanInSeconds);
    }
  }
  refreshTokensOnQueue();
  rescheduleOnQueue();
}

void DVATokenDispenser::requestTokenForUser(const DVASignedInUser& user) {
  if (user.applicationID().empty() || !signedInAdsAllowed()) return;
  // Refresh tokens are never stored: a user loaded from the cache gets it from the provider.
  std::string refreshToken = user.refreshToken();
  if (refreshToken.empty()) {
    // The current user's own token is tried first, then a fresh reading of the provider. Both must
    // be the same user, or one user's refresh token would be sent for another.
    if (currentUser_ && *currentUser_ == user) refreshToken = currentUser_->refreshToken();
    if (refreshToken.empty()) {
      if (auto now = readSignedInUser(); now && *now == user) refreshToken = now->refreshToken();
    }
  }
  if (refreshToken.empty()) return;
  const std::string base = env_.serviceBaseURL ? env_.serviceBaseURL() : std::string();
  auto url = foundation::Url::parse(base);
  if (!url || !url->isHttp() || url->host.empty()) return;

  foundation::Url scope;
  scope.scheme = url->scheme;
  scope.host = url->host;
  scope.port = url->port;
  scope.hasAuthority = true;
  scope.path = kDVATokenScopePath;

  network::HttpRequest request;
  request.method = "POST";
  request.url = base + kDVATokenRefreshPath;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = formBody({{"client_id", user.applicationID()},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", refreshToken},
                           {"scope", scope.toString()}});
  // Delivered on the global queue first: it outlives every dispenser, the token queue does not.
  env_.client->start(
      std::move(request),
      [weak = weak_from_this(), user](network::HttpResponse response) {
        // A failed status leaves the cache as it is: an existing entry is asked for again when a
        // timer tick finds it due, the current user's missing one at the next token() call.
        if (!response.ok()) return;
        auto self = weak.lock();
        if (!self) return;
        self->tokenRequestQueue_.async([weak, user, body = std::move(response.body)] {
          if (auto self = weak.lock()) self->cacheTokenFromResponseData(body, user);
        });
      },
      dispatch::global());
}

void DVATokenDispenser::cacheTokenFromResponseData(const std::string& body, const DVASignedInUser& user) {
  const auto now = env_.now();
  auto reply = foundation::valueFromJsonText(body);
  auto* dict = reply ? reply->get<foundation::Dictionary>() : nullptr;
  auto* accessToken = dict ? stringIn(*dict, "access_token") : nullptr;
  if (!accessToken || accessToken->empty()) {
    // A failed exchange keeps a token that still works until a good reply replaces it.
    if (auto it = cachedTokens_.find(user); it != cachedTokens_.end() && it->second.expiration <= now)
      removeCacheEntryForUser(user);
    return;
  }
  // From here cachedTokens_ holds other users only, which is what the empty() tests below rely on.
  removeCacheEntryForUser(user);

  double lifespan;
  if (auto expiresIn = secondsIn(*dict, "expires_in")) {
    const double minimum = DVAFlagStore(*env_.defaults)
                               .positiveInterval("minimum_signed_in_ads_token_lifespan", kDefaultMinimumLifespan);
    // With the minimum at 60, a reply of 10 gives 60 and one of 1800 stays 1800.
    lifespan = std::min(std::max(*expiresIn, minimum), kLongestLifespan);
  } else {
    lifespan = cachedTokens_.empty() ? kDefaultLifespan : minLifespan_;
  }
  DVATokenCacheEntry entry{*accessToken, now, addSeconds(now, lifespan), lifespan};

  // Without a timer yet, the first token would never be refreshed.
  const bool reschedule = lifespan < minLifespan_ || !cachedTokens_.empty() || !refreshTimer_;
  // False only when this user is alone, a timer exists and the lifespan is not shorter than the
  // minimum; the repeating timer then already fires early enough.
  if (reschedule) {
    // Runs while the new entry is still missing, so just the other users' tokens are checked. It
    // may raise minLifespan_, which is then set afresh below.
    refreshTokensOnQueue();
    // Never longer than another user's token lives, or that one would expire unrefreshed.
    double shortest = lifespan;
    for (const auto& [other, otherEntry] : cachedTokens_) shortest = std::min(shortest, otherEntry.lifespanInSeconds);
    minLifespan_ = shortest;
  }
  setCacheEntry(entry, user);
  // Last, because rescheduleOnQueue starts no timer for an empty cache, and the first token enters
  // it through setCacheEntry.
  if (reschedule) rescheduleOnQueue();
}

void DVATokenDispenser::setCacheEntry(const DVATokenCacheEntry& entry, const DVASignedInUser& user) {
  if (!entry.token.empty()) {
    // emplace does not overwrite, so the old entry has to go first; its token also leaves the
    // reverse map, or refreshToken would still resolve it. Erasing the key as well brings in the
    // new user's refresh token.
    if (auto it = cachedTokens_.find(user); it != cachedTokens_.end()) {
      cachedTokenUsers_.erase(it->second.token);
      cachedTokens_.erase(it);
    }
    cachedTokens_.emplace(user, entry);
    cachedTokenUsers_.insert_or_assign(entry.token, user);
  }
  persist();
}

void DVATokenDispenser::removeCacheEntryForUser(const DVASignedInUser& user) {
  auto it = cachedTokens_.find(user);
  if (it == cachedTokens_.end()) return;
  cachedTokenUsers_.erase(it->second.token);
  cachedTokens_.erase(it);
}

void DVATokenDispenser::persist() {
  foundation::Array stored;
  for (const auto& [user, entry] : cachedTokens_) {
    foundation::Dictionary pair;
    pair["user"] = user.encode();
    pair["entry"] = entry.encode();
    stored.emplace_back(std::move(pair));
  }
  env_.defaults->set(kDVASignedInTokensKey, std::move(stored));
}

void DVATokenDispenser::refreshTokensOnQueue() {
  if (cachedTokens_.empty()) return;
  double shortest = std::numeric_limits<double>::infinity();
  for (const auto& [user, entry] : cachedTokens_) shortest = std::min(shortest, entry.lifespanInSeconds);
  // Taken from the old minimum, before it may be raised below. With 3600 it lies 3240 seconds
  // ahead, so a token of that lifespan is due once it is more than 360 seconds old.
  const auto threshold = addSeconds(env_.now(), 0.9 * minLifespan_);
  // The minimum grows when the shortest-lived token has been removed or replaced by a longer one;
  // the timer then starts anew at the longer interval.
  if (shortest > minLifespan_) {
    minLifespan_ = shortest;
    rescheduleOnQueue();
  }
  std::vector<DVASignedInUser> due;
  for (const auto& [user, entry] : cachedTokens_)
    if (entry.expiration < threshold) due.push_back(user);
  for (const auto& user : due) requestTokenForUser(user);
}

void DVATokenDispenser::rescheduleOnQueue() {
  if (refreshTimer_) refreshTimer_->invalidate();
  refreshTimer_.reset();
  if (cachedTokens_.empty()) return;
  const double p = 0.9 * minLifespan_;
  // For a lifespan of 3600, p is 3240, the interval 2592 and the tolerance 648, so even a tick as
  // late as 3240 leaves 360 seconds for the exchange. A ten-year lifespan would ask for 227059200
  // seconds and is cut to 2073600, which is 2073600000 milliseconds and below 2147483647; the
  // extra ticks request nothing until a token is due.
  const double interval = std::min(0.8 * p, kLongestTimerInterval);
  refreshTimer_ = DVABlockTimer::scheduledTimerWithTimeInterval(
      interval, true, std::min(p - 0.8 * p, interval), [weak = weak_from_this()](DVABlockTimer&) {
        // Fires on the main loop; the cache is only touched on the token queue.
        if (auto self = weak.lock()) self->refreshTokens();
      });
}

}  // namespace brimvale::ads
