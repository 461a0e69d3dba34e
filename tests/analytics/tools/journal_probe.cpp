// A program that uses the reporting client the way an application does, for tests that end it
// without warning:
//   analytics_journal_probe send             starts the client and runs until its launch upload
//                                            is over, then exits
//   analytics_journal_probe record [LABEL]   the same, then records events and a level through
//                                            the public calls, prints "recorded" once the client
//                                            has taken them, and waits to be killed
//   analytics_journal_probe save [LABEL]     records as above, then ends the session (the records
//                                            go to the cache file) and starts the next one (they
//                                            come back from it), prints "saved", waits
//   analytics_journal_probe envelope [LABEL] records as above, then packs them into an envelope,
//                                            prints "enveloped", waits
// With LABEL, every event name ends in "@LABEL". With BRIMVALE_JOURNAL_PROBE_ODD=1 the records
// include a game event "odd" with text that is not UTF-8, a date and a number that is not finite. The XDG folders and BRIMVALE_REPORT_URL come
// from the environment (without a report URL the program does not wait for uploads, and its
// envelopes stay). BRIMVALE_JOURNAL_PROBE_STOP=STEP[:N] kills the program (SIGKILL) the
// N-th time (default 1) the client passes the journal step STEP. BRIMVALE_JOURNAL_PROBE_BLOCK=STEP
// puts a folder in the place of the program's journal at STEP, so that every rewrite fails, and
// takes it away at the next "envelope-written" (the launch upload's envelope). With
// BRIMVALE_JOURNAL_PROBE_NETWORK_LOCKS=1 the client's locks behave as on a network file system.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "analytics/Beacon.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/game/BeaconGameStats.h"
#include "FileLayers.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"

using namespace brimvale;
using namespace std::chrono_literals;

namespace {

std::string gStopStep;
int gStopCount = 1;
int gPassed = 0;

std::string gBlockStep;
bool gBlocked = false;

void atStep(const char* step) {
  if (!gBlockStep.empty()) {
    const auto journal = analytics::BeaconClient::shared().internal.journalFilePath();
    std::error_code ec;
    if (!gBlocked && gBlockStep == step) {
      gBlocked = true;
      std::filesystem::remove(journal, ec);
      std::filesystem::create_directories(journal / "in-the-way", ec);
    } else if (gBlocked && std::string(step) == "envelope-written") {
      gBlockStep.clear();
      std::filesystem::remove_all(journal, ec);
    }
  }
  if (gStopStep != step || ++gPassed < gStopCount) return;
  ::raise(SIGKILL);
}

bool sessionStarted() { return analytics::BeaconClient::shared().session.sessionStatus() == 1; }

// Runs the main loop until every block posted so far (the client's hand-over included) has run.
bool settle() {
  bool done = false;
  dispatch::main().async([&done] { done = true; });
  return dispatch::runMainUntil([&done] { return done; }, 30s);
}

void recordAll(const std::string& suffix) {
  analytics::Beacon::event(std::string("opened" + suffix));
  analytics::Beacon::eventLabel(std::string("tapped" + suffix), std::string("play"));
  analytics::Beacon::eventAttributes(std::string("chose" + suffix), foundation::Dictionary{{"hero", foundation::Value("knight")}});
  auto& game = analytics::BeaconGameStats::sharedInstance();
  game.startLevel(std::string("cave"));
  game.finishLevel(std::string("cave"));
  const char* odd = std::getenv("BRIMVALE_JOURNAL_PROBE_ODD");
  if (!odd || std::string(odd) != "1") return;
  // Text that is not UTF-8, a date and a number that is not finite.
  analytics::BeaconClient::shared().event.gameEventAttributesDurations(
      std::string("odd" + suffix),
      foundation::Dictionary{{"bytes", foundation::Value(std::string("\xff\xfe\x80 not text"))},
                             {"when", foundation::Value(foundation::Date(std::chrono::seconds(1700000000)))},
                             {"ratio", foundation::Value(std::nan(""))}},
      0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if ((argc != 2 && argc != 3) || (mode != "record" && mode != "send" && mode != "save" && mode != "envelope")) {
    std::cerr << "usage: analytics_journal_probe record|send|save|envelope [LABEL]\n";
    return 2;
  }
  const std::string suffix = argc == 3 ? std::string("@") + argv[2] : "";
  if (const char* stop = std::getenv("BRIMVALE_JOURNAL_PROBE_STOP"); stop && *stop) {
    gStopStep = stop;
    if (auto colon = gStopStep.find(':'); colon != std::string::npos) {
      gStopCount = std::atoi(gStopStep.c_str() + colon + 1);
      gStopStep.resize(colon);
    }
  }
  if (const char* block = std::getenv("BRIMVALE_JOURNAL_PROBE_BLOCK"); block && *block) gBlockStep = block;
  if (!gStopStep.empty() || !gBlockStep.empty()) analytics::BeaconJournal::setStepHook(atStep);
  static analytics::testing::NetworkFileLayer network;
  if (const char* locks = std::getenv("BRIMVALE_JOURNAL_PROBE_NETWORK_LOCKS"); locks && std::string(locks) == "1")
    analytics::FileLayer::use(&network);

  analytics::Beacon::beginWithAppKey("journal-probe-key");
  if (!dispatch::runMainUntil(sessionStarted, 30s) || !settle()) return 3;
  // The launch upload (what earlier runs left) goes first.
  auto& client = analytics::BeaconClient::shared();
  auto uploaded = [&client] { return !client.job.jobRunning() && client.env().envelopes->envelopeFiles().empty(); };
  // Without a report URL nothing is posted: the envelopes stay.
  const char* url = std::getenv("BRIMVALE_REPORT_URL");
  const bool online = url && *url;
  if (online && !dispatch::runMainUntil(uploaded, 60s)) return 4;
  if (mode == "send") return 0;

  recordAll(suffix);
  if (!settle()) return 3;
  std::cout << "recorded" << std::endl;
  if (mode == "save") {
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.post(analytics::kBeaconWillResignActiveNotification, foundation::applicationSender());
    if (!settle()) return 3;
    center.post(analytics::kBeaconDidBecomeActiveNotification, foundation::applicationSender());
    // The new session's launch upload sends what came back; it is over before the kill.
    if (!settle() || (online && !dispatch::runMainUntil(uploaded, 60s))) return 3;
    std::cout << "saved" << std::endl;
  } else if (mode == "envelope") {
    bool made = false;
    dispatch::main().async([&client, &made] { made = client.job.generateEnvelopeFile(); });
    if (!settle() || !made) return 5;
    std::cout << "enveloped" << std::endl;
  }
  for (;;) ::pause();
}
