// The decoder's frame-size readers, read as the decoders read: each case is a header whose size a
// reader once got wrong, or one it must refuse because it cannot finish it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mediadecoder/child/StreamHeaders.h"

namespace brimvale::mediadecoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Writes fields most significant bit first, as a VP9 uncompressed header has them.
class Bits {
public:
  Bits& put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (bit_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= std::uint8_t(0x80 >> (bit_ % 8));
      ++bit_;
    }
    return *this;
  }
  Bytes bytes() const { return bytes_; }

private:
  Bytes bytes_;
  std::size_t bit_ = 0;
};

constexpr std::uint32_t kVp9Sync = 0x498342;

// A profile 0 VP9 key frame's header: coded `width` x `height`, shown at `shownWidth` x
// `shownHeight` when they differ.
Bytes vp9KeyFrame(int width, int height, int shownWidth, int shownHeight) {
  Bits bits;
  bits.put(2, 2).put(0, 2).put(0, 1);          // marker, profile 0, no frame shown again
  bits.put(0, 1).put(1, 1).put(0, 1);          // key frame, shown, not error resilient
  bits.put(kVp9Sync, 24).put(1, 3).put(0, 1);  // colour space (BT.601), studio range
  bits.put(width - 1, 16).put(height - 1, 16);
  const bool differs = shownWidth != width || shownHeight != height;
  bits.put(differs, 1);
  if (differs) bits.put(shownWidth - 1, 16).put(shownHeight - 1, 16);
  return bits.put(0, 24).bytes();  // what follows the header, unread
}

// A frame that is neither shown nor a key frame, decoded only to be referred to.
Bytes vp9IntraOnlyFrame(int width, int height) {
  Bits bits;
  bits.put(2, 2).put(0, 2).put(0, 1);
  bits.put(1, 1).put(0, 1).put(0, 1);   // not a key frame, not shown, not error resilient
  bits.put(1, 1).put(0, 2);             // intra only, context kept
  bits.put(kVp9Sync, 24).put(0xff, 8);  // profile 0 has no colour description here; refreshes all
  bits.put(width - 1, 16).put(height - 1, 16).put(0, 1);
  return bits.put(0, 24).bytes();
}

// An inter frame that takes its size from reference `found` (0 to 2), or gives its own (-1).
Bytes vp9InterFrame(int found, int width, int height) {
  Bits bits;
  bits.put(2, 2).put(0, 2).put(0, 1);
  bits.put(1, 1).put(1, 1).put(0, 1);  // inter, shown
  bits.put(0, 2).put(0x01, 8);         // context kept, refreshes one
  for (int i = 0; i < 3; ++i) bits.put(i, 3).put(0, 1);
  for (int i = 0; i < 3; ++i) {
    bits.put(i == found, 1);
    if (i == found) break;
  }
  if (found < 0) bits.put(width - 1, 16).put(height - 1, 16);
  return bits.put(0, 1).put(0, 24).bytes();
}

// Frames put together as one superframe, with its index.
Bytes vp9Superframe(const std::vector<Bytes>& frames) {
  Bytes out;
  const std::uint8_t marker = std::uint8_t(0xc0 | (3 << 3) | (frames.size() - 1));  // 4-byte sizes
  for (const auto& frame : frames) out.insert(out.end(), frame.begin(), frame.end());
  out.push_back(marker);
  for (const auto& frame : frames) {
    for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(frame.size() >> (8 * k)));
  }
  out.push_back(marker);
  return out;
}

Bytes vp8Frame(bool key, int width, int height, std::size_t length = 10) {
  Bytes frame = {std::uint8_t(key ? 0x10 : 0x11), 0x02, 0x00, 0x9d, 0x01, 0x2a, std::uint8_t(width), std::uint8_t(width >> 8),
                 std::uint8_t(height), std::uint8_t(height >> 8)};
  frame.resize(length);
  return frame;
}

HeaderReading size(int width, int height) { return {HeaderReading::Size, {width, height}}; }
constexpr HeaderReading kNoSize{HeaderReading::NoSize, {}};
constexpr HeaderReading kUnreadable{HeaderReading::Unreadable, {}};

// The set the issue gave: profile 134, whose chroma fields the stream parser reads and the decoder
// does not. Read the parser's way it says 8192 x 16.
const std::string kTwoWaySps = "67860033f34010000200c4";

TEST(StreamHeaders, H264SequenceSetsAreReadAsTheDecoderReadsThem) {
  struct Case {
    const char* what;
    std::string hex;
    HeaderReading expected;
  };
  const std::string twoWay = kTwoWaySps;
  const std::vector<Case> cases = {
      {"baseline, 640 x 360 (coded in whole blocks)", "6742c01eda0280bfe5c05a8303035280000003008000001e478b1750", size(640, 368)},
      {"High 4:4:4, 640 x 360", "67f4001e919680a02ff89c05a8303032000003000200000300791e2c5d40", size(640, 368)},
      {"profile 134, read without the chroma fields", twoWay, size(8192, 8192)},
      {"profile 134, cut before its size", twoWay.substr(0, 12), kUnreadable},
      {"High 4:4:4, cut inside its fields", std::string("67f4001e919680a0"), kUnreadable},
      {"too short to have fields", "6742c0", kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes nal = fromHex(c.hex);
    EXPECT_EQ(h264SequenceFrameSize(nal), c.expected);
  }
}

TEST(StreamHeaders, Vp9SizeIsTheCodedOneOfEveryFrameThatGivesOne) {
  struct Case {
    const char* what;
    Bytes frame;
    HeaderReading expected;
  };
  Bytes badMarker = vp9KeyFrame(64, 64, 64, 64);
  badMarker[0] &= 0x3f;
  Bytes cut = vp9KeyFrame(320, 240, 320, 240);
  cut.resize(5);
  const std::vector<Case> cases = {
      {"a key frame", vp9KeyFrame(320, 240, 320, 240), size(320, 240)},
      {"a key frame coded large, asking to be shown small", vp9KeyFrame(8192, 8192, 640, 360), size(8192, 8192)},
      {"an intra-only frame", vp9IntraOnlyFrame(8192, 8192), size(8192, 8192)},
      {"an inter frame giving its own size", vp9InterFrame(-1, 6000, 4000), size(6000, 4000)},
      {"an inter frame taking a reference's size", vp9InterFrame(1, 0, 0), kNoSize},
      {"a frame shown again", Bits().put(2, 2).put(0, 2).put(1, 1).put(3, 3).bytes(), kNoSize},
      {"a key frame cut before its size", cut, kUnreadable},
      {"no frame marker", badMarker, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vp9FrameSize(c.frame), c.expected);
  }
}

TEST(StreamHeaders, Vp8KeyFramesGiveTheirSize) {
  EXPECT_EQ(vp8FrameSize(vp8Frame(true, 320, 240)), size(320, 240));
  EXPECT_EQ(vp8FrameSize(vp8Frame(true, 0x3fff, 0x3fff)), size(16383, 16383));
  EXPECT_EQ(vp8FrameSize(vp8Frame(false, 0, 0)), kNoSize);
  EXPECT_EQ(vp8FrameSize(vp8Frame(true, 320, 240, 7)), kUnreadable);
  Bytes noStartCode = vp8Frame(true, 320, 240);
  noStartCode[3] = 0;
  EXPECT_EQ(vp8FrameSize(noStartCode), kUnreadable);
}

// What the decoder's guard says of a whole buffer or configuration: every set or frame in it is
// judged, not only the first.
TEST(StreamHeaders, JudgesEveryHeaderInADecodersInput) {
  const std::string tooLarge = "its video frames are 8192 x 8192 pixels, more than the 16777216 allowed";
  const Bytes small = fromHex("6742c01eda0280bfe5c05a8303035280000003008000001e478b1750");
  const Bytes twoWay = fromHex(kTwoWaySps);
  auto withLength = [](Bytes into, const Bytes& nal) {
    for (int k = 3; k >= 0; --k) into.push_back(std::uint8_t(nal.size() >> (8 * k)));
    into.insert(into.end(), nal.begin(), nal.end());
    return into;
  };
  EXPECT_EQ(judgeH264Units(withLength(withLength({}, small), twoWay), 4), tooLarge);
  EXPECT_EQ(judgeH264Units(withLength({}, small), 4), "");
  Bytes startCodes = {0, 0, 0, 1};
  startCodes.insert(startCodes.end(), small.begin(), small.end());
  startCodes.insert(startCodes.end(), {0, 0, 1, 0x67, 0x64, 0x00});  // a set cut short
  EXPECT_EQ(judgeH264Units(startCodes, 0), "its H.264 sequence parameter set cannot be read");

  // An "avcC" with two sets, the second the two-way one; units then carry 2-byte lengths.
  Bytes avcC = {1, 0x42, 0xc0, 0x1e, 0xfd, 0xe2};
  for (const Bytes* nal : {&small, &twoWay}) {
    avcC.push_back(std::uint8_t(nal->size() >> 8));
    avcC.push_back(std::uint8_t(nal->size()));
    avcC.insert(avcC.end(), nal->begin(), nal->end());
  }
  int lengthSize = 4;
  EXPECT_EQ(judgeH264Configuration(avcC, lengthSize), tooLarge);
  EXPECT_EQ(lengthSize, 2);

  EXPECT_EQ(judgeVp9Frames(vp9Superframe({vp9KeyFrame(320, 240, 320, 240), vp9IntraOnlyFrame(8192, 8192)})), tooLarge);
  EXPECT_EQ(judgeVp9Frames(vp9Superframe({vp9IntraOnlyFrame(320, 240), vp9KeyFrame(320, 240, 320, 240)})), "");
  EXPECT_EQ(judgeVp9Frames(vp9KeyFrame(8192, 8192, 640, 360)), tooLarge);
  EXPECT_EQ(judgeVp9Frames(Bytes{0x00}), "its VP9 frame header cannot be read");
  EXPECT_EQ(judgeVp8Frame(vp8Frame(true, 8192, 8192)), tooLarge);
  EXPECT_EQ(frameSizeRefusal({4096, 4096}), "");
  EXPECT_EQ(frameSizeRefusal({4097, 4096}), "its video frames are 4097 x 4096 pixels, more than the 16777216 allowed");
}

}  // namespace
}  // namespace brimvale::mediadecoder
