/*
 * Makes up a leaderboard as JSON text from a pseudo-random generator with a fixed seed. Players
 * are added one at a time, their fields drawn from that one generator, until the estimated size
 * reaches the request. Each draw moves the generator on, so adding, removing or reordering draws
 * changes everything that follows in the document.
 */
#include "Fixture.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace brimvale::bench {

namespace {

// A small deterministic generator, so every run measures the same document.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  std::uint32_t next() {
    // The arithmetic wraps at 64 bits by design. The shift keeps the upper 31 bits, as the low
    // bits of such a generator repeat after short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
  // n must not be zero; the result lies in 0 to n - 1.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// The lengths of these three lists (12, 10 and 7) are repeated as numbers where they are drawn
// from, so a change here needs one there.
const char* const kSyllables[] = {"ka", "ri", "mo", "ten", "sha", "lu", "vi", "dor", "en", "zu", "pa", "qui"};
const char* const kCountries[] = {"DE", "FR", "US", "JP", "BR", "CN", "IN", "ZA", "NO", "AR"};
const char* const kTags[] = {"speedrun", "casual", "streamer", "veteran", "newcomer", "clan:azure", "clan:ember"};

// Joins two to four syllables and capitalizes the first letter, "ka" and "ri" giving "Kari". The
// capital is plain ASCII arithmetic, so each syllable must start with a lower-case letter.
std::string name(Lcg& random) {
  std::string out;
  const auto parts = 2 + random.below(3);
  for (std::uint32_t i = 0; i < parts; ++i) out += kSyllables[random.below(12)];
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (random.below(8) == 0) out += " \u00e9\u00e8";  // some text beyond ASCII
  return out;
}

// Days stop at 28 so that the date exists in any month. The text is 28 characters long, which fits
// the buffer with its terminator.
std::string timestamp(Lcg& random) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "2016-%02u-%02uT%02u:%02u:%02u.%03u+0100", 1 + random.below(12),
                1 + random.below(28), random.below(24), random.below(60), random.below(60), random.below(1000));
  return buffer;
}

}  // namespace

std::string makeLeaderboardDocument(std::size_t approximateBytes) {
  Lcg random;
  nlohmann::json players = nlohmann::json::array();
  // A rough allowance for the fields around the player list.
  std::size_t estimate = 200;
  std::int64_t id = 100000;
  while (estimate < approximateBytes) {
    nlohmann::json player;
    player["id"] = id++;
    player["name"] = name(random);
    player["score"] = static_cast<std::int64_t>(random.below(5000000));
    player["ratio"] = random.below(100000) / 997.0;
    player["active"] = random.below(3) != 0;
    player["country"] = kCountries[random.below(10)];
    nlohmann::json tags = nlohmann::json::array();
    // n is drawn once, before the loop: zero to three tags, and the same tag may come twice.
    for (std::uint32_t i = 0, n = random.below(4); i < n; ++i) tags.push_back(kTags[random.below(7)]);
    player["tags"] = std::move(tags);
    player["profile"] = {{"level", random.below(99) + 1},
                         {"joined", timestamp(random)},
                         {"avatar", "https://cdn.example.test/a/" + std::to_string(random.next()) + ".png"},
                         {"premium", random.below(5) == 0},
                         {"clan", random.below(4) == 0 ? nlohmann::json(nullptr) : nlohmann::json(name(random))}};
    nlohmann::json history = nlohmann::json::array();
    // The access benchmarks read history entry 4, so there must be at least five.
    for (int i = 0; i < 5; ++i) {
      history.push_back({{"at", timestamp(random)}, {"score", random.below(5000000)}, {"duration", random.below(3600000) / 1000.0}});
    }
    player["history"] = std::move(history);
    // The player's own text plus a comma. The check comes before a player is added, so the last
    // one may carry the document past the requested size.
    estimate += player.dump().size() + 1;
    players.push_back(std::move(player));
  }
  // The braces evaluate left to right, so "count" reads the size before the list is moved out; it
  // must stay ahead of "players".
  nlohmann::json document = {{"game", "Brimvale"},
                             {"leaderboard", "com.vandoli.html5.Brimvale"},
                             {"generated", "2016-02-01T10:30:15.250+0100"},
                             {"count", players.size()},
                             {"players", std::move(players)}};
  return document.dump();
}

}  // namespace brimvale::bench
