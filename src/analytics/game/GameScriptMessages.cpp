/*
 * Turns two of the page's script messages into calls on the game statistics: "push" starts a
 * level, and "postScore" records a score and then ends the level.
 */
#include "analytics/game/GameScriptMessages.h"

#include <cmath>

#include "analytics/engine/BeaconClient.h"
#include "analytics/game/BeaconGameStats.h"

namespace brimvale::analytics {

void reportGameScriptMessage(BeaconGameStats& stats, std::string_view name, const foundation::Value& body) {
  if (name == "push") {
    if (auto level = body.get<std::string>(); level && BeaconGameStats::validLevel(*level)) stats.startLevel(*level);
    return;
  }
  if (name != "postScore") return;
  std::int64_t score;
  if (auto i = body.get<std::int64_t>()) score = *i;
  else if (auto d = body.get<double>(); d && std::isfinite(*d)) score = truncatedInt64(*d);
  else return;
  // Sent before the level ends, so the event can still carry it.
  stats.scoreEvent(score);
  // A negative score fails the level, as 0 does.
  if (score > 0) stats.finishLevel(std::nullopt);
  else stats.failLevel(std::nullopt);
}

}  // namespace brimvale::analytics
