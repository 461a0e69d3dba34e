#pragma once
// The ad code's clock and named timings.
//
// The clock counts milliseconds since its first use in this process; its first reading is 1, so
// 0 means "not set" in every timestamp. Timings persist per placement in the user defaults under
// "deviri_timing_<identifier>"; a timing restored from there that was still running belongs to
// another process's clock and counts as not started.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace brimvale::ads {

std::uint64_t DVAAbsoluteTimeMilliseconds();

struct DVAAbsoluteTime {
  static std::uint64_t absoluteTimeInMilliseconds() { return DVAAbsoluteTimeMilliseconds(); }
};

class DVATiming {
public:
  // A timing without category is named after itself: "DVATiming (0x...)".
  explicit DVATiming(std::optional<std::string> category = std::nullopt);
  // From the dictionary form {"category", "start", "end"}. A running timing (start set, no end)
  // comes back not started, since its start was read on another process's clock.
  static std::shared_ptr<DVATiming> initWithDictionaryRepresentation(const foundation::Dictionary& d);
  ~DVATiming();  // runs queued updates before the fields go
  DVATiming(const DVATiming&) = delete;
  DVATiming& operator=(const DVATiming&) = delete;
  std::shared_ptr<DVATiming> copy() const;  // through the dictionary form: no explicit end

  foundation::Dictionary dictionaryRepresentation() const;
  std::string description() const;

  void start();
  void end();  // only a started timing ends
  void reset();

  std::uint64_t startTimestamp() const;
  std::uint64_t endTimestamp() const;
  void setStartTimestamp(std::uint64_t t);
  void setEndTimestamp(std::uint64_t t);
  // Ended: end - start. Running: now - start, or 0 with an explicit end. Never negative.
  std::uint64_t elapsedMilliseconds() const;
  std::string elapsedMillisecondsString() const;
  bool isActive() const;

  const std::string& category() const { return category_; }
  void setCategory(std::string c) { category_ = std::move(c); }
  bool explicitEnd() const;
  void setExplicitEnd(bool on);

private:
  mutable std::mutex mutex_;  // guards the timestamps and explicitEnd_
  std::string category_;
  bool explicitEnd_ = false;
  std::uint64_t startTimestamp_ = 0;
  std::uint64_t endTimestamp_ = 0;
};

// The timings of one placement. Used from its owner's thread (the table is not locked); only the
// writing to the user defaults runs on the saving queue.
class DVATimingManager {
public:
  explicit DVATimingManager(foundation::UserDefaults& defaults = foundation::UserDefaults::standard(),
                            foundation::NotificationCenter& center =
                                foundation::NotificationCenter::defaultCenter());
  ~DVATimingManager();  // waits for queued saves

  void setIdentifier(const std::string& identifier);
  const std::string& identifier() const { return identifier_; }
  void addTiming(const std::shared_ptr<DVATiming>& timing);  // and saves
  std::shared_ptr<DVATiming> addTimingWithCategory(const std::string& category);
  std::shared_ptr<DVATiming> timingForCategory(const std::string& category) const;
  // Removals change only the table in memory; the stored form keeps them until the next save.
  void removeTiming(const std::shared_ptr<DVATiming>& timing);
  void removeTimingForCategory(const std::string& category);
  void removeTimingsForCategories(const std::vector<std::string>& categories);
  void removeAllTimings();
  std::vector<std::shared_ptr<DVATiming>> timings() const;
  std::vector<std::string> categories() const;
  void loadPersistentTimings();
  void savePersistentTimings();
  void applicationWillTerminate();

private:
  foundation::UserDefaults& defaults_;
  foundation::NotificationCenter& center_;
  foundation::ObserverToken observer_ = 0;
  std::string identifier_;
  std::string userDefaultsKey_;
  std::map<std::string, std::shared_ptr<DVATiming>> timings_;
  dispatch::SerialQueue savingQueue_{"com.deviri.daraz.timing"};
};

}  // namespace brimvale::ads
