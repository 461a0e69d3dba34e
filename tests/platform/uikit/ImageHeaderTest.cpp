// An image's canvas and frame sizes read from its own bytes, before any decoder sees them:
// crafted headers of each allowed format, and what the real encoders write; and what decoding it
// would cost, judged before the loader sees it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uikit/Image.h"

namespace brimvale::uikit {
namespace {

std::string be(std::uint32_t v, int count) {
  std::string out;
  for (int i = count - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string le(std::uint32_t v, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string png(std::uint32_t width, std::uint32_t height, const std::string& firstChunk = "IHDR") {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + firstChunk + be(width, 4) + be(height, 4) +
         std::string("\x08\x06\x00\x00\x00", 5) + be(0, 4);
}

std::string jpegSegment(std::uint8_t marker, const std::string& data) {
  return std::string("\xff", 1) + static_cast<char>(marker) + be(static_cast<std::uint32_t>(data.size() + 2), 2) + data;
}
std::string sof(std::uint32_t width, std::uint32_t height) {
  return std::string("\x08", 1) + be(height, 2) + be(width, 2) + std::string("\x01\x01\x11\x00", 4);
}

struct Frame {
  std::uint32_t left, top, width, height;
};
// A GIF with a global colour table, a graphic control extension and `frames`, each with a
// local colour table and the data of one pixel; `stray` bytes come before the last frame's
// descriptor.
std::string gif(std::uint32_t width, std::uint32_t height, const std::vector<Frame>& frames, const std::string& stray = "") {
  std::string out = "GIF89a" + le(width, 2) + le(height, 2) + std::string("\x80\x00\x00", 3) + std::string(6, '\0');
  for (const auto& f : frames) {
    out += std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8);
    if (&f == &frames.back()) out += stray;
    out += "," + le(f.left, 2) + le(f.top, 2) + le(f.width, 2) + le(f.height, 2) + "\x80" + std::string(6, '\0');
    out += std::string("\x02\x02\x4c\x01\x00", 5);
  }
  return out + ";";
}

// A 1 x 1 GIF whose extension of `label` has an empty first sub-block, followed by bytes that read
// two ways: as sub-blocks and then a 23000 x 23000 frame, or as a comment and a 1 x 1 frame.
std::string gifAfterEmptySubBlock(char label) {
  std::string out = "GIF89a" + le(1, 2) + le(1, 2) + std::string(3, '\0') + "\x21" + label + std::string(1, '\0');
  std::string twoWays = std::string("\x21\xfe\x40", 3) + std::string(31, 'c') + std::string(1, '\0');
  twoWays += "," + le(0, 4) + le(23000, 2) + le(23000, 2) + std::string("\x00\x02\x02\x4c\x01\x00;", 7);
  twoWays += std::string(67 - twoWays.size(), 'c') + std::string(1, '\0');
  twoWays += "," + le(0, 4) + le(1, 2) + le(1, 2) + std::string("\x00\x02\x02\x4c\x01\x00;", 7);
  return out + twoWays;
}

std::string chunk(const std::string& fourcc, const std::string& payload) {
  std::string out = fourcc + le(static_cast<std::uint32_t>(payload.size()), 4) + payload;
  if (payload.size() % 2) out += '\0';
  return out;
}
std::string webp(const std::string& chunks) {
  return "RIFF" + le(static_cast<std::uint32_t>(chunks.size() + 4), 4) + "WEBP" + chunks;
}
std::string vp8l(std::uint32_t width, std::uint32_t height) {
  return chunk("VP8L", "\x2f" + le((width - 1) | ((height - 1) << 14), 4) + std::string(4, '\0'));
}
std::string vp8(std::uint32_t width, std::uint32_t height) {
  return chunk("VP8 ", std::string("\x50\x02\x00\x9d\x01\x2a", 6) + le(width, 2) + le(height, 2) + std::string(6, '\0'));
}
// An extended file's header; `animated` sets its animation flag.
std::string vp8x(std::uint32_t width, std::uint32_t height, bool animated = true) {
  return chunk("VP8X", std::string(animated ? "\x02\0\0\0" : "\0\0\0\0", 4) + le(width - 1, 3) + le(height - 1, 3));
}
const std::string anim = chunk("ANIM", std::string(6, '\0'));
std::string anmf(std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height,
                 const std::string& image) {
  return chunk("ANMF", le(left / 2, 3) + le(top / 2, 3) + le(width - 1, 3) + le(height - 1, 3) + le(100, 3) +
                           std::string(1, '\0') + image);
}

std::string savedAs(const char* format, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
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

TEST(ImageHeaderTest, CanvasAndLargestFrameComeFromTheBytesOfEachFormat) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<ImageHeader> header;  // nothing: no header reads
  };
  const std::string jpegStart = std::string("\xff\xd8", 2) + jpegSegment(0xe0, "JFIF" + std::string(10, '\0'));
  const std::vector<Case> cases = {
      {"png", png(60000, 50000), ImageHeader{"png", 60000, 50000, 60000, 50000}},
      {"png cut short", png(8, 8).substr(0, 22), std::nullopt},
      {"png without IHDR first", png(8, 8, "tEXt"), std::nullopt},
      {"png beyond 31 bits", png(0x80000000u, 1), std::nullopt},
      {"jpeg", jpegStart + jpegSegment(0xc0, sof(300, 200)), ImageHeader{"jpeg", 300, 200, 300, 200}},
      // A frame marker inside another segment (a thumbnail's) is skipped with its segment; fill
      // bytes may come before a marker; a progressive frame counts like a baseline one.
      {"jpeg, progressive, thumbnail first",
       jpegStart + jpegSegment(0xe1, std::string("\xff\xc0", 2) + sof(8, 8)) + "\xff\xff" + jpegSegment(0xc2, sof(20000, 30000)),
       ImageHeader{"jpeg", 20000, 30000, 20000, 30000}},
      {"jpeg scan before its frame", jpegStart + jpegSegment(0xda, std::string(4, '\0')) + jpegSegment(0xc0, sof(4, 4)),
       std::nullopt},
      {"jpeg without a frame", jpegStart, std::nullopt},
      {"gif, one frame larger than its screen", gif(1, 1, {{0, 0, 23000, 23000}}), ImageHeader{"gif", 1, 1, 23000, 23000}},
      {"gif, frames within and beyond",
       gif(10, 10, {{0, 0, 2, 2}, {10, 20, 3, 5}, {0, 0, 10, 10}}),
       ImageHeader{"gif", 10, 10, 13, 25}},
      // Bytes that end inside a block (here its colour table) cannot be read to their end.
      {"gif cut short after its screen", gif(7, 9, {}).substr(0, 13), std::nullopt},
      {"gif cut short in a frame's data", gif(7, 9, {{0, 0, 2, 2}}).substr(0, 46), std::nullopt},
      // An extension whose first sub-block is empty: the loader takes it for the extension's data
      // and skips the chain after it, where the frame is that a reader stopping there misses.
      {"gif, a graphic control extension with an empty first sub-block", gifAfterEmptySubBlock('\xf9'),
       ImageHeader{"gif", 1, 1, 23000, 23000}},
      {"gif, an application extension with an empty first sub-block", gifAfterEmptySubBlock('\xff'),
       ImageHeader{"gif", 1, 1, 23000, 23000}},
      {"gif, a comment with an empty first sub-block", gifAfterEmptySubBlock('\xfe'), ImageHeader{"gif", 1, 1, 1, 1}},
      // The loader skips a stray byte and decodes the frame after it; it reads nothing after the
      // trailer.
      {"gif, a stray byte before a frame", gif(1, 1, {{0, 0, 2, 2}}, "\x42"), ImageHeader{"gif", 1, 1, 2, 2}},
      {"gif, a frame after its trailer", gif(4, 4, {{0, 0, 4, 4}}) + gif(1, 1, {{0, 0, 9000, 9000}}).substr(19),
       ImageHeader{"gif", 4, 4, 4, 4}},
      {"webp, lossless", webp(vp8l(16383, 16383)), ImageHeader{"webp", 16383, 16383, 16383, 16383}},
      {"webp, lossy", webp(vp8(640, 480)), ImageHeader{"webp", 640, 480, 640, 480}},
      {"webp, animated: a frame beyond the canvas",
       webp(vp8x(100, 100) + anim + anmf(0, 0, 100, 100, vp8(100, 100)) + anmf(100, 0, 4000, 4000, vp8l(4000, 4000))),
       ImageHeader{"webp", 100, 100, 4100, 4000, 2}},
      {"webp, animated: its frames' alpha and other chunks",
       webp(vp8x(8, 8) + anim + anmf(0, 0, 8, 8, chunk("ALPH", "a") + vp8(8, 8)) +
            chunk("EXIF", "e") + anmf(0, 0, 8, 8, vp8l(8, 8) + chunk("XTRA", "x"))),
       ImageHeader{"webp", 8, 8, 8, 8, 2}},
      // Bytes the loader would read on from, or that would leave a frame unread.
      {"webp, a bare bitstream after its tag", "RIFF" + le(14, 4) + "WEBP" + vp8l(16383, 16383).substr(8), std::nullopt},
      {"webp, an unknown chunk first", webp(chunk("XTRA", "x") + vp8(8, 8)), std::nullopt},
      {"webp, a frame's image after an unknown chunk",
       webp(vp8x(8, 8) + anim + anmf(0, 0, 8, 8, chunk("XTRA", "x") + vp8l(9000, 9000))), std::nullopt},
      {"webp, a frame without an image", webp(vp8x(8, 8) + anim + anmf(0, 0, 8, 8, chunk("ALPH", "a"))), std::nullopt},
      // Only what lies within the RIFF's end is read, as its decoder does: a second canvas after
      // it hides nothing, a second one within it is refused, and an end beyond the bytes too.
      {"webp, a canvas after its end", webp(vp8x(4096, 4096) + anim + anmf(0, 0, 2, 2, vp8(2, 2))) + vp8x(1, 1),
       ImageHeader{"webp", 4096, 4096, 4096, 4096, 1}},
      {"webp, a frame after its end", webp(vp8x(8, 8) + anim + anmf(0, 0, 2, 2, vp8(2, 2))) + anmf(0, 0, 2, 2, vp8(9000, 9000)),
       ImageHeader{"webp", 8, 8, 8, 8, 1}},
      {"webp, a second canvas within its end", webp(vp8x(4096, 4096) + vp8x(1, 1) + anim + anmf(0, 0, 2, 2, vp8(2, 2))),
       std::nullopt},
      {"webp, an end beyond its bytes", webp(vp8(640, 480)).substr(0, 24), std::nullopt},
      // Frames nested in a frame after its image are frames of their own to the decoder.
      {"webp, frames nested in a frame",
       webp(vp8x(64, 64) + anim + anmf(0, 0, 2, 2, vp8(2, 2) + anmf(0, 0, 2, 2, vp8(2, 2)) + anmf(0, 0, 90, 90, vp8(90, 90)))),
       ImageHeader{"webp", 64, 64, 90, 90, 3}},
      {"webp, frames without their animation chunk", webp(vp8x(8, 8) + anmf(0, 0, 2, 2, vp8(2, 2))), std::nullopt},
      {"webp, a still image in an animation", webp(vp8x(8, 8) + anim + vp8(8, 8)), std::nullopt},
      {"webp, a bitstream that does not read", webp(vp8x(8, 8, false) + chunk("VP8L", std::string(8, 'x'))), std::nullopt},
      {"webp, extended: its image larger than the canvas", webp(vp8x(10, 10, false) + vp8l(16383, 2)),
       ImageHeader{"webp", 10, 10, 16383, 2}},
      {"webp without an image", webp(chunk("EXIF", "abc")), std::nullopt},
      {"html", "<html>not a picture</html>", std::nullopt},
      {"nothing", "", std::nullopt},
      // What the real encoders write reads the same.
      {"saved png", savedAs("png", 37, 23), ImageHeader{"png", 37, 23, 37, 23}},
      {"saved jpeg", savedAs("jpeg", 37, 23), ImageHeader{"jpeg", 37, 23, 37, 23}},
      {"saved webp", savedAs("webp", 37, 23), ImageHeader{"webp", 37, 23, 37, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = readImageHeader(bytesOf(c.bytes));
    ASSERT_EQ(header.has_value(), c.header.has_value());
    if (!header) continue;
    EXPECT_EQ(header->format, c.header->format);
    EXPECT_EQ((std::vector{header->width, header->height, header->largestWidth, header->largestHeight}),
              (std::vector{c.header->width, c.header->height, c.header->largestWidth, c.header->largestHeight}));
    EXPECT_EQ(header->keptFrames, c.header->keptFrames);
  }
}

// Every prefix of a header is read without reading past the bytes (the sanitizer builds watch).
TEST(ImageHeaderTest, TruncatedBytesReadNoFurtherThanTheyGo) {
  for (const std::string& whole :
       {png(5, 5), gif(3, 3, {{0, 0, 300, 300}}), webp(vp8x(100, 100) + anim + anmf(0, 0, 50, 50, vp8(50, 50))),
        std::string("\xff\xd8", 2) + jpegSegment(0xc0, sof(9, 9))}) {
    for (std::size_t n = 0; n <= whole.size(); ++n) {
      const std::string prefix = whole.substr(0, n);
      auto header = readImageHeader(bytesOf(prefix));
      if (header) {
        EXPECT_LE(header->largestPixels(), 300u * 300u) << n;
      }
    }
  }
}

TEST(ImageHeaderTest, AVP8KeyFramesSizeIsReadAndOtherFramesGiveNone) {
  const std::string key = std::string("\x50\x02\x00\x9d\x01\x2a", 6) + le(8192 | 0x4000, 2) + le(16000, 2);
  auto size = vp8KeyFrameSize(bytesOf(key));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{8192, 16000})) << "the two scaling bits are not the size";
  EXPECT_FALSE(vp8KeyFrameSize(bytesOf(std::string("\x51", 1) + key.substr(1)))) << "an inter frame";
  EXPECT_FALSE(vp8KeyFrameSize(bytesOf(key.substr(0, 9))));
  EXPECT_FALSE(vp8KeyFrameSize(bytesOf(std::string(10, '\0'))));
}

// An animation of `frames` frames of 2 x 2 real pixels on a `width` x `height` canvas.
std::string animatedWebp(std::uint32_t width, std::uint32_t height, int frames) {
  const std::string image = savedAs("webp", 2, 2).substr(12);  // its one VP8 chunk
  std::string chunks = vp8x(width, height) + anim;
  for (int i = 0; i < frames; ++i) chunks += anmf(0, 0, 2, 2, image);
  return webp(chunks);
}

// What decoding would cost is judged before the loader sees the bytes: every frame the loader
// keeps counts, a GIF's stray bytes are read past as the loader does, and bytes a WebP's reader
// does not know, where the loader reads on, refuse the image. A
// first refusal with a clear line only: what bounds the memory of an ad's picture is its decoder's
// sandbox (ImageDecoderTest), whatever these readers make of it.
TEST(ImageTest, WhatTheLoaderWouldKeepIsJudgedBeforeItDecodes) {
  constexpr std::uint64_t kCap = 4096 * 4096;
  const std::string allowed = " pixels, more than the " + std::to_string(kCap) + " allowed";
  // A lone lossless bitstream after the tag, which the loader would decode at 16383 x 16383, whose
  // first bytes read as a chunk header that skips to a 2 x 2 image.
  const std::string bare = "\x2f" + le((16383 - 1) | ((16383 - 1) << 14), 4) + std::string(3, '\0') + std::string(16, '\x11') +
                           savedAs("webp", 2, 2).substr(12);
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;  // empty: it loads, at the canvas's size
    int width = 0;
    int height = 0;
    std::uint64_t maxPixels = kCap;
  };
  const std::vector<Case> cases = {
      // About 7.5 KB; its loader would keep 101 canvases of 64 MiB.
      {"animated webp, 101 small frames on a large canvas", animatedWebp(4096, 4096, 101),
       "it is 101 frames of 4096 x 4096" + allowed},
      {"gif, a stray byte before a large frame", gif(1, 1, {{0, 0, 23000, 23000}}, "\x42"), "it is 23000 x 23000" + allowed},
      {"gif, stray bytes before a small frame", gif(4, 4, {{0, 0, 1, 1}, {1, 1, 1, 1}}, std::string("\x00\x99", 2)), "", 4,
       4},
      {"webp, a bare bitstream after its tag", "RIFF" + le(static_cast<std::uint32_t>(bare.size() + 4), 4) + "WEBP" + bare,
       "its webp data holds unknown bytes at byte 12"},
      // True animations and still images within the cap load as before.
      {"animated webp", animatedWebp(64, 48, 3), "", 64, 48},
      {"animated webp, as many frames as the cap holds", animatedWebp(64, 64, 4), "", 64, 64, 64 * 64 * 4},
      {"animated webp, one frame more", animatedWebp(64, 64, 5), "it is 5 frames of 64 x 64 pixels, more than the 16384 allowed",
       0, 0, 64 * 64 * 4},
      {"animated gif", gif(4, 4, {{0, 0, 1, 1}, {1, 1, 1, 1}, {3, 3, 1, 1}}), "", 4, 4},
      {"gif, many frames on a canvas at the cap", gif(64, 64, std::vector<Frame>(50, Frame{0, 0, 1, 1})), "", 64, 64, 64 * 64},
      {"png", savedAs("png", 37, 23), "", 37, 23},
      {"jpeg", savedAs("jpeg", 37, 23), "", 37, 23},
      {"webp", savedAs("webp", 37, 23), "", 37, 23},
      // Formats the desktop has loaders for, which are never handed to one.
      {"bmp", savedAs("bmp", 4, 4), kNotAnAllowedImageFormat},
      {"tiff", savedAs("tiff", 4, 4), kNotAnAllowedImageFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto image = Image::imageWithData(bytesOf(c.bytes), 1.0, c.maxPixels, &why);
    if (c.why.empty()) {
      ASSERT_TRUE(image) << why;
      EXPECT_EQ(gdk_pixbuf_get_width(image->pixbuf()), c.width);
      EXPECT_EQ(gdk_pixbuf_get_height(image->pixbuf()), c.height);
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(why, c.why);
    }
  }
}

// The size gdk-pixbuf's loader for the bytes' format decodes them to, or nothing when it refuses.
std::optional<std::pair<int, int>> decodedSize(const std::string& bytes) {
  GdkPixbufLoader* loader = newAllowedImageLoader(bytesOf(bytes));
  if (!loader) return std::nullopt;
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  ok = ok && gdk_pixbuf_loader_close(loader, &error);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  if (error) g_error_free(error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<std::pair<int, int>> size;
  if (pixbuf) size = std::pair{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  g_object_unref(loader);
  return size;
}

// Rare forms the decoders read past are read past by the readers too, to the size the decoder
// gives; what they hide is still judged, and where the decoder reads on (a WebP's odd-sized image
// or animation chunk without its pad byte), the reader still refuses.
TEST(ImageHeaderTest, FormsTheDecodersReadPastAreReadToTheSizeTheyDecodeTo) {
  constexpr std::uint64_t kCap = 4096 * 4096;
  const std::string allowed = " pixels, more than the " + std::to_string(kCap) + " allowed";
  const std::string jpeg = savedAs("jpeg", 37, 23);
  // Its first segment after SOI (APP0) ends here; the frame's segment comes after.
  const std::size_t afterApp0 = 4 + ((static_cast<std::uint8_t>(jpeg[4]) << 8) | static_cast<std::uint8_t>(jpeg[5]));
  const auto jpegWith = [&](const std::string& junk, const std::string& rest) {
    return jpeg.substr(0, afterApp0) + junk + rest;
  };
  const std::string vp8Payload = savedAs("webp", 37, 23).substr(20);  // its one VP8 chunk's payload
  const auto unpadded = [](const std::string& fourcc, const std::string& payload) {
    return fourcc + le(static_cast<std::uint32_t>(payload.size()), 4) + payload;
  };
  const std::string frame = le(0, 3) + le(0, 3) + le(36, 3) + le(22, 3) + le(100, 3) + std::string(1, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;  // empty: read and decoded alike, at this size
    int width = 0;
    int height = 0;
    bool decoderRefuses = false;
  };
  const std::vector<Case> cases = {
      {"gif, stray bytes between blocks", gif(4, 4, {{0, 0, 1, 1}, {1, 1, 1, 1}}, std::string("\x00\x99", 2)), "", 4, 4},
      {"gif, stray bytes hiding a frame larger than allowed", gif(4, 4, {{0, 0, 5000, 5000}}, std::string("\x00\x99", 2)), "it is 5000 x 5000" + allowed},
      {"jpeg, junk before a marker", jpegWith("junk", jpeg.substr(afterApp0)), "", 37, 23},
      {"jpeg, a 0xff 0x00 pair and fill bytes before a marker", jpegWith(std::string("\xff\x00\xff\xff", 4), jpeg.substr(afterApp0)), "", 37, 23},
      {"jpeg, junk hiding a frame larger than allowed", jpegWith("junk", jpegSegment(0xc0, sof(5000, 5000))), "it is 5000 x 5000" + allowed},
      {"jpeg, junk and then nothing", jpegWith("junk", ""), "its header does not read as jpeg"},
      {"webp, an odd-sized image without its pad byte", webp(unpadded("VP8 ", vp8Payload + "x")), "", 37, 23},
      {"webp, extended: an odd-sized chunk after its image without its pad byte",
       webp(vp8x(37, 23, false) + chunk("VP8 ", vp8Payload) + unpadded("EXIF", "abc")), "", 37, 23},
      {"webp, extended: an odd-sized image last without its pad byte",
       webp(vp8x(37, 23, false) + unpadded("VP8 ", vp8Payload + "x")), "its webp data holds unknown bytes at byte 30", 0, 0,
       true},
      // Its pad byte is the next chunk's first: that chunk is read from one byte on, and is unknown.
      {"webp, extended: an odd-sized chunk before its image without its pad byte",
       webp(vp8x(37, 23, false) + unpadded("EXIF", "abc") + chunk("VP8 ", vp8Payload)), "its webp data holds unknown bytes at byte 42", 0, 0, true},
      // Its demuxer reads every chunk whole (its refusal is not decoded here: it warns loudly).
      {"webp, animated: an odd-sized chunk last without its pad byte",
       webp(vp8x(37, 23) + anim + anmf(0, 0, 37, 23, chunk("VP8 ", vp8Payload)) + unpadded("EXIF", "abc")), "its webp data holds unknown bytes at byte " + std::to_string(12 + 18 + 14 + 8 + 16 + 8 + vp8Payload.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto image = Image::imageWithData(bytesOf(c.bytes), 1.0, kCap, &why);
    if (!c.why.empty()) {
      EXPECT_FALSE(image);
      EXPECT_EQ(why, c.why);
      if (c.decoderRefuses) {
        EXPECT_FALSE(decodedSize(c.bytes));
      }
      continue;
    }
    EXPECT_TRUE(image) << why;
    auto header = readImageHeader(bytesOf(c.bytes));
    ASSERT_TRUE(header);
    EXPECT_EQ((std::vector{header->width, header->height, header->largestWidth, header->largestHeight}),
              (std::vector{c.width, c.height, c.width, c.height}));
    EXPECT_EQ(decodedSize(c.bytes), (std::pair{c.width, c.height})) << "the decoder agrees";
  }
}

}  // namespace
}  // namespace brimvale::uikit
