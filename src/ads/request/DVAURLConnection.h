#pragma once
// One HTTP load at a time over the application's HTTP client, with redirects taken one hop at a
// time (the delegate may refuse each, and sees each redirect's headers), and a small process-wide
// memory cache of answers that the delegate marks as reusable.
//
// Main thread only: the network work runs on the HTTP client's thread and every delegate call
// arrives on the main queue. Every load is bounded: 10 s to connect, 30 s in all (redirects
// included), 4 MiB of body and 100 header lines per answer, 10 redirects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "foundation/Value.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

inline constexpr std::chrono::milliseconds kDVAURLConnectionConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDVAURLConnectionTimeout{30'000};
inline constexpr std::size_t kDVAURLConnectionMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kDVAURLConnectionMaxHeaders = 100;
inline constexpr int kDVAURLConnectionMaxRedirects = network::kMaxRedirects;
inline constexpr std::size_t kDVAMemoryCacheCountLimit = 25;
// The memory cache's bound on the bytes it holds (bodies, headers and URLs), whatever the count.
inline constexpr std::size_t kDVAMemoryCacheByteLimit = 8 * 1024 * 1024;

// How a load that ran out of time ends: the delegate gets this error (status -1), which the ad
// fetcher reports as the public time-out.
inline constexpr const char* kDVAURLErrorDomain = "NSURLErrorDomain";
inline constexpr long kDVAURLErrorTimedOut = -1001;
bool DVAURLErrorIsTimeout(const std::optional<DVAError>& error);

// An HTTP answer without its body. Header names are kept as received; a header sent more than
// once keeps its values joined by ", ".
struct DVAURLResponse {
  std::string url;
  long statusCode = 0;
  DVAHeaders allHeaderFields;

  // The value of a header whatever the case of its name.
  std::optional<std::string> header(const std::string& name) const;
};

class DVACachedURLResponse {
public:
  DVACachedURLResponse(DVAURLResponse response, std::string data, foundation::Date expirationDate,
                       std::string destinationURL)
      : response_(std::move(response)),
        data_(std::move(data)),
        expirationDate_(expirationDate),
        destinationURL_(std::move(destinationURL)) {}

  const DVAURLResponse& response() const { return response_; }
  const std::string& data() const { return data_; }
  foundation::Date expirationDate() const { return expirationDate_; }
  const std::string& destinationURL() const { return destinationURL_; }

private:
  DVAURLResponse response_;
  std::string data_;
  foundation::Date expirationDate_;
  std::string destinationURL_;
};

class DVAURLConnection;

class DVAURLConnectionDelegate {
public:
  virtual ~DVAURLConnectionDelegate() = default;
  // An error refuses the redirect; nothing allows it.
  virtual std::optional<DVAError> connectionShouldRedirectToURL(DVAURLConnection& connection,
                                                                const std::string& url) = 0;
  virtual void connectionLoadDidReceiveRedirectResponse(DVAURLConnection& connection,
                                                        const DVAURLResponse& response) = 0;
  // The credentials ("Authorization") the hop to `url` may carry: a redirect never passes on the
  // previous hop's, so each hop gets only what the delegate grants for its own URL. None by default.
  virtual DVAHeaders connectionCredentialHeadersForURL(DVAURLConnection& /*connection*/, const std::string& /*url*/) {
    return {};
  }
  virtual bool connectionLoadShouldUseCachedResponse(DVAURLConnection& connection,
                                                     const DVAURLResponse& response) = 0;
  virtual void connectionLoadDidReceiveCachedResponse(DVAURLConnection& connection,
                                                      const DVACachedURLResponse& cached) = 0;
  // `body` is nothing when the bytes are not UTF-8 text; `baseURL` is the URL after the last
  // redirect.
  virtual void connectionLoadDidFinishBaseURL(DVAURLConnection& connection, const std::optional<std::string>& body,
                                              const std::string& baseURL) = 0;
  // `statusCode` is the HTTP status of the answer, -1 when none came.
  virtual void connectionLoadDidFailHttpStatusCode(DVAURLConnection& connection, const std::optional<DVAError>& error,
                                                   long statusCode) = 0;
};

// Make with std::make_shared: loads in flight hold the connection weakly.
class DVAURLConnection : public std::enable_shared_from_this<DVAURLConnection> {
public:
  explicit DVAURLConnection(network::HttpClient& client = network::HttpClient::shared());
  ~DVAURLConnection();  // stops
  DVAURLConnection(const DVAURLConnection&) = delete;
  DVAURLConnection& operator=(const DVAURLConnection&) = delete;

  // False, with the error code 2 "Ignoring -- Currently loading <url>", while a load runs. True
  // when the load started or was answered at once from the memory cache. A URL the client cannot
  // load ends the load with a failure of status -1 on a later turn of the main queue.
  bool startWithRequestURLDelegateError(const DVAURLRequest& request,
                                        std::weak_ptr<DVAURLConnectionDelegate> delegate,
                                        std::optional<DVAError>* error = nullptr);
  void stop();
  void cancel();  // stop, and the delegate hears nothing more

  bool isInProgress() const { return isInProgress_; }
  bool allowCache() const { return allowCache_; }
  void setAllowCache(bool on) { allowCache_ = on; }
  const std::optional<std::string>& sourceURL() const { return sourceURL_; }
  const std::optional<std::string>& destinationURL() const { return destinationURL_; }
  const std::optional<DVAURLResponse>& response() const { return response_; }
  // The bound on one load, redirects included (kDVAURLConnectionTimeout unless set); it applies
  // from the next start.
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Where each hop may connect (network::HttpRequest::allowConnection: called on the HTTP
  // client's thread with the address after name resolution); none: anywhere. Applies from the
  // next start.
  void setAllowConnection(decltype(network::HttpRequest::allowConnection) rule) { allowConnection_ = std::move(rule); }
  // Loads an ad page or an ad host asked for are the HTTP client's guest requests, for the page
  // `page` (HttpRequest::guestPage). With `adHostBaseURL`, a hop to the ad host itself (its host
  // and port, DVAGoesToTheAdHost) is the app's own request, and every other hop a guest's. Applies
  // from the next start.
  void setGuest(bool guest, std::uint64_t page = 0, std::string adHostBaseURL = {}) {
    guest_ = guest;
    guestPage_ = page;
    ownHost_ = std::move(adHostBaseURL);
  }
  // Whether the hop to `url` goes as a guest.
  bool isGuestHop(const std::string& url) const;

  // The process-wide memory cache (at most 25 answers and 8 MiB; the least recently used goes
  // first, and an answer larger than the whole bound is not kept).
  static std::optional<std::string> cacheKeyForURL(const std::string& url);
  std::shared_ptr<const DVACachedURLResponse> cachedResponseForURL(const std::string& url);
  void tryToStoreResponseAndData();
  static void clearCache();
  static std::filesystem::path defaultCachePath();

private:
  void startHop(DVAURLRequest request);
  void hopDidEnd(std::uint64_t load, DVAURLRequest request, network::HttpResponse reply,
                 std::optional<std::string> redirectURL);
  bool receiveResponse(std::uint64_t load, const DVAURLResponse& response);  // false: the load ended
  void deliverCached(const DVACachedURLResponse& cached);
  void fail(std::optional<DVAError> error, long statusCode);
  std::shared_ptr<DVAURLConnectionDelegate> delegate() const { return delegate_.lock(); }

  network::HttpClient& client_;
  bool isInProgress_ = false;
  bool allowCache_ = false;
  std::optional<std::string> sourceURL_, destinationURL_;
  std::weak_ptr<DVAURLConnectionDelegate> delegate_;
  network::HttpTask connection_;
  std::optional<DVAURLResponse> response_;
  std::string receivedData_;
  std::uint64_t load_ = 0;  // changes on every start and stop, so late answers are dropped
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds timeout_ = kDVAURLConnectionTimeout;
  decltype(network::HttpRequest::allowConnection) allowConnection_;
  bool guest_ = false;
  std::uint64_t guestPage_ = 0;
  std::string ownHost_;
  int redirects_ = 0;
};

}  // namespace brimvale::ads
