#pragma once
// Completes one ad: fetches its creative when it has no HTML yet, applies the ad server's
// "x-vaza-" response headers to the ad and the ad flag store, decides the response type (HTML,
// mediation, native, custom-rendered) and tells its delegate the outcome once.
//
// Main thread only; delegate calls arrive on the main thread. One fetcher serves one fetch.
// The swipe and click-protection headers are kept on the ad as decoded dictionaries, for the
// rendering side to build its objects from.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ads/core/DVACategories.h"
#include "ads/core/DVATiming.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVARequest.h"
#include "ads/model/DVARequestError.h"
#include "ads/request/DVAURLConnection.h"

namespace brimvale::ads {

class DVAAdFetcher;

// Limits on the JSON a response header may carry.
inline constexpr std::size_t kDVAHeaderJSONMaxBytes = 64 * 1024;
inline constexpr int kDVAHeaderJSONMaxDepth = 32;

class DVAAdFetcherDelegate {
public:
  virtual ~DVAAdFetcherDelegate() = default;
  virtual void adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) = 0;
  // `responseCode`: the HTTP status of a failed load, -1 when no HTTP answer came, else 0.
  virtual void adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad,
                                                              const DVARequestError& error, long responseCode) = 0;
};

// Make with std::make_shared: the connection and the delayed completion hold it weakly.
class DVAAdFetcher : public DVAURLConnectionDelegate, public std::enable_shared_from_this<DVAAdFetcher> {
public:
  explicit DVAAdFetcher(network::HttpClient& client = network::HttpClient::shared());
  ~DVAAdFetcher() override;  // cancels
  DVAAdFetcher(const DVAAdFetcher&) = delete;
  DVAAdFetcher& operator=(const DVAAdFetcher&) = delete;

  // The slot's entry: fetches the ad's URL unless it already has HTML; `headers` are those that
  // came with the ad from the core page.
  bool fetchRemainingContentForAdHeadersDelegateRequest(const std::shared_ptr<DVAAd>& ad,
                                                        const std::optional<DVAHeaders>& headers,
                                                        std::weak_ptr<DVAAdFetcherDelegate> delegate,
                                                        const DVARequest* request,
                                                        std::optional<DVARequestError>* error = nullptr);
  // A plain request, into a new empty ad.
  bool fetchRequestURLDelegateError(const std::optional<DVAURLRequest>& request,
                                    std::weak_ptr<DVAAdFetcherDelegate> delegate,
                                    std::optional<DVARequestError>* error = nullptr);
  // Once per fetcher: a later call fails with code 2.
  bool fetchRequestURLDelegateResponseHeadersResponseAdError(const std::optional<DVAURLRequest>& request,
                                                             std::weak_ptr<DVAAdFetcherDelegate> delegate,
                                                             const std::optional<DVAHeaders>& responseHeaders,
                                                             const std::shared_ptr<DVAAd>& ad,
                                                             std::optional<DVARequestError>* error = nullptr);
  void cancel();

  // The hosts whose https requests may carry the signed-in user's token: the flag
  // "/deviri/ads/whitelisted_ad_request_domains", else the configured ad-serving host. Read once.
  static std::set<std::string> whitelistedDomains();
  static void resetWhitelistedDomains();  // read again on next use (tests)
  // {"Authorization": "Bearer <token>"} for an https URL of a whitelisted host while there is a
  // token; else none.
  DVAHeaders requestHeadersForURL(const std::string& url);
  void processHTTPHeaders(const DVAHeaders& headers);
  // From lower-cased header names.
  DVAAdResponseType adResponseTypeFromHeadersRequestError(const DVAHeaders& headers,
                                                          std::optional<DVARequestError>* error);

  bool hasStartedFetch() const { return hasStartedFetch_; }
  bool hasNotifiedDelegate() const { return hasNotifiedDelegate_; }
  bool adConnectionHasCompleted() const { return adConnectionHasCompleted_; }
  // The connection the fetch loads through.
  DVAURLConnection& adConnection() const { return *adConnection_; }
  const std::optional<std::string>& signedInAdsToken() const { return signedInAdsToken_; }
  const std::shared_ptr<DVAAd>& ad() const { return ad_; }
  const std::shared_ptr<DVATiming>& timer() const { return timer_; }

  // ---- DVAURLConnectionDelegate ----
  std::optional<DVAError> connectionShouldRedirectToURL(DVAURLConnection& connection, const std::string& url) override;
  void connectionLoadDidReceiveRedirectResponse(DVAURLConnection& connection, const DVAURLResponse& response) override;
  // requestHeadersForURL: the token only on a hop that is https to a whitelisted host.
  DVAHeaders connectionCredentialHeadersForURL(DVAURLConnection& connection, const std::string& url) override;
  bool connectionLoadShouldUseCachedResponse(DVAURLConnection& connection, const DVAURLResponse& response) override;
  void connectionLoadDidReceiveCachedResponse(DVAURLConnection& connection, const DVACachedURLResponse& cached) override;
  void connectionLoadDidFinishBaseURL(DVAURLConnection& connection, const std::optional<std::string>& body,
                                      const std::string& baseURL) override;
  void connectionLoadDidFailHttpStatusCode(DVAURLConnection& connection, const std::optional<DVAError>& error,
                                           long statusCode) override;

private:
  bool startFetchWithRequestURLResponseHeadersError(const std::optional<DVAURLRequest>& request,
                                                    const std::optional<DVAHeaders>& headers,
                                                    std::optional<DVARequestError>* error);
  void completedURLConnection();
  void notifyFailure(const DVARequestError& error, long responseCode);  // then cancels
  void processHeadersOf(const DVAURLResponse& response);

  bool hasStartedFetch_ = false;
  bool hasNotifiedDelegate_ = false;
  std::optional<std::string> signedInAdsToken_;
  bool adConnectionHasCompleted_ = false;
  std::shared_ptr<DVAAd> ad_;
  std::shared_ptr<const DVARequest> request_;
  std::weak_ptr<DVAAdFetcherDelegate> delegate_;
  std::shared_ptr<DVATiming> timer_;
  std::shared_ptr<DVAURLConnection> adConnection_;
};

}  // namespace brimvale::ads
