/*
 * Carries a match from the search to its end. A search or an accepted invitation shows a
 * matchmaker screen; the match it finds is kept in match_ under mutex_, and once no more players
 * are expected their details are loaded into playersInMatch_ and the delegate hears of the start.
 * The match's own callbacks compare it with match_ first, so news of a match already ended or
 * replaced is dropped. A lost player, a failed match, a failed send and a new search all end the
 * current match through disconnectMatch.
 */
#include "gamecenter/GCK.h"

#include <cstdio>

#include "gamecenter/GCKInternal.h"

namespace brimvale::gamecenter {

using gamekit::MatchPtr;
using gamekit::OptError;

namespace {

// How an optional text prints in debug form: Optional("text") with \ " and control characters
// escaped, or nil.
std::string optionalDebugForm(const std::optional<std::string>& text) {
  if (!text) return "nil";
  std::string out = "Optional(\"";
  // Read as unsigned: the bytes of a multi-byte UTF-8 character are 0x80 and up, and as negative
  // chars they would pass the c < 0x20 test below and be escaped one by one.
  for (unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\")";
}

}  // namespace

void GCK::findMatchWithMinPlayers(std::int64_t minPlayers, std::int64_t maxPlayers) {
  guarded([&] {
    if (!A::requireIdentifiedPlayer()) return;
    auto instance = requireSharedInstance();
    // Checked before disconnectMatch, so that a search that cannot start for want of a delegate
    // leaves the running match alone.
    if (!currentDelegate()) {
      A::noDelegate();
      return;
    }
    // A running match ends before the new search, and the delegate hears GCKMatchEnded for it. The
    // call has its own guarded, so a Stop inside it does not end this search.
    disconnectMatch();
    gamekit::MatchRequest request;
    request.minPlayers = minPlayers;
    request.maxPlayers = maxPlayers;
    auto vc = services()->makeMatchmakerViewController(request);
    if (!vc) {
      A::debugLog("GKMatchmakerViewController to find a match nil");
      if (auto d = currentDelegate()) d->GCKMatchCancel();
      return;
    }
    vc->setMatchmakerDelegate(std::static_pointer_cast<gamekit::MatchmakerViewControllerDelegate>(instance));
    presentOnMain(vc, {});
  });
}

void GCK::matchmakerViewControllerDidFindMatch(const std::shared_ptr<gamekit::MatchmakerViewController>& vc,
                                               const MatchPtr& match) {
  vc->dismiss(true, {});
  {
    // Stored before the match gets its delegate: the callbacks drop news of a match that is not
    // match_, so early events could be lost the other way round.
    std::lock_guard lock(mutex_);
    match_ = match;
  }
  match->setDelegate(std::static_pointer_cast<gamekit::MatchDelegate>(shared_from_this()));
  // Everybody may be connected already, and then no later Connected change need come to start the
  // match. Otherwise matchPlayerDidChangeState loads the players once the expected count reaches
  // 0.
  if (match->expectedPlayerCount() == 0) guarded([this] { loadPlayersOfMatch(); });
}

void GCK::matchPlayerDidChangeState(const MatchPtr& match, const std::string&, gamekit::PlayerConnectionState state) {
  guarded([&] {
    {
      std::lock_guard lock(mutex_);
      if (!match_ || match_ != match) return;
    }
    switch (state) {
      case gamekit::PlayerConnectionState::Unknown:
        return;
      case gamekit::PlayerConnectionState::Disconnected:
        // One player's loss ends the whole match, not just that player's part in it.
        disconnectMatch();
        return;
      case gamekit::PlayerConnectionState::Connected: {
        bool current;
        {
          std::lock_guard lock(mutex_);
          current = match_ != nullptr;
        }
        if (current && match->expectedPlayerCount() == 0) loadPlayersOfMatch();
        return;
      }
    }
  });
}

// Throws Stop without a shared instance, so callers wrap it in guarded. The answer comes after
// that guard may be gone and therefore has its own; it captures the instance and the match to keep
// both alive until then.
void GCK::loadPlayersOfMatch() {
  auto instance = requireSharedInstance();
  MatchPtr match = A::requireMatch();
  if (!match) return;
  std::vector<std::string> ids;
  for (const gamekit::Player& p : match->players())
    if (!p.playerID.empty()) ids.push_back(p.playerID);  // a player without an identifier is left out
  services()->loadPlayersForIdentifiers(
      ids, [instance, match](std::optional<std::vector<gamekit::Player>> players, OptError error) {
        guarded([&] {
          if (error) {
            A::debugLog("Error retrieving player info: " + error->localizedDescription);
            disconnectMatch();
            return;
          }
          if (!players) {
            A::debugLog("Error retrieving players; returned nil");
            return;
          }
          if (debugMode())
            for (const gamekit::Player& p : *players) A::debugLog("Found player: " + optionalDebugForm(p.alias));
          {
            std::lock_guard lock(instance->mutex_);
            // Filled before GCKMatchStarted is sent, so that the delegate can already call
            // getPlayerInMatch from there.
            instance->playersInMatch_ = GCKPlayerSet(players->begin(), players->end());
          }
          services()->finishMatchmakingForMatch(match);
          if (auto d = currentDelegate()) d->GCKMatchStarted();
        });
      });
}

void GCK::matchDidReceiveData(const MatchPtr& match, const std::vector<std::uint8_t>& data,
                              const std::string& playerID) {
  guarded([&] {
    auto instance = requireSharedInstance();
    {
      std::lock_guard lock(instance->mutex_);
      if (!instance->match_ || instance->match_ != match) return;
    }
    // Called with mutex_ released, so the delegate may call methods that take the lock themselves,
    // such as getMatch.
    if (auto d = currentDelegate()) d->GCKMatchRecept(match, data, playerID);
  });
}

void GCK::sendDataToAllPlayers(const std::vector<std::uint8_t>& data, gamekit::MatchSendDataMode mode) {
  guarded([&] {
    if (!A::requireIdentifiedPlayer()) return;
    MatchPtr match = A::requireMatch();
    if (!match) return;
    // The result is true when sending failed, so the negated branch is the success.
    if (!match->sendDataToAllPlayers(data, mode)) {
      A::debugLog("Succes sending data all Player");
      return;
    }
    disconnectMatch();
    if (auto d = currentDelegate()) d->GCKMatchEnded();
    A::debugLog("Fail sending data all Player");
  });
}

// Does nothing more when there is no match, so it can be called without asking first. If the
// player is not signed in, it gives up before match_ is touched.
void GCK::disconnectMatch() {
  guarded([] {
    if (!A::requireIdentifiedPlayer()) return;
    auto instance = requireSharedInstance();
    MatchPtr match;
    {
      // Taken out in one step, so that a match ends once even when two threads end it.
      std::lock_guard lock(instance->mutex_);
      match = std::move(instance->match_);
      instance->match_ = nullptr;
    }
    if (!match) return;
    A::debugLog("Disconnect from match");
    match->disconnect();
    // Comes last because requireDelegate throws Stop without a delegate; by then the match is
    // already taken out and disconnected.
    A::requireDelegate()->GCKMatchEnded();
  });
}

// Null when there is no shared instance, no signed-in player or no match; the last case also logs
// "No Match".
MatchPtr GCK::getMatch() {
  return guarded(MatchPtr(), []() -> MatchPtr {
    if (!A::requireIdentifiedPlayer()) return nullptr;
    return A::requireMatch();
  });
}

std::optional<GCKPlayerSet> GCK::getPlayerInMatch() {
  using Result = std::optional<GCKPlayerSet>;
  return guarded(Result(), []() -> Result {
    if (!A::requireIdentifiedPlayer()) return std::nullopt;
    auto instance = requireSharedInstance();
    Result players;
    {
      std::lock_guard lock(instance->mutex_);
      // disconnectMatch leaves playersInMatch_ as it was, so match_ is tested too: after a match
      // has ended the answer is nothing, not its old players.
      if (instance->match_ && !instance->playersInMatch_.empty()) players = instance->playersInMatch_;
    }
    if (!players) A::debugLog("No Match");
    return players;
  });
}

void GCK::matchDidFailWithError(const MatchPtr& match, const OptError& error) {
  guarded([&] {
    {
      std::lock_guard lock(mutex_);
      // A report without an error is ignored, as is one about a match other than the current one.
      if (!match_ || !error || match_ != match) return;
    }
    A::debugLog("Match failed with error: " + optionalDebugForm(error->localizedDescription));
    disconnectMatch();
  });
}

void GCK::matchmakerViewControllerWasCancelled(const std::shared_ptr<gamekit::MatchmakerViewController>& vc) {
  vc->dismiss(true, {});
  if (auto d = currentDelegate()) d->GCKMatchCancel();
  // debugLog throws Stop without a shared instance; the screen is dismissed and the delegate told
  // before that can happen.
  guarded([] { A::debugLog("Player cancels the matchmaking request"); });
}

void GCK::matchmakerViewControllerDidFailWithError(const std::shared_ptr<gamekit::MatchmakerViewController>& vc,
                                                   const gamekit::Error& error) {
  vc->dismiss(true, {});
  if (auto d = currentDelegate()) d->GCKMatchCancel();
  guarded([&] { A::debugLog("Error finding match: " + error.localizedDescription + "\n"); });
}

void GCK::playerDidAcceptInvite(const gamekit::Player&, const gamekit::Invite& invite) {
  guarded([&] {
    auto vc = services()->makeMatchmakerViewController(invite);
    if (!vc) {
      A::debugLog("GKMatchmakerViewController invite to accept nil");
      return;
    }
    vc->setMatchmakerDelegate(std::static_pointer_cast<gamekit::MatchmakerViewControllerDelegate>(shared_from_this()));
    // This check and the next count only for the Stop they throw: without a shared instance or a
    // delegate the screen made above is not presented.
    requireSharedInstance();
    A::requireDelegate();
    presentOnMain(vc, {});
  });
}

void GCK::playerDidRequestMatchWithOtherPlayers(const gamekit::Player&, const std::vector<gamekit::Player>&) {}

void GCK::playerDidRequestMatchWithPlayers(const gamekit::Player&, const std::vector<std::string>&) {}

}  // namespace brimvale::gamecenter
