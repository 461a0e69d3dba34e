#pragma once
// The game services of this machine: the local player is the desktop user, scores and
// achievements live in a LocalStore, the game-services window and banners are GTK windows, and
// matches pair two processes of the same desktop user through a Unix-domain socket in
// $XDG_RUNTIME_DIR/brimvale.
//
// Settings (environment over the bundle's Info.plist):
//   BRIMVALE_PLAYER_NAME  / BrimvalePlayerName   the player's display name (default: the desktop
//                                                user's real name, else the login name)
//   BRIMVALE_GAME_SERVICES / BrimvaleGameServices "signed-out" keeps the player signed out
// The game declares its leaderboards and achievements in GameServices.plist beside Info.plist.
//
// Answers come on the services' own worker thread; windows live on the main thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/Dispatch.h"
#include "gamekit/GameKit.h"
#include "gamekit/LocalStore.h"

namespace brimvale::gamekit {

struct LocalOptions {
  std::filesystem::path storeFile;         // default: LocalStore::defaultPath()
  std::filesystem::path declarationFile;   // default: the main bundle's GameServices.plist
  std::filesystem::path rendezvousFolder;  // default: foundation::paths::runtime()
  std::optional<std::string> playerName;   // default: the setting above
  std::optional<bool> signedOut;           // default: the setting above
  std::string gameIdentifier;              // default: the main bundle's identifier
};

// What a GameServices.plist declares.
struct Declarations {
  std::vector<Leaderboard> leaderboards;
  std::vector<AchievementDescription> achievements;
};
// Reads a declaration file; a missing file declares nothing. Throws StoreError when unreadable.
Declarations readDeclarations(const std::filesystem::path& file);

class LocalGameServices final : public GameServices,
                                public LocalPlayer,
                                public std::enable_shared_from_this<LocalGameServices> {
public:
  LocalGameServices();
  explicit LocalGameServices(LocalOptions options);
  ~LocalGameServices() override;

  // GameServices
  LocalPlayer& localPlayer() override { return *this; }
  void reportScores(std::vector<Score> scores, std::function<void(OptError)> completion) override;
  void loadLeaderboards(std::function<void(std::optional<std::vector<LeaderboardPtr>>, OptError)> completion) override;
  void loadScores(LeaderboardPtr request,
                  std::function<void(std::optional<std::vector<Score>>, OptError)> completion) override;
  void addPendingScore(const PendingScore& score,
                       std::function<void(std::vector<PendingScore> dropped)> completion) override;
  void reportPendingScores(const std::string& playerID, PendingReportCompletion completion) override;
  void loadAchievementDescriptions(
      std::function<void(std::optional<std::vector<AchievementDescriptionPtr>>, OptError)> completion) override;
  void loadAchievements(std::function<void(std::optional<std::vector<AchievementPtr>>, OptError)> completion) override;
  void reportAchievements(std::vector<AchievementPtr> achievements, std::function<void(OptError)> completion) override;
  void resetAchievements(std::function<void(OptError)> completion) override;
  void showBanner(const std::string& title, const std::string& message, std::function<void()> completion) override;
  std::shared_ptr<GameCenterViewController> makeGameCenterViewController() override;
  bool openGameCenterURL() override;
  std::shared_ptr<MatchmakerViewController> makeMatchmakerViewController(const MatchRequest& request) override;
  std::shared_ptr<MatchmakerViewController> makeMatchmakerViewController(const Invite& invite) override;
  void finishMatchmakingForMatch(const MatchPtr& match) override;
  void loadPlayersForIdentifiers(const std::vector<std::string>& playerIDs,
                                 std::function<void(std::optional<std::vector<Player>>, OptError)> completion) override;

  // LocalPlayer
  bool isAuthenticated() const override;
  std::optional<std::string> playerID() const override;
  std::optional<std::string> alias() const override;
  void setAuthenticateHandler(AuthenticateHandler handler) override;
  void loadPhotoForSize(PhotoSize size, std::function<void(std::optional<Image>, OptError)> completion) override;

  // Runs `block` on the services' worker thread (used by the windows to read the store).
  void onWorker(std::function<void()> block);
  // The store, opened on first use (on the worker thread, never on the main thread: opening waits
  // for other processes). Throws StoreError.
  LocalStore& store();
  const LocalOptions& options() const { return options_; }
  // Remembers a player met in a match, for loadPlayersForIdentifiers().
  void rememberPlayer(const Player& player);

private:
  LocalOptions options_;
  std::string playerID_;
  std::string alias_;
  std::unique_ptr<dispatch::SerialQueue> worker_;
  mutable std::mutex mutex_;  // the player's state; never held while the store is busy
  bool authenticated_ = false;
  std::mutex storeMutex_;  // opening the store
  std::unique_ptr<LocalStore> store_;
  bool declared_ = false;
  std::vector<Player> metPlayers_;
};

}  // namespace brimvale::gamekit
