// Pictures decoded in the media decoder: what the app reads back is checked before it is read (a
// stranger's answers fed through a pipe, and a stand-in decoder that lies, in the real sandbox),
// real decoders give the pixels, refuse what passes the cap, and fail with one reason when they
// die, and no write waits on a decoder.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// jpeglib.h wants size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
//
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/ImageDecoder.h"
#include "support/FewTasks.h"
#include "support/Files.h"
#include "support/Memory.h"
#include "support/CaseProgram.h"
#include "support/Process.h"

namespace brimvale::mediadecoder {
namespace {

namespace proto = protocol;
using namespace std::chrono_literals;

template <typename Body>
std::string message(proto::MessageType type, const Body& body, std::uint64_t dataBytes, const std::string& data = "") {
  proto::Header header;
  header.type = type;
  header.dataBytes = dataBytes;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         std::string(reinterpret_cast<const char*>(&body), sizeof body) + data;
}
// The picture's own size, the pixels that follow (its own size unless given), and their channels
// when said ahead.
std::string info(const char* format, int width, int height, int shownWidth = 0, int shownHeight = 0, int channels = 0) {
  proto::ImageInfoBody body;
  std::memcpy(body.format, format, std::strlen(format));
  body.width = width;
  body.height = height;
  body.shownWidth = shownWidth ? shownWidth : width;
  body.shownHeight = shownHeight ? shownHeight : height;
  body.channels = channels;
  return message(proto::MessageType::ImageInfo, body, 0);
}
std::string pixels(int width, int height, int stride, std::uint64_t dataBytes, const std::string& data, int channels = 4,
                   int inBuffer = 0) {
  return message(proto::MessageType::ImagePixels, proto::ImagePixelsBody{width, height, stride, channels, inBuffer},
                 dataBytes, data);
}
// The pixels read, byte for byte.
std::vector<std::uint8_t> bytesOf(const DecodedImage& image) {
  return {image.pixels.get(), image.pixels.get() + image.pixelBytes()};
}
std::string failure(const std::string& text, std::uint64_t dataBytes) {
  proto::Header header;
  header.type = proto::MessageType::Failure;
  header.dataBytes = dataBytes;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + text;
}

// What readAnswer makes of `answer`, written by a stranger that then closes its end (or, with
// `keepOpen`, goes silent).
std::optional<DecodedImage> readFrom(const std::string& answer, std::uint64_t maxPixels, std::string& why,
                                     bool keepOpen = false, ImageBox box = kWholePicture,
                                     std::span<const std::uint8_t> buffer = {}) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    EXPECT_TRUE(proto::writeAll(fds[1], answer.data(), answer.size()));
    if (!keepOpen) ::close(fds[1]);
  });
  auto image =
      ImageDecoder::readAnswer(fds[0], "png", maxPixels, std::chrono::steady_clock::now() + 300ms, &why, box, {}, buffer);
  writer.join();
  ::close(fds[0]);
  if (keepOpen) ::close(fds[1]);
  return image;
}

TEST(ImageDecoderAnswer, OnlyAWellFormedAnswerWithinTheCapIsRead) {
  const std::string rgba(2 * 2 * 4, '\x7f');
  const std::string good = info("png", 2, 2) + pixels(2, 2, 8, 16, rgba);
  std::string why;
  auto image = readFrom(good, 4, why);
  ASSERT_TRUE(image) << why;
  EXPECT_EQ((std::vector{image->width, image->height, image->stride, image->channels}), (std::vector{2, 2, 8, 4}));
  EXPECT_EQ(bytesOf(*image), std::vector<std::uint8_t>(rgba.begin(), rgba.end()));
  // An opaque picture may come as RGB, in rows of three bytes a pixel.
  const std::string rgb = "abcdefghijkl";
  auto opaque = readFrom(info("png", 2, 2) + pixels(2, 2, 6, 12, rgb, 3), 4, why);
  ASSERT_TRUE(opaque) << why;
  EXPECT_EQ((std::vector{opaque->stride, opaque->channels}), (std::vector{6, 3}));
  EXPECT_EQ(bytesOf(*opaque), std::vector<std::uint8_t>(rgb.begin(), rgb.end()));
  // A picture of 4 x 1 in a box of 2 x 2 comes as 2 x 1, and says its own size.
  auto fitted = readFrom(info("png", 4, 1, 2, 1) + pixels(2, 1, 8, 8, rgba.substr(0, 8)), 4, why, false, {2, 2});
  ASSERT_TRUE(fitted) << why;
  EXPECT_EQ((std::vector{fitted->width, fitted->height, fitted->originalWidth, fitted->originalHeight}),
            (std::vector{2, 1, 4, 1}));
  // Pixels said to be in the decoder's pixel buffer are copied from there, at the size checked.
  const std::string inBuffer = rgba + "the rest of the buffer";
  auto copied = readFrom(info("png", 2, 2) + pixels(2, 2, 8, 0, "", 4, 1), 4, why, false, kWholePicture,
                         std::span(reinterpret_cast<const std::uint8_t*>(inBuffer.data()), inBuffer.size()));
  ASSERT_TRUE(copied) << why;
  EXPECT_EQ(bytesOf(*copied), std::vector<std::uint8_t>(rgba.begin(), rgba.end()));
  // One that has no buffer, or one too small, is refused; and none of it follows the message.
  for (const std::size_t size : {std::size_t{0}, std::size_t{15}}) {
    SCOPED_TRACE(size);
    std::string reason;
    EXPECT_FALSE(readFrom(info("png", 2, 2) + pixels(2, 2, 8, 0, "", 4, 1), 4, reason, false, kWholePicture,
                          std::span(reinterpret_cast<const std::uint8_t*>(inBuffer.data()), size)));
    EXPECT_EQ(reason, "its decoder said 16 bytes of pixels are in its buffer of " + std::to_string(size));
  }

  struct Case {
    const char* name;
    std::string answer;
    std::string why;  // "" when it ended without a reason (the caller then says how the decoder ended)
    bool keepOpen = false;
    ImageBox box = kWholePicture;
  };
  std::string badMark = good;
  badMark[0] = 'X';
  const std::vector<Case> cases = {
      {"its own failure", failure("it is 9 x 9 pixels", 18), "it is 9 x 9 pixels"},
      {"a failure with control bytes", failure("bad\n\x1b[2J", 8), "bad??[2J"},
      {"a failure far too long", failure("", 1ull << 40), "its decoder sent a failure too long to read"},
      {"no mark", badMark, "its decoder sent a message without its mark"},
      {"another type first", message(proto::MessageType::StreamInfo, proto::StreamInfoBody{}, 0),
       "its decoder sent a message of type 4 where it owed another"},
      {"another format", info("gif", 2, 2) + pixels(2, 2, 8, 16, rgba), "its decoder said it is gif, not png"},
      {"a size over the cap", info("png", 3, 2), "its decoder said it is 3 x 2 pixels, more than the 4 allowed"},
      {"a size of nothing", info("png", 0, 5), "its decoder said it is 0 x 5 pixels, more than the 4 allowed"},
      {"a negative size", info("png", -2, -2), "its decoder said it is -2 x -2 pixels, more than the 4 allowed"},
      {"pixels of another size", info("png", 2, 2) + pixels(1, 4, 4, 16, rgba),
       "its decoder sent pixels of 1 x 4 for a picture of 2 x 2"},
      {"rows too short", info("png", 2, 2) + pixels(2, 2, 4, 8, rgba), "its decoder sent rows of 4 bytes for 2 pixels"},
      {"RGB rows of RGBA's length", info("png", 2, 2) + pixels(2, 2, 8, 16, rgba, 3), "its decoder sent rows of 8 bytes for 2 pixels"},
      {"RGB with more data announced", info("png", 2, 2) + pixels(2, 2, 6, 16, rgba, 3),
       "its decoder announced 16 bytes of pixels where 12 were due"},
      {"pixels of no layout it knows", info("png", 2, 2) + pixels(2, 2, 16, 32, rgba + rgba, 8),
       "its decoder sent pixels of 8 channels"},
      {"pixels of no channels", info("png", 2, 2) + pixels(2, 2, 0, 0, "", 0), "its decoder sent pixels of 0 channels"},
      {"channels said ahead of no layout it knows", info("png", 2, 2, 0, 0, 7) + pixels(2, 2, 8, 16, rgba),
       "its decoder said its pixels have 7 channels"},
      {"pixels of other channels than it said ahead", info("png", 2, 2, 0, 0, 4) + pixels(2, 2, 6, 12, rgba.substr(0, 12), 3),
       "its decoder sent pixels of 3 channels where it said 4"},
      // Padding would let the answer pass the cap in bytes.
      {"rows padded past their pixels", info("png", 1, 4) + pixels(1, 4, 8, 32, rgba + rgba),
       "its decoder sent rows of 8 bytes for 1 pixels"},
      {"rows far too long", info("png", 2, 2) + pixels(2, 2, 1 << 30, 1ull << 31, ""),
       "its decoder sent rows of 1073741824 bytes for 2 pixels"},
      {"more data announced than the rows hold", info("png", 2, 2) + pixels(2, 2, 8, 1ull << 40, rgba),
       "its decoder announced 1099511627776 bytes of pixels where 16 were due"},
      // A box of 2 x 2: a picture of 4 x 1 is sent as 2 x 1, exactly.
      {"pixels past the box", info("png", 4, 1) + pixels(4, 1, 16, 16, rgba), "its decoder said it sends 4 x 1 pixels of a picture of 4 x 1, where its box allows 2 x 1", false, {2, 2}},
      {"another shape in the box", info("png", 4, 1, 2, 2) + pixels(2, 2, 8, 16, rgba), "its decoder said it sends 2 x 2 pixels of a picture of 4 x 1, where its box allows 2 x 1", false, {2, 2}},
      {"pixels of another size than it said", info("png", 4, 1, 2, 1) + pixels(2, 2, 8, 16, rgba), "its decoder sent pixels of 2 x 2 for a picture of 2 x 1", false, {2, 2}},
      {"pixels in a buffer it has not, and after the message", info("png", 2, 2) + pixels(2, 2, 8, 16, rgba, 4, 1),
       "its decoder said 16 bytes of pixels are in its buffer of 0"},
      {"pixels in no place it knows", info("png", 2, 2) + pixels(2, 2, 8, 16, rgba, 4, 7),
       "its decoder said its pixels are in place 7"},
      {"data after the size", message(proto::MessageType::ImageInfo, proto::ImageInfoBody{{'p', 'n', 'g'}, 2, 2, 2, 2, 0}, 5),
       "its decoder sent data after the picture's size"},
      {"pixels cut short", info("png", 2, 2) + pixels(2, 2, 8, 16, rgba.substr(0, 9)), ""},
      {"nothing at all", "", ""},
      {"silence", info("png", 2, 2), "its decoder took longer than 20 s", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::PeakMemory peak;
    std::string reason = "unset";
    EXPECT_FALSE(readFrom(c.answer, 4, reason, c.keepOpen, c.box));
    EXPECT_EQ(reason, c.why);
    // Nothing of an announced size was allocated before it was checked.
    if (auto growth = peak.growth()) {
      EXPECT_LT(*growth, 64u << 20);
    }
  }
}

std::string savedAs(const char* format, int width, int height, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366cc80);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr)) << format;
  std::string bytes(buffer ? buffer : "", size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// While it lives, pictures are decoded by the stand-in that lies (standins/LyingImageDecoder.cpp).
struct LyingDecoder {
  LyingDecoder() { mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_IMAGE_DECODER, {"LIE"}); }
  ~LyingDecoder() { mediadecoder::testing::useStandInDecoder(""); }
  LyingDecoder(const LyingDecoder&) = delete;
  LyingDecoder& operator=(const LyingDecoder&) = delete;
};
// The bytes that make it tell the lie `name`.
std::string lie(const std::string& name) { return std::string("\x89PNG\r\n\x1a\n", 8) + name + "\n"; }

// decode() waits for a turn, which may be handed out on the main queue: it runs off the main
// thread while this one runs the main loop.
std::optional<DecodedImage> decodeAside(const char* format, const std::string& bytes, std::uint64_t maxPixels,
                                        std::string& why, ImageBox box = kWholePicture) {
  std::optional<DecodedImage> image;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    image = ImageDecoder::decode(format, bytesOf(bytes), maxPixels, &why, box);
    done = true;
  });
  dispatch::runMainUntil([&] { return done.load(); }, 60s);
  worker.join();
  return image;
}

// A GIF whose screen is 1 x 1 and whose one frame is `side` x `side`, which the decoder allocates
// whole.
std::string gifWithFrame(std::uint16_t side) {
  const std::string size{char(side & 0xff), char(side >> 8)};
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19) + "," + std::string(4, '\0') +
         size + size + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}

TEST(ImageDecoderProcess, GivesTheFirstFramesPixelsAndOneReasonForWhatItRefusesOrDiesOf) {
  std::string why;
  // A picture without alpha comes back as RGB, in packed rows of three bytes a pixel.
  auto jpeg = decodeAside("jpeg", savedAs("jpeg", 37, 23, false), 4096 * 4096, why);
  ASSERT_TRUE(jpeg) << why;
  EXPECT_EQ((std::vector{jpeg->width, jpeg->height, jpeg->stride, jpeg->channels}), (std::vector{37, 23, 37 * 3, 3}));
  EXPECT_EQ(jpeg->pixelBytes(), 37u * 3 * 23);
  const auto last = bytesOf(*jpeg).back();
  EXPECT_NEAR(last, 0xcc, 3) << "the last row's last pixel is its own, not a pad";
  auto png = decodeAside("png", savedAs("png", 5, 3, true), 15, why);
  ASSERT_TRUE(png) << why;
  EXPECT_EQ(png->channels, 4);
  EXPECT_EQ((std::vector<int>(png->pixels.get(), png->pixels.get() + 4)), (std::vector{0x33, 0x66, 0xcc, 0x80}))
      << "not premultiplied";

  struct Case {
    const char* name;
    const char* format;
    std::string bytes;
    std::string whyStart;
  };
  const std::vector<Case> cases = {
      {"over the cap", "png", savedAs("png", 5, 4, true), "it is 5 x 4 pixels, more than the 15 allowed"},
      {"not what it was said to be", "gif", savedAs("png", 2, 2, true), "it does not decode as gif"},
      {"cut short", "png", savedAs("png", 5, 3, true).substr(0, 40), "it does not decode as png"},
      {"a format it may not decode", "bmp", savedAs("bmp", 2, 2, true), "it is not a PNG, JPEG, GIF or WebP image"},
      // The frame within the cap on its screen but allocated at 23000 x 23000: the decoder passes
      // its memory limit, never the app.
      {"a frame far larger than its screen", "gif", gifWithFrame(23000), "its decoder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::PeakMemory peak;
    why.clear();
    EXPECT_FALSE(decodeAside(c.format, c.bytes, 15, why));
    EXPECT_EQ(why.rfind(c.whyStart, 0), 0u) << why;
    if (auto growth = peak.growth()) {
      EXPECT_LT(*growth, 64u << 20);
    }
  }
}

// A picture larger than its box comes scaled down to fit it, in its own shape (one factor for both
// sides, no side below a pixel), in its own colours, and says its own size; one that fits comes
// whole.
TEST(ImageDecoderProcess, APictureLargerThanItsBoxComesScaledToFitItInItsShape) {
  struct Case {
    const char* format;
    int width, height;
    ImageBox box;
    int shownWidth, shownHeight;
  };
  const std::vector<Case> cases = {
      {"png", 400, 100, {64, 64}, 64, 16},
      {"png", 100, 400, {64, 64}, 16, 64},
      {"jpeg", 1000, 600, {300, 200}, 300, 180},
      {"png", 1000, 3, {64, 64}, 64, 1},
      {"png", 2000, 2000, {1280, 800}, 800, 800},
      {"png", 30, 20, {64, 64}, 30, 20},
      {"png", 64, 64, {64, 64}, 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + " x " + std::to_string(c.height));
    const bool alpha = std::string(c.format) == "png";
    std::string why;
    auto image = decodeAside(c.format, savedAs(c.format, c.width, c.height, alpha), 4096 * 4096, why, c.box);
    ASSERT_TRUE(image) << why;
    const int channels = alpha ? 4 : 3;
    EXPECT_EQ((std::vector{image->width, image->height, image->stride, image->channels, image->originalWidth,
                           image->originalHeight}),
              (std::vector{c.shownWidth, c.shownHeight, c.shownWidth * channels, channels, c.width, c.height}));
    ASSERT_EQ(image->pixelBytes(), std::size_t(c.shownWidth) * c.shownHeight * channels);
    // One colour in, the same colour out (a JPEG's within its rounding).
    const std::vector<int> expected{0x33, 0x66, 0xcc, 0x80};
    const std::size_t middle = (std::size_t(c.shownHeight / 2) * c.shownWidth + c.shownWidth / 2) * channels;
    for (int k = 0; k < channels; ++k) EXPECT_NEAR(image->pixels[middle + k], expected[k], 3) << "channel " << k;
  }
}

// A PNG of 2 x 2 opaque pixels stored interlaced (Adam7): at this size only passes 1, 6 and 7 hold
// pixels, (0,0), (1,0) and the second row.
std::string interlacedPng() {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string typed = type + data;
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(static_cast<std::uint32_t>(crc));
  };
  // Each pass's rows start with filter 0: red at (0,0), green at (1,0), blue and white below.
  const std::string raw = std::string("\0\xff\0\0", 4) + std::string("\0\0\xff\0", 4) +
                          std::string("\0\0\0\xff\xff\xff\xff", 7);
  uLongf deflatedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(deflatedSize, '\0');
  EXPECT_EQ(::compress(reinterpret_cast<Bytef*>(deflated.data()), &deflatedSize,
                       reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())),
            Z_OK);
  deflated.resize(deflatedSize);
  // 8 bits, RGB, deflate, no filter method, Adam7.
  const std::string header = be32(2) + be32(2) + std::string("\x08\x02\x00\x00\x01", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", deflated) + chunk("IEND", "");
}

// A progressive JPEG of `width` x `height` grey pixels, made by the system's JPEG tools.
std::string progressiveJpeg(int width, int height) {
  brimvale::testing::TempDir dir;
  const auto ppm = dir.path() / "grey.ppm", jpeg = dir.path() / "grey.jpg";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n"
        << width << " " << height << "\n255\n"
        << std::string(std::size_t(width) * height * 3, '\x80');
  }
  const std::string command = "cjpeg -progressive -outfile '" + jpeg.string() + "' '" + ppm.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(jpeg, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The forms pictures on the web take decode in the sandbox, under its system-call filter, to the
// pixels they hold.
TEST(ImageDecoderProcess, PictureFormsOfTheWebDecodeInTheSandbox) {
  const std::string jpeg = progressiveJpeg(40, 24);
  ASSERT_GT(jpeg.size(), 4u);
  // A progressive frame's marker: SOF2.
  ASSERT_NE(jpeg.find(std::string("\xff\xc2", 2)), std::string::npos) << "not progressive";
  struct Case {
    const char* name;
    const char* format;
    std::string bytes;
    int width, height;
    std::vector<std::uint8_t> pixels;  // empty: any
  };
  const std::vector<Case> cases = {
      // Each pass's pixel in its place: red, green; blue, white; opaque, as RGB.
      {"interlaced PNG", "png", interlacedPng(), 2, 2, {0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
      {"progressive JPEG", "jpeg", jpeg, 40, 24, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto image = decodeAside(c.format, c.bytes, 4096 * 4096, why);
    ASSERT_TRUE(image) << why;
    EXPECT_EQ((std::vector{image->width, image->height}), (std::vector{c.width, c.height}));
    EXPECT_EQ(image->channels, 3);
    ASSERT_EQ(image->pixelBytes(), std::size_t(c.width) * c.height * 3);
    if (!c.pixels.empty()) {
      EXPECT_EQ(bytesOf(*image), c.pixels);
    }
  }
}

// The calls the real picture decoders make, as they decode every picture kind at up to 1920 x 1080,
// are all on Landlock's allow-list or quietly refused by it: the warden never says one.
TEST(ImageDecoderProcess, EveryPictureKindDecodesInLandlocksWayWithoutARefusedCall) {
  if (detail::landlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  mediadecoder::testing::useSandboxWay(SandboxWay::Landlock);
  std::mutex linesMutex;
  std::vector<std::string> refused;
  foundation::log::setSink([&](std::string_view text, bool) {
    std::lock_guard lock(linesMutex);
    if (text.find("which its sandbox does not allow") != std::string_view::npos) refused.emplace_back(text);
  });
  const struct {
    const char* name;
    const char* format;
    std::string bytes;
  } cases[] = {
      {"PNG", "png", savedAs("png", 1920, 1080, true)},
      {"interlaced PNG", "png", interlacedPng()},
      {"JPEG", "jpeg", savedAs("jpeg", 1920, 1080, false)},
      {"progressive JPEG", "jpeg", progressiveJpeg(1920, 1080)},
      {"WebP", "webp", savedAs("webp", 1920, 1080, true)},
      {"GIF", "gif", gifWithFrame(1)},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_TRUE(decodeAside(c.format, c.bytes, 1920 * 1080, why)) << c.name << ": " << why;
  }
  foundation::log::setSink(nullptr);
  mediadecoder::testing::useSandboxWay(SandboxWay::None);
  EXPECT_EQ(refused, std::vector<std::string>{});
}

// A JPEG of `width` x `height` in `space` (RGB, grey or CMYK's inks), of smooth gradients with some
// grain, made by libjpeg.
std::string jpegIn(J_COLOR_SPACE space, int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4
                                                                          : 3;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(std::size_t(width) * cinfo.input_components);
  std::uint32_t grain = 2463534242u;
  while (cinfo.next_scanline < cinfo.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      grain ^= grain << 13, grain ^= grain >> 17, grain ^= grain << 5;
      row[i] = static_cast<unsigned char>((i * 255 / row.size() + cinfo.next_scanline * 2 + (grain & 15)) & 0xff);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// What gdk-pixbuf's own loader makes of `bytes` in this process, in packed rows.
struct Loaded {
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};
Loaded loadedHere(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  Loaded loaded;
  if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    loaded.channels = gdk_pixbuf_get_n_channels(pixbuf);
    const std::size_t rowBytes = std::size_t(gdk_pixbuf_get_width(pixbuf)) * loaded.channels;
    const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
      const guchar* row = rows + std::size_t(y) * gdk_pixbuf_get_rowstride(pixbuf);
      loaded.pixels.insert(loaded.pixels.end(), row, row + rowBytes);
    }
  }
  g_object_unref(loader);
  return loaded;
}

// JPEGs come to the very pixels gdk-pixbuf's loader gives them, whatever their colours and
// however their bytes come; one cut short differs only in the band of rows the cut falls in (libjpeg
// ends it in its last colour, the loader grey). What is not a JPEG, or what passes the cap, is
// refused with its reason.
TEST(ImageDecoderProcess, JpegsComeToThePixelsTheLoaderGivesThem) {
  const std::string photograph = jpegIn(JCS_RGB, 120, 80);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t piece;  // written to the decoder this many bytes at a time
    int rowsMayDiffer;
  };
  const std::vector<Case> cases = {
      {"a photograph", photograph, photograph.size(), 0},
      {"a photograph a few bytes at a time", photograph, 37, 0},
      {"grey", jpegIn(JCS_GRAYSCALE, 64, 48), 1000, 0},
      {"inks", jpegIn(JCS_CMYK, 64, 48), 1000, 0},
      {"cut short", photograph.substr(0, photograph.size() / 2), 1000, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded expected = loadedHere(c.bytes);
    ASSERT_FALSE(expected.pixels.empty());
    std::string why;
    auto decoder = ImageDecoder::begin("jpeg", 4096 * 4096, c.bytes.size(), &why);
    ASSERT_TRUE(decoder) << why;
    for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) {
      ASSERT_TRUE(decoder->write(std::string_view(c.bytes).substr(at, c.piece), &why)) << why;
    }
    auto image = decoder->finish(&why);
    ASSERT_TRUE(image) << why;
    ASSERT_EQ(image->channels, expected.channels);
    const std::vector<std::uint8_t> got = bytesOf(*image);
    ASSERT_EQ(got.size(), expected.pixels.size());
    const std::size_t rowBytes = std::size_t(image->width) * image->channels;
    int differing = 0;
    for (std::size_t at = 0; at < got.size(); at += rowBytes) {
      differing += !std::equal(got.begin() + at, got.begin() + at + rowBytes, expected.pixels.begin() + at);
    }
    EXPECT_LE(differing, c.rowsMayDiffer) << "rows unlike the loader's";
  }

  struct Refusal {
    const char* name;
    std::string bytes;
    std::uint64_t maxPixels;
    std::string why;
  };
  const std::vector<Refusal> refusals = {
      {"over the cap", photograph, 120 * 80 - 1, "it is 120 x 80 pixels, more than the 9599 allowed"},
      {"inks over the cap", jpegIn(JCS_CMYK, 64, 48), 64 * 48 - 1, "it is 64 x 48 pixels, more than the 3071 allowed"},
      {"a PNG", savedAs("png", 4, 4, false), 4096, "it does not decode as jpeg (Not a JPEG file"},
      {"its header alone", photograph.substr(0, 300), 4096 * 4096, "it does not decode as jpeg ("},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(decodeAside("jpeg", c.bytes, c.maxPixels, why));
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
  }
}

// A decoder that refuses a picture from its first bytes stops reading: the next write learns why,
// and so does finish(), without waiting out any time.
TEST(ImageDecoderProcess, AWriteToADecoderThatRefusedSaysWhy) {
  std::string why;
  auto decoder = ImageDecoder::begin("png", 16, 1 << 20, &why);
  ASSERT_TRUE(decoder) << why;
  EXPECT_TRUE(decoder->write(savedAs("png", 8, 8, true), &why)) << why;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool written = true;
  while (written && std::chrono::steady_clock::now() < deadline) {
    written = decoder->write("", &why);
    if (written) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(written) << "no write heard of the refusal";
  EXPECT_EQ(why, "it is 8 x 8 pixels, more than the 16 allowed");
  std::string finished;
  EXPECT_FALSE(decoder->finish(&finished));
  EXPECT_EQ(finished, why);
  EXPECT_LT(std::chrono::steady_clock::now() - deadline, 0s);
}

// Bytes are queued, never waited on: a decoder that takes none of them holds no write, and is
// ended kImageWriteWait after it last took some; so is one that takes more than a picture may be.
TEST(ImageDecoderProcess, WritesNeverWaitOnTheDecoder) {
  LyingDecoder liar;
  std::string why;
  auto decoder = ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why);
  ASSERT_TRUE(decoder) << why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(decoder->write(lie("no-reading"), &why)) << why;
  // Far more than the socket holds.
  const std::string filler(256 * 1024, '\0');
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(decoder->write(filler, &why)) << why;
  EXPECT_LT(std::chrono::steady_clock::now() - start, kImageWriteWait) << "a write waited on the decoder";
  EXPECT_FALSE(decoder->finish(&why));
  EXPECT_EQ(why, "its decoder took no bytes for 5 s");

  auto small = ImageDecoder::begin("png", 4, 1000, &why);
  ASSERT_TRUE(small) << why;
  EXPECT_TRUE(small->write(std::string(1000, 'x'), &why));
  EXPECT_FALSE(small->write("x", &why));
  EXPECT_EQ(why, "it is more than the 1000 bytes a picture of 4 pixels may take");
  EXPECT_FALSE(small->finish(&why));
  EXPECT_EQ(why, "it is more than the 1000 bytes a picture of 4 pixels may take");
}

// While it lives, pictures are decoded by the stand-in that takes 128 KiB a second and never answers
// (standins/SlowImageDecoder.cpp).
struct SlowDecoder {
  SlowDecoder() { mediadecoder::testing::useStandInDecoder(BRIMVALE_SLOW_IMAGE_DECODER, {"SLOW"}); }
  ~SlowDecoder() { mediadecoder::testing::useStandInDecoder(""); }
  SlowDecoder(const SlowDecoder&) = delete;
  SlowDecoder& operator=(const SlowDecoder&) = delete;
};

// Every byte queued is told of as it leaves the queue, taken or dropped, so that a caller can count
// what waits: all of a decoded picture's by the time its answer is read, and all of a failed one's
// once it failed. A decoder that takes a little at a time, never long enough apart to pass
// kImageWriteWait, is ended once the picture's bytes have waited kImageBytesWait in all.
TEST(ImageDecoderProcess, EveryQueuedByteIsToldOfAndASlowReaderIsEndedByItsPicturesWholeWait) {
  std::string why;
  std::atomic<std::uint64_t> told{0};
  auto tell = [&](std::uint64_t bytes) { told += bytes; };
  const std::string png = savedAs("png", 300, 200, false);
  auto decoder = ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why, kWholePicture, {}, tell);
  ASSERT_TRUE(decoder) << why;
  ASSERT_TRUE(decoder->write(png.substr(0, 100), &why) && decoder->write(png.substr(100), &why)) << why;
  ASSERT_TRUE(decoder->finish(&why)) << why;
  EXPECT_EQ(told.load(), png.size());

  SlowDecoder slow;
  told = 0;
  decoder = ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why, kWholePicture, {}, tell);
  ASSERT_TRUE(decoder) << why;
  const auto start = std::chrono::steady_clock::now();
  const std::string filler(1 << 20, '\0');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(decoder->write(filler, &why)) << why;
  // No finish() yet, whose own deadline would come first: the writes hear of the failure.
  bool written = true;
  while (written && std::chrono::steady_clock::now() - start < kImageBytesWait + 30s) {
    std::this_thread::sleep_for(20ms);
    written = decoder->write("", &why);
  }
  ASSERT_FALSE(written) << "the slow reader was never ended";
  EXPECT_EQ(why, "its decoder left its bytes waiting for more than 20 s in all");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kImageBytesWait) << "ended by its waits together";
  // The feeder drops what is left just after the failure is kept: a write may hear of it first.
  const auto failedAt = std::chrono::steady_clock::now();
  while (told.load() < (4u << 20) && std::chrono::steady_clock::now() - failedAt < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(told.load(), 4u << 20) << "taken or dropped";
  EXPECT_FALSE(decoder->finish(&why));
  EXPECT_EQ(why, "its decoder left its bytes waiting for more than 20 s in all");
}

constexpr const char* kExitingProgramVariable = "BRIMVALE_TEST_EXITING_PROGRAM";
constexpr const char* kExitingMark = "exiting now";

// The program of the case below: exits while a picture of a pool's block waits on a decoder that
// never answers, once its decoder has taken the picture's first bytes ("running"), or as soon as
// the picture was asked for ("asked"), when its decoder may not have started yet, nor the way of
// the sandbox been found.
void exitWhileAPictureWaits(const std::string& when) {
  mediadecoder::testing::useStandInDecoder(BRIMVALE_SLOW_IMAGE_DECODER, {"SLOW"});
  std::promise<void> asked, taken;
  std::atomic<bool> told{false};
  dispatch::global().async([&] {
    std::string why;
    auto decoder = ImageDecoder::begin("png", 4096 * 4096, 1 << 20, &why, kWholePicture, {}, [&](std::uint64_t) {
      if (!told.exchange(true)) taken.set_value();
    });
    if (!decoder || !decoder->write(std::string(100, 'x'), &why)) {
      std::cout << "no picture: " << why << std::endl;
      std::_Exit(4);
    }
    asked.set_value();
    decoder->finish(&why);  // never answered
  });
  if (when == "asked") {
    asked.get_future().wait();
  } else {
    taken.get_future().wait();
    // Told of as taken, not dropped: a decoder was started for it.
    if (testing::pictureDecodersUsed() == 0) {
      std::cout << "its picture's bytes were dropped: no decoder started" << std::endl;
      std::_Exit(5);
    }
  }
  std::cout << kExitingMark << std::endl;
  std::exit(0);
}

// A program that exits while a picture of a pool's block waits on a decoder ends at once, however
// far its decoder got: its exit kills the decoders and starts no more instead of waiting for the
// block (the pool gives its blocks 5 s, and says so when one is left behind), and the kernel ends
// the rest of their sandboxes. The program is this case run again as a process of its own: its
// pool and exit handlers are its own, whatever the suite ran before.
TEST(ImageDecoderProcess, TheProgramsExitWaitsForNoDecoder) {
  if (const char* when = brimvale::testing::casePart(kExitingProgramVariable)) return exitWhileAPictureWaits(when);
  for (const char* when : {"running", "asked"}) {
    SCOPED_TRACE(when);
    brimvale::testing::CaseProgram program(brimvale::testing::CaseProgram::Environment{{kExitingProgramVariable, when}});
    ASSERT_TRUE(program.lineAfter(kExitingMark, 120s)) << "its picture did not start:\n"
                                                       << program.said();
    const auto start = std::chrono::steady_clock::now();
    const auto status = program.wait(60s);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string said = program.said();
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.find("left behind"), std::string::npos) << said;
    EXPECT_LT(took, 4s) << "its exit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                        << said;
  }
}

// With the player's tasks used up (a real limit: this case runs again as an ordinary account alone
// in a user namespace, whose own count of tasks the kernel holds to RLIMIT_NPROC), a picture whose
// threads cannot be made fails with one reason and the process goes on: its feeder, and then the
// session's keeper, the spares' thread and the decoder's sandbox.
TEST(ImageDecoderProcess, APictureWhoseThreadsCannotBeMadeFailsWithAReasonAndTheProcessGoesOn) {
  using brimvale::testing::allowTasks;
  if (brimvale::testing::checkedAgainWithFewTasks(90s)) return;
  std::string why;
  allowTasks(0);
  auto session = std::make_shared<PictureSession>();
  EXPECT_FALSE(ImageDecoder::begin("png", 4096 * 4096, 1 << 20, &why, kWholePicture, session));
  EXPECT_EQ(why.rfind("cannot start its decoder: ", 0), 0u) << why;
  std::cout << "no thread at all: " << why << std::endl;

  // Its own thread, and no other.
  allowTasks(1);
  auto decoder = ImageDecoder::begin("png", 4096 * 4096, 1 << 20, &why, kWholePicture, session);
  ASSERT_TRUE(decoder) << why;
  why.clear();
  decoder->write(savedAs("png", 8, 8, true), &why);
  EXPECT_FALSE(decoder->finish(&why));
  EXPECT_FALSE(why.empty());
  std::cout << "its own thread only: " << why << std::endl;
  decoder.reset();
  session.reset();
  allowTasks(std::nullopt);
  std::thread([] {}).join();
}

struct Lie {
  const char* name;
  std::string why;  // "" for the stand-in's one honest answer
  ImageBox box = kWholePicture;
  std::uint64_t most = 100u << 20;  // the most its answer may cost above the honest one's
};

// Tells each lie through decode(), in the real sandbox: one reason each, within the decoder's
// deadline and the decoder's start and end, and never more than 100 MiB above what an honest answer
// cost this process; the real decoder decodes the next picture.
void tellLies(const std::vector<Lie>& lies) {
  const std::string png = savedAs("png", 5, 3, true);
  std::optional<std::uint64_t> honest;
  for (const auto& l : lies) {
    SCOPED_TRACE(l.name);
    std::string why;
    {
      LyingDecoder liar;
      brimvale::testing::PeakMemory peak;
      const auto start = std::chrono::steady_clock::now();
      auto image = decodeAside("png", lie(l.name), 4096 * 4096, why, l.box);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kImageDecodeDeadline + 15s);
      if (l.why.empty()) {
        ASSERT_TRUE(image) << why;
        EXPECT_EQ((std::vector{image->width, image->height, image->stride}), (std::vector{2, 2, 8}));
      } else {
        EXPECT_FALSE(image);
        EXPECT_EQ(why, l.why);
      }
      auto growth = peak.growth();
      ASSERT_TRUE(growth) << "the kernel's peak memory cannot be read here";
      if (l.why.empty()) {
        honest = growth;
      } else {
        ASSERT_TRUE(honest) << "the honest answer comes first";
        EXPECT_LT(*growth, *honest + l.most) << "the peak grew by " << (*growth >> 20) << " MiB";
      }
    }
    auto real = decodeAside("png", png, 15, why);
    ASSERT_TRUE(real) << why;
    EXPECT_EQ((std::vector{real->width, real->height}), (std::vector{5, 3}));
  }
}

TEST(ImageDecoderLies, EachLieIsRefusedWithOneReasonAndCostsTheAppNothing) {
  const std::string cap = std::to_string(4096 * 4096);
  tellLies({
      {"honest", ""},
      {"endless-pixels", "its decoder announced 18446744073709551615 bytes of pixels where 16 were due"},
      {"overflowing-rows", "its decoder sent rows of 12 bytes for 2 pixels"},
      // 1 x 16777216 pixels is within the cap; in rows of 68 bytes it would be 1 GiB.
      {"tall-padded-rows", "its decoder sent rows of 68 bytes for 1 pixels"},
      {"other-size", "its decoder sent pixels of 4 x 1 for a picture of 2 x 2"},
      {"negative-size", "its decoder said it is -1 x -16777216 pixels, more than the " + cap + " allowed"},
      {"endless-reason", "its decoder sent a failure too long to read"},
      {"endless-announcements", "its decoder sent a message of type 2 where it owed another"},
      {"random-bytes", "its decoder sent a message without its mark"},
      // A box of 64 x 64: the 64 MiB it announces are never read, nor any of them.
      {"past-the-box", "its decoder said it sends 4096 x 4096 pixels of a picture of 4096 x 4096, where its box allows 64 x 64", {64, 64}, 16u << 20},
      {"other-shape", "its decoder said it sends 64 x 64 pixels of a picture of 4096 x 1024, where its box allows 64 x 16", {64, 64}},
  });
}

// One picture through `session`'s decoder, begun, fed and finished here: its pixels, or nothing
// with `why`.
std::optional<DecodedImage> throughSession(const std::shared_ptr<PictureSession>& session, const std::string& bytes,
                                           std::string& why, ImageBox box = kWholePicture) {
  auto decoder = ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why, box, session);
  if (!decoder || !decoder->write(bytes, &why)) return std::nullopt;
  return decoder->finish(&why);
}

// One owner's pictures go through one decoder in turn, each in its own box and with its own
// pixels; a picture it refuses (and so ends) is followed by one that loads on a fresh decoder, and
// another owner's pictures never take it.
TEST(ImageDecoderSharing, AnOwnersPicturesShareOneDecoderUntilItFails) {
  std::string why;
  const std::uint64_t before = testing::pictureDecodersUsed();
  auto session = std::make_shared<PictureSession>();
  struct Picture {
    int width, height;
    ImageBox box;
    std::vector<int> shown;
  };
  for (const Picture& p : {Picture{40, 20, kWholePicture, {40, 20}}, Picture{300, 100, {60, 60}, {60, 20}},
                           Picture{7, 9, {64, 64}, {7, 9}}, Picture{128, 128, {64, 64}, {64, 64}}}) {
    auto image = throughSession(session, savedAs("png", p.width, p.height, p.width % 2 == 0), why, p.box);
    ASSERT_TRUE(image) << why;
    EXPECT_EQ((std::vector{image->width, image->height}), p.shown);
    EXPECT_EQ((std::vector{image->originalWidth, image->originalHeight}), (std::vector{p.width, p.height}));
  }
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 1u);

  // Bytes that are no PNG: refused, and the decoder ended with it.
  EXPECT_FALSE(throughSession(session, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x'), why));
  EXPECT_NE(why.find("it does not decode as png"), std::string::npos) << why;
  auto after = throughSession(session, savedAs("png", 5, 3, true), why);
  ASSERT_TRUE(after) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 2u);
  EXPECT_TRUE(throughSession(session, savedAs("png", 6, 6, true), why)) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 2u);

  // Another owner, and a picture of nobody's, each get their own.
  auto other = std::make_shared<PictureSession>();
  EXPECT_TRUE(throughSession(other, savedAs("png", 5, 3, true), why)) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 3u);
  EXPECT_TRUE(throughSession(nullptr, savedAs("png", 5, 3, true), why)) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 4u);
  EXPECT_TRUE(throughSession(session, savedAs("png", 5, 3, true), why)) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 4u);
}

// Pictures of one owner at once: each begun and all its bytes written before any is finished (and,
// when `decodersBy` is given, once the decoders used since the program began reach it), then all
// finished at once, each on a thread of its own; whether each came at its own size.
std::vector<bool> atOnce(const std::shared_ptr<PictureSession>& session, int count, std::uint64_t decodersBy = 0) {
  std::vector<std::unique_ptr<ImageDecoder>> decoders;
  std::string why;
  for (int i = 0; i < count; ++i) {
    decoders.push_back(ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why, kWholePicture, session));
    EXPECT_TRUE(decoders.back() && decoders.back()->write(savedAs("png", 10 + i, 5, true), &why)) << why;
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (testing::pictureDecodersUsed() < decodersBy && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::optional<DecodedImage>> images(decoders.size());
  std::vector<std::thread> finishing;
  for (std::size_t i = 0; i < decoders.size(); ++i) {
    finishing.emplace_back([&, i] {
      std::string reason;
      if (decoders[i]) images[i] = decoders[i]->finish(&reason);
      EXPECT_TRUE(images[i]) << reason;
    });
  }
  for (auto& thread : finishing) thread.join();
  std::vector<bool> right;
  for (std::size_t i = 0; i < images.size(); ++i) right.push_back(images[i] && images[i]->width == 10 + int(i));
  return right;
}

// An owner's two pictures at once go through two decoders of its session, which stay its own: the
// next two at once take them both again, and of three at once the third waits for one of them.
// Another owner's two at once take two of their own.
TEST(ImageDecoderSharing, AnOwnersPicturesAtOnceGoThroughTwoDecodersOfItsOwn) {
  ASSERT_EQ(kDecodersPerSession, 2);
  const std::uint64_t before = testing::pictureDecodersUsed();
  auto used = [&] { return testing::pictureDecodersUsed() - before; };
  auto session = std::make_shared<PictureSession>();
  // Neither is finished before both have a decoder.
  EXPECT_EQ(atOnce(session, 2, before + 2), (std::vector{true, true}));
  EXPECT_EQ(used(), 2u);
  EXPECT_EQ(atOnce(session, 2), (std::vector{true, true}));
  EXPECT_EQ(used(), 2u) << "both idle decoders taken again";
  EXPECT_EQ(atOnce(session, 3), (std::vector{true, true, true}));
  EXPECT_EQ(used(), 2u) << "the third waited for one of them";
  auto other = std::make_shared<PictureSession>();
  EXPECT_EQ(atOnce(other, 2, before + 4), (std::vector{true, true}));
  EXPECT_EQ(used(), 4u);
}

// Every picture decoder process of the app counts against one bound, at work, idle between an ad's
// pictures or started ahead: more ads than the bound, each keeping its decoder idle, then two
// pictures of each ad at once on the app's turns, never run more than the bound. A picture that
// needs room ends an idle decoder of another ad's (or a spare), and every picture loads.
TEST(ImageDecoderSharing, TheAppsPictureDecodersNeverPassTheirBound) {
  const int bound = limitsFor(DecoderKind::Image).processes;
  ASSERT_EQ(bound, 8);
  constexpr int kAds = 12;
  std::string why;
  std::vector<std::shared_ptr<PictureSession>> ads;
  for (int i = 0; i < kAds; ++i) {
    ads.push_back(std::make_shared<PictureSession>());
    ASSERT_TRUE(throughSession(ads.back(), savedAs("png", 10 + i, 5, true), why)) << why;
    EXPECT_LE(brimvale::testing::decoderSandboxesRunning("image"), bound) << "with " << i + 1 << " ads";
  }
  const std::string png = savedAs("png", 9, 9, true);
  std::atomic<int> done{0}, loaded{0};
  std::vector<std::thread> pictures;
  for (const auto& ad : ads) {
    for (int i = 0; i < 2; ++i) {
      pictures.emplace_back([&, ad] {
        // Turns are handed out on the main queue, which this test's thread runs.
        std::promise<std::shared_ptr<DecoderTurn>> granted;
        waitForTurn(DecoderKind::Image, [&](std::shared_ptr<DecoderTurn> turn) { granted.set_value(std::move(turn)); });
        auto turn = granted.get_future().get();
        std::string reason;
        const auto image = throughSession(ad, png, reason);
        EXPECT_TRUE(image) << reason;
        loaded += image.has_value();
        turn.reset();
        ++done;
      });
    }
  }
  dispatch::runMainUntil([&] { return done.load() == int(pictures.size()); }, 120s);
  for (auto& picture : pictures) picture.join();
  EXPECT_EQ(loaded.load(), 2 * kAds);
  EXPECT_LE(brimvale::testing::decoderSandboxesRunning("image"), bound);
  EXPECT_LE(testing::mostDecoderProcesses(DecoderKind::Image), bound) << "at once since the tests began";
}

// A picture written to an owner's idle decoder faster than the decoder takes it goes in whole and
// in order: what its input did not take of a frame is sent after it, before anything else, and
// every byte is told of. The stand-in answers only for every byte in well-formed frames, and the
// same decoder then takes the owner's next picture.
TEST(ImageDecoderSharing, APictureItsDecoderTakesSlowlyGoesInWholeAndInOrder) {
  LyingDecoder liar;
  std::string why;
  const std::uint64_t before = testing::pictureDecodersUsed();
  auto session = std::make_shared<PictureSession>();
  ASSERT_TRUE(throughSession(session, lie("honest"), why)) << why;
  // Far more than the decoder's input holds while it waits.
  const std::string filler(3 << 19, 'x');
  const std::size_t size = 8 + std::string("slowly-honest 1572894").size() + 1 + filler.size();
  ASSERT_EQ(size, 1572894u);
  const std::string picture = lie("slowly-honest " + std::to_string(size)) + filler;
  std::atomic<std::uint64_t> told{0};
  auto decoder = ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why, kWholePicture, session,
                                     [&](std::uint64_t bytes) { told += bytes; });
  ASSERT_TRUE(decoder) << why;
  // More than a frame with the stand-in's line, then the rest.
  ASSERT_TRUE(decoder->write(std::string_view(picture).substr(0, 400001), &why)) << why;
  ASSERT_TRUE(decoder->write(std::string_view(picture).substr(400001), &why)) << why;
  EXPECT_TRUE(decoder->finish(&why)) << why;
  EXPECT_EQ(told.load(), picture.size());
  decoder.reset();
  EXPECT_TRUE(throughSession(session, lie("honest"), why)) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 1u) << "the same decoder took every picture";
}

// A shared decoder that dies, says more than its answer or lies is never taken again: the next
// picture loads on a fresh one. So is one that took its most pictures.
TEST(ImageDecoderSharing, ADecoderThatMisbehavesIsNotPassedOn) {
  LyingDecoder liar;
  std::string why;
  auto session = std::make_shared<PictureSession>();
  struct Turn {
    const char* lie;
    bool loads;
    std::uint64_t decoders;  // used so far
  };
  const std::uint64_t before = testing::pictureDecodersUsed();
  for (const Turn& t : {Turn{"honest", true, 1}, Turn{"honest", true, 1}, Turn{"dying", false, 1},
                        Turn{"honest-then-more", true, 2}, Turn{"honest", true, 3}, Turn{"other-size", false, 3},
                        Turn{"honest", true, 4}}) {
    SCOPED_TRACE(t.lie);
    auto image = throughSession(session, lie(t.lie), why);
    EXPECT_EQ(image.has_value(), t.loads) << why;
    EXPECT_EQ(testing::pictureDecodersUsed() - before, t.decoders);
  }
  for (int i = 1; i < kPicturesPerDecoder; ++i) ASSERT_TRUE(throughSession(session, lie("honest"), why)) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 4u);
  ASSERT_TRUE(throughSession(session, lie("honest"), why)) << why;
  EXPECT_EQ(testing::pictureDecodersUsed() - before, 5u);
}

// Whether the spare picture decoders ready come to `count` (within a fail-safe deadline).
bool sparesReady(std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (testing::pictureSparesReady() != count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// This process's open descriptors but the reaper's: it holds a pidfd of each decoder dropped until
// it has reaped it, on its own thread, so their number depends on when the test looks.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:[pidfd]") ++count;
  }
  return count;
}

// A slot the session's thread is starting a decoder for stays its own: the picture that wanted it
// leaves meanwhile, and the owner's next picture, which takes a spare at once, takes the other slot
// rather than have its spare written over by the start (its count never given back, so no spare
// made again, and its descriptors left open).
TEST(ImageDecoderSharing, ASlotBeingStartedForIsNotFilledMeanwhile) {
  std::string why;
  ASSERT_TRUE(throughSession(nullptr, savedAs("png", 5, 3, true), why)) << why;  // the spares' pool at work
  ASSERT_TRUE(sparesReady(2)) << "the spare picture decoders did not get ready";
  const std::size_t descriptors = openDescriptors();
  // Two pictures of nobody's take both spares, and keep the pool from filling while they decode: the
  // owner's first picture finds none, and waits for the session's thread to start a decoder.
  std::vector<std::unique_ptr<ImageDecoder>> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why));
    ASSERT_TRUE(holding.back()) << why;
  }
  ASSERT_TRUE(sparesReady(0));

  auto session = std::make_shared<PictureSession>();
  std::unique_ptr<ImageDecoder> wanting, next;
  std::promise<void> begun, left;
  bool refilled = false, once = false;
  testing::whileKeeperStarts([&] {
    if (std::exchange(once, true)) return;
    begun.get_future().wait();
    // As the start begins: the picture that wanted it leaves, the pool fills again, and the owner's
    // next picture takes a spare at once.
    wanting.reset();
    holding.clear();
    refilled = sparesReady(2);
    next = ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why, kWholePicture, session);
    left.set_value();
  });
  wanting = ImageDecoder::begin("png", 4096 * 4096, 64 << 20, &why, kWholePicture, session);
  ASSERT_TRUE(wanting) << why;
  begun.set_value();
  auto done = left.get_future();
  const bool ran = done.wait_for(60s) == std::future_status::ready;
  std::optional<DecodedImage> image;
  if (ran && next && next->write(savedAs("png", 7, 4, true), &why)) image = next->finish(&why);
  // The hook goes before anything it uses does.
  next.reset();
  session.reset();
  testing::whileKeeperStarts(nullptr);
  ASSERT_TRUE(ran) << "the session's thread started no decoder";
  EXPECT_TRUE(refilled) << "the spare picture decoders did not get ready again";
  ASSERT_TRUE(image) << why;
  EXPECT_EQ(image->width, 7);
  // Every spare's count came back: the pool fills again, and holds what it held before.
  EXPECT_TRUE(sparesReady(2)) << "no spare is made again";
  EXPECT_EQ(openDescriptors(), descriptors);
}

// Silence is ended by the decoder's deadline.
TEST(ImageDecoderLies, SilenceEndsAtTheDeadline) {
  tellLies({{"honest", ""}, {"silence", "its decoder took longer than 20 s"}});
}

}  // namespace
}  // namespace brimvale::mediadecoder
