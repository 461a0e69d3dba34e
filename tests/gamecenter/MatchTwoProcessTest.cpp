// Two processes of the same user find each other through the local rendezvous, exchange data in
// both directions, and a disconnect on one side ends the match on both.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Peer {
  pid_t pid = -1;
  fs::path output;
  int status = -1;
};

class TempFolder {
public:
  TempFolder() {
    char name[] = "/tmp/gck-match-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

Peer spawnPeer(const fs::path& home, const std::string& name, const std::string& role) {
  Peer peer;
  peer.output = home / (name + ".out");
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The environment is built before fork: the child only redirects its output and runs the peer.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["XDG_RUNTIME_DIR"] = runtime.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["BRIMVALE_PLAYER_NAME"] = name;
  env["BRIMVALE_BUNDLE"] = BRIMVALE_SOURCE_DIR "/bundle";
  env.erase("BRIMVALE_GAME_SERVICES");
  // No display: the match itself is under test here, not the matchmaker's window.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int fd = open(peer.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  peer.pid = fork();
  if (peer.pid == 0) {
    dup2(fd, STDOUT_FILENO);
    execle(MATCH_PEER_PATH, MATCH_PEER_PATH, role.c_str(), static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  close(fd);
  return peer;
}

// Waits for both peers (killing any that outlive the deadline).
void waitAll(std::vector<Peer*> peers, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (Peer* p : peers) {
    while (p->pid > 0) {
      const pid_t done = waitpid(p->pid, &p->status, WNOHANG);
      if (done == p->pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(p->pid, SIGKILL);
        waitpid(p->pid, &p->status, 0);
        p->status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MatchBetweenProcesses, BothStartExchangeDataAndEndTogether) {
  TempFolder home;
  Peer alice = spawnPeer(home.path, "Alice", "leaver");
  Peer bob = spawnPeer(home.path, "Bob", "stayer");
  waitAll({&alice, &bob}, std::chrono::seconds(60));
  const std::string a = read(alice.output);
  const std::string b = read(bob.output);
  const std::string user = g_get_user_name();
  EXPECT_EQ(a, "signed in as Alice\nstarted with Bob\nreceived hello from Bob from L:" + user +
                   ":Bob\nended\n");
  EXPECT_EQ(b, "signed in as Bob\nstarted with Alice\nreceived hello from Alice from L:" + user +
                   ":Alice\nended\n");
  EXPECT_TRUE(WIFEXITED(alice.status) && WEXITSTATUS(alice.status) == 0) << a;
  EXPECT_TRUE(WIFEXITED(bob.status) && WEXITSTATUS(bob.status) == 0) << b;
  // The rendezvous socket is gone once the pair has formed.
  EXPECT_FALSE(fs::exists(home.path / "run" / "brimvale" / "match-com.vandoli.html5.Brimvale.sock"));
}

}  // namespace
