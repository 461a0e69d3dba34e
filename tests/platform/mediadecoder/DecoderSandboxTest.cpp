// The media decoder's sandbox: the decoder, trying as a creative's exploit would, reads none of the
// player's files and reaches no address, while the same tries from the test itself succeed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderProtocol.h"

namespace brimvale::mediadecoder {
namespace {

// What the probe said on its stdout, to its end.
std::string runProbe(const std::string& path, int port, std::string* ended) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string why;
  auto process = DecoderProcess::start(DecoderKind::Probe, {path, std::to_string(port)}, {{1, out[1]}}, &why);
  ::close(out[1]);
  EXPECT_TRUE(process) << why;
  std::string said;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(out[0]);
  if (process) *ended = process->endedHow();
  return said;
}

TEST(DecoderSandbox, ReadsNoFileOfThePlayersAndConnectsNowhere) {
  // A file of the player's own, and a listening loopback port: both reachable from outside.
  const auto home = std::filesystem::path(::getenv("HOME") ? ::getenv("HOME") : "/root");
  const auto secret = home / ("brimvale-decoder-probe-" + std::to_string(::getpid()));
  std::ofstream(secret) << "the player's own";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // The same tries from here succeed, so the probe's refusals are the sandbox's.
  ASSERT_GE(::open(secret.c_str(), O_RDONLY | O_CLOEXEC), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(client);

  std::string ended;
  const std::string said = runProbe(secret.string(), port, &ended);
  EXPECT_EQ(ended, "");
  EXPECT_NE(said.find("open: "), std::string::npos) << said;
  EXPECT_EQ(said.find("open: opened"), std::string::npos) << said;
  EXPECT_NE(said.find("connect: "), std::string::npos) << said;
  EXPECT_EQ(said.find("connect: connected"), std::string::npos) << said;
  ::close(listener);
  std::filesystem::remove(secret);
}

TEST(DecoderSandbox, TurnsAreBoundedAndPassedOnInOrder) {
  const int most = limitsFor(DecoderKind::Image).atOnce;
  std::vector<std::shared_ptr<DecoderTurn>> held;
  for (int i = 0; i < most; ++i) waitForTurn(DecoderKind::Image, [&](std::shared_ptr<DecoderTurn> turn) { held.push_back(turn); });
  ASSERT_EQ(held.size(), std::size_t(most));
  std::vector<int> order;
  waitForTurn(DecoderKind::Image, [&](std::shared_ptr<DecoderTurn>) { order.push_back(1); });
  waitForTurn(DecoderKind::Image, [&](std::shared_ptr<DecoderTurn>) { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  held.pop_back();  // one turn passes to the first in line, on the main queue
  held.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (order.size() < 2 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  held.clear();
}

}  // namespace
}  // namespace brimvale::mediadecoder
