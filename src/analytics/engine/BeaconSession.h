#pragma once
// The session life cycle, driven by the application's notifications.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NotificationCenter.h"

namespace brimvale::analytics {

class BeaconClient;

class BeaconSession {
public:
  explicit BeaconSession(BeaconClient& client);
  ~BeaconSession();

  // Start: stores the key and the policy, observes the life-cycle notifications once and opens
  // the first session on the main thread. An empty key prints the no-key message and stops.
  void beginWithAppKey(const std::string& appKey, std::uint32_t reportPolicy, const std::string& channelId);
  void appActivate();
  void appInactivate(bool terminating);
  void ensureSessionLaunch();
  void beginSessionTime();
  double endSessionTime();  // seconds; above 7200 counts as 3600
  void signInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& provider);
  void profileSignInPUID(const std::optional<std::string>& puid);
  void profileSignInPUIDWithProvider(const std::optional<std::string>& puid, const std::optional<std::string>& provider);
  void profileSignOff();

  bool observerRegistered() const { return observerRegistered_; }
  bool appInBackGround() const { return appInBackGround_; }
  bool appBeKilling() const { return appBeKilling_; }
  bool appCrashed() const { return appCrashed_; }
  void setAppCrashed(bool crashed) { appCrashed_ = crashed; }
  std::uint32_t sessionStatus() const { return sessionStatus_; }
  double lastLaunchTime() const { return lastLaunchTime_; }
  std::string description() const;

private:
  BeaconClient& client_;
  std::atomic<bool> observerRegistered_{false};
  std::atomic<bool> appInBackGround_{false};
  std::atomic<bool> appBeKilling_{false};
  std::atomic<bool> appCrashed_{false};
  std::atomic<std::uint32_t> sessionStatus_{0};
  double lastLaunchTime_ = 0;
  std::vector<foundation::ObserverToken> observers_;
};

}  // namespace brimvale::analytics
