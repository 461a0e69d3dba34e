#pragma once
// The core page's messages: ad URLs, ads, rejected requests and settings go to the core
// controller; HTTP fetches the page asks for are made with an ad fetcher and answered to the
// page with "VAZA_ReceiveMessage('fetchHttpRequestCompleted', {...})".
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ads/model/DVANotification.h"
#include "ads/render/DVAVMSGHandler.h"
#include "ads/request/DVAAdFetcher.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVASDKCoreWebView;

// The core controller, called on the main thread.
class DVASDKCoreVMSGHandlerDelegate {
public:
  virtual ~DVASDKCoreVMSGHandlerDelegate() = default;
  virtual void SDKCoreVMSGHandlerLoadAdURLWithRequestID(const std::string& requestID,
                                                        const DVANotificationParameters& parameters) = 0;
  virtual void SDKCoreVMSGHandlerLoadAdWithRequestID(const std::string& requestID,
                                                     const foundation::Value& parameters) = 0;
  virtual void SDKCoreVMSGHandlerDidReceiveInvalidAdWithRequestID(const std::string& requestID,
                                                                  const DVANotificationParameters& parameters) = 0;
  virtual void SDKCoreVMSGHandlerDidLoadSDKConstants(const DVANotificationParameters& constants) = 0;
  virtual void SDKCoreVMSGHandlerDidReceiveSDKCoreUpdateNotification() = 0;
};

class DVASDKCoreVMSGHandler : public DVAVMSGHandler,
                              public DVAAdFetcherDelegate,
                              public std::enable_shared_from_this<DVASDKCoreVMSGHandler> {
public:
  // The most a page-initiated fetch may carry in its "http_request" (JSON) and how deep it nests.
  static constexpr std::size_t kMaxHTTPRequestBytes = 1 << 20;
  static constexpr int kMaxHTTPRequestDepth = 16;

  const ActionTable* actionBlockDictionary() const override;

  void setDelegate(std::weak_ptr<DVASDKCoreVMSGHandlerDelegate> delegate) { delegate_ = std::move(delegate); }
  void setSDKCoreWebView(std::weak_ptr<DVASDKCoreWebView> view) { SDKCoreWebView_ = std::move(view); }
  // The client the page's fetches go through (none: the process's); it must outlive them.
  void setHTTPClient(network::HttpClient* client) { client_ = client; }

  void adViewDidReceiveloadAdURLAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveLoadAdAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveInvalidAdRequestAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveloadSDKConstantsAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveFetchAdAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveSDKCoreReloadRequestWithParameters(DVAAdView* adView, const Parameters& parameters);

  // The page's fetches in flight, by the page's request ID. Recording is one step with the check,
  // so a second fetch with an ID in flight is refused (false).
  bool setAdFetcherForFetchRequestID(std::shared_ptr<DVAAdFetcher> fetcher, const std::string& requestID);
  std::optional<std::string> fetchRequestIDForAdFetcher(const DVAAdFetcher* fetcher) const;
  void removeAdFetcherForFetchRequestID(const std::string& requestID);
  bool isFetchInProgressForFetchRequestID(const std::string& requestID) const;

  // The replies to the page.
  void fetchedAdForFetchRequestIDResponseCode(const std::shared_ptr<DVAAd>& ad,
                                              const std::optional<std::string>& requestID, long responseCode);
  void failedToFetchAdForRequestIDWithErrorResponseCode(const std::shared_ptr<DVAAd>& ad,
                                                        const std::optional<std::string>& requestID,
                                                        const std::optional<std::string>& reason, long responseCode);
  // The reply object as the page receives it.
  static foundation::Dictionary fetchReply(bool success, const std::shared_ptr<DVAAd>& ad,
                                           const std::optional<std::string>& requestID,
                                           const std::optional<std::string>& reason, long responseCode);

  // DVAAdFetcherDelegate
  void adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) override;
  void adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad,
                                                      const DVARequestError& error, long responseCode) override;

private:
  enum class Recorded { Yes,
                        Duplicate,
                        Full };
  // setAdFetcherForFetchRequestID within the bound on fetches at once.
  Recorded recordFetcher(std::shared_ptr<DVAAdFetcher> fetcher, const std::string& requestID);
  // Answers the page with a failure whose reason is `line`, and logs `line` once per `kind`.
  void refuseFetch(const std::optional<std::string>& requestID, const std::string& line, const std::string& kind);
  void reply(const foundation::Dictionary& object);

  std::weak_ptr<DVASDKCoreVMSGHandlerDelegate> delegate_;
  std::weak_ptr<DVASDKCoreWebView> SDKCoreWebView_;
  network::HttpClient* client_ = nullptr;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<DVAAdFetcher>> adFetchers_;
};

}  // namespace brimvale::ads
