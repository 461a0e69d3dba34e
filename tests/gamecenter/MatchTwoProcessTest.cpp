// Two processes of the same user find each other through the local rendezvous, exchange data in
// both directions, and a disconnect on one side ends the match on both.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/Files.h"
#include "support/Process.h"

namespace {

namespace fs = std::filesystem;

using brimvale::testing::ChildProcess;
using brimvale::testing::readFile;

// One player: the match_peer program with its own XDG folders under `home`, its stdout in
// `home`/NAME.out, and no display: the match itself is under test here, not the matchmaker's
// window.
ChildProcess spawnPeer(const fs::path& home, const std::string& name, const std::string& role) {
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ChildProcess::Options options;
  options.argv = {MATCH_PEER_PATH, role};
  options.env = {{"XDG_RUNTIME_DIR", runtime.string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()},
                 {"BRIMVALE_PLAYER_NAME", name},
                 {"BRIMVALE_BUNDLE", BRIMVALE_SOURCE_DIR "/bundle"},
                 {"BRIMVALE_GAME_SERVICES", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  options.output = home / (name + ".out");
  return ChildProcess(options);
}

TEST(MatchBetweenProcesses, BothStartExchangeDataAndEndTogether) {
  brimvale::testing::TempDir home("gck-match");
  ChildProcess alice = spawnPeer(home.path(), "Alice", "leaver");
  ChildProcess bob = spawnPeer(home.path(), "Bob", "stayer");
  // Both get the same minute; one that outlives it is ended and fails below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const std::optional<int> aliceStatus = alice.wait(left());
  const std::optional<int> bobStatus = bob.wait(left());
  alice.stop();
  bob.stop();
  const std::string a = readFile(home.path() / "Alice.out");
  const std::string b = readFile(home.path() / "Bob.out");
  const std::string user = g_get_user_name();
  EXPECT_EQ(a, "signed in as Alice\nstarted with Bob\nreceived hello from Bob from L:" + user +
                   ":Bob\nended\n");
  EXPECT_EQ(b, "signed in as Bob\nstarted with Alice\nreceived hello from Alice from L:" + user +
                   ":Alice\nended\n");
  EXPECT_EQ(aliceStatus, 0) << a;
  EXPECT_EQ(bobStatus, 0) << b;
  // The rendezvous socket is gone once the pair has formed.
  EXPECT_FALSE(fs::exists(home.path() / "run" / "brimvale" / "match-com.vandoli.html5.Brimvale.sock"));
}

}  // namespace
