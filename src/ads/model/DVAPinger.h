#pragma once
// Tracking pings. A ping is one GET that counts as sent for a 2xx answer. Reports that must not
// be lost also leave a retry URL in a retry group of the user defaults, which a periodic pass
// sends again a few times, across launches, until one succeeds.
//
// Store layout (per-game user defaults):
//   "/deviri/ads/retry_group_keys"  array of the group keys, in order of first use
//   <group key>                     dictionary: retry URL -> {"/deviri/ads/retry_count": retries left,
//                                   "/deviri/ads/retry_as_guest": true for a guest's report}
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ads/core/DVAScheduler.h"
#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

inline constexpr const char* kDVAPingerRetryGroupKeysKey = "/deviri/ads/retry_group_keys";
inline constexpr const char* kDVAPingerRetryCountKey = "/deviri/ads/retry_count";
inline constexpr const char* kDVAPingerRetryAsGuestKey = "/deviri/ads/retry_as_guest";

class DVAPinger : public std::enable_shared_from_this<DVAPinger> {
public:
  // Over the per-game user defaults and the process's HTTP client.
  static DVAPinger& sharedInstance();
  // Reads "/deviri/ads/maximum_retry_url_count" (default 10) and "/deviri/ads/url_time_to_live"
  // (default 3) once, now. `defaults` and `client` must outlive the pinger.
  static std::shared_ptr<DVAPinger> create(foundation::UserDefaults& defaults,
                                           network::HttpClient& client = network::HttpClient::shared());
  DVAPinger(foundation::UserDefaults& defaults, network::HttpClient& client);
  ~DVAPinger();
  DVAPinger(const DVAPinger&) = delete;
  DVAPinger& operator=(const DVAPinger&) = delete;

  using Completion = std::function<void(bool success)>;
  // Sends a GET to `url`; with both a queue and a completion, the completion runs on that queue
  // (which must accept blocks until then). An empty or malformed URL fails at once, unsent. A
  // guest's ping (an ad host or a creative chose its URL) is the HTTP client's guest request: its
  // name lookup never holds the app's own requests, nor its connection more than the guest share.
  void pingURLStringQueueCompletionBlock(const std::string& url, dispatch::Queue* queue, Completion completion,
                                         bool guest = false);
  // Stores `retryURL` under `groupKey`, pings `url`, and drops the retry URL when that succeeds.
  // Nothing happens unless all three are given. A guest's report (an ad host chose its URL) goes
  // as a guest's ping, and so do its retries.
  void pingWithRetryGroupKeyURLRetryURLString(const std::string& groupKey, const std::string& url,
                                              const std::string& retryURL, bool guest = false);
  // Both run on the pinger's queue, after the work already queued there. A full group, or one
  // that already holds the URL, is left as it is.
  void storeRetryURLStringRetryGroupKey(const std::string& retryURL, const std::string& groupKey);
  void removeRetryURLStringRetryGroupKey(const std::string& retryURL, const std::string& groupKey);
  // One retry pass, on the pinger's queue: each stored URL without a ping in flight is pinged
  // once more and its count lowered; a URL with no retries left is dropped unsent.
  void pingRetryURLs();
  // Starts the passes: every "/deviri/ads/ping_interval" seconds (default 60), and one extra
  // pass after "/deviri/ads/first_ping_interval" seconds (default 3) when that comes sooner.
  void start();

  std::int64_t maximumRetryURLCount() const { return maximumRetryURLCount_; }
  std::int64_t URLRetryCount() const { return URLRetryCount_; }
  // The periodic timer once start() has made it.
  std::shared_ptr<DVAScheduler> scheduler();
  std::size_t pingsInFlight();
  // The queue that runs the store's changes, for callers that must wait for them.
  dispatch::SerialQueue& lockQueue() { return *lockQueue_; }

private:
  void sendPing(const std::string& url, Completion onLockQueue, bool guest = false);
  void storeLocked(const std::string& retryURL, const std::string& groupKey, bool guest = false);
  void removeLocked(const std::string& retryURL, const std::string& groupKey);
  void retryPassLocked();

  foundation::UserDefaults* defaults_;
  network::HttpClient* client_;
  std::shared_ptr<dispatch::SerialQueue> lockQueue_;
  std::shared_ptr<DVAScheduler> scheduler_;
  std::int64_t maximumRetryURLCount_;
  std::int64_t URLRetryCount_;
  std::multiset<std::string> pingedURLs_;  // one entry per ping in flight
};

}  // namespace brimvale::ads
