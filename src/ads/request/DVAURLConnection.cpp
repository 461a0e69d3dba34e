/*
 * Carries one URL load at a time from start to a single finish or failure call. A start answers
 * from the shared memory cache when allowed, otherwise it sends a hop; each hop's answer either
 * leads to the next hop, with the redirect's URL and adjusted headers, or ends the load. The load
 * number ties the steps together: starting and stopping change it, and code that has called out to
 * the delegate compares it before going on. Results are copied out before the state is reset, and
 * the delegate is told last, so it can start the next load from inside its callback.
 */
#include "ads/request/DVAURLConnection.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <unordered_map>

#include "ads/core/DVACoreFetchRules.h"
#include "ads/model/DVARequestError.h"
#include "foundation/Paths.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

DVAURLResponse responseOf(const network::HttpResponse& reply) {
  DVAURLResponse response;
  response.url = reply.url;
  response.statusCode = reply.status;
  for (const auto& header : reply.headers) {
    // Searches in any case so that repeats are joined under the first spelling received: "Vary: a"
    // followed by "vary: b" gives one "Vary" entry, "a, b".
    auto it = std::find_if(response.allHeaderFields.begin(), response.allHeaderFields.end(),
                           [&](const auto& entry) { return equalsIgnoringCase(entry.first, header.name); });
    if (it == response.allHeaderFields.end()) {
      response.allHeaderFields.emplace(header.name, header.value);
    } else {
      it->second += ", " + header.value;
    }
  }
  return response;
}

std::optional<std::string> textOf(const std::string& bytes) {
  if (!foundation::text::isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

DVAError networkError(std::string message) { return dva_errorWithCode(2, std::move(message)); }

// Connecting took longer than its 10 s, or the whole load longer than its bound.
DVAError timedOutError() { return dva_errorWithDomain(kDVAURLErrorDomain, kDVAURLErrorTimedOut, "The request timed out."); }

// What an entry costs the memory cache.
std::size_t costOf(const std::string& key, const DVACachedURLResponse& entry) {
  // Must give the same sum when an entry is stored and when it is erased, or the cache's byte
  // count drifts; the entries are held as const for that reason to hold. A 16-byte key, a
  // 1,000-byte body, two 40-byte URLs and one header of 12 + 9 bytes cost 1,117.
  std::size_t cost = key.size() + entry.data().size() + entry.destinationURL().size() + entry.response().url.size();
  for (const auto& [name, value] : entry.response().allHeaderFields) cost += name.size() + value.size();
  return cost;
}

// Thread-safe, least recently used first out.
class MemoryCache {
public:
  std::shared_ptr<const DVACachedURLResponse> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing moves the list node to the front without invalidating its iterator, so the index
    // needs no update.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }
  void store(const std::string& key, std::shared_ptr<const DVACachedURLResponse> entry) {
    std::lock_guard lock(mutex_);
    // The old entry goes before the size check, so an answer too large to keep still displaces the
    // earlier one under its key.
    eraseLocked(key);
    std::size_t cost = costOf(key, *entry);
    if (cost > kDVAMemoryCacheByteLimit) return;
    entries_.emplace_front(key, std::move(entry));
    index_[key] = entries_.begin();
    bytes_ += cost;
    // Can't evict the entry just added: alone it is one entry within the byte limit. If entries
    // costing 1 MiB each number three and one of 7 MiB arrives, the sum is 10 MiB and the two
    // oldest go, stopping at exactly 8.
    while (entries_.size() > kDVAMemoryCacheCountLimit || bytes_ > kDVAMemoryCacheByteLimit) {
      std::string oldest = entries_.back().first;
      eraseLocked(oldest);
    }
  }
  void remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    eraseLocked(key);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
    bytes_ = 0;
  }

private:
  using Entry = std::pair<std::string, std::shared_ptr<const DVACachedURLResponse>>;
  // The caller holds the mutex. The cost is taken off while the entry still exists; an unknown key
  // changes nothing.
  void eraseLocked(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    bytes_ -= costOf(it->second->first, *it->second->second);
    entries_.erase(it->second);
    index_.erase(it);
  }
  std::mutex mutex_;
  // Most recently used at the front. List and index hold the same keys, and bytes_ is the sum of
  // the entries' costs; change all three together.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

MemoryCache& memoryCache() {
  // Allocated once and not destroyed, so it stays usable while other static objects are torn down
  // at exit.
  static MemoryCache* cache = new MemoryCache;
  return *cache;
}

// The redirect target the client offered; written on the network thread, read on the main one.
struct RedirectTarget {
  std::mutex mutex;
  std::optional<std::string> url;
};

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> DVAURLResponse::header(const std::string& name) const {
  for (const auto& [key, value] : allHeaderFields) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

DVAURLConnection::DVAURLConnection(network::HttpClient& client) : client_(client) {}

DVAURLConnection::~DVAURLConnection() { stop(); }

bool DVAURLConnection::startWithRequestURLDelegateError(const DVAURLRequest& request,
                                                        std::weak_ptr<DVAURLConnectionDelegate> delegate,
                                                        std::optional<DVAError>* error) {
  // A refused start leaves the running load, its delegate and its deadline untouched.
  if (isInProgress_) {
    if (error) {
      *error = DVARequestError::errorWithCodeCustomMessage(
                   kDVAErrorNetworkError, "Ignoring -- Currently loading " + sourceURL_.value_or("(null)"))
                   .error();
    }
    return false;
  }
  ++load_;
  delegate_ = std::move(delegate);
  sourceURL_ = destinationURL_ = request.url;
  redirects_ = 0;
  // Set once per load and not per hop, so redirects use up the same time.
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  isInProgress_ = true;
  if (allowCache_) {
    if (auto cached = cachedResponseForURL(request.url)) {
      // The delegate's callbacks run inside this call, before start returns. The redirects of the
      // original load are not followed again.
      deliverCached(*cached);
      return true;
    }
  }
  receivedData_.clear();
  startHop(request);
  return true;
}

void DVAURLConnection::startHop(DVAURLRequest request) {
  using std::chrono::milliseconds;
  // Rounds down to whole milliseconds, so less than 1 ms left counts as timed out. With a 30 s
  // bound and 25 s spent on earlier hops, this hop gets 5 s in all, and its connect limit drops
  // from 10 s to 5 s.
  auto remaining = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (remaining <= milliseconds::zero()) {
    fail(timedOutError(), -1);
    return;
  }
  network::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  for (const auto& [name, value] : request.headers) http.headers.push_back({name, value});
  http.body = request.body;
  http.connectTimeout = std::min(kDVAURLConnectionConnectTimeout, remaining);
  http.timeout = remaining;
  http.maxBodyBytes = kDVAURLConnectionMaxBodyBytes;
  http.maxHeaders = kDVAURLConnectionMaxHeaders;
  http.allowConnection = allowConnection_;
  // Decided anew for each hop, since a redirect can lead to the ad host or away from it.
  http.guest = isGuestHop(request.url);
  http.guestPage = http.guest ? guestPage_ : 0;
  // Each redirect comes back here as its own answer, so the delegate can see and refuse it.
  auto target = std::make_shared<RedirectTarget>();
  http.allowRedirect = [target](const std::string& url) {
    std::lock_guard lock(target->mutex);
    target->url = url;
    return false;
  };
  // The callback holds the connection weakly, so a pending hop does not keep it alive, and takes
  // the request along because the next hop is built from it.
  std::weak_ptr<DVAURLConnection> weak = weak_from_this();
  std::uint64_t load = load_;
  connection_ = client_.start(
      std::move(http),
      [weak, load, target, request = std::move(request)](network::HttpResponse reply) mutable {
        auto self = weak.lock();
        if (!self) return;
        std::optional<std::string> redirect;
        {
          std::lock_guard lock(target->mutex);
          redirect = target->url;
        }
        self->hopDidEnd(load, std::move(request), std::move(reply), std::move(redirect));
      },
      dispatch::main());
}

bool DVAURLConnection::isGuestHop(const std::string& url) const {
  return guest_ && !DVAGoesToTheAdHost(url, ownHost_);
}

void DVAURLConnection::hopDidEnd(std::uint64_t load, DVAURLRequest request, network::HttpResponse reply,
                                 std::optional<std::string> redirectURL) {
  // Hops of one load share its number, so a mismatch means the load was stopped or replaced after
  // this hop was sent.
  if (load != load_) return;
  auto self = shared_from_this();  // a delegate may let go of this connection
  connection_ = {};
  DVAURLResponse response = responseOf(reply);

  // An answer counts as a redirect only with all three signs; otherwise it goes on as an ordinary
  // answer or error below.
  if (reply.error && reply.error->code == network::HttpError::Code::RedirectRefused && redirectURL &&
      isRedirectStatus(reply.status)) {
    // With a limit of 10, the tenth redirect is followed and the eleventh fails the load.
    if (++redirects_ > kDVAURLConnectionMaxRedirects) {
      fail(networkError("more than " + std::to_string(kDVAURLConnectionMaxRedirects) + " redirects"), reply.status);
      return;
    }
    auto d = delegate();
    if (d) {
      if (auto refusal = d->connectionShouldRedirectToURL(*this, *redirectURL)) {
        fail(std::move(refusal), -1);
        return;
      }
      // The delegate may have stopped this load or started another during the call; going on would
      // overwrite the new load's state.
      if (load != load_) return;
    }
    destinationURL_ = *redirectURL;
    response_ = response;
    if (d) {
      d->connectionLoadDidReceiveRedirectResponse(*this, response);
      if (load != load_) return;
    }
    request.url = *redirectURL;
    for (auto it = request.headers.begin(); it != request.headers.end();) {
      it = foundation::text::toLower(it->first) == "authorization" ? request.headers.erase(it) : std::next(it);
    }
    if (d) {
      for (auto& [name, value] : d->connectionCredentialHeadersForURL(*this, *redirectURL)) request.headers[name] = value;
    }
    // A 303 turns any method into GET, a 301 or 302 only a POST; 307 and 308 repeat the method and
    // body. The headers describing the body go with it.
    if (reply.status == 303 || ((reply.status == 301 || reply.status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.headers.erase("Content-Length");
      request.headers.erase("Content-Type");
    }
    startHop(std::move(request));
    return;
  }

  if (reply.status > 0 && !receiveResponse(load, response)) return;
  if (reply.error) {
    // The client's time-outs are this load's bound (what remained of it for this hop).
    auto error = reply.error->code == network::HttpError::Code::Timeout ? timedOutError()
                                                                        : networkError(reply.error->message);
    // An answer that breaks off after its status line arrived reports that status, for example
    // 200, together with the error.
    fail(std::move(error), reply.status > 0 ? reply.status : -1);
    return;
  }
  // An error page is no answer: the delegate hears of the status, never of its body.
  if (reply.status < 200 || reply.status > 299) {
    fail(networkError("HTTP status " + std::to_string(reply.status)), reply.status);
    return;
  }
  receivedData_ = std::move(reply.body);
  // Must come before stop(), which clears the response, the source URL and the data that storing
  // reads.
  if (allowCache_) tryToStoreResponseAndData();
  auto d = delegate();
  auto body = textOf(receivedData_);
  std::string baseURL = destinationURL_.value_or(reply.url);
  stop();
  if (d) d->connectionLoadDidFinishBaseURL(*this, body, baseURL);
}

bool DVAURLConnection::receiveResponse(std::uint64_t load, const DVAURLResponse& response) {
  response_ = response;
  receivedData_.clear();
  auto d = delegate();
  bool useCache = d && d->connectionLoadShouldUseCachedResponse(*this, response);
  if (load != load_) return false;
  // An unexpired entry replaces the answer just received. The permission stays on after this load,
  // so later starts on this connection look in the cache first.
  if (useCache && response.statusCode >= 200 && response.statusCode <= 299) {
    allowCache_ = true;
    if (sourceURL_) {
      if (auto cached = cachedResponseForURL(*sourceURL_)) {
        deliverCached(*cached);
        return false;
      }
    }
  }
  return true;
}

void DVAURLConnection::deliverCached(const DVACachedURLResponse& cached) {
  std::uint64_t load = load_;
  auto d = delegate();
  if (d) {
    d->connectionLoadDidReceiveCachedResponse(*this, cached);
    if (load != load_) return;
  }
  // The caller's shared pointer keeps the entry alive here even if the delegate clears the cache.
  auto body = textOf(cached.data());
  stop();
  if (d) d->connectionLoadDidFinishBaseURL(*this, body, cached.destinationURL());
}

void DVAURLConnection::fail(std::optional<DVAError> error, long statusCode) {
  auto d = delegate();
  stop();
  if (d) d->connectionLoadDidFailHttpStatusCode(*this, error, statusCode);
}

// Resets the state of the load only: the delegate, the cache permission, the timeout and the guest
// settings stay.
void DVAURLConnection::stop() {
  ++load_;
  connection_.cancel();
  connection_ = {};
  sourceURL_.reset();
  destinationURL_.reset();
  response_.reset();
  receivedData_.clear();
  isInProgress_ = false;
  redirects_ = 0;
}

void DVAURLConnection::cancel() {
  // Dropped first, so later look-ups of the delegate find none.
  delegate_.reset();
  stop();
}

bool DVAURLErrorIsTimeout(const std::optional<DVAError>& error) {
  return error && error->domain == kDVAURLErrorDomain && error->code == kDVAURLErrorTimedOut;
}

std::optional<std::string> DVAURLConnection::cacheKeyForURL(const std::string& url) {
  std::string text = url;
  if (auto parsed = foundation::Url::parse(url)) {
    for (const auto& [name, value] : parsed->queryItems()) {
      // The first "slotname" makes the key depend on host, path and that value alone, so URLs
      // differing in other query items share an entry: host "ads", path "/get" and slot "a1" give
      // "ads/geta1". Other URLs count whole.
      if (name == "slotname") {
        text = parsed->host + parsed->decodedPath().value_or(parsed->path) + value;
        break;
      }
    }
  }
  auto digest = dva_MD5Data(text);
  if (!digest) return std::nullopt;
  return std::string(digest->begin(), digest->end());
}

std::shared_ptr<const DVACachedURLResponse> DVAURLConnection::cachedResponseForURL(const std::string& url) {
  auto key = cacheKeyForURL(url);
  if (!key) return nullptr;
  auto entry = memoryCache().find(*key);
  if (!entry) return nullptr;
  // Expired entries are removed when looked up; one expiring at this very moment already counts as
  // expired.
  if (entry->expirationDate() > std::chrono::system_clock::now()) return entry;
  memoryCache().remove(*key);
  return nullptr;
}

void DVAURLConnection::tryToStoreResponseAndData() {
  // Outside a load both are empty, so nothing is stored.
  if (!response_ || !sourceURL_) return;
  // dva_expirationDate reads the names as written; the server may use any case.
  DVAHeaders cacheHeaders;
  for (const char* name : {"Pragma", "Cache-Control", "Date", "Expires"}) {
    if (auto value = response_->header(name)) cacheHeaders[name] = *value;
  }
  auto now = std::chrono::system_clock::now();
  auto expiration = dva_expirationDate(cacheHeaders, now);
  if (!expiration || *expiration < now) return;
  auto key = cacheKeyForURL(*sourceURL_);
  if (!key) return;
  // Filed under the URL first asked for, so the next start with it finds the answer; the URL after
  // redirects is kept as the base URL.
  memoryCache().store(*key, std::make_shared<const DVACachedURLResponse>(
                                *response_, receivedData_, *expiration, destinationURL_.value_or(*sourceURL_)));
}

void DVAURLConnection::clearCache() { memoryCache().clear(); }

std::filesystem::path DVAURLConnection::defaultCachePath() { return foundation::paths::cache() / "DaRaz"; }

}  // namespace brimvale::ads
