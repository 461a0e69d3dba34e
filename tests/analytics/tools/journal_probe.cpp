// A program that uses the reporting client the way an application does, for tests that end it
// without warning:
//   analytics_journal_probe send     starts the client and runs until its launch upload is over,
//                                    then exits
//   analytics_journal_probe record   the same, then records events and a level through the
//                                    public calls, prints "recorded" once the client has taken
//                                    them, and waits to be killed
// The XDG folders and BRIMVALE_REPORT_URL come from the environment.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "analytics/Beacon.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/game/BeaconGameStats.h"
#include "dispatch/Dispatch.h"

using namespace brimvale;
using namespace std::chrono_literals;

namespace {

bool sessionStarted() { return analytics::BeaconClient::shared().session.sessionStatus() == 1; }

// Runs the main loop until every block posted so far (the client's hand-over included) has run.
bool settle() {
  bool done = false;
  dispatch::main().async([&done] { done = true; });
  return dispatch::runMainUntil([&done] { return done; }, 30s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "record") != 0 && std::strcmp(argv[1], "send") != 0)) {
    std::cerr << "usage: analytics_journal_probe record|send\n";
    return 2;
  }
  analytics::Beacon::beginWithAppKey("journal-probe-key");
  if (!dispatch::runMainUntil(sessionStarted, 30s) || !settle()) return 3;
  // The launch upload (what earlier runs left) goes first.
  auto& client = analytics::BeaconClient::shared();
  auto uploaded = [&client] { return !client.job.jobRunning() && client.env().envelopes->envelopeFiles().empty(); };
  if (!dispatch::runMainUntil(uploaded, 60s)) return 4;
  if (std::strcmp(argv[1], "send") == 0) return 0;

  analytics::Beacon::event(std::string("opened"));
  analytics::Beacon::eventLabel(std::string("tapped"), std::string("play"));
  analytics::Beacon::eventAttributes(std::string("chose"), foundation::Dictionary{{"hero", foundation::Value("knight")}});
  auto& game = analytics::BeaconGameStats::sharedInstance();
  game.startLevel(std::string("cave"));
  game.finishLevel(std::string("cave"));
  if (!settle()) return 3;
  std::cout << "recorded" << std::endl;
  for (;;) ::pause();
}
