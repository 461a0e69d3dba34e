// The GStreamer media player against clips served from a loopback server.
#include "avfoundation/MediaPlayer.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "mediadecoder/ClipTurns.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/DecoderSandbox.h"
#include "support/Console.h"
#include "support/DecoderTestConditions.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Memory.h"
#include "support/Ports.h"
#include "support/SlowSandbox.h"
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
    if (window_) gtk_widget_destroy(window_);
  }

  // The player's view, on screen (in a shown window, at its natural size): a view in no window is
  // off screen, and its player keeps no decoder once the clip is ready.
  std::unique_ptr<PlayerLayer> shownLayer(MediaPlayer& player) {
    showWindow();
    auto layer = player.makePlayerLayer();
    gtk_fixed_put(GTK_FIXED(fixed_), layer->widget(), 0, 0);
    gtk_widget_show(layer->widget());
    return layer;
  }

  // A shown window with a GtkFixed (fixed_) to place views in.
  void showWindow() {
    if (window_) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    gtk_widget_show_all(window_);
  }

  // One round of the seek-back tests (below).
  void playedToItsEndThenFromItsMiddle(const std::string& url, const brimvale::testing::CapturedLog& log);

  static inline std::string clip_;
  LoopbackHttpServer server_;
  Watcher watcher_;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
};

TEST_F(MediaPlayerTest, PlaysAServedClipToItsEndAndAgain) {
  auto player = make(server_.baseURL() + "/clip.webm");
  std::vector<double> times;
  auto token = player->addPeriodicTimeObserver(100ms, [&](double t) { times.push_back(t); });
  auto layer = shownLayer(*player);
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

  // Another item after it gets a decoder of its own and plays. (Paused this early, a busy
  // machine may leave the position at 0: the play below goes on from wherever it is.)
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s));
  watcher_.log.clear();
  player->replaceCurrentItemWithURL(server_.baseURL() + "/clip.webm");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 15s));
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s));
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
}

// A clip whose decoder would start while the decoders' sandbox is still being found waits for it
// (the main loop never waits for the trials), and plays once it is known.
TEST_F(MediaPlayerTest, AClipWhoseSandboxIsStillBeingFoundPlaysOnceItIsKnown) {
  mediadecoder::testing::findDecoderSandboxAgain();
  mediadecoder::testing::holdFinding(true);
  auto player = make(server_.baseURL() + "/clip.webm");
  auto layer = shownLayer(*player);
  const bool waited =
      dispatch::runMainUntil([&] {
        return mediadecoder::testing::waitingForDecoderSandbox() > 0 || player->status() == PlayerStatus::Failed;
      },
                             15s);
  const PlayerStatus meanwhile = player->status();
  mediadecoder::testing::holdFinding(false);
  ASSERT_TRUE(waited);
  ASSERT_EQ(meanwhile, PlayerStatus::Unknown);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 60s))
      << "status " << int(player->status());
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s));
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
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
      {"theora.ogv", bars + "theoraenc ! oggmux", "video/ogg", "media: refused video/ogg"},
      {"theora.mkv", bars + "theoraenc ! matroskamux", "video/x-matroska", "media: refused video/x-theora"},
      {"tone.wav", "audiotestsrc num-buffers=20 ! wavenc", "audio/wav", "media: refused audio/x-wav"},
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

// A clip the app precached plays from a sealed copy in memory: its file reaches no decoder.
TEST_F(MediaPlayerTest, APrecachedClipPlaysFromItsFile) {
  brimvale::testing::TempDir dir;
  const auto file = dir.path() / "precached.webm";
  // As the precaching keeps it: the player's own.
  ASSERT_TRUE(brimvale::testing::writeFile(file, clip_));
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto player = make("");
  auto layer = shownLayer(*player);
  player->replaceCurrentItemWithFile(file);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 15s));
  ASSERT_TRUE(player->duration().has_value());
  EXPECT_NEAR(*player->duration(), 1.5, 0.05);
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s));
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));

  // A file that is not there, or too large to be a clip, fails the item.
  const auto large = dir.path() / "large.webm";
  ASSERT_TRUE(brimvale::testing::writeFile(large, ""));
  std::filesystem::resize_file(large, MediaPlayer::kMaxClipBytes + 1);
  for (const auto& bad : {dir.path() / "missing.webm", large}) {
    watcher_.log.clear();
    player->replaceCurrentItemWithFile(bad);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, 10s)) << bad;
    EXPECT_EQ(watcher_.log, std::vector<std::string>{"status 2"}) << bad;
  }
  player->removeObserver(&watcher_);
}

// ---- a decoder taken over by what it decodes ----

// One row of the lying decoder's table (standins/LyingVideoDecoder.cpp): what it does, and the
// item's one line.
struct Lie {
  std::string how;
  std::string line;   // after "media: the item cannot be played: "
  bool play = false;  // played once ready: what it does is found while playing
};

std::ostream& operator<<(std::ostream& out, const Lie& lie) { return out << lie.how; }

// The player's lines, without the process's own (a decoder's first start may say how it is held).
std::vector<std::string> mediaLines(const brimvale::testing::CapturedLog& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.rfind("media: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

const std::string kMalformed = "the decoder sent something malformed";
const std::string kNoDescription = "the decoder did not describe the clip within 15 s";
const std::string kNoFirstFrame = "the decoder sent no first frame within 15 s";
const std::string kNothingWhilePlaying = "the decoder sent nothing for 15 s while the clip played";

const Lie kLies[] = {
    {"frame-beyond-box", kMalformed},  // a frame that never ends, announced larger than the box
    {"frame-bytes-not-its-size", kMalformed},
    {"frame-rows-shorter-than-its-width", kMalformed},
    {"frame-shorter-than-announced", kNoFirstFrame},
    {"negative-size", kMalformed},
    {"reason-never-ends", kMalformed},
    {"reason-cut-short", kNoDescription},
    {"endless-descriptions", kMalformed},
    {"endless-ends", kMalformed},
    {"random-bytes", kMalformed},
    {"silent-before-description", kNoDescription},
    {"silent-after-description", kNoFirstFrame},
    {"silent-while-playing", kNothingWhilePlaying, true},
    {"stamped-an-hour-ahead", kMalformed},
    {"stamped-an-hour-ahead-length-unknown", kNothingWhilePlaying, true},
    {"audio-four-billion-frames", kMalformed},
};

class LyingDecoderTest : public MediaPlayerTest, public ::testing::WithParamInterface<Lie> {
protected:
  void TearDown() override {
    mediadecoder::testing::useStandInDecoder("");
    MediaPlayerTest::TearDown();
  }

  // The growth of this process's peak memory while the real decoder plays the test clip through.
  std::optional<std::uint64_t> behavingGrowth() {
    brimvale::testing::PeakMemory peak;
    auto player = MediaPlayer::make(server_.baseURL() + "/clip.webm");
    auto layer = shownLayer(*player);
    if (!dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 20s)) return std::nullopt;
    player->play();
    if (!dispatch::runMainUntil([&] { return player->rate() == 0; }, 15s)) return std::nullopt;
    return peak.growth();
  }
};

// Whatever the decoder says or keeps back, the item fails with one line within the decoder's
// timeout (15 s after its last word, a second more while playing; the test allows 60 s under
// load), the app's peak memory stays within 100 MiB of a behaving run's, and the next clip, played
// by the real decoder, plays through.
TEST_P(LyingDecoderTest, FailsTheItemWithOneLineAndTheNextClipPlays) {
  const Lie& lie = GetParam();
  const auto behaving = behavingGrowth();
  ASSERT_TRUE(behaving) << "the behaving run did not play through, or the kernel's peak memory cannot be read";

  mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_VIDEO_DECODER, {"LIE", lie.how});
  brimvale::testing::CapturedLog log;
  brimvale::testing::PeakMemory peak;
  auto player = make(server_.baseURL() + "/clip.webm");
  auto layer = shownLayer(*player);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() != PlayerStatus::Unknown; }, 60s));
  if (lie.play && player->status() == PlayerStatus::ReadyToPlay) player->play();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, 60s));
  EXPECT_EQ(mediaLines(log), std::vector<std::string>{"media: the item cannot be played: " + lie.line});
  ASSERT_FALSE(watcher_.log.empty());
  EXPECT_EQ(watcher_.log.back(), "status 2");
  EXPECT_EQ(std::count(watcher_.log.begin(), watcher_.log.end(), "ended"), 0) << ::testing::PrintToString(watcher_.log);
  const auto growth = peak.growth();
  ASSERT_TRUE(growth);
  EXPECT_LE(*growth, *behaving + 100u * 1024 * 1024)
      << "the peak grew by " << *growth / (1024 * 1024) << " MiB, a behaving run's by " << *behaving / (1024 * 1024);

  mediadecoder::testing::useStandInDecoder("");
  watcher_.log.clear();
  player->replaceCurrentItemWithURL(server_.baseURL() + "/clip.webm");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 20s));
  player->play();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 15s));
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
  player->removeObserver(&watcher_);
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingDecoderTest, ::testing::ValuesIn(kLies), [](const auto& info) {
  std::string name = info.param.how;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// A decoder flooding the player with tiny frames while the main thread is busy costs the main
// queue one pending draw, which shows the latest frame; once it has run, frames post draws again.
TEST_F(MediaPlayerTest, AFloodOfFramesKeepsOneDrawPending) {
  mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_VIDEO_DECODER, {"LIE", "tiny-frames-flood"});
  auto player = make(server_.baseURL() + "/clip.webm");
  auto layer = shownLayer(*player);
  const bool ready = dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 60s);
  mediadecoder::testing::useStandInDecoder("");
  ASSERT_TRUE(ready);
  player->play();
  const std::uint64_t started = avfoundation::testing::framesTaken();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return avfoundation::testing::framesTaken() > started + 10; }, 60s)) << "the frames do not flow";

  // The main thread stays busy, as a window stalled elsewhere would, until many frames came.
  const std::uint64_t frames = avfoundation::testing::framesTaken();
  const std::uint64_t draws = avfoundation::testing::drawsPosted();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (avfoundation::testing::framesTaken() < frames + 500 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GE(avfoundation::testing::framesTaken(), frames + 500);
  EXPECT_LE(avfoundation::testing::drawsPosted() - draws, 1u);

  const std::uint64_t posted = avfoundation::testing::drawsPosted();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return avfoundation::testing::drawsPosted() > posted + 1; }, 20s)) << "no draw is posted after the pending one ran";
  player->removeObserver(&watcher_);
}

// A precached clip's decoder cannot change the player's file: it gets a sealed copy in memory, which
// it can neither reopen for writing, grow nor overwrite.
TEST_F(MediaPlayerTest, APrecachedClipsDecoderCannotChangeIt) {
  brimvale::testing::TempDir dir;
  const auto file = dir.path() / "precached.webm";
  // As the precaching keeps it: the player's own.
  ASSERT_TRUE(brimvale::testing::writeFile(file, clip_));
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_VIDEO_DECODER, {"LIE", "grows-its-clip"});
  brimvale::testing::CapturedLog log;
  auto player = make("");
  player->replaceCurrentItemWithFile(file);
  const bool failed = dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, 30s);
  mediadecoder::testing::useStandInDecoder("");
  ASSERT_TRUE(failed);
  EXPECT_EQ(mediaLines(log), std::vector<std::string>{"media: the item cannot be played: the clip could not be changed"});
  EXPECT_EQ(brimvale::testing::readFile(file), clip_);
  player->removeObserver(&watcher_);
}

// ---- what the bytes of an item may make the player do ----

// An H.264 stream of one picture whose sequence parameters declare `width` x `height` (multiples
// of 16): what a parser reads of the frame size. With a decoy size, a second set of parameters
// that no picture uses declares that size and comes last, where a parser takes the frame size
// from, and the picture's own set is a High profile one with scaling matrices before its size.
// The picture's data after its slice header is filler: no encoder made it, and no decoder should
// get to read it.
std::string h264Declaring(int width, int height, int decoyWidth = 0, int decoyHeight = 0) {
  struct Bits {
    std::vector<int> bits;
    void u(int count, unsigned value) {
      for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    }
    void ue(unsigned value) {
      int length = 0;
      for (unsigned v = value + 1; v > 1; v >>= 1) ++length;
      u(length, 0);
      u(length + 1, value + 1);
    }
    void se(int value) { ue(value > 0 ? 2 * value - 1 : -2 * value); }
    std::string nal(char header) {
      bits.push_back(1);
      while (bits.size() % 8) bits.push_back(0);
      std::string out = std::string("\0\0\0\1", 4) + header;
      int zeros = 0;
      for (std::size_t i = 0; i < bits.size(); i += 8) {
        unsigned byte = 0;
        for (std::size_t k = 0; k < 8; ++k) byte = byte << 1 | unsigned(bits[i + k]);
        if (zeros >= 2 && byte <= 3) {
          out += '\3';  // emulation prevention
          zeros = 0;
        }
        out += static_cast<char>(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
      }
      return out;
    }
  };
  auto sps = [](unsigned id, int width, int height, bool high) {
    Bits sps;  // baseline or high, level 6.2, frames only
    sps.u(8, high ? 100 : 66), sps.u(8, high ? 0 : 0xc0), sps.u(8, 62), sps.ue(id);
    if (high) {
      sps.ue(1), sps.ue(0), sps.ue(0), sps.u(1, 0), sps.u(1, 1);  // 4:2:0, 8 bits, scaling matrices:
      for (int list = 0; list < 8; ++list) {
        sps.u(1, list == 0 || list == 6);
        if (list == 0) sps.se(-8);  // the list ends at its first entry
        if (list == 6) {
          for (int j = 0; j < 64; ++j) sps.se(j % 2 ? 3 : -3);
        }
      }
    }
    sps.ue(0), sps.ue(2), sps.ue(1), sps.u(1, 0);
    sps.ue(unsigned(width / 16 - 1)), sps.ue(unsigned(height / 16 - 1)), sps.u(1, 1), sps.u(1, 1), sps.u(1, 0),
        sps.u(1, 0);
    return sps.nal('\x67');
  };
  const bool decoy = decoyWidth > 0;
  Bits pps;  // refers to the first set
  pps.ue(0), pps.ue(0), pps.u(1, 0), pps.u(1, 0), pps.ue(0), pps.ue(0), pps.ue(0), pps.u(1, 0), pps.u(2, 0);
  pps.se(0), pps.se(0), pps.se(0), pps.u(1, 1), pps.u(1, 0), pps.u(1, 0);
  Bits slice;  // an IDR I slice of the picture's first macroblock
  slice.ue(0), slice.ue(7), slice.ue(0), slice.u(4, 0), slice.ue(0), slice.u(1, 0), slice.u(1, 0), slice.se(0), slice.ue(1);
  for (int i = 0; i < 64; ++i) slice.u(8, 0x5a);
  return sps(0, width, height, decoy) + (decoy ? sps(1, decoyWidth, decoyHeight, false) : "") + pps.nal('\x68') +
         slice.nal('\x65');
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A clip whose stream has frames larger than an image may be fails (its decoder process refuses
// it before a decoder is configured for them, whatever its container says), and the app's peak
// memory stays where a small clip's takes it. The size judged is the one the stream gives the decoder: an MP4 sample
// entry or a WebM track that says 640 x 360 over an 8192 x 8192 stream is refused, and so is a
// stream that grows mid-way (a new sequence parameter set, a later VP8 key frame), at the change,
// and a large set of parameters that a decoy set after it hides from the parser.
// The 8192 x 8192 streams are real ones (committed: no encoder here makes one quickly); the
// 16000 x 16000 ones only declare their size.
TEST_F(MediaPlayerTest, VideoFramesLargerThanAnImageMayBeAreRefusedFromTheirStream) {
  brimvale::testing::TempDir dir;
  struct Row {
    std::string name;
    std::string bytes;
    uikit::Size size;  // of a clip that plays; 0 x 0: refused
    std::string refusal;
    bool midway = false;  // its first frames are small: it may be ready before it is refused
  };
  const std::string most = " pixels, more than the 16777216 allowed";
  const std::string h264 = brimvale::testing::gunzipFile(brimvale::testing::committedClip(/*webm=*/false));
  const std::string vp9 = brimvale::testing::gunzipFile(brimvale::testing::committedClip(/*webm=*/true));
  const std::string vp8Declaring16000 = std::string("\x50\x02\x00\x9d\x01\x2a\x80\x3e\x80\x3e", 10) + std::string(200, '\x5a');
  std::vector<brimvale::testing::ClipBuffer> vp8Growing;
  for (const auto& frame :
       brimvale::testing::pipelineBuffers("videotestsrc num-buffers=3 ! video/x-raw,width=640,height=360,framerate=30/1 ! "
                                          "vp8enc deadline=1 keyframe-max-dist=1")) {
    vp8Growing.push_back({"vp8", frame, static_cast<long long>(vp8Growing.size()) * 33ms, 33ms});
  }
  vp8Growing.push_back({"vp8", vp8Declaring16000, 99ms, 33ms});
  // Three 640 x 360 VP9 frames, then the 8192 x 8192 clip's key frame.
  std::vector<brimvale::testing::ClipBuffer> vp9Growing;
  auto vp9Frames =
      brimvale::testing::pipelineBuffers(
          "videotestsrc num-buffers=3 ! video/x-raw,width=640,height=360,framerate=30/1 ! "
          "vp9enc deadline=1 lag-in-frames=0");
  const auto vp9Larger = brimvale::testing::pipelineBuffers("appsrc name=clip caps=video/webm ! matroskademux", {{"clip", vp9}});
  if (!vp9Larger.empty()) vp9Frames.push_back(vp9Larger.front());
  for (const auto& frame : vp9Frames) {
    vp9Growing.push_back({"vp9", frame, static_cast<long long>(vp9Growing.size()) * 33ms, 33ms});
  }
  const std::vector<Row> rows = {
      {"640x360.mp4",
       brimvale::testing::makeClip(dir.path() / "small.mp4",
                                   "videotestsrc num-buffers=15 ! video/x-raw,width=640,height=360,"
                                   "framerate=30/1 ! x264enc speed-preset=ultrafast ! mp4mux faststart=true"),
       {640, 360},
       ""},
      {"8192x8192.mp4", h264, {}, "its video frames are 8192 x 8192" + most},
      {"claims-640x360.mp4", brimvale::testing::remuxClaimingSize(dir.path() / "claims.mp4", h264, false, 640, 360), {}, "its video frames are 8192 x 8192" + most},
      {"claims-640x360.webm", brimvale::testing::remuxClaimingSize(dir.path() / "claims.webm", vp9, true, 640, 360), {}, "its video frames are 8192 x 8192" + most},
      {"grows-midway.mp4", brimvale::testing::h264ClipGrowingMidway(dir.path() / "grows.mp4", h264), {}, "its video frames are 8192 x 8192" + most, true},
      {"vp9-grows-midway.webm",
       brimvale::testing::makeClip(dir.path() / "vp9-grows.webm",
                                   "appsrc name=vp9 format=time caps=video/x-vp9,width=640,height=360,framerate=30/1 ! webmmux",
                                   vp9Growing),
       {},
       "its video frames are 8192 x 8192" + most,
       true},
      {"16000x16000.mp4",
       brimvale::testing::makeClip(
           dir.path() / "declared.mp4",
           "appsrc name=h264 format=time caps=video/x-h264,stream-format=byte-stream,alignment=au,framerate=30/1 ! h264parse ! mp4mux",
           {{"h264", h264Declaring(16000, 16000), 0ms, 33ms}}),
       {},
       "its video frames are 16000 x 16000" + most},
      {"decoy-parameters.mp4",
       brimvale::testing::makeClip(
           dir.path() / "decoy.mp4",
           "appsrc name=h264 format=time caps=video/x-h264,stream-format=byte-stream,alignment=au,framerate=30/1 ! h264parse ! mp4mux",
           {{"h264", h264Declaring(8192, 8192, 640, 368), 0ms, 33ms}}),
       {},
       "its video frames are 8192 x 8192" + most},
      // VP8 has no parser: each key frame is read as it comes, whatever the container says.
      {"vp8-key-frame.webm",
       brimvale::testing::makeClip(
           dir.path() / "vp8.webm", "appsrc name=vp8 format=time caps=video/x-vp8,width=160,height=120,framerate=30/1 ! webmmux",
           {{"vp8", vp8Declaring16000, 0ms, 33ms}}),
       {},
       "its video frames are 16000 x 16000" + most},
      {"vp8-grows-midway.webm",
       brimvale::testing::makeClip(
           dir.path() / "vp8-grows.webm",
           "appsrc name=vp8 format=time caps=video/x-vp8,width=640,height=360,framerate=30/1 ! webmmux", vp8Growing),
       {},
       "its video frames are 16000 x 16000" + most,
       true},
  };
  std::optional<std::uint64_t> smallGrowth;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_GT(row.bytes.size(), 100u);
    server_.on("/" + row.name, {200, row.name.ends_with(".webm") ? "video/webm" : "video/mp4", row.bytes, 0ms, {}, /*byteRanges=*/true});
    watcher_.log.clear();
    brimvale::testing::CapturedLog log;
    brimvale::testing::PeakMemory peak;
    {
      auto player = make(server_.baseURL() + "/" + row.name);
      auto layer = shownLayer(*player);
      ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() != PlayerStatus::Unknown; }, 20s));
      if (row.refusal.empty()) {
        ASSERT_EQ(player->status(), PlayerStatus::ReadyToPlay) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(player->videoTrackNaturalSizes(), std::vector<uikit::Size>{row.size});
        player->play();
        EXPECT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s)) << "plays to its end";
        EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
      } else {
        if (row.midway && player->status() == PlayerStatus::ReadyToPlay) {
          EXPECT_EQ(player->videoTrackNaturalSizes(), (std::vector<uikit::Size>{{640, 360}}));
          player->play();
          EXPECT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, 20s));
        }
        EXPECT_EQ(player->status(), PlayerStatus::Failed);
        EXPECT_EQ(watcher_.log.back(), "status 2");
        EXPECT_EQ(std::count(watcher_.log.begin(), watcher_.log.end(), "ended"), 0) << "refused before its end";
        EXPECT_EQ(mediaLines(log), std::vector<std::string>{"media: the item cannot be played: " + row.refusal});
      }
      player->removeObserver(&watcher_);
    }
    auto growth = peak.growth();
    ASSERT_TRUE(growth) << "the kernel's peak memory cannot be read here";
    if (!smallGrowth) {
      smallGrowth = growth;
      continue;
    }
    EXPECT_LE(*growth, *smallGrowth + 50u * 1024 * 1024)
        << "the peak grew by " << *growth / (1024 * 1024) << " MiB, the small clip's by " << *smallGrowth / (1024 * 1024);
  }
}

// Clips whose headers tell another story than their decoders do (a VP9 stream coded 8192 x 8192
// whose frame headers say "render at 640 x 360", a sequence parameter set read two ways, a 4:4:4
// 10-bit clip with 16 reference frames) either play, at most at the size shown, or fail with one
// line; either way the app's own memory stays near a small clip's, and the next clip plays.
TEST_F(MediaPlayerTest, ClipsWithMisleadingHeadersCostTheAppNoMemory) {
  brimvale::testing::TempDir dir;
  const std::string vp9 = brimvale::testing::gunzipFile(brimvale::testing::committedClip(/*webm=*/true));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"renders-640x360.webm", brimvale::testing::vp9ClipRenderingAt(dir.path() / "renders.webm", vp9, 640, 360)},
      {"sps-read-two-ways.mp4", brimvale::testing::h264ClipWithSequence(
                                    dir.path() / "sps.mp4", std::string("\x67\x86\x00\x33\xf3\x40\x10\x00\x02\x00\xc4", 11))},
      {"many-references-444.mp4", brimvale::testing::gunzipFile(brimvale::testing::committedManyReferenceClip())},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    ASSERT_GT(bytes.size(), 100u);
    server_.on("/" + name, {200, name.ends_with(".webm") ? "video/webm" : "video/mp4", bytes, 0ms, {}, /*byteRanges=*/true});
    watcher_.log.clear();
    brimvale::testing::CapturedLog log;
    brimvale::testing::PeakMemory peak;
    auto player = make(server_.baseURL() + "/" + name);
    auto layer = shownLayer(*player);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() != PlayerStatus::Unknown; }, 30s));
    if (player->status() == PlayerStatus::ReadyToPlay) {
      player->play();
      EXPECT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 30s));
    }
    const bool failed = player->status() == PlayerStatus::Failed;
    EXPECT_EQ(mediaLines(log).size(), failed ? 1u : 0u) << ::testing::PrintToString(mediaLines(log));
    std::cout << name << ": " << (failed ? ::testing::PrintToString(mediaLines(log)) : "played") << "\n";
    auto growth = peak.growth();
    ASSERT_TRUE(growth) << "the kernel's peak memory cannot be read here";
    EXPECT_LE(*growth, 100u * 1024 * 1024) << "the app's peak grew by " << *growth / (1024 * 1024) << " MiB";
    // The next clip plays.
    player->replaceCurrentItemWithURL(server_.baseURL() + "/clip.webm");
    EXPECT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 15s));
    player->removeObserver(&watcher_);
  }
}

// The factories of the elements GStreamer makes while this lives, from the library's own log.
class MadeElements {
public:
  MadeElements() {
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&MadeElements::log, this, nullptr);
    gst_debug_set_threshold_for_name("GST_ELEMENT_FACTORY", GST_LEVEL_INFO);
  }
  ~MadeElements() {
    gst_debug_set_threshold_for_name("GST_ELEMENT_FACTORY", GST_LEVEL_NONE);
    gst_debug_remove_log_function_by_data(this);
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

private:
  static void log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                  GstDebugMessage* message, gpointer data) {
    if (std::strcmp(gst_debug_category_get_name(category), "GST_ELEMENT_FACTORY") != 0) return;
    const std::string text = gst_debug_message_get(message);
    const std::string lead = "creating element \"";
    if (text.rfind(lead, 0) != 0) return;
    auto* self = static_cast<MadeElements*>(data);
    std::lock_guard lock(self->mutex_);
    self->names_.push_back(text.substr(lead.size(), text.find('"', lead.size()) - lead.size()));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// An item's bytes reach no demuxer, parser or decoder in the app's own process: its decoder
// process plays the clip (a subtitled WebM with sound here), and the app makes only the elements
// that show and sound what comes back. A subtitle track is not played.
TEST_F(MediaPlayerTest, NoDemuxerOrDecoderRunsInTheApp) {
  brimvale::testing::TempDir dir;
  const std::string header =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 120\n\n[V4+ Styles]\nFormat: Name, Fontname, "
      "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, "
      "ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: "
      "Default,Sans,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  std::string hex;
  for (unsigned char c : header) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  const std::string clip = brimvale::testing::makeClip(
      dir.path() / "subtitled.webm",
      "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! mux. "
      "audiotestsrc num-buffers=20 ! audioconvert ! vorbisenc ! mux. "
      "appsrc name=ass format=time caps=application/x-ass,codec_data=(buffer)" +
          hex + " ! mux.subtitle_%u matroskamux name=mux",
      {{"ass", "0,0,Default,,0,0,0,,Hello", 0ms, 900ms}});
  ASSERT_FALSE(clip.empty());
  server_.on("/subtitled.webm", {200, "video/webm", clip, 0ms, {}, /*byteRanges=*/true});

  MadeElements made;
  brimvale::testing::CapturedLog log;
  auto player = make(server_.baseURL() + "/subtitled.webm");
  auto layer = shownLayer(*player);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() != PlayerStatus::Unknown; }, 20s));
  ASSERT_EQ(player->status(), PlayerStatus::ReadyToPlay) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(player->videoTrackNaturalSizes(), (std::vector<uikit::Size>{{160, 120}}));
  EXPECT_EQ(player->audioTrackIDs().size(), 1u);
  player->play();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 10s)) << "plays to its end";
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));

  const auto names = made.names();
  EXPECT_TRUE(hasLine(names, "appsrc") && hasLine(names, "appsink")) << ::testing::PrintToString(names);
  for (const auto& name : names) {
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    ASSERT_TRUE(factory) << name;
    const std::string klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    gst_object_unref(factory);
    for (const char* word : {"Demux", "Decoder", "Parser", "Subtitle"}) {
      EXPECT_EQ(klass.find(word), std::string::npos) << name << " (" << klass << ") was made in the app";
    }
    EXPECT_EQ(name.find("decodebin"), std::string::npos) << name << " was made in the app";
    EXPECT_EQ(name.find("playbin"), std::string::npos) << name << " was made in the app";
  }
}

// One HTTP answer for every request, written as it is: a status line of the test's choosing.
class RawHttpServer {
public:
  explicit RawHttpServer(std::string statusLine) : statusLine_(std::move(statusLine)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback socket";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char request[4096];
        (void)!recv(client, request, sizeof request, 0);
        const std::string answer = statusLine_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  ~RawHttpServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
  std::string statusLine_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A player says each kind of refusal or failure once, however often a creative loads the item
// again, and what a server says (its reason phrase) never reaches the console.
TEST_F(MediaPlayerTest, MediaLinesAreSaidOncePerPlayerAndKindAndEscaped) {
  brimvale::testing::TempDir dir;
  const std::string ogg = brimvale::testing::makeClip(
      dir.path() / "theora.ogv", "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120 ! theoraenc ! oggmux");
  ASSERT_FALSE(ogg.empty());
  server_.on("/theora.ogv", {200, "video/ogg", ogg, 0ms, {}, /*byteRanges=*/true});
  RawHttpServer rude("HTTP/1.1 403 Go\x1b[2J\x07 away\x1b]0;owned\x07");

  brimvale::testing::CapturedLog log;
  auto player = make("");
  const std::vector<std::string> sources = {
      server_.baseURL() + "/theora.ogv",
      rude.url("/a.mp4"),
      server_.baseURL() + "/missing.webm",
  };
  for (int round = 0; round < 4; ++round) {
    for (const auto& source : sources) {
      watcher_.log.clear();
      player->replaceCurrentItemWithURL(source);
      ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, 20s)) << source;
    }
  }
  for (const auto& line : log.lines()) {
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << line;
  }
  const auto lines = mediaLines(log);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("video/ogg") != std::string::npos; }), 1)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(hasLine(lines, "media: the item cannot be played: the server answered 403")) << ::testing::PrintToString(lines);
  // The refused container, the server's refusal and the missing file: three kinds, said once each.
  EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  player->removeObserver(&watcher_);
}

}  // namespace
}  // namespace brimvale::avfoundation

namespace brimvale::avfoundation {
namespace {

// The clip memory files the app holds now, and their bytes.
struct ClipFiles {
  int count = 0;
  std::int64_t bytes = 0;
};
ClipFiles clipFilesHeld() {
  ClipFiles held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (!std::filesystem::read_symlink(entry.path(), error).string().starts_with("/memfd:brimvale-clip")) continue;
    struct stat facts {};
    if (::stat(entry.path().c_str(), &facts) != 0) continue;
    ++held.count;
    held.bytes += facts.st_size;
  }
  return held;
}

// The app's memory: what it has resident, and the clips it holds in memory files.
std::int64_t appBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::int64_t resident = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) resident = std::stoll(line.substr(6)) * 1024;
  }
  return resident + clipFilesHeld().bytes;
}

// A clip whose decoder waits for the sandbox to be found keeps its bytes only while its player
// lives: a player gone lets them go at once, not when the sandbox is known.
TEST_F(MediaPlayerTest, AClipWaitingForTheSandboxKeepsNoBytesOnceItsPlayerIsGone) {
  mediadecoder::testing::findDecoderSandboxAgain();
  mediadecoder::testing::holdFinding(true);
  const int before = clipFilesHeld().count;
  auto player = make(server_.baseURL() + "/clip.webm");
  auto layer = shownLayer(*player);
  const bool waited = dispatch::runMainUntil([&] { return mediadecoder::testing::waitingForDecoderSandbox() > 0; }, 15s);
  const int waiting = clipFilesHeld().count;
  layer.reset();
  player->removeObserver(&watcher_);
  player.reset();
  const int after = clipFilesHeld().count;
  mediadecoder::testing::holdFinding(false);
  EXPECT_TRUE(dispatch::runMainUntil([] { return mediadecoder::decoderSandboxIfKnown() != nullptr; }, 60s));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waiting, before + 1);
  EXPECT_EQ(after, before);
}

// The machine's available memory, in bytes.
std::int64_t memAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return -1;
}

// Two clips loaded and left paused or ended give their decoders back: a third, shown and played,
// gets one and plays to its end with its sound; then the first plays on from where it was, with
// nothing new told to its watchers but the play.
TEST_F(MediaPlayerTest, PausedAndEndedClipsGiveTheirDecodersBackToAPlayedOne) {
  brimvale::testing::TempDir dir;
  const std::string withSound = brimvale::testing::makeClip(
      dir.path() / "sound.webm",
      "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! mux. "
      "audiotestsrc num-buffers=40 samplesperbuffer=1200 ! audioconvert ! vorbisenc ! mux. webmmux name=mux");
  ASSERT_FALSE(withSound.empty());
  server_.on("/sound.webm", {200, "video/webm", withSound, 0ms, {}, /*byteRanges=*/true});
  Watcher paused, ended, played;
  auto first = MediaPlayer::make(server_.baseURL() + "/clip.webm");
  auto second = MediaPlayer::make(server_.baseURL() + "/clip.webm");
  first->addObserver(&paused);
  second->addObserver(&ended);
  auto firstLayer = shownLayer(*first);
  auto secondLayer = shownLayer(*second);
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] { return first->status() == PlayerStatus::ReadyToPlay && second->status() == PlayerStatus::ReadyToPlay; }, 30s));
  first->seekToTime(1000ms);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return std::abs(first->currentTime() - 1.0) < 0.05; }, 10s));
  second->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return second->rate() == 0; }, 20s));

  // The third waits until they have given theirs back.
  auto third = MediaPlayer::make(server_.baseURL() + "/sound.webm");
  third->addObserver(&played);
  auto thirdLayer = shownLayer(*third);
  third->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return third->status() != PlayerStatus::Unknown; },
                                     MediaPlayer::kGiveBackGrace + 20s));
  ASSERT_EQ(third->status(), PlayerStatus::ReadyToPlay);
  EXPECT_EQ(third->audioTrackIDs().size(), 1u);
  // The end comes once both the picture and the sound have reached the app's sinks.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return third->rate() == 0; }, 30s));
  EXPECT_EQ(played.log, (std::vector<std::string>{"rate 1", "status 1", "ended", "rate 0"}));

  // The first goes on from where it was paused, as if it had kept its decoder.
  EXPECT_NEAR(first->currentTime(), 1.0, 0.05);
  std::vector<double> times;
  auto token = first->addPeriodicTimeObserver(50ms, [&](double t) { times.push_back(t); });
  first->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return first->rate() == 0; }, 30s));
  first->removeTimeObserver(token);
  ASSERT_FALSE(times.empty());
  EXPECT_GE(times.front(), 0.95);
  EXPECT_EQ(paused.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
  EXPECT_EQ(ended.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
  first->removeObserver(&paused);
  second->removeObserver(&ended);
  third->removeObserver(&played);
}

// A clip whose view is off screen (in a hidden view, or covered by a view presented over it) gives
// its decoder back while it plays, and goes on where it was once it is on screen again. Its view
// hidden on its own (a creative hiding the picture) keeps it playing.
TEST_F(MediaPlayerTest, AClipOffScreenGivesItsDecoderBackAndGoesOnWhenShown) {
  brimvale::testing::TempDir dir;
  const std::string clip = brimvale::testing::makeTestClip(dir.path() / "long.webm", 600);  // 20 s
  server_.on("/long.webm", {200, "video/webm", clip, 0ms, {}, /*byteRanges=*/true});
  struct Way {
    const char* name;
    std::function<void(bool off)> take;
  };
  GtkWidget* holder = nullptr;
  std::unique_ptr<PlayerLayer> cover;
  std::unique_ptr<ScreenCover> covering;
  const std::vector<Way> ways = {
      {"its view's parent hidden", [&](bool off) { off ? gtk_widget_hide(holder) : gtk_widget_show(holder); }},
      {"covered", [&](bool off) {
         if (!off) return covering.reset();
         cover = std::make_unique<PlayerLayer>();
         gtk_fixed_put(GTK_FIXED(fixed_), cover->widget(), 0, 0);
         gtk_widget_show(cover->widget());
         covering = std::make_unique<ScreenCover>(*cover);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Watcher watcher;
    auto player = MediaPlayer::make(server_.baseURL() + "/long.webm");
    player->addObserver(&watcher);
    showWindow();
    holder = gtk_fixed_new();
    gtk_fixed_put(GTK_FIXED(fixed_), holder, 0, 0);
    auto layer = player->makePlayerLayer();
    gtk_fixed_put(GTK_FIXED(holder), layer->widget(), 0, 0);
    gtk_widget_show_all(holder);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 20s));
    player->play();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return player->currentTime() > 0.5; }, 20s));
    // Hidden on its own, past the grace: it plays on with its decoder.
    gtk_widget_hide(layer->widget());
    dispatch::runMainUntil([] { return false; }, MediaPlayer::kGiveBackGrace + 1s);
    const double hiddenAt = player->currentTime();
    EXPECT_TRUE(dispatch::runMainUntil([&] { return player->currentTime() > hiddenAt + 0.5; }, 20s)) << "a hidden picture plays on";
    gtk_widget_show(layer->widget());

    way.take(/*off=*/true);
    // Once given back, its turn is free: clips that need one take them at once.
    auto other = MediaPlayer::make(server_.baseURL() + "/clip.webm");
    auto otherTwo = MediaPlayer::make(server_.baseURL() + "/clip.webm");
    ASSERT_TRUE(dispatch::runMainUntil([&] {
      return other->status() == PlayerStatus::ReadyToPlay && otherTwo->status() == PlayerStatus::ReadyToPlay;
    },
                                       MediaPlayer::kGiveBackGrace + 30s));
    const double at = player->currentTime();
    EXPECT_GT(at, 0.5);
    dispatch::runMainUntil([] { return false; }, 500ms);
    EXPECT_EQ(player->currentTime(), at) << "no time passes without a decoder";
    EXPECT_EQ(player->rate(), 1) << "still playing, as the page sees it";
    other.reset();
    otherTwo.reset();
    way.take(/*off=*/false);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return player->currentTime() > at + 0.3; }, 30s));
    EXPECT_EQ(watcher.log, (std::vector<std::string>{"status 1", "rate 1"})) << "nothing new told";
    player->removeObserver(&watcher);
    player.reset();
    layer.reset();
    gtk_widget_destroy(holder);
    cover.reset();
  }
}

// The app's clip turns, as the players ask them.
mediadecoder::ClipTurns& clipTurns() { return mediadecoder::ClipTurns::shared(MediaPlayer::kMaxClipBytes); }

// A player given a new clip every second, played on screen, while two others hold both decoders:
// each replaced item's wait and fetch end, the app holds the bytes of one waiting clip at most, and
// the last wait, watched, fails the item after its time-out with one line.
TEST_F(MediaPlayerTest, ReplacedWaitsEndAndHoldNothing) {
  brimvale::testing::TempDir dir;
  const std::string longClip = brimvale::testing::makeTestClip(dir.path() / "long.webm", 1500);  // 50 s
  ASSERT_FALSE(longClip.empty());
  server_.on("/long.webm", {200, "video/webm", longClip, 0ms, {}, /*byteRanges=*/true});
  const std::string big(48u << 20, 'x');
  server_.on("/big.webm", {200, "video/webm", big});
  auto holderOne = MediaPlayer::make(server_.baseURL() + "/long.webm");
  auto holderTwo = MediaPlayer::make(server_.baseURL() + "/long.webm");
  holderOne->play();
  holderTwo->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return holderOne->currentTime() > 0 && holderTwo->currentTime() > 0; }, 30s));
  EXPECT_EQ(clipFilesHeld().count, 2);

  brimvale::testing::CapturedLog log;
  const std::int64_t availableBefore = memAvailable(), appBefore = appBytes();
  ASSERT_GT(availableBefore, 0);
  std::int64_t leastAvailable = availableBefore, mostApp = appBefore;
  const std::int64_t filesBefore = clipFilesHeld().bytes;
  std::int64_t mostFiles = filesBefore;
  auto player = make("");
  for (int i = 0; i < 10; ++i) {
    player->replaceCurrentItemWithURL(server_.baseURL() + "/big.webm?i=" + std::to_string(i));
    player->play();
    dispatch::runMainUntil([] { return false; }, 1s);
    EXPECT_EQ(clipTurns().waiting(), 1u) << "one wait per player";
    EXPECT_EQ(player->status(), PlayerStatus::Unknown);
    EXPECT_LE(clipFilesHeld().count, 3);
    leastAvailable = std::min(leastAvailable, memAvailable());
    mostApp = std::max(mostApp, appBytes());
    mostFiles = std::max(mostFiles, std::int64_t(clipFilesHeld().bytes));
  }
  // Ten waiting clips of 48 MiB would be 480 MiB; one is fetched ahead of its turn. The clips' bytes
  // the app holds are judged. The process's resident growth is told, not judged: the test's own
  // server runs in it and copies each 48 MiB answer it sends, and on a loaded machine (or under the
  // address sanitizer, whose quarantine keeps what is freed) several answers are still on their way
  // to a fetch the player already dropped. The machine's available memory moves with whatever else
  // runs on it, so it is told too.
  EXPECT_LE(mostFiles - filesBefore, std::int64_t{48} << 20)
      << "the app held " << (mostFiles - filesBefore) / (1 << 20) << " MiB of clips beside the two playing";
  std::cout << "app grew by " << (mostApp - appBefore) / (1 << 20) << " MiB; the machine's available memory fell by "
            << (availableBefore - leastAvailable) / (1 << 20) << " MiB at most\n";

  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed; }, MediaPlayer::kDecoderTimeout + 20s));
  EXPECT_EQ(mediaLines(log), std::vector<std::string>{"media: the item cannot be played: no media decoder was free within " +
                                                      std::to_string(MediaPlayer::kDecoderTimeout.count()) + " s"});
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"rate 1", "rate 0", "status 2"}));
  EXPECT_EQ(clipTurns().waiting(), 0u);
  EXPECT_EQ(clipFilesHeld().count, 2) << "the failed item's bytes are gone";
  EXPECT_EQ(holderOne->rate(), 1);
  EXPECT_EQ(holderTwo->rate(), 1);

  // A player that goes ends its wait.
  player->replaceCurrentItemWithURL(server_.baseURL() + "/big.webm?i=last");
  EXPECT_EQ(clipTurns().waiting(), 1u);
  player->removeObserver(&watcher_);
  player.reset();
  EXPECT_EQ(clipTurns().waiting(), 0u);
}

// A player whose view is in no shown window (a preloaded ad's), asked to play as a creative does
// on load: not watched.
std::unique_ptr<PlayerLayer> unseenLayer(MediaPlayer& player) {
  auto layer = player.makePlayerLayer();
  player.play();
  return layer;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Three clips loaded unseen behind two clips watched for 20 s (longer than a watched wait may
// last): none fails or is told anything, and each gets a decoder when one comes back.
TEST_F(MediaPlayerTest, UnseenLoadsWaitQuietlyBehindWatchedClipsAndGetDecodersAsTheyComeBack) {
  brimvale::testing::TempDir dir;
  const std::string longClip = brimvale::testing::makeTestClip(dir.path() / "long.webm", 900);  // 30 s
  ASSERT_FALSE(longClip.empty());
  server_.on("/long.webm", {200, "video/webm", longClip, 0ms, {}, /*byteRanges=*/true});
  brimvale::testing::CapturedLog log;
  auto one = MediaPlayer::make(server_.baseURL() + "/long.webm");
  auto two = MediaPlayer::make(server_.baseURL() + "/long.webm");
  auto oneLayer = shownLayer(*one);
  auto twoLayer = shownLayer(*two);
  one->play();
  two->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return one->currentTime() > 0 && two->currentTime() > 0; }, 30s));

  std::vector<std::unique_ptr<MediaPlayer>> unseen;
  std::vector<std::unique_ptr<PlayerLayer>> layers;
  std::vector<Watcher> watchers(3);
  for (int i = 0; i < 3; ++i) {
    unseen.push_back(MediaPlayer::make(server_.baseURL() + "/clip.webm?unseen=" + std::to_string(i)));
    unseen.back()->addObserver(&watchers[i]);
    layers.push_back(unseenLayer(*unseen.back()));
  }
  dispatch::runMainUntil([] { return false; }, 20s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(unseen[i]->status(), PlayerStatus::Unknown) << i;
    EXPECT_EQ(watchers[i].log, std::vector<std::string>{"rate 1"}) << i;
  }
  EXPECT_TRUE(mediaLines(log).empty()) << ::testing::PrintToString(mediaLines(log));
  EXPECT_EQ(clipTurns().waiting(), 3u);
  EXPECT_EQ(one->rate(), 1);
  EXPECT_EQ(two->rate(), 1);

  // The watched clips pause: their decoders come back after the grace, and each unseen clip,
  // once ready and still unseen, gives its own back in turn.
  const auto paused = std::chrono::steady_clock::now();
  one->pause();
  two->pause();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dispatch::runMainUntil([&] { return unseen[i]->status() != PlayerStatus::Unknown; }, 60s)) << i;
    EXPECT_EQ(unseen[i]->status(), PlayerStatus::ReadyToPlay) << i;
    std::cout << "unseen clip " << i << " ready " << secondsSince(paused) << " s after the watched ones paused\n";
  }
  EXPECT_TRUE(mediaLines(log).empty()) << ::testing::PrintToString(mediaLines(log));
  for (int i = 0; i < 3; ++i) unseen[i]->removeObserver(&watchers[i]);
}

// An HTTP server that answers every request with a header and then one byte every `every`, for as
// long as the client stays.
class DripHttpServer {
public:
  explicit DripHttpServer(std::chrono::milliseconds every) : every_(every) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback socket";
    }
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        ++connections_;
        drips_.emplace_back([this, client] { drip(client); });
      }
    });
  }
  ~DripHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& thread : drips_) thread.join();
    close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

private:
  void drip(int client) {
    char request[4096];
    (void)!recv(client, request, sizeof request, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/webm\r\nContent-Length: 1000000\r\n\r\n";
    bool open = send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    std::unique_lock lock(mutex_);
    while (open && !changed_.wait_for(lock, every_, [this] { return stopping_; })) open = send(client, "x", 1, MSG_NOSIGNAL) > 0;
    close(client);
  }

  std::chrono::milliseconds every_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int connections_ = 0;
  std::thread accepter_;
  std::vector<std::thread> drips_;
};

// Two unseen clips whose host sends one byte every 14 s (never silent long enough to fail) hold no
// decoder while they fetch: a third clip, shown and played, gets one at once and plays to its end.
TEST_F(MediaPlayerTest, AWatchedClipPlaysBesideUnseenClipsFetchingSlowly) {
  DripHttpServer slow(14s);
  brimvale::testing::CapturedLog log;
  auto first = MediaPlayer::make(slow.url("/first.webm"));
  auto second = MediaPlayer::make(slow.url("/second.webm"));
  auto firstLayer = unseenLayer(*first);
  auto secondLayer = unseenLayer(*second);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return slow.connections() == 2; }, 20s));
  EXPECT_EQ(clipTurns().holders(), 0);

  Watcher watcher;
  auto shown = MediaPlayer::make(server_.baseURL() + "/clip.webm");
  shown->addObserver(&watcher);
  auto layer = shownLayer(*shown);
  const auto asked = std::chrono::steady_clock::now();
  shown->play();
  // A bound only a wait behind the slow clips reaches: a watched wait fails after 15 s.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return shown->status() != PlayerStatus::Unknown; }, MediaPlayer::kDecoderTimeout + 5s));
  EXPECT_EQ(shown->status(), PlayerStatus::ReadyToPlay) << ::testing::PrintToString(mediaLines(log));
  std::cout << "the watched clip was ready " << secondsSince(asked) << " s after it was asked to play\n";
  ASSERT_TRUE(dispatch::runMainUntil([&] { return shown->rate() == 0; }, 30s));
  EXPECT_EQ(watcher.log, (std::vector<std::string>{"rate 1", "status 1", "ended", "rate 0"}));
  EXPECT_EQ(first->status(), PlayerStatus::Unknown);
  EXPECT_EQ(second->status(), PlayerStatus::Unknown);
  EXPECT_TRUE(mediaLines(log).empty()) << ::testing::PrintToString(mediaLines(log));
  shown->removeObserver(&watcher);
}

// A clip loaded unseen gives its decoder back once ready and keeps its bytes: shown and played
// later, it plays to its end from the one fetch.
TEST_F(MediaPlayerTest, APreloadedClipGivenBackIsFetchedOnce) {
  brimvale::testing::CapturedLog log;
  auto player = make(server_.baseURL() + "/clip.webm?preloaded");
  auto layer = player->makePlayerLayer();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 20s));
  ASSERT_TRUE(dispatch::runMainUntil([&] { return clipTurns().holders() == 0; }, MediaPlayer::kGiveBackGrace + 10s));
  EXPECT_EQ(clipFilesHeld().count, 1) << "its bytes are kept";
  showWindow();
  gtk_fixed_put(GTK_FIXED(fixed_), layer->widget(), 0, 0);
  gtk_widget_show(layer->widget());
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 30s));
  EXPECT_EQ(watcher_.log, (std::vector<std::string>{"status 1", "rate 1", "ended", "rate 0"}));
  EXPECT_TRUE(mediaLines(log).empty()) << ::testing::PrintToString(mediaLines(log));
  const auto requests = server_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/clip.webm?preloaded"; }), 1);
  player->removeObserver(&watcher_);
}

// One round of the seek-back tests: a new player of `url` played near its end (a seek ahead), then
// sought back to the middle (a fresh decoder takes over from there) and played to its end again.
// The decoder that ended for the seek must not end the one that took its place: "ended" comes
// both times, and nothing fails.
void MediaPlayerTest::playedToItsEndThenFromItsMiddle(const std::string& url, const brimvale::testing::CapturedLog& log) {
  Watcher watcher;
  auto player = MediaPlayer::make(url);
  player->addObserver(&watcher);
  auto layer = shownLayer(*player);
  auto ends = [&] { return std::count(watcher.log.begin(), watcher.log.end(), "ended"); };
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 20s));
  player->seekToTime(3500ms);
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return ends() == 1 || player->status() == PlayerStatus::Failed; }, 20s));
  player->seekToTime(2000ms);
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return ends() == 2 || player->status() == PlayerStatus::Failed; }, 20s))
      << player->currentTime();
  EXPECT_EQ(player->status(), PlayerStatus::ReadyToPlay) << ::testing::PrintToString(mediaLines(log));
  player->removeObserver(&watcher);
}

// Round after round on decoders started for the clip (none started ahead).
TEST_F(MediaPlayerTest, AClipSoughtBackToTheMiddleEndsEveryTime) {
  brimvale::testing::TempDir dir;
  const std::string clip = brimvale::testing::makeTestClip(dir.path() / "four.webm", 120);  // 4 s
  ASSERT_FALSE(clip.empty());
  server_.on("/four.webm", {200, "video/webm", clip, 0ms, {}, /*byteRanges=*/true});
  mediadecoder::testing::useVideoSpares(false);
  struct SparesAgain {
    ~SparesAgain() { mediadecoder::testing::useVideoSpares(true); }
  } sparesAgain;
  const std::uint64_t usedBefore = mediadecoder::testing::videoSparesUsed();
  brimvale::testing::CapturedLog log;
  for (int round = 0; round < 10 && !HasFatalFailure(); ++round) {
    SCOPED_TRACE(round);
    playedToItsEndThenFromItsMiddle(server_.baseURL() + "/four.webm", log);
  }
  EXPECT_EQ(mediadecoder::testing::videoSparesUsed(), usedBefore);
  EXPECT_TRUE(mediaLines(log).empty()) << ::testing::PrintToString(mediaLines(log));
}

// A video-only clip whose frames last 16 s each (longer than the decoder may stay silent): its
// decoder has sent what the app's source holds and waits for room while the first frame shows. It
// owes nothing until that has been played, so the clip plays on past the limit.
TEST_F(MediaPlayerTest, AVideoOnlyClipHoldingOneFrameLongerThanTheLimitPlaysOn) {
  brimvale::testing::TempDir dir;
  const std::string slow = brimvale::testing::makeClip(
      dir.path() / "slow.webm", "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=1/16 ! vp8enc ! webmmux");
  ASSERT_FALSE(slow.empty());
  server_.on("/slow.webm", {200, "video/webm", slow, 0ms, {}, /*byteRanges=*/true});
  brimvale::testing::CapturedLog log;
  auto player = make(server_.baseURL() + "/slow.webm");
  auto layer = shownLayer(*player);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 20s));
  player->play();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return player->currentTime() > 17 || player->status() == PlayerStatus::Failed; },
                                     MediaPlayer::kDecoderTimeout + 20s));
  EXPECT_EQ(player->status(), PlayerStatus::ReadyToPlay) << ::testing::PrintToString(mediaLines(log));
  EXPECT_GT(player->currentTime(), 17);
  EXPECT_TRUE(mediaLines(log).empty()) << ::testing::PrintToString(mediaLines(log));
  player->removeObserver(&watcher_);
}

// A decoder's CPU time counts one play-through: a clip its creative loops (seeking back to the
// start at its end, in the same decoder otherwise) plays on under a limit that the loops' frames
// together would pass: one play-through of a third of as many frames passes a third of the limit.
// The limit is well above one loop's decoder start and frames, as a loaded machine spends them.
TEST_F(MediaPlayerTest, ALoopedClipsCpuTimeCountsOnePlayThrough) {
  brimvale::testing::TempDir dir;
  constexpr int kLoops = 12, kLoopFrames = 40;
  constexpr auto kLimit = 3s;
  const std::string heavy = " ! video/x-raw,width=1280,height=720,framerate=30/1 ! vp8enc deadline=1 ! webmmux";
  const std::string once = brimvale::testing::makeClip(dir.path() / "once.webm",
                                                       "videotestsrc pattern=snow num-buffers=" + std::to_string(kLoopFrames) + heavy);
  const std::string third = brimvale::testing::makeClip(
      dir.path() / "third.webm", "videotestsrc pattern=snow num-buffers=" + std::to_string(kLoops * kLoopFrames / 3) + heavy);
  ASSERT_FALSE(once.empty());
  ASSERT_FALSE(third.empty());
  server_.on("/once.webm", {200, "video/webm", once, 0ms, {}, /*byteRanges=*/true});
  server_.on("/third.webm", {200, "video/webm", third, 0ms, {}, /*byteRanges=*/true});
  struct LimitAgain {
    ~LimitAgain() { mediadecoder::testing::useCpuLimit(mediadecoder::DecoderKind::Video, 0s); }
  } limitAgain;
  brimvale::testing::CapturedLog log;
  {
    // The control: the frames of a third of the loops in one play-through pass a third of the limit
    // (on a loaded machine the limit may bite before the first frame: it bites all the same).
    mediadecoder::testing::useCpuLimit(mediadecoder::DecoderKind::Video, kLimit / 3);
    auto player = make(server_.baseURL() + "/third.webm");
    auto layer = shownLayer(*player);
    player->play();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::Failed || player->rate() == 0; }, 120s));
    EXPECT_EQ(player->status(), PlayerStatus::Failed) << "the limit bites one long play-through";
    EXPECT_EQ(mediaLines(log), std::vector<std::string>{"media: the item cannot be played: the decoder stopped: it used up its CPU time"});
    player->removeObserver(&watcher_);
  }
  watcher_.log.clear();
  brimvale::testing::CapturedLog loopLog;
  {
    mediadecoder::testing::useCpuLimit(mediadecoder::DecoderKind::Video, kLimit);
    auto player = make(server_.baseURL() + "/once.webm");
    auto layer = shownLayer(*player);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 60s));
    for (int loop = 0; loop < kLoops; ++loop) {
      SCOPED_TRACE(loop);
      // As a looping creative does on "ended": back to the start, and play.
      player->seekToTime(0ns);
      player->play();
      ASSERT_TRUE(dispatch::runMainUntil([&] { return player->rate() == 0; }, 30s));
      ASSERT_EQ(player->status(), PlayerStatus::ReadyToPlay) << ::testing::PrintToString(mediaLines(loopLog));
    }
    EXPECT_EQ(std::count(watcher_.log.begin(), watcher_.log.end(), "ended"), kLoops);
    EXPECT_TRUE(mediaLines(loopLog).empty()) << ::testing::PrintToString(mediaLines(loopLog));
    player->removeObserver(&watcher_);
  }
}

// The same rounds, each on the decoder started ahead.
TEST_F(MediaPlayerTest, ClipsOnSpareDecodersSoughtBackToTheMiddleEndEveryTime) {
  brimvale::testing::TempDir dir;
  const std::string clip = brimvale::testing::makeTestClip(dir.path() / "four.webm", 120);  // 4 s
  ASSERT_FALSE(clip.empty());
  server_.on("/four.webm", {200, "video/webm", clip, 0ms, {}, /*byteRanges=*/true});
  brimvale::testing::CapturedLog log;
  const std::uint64_t usedBefore = mediadecoder::testing::videoSparesUsed();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(mediadecoder::testing::readyVideoSpare(30s), 0) << "no spare decoder got ready";
    playedToItsEndThenFromItsMiddle(server_.baseURL() + "/four.webm", log);
  }
  EXPECT_GE(mediadecoder::testing::videoSparesUsed() - usedBefore, std::uint64_t(kRounds));
  EXPECT_TRUE(mediaLines(log).empty()) << ::testing::PrintToString(mediaLines(log));
}

// A spare decoder that died before its clip came is never handed one: the clip starts a fresh
// decoder and plays, and a new spare takes the next clip. A spare that took a clip is that clip's
// decoder until the clip ends with it, and is never the ready spare again.
TEST_F(MediaPlayerTest, ADeadSpareIsReplacedAndAUsedOneIsNeverUsedAgain) {
  const pid_t dead = mediadecoder::testing::readyVideoSpare(30s);
  ASSERT_NE(dead, 0);
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  // Dead once every process of its sandbox has gone (left for the pool to reap).
  siginfo_t info{};
  while (::waitid(P_PID, id_t(dead), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const std::uint64_t used = mediadecoder::testing::videoSparesUsed();
  auto playToEnd = [&] {
    Watcher watcher;
    auto player = MediaPlayer::make(server_.baseURL() + "/clip.webm");
    player->addObserver(&watcher);
    auto layer = shownLayer(*player);
    player->play();
    EXPECT_TRUE(dispatch::runMainUntil([&] { return !watcher.log.empty() && watcher.log.back() == "rate 0"; }, 20s));
    EXPECT_EQ(watcher.log, (std::vector<std::string>{"rate 1", "status 1", "ended", "rate 0"}));
    player->removeObserver(&watcher);
  };
  playToEnd();
  EXPECT_EQ(mediadecoder::testing::videoSparesUsed(), used) << "the dead spare was handed a clip";

  std::vector<pid_t> spares = {dead};
  for (int clip = 0; clip < 2; ++clip) {
    SCOPED_TRACE(clip);
    const pid_t spare = mediadecoder::testing::readyVideoSpare(30s);
    ASSERT_NE(spare, 0);
    EXPECT_EQ(std::count(spares.begin(), spares.end(), spare), 0) << "a spare came back";
    spares.push_back(spare);
    {
      auto player = make(server_.baseURL() + "/clip.webm");
      auto layer = shownLayer(*player);
      ASSERT_TRUE(dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 20s));
      EXPECT_EQ(mediadecoder::testing::videoSparesUsed(), used + clip + 1);
      EXPECT_EQ(::kill(spare, 0), 0) << "the spare is the clip's decoder while the clip holds it";
      const pid_t next = mediadecoder::testing::readyVideoSpare(30s);
      EXPECT_NE(next, spare);
      EXPECT_NE(next, 0);
      player->removeObserver(&watcher_);
    }
    // The clip's end is its decoder's: the process goes (reaped off the thread that dropped it), not
    // kept for another clip.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::kill(spare, 0) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
    EXPECT_NE(::kill(spare, 0), 0);
  }
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(pid_t(std::stoi(name)));
  }
  return children;
}

// A clip closed on the main thread while its decoder's sandbox is slow to go (a process of its pid
// namespace is held for seconds after its end) leaves the main loop answering as before: the
// decoders' reaper waits for the sandbox, not the player.
TEST_F(MediaPlayerTest, ClosingAClipNeverMakesTheMainLoopWaitForItsDecodersSandboxToGo) {
  if (::getuid() != 0) GTEST_SKIP() << "entering a sandbox's pid namespace needs root";
  if (mediadecoder::decoderSandbox().way != mediadecoder::SandboxWay::Namespaces) GTEST_SKIP() << "the decoders have no pid namespace here";
  mediadecoder::testing::useVideoSpares(false);
  mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_VIDEO_DECODER, {"LIE", "silent-before-description"});
  const auto before = childrenOf(::getpid());
  auto player = make(server_.baseURL() + "/clip.webm");
  auto layer = shownLayer(*player);
  // Its sandbox: a new child of this process's with the stand-in running below it.
  pid_t sandbox = 0;
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        for (const pid_t child : childrenOf(::getpid())) {
          if (std::find(before.begin(), before.end(), child) == before.end() && !childrenOf(child).empty()) sandbox = child;
        }
        return sandbox != 0;
      },
      30s));
  mediadecoder::testing::useStandInDecoder("");
  // The holder: its child is in the sandbox's pid namespace, and it reaps it only after kHeld.
  constexpr auto kHeld = 4s;
  const pid_t holder = brimvale::testing::holdPidNamespace(sandbox, kHeld);
  ASSERT_GT(holder, 0) << "the holder could not enter the sandbox's pid namespace";
  // The main loop's answers, every 10 ms, while the clip is closed on it.
  bool closed = false;
  const auto longest = brimvale::testing::longestMainLoopWait(
      [&] {
        layer.reset();
        player->removeObserver(&watcher_);
        player.reset();
        closed = true;
      },
      kHeld / 2);
  mediadecoder::testing::useVideoSpares(true);
  EXPECT_TRUE(closed);
  EXPECT_LT(longest, 1s) << "the main loop waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                         << " ms";
  std::ifstream stat("/proc/" + std::to_string(sandbox) + "/stat");
  EXPECT_TRUE(stat.good()) << "the sandbox went at once: no test";
  EXPECT_EQ(::waitpid(holder, nullptr, 0), holder);
}

// Whether `pid` is below `ancestor` (its child, or a child's child...).
bool descendsFrom(pid_t pid, pid_t ancestor) {
  while (pid > 1) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    char state;
    rest >> state >> pid;
    if (pid == ancestor) return true;
  }
  return false;
}

// The process of ours whose first arguments, after its program, are `words` (0: none).
pid_t processWithArguments(const std::vector<std::string>& words) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::vector<std::string> arguments;
    for (std::string word; std::getline(file, word, '\0');) arguments.push_back(word);
    if (arguments.size() <= words.size() || !std::equal(words.begin(), words.end(), arguments.begin() + 1)) continue;
    const pid_t pid = pid_t(std::stoi(name));
    if (descendsFrom(pid, ::getpid())) return pid;
  }
  return 0;
}

// A clip closed while its decoder's pipes stay open after the decoder is killed (as when a process of
// its sandbox is stuck in the kernel: here this test holds them) leaves the main loop answering as
// before: the player's readers end on the clip's close, not only on their pipes' end.
TEST_F(MediaPlayerTest, ClosingAClipNeverWaitsForItsDecodersPipesToClose) {
  if (::getuid() != 0) GTEST_SKIP() << "opening a decoder's descriptors needs root";
  mediadecoder::testing::useVideoSpares(false);
  mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_VIDEO_DECODER, {"LIE", "silent-while-playing"});
  auto player = make(server_.baseURL() + "/clip.webm");
  auto layer = shownLayer(*player);
  const bool ready = dispatch::runMainUntil([&] { return player->status() == PlayerStatus::ReadyToPlay; }, 30s);
  mediadecoder::testing::useStandInDecoder("");
  mediadecoder::testing::useVideoSpares(true);
  ASSERT_TRUE(ready) << "status " << int(player->status());
  // Its frames played, the event and video readers wait on their pipes.
  player->play();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return player->currentTime() > 0.25; }, 10s)) << player->currentTime();
  const pid_t decoder = processWithArguments({"LIE", "silent-while-playing"});
  ASSERT_GT(decoder, 0) << "the stand-in was not found";
  // The decoder's writing ends of its events and video pipes, held by this process until let go.
  std::vector<int> held;
  for (const int fd : {mediadecoder::protocol::kEventsFd, mediadecoder::protocol::kVideoFd}) {
    const std::string path = "/proc/" + std::to_string(decoder) + "/fd/" + std::to_string(fd);
    const int end = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(end, 0) << path << ": " << std::strerror(errno);
    held.push_back(end);
  }
  constexpr auto kHeld = 4s;
  std::mutex mutex;
  std::condition_variable done;
  bool measured = false;
  std::thread letGo([&] {
    std::unique_lock lock(mutex);
    done.wait_for(lock, kHeld, [&] { return measured; });
    for (const int end : held) ::close(end);
  });
  bool closed = false;
  const auto longest = brimvale::testing::longestMainLoopWait(
      [&] {
        layer.reset();
        player->removeObserver(&watcher_);
        player.reset();
        closed = true;
      },
      200ms);
  {
    std::lock_guard lock(mutex);
    measured = true;
  }
  done.notify_all();
  letGo.join();
  EXPECT_TRUE(closed);
  EXPECT_LT(longest, 1s) << "the main loop waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                         << " ms";
}

}  // namespace
}  // namespace brimvale::avfoundation

namespace brimvale::mediadecoder {
namespace {

using namespace std::chrono_literals;

// A video decoder started ahead says it is ready, then takes its clip's descriptors only as they
// are owed: exactly four, in one SCM_RIGHTS, with a VideoStart. Anything else ends it unheard
// (status 3) with none of them used; what is owed, it uses (the events pipe hears from it: an empty
// clip fails).
TEST(VideoSpareStartTest, TakesExactlyTheDescriptorsItIsOwed) {
  struct Case {
    const char* name;
    int count;  // descriptors sent: the four owed, then copies of the last
    protocol::MessageType type;
    bool taken;
  };
  const Case cases[] = {
      {"owed", 4, protocol::MessageType::VideoStart, true},
      {"three", 3, protocol::MessageType::VideoStart, false},
      {"five", 5, protocol::MessageType::VideoStart, false},
      {"none", 0, protocol::MessageType::VideoStart, false},
      {"with another message", 4, protocol::MessageType::OutputBox, false},
  };
  decoderSandbox();  // known before a start on the main thread, which never waits for the trials
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2], events[2], video[2], audio[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::pipe2(events, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(video, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(audio, O_CLOEXEC), 0);
    const int clip = ::memfd_create("empty-clip", MFD_CLOEXEC);
    ASSERT_GE(clip, 0);
    std::string why;
    auto process = DecoderProcess::start(DecoderKind::Video, {"-"}, {{protocol::kInputFd, pair[1]}}, &why);
    ::close(pair[1]);
    ASSERT_NE(process, nullptr) << why;
    // It says it is ready (GStreamer loaded) before it is handed anything.
    protocol::Header ready;
    ASSERT_TRUE(protocol::readExact(pair[0], &ready, sizeof ready));
    EXPECT_EQ(ready.magic, protocol::kMagic);
    EXPECT_EQ(ready.type, protocol::MessageType::VideoReady);
    EXPECT_EQ(ready.dataBytes, 0u);

    std::vector<int> fds = {events[1], clip, video[1], audio[1]};
    fds.resize(std::size_t(c.count), audio[1]);
    protocol::Header header;
    header.type = c.type;
    const protocol::OutputBoxBody body{320, 240};
    unsigned char bytes[sizeof header + sizeof body];
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + sizeof header, &body, sizeof body);
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    iovec part{bytes, sizeof bytes};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(::sendmsg(pair[0], &message, MSG_NOSIGNAL), ssize_t(sizeof bytes));
    for (int fd : {events[1], clip, video[1], audio[1]}) ::close(fd);

    // The events pipe ends (or hears a failure) once the decoder has used or dropped its copy.
    protocol::Header said;
    const bool heard = protocol::readExact(events[0], &said, sizeof said);
    EXPECT_EQ(heard, c.taken);
    if (heard) {
      EXPECT_EQ(said.type, protocol::MessageType::Failure);
    }
    ::close(pair[0]);
    const std::string how = process->endedHow();
    if (!c.taken) {
      EXPECT_EQ(how, "it ended with status 3");
    }
    for (int fd : {events[0], video[0], audio[0]}) ::close(fd);
  }
}

}  // namespace
}  // namespace brimvale::mediadecoder
