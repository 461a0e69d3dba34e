// Stands in for the Game Center wrapper until the game-services layer is wired in: its player is
// never signed in, so scores are dropped and the leaderboard is never shown.
#include <mutex>

#include "app/GameCenter.h"

namespace brimvale::app {

namespace {

class PlaceholderGameCenter final : public GameCenter {
public:
  void sharedInstance(std::weak_ptr<GameCenterDelegate> delegate) override {
    std::call_once(once_, [&] { delegate_ = std::move(delegate); });
  }
  void setDebugMode(bool on) override { debug_ = on; }
  bool isPlayerIdentified() override { return false; }
  void reportScoreLeaderboard(const std::string&, std::int64_t) override {}
  void showGameCenterLeaderboard(const std::string&) override {}

private:
  std::once_flag once_;
  std::weak_ptr<GameCenterDelegate> delegate_;
  bool debug_ = false;
};

}  // namespace

GameCenter& gameCenter() {
  static PlaceholderGameCenter* instance = new PlaceholderGameCenter();
  return *instance;
}

}  // namespace brimvale::app
