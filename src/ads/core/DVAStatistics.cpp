/*
 * Collects ad statistics in two stores, each guarded by its own serial queue: writes are queued
 * and reads wait their turn behind them. The dictionary applies changes as closures and tells its
 * delegate through a second queued block. The core keeps lists of strings per name and writes the
 * whole map to user defaults after each append or removal, once an identifier has given it a key.
 * The slot class combines that core with named timings, turning each finished adapter run into one
 * duration and one exit code, later joined into comma-separated parameters.
 */
#include "ads/core/DVAStatistics.h"

#include <cstdio>

#include "ads/core/DVAJSON.h"
#include "uikit/Application.h"

namespace brimvale::ads {

DVAStatisticDictionary::DVAStatisticDictionary(std::weak_ptr<DVAStatisticDictionaryDelegate> delegate,
                                               std::string queueLabel)
    : delegate_(std::move(delegate)), serialQueue_(std::move(queueLabel)) {}

// The queued block holds a strong reference, so the dictionary outlives its pending changes. The
// permission flag is tested when the block runs, on the queue, which lets changes queued before
// didFinishModifying still apply.
void DVAStatisticDictionary::modify(std::function<void(foundation::Dictionary&)> change, bool notify) {
  serialQueue_.async([self = shared_from_this(), change = std::move(change), notify] {
    if (!self->allowDictionaryModification_) return;
    change(self->statistics_);
    if (notify && !self->hasEnqueuedNotificationBlock_) self->enqueueNotificationLocked();
  });
}

// Runs on the serial queue, where the flag needs no lock. With three notifying changes already
// queued, the first appends the notification block behind the other two, which then find the flag
// set and add none.
void DVAStatisticDictionary::enqueueNotificationLocked() {
  hasEnqueuedNotificationBlock_ = true;
  serialQueue_.async([self = shared_from_this()] {
    // Cleared before the delegate is told, so a change that runs after this point gets a
    // notification of its own.
    self->hasEnqueuedNotificationBlock_ = false;
    auto d = self->delegate();
    dispatch::Queue* queue = d ? d->notificationQueue() : nullptr;
    if (!queue) return;
    queue->async([self] {
      // The delegate is looked up again because it may have been replaced or destroyed while this
      // block waited on its queue.
      if (auto current = self->delegate()) current->didUpdateStatisticDictionary(self);
    });
  });
}

void DVAStatisticDictionary::setObjectForKey(foundation::Value object, const std::string& key, bool notify) {
  modify(
      [object = std::move(object), key](foundation::Dictionary& d) {
        // A null value removes the key instead of storing a null.
        if (object.isNull()) {
          d.erase(key);
        } else {
          d[key] = object;
        }
      },
      notify);
}

std::optional<foundation::Value> DVAStatisticDictionary::objectForKeyedSubscript(const std::string& key) const {
  std::optional<foundation::Value> v;
  serialQueue_.sync([&] {
    if (auto it = statistics_.find(key); it != statistics_.end()) v = it->second;
  });
  return v;
}

void DVAStatisticDictionary::addNumberToNumberForKey(std::int64_t amount, const std::string& key, bool notify) {
  modify(
      [amount, key](foundation::Dictionary& d) {
        auto it = d.find(key);
        // A missing counter starts from the amount itself, so a first decrement stores -1. A value
        // that is not an integer is left as it is.
        if (it == d.end()) {
          d[key] = amount;
        } else if (auto n = it->second.get<std::int64_t>()) {
          *n += amount;
        }
      },
      notify);
}

void DVAStatisticDictionary::addObjectToArrayWithKey(foundation::Value object, const std::string& key, bool notify) {
  modify(
      [object = std::move(object), key](foundation::Dictionary& d) {
        auto it = d.find(key);
        // A missing key starts a one-element array; a value of another type is left untouched.
        if (it == d.end()) {
          d[key] = foundation::Array{object};
        } else if (auto a = it->second.get<foundation::Array>()) {
          a->push_back(object);
        }
      },
      notify);
}

foundation::Dictionary DVAStatisticDictionary::dictionary() const {
  foundation::Dictionary copy;
  serialQueue_.sync([&] { copy = statistics_; });
  return copy;
}

std::string DVAStatisticDictionary::description() const {
  char head[96];
  std::snprintf(head, sizeof head, "<DVAStatisticDictionary: %p>\nqueue: ", static_cast<const void*>(this));
  auto d = dictionary();
  auto json = dva_JSONStringPretty(d, true);
  return head + serialQueue_.label() + "\nstatistics: " + (json ? *json : foundation::describe(d));
}

std::shared_ptr<DVAStatisticDictionaryDelegate> DVAStatisticDictionary::delegate() const {
  // The delegate has its own mutex because blocks already running on the serial queue read it too.
  std::lock_guard lock(delegateLock_);
  return delegate_.lock();
}

void DVAStatisticDictionary::setDelegate(std::weak_ptr<DVAStatisticDictionaryDelegate> delegate) {
  std::lock_guard lock(delegateLock_);
  delegate_ = std::move(delegate);
}

// The first sync runs behind all changes queued so far and bars later ones. Those changes may have
// appended a notification block behind it, so a second sync is needed to get past that block, and
// the empty sync on the delegate's queue then waits for the delivery. The delegate is dropped
// last, since the pending notification still looks it up.
void DVAStatisticDictionary::didFinishModifying() {
  serialQueue_.sync([this] { allowDictionaryModification_ = false; });
  serialQueue_.sync([this] {
    auto d = delegate();
    if (dispatch::Queue* queue = d ? d->notificationQueue() : nullptr) queue->sync([] {});
  });
  setDelegate({});
}

// ---- placement statistics ----

DVAStatisticsCore::DVAStatisticsCore(foundation::UserDefaults& defaults, foundation::NotificationCenter& center)
    : defaults_(defaults), center_(center) {
  observer_ = center_.addObserver(
      uikit::kApplicationWillTerminateNotification,
      [this](const foundation::Notification&) { applicationWillTerminate(); }, foundation::applicationSender());
}

DVAStatisticsCore::~DVAStatisticsCore() {
  // The observer and the queued blocks capture a raw this, so both are shut off before the members
  // are destroyed.
  center_.removeObserver(observer_);
  lockQueue_.shutdown();
}

void DVAStatisticsCore::setIdentifier(const std::string& identifier) {
  std::optional<std::string> key;
  if (!identifier.empty()) key = "deviri_stats_" + identifier;
  lockQueue_.async([this, key] {
    // Compared on the queue, which owns the key; an unchanged key skips reading the stored lists
    // again.
    if (key == userDefaultsKey_) return;
    userDefaultsKey_ = key;
    if (!key) return;
    auto stored = defaults_.dictionary(*key);
    if (!stored) return;
    for (const auto& [name, value] : *stored) {
      // Stored data is filtered by type: entries that are not arrays are skipped, as are array
      // elements that are not strings.
      auto array = value.get<foundation::Array>();
      if (!array) continue;
      std::vector<std::string> strings;
      for (const auto& v : *array)
        if (auto s = v.get<std::string>()) strings.push_back(*s);
      statistics_[name] = std::move(strings);
    }
  });
}

std::map<std::string, std::vector<std::string>> DVAStatisticsCore::statistics() const {
  std::map<std::string, std::vector<std::string>> copy;
  lockQueue_.sync([&] { copy = statistics_; });
  return copy;
}

std::optional<std::vector<std::string>> DVAStatisticsCore::arrayForKey(const std::string& key) const {
  std::optional<std::vector<std::string>> v;
  lockQueue_.sync([&] {
    if (auto it = statistics_.find(key); it != statistics_.end()) v = it->second;
  });
  return v;
}

void DVAStatisticsCore::appendStringToArrayForKey(const std::string& value, const std::string& key) {
  lockQueue_.async([this, value, key] {
    statistics_[key].push_back(value);
    savePersistentStatistics();
  });
}

void DVAStatisticsCore::removeObjectForKey(const std::string& key) {
  lockQueue_.async([this, key] {
    statistics_.erase(key);
    savePersistentStatistics();
  });
}

void DVAStatisticsCore::savePersistentStatistics() {
  // Without an identifier the statistics live in memory only.
  if (!userDefaultsKey_) return;
  foundation::Dictionary stored;
  for (const auto& [name, strings] : statistics_)
    stored[name] = foundation::Array(strings.begin(), strings.end());
  defaults_.set(*userDefaultsKey_, std::move(stored));
  defaults_.synchronize();
}

void DVAStatisticsCore::applicationWillTerminate() {
  // The empty block is a barrier: sync returns once the appends and saves queued before it have
  // run.
  lockQueue_.sync([] {});
}

DVAStatistics::DVAStatistics(foundation::UserDefaults& defaults)
    : statisticsCore_(defaults), timingManager_(defaults) {}

std::shared_ptr<DVATiming> DVAStatistics::timingNamed(const std::string& name) const {
  return timingManager_.timingForCategory(name);
}

void DVAStatistics::startTimingNamedWithExplicitEnd(const std::string& name, bool explicitEnd) {
  // Any earlier timing of this name is dropped first, so a restart does not carry on from it.
  timingManager_.removeTimingForCategory(name);
  auto timing = timingManager_.addTimingWithCategory(name);
  timing->setExplicitEnd(explicitEnd);
  timing->start();
}

void DVAStatistics::endTimingNamed(const std::string& name) {
  if (auto t = timingNamed(name)) t->end();
}

void DVASlotStatistics::setIdentifier(const std::string& identifier) {
  if (identifier == identifier_) return;
  identifier_ = identifier;
  statisticsCore_.setIdentifier(identifier);
  timingManager_.setIdentifier(identifier);
}

void DVASlotStatistics::startTimingAdapter() { startTimingNamedWithExplicitEnd("adapter", true); }

void DVASlotStatistics::endTimingAdapterWithExitCode(long code) {
  // The timing is ended before its elapsed time is read.
  endTimingNamed("adapter");
  auto timing = timingNamed("adapter");
  // A missing timing still records "0", so both lists grow by one per call and the nth duration
  // belongs to the nth exit code.
  statisticsCore_.appendStringToArrayForKey(timing ? timing->elapsedMillisecondsString() : "0",
                                            "adapter_duration");
  statisticsCore_.appendStringToArrayForKey(std::to_string(code), "adapter_exit");
}

// Both lists are removed together to keep their positions matched.
void DVASlotStatistics::resetTimingAdapters() {
  statisticsCore_.removeObjectForKey("adapter_duration");
  statisticsCore_.removeObjectForKey("adapter_exit");
}

namespace {
std::string joined(const std::optional<std::vector<std::string>>& parts) {
  std::string out;
  if (!parts) return out;
  // The comma goes before every part but the first: "0" and "3" give "0,3".
  for (std::size_t i = 0; i < parts->size(); ++i) out += (i ? "," : "") + (*parts)[i];
  return out;
}
}  // namespace

std::string DVASlotStatistics::adapterExitCodesParameter() const {
  // The read queues behind earlier appends, so an exit code recorded just before is included.
  return joined(statisticsCore_.arrayForKey("adapter_exit"));
}
std::string DVASlotStatistics::adapterDurationsParameter() const {
  return joined(statisticsCore_.arrayForKey("adapter_duration"));
}

}  // namespace brimvale::ads
