#include "StreamHeaders.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

namespace brimvale::mediadecoder {
namespace {

// Reads bits most significant first; reading past the end leaves it failed. For H.264 the
// emulation prevention bytes are taken out first.
class HeaderBits {
public:
  HeaderBits(std::span<const std::uint8_t> bytes, bool unescape) {
    int zeros = 0;
    for (std::uint8_t byte : bytes) {
      if (unescape && zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      bytes_.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
  }
  bool failed() const { return failed_; }
  std::uint32_t u(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (bit_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      value = value << 1 | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
      ++bit_;
    }
    return value;
  }
  std::uint64_t ue() {
    int zeros = 0;
    while (!failed_ && u(1) == 0) {
      if (++zeros > 31) failed_ = true;
    }
    if (failed_) return 0;
    return (std::uint64_t{1} << zeros) - 1 + u(zeros);
  }
  std::int64_t se() {
    const std::uint64_t k = ue();
    return k % 2 ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
  }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bit_ = 0;
  bool failed_ = false;
};

constexpr HeaderReading kCannotRead{HeaderReading::Unreadable, {}};

int clampedDimension(std::uint64_t value) {
  return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

std::string sizeOrUnreadable(const HeaderReading& reading, const char* unreadable) {
  if (reading.what == HeaderReading::Unreadable) return unreadable;
  if (reading.what == HeaderReading::Size) return frameSizeRefusal(reading.size);
  return "";
}

std::string judgeH264Unit(std::span<const std::uint8_t> nal) {
  if (nal.empty() || (nal[0] & 0x1f) != 7) return "";
  return sizeOrUnreadable(h264SequenceFrameSize(nal), "its H.264 sequence parameter set cannot be read");
}

// VP9's colour description (bit depth, colour space, subsampling) in an uncompressed header.
void skipVp9ColorConfig(HeaderBits& r, int profile) {
  if (profile >= 2) r.u(1);  // ten or twelve bits
  const std::uint32_t colorSpace = r.u(3);
  if (colorSpace != 7) {  // not RGB
    r.u(1);               // colour range
    if (profile == 1 || profile == 3) r.u(3);
  } else if (profile == 1 || profile == 3) {
    r.u(1);
  }
}

}  // namespace

std::string frameSizeRefusal(FrameSize size) {
  if (size.width <= 0 || size.height <= 0 ||
      static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) <= kMaxFramePixels) {
    return "";
  }
  return "its video frames are " + std::to_string(size.width) + " x " + std::to_string(size.height) +
         " pixels, more than the " + std::to_string(kMaxFramePixels) + " allowed";
}

HeaderReading h264SequenceFrameSize(std::span<const std::uint8_t> nal) {
  if (nal.size() < 4) return kCannotRead;
  HeaderBits r(nal.subspan(1), /*unescape=*/true);
  const std::uint32_t profile = r.u(8);
  r.u(16);  // constraints and level
  r.ue();   // its id
  // The profiles whose sets carry chroma format, bit depths and scaling matrices, as the decoder
  // (FFmpeg) has them. The stream parser also reads them for profiles 134, 135 and 139, the
  // decoder does not: the size it allocates for is the one read without them.
  static constexpr std::uint32_t kWithChromaFormat[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 144};
  if (std::find(std::begin(kWithChromaFormat), std::end(kWithChromaFormat), profile) != std::end(kWithChromaFormat)) {
    const std::uint64_t chroma = r.ue();
    if (chroma > 3) return kCannotRead;
    if (chroma == 3) r.u(1);
    r.ue(), r.ue(), r.u(1);  // bit depths, lossless
    if (r.u(1)) {            // scaling matrices
      for (int list = 0; list < (chroma != 3 ? 8 : 12) && !r.failed(); ++list) {
        if (!r.u(1)) continue;
        std::int64_t last = 8, next = 8;
        for (int j = 0; j < (list < 6 ? 16 : 64) && !r.failed(); ++j) {
          if (next != 0) next = (last + r.se()) & 0xff;
          if (next != 0) last = next;
        }
      }
    }
  }
  r.ue();  // frame number's size
  const std::uint64_t order = r.ue();
  if (order == 0) {
    r.ue();
  } else if (order == 1) {
    r.u(1), r.se(), r.se();
    const std::uint64_t cycle = r.ue();
    if (cycle > 255) return kCannotRead;
    for (std::uint64_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  } else if (order > 2) {
    return kCannotRead;
  }
  r.ue(), r.u(1);  // reference frames, gaps
  const std::uint64_t widthInBlocks = r.ue() + 1;
  const std::uint64_t heightInUnits = r.ue() + 1;
  const bool framesOnly = r.u(1);
  if (r.failed()) return kCannotRead;
  return {HeaderReading::Size, {clampedDimension(widthInBlocks * 16), clampedDimension(heightInUnits * 16 * (framesOnly ? 1 : 2))}};
}

HeaderReading vp8FrameSize(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return {};
  if (frame[0] & 1) return {};  // an inter frame
  // The tag (3 bytes), the start code (3), then the width and height (14 bits each, under 2 bits
  // of scaling, which changes no allocation).
  if (frame.size() < 10 || frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return kCannotRead;
  return {HeaderReading::Size, {(frame[6] | frame[7] << 8) & 0x3fff, (frame[8] | frame[9] << 8) & 0x3fff}};
}

HeaderReading vp9FrameSize(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return {};
  HeaderBits r(frame, /*unescape=*/false);
  if (r.u(2) != 2) return kCannotRead;  // frame marker
  const int low = static_cast<int>(r.u(1));
  const int profile = static_cast<int>(r.u(1)) << 1 | low;
  if (profile == 3) r.u(1);
  if (r.u(1)) return r.failed() ? kCannotRead : HeaderReading{};  // shows a frame decoded before
  const bool keyFrame = r.u(1) == 0;
  const bool showFrame = r.u(1);
  const bool errorResilient = r.u(1);
  bool explicitSize = true;
  if (keyFrame) {
    if (r.u(24) != 0x498342) return kCannotRead;  // sync code
    skipVp9ColorConfig(r, profile);
  } else {
    const bool intraOnly = showFrame ? false : r.u(1);
    if (!errorResilient) r.u(2);  // reset frame context
    if (intraOnly) {
      if (r.u(24) != 0x498342) return kCannotRead;
      if (profile > 0) skipVp9ColorConfig(r, profile);
      r.u(8);  // refreshed references
    } else {
      r.u(8);
      for (int i = 0; i < 3; ++i) r.u(4);  // reference index, sign bias
      // The size of the first reference it names, else its own.
      for (int i = 0; i < 3 && explicitSize; ++i) explicitSize = r.u(1) == 0;
    }
  }
  if (!explicitSize) return r.failed() ? kCannotRead : HeaderReading{};
  const std::uint32_t width = r.u(16) + 1;
  const std::uint32_t height = r.u(16) + 1;
  if (r.failed()) return kCannotRead;
  return {HeaderReading::Size, {static_cast<int>(width), static_cast<int>(height)}};
}

std::string judgeH264Units(std::span<const std::uint8_t> data, int lengthSize) {
  if (lengthSize > 0) {
    for (std::size_t at = 0; data.size() - at >= std::size_t(lengthSize);) {
      std::size_t length = 0;
      for (int k = 0; k < lengthSize; ++k) length = length << 8 | data[at++];
      length = std::min(length, data.size() - at);
      if (auto refusal = judgeH264Unit(data.subspan(at, length)); !refusal.empty()) return refusal;
      at += length;
    }
    return "";
  }
  // Start codes: a unit runs from after one to the next.
  std::size_t start = 0;
  bool started = false;
  for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (started) {
      if (auto refusal = judgeH264Unit(data.subspan(start, i - start)); !refusal.empty()) return refusal;
    }
    start = i + 3;
    started = true;
    i += 2;
  }
  return started ? judgeH264Unit(data.subspan(start)) : "";
}

std::string judgeH264Configuration(std::span<const std::uint8_t> avcC, int& lengthSize) {
  if (avcC.size() < 6) return "";
  lengthSize = (avcC[4] & 3) + 1;
  std::size_t at = 6;
  for (int n = avcC[5] & 0x1f; n > 0 && at + 2 <= avcC.size(); --n) {
    const std::size_t length = std::min<std::size_t>(std::size_t(avcC[at]) << 8 | avcC[at + 1], avcC.size() - at - 2);
    if (auto refusal = judgeH264Unit(avcC.subspan(at + 2, length)); !refusal.empty()) return refusal;
    at += 2 + length;
  }
  return "";
}

std::string judgeVp8Frame(std::span<const std::uint8_t> frame) {
  return sizeOrUnreadable(vp8FrameSize(frame), "its VP8 key frame header cannot be read");
}

std::string judgeVp9Frames(std::span<const std::uint8_t> data) {
  constexpr const char* kUnreadableVp9 = "its VP9 frame header cannot be read";
  // A superframe ends with an index: a marker byte, the frames' sizes, the marker again. Bytes
  // whose index does not add up are one frame, as the decoder takes them.
  if (!data.empty() && (data.back() & 0xe0) == 0xc0) {
    const std::uint8_t marker = data.back();
    const std::size_t frames = (marker & 7) + 1;
    const std::size_t sizeBytes = ((marker >> 3) & 3) + 1;
    const std::size_t index = 2 + sizeBytes * frames;
    if (data.size() >= index && data[data.size() - index] == marker) {
      std::size_t at = 0;
      const std::size_t end = data.size() - index;
      for (std::size_t f = 0; f < frames; ++f) {
        std::size_t size = 0;
        for (std::size_t k = 0; k < sizeBytes; ++k) size |= std::size_t(data[end + 1 + f * sizeBytes + k]) << (8 * k);
        if (size > end - at) return kUnreadableVp9;
        if (auto refusal = sizeOrUnreadable(vp9FrameSize(data.subspan(at, size)), kUnreadableVp9); !refusal.empty()) {
          return refusal;
        }
        at += size;
      }
      return "";
    }
  }
  return sizeOrUnreadable(vp9FrameSize(data), kUnreadableVp9);
}

}  // namespace brimvale::mediadecoder
