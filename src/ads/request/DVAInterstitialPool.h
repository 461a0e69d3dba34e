#pragma once
// Preloading for the interstitial cache. A pool keeps up to "dads:interstitial_ad_pool:max_pool_depth"
// entries (default 2) for one request and ad unit, each an interstitial slot loading or loaded in
// advance; an entry leaves the pool when handed out or after "dads:interstitial_ad_pool:time_limit_sec"
// (default 1200 s; 0 or less: never), and the pool then starts one new preload. Entries are
// made one at a time on the main thread; the pool's list lives on its own serial queue.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVABounds.h"
#include "ads/model/DVARequest.h"
#include "ads/model/DVARequestError.h"
#include "ads/request/DVAInterstitialCache.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

inline constexpr std::int64_t kDVAInterstitialPoolDefaultDepth = 2;
inline constexpr double kDVAInterstitialPoolDefaultTimeLimitSeconds = 1200.0;
// The deepest a pool may be, and the shortest and longest life of an entry.
inline constexpr std::int64_t kDVAInterstitialPoolMaximumDepth = 5;
inline constexpr DVALimits kDVAInterstitialPoolTimeLimits{10, 86400};

// One preloaded interstitial: a slot configured as an interstitial and loading a copy of the
// pool's request. Main thread.
class DVAInterstitialPoolEntry : public DVAInterstitialCacheEntry,
                                 public DVASlotDelegate,
                                 public DVASlotAdLoadDelegate,
                                 public DVASlotAdResponseDelegate,
                                 public DVAAdMediationDelegate,
                                 public std::enable_shared_from_this<DVAInterstitialPoolEntry> {
public:
  // Starts loading at once.
  static std::shared_ptr<DVAInterstitialPoolEntry> initWithRequestAdUnitID(const DVARequest& request,
                                                                           const std::string& adUnitID,
                                                                           DVASlotEnvironment environment = {});
  ~DVAInterstitialPoolEntry() override;

  bool loaded() const { return loaded_; }
  const std::shared_ptr<DVASlot>& slot() const { return slot_; }
  // Set when the preload failed.
  const std::optional<DVARequestError>& error() const { return error_; }

  // ---- answers to the slot ----
  long slotRequestedAdType() const override { return 2; }
  std::optional<bool> slotShouldLoadRequestError(DVASlot&, const DVARequest&, std::optional<DVARequestError>*) override {
    return true;
  }
  void slotFinishedLoadingAdContent(DVASlot& slot) override;
  void slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) override;
  bool slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                        std::optional<DVARequestError>* error) override;
  bool slotShouldProcessMediatedAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                std::optional<DVARequestError>* error) override;
  std::optional<std::string> connectorClassForAd(const DVAAd& /*ad*/) override {
    return "DVAMAdNetworkConnectorInterstitial";
  }

  // Whether the application can show an ad of these orientations (a desktop window takes all
  // four); an interstitial refuses an ad it could not show with code 13.
  static bool slotProcessesAdResponse(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                      std::optional<DVARequestError>* error);

private:
  DVAInterstitialPoolEntry() = default;

  bool loaded_ = false;
  std::optional<DVARequestError> error_;
  std::shared_ptr<DVASlot> slot_;
};

class DVAInterstitialPool : public DVAInterstitialPoolBase, public std::enable_shared_from_this<DVAInterstitialPool> {
public:
  // Starts filling at once. The entries' slots get `environment` (tests: their own web views,
  // core controller, flag store and timers; the expiry uses the environment's timers too).
  static std::shared_ptr<DVAInterstitialPool> initWithRequestAdUnitID(const DVARequest& request,
                                                                      const std::string& adUnitID,
                                                                      DVASlotEnvironment environment = {});
  // Makes the shared interstitial cache's pools of this kind (before the cache is first used).
  static void installAsPoolFactory();
  // Entries still held are released on the main thread.
  ~DVAInterstitialPool() override;

  // The oldest entry, loaded or not, or null; taking one starts one new preload. Not from the
  // pool's own queue.
  std::shared_ptr<DVAInterstitialCacheEntry> nextEntry() override;
  // Starts one preload when the pool holds fewer entries than its depth and none is being made.
  void fillQueue();
  const DVARequest& request() const { return request_; }
  const std::string& adUnitID() const { return adUnitID_; }
  std::size_t entryCount();

private:
  DVAInterstitialPool(const DVARequest& request, std::string adUnitID, DVASlotEnvironment environment);
  void addCacheEntryWithTimeoutMaxCount(double timeout, std::size_t maxCount);                             // main thread
  void scheduleTimeoutCacheEntry(double timeout, const std::shared_ptr<DVAInterstitialPoolEntry>& entry);  // main
  void expire(const std::shared_ptr<DVAInterstitialPoolEntry>& entry);
  foundation::UserDefaults& flagDefaults() const;

  DVARequest request_;
  std::string adUnitID_;
  DVASlotEnvironment environment_;
  // On lockQueue_.
  std::vector<std::shared_ptr<DVAInterstitialPoolEntry>> entries_;
  bool creating_ = false;
  // Main thread: the expiry timers, dropped as they fire.
  std::map<std::uint64_t, std::unique_ptr<DVASlotTimer>> timers_;
  std::uint64_t nextTimer_ = 0;
  dispatch::SerialQueue lockQueue_{"com.deviri.daraz.interstitial-pool"};
};

}  // namespace brimvale::ads
