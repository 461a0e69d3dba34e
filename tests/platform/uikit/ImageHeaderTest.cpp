// An image's canvas and frame sizes read from its own bytes, before any decoder sees them:
// crafted headers of each allowed format, and what the real encoders write.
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
// local colour table and a few bytes of image data.
std::string gif(std::uint32_t width, std::uint32_t height, const std::vector<Frame>& frames) {
  std::string out = "GIF89a" + le(width, 2) + le(height, 2) + std::string("\x80\x00\x00", 3) + std::string(6, '\0');
  for (const auto& f : frames) {
    out += std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8);
    out += "," + le(f.left, 2) + le(f.top, 2) + le(f.width, 2) + le(f.height, 2) + "\x80" + std::string(6, '\0');
    out += std::string("\x02\x02\x4c\x01\x00", 5);
  }
  return out + ";";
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
std::string vp8x(std::uint32_t width, std::uint32_t height) {
  return chunk("VP8X", std::string("\x02\0\0\0", 4) + le(width - 1, 3) + le(height - 1, 3));
}
std::string anmf(std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height,
                 const std::string& image) {
  return chunk("ANMF", le(left / 2, 3) + le(top / 2, 3) + le(width - 1, 3) + le(height - 1, 3) + le(100, 3) + "\0" + image);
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
      {"gif cut short after its screen", gif(7, 9, {}).substr(0, 13), ImageHeader{"gif", 7, 9, 7, 9}},
      {"webp, lossless", webp(vp8l(16383, 16383)), ImageHeader{"webp", 16383, 16383, 16383, 16383}},
      {"webp, lossy", webp(vp8(640, 480)), ImageHeader{"webp", 640, 480, 640, 480}},
      {"webp, animated: a frame beyond the canvas",
       webp(vp8x(100, 100) + anmf(0, 0, 100, 100, vp8(100, 100)) + anmf(100, 0, 4000, 4000, vp8l(4000, 4000))),
       ImageHeader{"webp", 100, 100, 4100, 4000}},
      {"webp, extended: its image larger than the canvas", webp(vp8x(10, 10) + vp8l(16383, 2)),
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
  }
}

// Every prefix of a header is read without reading past the bytes (the sanitizer builds watch).
TEST(ImageHeaderTest, TruncatedBytesReadNoFurtherThanTheyGo) {
  for (const std::string& whole :
       {png(5, 5), gif(3, 3, {{0, 0, 300, 300}}), webp(vp8x(100, 100) + anmf(0, 0, 50, 50, vp8(50, 50))),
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

}  // namespace
}  // namespace brimvale::uikit
