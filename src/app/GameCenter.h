#pragma once
// What the game host asks of the Game Center wrapper. The process-wide implementation is
// gameCenter(); tests hand the bridge their own.
#include <cstdint>
#include <memory>
#include <string>

namespace brimvale::app {

class GameCenterDelegate {
public:
  virtual ~GameCenterDelegate() = default;
  virtual void GCKAuthentified(bool authenticated) = 0;
};

class GameCenter {
public:
  virtual ~GameCenter() = default;
  // Creates the wrapper's shared instance once, with `delegate` (held weakly).
  virtual void sharedInstance(std::weak_ptr<GameCenterDelegate> delegate) = 0;
  virtual void setDebugMode(bool on) = 0;
  virtual bool isPlayerIdentified() = 0;
  virtual void reportScoreLeaderboard(const std::string& leaderboardIdentifier,
                                      std::int64_t score) = 0;
  // Shows the leaderboard; no completion.
  virtual void showGameCenterLeaderboard(const std::string& leaderboardIdentifier) = 0;
};

// The application's Game Center wrapper.
GameCenter& gameCenter();

}  // namespace brimvale::app
