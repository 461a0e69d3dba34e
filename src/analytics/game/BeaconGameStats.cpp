/*
 * Keeps a play clock per level and turns level, payment, item, bonus and score calls into events
 * of the client given at construction. A level's entry in levels_ holds the seconds already
 * counted (du) and the moment from which time is still to be counted (ts). mutex_ guards the level
 * names, the player level and the clocks; methods ending in Locked expect the caller to hold it,
 * as it is not recursive. Events are handed to the client after it is released. startLevel() and
 * levelFinish() build their own events, the others pass through send().
 */
#include "analytics/game/BeaconGameStats.h"

#include <cmath>

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/log/BKLog.h"

namespace brimvale::analytics {

using foundation::Dictionary;
using foundation::Value;

namespace {

// Amount times 100, truncated; nullopt for NaN or infinity, which have no such value.
std::optional<std::int64_t> hundredths(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  return truncatedInt64(amount, 100);
}

}  // namespace

BeaconGameStats::BeaconGameStats(BeaconClient& client) : client_(client) {
  auto& center = foundation::NotificationCenter::defaultCenter();
  const void* app = foundation::applicationSender();
  observers_.push_back(center.addObserver(
      kBeaconDidBecomeActiveNotification, [this](const foundation::Notification&) { updateLevelTimestamp(); }, app));
  observers_.push_back(center.addObserver(
      kBeaconWillResignActiveNotification, [this](const foundation::Notification&) { updateLevelDuration(); }, app));
  observers_.push_back(center.addObserver(
      kBeaconWillTerminateNotification, [this](const foundation::Notification&) { updateLevelDuration(); }, app));
}

// The handlers capture this, so they have to be removed before the object goes.
BeaconGameStats::~BeaconGameStats() {
  for (auto token : observers_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

BeaconGameStats& BeaconGameStats::sharedInstance() {
  // Never deleted, so the observers stay registered until the process ends and no destructor runs
  // during static teardown.
  static BeaconGameStats* stats = new BeaconGameStats(BeaconClient::shared());
  return *stats;
}

// The level methods dereference the name right after this check, so it has to come first.
bool BeaconGameStats::validLevel(const Text& name) { return !BKANUtil::isEmptyString(name); }

BeaconGameStats::Text BeaconGameStats::userLevel() const {
  std::lock_guard lock(mutex_);
  return userLevel_;
}
BeaconGameStats::Text BeaconGameStats::runningLevel() const {
  std::lock_guard lock(mutex_);
  return runningLevel_;
}
BeaconGameStats::Text BeaconGameStats::lastLevel() const {
  std::lock_guard lock(mutex_);
  return lastLevel_;
}

void BeaconGameStats::send(const std::string& eventId, Dictionary attributes, bool withLevel) {
  {
    std::lock_guard lock(mutex_);
    if (userLevel_) attributes["user_level"] = Value(*userLevel_);
    // Pausing, finishing and clean() leave runningLevel_ set, so later events still carry that
    // level; before the first start there is none to add.
    if (withLevel && runningLevel_) attributes["level"] = Value(*runningLevel_);
  }
  client_.event.gameEventAttributesDurations(eventId, attributes, 0);
}

// ---- level timing ----------------------------------------------------------------------------

void BeaconGameStats::updateLevelDurationLocked(const std::string& name, double now) {
  auto it = levels_.find(name);
  if (it == levels_.end() || !it->second.running) return;
  // A gap of a millisecond or less is not lost: ts stays put, so the next call counts it. A clock
  // that stepped back adds nothing either.
  if (now - it->second.ts > 0.001) {
    it->second.du += now - it->second.ts;
    // Counted once: a resignation followed by termination does not add the same time twice.
    it->second.ts = now;
  }
}

void BeaconGameStats::pauseLocked(const std::string& name, double now) {
  auto it = levels_.find(name);
  if (it == levels_.end()) return;
  // Count first, then stop: once running is false the update returns early. For the same reason a
  // second pause adds nothing.
  updateLevelDurationLocked(name, now);
  it->second.running = false;
}

void BeaconGameStats::updateLevelDuration() {
  std::lock_guard lock(mutex_);
  if (runningLevel_) updateLevelDurationLocked(*runningLevel_, client_.now());
}

// Moves only ts, so time spent inactive is dropped. Start at 10 s, resign at 25 s: du 15, ts 25.
// Active again at 100 s: ts 100. Finish at 110 s: du 25, reported as 25000 ms.
void BeaconGameStats::updateLevelTimestamp() {
  std::lock_guard lock(mutex_);
  if (!runningLevel_) return;
  auto it = levels_.find(*runningLevel_);
  if (it != levels_.end()) it->second.ts = client_.now();
}

void BeaconGameStats::startLevel(const Text& name) {
  if (!validLevel(name)) return;
  Dictionary attributes{{"level", Value(*name)}, {"status", Value("0")}};
  {
    std::lock_guard lock(mutex_);
    double now = client_.now();
    // Restarting the running level keeps the level before it: start A, start B, start B leaves A
    // as the last level. Without the test B would become its own predecessor.
    if (!(runningLevel_ == name && lastLevel_)) lastLevel_ = runningLevel_;
    runningLevel_ = name;
    if (lastLevel_ && *lastLevel_ != *name) updateLevelDurationLocked(*lastLevel_, now);
    auto it = levels_.find(*name);
    if (it != levels_.end()) {
      // A repeated start is a new attempt, so the time of the earlier one is discarded.
      it->second.du = 0;
      it->second.ts = now;
    } else {
      levels_[*name] = BKGameLevel{*name, now, 0, true};
    }
    if (userLevel_) attributes["user_level"] = Value(*userLevel_);
  }
  client_.event.gameEventAttributesDurations("level", attributes, 0);
}

void BeaconGameStats::pauseLevel(const Text& name) {
  if (!validLevel(name)) return;
  std::lock_guard lock(mutex_);
  pauseLocked(*name, client_.now());
}

void BeaconGameStats::resumeLevel(const Text& name) {
  if (!validLevel(name)) return;
  std::lock_guard lock(mutex_);
  auto it = levels_.find(*name);
  // A level that was not started, or whose entry went with a finish, fail or clean(), cannot be
  // resumed; the running level then stays as it is.
  if (it == levels_.end()) return;
  double now = client_.now();
  // Counting begins again from now, which leaves the paused stretch out of du.
  it->second.ts = now;
  it->second.running = true;
  if (runningLevel_ && *runningLevel_ != *name) {
    // The outgoing name is saved before runningLevel_ is overwritten below, and its clock is
    // stopped so that two levels do not count the same time.
    lastLevel_ = runningLevel_;
    pauseLocked(*lastLevel_, now);
  }
  runningLevel_ = name;
  // After a switch just above, the last level is already paused and this changes nothing.
  if (lastLevel_ && *lastLevel_ != *name) pauseLocked(*lastLevel_, now);
}

std::int64_t BeaconGameStats::durationLocked(const std::string& name, double now) {
  auto it = levels_.find(name);
  if (it == levels_.end()) return 0;
  // Only the running level is brought up to date, so asking for its duration also changes its
  // entry. Another level reports what was counted when it was last updated.
  if (runningLevel_ == name) updateLevelDurationLocked(name, now);
  return truncatedInt64(it->second.du, 1000);
}

std::int64_t BeaconGameStats::calculateLevelDuration(const std::string& name) {
  std::lock_guard lock(mutex_);
  return durationLocked(name, client_.now());
}

void BeaconGameStats::levelFinish(const Text& name, bool completed) {
  Dictionary attributes;
  {
    std::lock_guard lock(mutex_);
    // Only nullopt falls back to the running level; an empty name is refused by the next check.
    Text level = name ? name : runningLevel_;
    if (!validLevel(level)) return;
    attributes["level"] = Value(*level);
    attributes["status"] = Value(completed ? "1" : "-1");
    // Read before the entry is erased below. A level without an entry still sends its event, with
    // duration 0, as does a second finish of the same level.
    attributes["duration"] = Value(durationLocked(*level, client_.now()));
    if (userLevel_) attributes["user_level"] = Value(*userLevel_);
    levels_.erase(*level);
  }
  client_.event.gameEventAttributesDurations("level", attributes, 0);
}

void BeaconGameStats::finishLevel(const Text& name) { levelFinish(name, true); }
void BeaconGameStats::failLevel(const Text& name) { levelFinish(name, false); }

void BeaconGameStats::clean() {
  std::lock_guard lock(mutex_);
  // Only the clocks go; the level names and the player level stay. Later timing updates find no
  // entry and do nothing until a level starts again.
  levels_.clear();
}

// ---- payments and items ----------------------------------------------------------------------

bool BeaconGameStats::pay(double cash, std::int32_t source, double coin) {
  auto cents = hundredths(cash);
  auto coins = hundredths(coin);
  // Cash must come to at least one hundredth, while coin may be zero: a cash of 0.005 truncates to
  // 0 and is refused, 0.01 passes as 1. Nothing is sent on refusal.
  if (!cents || !coins || *cents < 1 || *coins < 0) return false;
  send("pay", Dictionary{{"cash", Value(*cents)}, {"source", Value(std::int64_t{source})}, {"coin", Value(*coins)}},
       true);
  return true;
}

void BeaconGameStats::payItem(double cash, std::int32_t source, const Text& item, std::int32_t amount, double price) {
  // The payment's coin is the total price of the items, so a negative amount or price is refused
  // there, and a refused payment records no purchase.
  if (pay(cash, source, static_cast<double>(amount) * price)) buy(item, amount, price);
}

namespace {
bool validItem(const BeaconGameStats::Text& item, std::int32_t amount, double price) {
  // The product is tested as well as the price, since a finite price can still overflow to
  // infinity once multiplied.
  return !BKANUtil::isEmptyString(item) && std::isfinite(price) && price >= 0 && amount >= 1 &&
         std::isfinite(static_cast<double>(amount) * price * 100);
}
}  // namespace

void BeaconGameStats::buy(const Text& item, std::int32_t amount, double price) {
  if (!validItem(item, amount, price)) return;
  // Unlike in pay(), coin stays a floating-point number of hundredths and is not truncated: 3
  // items at 0.25 give 75.0.
  send("buy",
       Dictionary{{"coin", Value(static_cast<double>(amount) * price * 100)},
                  {"item", Value(*item)},
                  {"amount", Value(std::int64_t{amount})}},
       true);
}

void BeaconGameStats::use(const Text& item, std::int32_t amount, double price) {
  if (!validItem(item, amount, price)) return;
  send("use",
       Dictionary{{"coin", Value(static_cast<double>(amount) * price * 100)},
                  {"item", Value(*item)},
                  {"amount", Value(std::int64_t{amount})}},
       true);
}

void BeaconGameStats::bonus(double coin, std::int32_t source) {
  auto coins = hundredths(coin);
  if (!coins || *coins < 0) return;
  send("bonus", Dictionary{{"coin", Value(*coins)}, {"bonus_source", Value(std::int64_t{source})}}, true);
}

void BeaconGameStats::bonusItem(const Text& item, std::int32_t amount, double price, std::int32_t source) {
  // The two calls check their input separately. Two items at 1.5 give a bonus of 300 hundredths
  // and a purchase of the same worth; an amount of 0 sends a zero bonus but no purchase.
  bonus(static_cast<double>(amount) * price, source);
  buy(item, amount, price);
}

void BeaconGameStats::scoreEvent(std::int64_t score) { send("score", Dictionary{{"score", Value(score)}}, true); }

// ---- player --------------------------------------------------------------------------------

void BeaconGameStats::setUserLevelId(std::int32_t level) {
  std::lock_guard lock(mutex_);
  // Kept as text because it is copied as such into the events sent from now on; zero and negative
  // levels are accepted.
  userLevel_ = std::to_string(level);
}

void BeaconGameStats::setUserLevelDeprecated() {
  bklog::always("BKLOG: WARNING setUserLevel is deprecated, please use setUserLevelId: API");
}

void BeaconGameStats::setUserIDDeprecated() {
  bklog::always("BKLOG: WARNING setUserID: is deprecated, please use active user relevant APIs");
}

void BeaconGameStats::profileSignInWithPUID(const Text& puid) { client_.session.profileSignInPUID(puid); }
void BeaconGameStats::profileSignInWithPUIDProvider(const Text& puid, const Text& provider) {
  client_.session.profileSignInPUIDWithProvider(puid, provider);
}
void BeaconGameStats::profileSignOff() { client_.session.profileSignOff(); }

}  // namespace brimvale::analytics
