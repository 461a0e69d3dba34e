#include "gamecenter/GCK.h"

#include <chrono>

#include "gamecenter/GCKInternal.h"

namespace brimvale::gamecenter {

using gamekit::OptError;

namespace {
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

// Keeps a score that cannot be reported now for the player who reached it; it is reported when
// that player is online and signed in again. Without a player there is nobody to keep it for.
// The store does the keeping off the caller's thread; the lines (`firstLine` first) follow once
// the score is stored, so a log line that cannot be written loses nothing.
void GCK::Access::keepScore(const gamekit::PendingScore& score, const std::optional<std::string>& firstLine) {
  const std::string what = "Score " + std::to_string(score.value);
  if (const OptError refusal = gamekit::scoreRefusal(score.leaderboardIdentifier)) {
    // Its report would be refused as a live one is: it is dropped with the same line.
    if (firstLine) debugLog(*firstLine);
    debugLog(what + " not reported to " + score.leaderboardIdentifier + ": " + refusal->localizedDescription);
    return;
  }
  if (score.playerID.empty()) {
    if (firstLine) debugLog(*firstLine);
    debugLog(what + " not kept for " + score.leaderboardIdentifier + ": no player is signed in");
    return;
  }
  services()->addPendingScore(score, [score, firstLine, what](std::vector<gamekit::PendingScore> dropped) {
    guarded([&] {
      if (firstLine) debugLog(*firstLine);
      debugLog(what + " kept to report later to " + score.leaderboardIdentifier);
      for (const gamekit::PendingScore& old : dropped)
        debugLog("Kept score " + std::to_string(old.value) + " for " + old.leaderboardIdentifier +
                 " dropped: no more than " + std::to_string(gamekit::kMaxPendingScoresPerPlayer) +
                 " scores are kept for a player");
    });
  });
}

void GCK::reportScoreLeaderboard(const std::string& leaderboardIdentifier, std::int64_t score) {
  // Whose score this is, settled now: a kept score is reported for this player only.
  const gamekit::PendingScore keep{0, services()->localPlayer().playerID().value_or(""), leaderboardIdentifier,
                                   score, nowMs()};
  bool kept = false;
  const auto keepIt = [&] {
    kept = true;
    A::keepScore(keep);
  };
  try {
    if (!A::requireNetwork()) {
      keepIt();
      requireSharedInstance()->checkupNetAndPlayer();
      return;
    }
    if (!A::requireIdentifiedPlayer()) {
      keepIt();
      return;
    }
  } catch (const Stop&) {
    // Nothing can be logged before the shared instance exists, but the score is not lost.
    if (!kept) guarded(keepIt);
    return;
  }
  gamekit::Score report;
  report.leaderboardIdentifier = leaderboardIdentifier;
  report.value = score;
  report.shouldSetDefaultLeaderboard = true;
  services()->reportScores({report}, [keep](OptError error) { guarded([&] { A::reported(keep, error); }); });
}

void GCK::Access::reported(const gamekit::PendingScore& score, const OptError& error) {
  const std::string what = "Score " + std::to_string(score.value);
  if (!error) {
    debugLog(what + " reported to " + score.leaderboardIdentifier);
    return;
  }
  const std::string line =
      what + " not reported to " + score.leaderboardIdentifier + ": " + error->localizedDescription;
  // A score the services refuse outright (say, no leaderboard named) would be refused again.
  if (error->code == gamekit::kErrorInvalidParameter)
    debugLog(line);
  else
    keepScore(score, line);
}

void GCK::reportPendingScores() {
  if (!isConnectedToNetwork()) return;
  const std::optional<std::string> playerID = services()->localPlayer().playerID();
  if (!playerID) return;
  // Each kept score is forgotten only together with its report, so a flush running at the same
  // time cannot report it too, and one the process dies before reporting stays kept.
  services()->reportPendingScores(*playerID, [](std::vector<gamekit::PendingScore> reported,
                                                std::vector<gamekit::PendingScore> refused, OptError error) {
    guarded([&] {
      for (const gamekit::PendingScore& kept : reported)
        A::debugLog("Score " + std::to_string(kept.value) + " reported to " + kept.leaderboardIdentifier);
      for (const gamekit::PendingScore& kept : refused)
        A::reported(kept, gamekit::scoreRefusal(kept.leaderboardIdentifier));
      if (error) A::debugLog("Kept scores not reported: " + error->localizedDescription);
    });
  });
}

void GCK::getGKLeaderboard(std::function<void(std::optional<GCKLeaderboardSet>)> completion) {
  Once<std::optional<GCKLeaderboardSet>> done(std::move(completion));
  const auto nothing = [&] { done(std::nullopt); };  // answers before the failure is logged
  if (!passes([&] { return A::requireNetworkAndPlayer(nothing); }, nothing)) return;
  services()->loadLeaderboards([done](std::optional<std::vector<gamekit::LeaderboardPtr>> list, OptError error) {
    try {
      if (!A::requireIdentifiedPlayer([&] { done(std::nullopt); })) return;
      if (!list) {
        done(std::nullopt);
        A::debugLog(GCKError::error(error ? std::optional(error->localizedDescription) : std::nullopt).message());
        return;
      }
      done(GCKLeaderboardSet(list->begin(), list->end()));
    } catch (const Stop&) {
      done(std::nullopt);
    }
  });
}

namespace {
// The common start of the two score loads: identifier, network and login checks, then the load.
void loadLocalScore(const std::string& leaderboardIdentifier,
                    const std::function<void(std::optional<gamekit::Score>)>& answer) {
  const auto checks = [&] {
    if (!leaderboardIdentifier.empty()) return A::requireNetworkAndPlayer();
    A::handle(GCKError::Code::Empty);
    return false;
  };
  if (!passes(checks, [&] { answer(std::nullopt); })) return;
  auto request = std::make_shared<gamekit::Leaderboard>();
  request->identifier = leaderboardIdentifier;
  services()->loadScores(request, [request, answer](std::optional<std::vector<gamekit::Score>> list, OptError error) {
    answer(list && !error ? request->localPlayerScore : std::nullopt);
  });
}
}  // namespace

void GCK::getGKScoreLeaderboard(const std::string& leaderboardIdentifier,
                                std::function<void(std::optional<gamekit::Score>)> completion) {
  Once<std::optional<gamekit::Score>> done(std::move(completion));
  loadLocalScore(leaderboardIdentifier, [done](std::optional<gamekit::Score> score) { done(std::move(score)); });
}

void GCK::localPlayerHighScore(const std::string& leaderboardIdentifier,
                               std::function<void(std::optional<GCKHighScore>)> completion) {
  Once<std::optional<GCKHighScore>> done(std::move(completion));
  loadLocalScore(leaderboardIdentifier, [done](std::optional<gamekit::Score> score) {
    if (!score) {
      done(std::nullopt);
      return;
    }
    GCKHighScore record;
    record.rank = score->rank;
    record.alias = services()->localPlayer().alias().value_or("");
    record.value = score->value;
    done(record);
  });
}

}  // namespace brimvale::gamecenter
