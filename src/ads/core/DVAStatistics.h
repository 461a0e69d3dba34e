#pragma once
// Request statistics: a thread-safe dictionary of counters, values and arrays that tells a
// delegate when it changed, and the persisted per-placement adapter statistics
// ("deviri_stats_<ad unit>": "adapter_duration", "adapter_exit").
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVATiming.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVAStatisticDictionary;

class DVAStatisticDictionaryDelegate {
public:
  virtual ~DVAStatisticDictionaryDelegate() = default;
  virtual dispatch::Queue* notificationQueue() = 0;
  virtual void didUpdateStatisticDictionary(const std::shared_ptr<DVAStatisticDictionary>& dictionary) = 0;
};

// Modifications run asynchronously on the dictionary's queue, reads synchronously, so a read
// after a write from any thread sees it. Counters are integers. Several notifying changes in one
// burst give one notification, on the delegate's queue. Make with std::make_shared.
class DVAStatisticDictionary : public std::enable_shared_from_this<DVAStatisticDictionary> {
public:
  explicit DVAStatisticDictionary(std::weak_ptr<DVAStatisticDictionaryDelegate> delegate = {},
                                  std::string queueLabel = "com.deviri.daraz.statistics");

  void setObjectForKey(foundation::Value object, const std::string& key, bool shouldNotifyDelegate);
  void setObjectForKeyedSubscript(foundation::Value object, const std::string& key) {
    setObjectForKey(std::move(object), key, false);
  }
  std::optional<foundation::Value> objectForKeyedSubscript(const std::string& key) const;
  void addNumberToNumberForKey(std::int64_t amount, const std::string& key, bool shouldNotifyDelegate);
  void incrementNumberForKey(const std::string& key, bool notify) { addNumberToNumberForKey(1, key, notify); }
  void decrementNumberForKey(const std::string& key, bool notify) { addNumberToNumberForKey(-1, key, notify); }
  void addObjectToArrayWithKey(foundation::Value object, const std::string& key, bool shouldNotifyDelegate);
  foundation::Dictionary dictionary() const;
  std::string description() const;

  std::shared_ptr<DVAStatisticDictionaryDelegate> delegate() const;
  void setDelegate(std::weak_ptr<DVAStatisticDictionaryDelegate> delegate);
  // Stops all later modifications, waits until queued notifications are delivered, drops the
  // delegate. Must not be called on the delegate's notification queue.
  void didFinishModifying();

private:
  void modify(std::function<void(foundation::Dictionary&)> change, bool notify);
  void enqueueNotificationLocked();

  foundation::Dictionary statistics_;
  bool allowDictionaryModification_ = true;
  bool hasEnqueuedNotificationBlock_ = false;
  mutable std::mutex delegateLock_;
  std::weak_ptr<DVAStatisticDictionaryDelegate> delegate_;
  mutable dispatch::SerialQueue serialQueue_;
};

class DVAStatisticsCore {
public:
  explicit DVAStatisticsCore(foundation::UserDefaults& defaults = foundation::UserDefaults::standard(),
                             foundation::NotificationCenter& center =
                                 foundation::NotificationCenter::defaultCenter());
  ~DVAStatisticsCore();

  void setIdentifier(const std::string& identifier);
  std::map<std::string, std::vector<std::string>> statistics() const;
  std::optional<std::vector<std::string>> arrayForKey(const std::string& key) const;
  void appendStringToArrayForKey(const std::string& value, const std::string& key);
  void removeObjectForKey(const std::string& key);
  void savePersistentStatistics();  // on the lock queue
  void applicationWillTerminate();  // waits for queued appends and saves

private:
  foundation::UserDefaults& defaults_;
  foundation::NotificationCenter& center_;
  foundation::ObserverToken observer_ = 0;
  std::map<std::string, std::vector<std::string>> statistics_;
  std::optional<std::string> userDefaultsKey_;
  mutable dispatch::SerialQueue lockQueue_{"com.deviri.daraz.statistics"};
};

class DVAStatistics {
public:
  explicit DVAStatistics(foundation::UserDefaults& defaults = foundation::UserDefaults::standard());
  virtual ~DVAStatistics() = default;
  std::shared_ptr<DVATiming> timingNamed(const std::string& name) const;
  void startTimingNamedWithExplicitEnd(const std::string& name, bool explicitEnd);
  void endTimingNamed(const std::string& name);

protected:
  DVAStatisticsCore statisticsCore_;
  DVATimingManager timingManager_;
};

// The adapter statistics of one slot (identifier: its ad unit).
class DVASlotStatistics : public DVAStatistics {
public:
  using DVAStatistics::DVAStatistics;
  void setIdentifier(const std::string& identifier);
  const std::string& identifier() const { return identifier_; }
  std::map<std::string, std::vector<std::string>> statistics() const { return statisticsCore_.statistics(); }
  void startTimingAdapter();
  void endTimingAdapterWithExitCode(long code);
  void resetTimingAdapters();
  std::string adapterExitCodesParameter() const;  // e.g. "0,3"; empty when none
  std::string adapterDurationsParameter() const;
  // Waits until queued appends are stored.
  void flush() { statisticsCore_.applicationWillTerminate(); }

private:
  std::string identifier_;
};

}  // namespace brimvale::ads
