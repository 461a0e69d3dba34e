#pragma once
// Game analytics: levels that start, pause, resume, finish or fail with their play time,
// payments, purchases and uses of items, bonuses and the player's level. Every fact becomes one
// game key-value event ("kvg") of the reporting client. Callable from any thread.
// Library surface: the game host does not call it; a host that reports levels itself does.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconClient;

struct BKGameLevel {
  std::string name;
  double ts = 0;  // when timing last (re)started
  double du = 0;  // accumulated play time, seconds
  bool running = true;
};

class BeaconGameStats {
public:
  using Text = std::optional<std::string>;

  // Observes the application's activation (restarts the running level's clock), resignation and
  // termination (adds the time played so far).
  explicit BeaconGameStats(BeaconClient& client);
  ~BeaconGameStats();
  BeaconGameStats(const BeaconGameStats&) = delete;
  BeaconGameStats& operator=(const BeaconGameStats&) = delete;

  // Over the process-wide reporting client.
  static BeaconGameStats& sharedInstance();

  static bool validLevel(const Text& name);
  void startLevel(const Text& name);
  // nullopt: the running level.
  void finishLevel(const Text& name);
  void failLevel(const Text& name);
  void pauseLevel(const Text& name);
  void resumeLevel(const Text& name);

  // Amounts in currency units; non-finite amounts are refused.
  bool pay(double cash, std::int32_t source, double coin);
  void payItem(double cash, std::int32_t source, const Text& item, std::int32_t amount, double price);
  void buy(const Text& item, std::int32_t amount, double price);
  void use(const Text& item, std::int32_t amount, double price);
  void bonus(double coin, std::int32_t source);
  void bonusItem(const Text& item, std::int32_t amount, double price, std::int32_t source);

  // A "score" game event with the score and the running level.
  void scoreEvent(std::int64_t score);

  void setUserLevelId(std::int32_t level);
  // Deprecated entry points: they only print their warnings.
  void setUserLevelDeprecated();
  void setUserIDDeprecated();

  void profileSignInWithPUID(const Text& puid);
  void profileSignInWithPUIDProvider(const Text& puid, const Text& provider);
  void profileSignOff();

  std::optional<foundation::Value> userInfo() const { return std::nullopt; }
  Text userLevel() const;
  Text runningLevel() const;
  Text lastLevel() const;
  // Play time of a level in milliseconds (0 when it is not timed).
  std::int64_t calculateLevelDuration(const std::string& name);
  void updateLevelTimestamp();
  void updateLevelDuration();
  void clean();

private:
  void updateLevelDurationLocked(const std::string& name, double now);
  void pauseLocked(const std::string& name, double now);
  void levelFinish(const Text& name, bool completed);
  void send(const std::string& eventId, foundation::Dictionary attributes, bool withLevel);
  std::int64_t durationLocked(const std::string& name, double now);

  BeaconClient& client_;
  mutable std::mutex mutex_;
  Text userLevel_;
  Text runningLevel_;
  Text lastLevel_;
  std::map<std::string, BKGameLevel> levels_;
  std::vector<foundation::ObserverToken> observers_;
};

}  // namespace brimvale::analytics
