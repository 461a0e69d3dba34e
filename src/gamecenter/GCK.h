#pragma once
// Game Center Kit: the game's single door to the game services (platform/gamekit).
//
// Everything goes through one shared instance that sharedInstance() creates; the public surface
// is static. The game host calls, on the main thread:
//
//   GCK::sharedInstance(weak_from_this());   // the controller, a GCKDelegate, held weakly
//   GCK::setDebugMode(true);
//   GCK::isPlayerIdentified();
//   GCK::reportScoreLeaderboard("com.vandoli.html5.Brimvale", score);
//   GCK::showGameCenterLeaderboard("com.vandoli.html5.Brimvale");
// Library surface: achievements, the other views and matches are for games that use them.
//
// Failures are not returned as errors: a failed check writes a debug-log line (debug mode only),
// may tell the delegate GCKAuthentified(false), and the call gives up (nullopt, false, nullptr or
// no completion call, as each method says). Using the wrapper before sharedInstance(), or needing
// the delegate after it is gone, is a caller's mistake: the call logs it and does nothing.
//
// Threads: methods run on the caller's thread. Completions and delegate messages run on the thread
// on which the game services answer (any thread); debug-log lines are printed on the main queue.
// The wrapper's caches and match state are guarded by a lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gamecenter/GCKError.h"
#include "gamekit/GameKit.h"

namespace brimvale::gamecenter {

// The wrapper's listener, implemented by the game's controller. Every method is optional.
class GCKDelegate {
public:
  virtual ~GCKDelegate() = default;
  virtual void GCKAuthentified(bool /*authenticated*/) {}
  virtual void GCKInCache() {}
  virtual void GCKMatchStarted() {}
  virtual void GCKMatchRecept(const gamekit::MatchPtr& /*match*/, const std::vector<std::uint8_t>& /*data*/,
                              const std::string& /*playerID*/) {}
  virtual void GCKMatchEnded() {}
  virtual void GCKMatchCancel() {}
};

struct GCKPlayerInformation {
  std::string playerID;  // empty when the services give none
  std::string alias;     // empty when the services give none
  std::optional<gamekit::Image> photo;
};

struct GCKHighScore {
  std::string alias;  // empty when the services give none
  std::int64_t value = 0;
  std::int64_t rank = 0;
};

using GCKLeaderboardSet = std::set<gamekit::LeaderboardPtr>;
using GCKDescriptionSet = std::set<gamekit::AchievementDescriptionPtr>;
using GCKPlayerSet = std::set<gamekit::Player>;

class GCK final : public gamekit::GameCenterControllerDelegate,
                  public gamekit::MatchmakerViewControllerDelegate,
                  public gamekit::MatchDelegate,
                  public gamekit::LocalPlayerListener,
                  public std::enable_shared_from_this<GCK> {
public:
  // ---- Core ----
  // Creates the shared instance once (keeping `delegate` weakly and trying one login) and
  // returns it; later calls return it and ignore their argument.
  static GCK& sharedInstance(std::weak_ptr<GCKDelegate> delegate);
  static std::shared_ptr<GCKDelegate> delegate();
  static void setDelegate(const std::shared_ptr<GCKDelegate>& delegate);
  static bool debugMode();
  static void setDebugMode(bool on);
  static bool isPlayerIdentified();
  static gamekit::LocalPlayer& localPayer();
  static bool isConnectedToNetwork();
  static bool showLoginPage();
  static void setShowLoginPage(bool show);

  // ---- Views and banners ----
  static void localPlayerInformation(std::function<void(std::optional<GCKPlayerInformation>)> completion);
  static void showGameCenterAchievements(std::function<void(bool)> completion = {});
  static void showGameCenterLeaderboard(const std::string& leaderboardIdentifier,
                                        std::function<void(bool)> completion = {});
  static void showGameCenterChallenges(std::function<void(bool)> completion = {});
  static void showCustomBanner(const std::string& title, const std::string& description,
                               std::function<void()> completion = {});
  static void showGameCenterAuthentication(std::function<void(bool)> completion = {});

  // ---- Leaderboards and scores ----
  static void getGKLeaderboard(std::function<void(std::optional<GCKLeaderboardSet>)> completion);
  // A score that cannot be reported now (offline, or refused for a reason that may pass) is kept
  // for the player who reached it and reported once that player is online and signed in. A score
  // reached while nobody is signed in is not kept: there is no one to report it for.
  static void reportScoreLeaderboard(const std::string& leaderboardIdentifier, std::int64_t score);
  static void localPlayerHighScore(const std::string& leaderboardIdentifier,
                                   std::function<void(std::optional<GCKHighScore>)> completion);
  static void getGKScoreLeaderboard(const std::string& leaderboardIdentifier,
                                    std::function<void(std::optional<gamekit::Score>)> completion);

  // ---- Achievements ----
  static void achievementWithDescription(
      const std::string& identifier,
      const std::function<void(gamekit::AchievementPtr, gamekit::AchievementDescriptionPtr)>& completion);
  static gamekit::AchievementPtr getAchievementForIndentifier(const std::string& identifierAchievement);
  // Progress is a percentage; the stored value is kept within 0..100.
  static void reportAchievement(double progress, const std::string& achievementIdentifier,
                                bool showBannnerIfCompleted = true, bool addToExisting = false);
  static void getGKAllAchievementDescription(const std::function<void(std::optional<GCKDescriptionSet>)>& completion);
  static bool isAchievementCompleted(const std::string& achievementIdentifier);
  static std::optional<std::vector<gamekit::AchievementPtr>> getAchievementCompleteAndBannerNotShowing();
  static void showAllBannerAchievementCompleteForBannerNotShowing(
      std::function<void(gamekit::AchievementPtr)> completion = {});
  static std::optional<double> achievementProgress(const std::string& identifier);
  static void resetAllAchievements(std::function<void(gamekit::AchievementPtr)> completion = {});

  // ---- Matches ----
  static void findMatchWithMinPlayers(std::int64_t minPlayers, std::int64_t maxPlayers);
  static std::optional<GCKPlayerSet> getPlayerInMatch();
  static void disconnectMatch();
  static gamekit::MatchPtr getMatch();
  static void sendDataToAllPlayers(const std::vector<std::uint8_t>& data, gamekit::MatchSendDataMode mode);

  // ---- Instance members ----
  std::optional<gamekit::Player> invitedPlayer() const;
  void setInvitedPlayer(std::optional<gamekit::Player> player);
  std::optional<gamekit::Invite> invite() const;
  void setInvite(std::optional<gamekit::Invite> invite);

  // Target of the authentication-change notification.
  void authenticationChanged();
  // Queues one network-and-player check on the main queue; the check starts the 1-second retry
  // timer when none runs, and once the network is up stops it, logs the player in and reports
  // the pending scores.
  void checkupNetAndPlayer();
  // Whether the retry timer runs.
  bool timerNetAndPlayer() const;

  // Game services callbacks.
  void gameCenterViewControllerDidFinish(const std::shared_ptr<gamekit::GameCenterViewController>& vc) override;
  void matchDidReceiveData(const gamekit::MatchPtr& match, const std::vector<std::uint8_t>& data,
                           const std::string& playerID) override;
  void matchPlayerDidChangeState(const gamekit::MatchPtr& match, const std::string& playerID,
                                 gamekit::PlayerConnectionState state) override;
  void matchDidFailWithError(const gamekit::MatchPtr& match, const gamekit::OptError& error) override;
  void matchmakerViewControllerDidFindMatch(const std::shared_ptr<gamekit::MatchmakerViewController>& vc,
                                            const gamekit::MatchPtr& match) override;
  void playerDidAcceptInvite(const gamekit::Player& player, const gamekit::Invite& invite) override;
  void playerDidRequestMatchWithOtherPlayers(const gamekit::Player& player,
                                             const std::vector<gamekit::Player>& others) override;
  void playerDidRequestMatchWithPlayers(const gamekit::Player& player,
                                        const std::vector<std::string>& playerIDs) override;
  void matchmakerViewControllerWasCancelled(const std::shared_ptr<gamekit::MatchmakerViewController>& vc) override;
  void matchmakerViewControllerDidFailWithError(const std::shared_ptr<gamekit::MatchmakerViewController>& vc,
                                                const gamekit::Error& error) override;

  ~GCK() override;

  // Tests only: forgets the shared instance and the delegate, as at process start.
  static void resetForTesting();

  struct Access;  // the wrapper's own checks and helpers (GCKInternal.h)

private:
  GCK() = default;
  static std::shared_ptr<GCK> create();

  void cachingAchievements();
  void cacheDescriptionList(const std::vector<gamekit::AchievementDescriptionPtr>& list);
  void cacheAchievementList(const std::vector<gamekit::AchievementPtr>& list);
  void loadPlayersOfMatch();
  void reportPendingScores();
  void runNetAndPlayerCheckup();

  struct RetryTimer;
  static void scheduleRetryTick(std::weak_ptr<GCK> weak, std::shared_ptr<RetryTimer> timer);

  mutable std::mutex mutex_;  // guards every field below
  std::map<std::string, gamekit::AchievementPtr> achievementsCache_;
  std::map<std::string, gamekit::AchievementDescriptionPtr> achievementsDescriptionCache_;
  std::map<std::string, std::string> achievementsCacheShowAfter_;
  std::shared_ptr<RetryTimer> timerNetAndPlayer_;
  bool debugModeGetSet_ = false;
  gamekit::MatchPtr match_;
  GCKPlayerSet playersInMatch_;
  std::optional<gamekit::Player> invitedPlayer_;
  std::optional<gamekit::Invite> invite_;
  std::uint64_t observerToken_ = 0;
};

}  // namespace brimvale::gamecenter
