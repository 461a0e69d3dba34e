// The host's Game Center: the Game Center Kit wrapper over the game-services layer.
#include <memory>
#include <mutex>

#include "app/GameCenter.h"
#include "gamecenter/GCK.h"

namespace brimvale::app {

namespace {

// Passes the wrapper's authentication news on to the host's delegate, which it holds weakly.
class DelegateRelay final : public gamecenter::GCKDelegate {
public:
  explicit DelegateRelay(std::weak_ptr<GameCenterDelegate> target) : target_(std::move(target)) {}
  void GCKAuthentified(bool authenticated) override {
    if (auto target = target_.lock()) target->GCKAuthentified(authenticated);
  }

private:
  std::weak_ptr<GameCenterDelegate> target_;
};

class WrapperGameCenter final : public GameCenter {
public:
  void sharedInstance(std::weak_ptr<GameCenterDelegate> delegate) override {
    std::call_once(once_, [&] {
      relay_ = std::make_shared<DelegateRelay>(std::move(delegate));
      gamecenter::GCK::sharedInstance(relay_);
    });
  }
  void setDebugMode(bool on) override { gamecenter::GCK::setDebugMode(on); }
  bool isPlayerIdentified() override { return gamecenter::GCK::isPlayerIdentified(); }
  void reportScoreLeaderboard(const std::string& leaderboardIdentifier, std::int64_t score) override {
    gamecenter::GCK::reportScoreLeaderboard(leaderboardIdentifier, score);
  }
  void showGameCenterLeaderboard(const std::string& leaderboardIdentifier) override {
    gamecenter::GCK::showGameCenterLeaderboard(leaderboardIdentifier);
  }

private:
  std::once_flag once_;
  std::shared_ptr<DelegateRelay> relay_;  // lives as long as the process, like the wrapper
};

}  // namespace

GameCenter& gameCenter() {
  static WrapperGameCenter* instance = new WrapperGameCenter();
  return *instance;
}

}  // namespace brimvale::app
