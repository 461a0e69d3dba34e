// One player of the two-process match test: signs in, finds a match, sends a greeting, waits for
// the other player's, then either leaves the match ("leaver") or waits for the other to leave
// ("stayer"). Prints one line per step on stdout; exits 0 when every step happened.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dispatch/Dispatch.h"
#include "gamecenter/GCK.h"
#include "network/Reachability.h"

using namespace brimvale;
using gamecenter::GCK;

namespace {

class PeerDelegate : public gamecenter::GCKDelegate {
public:
  void GCKMatchStarted() override { started = true; }
  void GCKMatchRecept(const gamekit::MatchPtr&, const std::vector<std::uint8_t>& data,
                      const std::string& playerID) override {
    std::lock_guard lock(mutex);
    received = std::string(data.begin(), data.end()) + " from " + playerID;
  }
  void GCKMatchEnded() override { ended = true; }
  void GCKMatchCancel() override { cancelled = true; }

  std::atomic<bool> started{false}, ended{false}, cancelled{false};
  std::mutex mutex;
  std::string received;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  return dispatch::runMainUntil(done, std::chrono::seconds(seconds));
}

}  // namespace

int main(int argc, char** argv) {
  const bool leaver = argc > 1 && std::strcmp(argv[1], "leaver") == 0;
  gtk_init_check(nullptr, nullptr);  // the matchmaker shows its window when there is a display
  // Matches between local processes need no network; do not depend on the machine's.
  network::Reachability::setSourceForTesting([] { return std::optional<network::Flags>(network::kFlagReachable); });

  auto delegate = std::make_shared<PeerDelegate>();
  GCK::sharedInstance(delegate);
  if (!waitFor([] { return GCK::isPlayerIdentified(); }, 10)) return say("not signed in"), 2;
  say("signed in as " + GCK::localPayer().alias().value_or("?"));

  GCK::findMatchWithMinPlayers(2, 2);
  if (!waitFor([&] { return delegate->started || delegate->cancelled; }, 30) || !delegate->started)
    return say("no match"), 3;
  const auto players = GCK::getPlayerInMatch();
  say("started with " + (players && !players->empty() ? players->begin()->alias.value_or("?") : std::string("?")));

  const std::string greeting = "hello from " + GCK::localPayer().alias().value_or("?");
  GCK::sendDataToAllPlayers(std::vector<std::uint8_t>(greeting.begin(), greeting.end()),
                            gamekit::MatchSendDataMode::Reliable);
  if (!waitFor([&] { std::lock_guard lock(delegate->mutex); return !delegate->received.empty(); }, 10))
    return say("nothing received"), 4;
  {
    std::lock_guard lock(delegate->mutex);
    say("received " + delegate->received);
  }

  if (leaver) GCK::disconnectMatch();
  if (!waitFor([&] { return delegate->ended.load(); }, 10)) return say("match did not end"), 5;
  say(GCK::getMatch() ? "ended but still matched" : "ended");
  return 0;
}
