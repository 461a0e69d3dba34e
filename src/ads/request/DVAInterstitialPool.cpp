/*
 * Keeps a few interstitial slots loading ahead of use and replaces those that are taken or grow
 * too old. fillQueue checks for room on the pool's serial queue, then goes to the main thread to
 * create an entry and its expiry timer; the entry returns to the serial queue to be stored, and
 * fillQueue runs again until the depth is reached. Handing out and expiry remove an entry on that
 * queue and start the same cycle. Asynchronous blocks and timers refer to the pool weakly, so it
 * can go between steps.
 */
#include "ads/request/DVAInterstitialPool.h"

#include <cmath>

#include "ads/core/DVALog.h"
#include "ads/core/DVAViewAdditions.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "uikit/Application.h"

namespace brimvale::ads {

// ---- entry ----

std::shared_ptr<DVAInterstitialPoolEntry> DVAInterstitialPoolEntry::initWithRequestAdUnitID(
    const DVARequest& request, const std::string& adUnitID, DVASlotEnvironment environment) {
  std::shared_ptr<DVAInterstitialPoolEntry> entry(new DVAInterstitialPoolEntry());
  entry->slot_ = DVASlot::make({}, std::move(environment));
  DVASlot& slot = *entry->slot_;
  // The delegates are in place before loadRequest, so the slot can reach this entry from its first
  // callback.
  slot.setSlotDelegate(entry);
  slot.setAdLoadDelegate(entry);
  if (DVAAdView* view = slot.adView()) view->configureAsInterstitialAdView();
  slot.setAdResponseDelegate(entry);
  slot.setAdUnitID(adUnitID);
  DVARequest copy = request;
  slot.loadRequest(&copy);
  return entry;
}

// Weak references to this entry have expired by the time this runs, so a slot delegate that still
// answers is one that replaced it; such a slot has a new owner and keeps loading.
DVAInterstitialPoolEntry::~DVAInterstitialPoolEntry() {
  // An entry nobody took over must not call back or go on loading.
  if (slot_ && slot_->slotDelegate().get() == nullptr) slot_->cancelPendingAndFutureActions();
}

void DVAInterstitialPoolEntry::slotFinishedLoadingAdContent(DVASlot& slot) {
  // The entry may be gone before the block runs, hence the weak reference. The slot's address is
  // only compared, not followed.
  DVARunOnMainThread([weak = weak_from_this(), which = &slot] {
    auto self = weak.lock();
    if (self && self->slot_.get() == which) self->loaded_ = true;
  });
}

void DVAInterstitialPoolEntry::slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) {
  DVARunOnMainThread([weak = weak_from_this(), which = &slot, error] {
    auto self = weak.lock();
    if (self && self->slot_.get() == which) self->error_ = error;
  });
}

bool DVAInterstitialPoolEntry::slotProcessesAdResponse(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                       std::optional<DVARequestError>* error) {
  // A missing ad counts as fitting every orientation. In the fallback one common bit is enough:
  // masks 0110 and 0010 pass, 0100 and 0010 don't.
  std::uint64_t wanted = ad ? ad->supportedOrientations() : kDVAOrientationMaskAll;
  // Without an ad view there is nowhere to ask; the application's orientations stand.
  if (slot.adView() ? dva_supportsOrientations(*slot.adView(), wanted)
                    : (wanted & uikit::Application::shared().supportedInterfaceOrientationsForWindow(nullptr)) != 0)
    return true;
  if (error) *error = DVARequestError::errorWithCode(kDVAErrorReceivedInvalidResponse, slot.loadingRequest());
  return false;
}

bool DVAInterstitialPoolEntry::slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                                std::optional<DVARequestError>* error) {
  return slotProcessesAdResponse(slot, ad, error);
}

bool DVAInterstitialPoolEntry::slotShouldProcessMediatedAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>& ad,
                                                                        std::optional<DVARequestError>*) {
  if (ad) ad->setMediationDelegate(weak_from_this());
  return true;
}

// ---- pool ----

std::shared_ptr<DVAInterstitialPool> DVAInterstitialPool::initWithRequestAdUnitID(const DVARequest& request,
                                                                                  const std::string& adUnitID,
                                                                                  DVASlotEnvironment environment) {
  std::shared_ptr<DVAInterstitialPool> pool(new DVAInterstitialPool(request, adUnitID, std::move(environment)));
  // Can't move into the constructor: fillQueue uses weak_from_this, which is empty until a
  // shared_ptr owns the pool.
  pool->fillQueue();
  return pool;
}

void DVAInterstitialPool::installAsPoolFactory() {
  static dispatch::OnceFlag once;
  dispatch::once(once, [] {
    DVAInterstitialCache::setPoolFactory([](const DVARequest& request, const std::string& adUnitID) {
      return initWithRequestAdUnitID(request, adUnitID);
    });
  });
}

DVAInterstitialPool::DVAInterstitialPool(const DVARequest& request, std::string adUnitID,
                                         DVASlotEnvironment environment)
    : request_(request), adUnitID_(std::move(adUnitID)), environment_(std::move(environment)) {}

DVAInterstitialPool::~DVAInterstitialPool() {
  // The cache may drop a pool on its own queue: slots, their views and the timers are the main
  // thread's to end.
  lockQueue_.shutdown();
  if (dispatch::isMainThread()) return;
  // The timer map holds unique_ptr values and can't be copied, so a shared_ptr carries it into the
  // block. The clears there end the contents on the main thread.
  auto entries = std::make_shared<decltype(entries_)>(std::move(entries_));
  auto timers = std::make_shared<decltype(timers_)>(std::move(timers_));
  dispatch::main().async([entries, timers] {
    entries->clear();
    timers->clear();
  });
}

foundation::UserDefaults& DVAInterstitialPool::flagDefaults() const {
  return environment_.flagDefaults ? *environment_.flagDefaults : foundation::UserDefaults::standard();
}

void DVAInterstitialPool::fillQueue() {
  DVAFlagStore flags(flagDefaults());
  // Each entry is an ad request, and an entry that lives too short a time is replaced at once:
  // both are kept within limits whatever the ad host pushes.
  std::int64_t depth = DVABoundedCount(
      "entries of an interstitial pool",
      flags.integer("dads:interstitial_ad_pool:max_pool_depth", kDVAInterstitialPoolDefaultDepth),
      kDVAInterstitialPoolMaximumDepth);
  double timeLimit =
      flags.doubleValue("dads:interstitial_ad_pool:time_limit_sec", kDVAInterstitialPoolDefaultTimeLimitSeconds);
  // Zero and negative finite limits pass unchanged and mean no expiry. NaN fails the first test,
  // so the second sends it, like infinity, through the bounds.
  if (timeLimit > 0 || !std::isfinite(timeLimit))
    timeLimit = DVABoundedNumber("/deviri/ads/dads:interstitial_ad_pool:time_limit_sec", timeLimit,
                                 kDVAInterstitialPoolTimeLimits, kDVAInterstitialPoolDefaultTimeLimitSeconds);
  // A negative depth would become a huge count in the cast; as 0 it keeps the pool empty.
  std::size_t maxCount = depth > 0 ? static_cast<std::size_t>(depth) : 0;
  lockQueue_.async([weak = weak_from_this(), timeLimit, maxCount] {
    auto self = weak.lock();
    // One entry at a time, and only into room that is there: each entry starts an ad request.
    if (!self || self->creating_ || self->entries_.size() >= maxCount) return;
    // Set here and cleared when the entry comes back to this queue, so a call made in between
    // returns early; the fillQueue that follows the storing takes up any room left over.
    self->creating_ = true;
    // Never waits on the main thread: the main thread may be waiting on this queue (nextEntry).
    dispatch::main().async([weak, timeLimit, maxCount] {
      if (auto pool = weak.lock()) pool->addCacheEntryWithTimeoutMaxCount(timeLimit, maxCount);
    });
  });
}

void DVAInterstitialPool::addCacheEntryWithTimeoutMaxCount(double timeout, std::size_t maxCount) {
  auto entry = DVAInterstitialPoolEntry::initWithRequestAdUnitID(request_, adUnitID_, environment_);
  if (timeout > 0) scheduleTimeoutCacheEntry(timeout, entry);
  lockQueue_.async([weak = weak_from_this(), entry, maxCount]() mutable {
    auto self = weak.lock();
    if (!self) {
      dispatch::main().async([entry = std::move(entry)] {});
      return;
    }
    // Cleared before fillQueue, which would otherwise stop at once. With depth 2, the first entry
    // brings the size to 1 and a second is made; at 2 the chain ends.
    self->creating_ = false;
    if (self->entries_.size() < maxCount) self->entries_.push_back(entry);
    // An entry that found no room (the depth went down meanwhile) ends on the main thread.
    else
      dispatch::main().async([entry = std::move(entry)] {});
    self->fillQueue();
  });
}

void DVAInterstitialPool::scheduleTimeoutCacheEntry(double timeout, const std::shared_ptr<DVAInterstitialPoolEntry>& entry) {
  std::uint64_t id = nextTimer_++;
  DVASlotTimerMaker maker = environment_.timerMaker ? environment_.timerMaker : DVAMakeMainLoopSlotTimer;
  // The pool owns the timer, so a strong reference to the pool would be a cycle; a strong one to
  // the entry would keep it alive until the time limit even after it was handed out and released.
  timers_[id] = maker(timeout, [weakPool = weak_from_this(), weakEntry = std::weak_ptr(entry), id] {
    auto pool = weakPool.lock();
    if (!pool) return;
    // An entry handed out but still held elsewhere also takes this branch; the removal in expire
    // then finds nothing.
    if (auto entry = weakEntry.lock())
      pool->expire(entry);
    else
      pool->fillQueue();
    // Comes last, because destroying the timer may destroy this callback and its captures.
    pool->timers_.erase(id);
  });
}

void DVAInterstitialPool::expire(const std::shared_ptr<DVAInterstitialPoolEntry>& entry) {
  lockQueue_.async([weak = weak_from_this(), entry]() mutable {
    if (auto self = weak.lock()) {
      std::erase(self->entries_, entry);
      self->fillQueue();
    }
    dispatch::main().async([entry = std::move(entry)] {});
  });
}

std::shared_ptr<DVAInterstitialCacheEntry> DVAInterstitialPool::nextEntry() {
  std::shared_ptr<DVAInterstitialPoolEntry> entry;
  lockQueue_.sync([&] {
    if (entries_.empty()) return;
    entry = entries_.front();
    entries_.erase(entries_.begin());
  });
  if (entry) fillQueue();
  return entry;
}

std::size_t DVAInterstitialPool::entryCount() {
  std::size_t count = 0;
  // An entry still being created is not counted until it is stored.
  lockQueue_.sync([&] { count = entries_.size(); });
  return count;
}

}  // namespace brimvale::ads
