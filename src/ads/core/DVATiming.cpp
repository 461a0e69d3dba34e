/*
 * Keeps named start and end timings on a process-local millisecond clock and saves them per
 * identifier in the user defaults. A timing guards its timestamps with its own mutex, and a zero
 * timestamp means not set, which the elapsed and active answers build on. The manager keys shared
 * timings by category; setIdentifier() chooses the defaults key and merges in what was stored, and
 * until then loading and saving do nothing. Saves run on a serial queue, which the manager drains
 * when the application terminates and before it goes itself.
 */
#include "ads/core/DVATiming.h"

#include <chrono>
#include <cstdio>

#include "foundation/Lookup.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {
using Clock = std::chrono::steady_clock;

// Reads a stored number as a timestamp. Missing, non-numeric, zero and negative values give 0, and
// fractions are cut off: 2.9 gives 2, -5 gives 0.
std::uint64_t toUnsigned(const foundation::Value* v) {
  if (!v) return 0;
  if (auto i = v->get<std::int64_t>()) return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
  if (auto d = v->get<double>()) return *d > 0 ? static_cast<std::uint64_t>(*d) : 0;
  return 0;
}
}  // namespace

std::uint64_t DVAAbsoluteTimeMilliseconds() {
  // The first call sets the base, once even when threads race for it. Adding 1.0 before the cut
  // keeps the first reading off 0: 0.0 ms gives 1 and 12.7 ms gives 13.
  static const Clock::time_point base = Clock::now();
  auto ticks = std::chrono::duration<double, std::milli>(Clock::now() - base).count();
  return static_cast<std::uint64_t>(ticks + 1.0);
}

DVATiming::DVATiming(std::optional<std::string> category) {
  if (category) {
    category_ = std::move(*category);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "DVATiming (%p)", static_cast<const void*>(this));
    category_ = buf;
  }
}

DVATiming::~DVATiming() = default;

std::shared_ptr<DVATiming> DVATiming::initWithDictionaryRepresentation(const foundation::Dictionary& d) {
  std::optional<std::string> category;
  if (auto it = d.find("category"); it != d.end())
    if (auto s = it->second.get<std::string>()) category = *s;
  auto timing = std::make_shared<DVATiming>(category);
  std::uint64_t start = toUnsigned(foundation::lookup(d, "start"));
  std::uint64_t end = toUnsigned(foundation::lookup(d, "end"));
  // An end before the start drops both, which also catches a running timing: start 500 with end 0
  // comes back as 0 and 0, while 500 and 500 is kept.
  if (start != 0 && end >= start) {
    timing->startTimestamp_ = start;
    timing->endTimestamp_ = end;
  }
  return timing;
}

std::shared_ptr<DVATiming> DVATiming::copy() const {
  auto c = std::make_shared<DVATiming>(category_);
  std::lock_guard lock(mutex_);
  c->startTimestamp_ = startTimestamp_;
  c->endTimestamp_ = endTimestamp_;
  return c;
}

foundation::Dictionary DVATiming::dictionaryRepresentation() const {
  foundation::Dictionary d;
  {
    std::lock_guard lock(mutex_);
    d["category"] = category_;
    d["start"] = static_cast<std::int64_t>(startTimestamp_);
    d["end"] = static_cast<std::int64_t>(endTimestamp_);
  }
  return d;
}

std::string DVATiming::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "DVATiming (%p): ", static_cast<const void*>(this));
  return buf + foundation::describe(dictionaryRepresentation());
}

void DVATiming::start() {
  auto now = DVAAbsoluteTimeMilliseconds();
  std::lock_guard lock(mutex_);
  startTimestamp_ = now;
  // A restart has to clear the old end, or the timing would count as ended at once.
  endTimestamp_ = 0;
}

void DVATiming::end() {
  auto now = DVAAbsoluteTimeMilliseconds();
  std::lock_guard lock(mutex_);
  if (startTimestamp_ != 0) endTimestamp_ = now;
}

void DVATiming::reset() {
  std::lock_guard lock(mutex_);
  startTimestamp_ = endTimestamp_ = 0;
}

std::uint64_t DVATiming::startTimestamp() const {
  std::lock_guard lock(mutex_);
  return startTimestamp_;
}
std::uint64_t DVATiming::endTimestamp() const {
  std::lock_guard lock(mutex_);
  return endTimestamp_;
}
void DVATiming::setStartTimestamp(std::uint64_t t) {
  std::lock_guard lock(mutex_);
  startTimestamp_ = t;
}
void DVATiming::setEndTimestamp(std::uint64_t t) {
  std::lock_guard lock(mutex_);
  endTimestamp_ = t;
}
bool DVATiming::explicitEnd() const {
  std::lock_guard lock(mutex_);
  return explicitEnd_;
}
void DVATiming::setExplicitEnd(bool on) {
  std::lock_guard lock(mutex_);
  explicitEnd_ = on;
}

// Copies the fields under one lock so that they belong together, then computes without it. The
// comparisons guard the unsigned subtraction: 100 to 350 gives 250, while 350 to 100 would wrap to
// a huge number and gives 0 instead.
std::uint64_t DVATiming::elapsedMilliseconds() const {
  std::uint64_t start = 0, end = 0;
  bool explicitEnd = false;
  {
    std::lock_guard lock(mutex_);
    start = startTimestamp_;
    end = endTimestamp_;
    explicitEnd = explicitEnd_;
  }
  if (start == 0) return 0;
  if (end != 0) return end >= start ? end - start : 0;
  if (explicitEnd) return 0;
  auto now = DVAAbsoluteTimeMilliseconds();
  return now >= start ? now - start : 0;
}

std::string DVATiming::elapsedMillisecondsString() const { return std::to_string(elapsedMilliseconds()); }

bool DVATiming::isActive() const {
  std::lock_guard lock(mutex_);
  return startTimestamp_ != 0 && endTimestamp_ == 0;
}

DVATimingManager::DVATimingManager(foundation::UserDefaults& defaults,
                                   foundation::NotificationCenter& center)
    : defaults_(defaults), center_(center) {
  observer_ = center_.addObserver(
      uikit::kApplicationWillTerminateNotification,
      [this](const foundation::Notification&) { applicationWillTerminate(); }, foundation::applicationSender());
}

DVATimingManager::~DVATimingManager() {
  // Unregistering first keeps a notification from reaching a manager that is going away. The drain
  // then lets queued saves finish, since they use this object.
  center_.removeObserver(observer_);
  applicationWillTerminate();
}

void DVATimingManager::setIdentifier(const std::string& identifier) {
  identifier_ = identifier;
  userDefaultsKey_ = "deviri_timing_" + identifier;
  loadPersistentTimings();
}

void DVATimingManager::loadPersistentTimings() {
  if (userDefaultsKey_.empty()) return;
  auto stored = defaults_.dictionary(userDefaultsKey_);
  if (!stored) return;
  for (const auto& [category, value] : *stored) {
    auto d = value.get<foundation::Dictionary>();
    if (!d) continue;
    auto timing = DVATiming::initWithDictionaryRepresentation(*d);
    // The table key wins over the category inside the stored dictionary, so the timing and its map
    // entry agree.
    timing->setCategory(category);
    timings_[category] = timing;
  }
}

void DVATimingManager::addTiming(const std::shared_ptr<DVATiming>& timing) {
  if (!timing) return;
  timings_[timing->category()] = timing;
  savePersistentTimings();
}

std::shared_ptr<DVATiming> DVATimingManager::addTimingWithCategory(const std::string& category) {
  auto timing = std::make_shared<DVATiming>(category);
  addTiming(timing);
  return timing;
}

std::shared_ptr<DVATiming> DVATimingManager::timingForCategory(const std::string& category) const {
  auto it = timings_.find(category);
  return it == timings_.end() ? nullptr : it->second;
}

void DVATimingManager::removeTiming(const std::shared_ptr<DVATiming>& timing) {
  if (timing) timings_.erase(timing->category());
}
void DVATimingManager::removeTimingForCategory(const std::string& category) { timings_.erase(category); }
void DVATimingManager::removeTimingsForCategories(const std::vector<std::string>& categories) {
  for (const auto& c : categories) timings_.erase(c);
}
void DVATimingManager::removeAllTimings() { timings_.clear(); }

std::vector<std::shared_ptr<DVATiming>> DVATimingManager::timings() const {
  std::vector<std::shared_ptr<DVATiming>> all;
  for (const auto& [c, t] : timings_) all.push_back(t);
  return all;
}

std::vector<std::string> DVATimingManager::categories() const {
  std::vector<std::string> all;
  for (const auto& [c, t] : timings_) all.push_back(c);
  return all;
}

void DVATimingManager::savePersistentTimings() {
  if (userDefaultsKey_.empty()) return;
  // The copy shares the timing objects, so the timestamps written are those found when the queue
  // gets to them, while the set of categories and the key are fixed here.
  auto table = timings_;
  savingQueue_.async([this, table = std::move(table), key = userDefaultsKey_] {
    foundation::Dictionary stored;
    for (const auto& [category, timing] : table) stored[category] = timing->dictionaryRepresentation();
    defaults_.set(key, std::move(stored));
    defaults_.synchronize();
  });
}

void DVATimingManager::applicationWillTerminate() {
  // The queue is serial, so this empty block runs after the saves queued before it; when sync
  // returns, they are done.
  savingQueue_.sync([] {});
}

}  // namespace brimvale::ads
