#pragma once
// The game-services layer: local player, leaderboards and scores, achievements, the
// game-services window, banners and real-time matches, as the Game Center Kit wrapper uses them.
//
// Implemented by LocalGameServices (a SQLite store under $XDG_DATA_HOME/brimvale, GTK windows,
// matches between processes of this machine); the tests have a scripted one of their own.
//
// Threads: completions and delegate callbacks may arrive on any thread; callers that touch
// views hop to the main thread themselves. Presenting and dismissing view controllers happens on the main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::gamekit {

// Posted on foundation::NotificationCenter::defaultCenter() when the local player signs in or out,
// with the GameServices object whose player it is as the sender (as `const GameServices*`).
inline constexpr const char* kPlayerAuthenticationDidChangeNotificationName =
    "GKPlayerAuthenticationDidChangeNotificationName";

inline constexpr const char* kErrorDomain = "GKErrorDomain";
enum ErrorCode : int {
  kErrorUnknown = 1,
  kErrorCancelled = 2,
  kErrorCommunicationsFailure = 3,
  kErrorNotAuthenticated = 6,
  kErrorInvalidParameter = 17,
};

struct Error {
  std::string domain = kErrorDomain;
  int code = kErrorUnknown;
  std::string localizedDescription;
};
using OptError = std::optional<Error>;

struct Player {
  std::string playerID;
  std::optional<std::string> alias;
  friend bool operator==(const Player& a, const Player& b) { return a.playerID == b.playerID; }
  friend bool operator<(const Player& a, const Player& b) { return a.playerID < b.playerID; }
};

// A picture as encoded bytes (PNG).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> png;
};
enum class PhotoSize { Small = 0,
                       Normal = 1 };

struct Score {
  std::string leaderboardIdentifier;
  std::int64_t value = 0;
  std::uint64_t context = 0;
  std::int64_t rank = 0;  // 1-based; 0 when not ranked
  Player player;
  std::int64_t dateMs = 0;  // milliseconds since 1970
  bool shouldSetDefaultLeaderboard = false;
};

// A leaderboard, also used as a score request: loadScores() fills `scores` and `localPlayerScore`.
struct Leaderboard {
  std::string identifier;
  std::string title;
  std::int64_t rangeLocation = 1;  // 1-based first rank to load
  std::int64_t rangeLength = 25;
  std::optional<std::vector<Score>> scores;
  std::optional<Score> localPlayerScore;
  std::int64_t maxRange = 0;  // number of ranked players
};

struct AchievementDescription {
  std::string identifier;
  std::string title;
  std::string achievedDescription;
  std::string unachievedDescription;
  std::int64_t maximumPoints = 0;
  bool hidden = false;
};

// A player's achievement. Shared objects are changed in place by their users, so the fields are
// guarded by the object's own lock.
class Achievement {
public:
  explicit Achievement(std::string identifier) : identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }
  double percentComplete() const;
  void setPercentComplete(double percent);  // kept within 0..100
  bool completed() const { return percentComplete() >= 100.0; }
  bool showsCompletionBanner() const;
  void setShowsCompletionBanner(bool shows);
  std::int64_t lastReportedDateMs() const;
  void setLastReportedDateMs(std::int64_t ms);

private:
  const std::string identifier_;
  mutable std::mutex mutex_;
  double percent_ = 0.0;
  bool showsBanner_ = false;
  std::int64_t lastReportedMs_ = 0;
};
using AchievementPtr = std::shared_ptr<Achievement>;
using AchievementDescriptionPtr = std::shared_ptr<const AchievementDescription>;
using LeaderboardPtr = std::shared_ptr<Leaderboard>;

// Something shown on screen. present() and dismiss() run on the main thread; their completions
// run there too, once the window is shown or gone.
class ViewController {
public:
  virtual ~ViewController() = default;
  virtual void present(bool animated, std::function<void()> completion) = 0;
  virtual void dismiss(bool animated, std::function<void()> completion) = 0;
};

enum class GameCenterViewState { Leaderboards = 0,
                                 Achievements = 1,
                                 Challenges = 2 };

class GameCenterViewController;
class GameCenterControllerDelegate {
public:
  virtual ~GameCenterControllerDelegate() = default;
  // The player closed the view; the delegate dismisses it.
  virtual void gameCenterViewControllerDidFinish(const std::shared_ptr<GameCenterViewController>& vc) = 0;
};

class GameCenterViewController : public ViewController {
public:
  void setGameCenterDelegate(std::weak_ptr<GameCenterControllerDelegate> delegate);
  std::shared_ptr<GameCenterControllerDelegate> gameCenterDelegate() const;
  void setLeaderboardIdentifier(std::string identifier);
  std::string leaderboardIdentifier() const;
  void setViewState(GameCenterViewState state);
  GameCenterViewState viewState() const;

private:
  mutable std::mutex mutex_;
  std::weak_ptr<GameCenterControllerDelegate> delegate_;
  std::string leaderboardIdentifier_;
  GameCenterViewState viewState_ = GameCenterViewState::Leaderboards;
};

// ---- Matches -------------------------------------------------------------------------------

enum class PlayerConnectionState { Unknown = 0,
                                   Connected = 1,
                                   Disconnected = 2 };
enum class MatchSendDataMode { Reliable = 0,
                               Unreliable = 1 };

class Match;
class MatchDelegate {
public:
  virtual ~MatchDelegate() = default;
  virtual void matchDidReceiveData(const std::shared_ptr<Match>& match, const std::vector<std::uint8_t>& data,
                                   const std::string& playerID) = 0;
  virtual void matchPlayerDidChangeState(const std::shared_ptr<Match>& match, const std::string& playerID,
                                         PlayerConnectionState state) = 0;
  virtual void matchDidFailWithError(const std::shared_ptr<Match>& match, const OptError& error) = 0;
};

class Match {
public:
  virtual ~Match() = default;
  virtual std::vector<Player> players() const = 0;  // the other players, connected so far
  virtual std::int64_t expectedPlayerCount() const = 0;
  virtual void setDelegate(std::weak_ptr<MatchDelegate> delegate) = 0;
  // Reliable data arrives once and in order. Returns an error when the data cannot be sent.
  virtual OptError sendDataToAllPlayers(const std::vector<std::uint8_t>& data, MatchSendDataMode mode) = 0;
  virtual void disconnect() = 0;
};
using MatchPtr = std::shared_ptr<Match>;

struct MatchRequest {
  std::int64_t minPlayers = 2;
  std::int64_t maxPlayers = 2;
};

struct Invite {
  Player sender;
  std::string matchToken;
};

class MatchmakerViewController;
class MatchmakerViewControllerDelegate {
public:
  virtual ~MatchmakerViewControllerDelegate() = default;
  virtual void matchmakerViewControllerDidFindMatch(const std::shared_ptr<MatchmakerViewController>& vc,
                                                    const MatchPtr& match) = 0;
  virtual void matchmakerViewControllerWasCancelled(const std::shared_ptr<MatchmakerViewController>& vc) = 0;
  virtual void matchmakerViewControllerDidFailWithError(const std::shared_ptr<MatchmakerViewController>& vc,
                                                        const Error& error) = 0;
};

class MatchmakerViewController : public ViewController {
public:
  void setMatchmakerDelegate(std::weak_ptr<MatchmakerViewControllerDelegate> delegate);
  std::shared_ptr<MatchmakerViewControllerDelegate> matchmakerDelegate() const;

private:
  mutable std::mutex mutex_;
  std::weak_ptr<MatchmakerViewControllerDelegate> delegate_;
};

class LocalPlayerListener {
public:
  virtual ~LocalPlayerListener() = default;
  virtual void playerDidAcceptInvite(const Player& player, const Invite& invite) = 0;
  virtual void playerDidRequestMatchWithOtherPlayers(const Player& player, const std::vector<Player>& others) = 0;
  virtual void playerDidRequestMatchWithPlayers(const Player& player, const std::vector<std::string>& playerIDs) = 0;
};

// ---- The services ---------------------------------------------------------------------------

class LocalPlayer {
public:
  virtual ~LocalPlayer() = default;
  virtual bool isAuthenticated() const = 0;
  virtual std::optional<std::string> playerID() const = 0;
  virtual std::optional<std::string> alias() const = 0;
  // Installing a handler starts authentication. The handler may be called several times, with a
  // sign-in view controller to present or with an error; success is announced by
  // kPlayerAuthenticationDidChangeNotificationName.
  using AuthenticateHandler = std::function<void(std::shared_ptr<ViewController>, OptError)>;
  virtual void setAuthenticateHandler(AuthenticateHandler handler) = 0;
  virtual void loadPhotoForSize(PhotoSize size,
                                std::function<void(std::optional<Image>, OptError)> completion) = 0;
};

// A score that could not be reported when it was reached (offline, or refused for a while),
// kept to be reported later for the player who reached it and no one else.
struct PendingScore {
  std::int64_t id = 0;
  std::string playerID;
  std::string leaderboardIdentifier;
  std::int64_t value = 0;
  std::int64_t dateMs = 0;
};
// How many scores are kept for one player of one game; a further one drops the oldest.
inline constexpr std::size_t kMaxPendingScoresPerPlayer = 100;

// Why any score for this leaderboard is refused outright (kErrorInvalidParameter: an empty
// identifier names no leaderboard), or nothing. A live report and a kept score are refused alike.
OptError scoreRefusal(const std::string& leaderboardIdentifier);

class GameServices {
public:
  virtual ~GameServices() = default;

  // The services the application uses: LocalGameServices unless another was installed.
  static std::shared_ptr<GameServices> shared();
  static void setShared(std::shared_ptr<GameServices> services);  // nullptr: back to local

  virtual LocalPlayer& localPlayer() = 0;

  // Scores. A missing completion means the outcome is not wanted. A score that names a player is
  // refused (kErrorNotAuthenticated) unless that player is the one signed in.
  virtual void reportScores(std::vector<Score> scores, std::function<void(OptError)> completion) = 0;
  virtual void loadLeaderboards(
      std::function<void(std::optional<std::vector<LeaderboardPtr>>, OptError)> completion) = 0;
  virtual void loadScores(LeaderboardPtr request,
                          std::function<void(std::optional<std::vector<Score>>, OptError)> completion) = 0;

  // Keeps a score of this game for later (its `id` is ignored), off the caller's thread; the
  // completion gets the ones dropped to stay within kMaxPendingScoresPerPlayer. Failures are
  // logged (the completion then gets none); nothing is thrown.
  virtual void addPendingScore(const PendingScore& score,
                               std::function<void(std::vector<PendingScore> dropped)> completion) = 0;
  // Reports this game's kept scores of `playerID` (who must be the one signed in), off the
  // caller's thread, and forgets each in the same step as its report is made: a score is reported
  // once however many callers ask at the same time, and one whose report was not made stays kept
  // (for the next launch, should the process die first). A kept score that scoreRefusal() refuses
  // is forgotten unreported in the same step. The completion gets the scores reported and those
  // refused, each oldest first, or an error (nothing was reported nor refused then).
  using PendingReportCompletion =
      std::function<void(std::vector<PendingScore> reported, std::vector<PendingScore> refused, OptError)>;
  virtual void reportPendingScores(const std::string& playerID, PendingReportCompletion completion) = 0;

  // Achievements.
  virtual void loadAchievementDescriptions(
      std::function<void(std::optional<std::vector<AchievementDescriptionPtr>>, OptError)> completion) = 0;
  virtual void loadAchievements(
      std::function<void(std::optional<std::vector<AchievementPtr>>, OptError)> completion) = 0;
  virtual void reportAchievements(std::vector<AchievementPtr> achievements,
                                  std::function<void(OptError)> completion) = 0;
  virtual void resetAchievements(std::function<void(OptError)> completion) = 0;

  // A banner shown briefly; the completion runs when it is gone.
  virtual void showBanner(const std::string& title, const std::string& message,
                          std::function<void()> completion) = 0;

  virtual std::shared_ptr<GameCenterViewController> makeGameCenterViewController() = 0;
  // Opens the "gamecenter:" address with the desktop; false when nothing handles it.
  virtual bool openGameCenterURL() = 0;

  // Matches. A null result: no matchmaker can be offered.
  virtual std::shared_ptr<MatchmakerViewController> makeMatchmakerViewController(const MatchRequest& request) = 0;
  virtual std::shared_ptr<MatchmakerViewController> makeMatchmakerViewController(const Invite& invite) = 0;
  virtual void finishMatchmakingForMatch(const MatchPtr& match) = 0;
  virtual void loadPlayersForIdentifiers(
      const std::vector<std::string>& playerIDs,
      std::function<void(std::optional<std::vector<Player>>, OptError)> completion) = 0;
};

}  // namespace brimvale::gamekit
