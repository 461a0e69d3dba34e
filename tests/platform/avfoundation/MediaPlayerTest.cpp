// The GStreamer media player against clips served from a loopback server.
#include "avfoundation/MediaPlayer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Ports.h"
#include "support/media/TestClip.h"

namespace brimvale::avfoundation {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;

struct Watcher : MediaPlayerObserver {
  void playerStatusDidChange(PlayerStatus status) override { log.push_back("status " + std::to_string(int(status))); }
  void playerRateDidChange(double rate) override { log.push_back("rate " + std::to_string(int(rate))); }
  void playerItemDidPlayToEnd() override { log.push_back("ended"); }
  std::vector<std::string> log;
};

class MediaPlayerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    brimvale::testing::TempDir dir;
    clip_ = brimvale::testing::makeTestClip(dir.path() / "clip.webm", 45);  // 1.5 s
  }

  void SetUp() override {
    ASSERT_FALSE(clip_.empty());
    server_.on("/clip.webm", {200, "video/webm", clip_, 0ms, {}, /*byteRanges=*/true});
    server_.on("/whole.webm", {200, "video/webm", clip_});
    server_.on("/page.webm", {200, "text/html", "<html><body>not a video</body></html>"});
    server_.on("/missing.webm", {404, "text/plain", "no"});
  }

  std::unique_ptr<MediaPlayer> make(const std::string& url) {
    auto player = MediaPlayer::make(url);
    player->addObserver(&watcher_);
    return player;
  }
  void TearDown() override {
    // Watchers go before the players they watch.
    dispatch::runMainUntil([] { return false; }, 20ms);
  }

  static inline std::string clip_;
  LoopbackHttpServer server_;
  Watcher watcher_;
};

TEST_F(MediaPlayerTest, PlaysAServedClipToItsEndAndAgain) {
  auto player = make(server_.baseURL() + "/clip.webm");
  std::vector<double> times;
  auto token = player->addPeriodicTimeObserver(100ms, [&](double t) { times.push_back(t); });
  auto layer = player->makePlayerLayer();
  ASSERT_NE(layer, nullptr);

  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 15s));
  ASSERT_TRUE(player->duration().has_value());
  EXPECT_NEAR(*player->duration(), 1.5, 0.05);
  EXPECT_TRUE(player->playbackLikelyToKeepUp());
  EXPECT_EQ(player->videoTrackNaturalSizes(), (std::vector<uikit::Size>{{160, 120}}));
  EXPECT_TRUE(player->audioTrackIDs().empty());
  EXPECT_EQ(player->rate(), 0);

  // Exactly where asked, while paused.
  player->seekToTime(1000ms);
  EXPECT_TRUE(dispatch::runMainUntil([&] { return std::abs(player->currentTime() - 1.0) < 0.05; }, 5s))
      << player->currentTime();
  EXPECT_TRUE(times.empty());  // no time updates while paused

  player->play();
  EXPECT_EQ(player->rate(), 1);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s));
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
  ASSERT_FALSE(times.empty());
  EXPECT_GE(times.front(), 0.95);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));

  // Playing after the end starts over.
  times.clear();
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !times.empty(); }, 5s));
  EXPECT_LT(times.front(), 0.6);
  player->pause();
  EXPECT_EQ(player->rate(), 0);
  player->removeTimeObserver(token);
}

// A server without byte ranges cannot seek: the item still plays, and plays again from the start.
TEST_F(MediaPlayerTest, ASourceThatCannotSeekStillPlays) {
  auto player = make(server_.baseURL() + "/whole.webm");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 15s));
  player->seekToTime(1000ms);
  dispatch::runMainUntil([] { return false; }, 300ms);
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s));
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s));
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0", "rate 1", "ended", "rate 0"}));
  EXPECT_EQ(player->status(), PlayerStatus::ReadyToPlay);
}

// Each failure is the item's status, never a hang; a good source afterwards plays.
TEST_F(MediaPlayerTest, SourcesThatCannotPlayFailTheItem) {
  std::string closed = "http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort()) + "/clip.webm";
  const std::vector<std::string> sources = {
      "file:///etc/hostname",  // the machine's own files are not the creative's to read
      "ftp://127.0.0.1/clip.webm",
      "not an address",
      "http://",
      server_.baseURL() + "/missing.webm",
      server_.baseURL() + "/page.webm",
      closed,
  };
  for (const auto& source : sources) {
    watcher_.log.clear();
    auto player = make(source);
    EXPECT_TRUE(player->hasCurrentItem());
    EXPECT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, 20s)) << source;
    EXPECT_EQ(watcher_.log, std::vector<std::string>{"status 2"}) << source;
    player->play();  // nothing to play
    EXPECT_EQ(player->rate(), 0) << source;
    player->removeObserver(&watcher_);
  }

  watcher_.log.clear();
  auto player = make(server_.baseURL() + "/missing.webm");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, 20s));
  player->replaceCurrentItemWithURL(server_.baseURL() + "/clip.webm");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 15s));
  player->replaceCurrentItemWithURL("");
  EXPECT_FALSE(player->hasCurrentItem());
  EXPECT_FALSE(player->duration().has_value());
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 2", "status 1"}));
  player->removeObserver(&watcher_);
}

}  // namespace
}  // namespace brimvale::avfoundation
