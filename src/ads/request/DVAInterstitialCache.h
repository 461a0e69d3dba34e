#pragma once
// Preloaded interstitials: one prefetching pool per distinct request and ad unit, only the most
// recently used pools kept, and the requests seen remembered across launches so that their pools
// start loading as soon as the cache is made at the next launch.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ads/model/DVARequest.h"
#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace brimvale::ads {

inline constexpr const char* kDVAInterstitialRequestsToPreloadKey = "/deviri/ads/interstitial_requests_to_preload";
// How many of the most recently used requests are saved for preloading at the next start.
inline constexpr std::int64_t kDVAInterstitialMaximumSavedRequests = 10;
// The most pools kept at once, whatever "dads:interstitial_ad_pool:max_pools" says: each pool keeps
// up to its depth of ads loading, and no more pools than saved requests are worth preloading.
inline constexpr std::int64_t kDVAInterstitialMaximumPools = kDVAInterstitialMaximumSavedRequests;

// A loaded interstitial a pool hands out; the pool's own entry type derives from it.
class DVAInterstitialCacheEntry {
public:
  virtual ~DVAInterstitialCacheEntry() = default;
};

// What the cache needs of a pool: made for a request and an ad unit, it starts loading at once
// and hands out its next loaded entry (or nothing yet).
class DVAInterstitialPoolBase {
public:
  virtual ~DVAInterstitialPoolBase() = default;
  virtual std::shared_ptr<DVAInterstitialCacheEntry> nextEntry() = 0;
};
using DVAInterstitialPoolFactory =
    std::function<std::shared_ptr<DVAInterstitialPoolBase>(const DVARequest& request, const std::string& adUnitID)>;

// Two requests share a pool exactly when their keys are equal.
struct DVAInterstitialRequestKey {
  std::string adUnitID;
  foundation::Dictionary fields;  // key field name -> the request's parameter value
  friend bool operator==(const DVAInterstitialRequestKey&, const DVAInterstitialRequestKey&) = default;
};

class DVAInterstitialCache {
public:
  // The pools of the shared instance come from this factory; set it before the first use.
  static void setPoolFactory(DVAInterstitialPoolFactory factory);
  // Made once, over the standard user defaults; the saved requests start loading at once.
  static DVAInterstitialCache& sharedInstance();

  // Runs loadInterstitialsForSavedRequests() before returning.
  DVAInterstitialCache(foundation::UserDefaults& defaults, DVAInterstitialPoolFactory factory);
  ~DVAInterstitialCache();
  DVAInterstitialCache(const DVAInterstitialCache&) = delete;
  DVAInterstitialCache& operator=(const DVAInterstitialCache&) = delete;

  // Pooling is switched on by the ad flag "dads:interstitial_ad_pool:enabled".
  static bool isPoolingEnabled(foundation::UserDefaults& defaults);
  // The key of a request for an ad unit, from the schema and field-name flags; nothing when the
  // request is not cacheable.
  static std::optional<DVAInterstitialRequestKey> requestKey(const DVARequest& request, const std::string& adUnitID,
                                                             foundation::UserDefaults& defaults);

  // Records a use of the request's key (asynchronously): its pool is made when missing.
  void loadRequestAdUnitID(const DVARequest& request, const std::string& adUnitID);
  // The next loaded entry of the request's pool, or nothing; records the use as above, so a
  // request whose pool did not exist yet finds one the next time.
  std::shared_ptr<DVAInterstitialCacheEntry> cacheEntryForRequestAdUnitID(const DVARequest& request,
                                                                          const std::string& adUnitID);
  // Makes a pool for every saved request, whatever the pool limit.
  void loadInterstitialsForSavedRequests();

  // The keys with pools, least recently used first.
  std::vector<DVAInterstitialRequestKey> recentlyAccessedRequestKeys();
  // Waits until the uses recorded so far have been saved.
  void waitUntilSaved();

private:
  struct Access {
    DVAInterstitialRequestKey key;
    std::shared_ptr<DVARequest> request;
    foundation::Dictionary persistentParameters;
  };
  static std::optional<Access> accessFor(const DVARequest& request, const std::string& adUnitID,
                                         foundation::UserDefaults& defaults);
  void didAccessKey(const Access& access);                                                  // lock queue
  std::shared_ptr<DVAInterstitialPoolBase>* poolFor(const DVAInterstitialRequestKey& key);  // lock queue

  foundation::UserDefaults& defaults_;
  DVAInterstitialPoolFactory factory_;
  std::vector<std::pair<DVAInterstitialRequestKey, std::shared_ptr<DVAInterstitialPoolBase>>> interstitialPoolsByRequestKey_;
  std::vector<DVAInterstitialRequestKey> recentlyAccessedRequestKeys_;
  std::vector<std::pair<DVAInterstitialRequestKey, foundation::Dictionary>> observedRequestsByRequestKey_;
  // Owns the three collections; last, so it drains before they go.
  dispatch::SerialQueue lockQueue_{"com.deviri.daraz.interstitial-cache"};
};

}  // namespace brimvale::ads
