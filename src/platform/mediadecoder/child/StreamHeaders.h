#pragma once
// Readers of the frame size a video stream's own headers declare, read as the decoder reads them:
// a fast first refusal of a clip whose frames are too large, before its decoder allocates for
// them. They fail closed: a header they cannot finish is refused. What keeps memory safe is the
// process's limit, not these.
#include <cstdint>
#include <span>
#include <string>

namespace brimvale::mediadecoder {

// The most pixels a frame may have.
inline constexpr std::uint64_t kMaxFramePixels = 4096ull * 4096;

struct FrameSize {
  int width = 0;
  int height = 0;
  bool operator==(const FrameSize&) const = default;
};

// What a header says of the frame size: a size, none (a unit or frame that declares no size of
// its own), or that it cannot be read to its size.
struct HeaderReading {
  enum What { Size,
              NoSize,
              Unreadable } what = NoSize;
  FrameSize size;
  bool operator==(const HeaderReading&) const = default;
};

// An H.264 sequence parameter set (`nal` from its header byte on): the coded frame size, read
// with the fields the decoder reads for its profile.
HeaderReading h264SequenceFrameSize(std::span<const std::uint8_t> nal);

// One VP8 frame: a key frame's size; inter frames have none.
HeaderReading vp8FrameSize(std::span<const std::uint8_t> frame);

// One VP9 frame (not a superframe): the coded size its uncompressed header gives (a key frame's,
// an intra-only frame's, or an inter frame's that takes no reference's size), not the size it
// asks to be shown at.
HeaderReading vp9FrameSize(std::span<const std::uint8_t> frame);

// The line that refuses frames of this size, or "" when they are allowed.
std::string frameSizeRefusal(FrameSize size);

// Each judges what a decoder's input buffer declares and says the line that refuses it, or "".
// H.264: every sequence parameter set among the units of an access unit, each unit after a
// big-endian length of `lengthSize` bytes, or after start codes when `lengthSize` is 0.
std::string judgeH264Units(std::span<const std::uint8_t> data, int lengthSize);
// H.264: the sequence parameter sets of an "avcC" configuration; sets `lengthSize` from it.
std::string judgeH264Configuration(std::span<const std::uint8_t> avcC, int& lengthSize);
std::string judgeVp8Frame(std::span<const std::uint8_t> frame);
// VP9: a frame, or each frame of a superframe.
std::string judgeVp9Frames(std::span<const std::uint8_t> data);

}  // namespace brimvale::mediadecoder
