// The media decoder's video mode, driven as the app drives it: the clip in a sealed memory file,
// commands on its input, and each of its three outputs read on a thread of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/child/PluginFiles.h"
#include "support/Files.h"
#include "support/Memory.h"
#include "support/media/TestClip.h"

namespace brimvale::mediadecoder {
namespace {

using namespace std::chrono_literals;
namespace p = protocol;

struct Frame {
  std::uint32_t serial;
  int width, height;
  std::int64_t pts;
};
struct Chunk {
  std::uint32_t serial;
  std::uint32_t frames;
  std::int64_t pts;
};

// One clip played by a decoder, everything it sends kept (frames without their pixels).
class VideoRun {
public:
  explicit VideoRun(const std::string& clip, std::optional<std::pair<int, int>> box = std::nullopt)
      : VideoRun(sealedFile(clip), box) {}
  // The decoder given `file` (closed here) as its clip, and `arguments` after its mode.
  VideoRun(int file, std::optional<std::pair<int, int>> box, const std::vector<std::string>& arguments = {}) {
    int commands[2], events[2], video[2], audio[2];
    for (int* pipe : {commands, events, video, audio}) EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    commands_ = commands[1];
    if (box) sendBox(box->first, box->second);
    std::string why;
    decoderSandbox();  // known before a start on the main thread, which never waits for the trials
    process_ = DecoderProcess::start(DecoderKind::Video, arguments,
                                     {{0, commands[0]}, {1, events[1]}, {3, file}, {4, video[1]}, {5, audio[1]}}, &why);
    EXPECT_TRUE(process_) << why;
    for (int fd : {commands[0], events[1], file, video[1], audio[1]}) ::close(fd);
    readers_.emplace_back([this, fd = events[0]] { read(fd, false); });
    readers_.emplace_back([this, fd = video[0]] { read(fd, true); });
    readers_.emplace_back([this, fd = audio[0]] { read(fd, false); });
  }

  ~VideoRun() { endedHow(); }

  // The clip in a sealed memory file, as the app gives it.
  static int sealedFile(const std::string& clip) {
    const int file = ::memfd_create("clip", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::write(file, clip.data(), clip.size()), ssize_t(clip.size()));
    ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return file;
  }

  // The sandbox's outer process (bubblewrap), 0 if none started.
  pid_t sandbox() const { return process_ ? process_->pid() : 0; }

  // Closes its input (the app is done) and says how it ended.
  std::string endedHow() {
    if (commands_ >= 0) ::close(commands_);
    commands_ = -1;
    setReadingVideo(true);
    for (auto& reader : readers_) reader.join();
    readers_.clear();
    return process_ ? process_->endedHow() : "not started";
  }

  void seek(std::uint32_t serial, std::chrono::nanoseconds at) {
    p::SeekBody body{serial, at.count()};
    EXPECT_TRUE(p::writeMessage(commands_, p::MessageType::Seek, body));
  }
  void sendBox(int width, int height) {
    p::OutputBoxBody body{width, height};
    EXPECT_TRUE(p::writeMessage(commands_, p::MessageType::OutputBox, body));
  }
  void setReadingVideo(bool reading) {
    std::lock_guard lock(mutex_);
    readingVideo_ = reading;
    changed_.notify_all();
  }

  // Waits (generously) until `done` holds of what was received; false if it never did.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return done() || readersDone_ == 3; }) && done();
  }
  bool ended(const std::vector<std::uint32_t>& ends, std::uint32_t serial) const {
    return std::find(ends.begin(), ends.end(), serial) != ends.end();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<p::StreamInfoBody> info;
  std::string failure;
  std::vector<Frame> frames;
  std::vector<Chunk> chunks;
  std::vector<std::uint32_t> videoEnds, audioEnds;
  std::string malformed;

private:
  void read(int fd, bool video) {
    for (;;) {
      if (video) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return readingVideo_; });
      }
      p::Header header;
      unsigned char body[p::kLargestBody];
      if (!p::readHeaderAndBody(fd, header, body, sizeof body)) break;
      std::string data(header.dataBytes < (64u << 20) ? header.dataBytes : 0, '\0');
      if (!p::readExact(fd, data.data(), data.size())) break;
      std::lock_guard lock(mutex_);
      switch (header.type) {
        case p::MessageType::StreamInfo: info = *reinterpret_cast<p::StreamInfoBody*>(body); break;
        case p::MessageType::Failure: failure = data; break;
        case p::MessageType::VideoFrame: {
          const auto& f = *reinterpret_cast<p::VideoFrameBody*>(body);
          if (f.stride != f.width * 4 || data.size() != std::size_t(f.stride) * f.height) malformed = "a frame's size";
          frames.push_back({f.serial, f.width, f.height, f.ptsNs});
          break;
        }
        case p::MessageType::AudioChunk: {
          const auto& c = *reinterpret_cast<p::AudioChunkBody*>(body);
          if (data.size() != std::size_t(c.frames) * p::kAudioBytesPerFrame) malformed = "a chunk's size";
          chunks.push_back({c.serial, c.frames, c.ptsNs});
          break;
        }
        case p::MessageType::EndOfStream:
          (video ? videoEnds : audioEnds).push_back(reinterpret_cast<p::EndOfStreamBody*>(body)->serial);
          break;
        default: malformed = "message type " + std::to_string(int(header.type)); break;
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++readersDone_;
    changed_.notify_all();
  }

  int commands_ = -1;
  std::unique_ptr<DecoderProcess> process_;
  std::vector<std::thread> readers_;
  bool readingVideo_ = true;
  int readersDone_ = 0;
};

const std::string kBars = "videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! ";
const std::string kTone = " audiotestsrc num-buffers=86 ! audioconvert ! ";  // 2 s at 44.1 kHz

struct ClipCase {
  const char* file;
  std::string pipeline;
};
const std::vector<ClipCase>& allowedClips() {
  static const std::vector<ClipCase> clips = {
      {"vp8-vorbis.webm", kBars + "vp8enc deadline=1 ! mux." + kTone + "vorbisenc ! mux. webmmux name=mux"},
      {"vp9-opus.webm", kBars + "vp9enc deadline=1 ! mux." + kTone + "opusenc ! mux. webmmux name=mux"},
      // Its index (moov) at its end: the source reads at any offset. The fastest preset makes
      // (constrained) Baseline; Main and High are asked for by their caps.
      {"h264-aac.mp4", kBars + "x264enc speed-preset=ultrafast ! mux." + kTone + "avenc_aac ! mux. mp4mux name=mux"},
      {"h264-main.mp4", kBars + "x264enc speed-preset=ultrafast ! video/x-h264,profile=main ! mux." + kTone +
                            "avenc_aac ! mux. mp4mux name=mux"},
      {"h264-high.mp4", kBars + "x264enc speed-preset=ultrafast ! video/x-h264,profile=high ! mux." + kTone +
                            "avenc_aac ! mux. mp4mux name=mux"},
  };
  return clips;
}

TEST(VideoDecoder, PlaysEachAllowedKindToItsEndInTheBox) {
  brimvale::testing::TempDir dir;
  for (const auto& c : allowedClips()) {
    SCOPED_TRACE(c.file);
    const std::string clip = brimvale::testing::makeClip(dir.path() / c.file, c.pipeline);
    ASSERT_FALSE(clip.empty());
    VideoRun run(clip, std::pair{160, 200});
    ASSERT_TRUE(run.waitFor([&] { return run.ended(run.videoEnds, 0) && run.ended(run.audioEnds, 0); }))
        << run.failure << " " << run.frames.size() << " frames";
    std::lock_guard lock(run.mutex_);
    ASSERT_TRUE(run.info);
    EXPECT_EQ(run.info->naturalWidth, 320);
    EXPECT_EQ(run.info->naturalHeight, 240);
    EXPECT_TRUE(run.info->hasVideo && run.info->hasAudio && run.info->seekable);
    EXPECT_NEAR(double(run.info->durationNs) / 1e9, 2.0, 0.2);
    EXPECT_EQ(run.malformed, "");
    EXPECT_GE(run.frames.size(), 58u);
    std::int64_t last = -1;
    for (const auto& f : run.frames) {
      EXPECT_EQ(f.serial, 0u);
      EXPECT_EQ(f.width, 160);
      EXPECT_EQ(f.height, 120);
      EXPECT_GT(f.pts, last);
      last = f.pts;
    }
    std::uint64_t audio = 0;
    for (const auto& chunk : run.chunks) audio += chunk.frames;
    // Within what the encoders leave off their last frame (Opus: about 0.17 s, decoded in-process too).
    EXPECT_NEAR(double(audio) / p::kAudioRate, 2.0, 0.25);
    EXPECT_EQ(run.failure, "");
  }
}

// The calls the real clip decoder makes, as it plays every allowed kind at the sizes ads use, are
// all on Landlock's allow-list or quietly refused by it: the warden never says one.
TEST(VideoDecoder, EveryAllowedKindPlaysInLandlocksWayWithoutARefusedCall) {
  if (detail::landlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  testing::useSandboxWay(SandboxWay::Landlock);
  std::mutex linesMutex;
  std::vector<std::string> refused;
  foundation::log::setSink([&](std::string_view text, bool) {
    std::lock_guard lock(linesMutex);
    if (text.find("which its sandbox does not allow") != std::string_view::npos) refused.emplace_back(text);
  });
  brimvale::testing::TempDir dir;
  for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    // Ten pictures over the sound's 2 s.
    const std::string bars = "videotestsrc num-buffers=10 ! video/x-raw,width=" + std::to_string(width) +
                             ",height=" + std::to_string(height) + ",framerate=5/1 ! ";
    for (const auto& c : allowedClips()) {
      const std::string at = std::string(c.file) + " at " + std::to_string(width) + " x " + std::to_string(height);
      SCOPED_TRACE(at);
      const std::string clip = brimvale::testing::makeClip(dir.path() / c.file, bars + c.pipeline.substr(kBars.size()));
      ASSERT_FALSE(clip.empty());
      VideoRun run(clip, std::pair{width, height});
      EXPECT_TRUE(run.waitFor([&] { return run.ended(run.videoEnds, 0) && run.ended(run.audioEnds, 0); }))
          << run.failure;
      std::lock_guard lock(run.mutex_);
      EXPECT_EQ(run.failure, "");
      EXPECT_GE(run.frames.size(), 9u);
    }
  }
  foundation::log::setSink(nullptr);
  testing::useSandboxWay(SandboxWay::None);
  EXPECT_EQ(refused, std::vector<std::string>{});
}

// The plugin files loaded: GStreamer 1.22's joined converter and scaler, or before it the two
// files of their own; where neither is whole, the joined one, whose load then says it is missing.
TEST(VideoDecoder, LoadsTheSeparateConverterAndScalerWhereTheJoinedOneIsMissing) {
  struct Case {
    std::vector<std::string> missing;
    std::vector<std::string> scalers;  // the picture files loaded, in order
  };
  const std::vector<Case> cases = {
      {{}, {"videoconvertscale"}},
      {{"videoconvert", "videoscale"}, {"videoconvertscale"}},
      {{"videoconvertscale"}, {"videoconvert", "videoscale"}},
      {{"videoconvertscale", "videoscale"}, {"videoconvertscale"}},
  };
  for (const Case& c : cases) {
    auto present = [&](const char* name) { return std::find(c.missing.begin(), c.missing.end(), name) == c.missing.end(); };
    const std::vector<PluginFile> files = pluginFilesToLoad(present);
    std::vector<std::string> scalers;
    for (const PluginFile& file : files) {
      if (std::string(file.name).rfind("video", 0) == 0 && std::string(file.name) != "videoparsersbad") scalers.push_back(file.name);
    }
    EXPECT_EQ(scalers, c.scalers) << ::testing::PrintToString(c.missing);
    EXPECT_EQ(files.size(), std::size(kPluginFiles) + c.scalers.size() - 1);
  }
}

// A seek flushes what was on its way: what follows carries its serial and starts at the frame
// asked for (the clip has one key frame, at its start), and a new box applies to what follows.
// After its end the clip plays again from a seek to its start.
TEST(VideoDecoder, SeeksAndBoxesApplyToWhatFollows) {
  brimvale::testing::TempDir dir;
  const std::string clip = brimvale::testing::makeClip(
      dir.path() / "long.mp4",
      "videotestsrc num-buffers=120 ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc speed-preset=ultrafast "
      "key-int-max=1000 ! mux. audiotestsrc num-buffers=172 ! audioconvert ! avenc_aac ! mux. mp4mux name=mux");
  ASSERT_FALSE(clip.empty());
  VideoRun run(clip);
  ASSERT_TRUE(run.waitFor([&] { return run.frames.size() >= 3 && !run.chunks.empty(); })) << run.failure;
  run.seek(1, 2s);
  ASSERT_TRUE(run.waitFor([&] { return run.ended(run.videoEnds, 1) && run.ended(run.audioEnds, 1); })) << run.failure;
  {
    std::lock_guard lock(run.mutex_);
    std::vector<Frame> after;
    for (const auto& f : run.frames) {
      if (f.serial == 1) after.push_back(f);
    }
    ASSERT_FALSE(after.empty());
    EXPECT_NEAR(double(after.front().pts) / 1e9, 2.0, 0.034);
    EXPECT_GE(after.size(), 55u);
    EXPECT_LE(after.size(), 62u);
    EXPECT_EQ(after.front().width, 320);  // the default box (1920 x 1080) is larger than the clip
    const auto firstChunk = std::find_if(run.chunks.begin(), run.chunks.end(), [](const Chunk& c) { return c.serial == 1; });
    ASSERT_NE(firstChunk, run.chunks.end());
    EXPECT_NEAR(double(firstChunk->pts) / 1e9, 2.0, 0.05);
    EXPECT_TRUE(run.frames.back().serial == 1);
  }
  run.sendBox(100, 100);
  run.seek(2, 0s);
  ASSERT_TRUE(run.waitFor([&] { return run.ended(run.videoEnds, 2) && run.ended(run.audioEnds, 2); })) << run.failure;
  std::lock_guard lock(run.mutex_);
  std::size_t replayed = 0;
  for (const auto& f : run.frames) {
    if (f.serial != 2) continue;
    ++replayed;
    EXPECT_EQ(f.width, 100);
    EXPECT_EQ(f.height, 75);
  }
  EXPECT_GE(replayed, 115u);
  EXPECT_EQ(run.malformed, "");
}

// The app stops reading the video while paused; the audio is read on: it must not wait on the
// video's descriptor, nor must a seek.
TEST(VideoDecoder, AudioAndSeeksGoOnWhileTheVideoIsNotRead) {
  brimvale::testing::TempDir dir;
  const auto& c = allowedClips()[1];
  const std::string clip = brimvale::testing::makeClip(dir.path() / c.file, c.pipeline);
  ASSERT_FALSE(clip.empty());
  VideoRun run(clip);
  run.setReadingVideo(false);
  ASSERT_TRUE(run.waitFor([&] { return run.ended(run.audioEnds, 0); })) << run.failure;
  run.seek(1, 1s);
  ASSERT_TRUE(run.waitFor([&] { return run.ended(run.audioEnds, 1); })) << run.failure;
  run.setReadingVideo(true);
  ASSERT_TRUE(run.waitFor([&] { return run.ended(run.videoEnds, 1); })) << run.failure;
  {
    std::lock_guard lock(run.mutex_);
    const auto first = std::find_if(run.frames.begin(), run.frames.end(), [](const Frame& f) { return f.serial == 1; });
    ASSERT_NE(first, run.frames.end());
    EXPECT_NEAR(double(first->pts) / 1e9, 1.0, 0.034);
  }
  EXPECT_EQ(run.endedHow(), "");
}

// A clip without sound: its audio ends at once, and again after each seek.
TEST(VideoDecoder, AStreamThatIsNotThereEnds) {
  brimvale::testing::TempDir dir;
  const std::string clip = brimvale::testing::makeClip(dir.path() / "silent.webm", kBars + "vp8enc deadline=1 ! webmmux");
  ASSERT_FALSE(clip.empty());
  VideoRun run(clip);
  ASSERT_TRUE(run.waitFor([&] { return run.ended(run.videoEnds, 0) && run.ended(run.audioEnds, 0); })) << run.failure;
  run.seek(3, 500ms);
  ASSERT_TRUE(run.waitFor([&] { return run.ended(run.videoEnds, 3) && run.ended(run.audioEnds, 3); })) << run.failure;
  std::lock_guard lock(run.mutex_);
  ASSERT_TRUE(run.info);
  EXPECT_TRUE(run.info->hasVideo);
  EXPECT_FALSE(run.info->hasAudio);
  EXPECT_TRUE(run.chunks.empty());
}

// The system's choices among libraries that stand in for one another, as the decoders see them
// (their /etc/alternatives): the machine's own, but BLAS and LAPACK pointed where the test says, as
// `update-alternatives` would point them, while the machine's choice is left alone.
class LibraryChoices {
public:
  LibraryChoices(const std::string& blas, const std::string& lapack) {
    namespace fs = std::filesystem;
    // A sandbox made as nobody (the tests run as root on CI) enters it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::directory_iterator("/etc/alternatives")) {
      const std::string name = entry.path().filename();
      std::error_code error;
      fs::path target = fs::read_symlink(entry.path(), error);
      if (error) continue;
      if (name == "libblas.so.3-" + triplet()) target = blas;
      if (name == "liblapack.so.3-" + triplet()) target = lapack;
      fs::create_symlink(target, dir_.path() / name);
    }
    testing::useAlternatives(dir_.path());
  }
  ~LibraryChoices() { testing::useAlternatives(""); }

  // The machine's multiarch folder name (x86_64-linux-gnu), from its BLAS choice's name.
  static std::string triplet() {
    for (const auto& entry : std::filesystem::directory_iterator("/etc/alternatives")) {
      const std::string name = entry.path().filename();
      if (name.rfind("libblas.so.3-", 0) == 0) return name.substr(std::string("libblas.so.3-").size());
    }
    return "";
  }
  static std::string library(const std::string& folder, const std::string& file) {
    return "/usr/lib/" + triplet() + "/" + folder + "/" + file;
  }

private:
  brimvale::testing::TempDir dir_;
};

// This thread's CPUs, which a decoder it starts inherits, for as long as it lives.
class OnCpus {
public:
  explicit OnCpus(int count) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    EXPECT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
  }
  ~OnCpus() { ::sched_setaffinity(0, sizeof before_, &before_); }
  static int available() {
    cpu_set_t set;
    ::sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
  }

private:
  cpu_set_t before_;
};

// The most threads the decoder program in a sandbox ran at once, looked at every millisecond
// from its start to its end (the pools that grow with the machine live as long as it does).
class PeakThreads {
public:
  explicit PeakThreads(pid_t sandbox) : thread_([this, sandbox] { watch(sandbox); }) {}
  ~PeakThreads() { stop(); }
  int stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

private:
  static std::vector<pid_t> children(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> found;
    for (pid_t child; file >> child;) found.push_back(child);
    return found;
  }
  void watch(pid_t sandbox) {
    pid_t decoder = 0;
    while (!done_) {
      // bubblewrap, its process in the sandbox, then the decoder.
      if (decoder == 0) {
        for (pid_t inner : children(sandbox)) {
          for (pid_t program : children(inner)) decoder = program;
        }
      }
      if (decoder != 0) {
        int threads = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(decoder) + "/task", error), end;
             !error && it != end; it.increment(error)) {
          ++threads;
        }
        peak_ = std::max(peak_, threads);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> done_{false};
  int peak_ = 0;
  std::thread thread_;
};

// Libraries that libav's codecs link size their pools by the machine as they are loaded: the
// threaded BLAS starts a thread per CPU, each with a buffer of its own. A clip plays to its end
// whichever BLAS the system has chosen, with as many threads on one CPU as on all of them.
TEST(VideoDecoder, PlaysWithTheSystemsBlasWhateverItIsAndHoweverManyCpus) {
  // A test's choice of libraries reaches only a sandbox with mounts of its own, which binds it at the
  // system's place; without namespaces a decoder reads the system's own.
  if (decoderSandbox().way != SandboxWay::Namespaces) GTEST_SKIP() << "the decoders have no mounts of their own here";
  brimvale::testing::TempDir dir;
  const auto& c = allowedClips()[2];  // H.264 and AAC: libav's
  const std::string clip = brimvale::testing::makeClip(dir.path() / c.file, c.pipeline);
  ASSERT_FALSE(clip.empty());
  ASSERT_FALSE(LibraryChoices::triplet().empty()) << "no system choice of BLAS in /etc/alternatives";
  struct Blas {
    const char* what;
    std::string blas, lapack;
  };
  const std::vector<Blas> choices = {
      {"the reference BLAS", LibraryChoices::library("blas", "libblas.so.3"), LibraryChoices::library("lapack", "liblapack.so.3")},
      {"the threaded OpenBLAS", LibraryChoices::library("openblas-pthread", "libblas.so.3"),
       LibraryChoices::library("openblas-pthread", "liblapack.so.3")},
  };
  for (const Blas& choice : choices) {
    SCOPED_TRACE(choice.what);
    // scripts/bootstrap installs both.
    ASSERT_TRUE(std::filesystem::exists(choice.blas) && std::filesystem::exists(choice.lapack)) << choice.blas;
    LibraryChoices chosen(choice.blas, choice.lapack);
    std::vector<int> peaks;
    for (const int cpus : {1, OnCpus::available()}) {
      SCOPED_TRACE(std::to_string(cpus) + " CPUs");
      std::optional<VideoRun> run;
      {
        OnCpus on(cpus);
        run.emplace(clip, std::pair{160, 200});
      }
      PeakThreads peak(run->sandbox());
      ASSERT_TRUE(run->waitFor([&] { return run->ended(run->videoEnds, 0) && run->ended(run->audioEnds, 0); }))
          << run->failure << " " << run->frames.size() << " frames";
      EXPECT_EQ(run->endedHow(), "");
      peaks.push_back(peak.stop());
      std::lock_guard lock(run->mutex_);
      EXPECT_EQ(run->failure, "");
      EXPECT_GE(run->frames.size(), 58u);
      std::cout << choice.what << " on " << cpus << " CPUs: at most " << peaks.back() << " threads" << std::endl;
    }
    EXPECT_GT(peaks.front(), 1);
    EXPECT_EQ(peaks.front(), peaks.back()) << "the decoder's threads grow with the machine's CPUs";
  }
}

// A decoder that cannot load a library it needs says so, and names what it could not load: the
// clip is not blamed (here the system's BLAS is a link to nothing).
TEST(VideoDecoder, ADecoderThatCannotLoadItsLibrariesSaysWhichItCouldNotLoad) {
  // A test's choice of libraries reaches only a sandbox with mounts of its own, which binds it at the
  // system's place; without namespaces a decoder reads the system's own.
  if (decoderSandbox().way != SandboxWay::Namespaces) GTEST_SKIP() << "the decoders have no mounts of their own here";
  brimvale::testing::TempDir dir;
  const auto& c = allowedClips()[2];
  const std::string clip = brimvale::testing::makeClip(dir.path() / c.file, c.pipeline);
  ASSERT_FALSE(clip.empty());
  LibraryChoices chosen("/nowhere/libblas.so.3", "/nowhere/liblapack.so.3");
  VideoRun run(clip);
  ASSERT_TRUE(run.waitFor([&] { return !run.failure.empty(); }));
  EXPECT_NE(run.endedHow(), "");
  std::lock_guard lock(run.mutex_);
  EXPECT_EQ(run.failure.rfind("the decoder could not load its H.264 and AAC decoders (", 0), 0u) << run.failure;
  EXPECT_NE(run.failure.find("libblas.so.3"), std::string::npos) << run.failure;
  EXPECT_TRUE(run.frames.empty());
}

// A decoder that cannot make or start what it needs says which: the clip is not blamed. The
// elements are taken out of its plugins' registry (a machine whose plugins lack them); a source
// that cannot open its clip is given a socket for it.
TEST(VideoDecoder, ADecoderThatCannotMakeOrStartWhatItNeedsSaysWhich) {
  brimvale::testing::TempDir dir;
  std::vector<std::string> clips;
  for (const auto& c : allowedClips()) {
    clips.push_back(brimvale::testing::makeClip(dir.path() / c.file, c.pipeline));
    ASSERT_FALSE(clips.back().empty()) << c.file;
  }
  const std::string& vp8 = clips[0];
  const std::string& vp9 = clips[1];
  const std::string& h264 = clips[2];
  struct Case {
    const char* what;
    const std::string* clip;  // nullptr: a socket in its place
    std::vector<std::string> without;
    std::string line;  // how the failure starts
  };
  const std::string make = "the decoder could not make its ";
  const std::vector<Case> cases = {
      {"no picture converter", &h264, {"videoconvert"}, make + "videoconvert"},
      {"no H.264 decoder", &h264, {"avdec_h264"}, make + "avdec_h264 for video/x-h264"},
      {"no H.264 parser", &h264, {"h264parse"}, make + "h264parse for video/x-h264"},
      // Each of these has a sibling the allow-list refuses, which the bin offers in its place.
      {"no AAC decoder", &h264, {"avdec_aac"}, make + "avdec_aac for audio/mpeg"},
      {"no VP8 decoder", &vp8, {"vp8dec"}, make + "vp8dec for video/x-vp8"},
      {"no VP9 decoder", &vp9, {"vp9dec"}, make + "vp9dec for video/x-vp9"},
      {"no Opus decoder", &vp9, {"opusdec"}, make + "opusdec for audio/x-opus"},
      {"a source that cannot open its clip", nullptr, {}, "the decoder could not start its player (Could not open file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int file = -1;
    if (c.clip) {
      file = VideoRun::sealedFile(*c.clip);
    } else {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      ::close(ends[1]);
      file = ends[0];
    }
    std::vector<std::string> arguments;
    if (!c.without.empty()) arguments.push_back("--without");
    arguments.insert(arguments.end(), c.without.begin(), c.without.end());
    VideoRun run(file, std::nullopt, arguments);
    ASSERT_TRUE(run.waitFor([&] { return !run.failure.empty(); }));
    EXPECT_NE(run.endedHow(), "");
    std::lock_guard lock(run.mutex_);
    EXPECT_EQ(run.failure.rfind(c.line, 0), 0u) << run.failure;
    std::cout << c.what << ": " << run.failure << std::endl;
  }
}

// Rewrites a profile 0 VP9 key frame to ask to be shown at `width` x `height`, its coded size
// unchanged: the 32 bits of the shown size go in after the bit that says they differ, which keeps
// everything after on its byte boundaries.
std::string askedToBeShownAt(const std::string& keyFrame, int width, int height) {
  std::vector<bool> bits;
  for (unsigned char c : keyFrame) {
    for (int i = 7; i >= 0; --i) bits.push_back((c >> i) & 1);
  }
  // marker 2, profile 2, shown-again 1, type 1, shown 1, resilient 1, sync 24, colour 4 (not
  // RGB, profile 0), size 32: the flag follows.
  const std::size_t flag = 2 + 2 + 1 + 1 + 1 + 1 + 24 + 4 + 32;
  bits[flag] = true;
  std::vector<bool> shown;
  for (int value : {width - 1, height - 1}) {
    for (int i = 15; i >= 0; --i) shown.push_back((value >> i) & 1);
  }
  bits.insert(bits.begin() + flag + 1, shown.begin(), shown.end());
  std::string out(bits.size() / 8, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] = char(out[i / 8] | (0x80 >> (i % 8)));
  }
  return out;
}

// Clips the decoder must refuse, with the line that says why (or a death under its limits): the
// test's own memory does not grow with them.
TEST(VideoDecoder, RefusesWhatItMustNotDecode) {
  brimvale::testing::TempDir dir;
  const std::string vp9 = brimvale::testing::gunzipFile(brimvale::testing::committedClip(/*webm=*/true));
  const std::string h264 = brimvale::testing::gunzipFile(brimvale::testing::committedClip(/*webm=*/false));
  auto frames = brimvale::testing::pipelineBuffers("appsrc name=clip caps=video/webm ! matroskademux", {{"clip", vp9}});
  ASSERT_FALSE(frames.empty());
  frames.front() = askedToBeShownAt(frames.front(), 640, 360);
  std::vector<brimvale::testing::ClipBuffer> buffers;
  for (const auto& frame : frames) buffers.push_back({"vp9", frame, std::int64_t(buffers.size()) * 33ms, 33ms});
  const std::string shownSmall = brimvale::testing::makeClip(
      dir.path() / "shown-small.webm", "appsrc name=vp9 format=time caps=video/x-vp9,width=640,height=360,framerate=30/1 ! webmmux",
      buffers);
  const std::string tooLarge = "its video frames are 8192 x 8192 pixels, more than the 16777216 allowed";
  const std::string only = "only MP4 (H.264, AAC) and WebM (VP8, VP9, Vorbis, Opus) are played";
  struct Case {
    const char* what;
    std::string clip;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"H.264 of 8192 x 8192", h264, tooLarge},
      {"VP9 of 8192 x 8192", vp9, tooLarge},
      {"VP9 coded 8192 x 8192, asking to be shown at 640 x 360", shownSmall, tooLarge},
      {"Theora in Matroska", brimvale::testing::makeClip(dir.path() / "theora.mkv", kBars + "theoraenc ! matroskamux"),
       "refused video/x-theora: " + only},
      {"MP3 beside H.264 in MP4",
       brimvale::testing::makeClip(dir.path() / "mp3.mp4",
                                   kBars + "x264enc speed-preset=ultrafast ! mux." + kTone + "lamemp3enc ! mux. mp4mux name=mux"),
       "refused mpegaudioparse for audio/mpeg: " + only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.clip.empty());
    brimvale::testing::PeakMemory peak;
    VideoRun run(c.clip, std::pair{640, 360});
    run.waitFor([&] { return !run.failure.empty(); });
    const std::string ended = run.endedHow();
    EXPECT_NE(ended, "");
    {
      std::lock_guard lock(run.mutex_);
      EXPECT_EQ(run.failure, c.line) << ended;
      EXPECT_TRUE(run.frames.empty());
    }
    if (auto growth = peak.growth()) {
      EXPECT_LT(*growth, 64u << 20);
    }
  }
}

}  // namespace
}  // namespace brimvale::mediadecoder
