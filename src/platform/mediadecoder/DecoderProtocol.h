#pragma once
// What crosses between the app and its media decoder (the program in child/): the app sends an
// ad's bytes in, the decoder sends back only what the app shows. Both sides include this header
// and nothing else of each other's.
//
// Every message is a Header, then the fixed body its type names, then `dataBytes` of data. The app
// treats the decoder as a stranger: it checks each header (type, body, data size) against what it
// asked for before it reads the data, and ends the decoder on anything else.
//
// Picture ("image" mode): fd 0 carries (after an ImageRequest, when the decoder was started as
// "image -") the encoded bytes, as they arrive, to their end (EOF); fd 1 carries back one
// ImageInfo, then one ImagePixels (data: height rows of `stride` bytes, RGBA, not premultiplied, or
// RGB for a picture without alpha, as its body says) at the size the request's box allows, or one
// Failure. A request marked `framed` has its bytes come as ImageBytes messages, ended by an empty
// one, so that the decoder, once it has answered, can read the next ImageRequest (one ad's
// pictures, in turn); a failure still ends the decoder.
//
// Video ("video" mode): fd 3 is the clip (a sealed memory file the app fetched it into), fd 0
// carries Seek and OutputBox commands, fd 1 carries a StreamInfo and then any Failure, fd 4 the
// video frames (data: height rows of `stride` bytes, BGRx) and fd 5 the audio (data: `frames`
// frames of interleaved signed 16-bit stereo at kAudioRate), each ending with an EndOfStream. Every
// frame, chunk and end carries the serial of the seek it follows (0 before any), so the app drops
// what the decoder sent before it heard of a seek. A video decoder started ahead of its clip
// ("video -") has only fd 0: it says VideoReady there once GStreamer and its plugins are loaded,
// and its first message there is one VideoStart that carries, as SCM_RIGHTS,
// exactly the descriptors 1, 3, 4 and 5 in that order, and its first box.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brimvale::mediadecoder::protocol {

inline constexpr std::uint32_t kMagic = 0x444d5642;  // "BVMD"

enum class MessageType : std::uint32_t {
  Failure = 1,        // decoder -> app: data is the reason, English, at most kMaxFailureText bytes
  ImageInfo = 2,      // decoder -> app
  ImagePixels = 3,    // decoder -> app
  StreamInfo = 4,     // decoder -> app
  VideoFrame = 5,     // decoder -> app
  AudioChunk = 6,     // decoder -> app
  EndOfStream = 7,    // decoder -> app
  Seek = 8,           // app -> decoder
  OutputBox = 9,      // app -> decoder
  ImageRequest = 10,  // app -> decoder, first on fd 0 of a picture decoder started ahead ("image -")
  ImageBytes = 11,    // app -> decoder, after a framed ImageRequest: no body, data is the next bytes
  VideoStart = 16,    // app -> decoder, first on fd 0 of a video decoder started ahead ("video -")
  VideoReady = 17,    // decoder -> app, on fd 0 of a video decoder started ahead once it is ready
};

struct Header {
  std::uint32_t magic = kMagic;
  MessageType type{};
  std::uint64_t dataBytes = 0;
};

struct FailureBody {};

struct ImageInfoBody {
  char format[8] = {};     // "png", "jpeg", "gif" or "webp", NUL-padded
  std::int32_t width = 0;  // the picture's own size
  std::int32_t height = 0;
  std::int32_t shownWidth = 0;  // the pixels that follow: its own size, or less to fit the box
  std::int32_t shownHeight = 0;
  // The pixels' channels, as ImagePixelsBody will say (3 or 4), when the decoder knows them as it
  // starts decoding: it sends this then, and the app makes room for the pixels meanwhile. 0: not
  // said (the room is made when the pixels come).
  std::int32_t channels = 0;
};

struct ImagePixelsBody {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::int32_t channels = 4;  // 4: RGBA; 3: RGB, a picture without alpha (opaque)
  // 1: the pixels are at the start of the pixel buffer (kImagePixelsFd), and none follow; 0: they
  // follow the message.
  std::int32_t inBuffer = 0;
};

struct StreamInfoBody {
  std::int64_t durationNs = -1;   // -1: not known
  std::int32_t naturalWidth = 0;  // the video as coded and shown at its own size; 0 without video
  std::int32_t naturalHeight = 0;
  std::uint8_t hasVideo = 0;
  std::uint8_t hasAudio = 0;
  std::uint8_t seekable = 0;
  std::uint8_t reserved = 0;
};

struct VideoFrameBody {
  std::uint32_t serial = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::int64_t ptsNs = -1;
  std::int64_t durationNs = -1;
};

struct AudioChunkBody {
  std::uint32_t serial = 0;
  std::uint32_t frames = 0;
  std::int64_t ptsNs = -1;
  std::int64_t durationNs = -1;
};

struct EndOfStreamBody {
  std::uint32_t serial = 0;
};

struct SeekBody {
  std::uint32_t serial = 0;
  std::int64_t positionNs = 0;
};

// The most the picture may be shown at: the decoder scales its frames to fit inside, keeping
// their shape, and never above their own size.
struct OutputBoxBody {
  std::int32_t maxWidth = 0;
  std::int32_t maxHeight = 0;
};

// What a picture decoder started as "image -" is to decode: the format's name ("png", "jpeg", "gif"
// or "webp", NUL-padded), the most pixels the picture may have, and the most it is shown at: a
// larger picture is scaled down to fit inside the box, keeping its shape. The app keeps only what it
// can show.
struct ImageRequestBody {
  char format[8] = {};
  std::uint64_t maxPixels = 0;
  std::int32_t boxWidth = 0;
  std::int32_t boxHeight = 0;
  std::uint32_t framed = 0;  // 1: the bytes come as ImageBytes, and another request may follow
  std::uint32_t reserved = 0;
};
// The most data one ImageBytes may carry.
inline constexpr std::uint64_t kMaxImageBytesData = 256 * 1024;

// The size a picture of `width` x `height` pixels is sent at for a box of `boxWidth` x `boxHeight`:
// its own when it fits, else one factor for both sides (its shape kept), each side rounded to the
// nearest pixel, at least 1 and at most the box. The decoder scales by it and the app checks by it.
struct ShownSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
inline ShownSize shownSizeInBox(std::int32_t width, std::int32_t height, std::int32_t boxWidth, std::int32_t boxHeight) {
  if (width <= boxWidth && height <= boxHeight) return {width, height};
  const double factor = std::min(static_cast<double>(boxWidth) / width, static_cast<double>(boxHeight) / height);
  auto side = [factor](std::int32_t own, std::int32_t most) {
    const double scaled = std::round(static_cast<double>(own) * factor);
    return static_cast<std::int32_t>(std::clamp(scaled, 1.0, static_cast<double>(most)));
  };
  return {side(width, boxWidth), side(height, boxHeight)};
}

// The fixed body that follows a header of this type (0 for an unknown type).
constexpr std::size_t bodySize(MessageType type) {
  switch (type) {
    case MessageType::Failure: return 0;
    case MessageType::ImageInfo: return sizeof(ImageInfoBody);
    case MessageType::ImagePixels: return sizeof(ImagePixelsBody);
    case MessageType::StreamInfo: return sizeof(StreamInfoBody);
    case MessageType::VideoFrame: return sizeof(VideoFrameBody);
    case MessageType::AudioChunk: return sizeof(AudioChunkBody);
    case MessageType::EndOfStream: return sizeof(EndOfStreamBody);
    case MessageType::Seek: return sizeof(SeekBody);
    case MessageType::OutputBox: return sizeof(OutputBoxBody);
    case MessageType::ImageRequest: return sizeof(ImageRequestBody);
    case MessageType::ImageBytes: return 0;                      // read by the picture decoder's own reader
    case MessageType::VideoStart: return sizeof(OutputBoxBody);  // its first box; the descriptors ride along
    case MessageType::VideoReady: return 0;
  }
  return 0;
}

inline constexpr std::size_t kMaxFailureText = 512;
inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;
inline constexpr int kAudioBytesPerFrame = 2 * kAudioChannels;
// The most frames one audio chunk may carry (a second's worth).
inline constexpr std::uint32_t kMaxAudioFrames = kAudioRate;

// The child's file descriptors.
inline constexpr int kInputFd = 0;
inline constexpr int kEventsFd = 1;
inline constexpr int kClipFd = 3;
inline constexpr int kVideoFd = 4;
inline constexpr int kAudioFd = 5;
// Image mode's pixel buffer, when the app gives one: a memory file of kImagePixelBufferBytes,
// sealed at that size, that the decoder writes a picture's pixels into when they fit.
inline constexpr int kImagePixelsFd = 3;
inline constexpr std::uint64_t kImagePixelBufferBytes = 4 << 20;
// What a VideoStart carries, in order.
inline constexpr int kVideoStartFds[] = {kEventsFd, kClipFd, kVideoFd, kAudioFd};

// All of `size` bytes, through interruptions; false on an error or the end before them, or once
// `stop` (a descriptor, when given) is readable: a reader told to end by its owner.
inline bool readExact(int fd, void* into, std::size_t size, int stop = -1) {
  auto* at = static_cast<unsigned char*>(into);
  while (size > 0) {
    if (stop >= 0) {
      pollfd both[] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(both, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (both[1].revents) return false;
    }
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

inline bool writeAll(int fd, const void* from, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(from);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// One message: its header, its body and its data, in one go from the caller's view (a caller
// writing from several threads to one descriptor holds a lock around it).
template <typename Body>
bool writeMessage(int fd, MessageType type, const Body& body, const void* data = nullptr, std::size_t dataBytes = 0) {
  Header header;
  header.type = type;
  header.dataBytes = dataBytes;
  return writeAll(fd, &header, sizeof header) && writeAll(fd, &body, sizeof body) &&
         (dataBytes == 0 || writeAll(fd, data, dataBytes));
}

inline bool writeFailure(int fd, const char* text) {
  std::size_t length = std::strlen(text);
  if (length > kMaxFailureText) length = kMaxFailureText;
  Header header;
  header.type = MessageType::Failure;
  header.dataBytes = length;
  return writeAll(fd, &header, sizeof header) && writeAll(fd, text, length);
}

// A header read from the other side, checked for the magic and a known type whose body follows
// (read into `body`, which has room for the largest). False on anything else.
inline bool readHeaderAndBody(int fd, Header& header, void* body, std::size_t bodyRoom) {
  if (!readExact(fd, &header, sizeof header) || header.magic != kMagic) return false;
  const std::size_t size = bodySize(header.type);
  if (size == 0 && header.type != MessageType::Failure) return false;
  if (size > bodyRoom) return false;
  return size == 0 || readExact(fd, body, size);
}

// Room for any body.
inline constexpr std::size_t kLargestBody = 64;
static_assert(sizeof(ImageInfoBody) <= kLargestBody && sizeof(StreamInfoBody) <= kLargestBody &&
              sizeof(VideoFrameBody) <= kLargestBody && sizeof(AudioChunkBody) <= kLargestBody);

}  // namespace brimvale::mediadecoder::protocol
