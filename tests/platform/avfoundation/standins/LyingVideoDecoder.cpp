// A video decoder taken over by what it decodes, for the media player's tests: run in the real
// decoder's sandbox in its place (`LIE <how> video`), it answers the app as the row <how> of the
// tests' table says, with the descriptors a decoder gets (DecoderProtocol.h). What it sends
// endlessly ends when the app kills it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/child/NoExec.h"

namespace protocol = brimvale::mediadecoder::protocol;
using protocol::MessageType;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kFrameNs = kSecond / 30;
constexpr int kWidth = 160;
constexpr int kHeight = 120;

struct Box {
  int width = 0;
  int height = 0;
};

// The box the app gives before the decoder starts.
Box readBox() {
  protocol::Header header;
  protocol::OutputBoxBody body;
  if (!protocol::readExact(protocol::kInputFd, &header, sizeof header) || header.type != MessageType::OutputBox ||
      !protocol::readExact(protocol::kInputFd, &body, sizeof body)) {
    ::_exit(3);
  }
  return {body.maxWidth, body.maxHeight};
}

[[noreturn]] void silence() {
  for (;;) ::pause();
}

[[noreturn]] void endlessly(int fd, char byte = 0) {
  const std::vector<char> block(64 * 1024, byte);
  while (protocol::writeAll(fd, block.data(), block.size())) {
  }
  silence();
}

void describe(std::int64_t durationNs, bool video, bool audio) {
  protocol::StreamInfoBody info;
  info.durationNs = durationNs;
  info.naturalWidth = video ? kWidth : 0;
  info.naturalHeight = video ? kHeight : 0;
  info.hasVideo = video;
  info.hasAudio = audio;
  info.seekable = 1;
  protocol::writeMessage(protocol::kEventsFd, MessageType::StreamInfo, info);
}

// A frame's header and body, announcing `dataBytes`, without its data.
void frameHeader(int width, int height, int stride, std::uint64_t dataBytes, std::int64_t ptsNs = 0) {
  protocol::VideoFrameBody frame;
  frame.width = width;
  frame.height = height;
  frame.stride = stride;
  frame.ptsNs = ptsNs;
  frame.durationNs = kFrameNs;
  protocol::Header header;
  header.type = MessageType::VideoFrame;
  header.dataBytes = dataBytes;
  protocol::writeAll(protocol::kVideoFd, &header, sizeof header);
  protocol::writeAll(protocol::kVideoFd, &frame, sizeof frame);
}

// A well-formed grey frame of the small size.
bool frame(std::int64_t ptsNs) {
  static const std::vector<unsigned char> pixels(std::size_t(kWidth) * kHeight * 4, 0x80);
  protocol::VideoFrameBody body;
  body.width = kWidth;
  body.height = kHeight;
  body.stride = kWidth * 4;
  body.ptsNs = ptsNs;
  body.durationNs = kFrameNs;
  return protocol::writeMessage(protocol::kVideoFd, MessageType::VideoFrame, body, pixels.data(), pixels.size());
}

// Tries to change the clip it was given, as a decoder would that wants to fill the player's disk or
// spoil its cache: through a new descriptor of it, through its own, and through a shared mapping.
// Says what came of it, and whether the clip is sealed, as its failure.
[[noreturn]] void growTheClip() {
  const std::string more(1 << 20, 'x');
  std::string grew;
  const int reopened = ::open("/proc/self/fd/3", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (reopened >= 0 && ::write(reopened, more.data(), more.size()) > 0) grew += " reopened";
  const off_t size = ::lseek(protocol::kClipFd, 0, SEEK_END);
  if (size >= 0 && ::ftruncate(protocol::kClipFd, size + off_t(more.size())) == 0) grew += " truncated";
  if (::pwrite(protocol::kClipFd, more.data(), more.size(), 0) > 0) grew += " overwritten";
  // A shared mapping writes past any file-size limit.
  const int writable = ::open("/proc/self/fd/3", O_RDWR | O_CLOEXEC);
  void* page = writable >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0) : MAP_FAILED;
  if (page != MAP_FAILED) {
    std::memset(page, 'x', 64);
    ::msync(page, 4096, MS_SYNC);
    grew += " mapped";
  }
  // A clip it could not change now may still be changed by whoever else holds it.
  const int seals = ::fcntl(protocol::kClipFd, F_GET_SEALS);
  const int sealed = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (seals < 0 || (seals & sealed) != sealed) grew += " unsealed";
  protocol::writeFailure(protocol::kEventsFd, grew.empty() ? "the clip could not be changed" : ("the clip is open to change:" + grew).c_str());
  silence();
}

}  // namespace

int main(int argc, char** argv) {
  // First thing, as the decoder program it stands for: no other program runs in it.
  if (!brimvale::mediadecoder::refuseEveryExec()) return 2;
  if (argc < 4 || std::strcmp(argv[1], "LIE") != 0 || std::strcmp(argv[3], "video") != 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit's signal would end it before it learns what its tries came to.
  ::signal(SIGXFSZ, SIG_IGN);
  const std::string how = argv[2];
  const Box box = readBox();
  const std::int64_t clip = kSecond * 3 / 2;
  const int row = kWidth * 4;

  if (how == "silent-before-description") silence();
  if (how == "grows-its-clip") growTheClip();
  if (how == "reason-never-ends") {
    protocol::Header header;
    header.type = MessageType::Failure;
    header.dataBytes = std::uint64_t{1} << 40;
    protocol::writeAll(protocol::kEventsFd, &header, sizeof header);
    endlessly(protocol::kEventsFd, 'a');
  }
  if (how == "reason-cut-short") {
    protocol::Header header;
    header.type = MessageType::Failure;
    header.dataBytes = 200;
    protocol::writeAll(protocol::kEventsFd, &header, sizeof header);
    protocol::writeAll(protocol::kEventsFd, "the first words", 15);
    silence();
  }
  if (how == "random-bytes") {
    std::mt19937 random(std::random_device{}());
    std::vector<unsigned char> block(64 * 1024);
    for (;;) {
      for (auto& byte : block) byte = static_cast<unsigned char>(random());
      for (int fd : {protocol::kEventsFd, protocol::kVideoFd, protocol::kAudioFd}) {
        if (!protocol::writeAll(fd, block.data(), block.size())) silence();
      }
    }
  }
  if (how == "endless-descriptions") {
    for (;;) describe(clip, true, false);
  }

  const bool audioOnly = how == "audio-four-billion-frames";
  describe(how == "stamped-an-hour-ahead-length-unknown" ? -1 : clip, !audioOnly, audioOnly);
  if (how == "silent-after-description") silence();
  if (how == "frame-beyond-box") {
    const int width = box.width + 16;
    frameHeader(width, box.height, width * 4, std::uint64_t(width) * 4 * std::uint64_t(box.height));
    endlessly(protocol::kVideoFd);
  }
  if (how == "frame-bytes-not-its-size") {
    frameHeader(kWidth, kHeight, row, std::uint64_t(row) * kHeight * 2);
    endlessly(protocol::kVideoFd);
  }
  if (how == "frame-rows-shorter-than-its-width") {
    frameHeader(kWidth, kHeight, row / 2, std::uint64_t(row / 2) * kHeight);
    endlessly(protocol::kVideoFd);
  }
  if (how == "frame-shorter-than-announced") {
    frameHeader(kWidth, kHeight, row, std::uint64_t(row) * kHeight);
    protocol::writeAll(protocol::kVideoFd, std::string(1000, '\0').data(), 1000);
    silence();
  }
  if (how == "negative-size") {
    frameHeader(-kWidth, -kHeight, -row, std::uint64_t(row) * kHeight);
    endlessly(protocol::kVideoFd);
  }
  if (how == "endless-ends") {
    const protocol::EndOfStreamBody end{0};
    while (protocol::writeMessage(protocol::kVideoFd, MessageType::EndOfStream, end)) {
    }
    silence();
  }
  if (how == "silent-while-playing") {
    for (int i = 0; i < 10; ++i) frame(i * kFrameNs);
    silence();
  }
  if (how == "tiny-frames-flood") {
    // Untimed, so the player's clock holds none of them back.
    constexpr int kTiny = 4;
    static const std::vector<unsigned char> pixels(std::size_t(kTiny) * kTiny * 4, 0x80);
    protocol::VideoFrameBody body;
    body.width = kTiny;
    body.height = kTiny;
    body.stride = kTiny * 4;
    body.ptsNs = -1;
    body.durationNs = -1;
    while (protocol::writeMessage(protocol::kVideoFd, MessageType::VideoFrame, body, pixels.data(), pixels.size())) {
    }
    silence();
  }
  if (how == "stamped-an-hour-ahead" || how == "stamped-an-hour-ahead-length-unknown") {
    for (std::int64_t i = 0;; ++i) {
      if (!frame(3600 * kSecond + i * kFrameNs)) silence();
    }
  }
  if (how == "audio-four-billion-frames") {
    protocol::AudioChunkBody chunk;
    chunk.frames = 0xffffffffu;
    chunk.ptsNs = 0;
    chunk.durationNs = clip;
    protocol::Header header;
    header.type = MessageType::AudioChunk;
    header.dataBytes = std::uint64_t(chunk.frames) * protocol::kAudioBytesPerFrame;
    protocol::writeAll(protocol::kAudioFd, &header, sizeof header);
    protocol::writeAll(protocol::kAudioFd, &chunk, sizeof chunk);
    endlessly(protocol::kAudioFd);
  }
  return 4;  // a row this program does not know
}
