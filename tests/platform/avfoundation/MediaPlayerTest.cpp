// The GStreamer media player against clips served from a loopback server.
#include "avfoundation/MediaPlayer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "support/Console.h"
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

// An item's bytes reach only the allowed containers and decoders: MP4 with H.264 and AAC, WebM
// with VP8 or VP9 and Vorbis or Opus. Another container, or another codec inside an allowed one,
// is refused when the pipeline would pick the element for it (the console names it), so its
// decoder never runs and the item fails without a frame.
TEST_F(MediaPlayerTest, OnlyTheAllowedContainersAndCodecsArePlayed) {
  brimvale::testing::TempDir dir;
  const std::string bars = "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=30/1 ! ";
  const std::string tone = " audiotestsrc num-buffers=20 ! audioconvert ! ";
  struct Case {
    std::string file;
    std::string pipeline;
    std::string type;
    std::string refusal;  // "" when it plays
  };
  const std::vector<Case> cases = {
      {"h264-aac.mp4", bars + "x264enc speed-preset=ultrafast ! mux." + tone + "avenc_aac ! mux. mp4mux name=mux faststart=true",
       "video/mp4", ""},
      {"vp9-opus.webm", bars + "vp9enc deadline=1 ! mux." + tone + "opusenc ! mux. webmmux name=mux", "video/webm", ""},
      {"theora.ogv", bars + "theoraenc ! oggmux", "video/ogg", "media: refused oggdemux for video/ogg"},
      {"theora.mkv", bars + "theoraenc ! matroskamux", "video/x-matroska", "media: refused theoradec for video/x-theora"},
      {"tone.wav", "audiotestsrc num-buffers=20 ! wavenc", "audio/wav", "media: refused wavparse for audio/x-wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = brimvale::testing::makeClip(dir.path() / c.file, c.pipeline);
    ASSERT_FALSE(bytes.empty());
    server_.on("/" + c.file, {200, c.type, bytes, 0ms, {}, /*byteRanges=*/true});
    watcher_.log.clear();
    brimvale::testing::CapturedLog log;
    auto player = make(server_.baseURL() + "/" + c.file);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() != PlayerStatus::Unknown; }, 20s));
    const auto lines = log.lines();
    const bool refusedLine = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("media: refused ", 0) == 0;
    });
    if (c.refusal.empty()) {
      ASSERT_EQ(player->status(), PlayerStatus::ReadyToPlay) << ::testing::PrintToString(lines);
      EXPECT_EQ(player->videoTrackNaturalSizes(), (std::vector<uikit::Size>{{160, 120}}));
      EXPECT_EQ(player->audioTrackIDs().size(), 1u);
      EXPECT_FALSE(refusedLine) << ::testing::PrintToString(lines);
      player->play();
      EXPECT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s)) << "plays to its end";
      EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
    } else {
      EXPECT_EQ(player->status(), PlayerStatus::Failed);
      EXPECT_EQ(watcher_.log, std::vector<std::string>{"status 2"}) << "failed without ever being ready";
      EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.rfind(c.refusal, 0) == 0; }),
                lines.end())
          << ::testing::PrintToString(lines);
    }
    player->removeObserver(&watcher_);
  }
}

}  // namespace
}  // namespace brimvale::avfoundation
