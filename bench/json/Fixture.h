#pragma once
// A realistic JSON document of about the requested size: a game's leaderboard export with
// nested player profiles, score histories, text, integers, doubles and Booleans.
#include <cstddef>
#include <string>

namespace brimvale::bench {

std::string makeLeaderboardDocument(std::size_t approximateBytes);

}  // namespace brimvale::bench
