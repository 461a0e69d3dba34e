#pragma once
// What the hosted game's own script messages tell the game analytics, for a host that wants its
// game reported without changing the page:
//
//   "push" with a text body    a level of that name starts ("round" in the demo game)
//   "postScore" with a number  the running level ends: a "score" game event with the score and
//                              the level, then the level finishes (score above 0) or fails (0)
//
// Every other message, and bodies of another kind, are left alone.
#include <string_view>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconGameStats;

void reportGameScriptMessage(BeaconGameStats& stats, std::string_view name, const foundation::Value& body);

}  // namespace brimvale::analytics
