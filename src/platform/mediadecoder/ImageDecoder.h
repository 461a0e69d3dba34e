#pragma once
// One picture from outside, decoded in the media decoder (DecoderProcess, image mode): the app
// writes the encoded bytes as they arrive and gets back only the first frame's pixels, checked
// against its cap before any of them is read. The app never holds the whole encoded picture and
// never runs a decoder on it.
//
// A decoder that dies, passes its limits or its time, or sends anything malformed makes finish()
// (or write()) fail with one English reason; the decoder is ended then, and the next picture gets
// a fresh one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mediadecoder/DecoderProcess.h"

namespace brimvale::mediadecoder {

// A picture's first frame: `height` rows of `stride` bytes, RGBA, 8 bits each, not premultiplied.
struct DecodedImage {
  std::string format;  // "png", "jpeg", "gif" or "webp"
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

// How long a decoder may take after the last byte before it is ended.
inline constexpr std::chrono::seconds kImageDecodeDeadline{20};
// How long one write may wait for the decoder to take the bytes.
inline constexpr std::chrono::seconds kImageWriteWait{5};

class ImageDecoder {
public:
  // Starts a decoder for a picture of `format` (uikit::allowedImageFormat's name) of at most
  // `maxPixels` pixels; null, with the reason in `why`, when none can be started. The caller holds
  // a turn of DecoderKind::Image (waitForTurn) while it runs. Any thread.
  static std::unique_ptr<ImageDecoder> begin(const std::string& format, std::uint64_t maxPixels, std::string* why);
  ~ImageDecoder();
  ImageDecoder(const ImageDecoder&) = delete;
  ImageDecoder& operator=(const ImageDecoder&) = delete;

  // Hands on a piece of the bytes, waiting at most kImageWriteWait for the decoder to take it;
  // false, with the reason in `why`, when it did not (it refused the picture, ended or stalled).
  // One thread at a time.
  bool write(std::string_view piece, std::string* why);
  // Ends the bytes and reads the answer, waiting at most kImageDecodeDeadline: the pixels, or
  // nothing with the reason in `why`. Once.
  std::optional<DecodedImage> finish(std::string* why);

  // Decodes whole bytes of a known format in one go (for bytes the app keeps anyway), waiting for
  // a decoder's turn. Not on the main thread, which hands out the turns.
  static std::optional<DecodedImage> decode(const std::string& format, std::span<const std::uint8_t> bytes,
                                            std::uint64_t maxPixels, std::string* why);

  // Reads a decoder's answer from `fd` until `deadline`, checking each header against `format` and
  // `maxPixels` before it reads on: the pixels, or nothing with the reason in `why`. What finish()
  // does, apart for the tests that feed it a stranger's bytes.
  static std::optional<DecodedImage> readAnswer(int fd, const std::string& format, std::uint64_t maxPixels,
                                                std::chrono::steady_clock::time_point deadline, std::string* why);

private:
  ImageDecoder() = default;
  // The reason a write or the answer failed: the decoder's own words when it sent a failure, how
  // it ended when it died.
  std::string failureReason(const std::string& fallback);

  std::unique_ptr<DecoderProcess> process_;
  std::string format_;
  std::uint64_t maxPixels_ = 0;
  int input_ = -1;   // the app's end of the decoder's descriptor 0
  int output_ = -1;  // the app's end of its descriptor 1
  bool finished_ = false;
};

}  // namespace brimvale::mediadecoder
