#pragma once
// The local game-services store: one SQLite file (by default
// $XDG_DATA_HOME/brimvale/game-services.sqlite) with players, leaderboards, scores, achievement
// descriptions, players' achievements and the scores kept to be reported later.
//
// Several processes may use the same file at once: it runs in WAL mode, writers wait up to five
// seconds for each other, and every change is one transaction, so no report is lost. Several
// threads may use one LocalStore: its statements and transactions take turns.
//
// Ranks: a player's entry on a leaderboard is their best (highest) score. Entries are ordered by
// score, highest first; equal scores share a rank and the next rank skips ("1, 2, 2, 4"). Among
// equal scores the one reached first is listed first.
//
// Failures throw StoreError.
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamekit/GameKit.h"

struct sqlite3;

namespace brimvale::gamekit {

class StoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class LocalStore {
public:
  static std::filesystem::path defaultPath();
  explicit LocalStore(const std::filesystem::path& file);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // What the game declares (GameServices.plist): added or updated, never removed.
  void declareLeaderboard(const std::string& identifier, const std::string& title);
  void declareAchievement(const AchievementDescription& description);

  void savePlayer(const std::string& playerID, const std::string& alias);
  std::optional<std::string> alias(const std::string& playerID);

  // Adds one score (any leaderboard identifier that is not empty; unknown ones are created).
  void reportScore(const std::string& playerID, const std::string& leaderboardIdentifier, std::int64_t value,
                   std::uint64_t context, std::int64_t dateMs);

  std::vector<Leaderboard> leaderboards();
  // Fills `board.scores` with the ranked entries of its range, `board.localPlayerScore` with the
  // entry of `localPlayerID` (when it has one) and `board.maxRange` with the number of entries.
  void loadScores(Leaderboard& board, const std::string& localPlayerID);

  std::vector<AchievementDescription> achievementDescriptions();
  struct StoredAchievement {
    std::string identifier;
    double percent = 0;
    std::int64_t lastReportedMs = 0;
  };
  std::vector<StoredAchievement> achievements(const std::string& playerID);
  // Stores the progress (kept within 0..100); returns the identifiers that became completed.
  std::vector<std::string> reportAchievements(const std::string& playerID,
                                              const std::vector<std::pair<std::string, double>>& progress,
                                              std::int64_t dateMs);
  void resetAchievements(const std::string& playerID);

  // Scores kept to report later, each with its game and player. At most `limit` are kept per game
  // and player: adding one more drops the oldest, which are returned (oldest first).
  std::vector<PendingScore> addPendingScore(const std::string& game, const PendingScore& score, std::size_t limit);
  // The game's kept scores of every player, oldest first.
  std::vector<PendingScore> pendingScores(const std::string& game);
  // Reports the game's kept scores of `playerID` as that player's scores and forgets them, in one
  // transaction: a kept score is forgotten only with its report made, and of two processes or
  // threads reporting at once, only one reports each. Returns the scores reported, oldest first.
  // Kept scores that scoreRefusal() refuses are forgotten unreported in the same transaction and
  // added to `refused` when given. A score it refuses is not kept either (addPendingScore throws).
  std::vector<PendingScore> reportPendingScores(const std::string& game, const std::string& playerID,
                                                std::vector<PendingScore>* refused = nullptr);
  // How many scores kept by an earlier version (which did not record the player) were found and
  // removed when the store was opened.
  std::int64_t droppedUnattributedScores() const { return droppedUnattributedScores_; }

  // For tests only: called inside reportPendingScores() once the scores are reported and
  // forgotten and before the transaction commits ("kept-scores-reported"). Not set in the
  // application.
  using StepHook = void (*)(const char* step);
  static void setStepHook(StepHook hook);

private:
  static void stepHook(const char* step);
  class Statement;
  void exec(const char* sql);
  template <class F>
  auto transaction(F&& body);

  std::recursive_mutex mutex_;  // held by a transaction or a statement
  sqlite3* db_ = nullptr;
  std::int64_t droppedUnattributedScores_ = 0;
};

}  // namespace brimvale::gamekit
