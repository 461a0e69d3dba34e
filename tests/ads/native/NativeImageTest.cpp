// Native ad images and the attribution badge, loaded from a loopback host: what an image object
// and an attribution object become, and how loads end (success, refused scheme, size cap, bytes
// that are no image, a decoder that lies, a failing icon).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdImage.h"
#include "ads/native/DVANativeCustomTemplateAd.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "ads/core/DVACachedFile.h"
#include "ads/core/DVALog.h"
#include "mediadecoder/DecoderProcess.h"
#include "network/HttpClient.h"
#include "support/Console.h"
#include "support/LoopbackHttpServer.h"
#include "support/Memory.h"
#include "NativeTestSupport.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::LoopbackHttpServer;
using foundation::Array;
using foundation::Dictionary;
using testing::Answer;
using testing::pngBytes;

// An XPM image of one colour.
std::string xpmBytes(int width, int height) {
  std::string xpm = "/* XPM */\nstatic char * x[] = {\n\"" + std::to_string(width) + " " + std::to_string(height) +
                    " 1 1\",\n\". c #ff0000\",\n";
  const std::string row = "\"" + std::string(static_cast<std::size_t>(width), '.') + "\"";
  for (int y = 0; y < height; ++y) xpm += row + (y + 1 < height ? ",\n" : "};\n");
  return xpm;
}

// An image of `width` x `height` pixels in a format gdk-pixbuf can write ("jpeg", "ico", "webp").
std::string savedAs(const char* format, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr);
  EXPECT_EQ(error, nullptr) << format << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  std::string bytes(buffer ? buffer : "", size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// A GIF of one transparent pixel.
const std::string kGIFBytes(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// A GIF of a 4 x 4 screen and three frames of one pixel each, a tenth of a second apart.
std::string animatedGif() {
  std::string out("GIF89a\x04\x00\x04\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff", 19);
  out += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (int frame = 0; frame < 3; ++frame) {
    out += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
    out += "," + std::string{char(frame), 0, char(frame), 0, 1, 0, 1, 0, 0} + std::string("\x02\x02\x44\x01\x00", 5);
  }
  return out + ";";
}

// An uncompressed true-colour TGA of 2 x 2 red pixels.
std::string tgaBytes() {
  std::string tga(18, '\0');
  tga[2] = 2;      // true colour, uncompressed
  tga[12] = 2;     // width
  tga[14] = 2;     // height
  tga[16] = 24;    // bits per pixel
  tga[17] = 0x20;  // top-left origin
  for (int i = 0; i < 4; ++i) tga += std::string("\x00\x00\xff", 3);
  return tga;
}

LoopbackHttpServer::Reply png(std::string body = pngBytes()) {
  return {200, "image/png", std::move(body), std::chrono::milliseconds(0), {}};
}

// The ad's own lines: the media decoders' set-up may say a word of its own about the machine,
// once per run, whichever picture comes first.
std::vector<std::string> adLines(const brimvale::testing::CapturedLog& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.rfind("<Deviri> ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(NativeAdImageTest, AnImageObjectNeedsAURLAndDefaultsToRequiredAtScaleOne) {
  auto plain = DVANativeAdImage::initWithDictionary(Dictionary{{"url", "https://ads.test/a.png"}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->required());
  EXPECT_DOUBLE_EQ(plain->scale(), 1.0);
  EXPECT_EQ(plain->imageURL(), "https://ads.test/a.png");

  auto given = DVANativeAdImage::initWithDictionary(
      Dictionary{{"url", "https://ads.test/b.png"}, {"require", false}, {"scale", 2.0}});
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->required());
  EXPECT_DOUBLE_EQ(given->scale(), 2.0);

  EXPECT_FALSE(DVANativeAdImage::initWithDictionary(Dictionary{}));
  EXPECT_FALSE(DVANativeAdImage::initWithDictionary(Dictionary{{"url", "not a url"}}));
  EXPECT_FALSE(DVANativeAdImage::initWithDictionary(Dictionary{{"url", std::int64_t{3}}}));

  // One image unless the options ask for several; elements that give none are skipped.
  Array list{Dictionary{{"url", "nope"}}, Dictionary{{"url", "https://ads.test/1.png"}},
             Dictionary{{"url", "https://ads.test/2.png"}}};
  DVANativeAdImageAdLoaderOptions several;
  several.setShouldRequestMultipleImages(true);
  auto all = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(list, &several);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1]->imageURL(), "https://ads.test/2.png");
  EXPECT_FALSE(DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(list, nullptr))
      << "only the first element counts, and it gives no image";
  auto first = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(Array{list[1], list[2]}, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
}

TEST(NativeAdImageTest, ALoadDecodesTheBitmapAtTheImagesScaleAndALoadedImageIsNotFetchedAgain) {
  LoopbackHttpServer host;
  host.on("/a.png", png(pngBytes(8, 4)));
  auto image = DVANativeAdImage::initWithDictionary(Dictionary{{"url", host.baseURL() + "/a.png"}, {"scale", 2.0}});
  Answer first;
  image->loadImageWithCompletionHandler(first.handler());
  ASSERT_TRUE(first.wait());
  EXPECT_FALSE(first.error);
  ASSERT_TRUE(image->image());
  EXPECT_DOUBLE_EQ(image->image()->scale(), 2.0);
  EXPECT_DOUBLE_EQ(image->image()->size().width, 4.0);

  Answer again;
  image->loadImageWithCompletionHandler(again.handler());
  ASSERT_TRUE(again.wait());
  EXPECT_FALSE(again.error);
  EXPECT_EQ(host.requests().size(), 1u);
}

// A picture larger than it can be shown is kept at the size of its box (the screen's, or an icon's
// for an attribution's icon) in its own shape, and keeps its size in points: its scale shrinks with
// its pixels.
TEST(NativeAdImageTest, PicturesAreKeptAtTheSizeTheyCanBeShownAndKeepTheirSizeInPoints) {
  LoopbackHttpServer host;
  host.on("/square.png", png(pngBytes(4096, 4096)));
  host.on("/wide.png", png(pngBytes(4000, 1000)));
  host.on("/small.png", png(pngBytes(30, 20)));
  const auto screen = DVANativeAdImage::pictureBox(false);
  const auto icon = DVANativeAdImage::pictureBox(true);
  ASSERT_LT(screen.height, 4096);
  ASSERT_LT(icon.width, 200);
  struct Case {
    std::string path;
    double scale;
    bool icon;
    double pointsWidth, pointsHeight;
  };
  const std::vector<Case> cases = {
      {"/square.png", 1, false, 4096, 4096},
      {"/square.png", 2, true, 2048, 2048},
      {"/wide.png", 1, false, 4000, 1000},
      {"/wide.png", 0.5, true, 8000, 2000},
      {"/small.png", 1, true, 30, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.icon ? " as an icon" : " as a picture") + " at scale " + std::to_string(c.scale));
    auto image = DVANativeAdImage::initWithURLScale(host.baseURL() + c.path, c.scale);
    image->setShownAsIcon(c.icon);
    Answer answer;
    image->loadImageWithCompletionHandler(answer.handler());
    ASSERT_TRUE(answer.wait());
    ASSERT_FALSE(answer.error) << answer.error->localizedDescription.value_or("");
    ASSERT_TRUE(image->image());
    const auto box = c.icon ? icon : screen;
    const int width = gdk_pixbuf_get_width(image->image()->pixbuf()), height = gdk_pixbuf_get_height(image->image()->pixbuf());
    EXPECT_LE(width, box.width);
    EXPECT_LE(height, box.height);
    if (c.path != "/small.png") {
      EXPECT_TRUE(width == box.width || height == box.height) << width << " x " << height << " fills its box";
    }
    EXPECT_NEAR(double(width) / height, c.pointsWidth / c.pointsHeight, 0.02) << "its shape is kept";
    EXPECT_DOUBLE_EQ(image->image()->size().width, c.pointsWidth);
    EXPECT_NEAR(image->image()->size().height, c.pointsHeight, c.pointsHeight / height) << "within a pixel";
  }
}

// What an ad's pictures hold has a total: the picture that would pass it fails as a picture that
// could not be loaded (the private error 2 and one line), the ad's others load, another ad's too,
// and the ad's total is given back as its bitmaps go.
TEST(NativeAdImageTest, APicturePastItsAdsTotalFailsAndTheTotalComesBackWithTheBitmaps) {
  const auto screen = DVANativeAdImage::pictureBox(false);
  const std::uint64_t screenBytes = std::uint64_t(screen.width) * screen.height * 4;
  ASSERT_LE(kDVANativeAdImageScreensPerAd * screenBytes, DVANativeAdImage::bytesPerAd());
  ASSERT_GT((kDVANativeAdImageScreensPerAd + 1) * screenBytes, DVANativeAdImage::bytesPerAd());
  LoopbackHttpServer host;
  host.on("/screen.png", png(pngBytes(screen.width, screen.height)));
  auto ad = std::make_shared<int>(0);
  std::vector<std::shared_ptr<DVANativeAdImage>> images;
  std::deque<Answer> answers;
  auto loadAll = [&](const std::shared_ptr<int>& owner, std::size_t count) {
    std::vector<Answer*> these;
    for (std::size_t i = 0; i < count; ++i) {
      images.push_back(DVANativeAdImage::initWithURLScale(host.baseURL() + "/screen.png?" + std::to_string(images.size()), 1));
      these.push_back(&answers.emplace_back());
      images.back()->loadImageWithCompletionHandler(these.back()->handler(), owner);
    }
    for (auto* answer : these) EXPECT_TRUE(answer->wait(std::chrono::seconds(60)));
    return these;
  };
  DVALoggingQueue().sync([] {});
  brimvale::testing::CapturedLog log;
  const auto first = loadAll(ad, kDVANativeAdImageScreensPerAd + 1);
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i]->error) failed.push_back(i);
  }
  ASSERT_EQ(failed.size(), 1u) << "the ad's others load";
  const auto& failure = images[failed[0]];
  EXPECT_FALSE(failure->image());
  const auto& error = *first[failed[0]]->error;
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription.value_or("").rfind("Failed to load " + failure->description() + ". Received ", 0), 0u);
  DVALoggingQueue().sync([] {});
  std::vector<std::string> refusals;
  for (const auto& line : adLines(log)) {
    if (line.rfind("<Deviri> Refused ", 0) == 0) refusals.push_back(line);
  }
  ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(adLines(log));
  EXPECT_EQ(refusals[0].rfind("<Deviri> Refused the native ad image " + *failure->imageURL() +
                                  ": its ad's pictures would take more than the ",
                              0),
            0u)
      << refusals[0];

  // Another ad has a total of its own.
  auto other = std::make_shared<int>(1);
  for (auto* answer : loadAll(other, 1)) EXPECT_FALSE(answer->error);

  // The ad's bitmaps go (its images are dropped): its total is free again.
  for (std::size_t i = 0; i < first.size(); ++i) images[i].reset();
  for (auto* answer : loadAll(ad, kDVANativeAdImageScreensPerAd)) EXPECT_FALSE(answer->error);
}

// An opaque picture is kept as RGB, three bytes a pixel, and counted as that: an ad holds five
// screens of opaque pictures where its total holds four of RGBA, not six; each keeps its colour.
TEST(NativeAdImageTest, AnOpaquePictureIsKeptAndCountedAtThreeBytesAPixel) {
  const auto screen = DVANativeAdImage::pictureBox(false);
  const std::uint64_t opaqueScreen = std::uint64_t(screen.width) * screen.height * 3;
  ASSERT_LE(5 * opaqueScreen, DVANativeAdImage::bytesPerAd());
  ASSERT_GT(6 * opaqueScreen, DVANativeAdImage::bytesPerAd());
  GdkPixbuf* opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, screen.width, screen.height);
  gdk_pixbuf_fill(opaque, 0x3366ccff);
  LoopbackHttpServer host;
  host.on("/opaque.png", png(testing::pngOf(opaque)));
  auto ad = std::make_shared<int>(0);
  std::vector<std::shared_ptr<DVANativeAdImage>> images;
  std::deque<Answer> answers;
  for (int i = 0; i < 6; ++i) {
    images.push_back(DVANativeAdImage::initWithURLScale(host.baseURL() + "/opaque.png?" + std::to_string(i), 1));
    images.back()->loadImageWithCompletionHandler(answers.emplace_back().handler(), ad);
  }
  std::vector<std::shared_ptr<uikit::Image>> loaded;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(answers[i].wait(std::chrono::seconds(60)));
    if (!answers[i].error && images[i]->image()) loaded.push_back(images[i]->image());
  }
  ASSERT_EQ(loaded.size(), 5u) << "five of six";
  for (const auto& bitmap : loaded) {
    GdkPixbuf* pixbuf = bitmap->pixbuf();
    EXPECT_EQ((std::vector{gdk_pixbuf_get_n_channels(pixbuf), int(gdk_pixbuf_get_has_alpha(pixbuf)),
                           gdk_pixbuf_get_rowstride(pixbuf)}),
              (std::vector{3, 0, screen.width * 3}));
    const guchar* middle = gdk_pixbuf_read_pixels(pixbuf) + std::size_t(gdk_pixbuf_get_rowstride(pixbuf)) * (screen.height / 2) +
                           std::size_t(screen.width / 2) * 3;
    EXPECT_EQ((std::vector<int>(middle, middle + 3)), (std::vector{0x33, 0x66, 0xcc}));
  }
}

// A PNG whose header claims `width` x `height` pixels (its pixel data is that of a tiny image).
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
  std::string bytes = pngBytes(4, 2);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, 5 more bytes, then the CRC.
  put(16, width);
  put(20, height);
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put(29, ~crc);
  return bytes;
}

// A lossless WebP of `width` x `height` transparent pixels in a few bytes: every prefix code has
// one symbol, so each pixel takes no bits at all.
std::string losslessWebP(std::uint32_t width, std::uint32_t height) {
  std::string bits;  // least significant bit first
  auto put = [&](std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bits += char('0' + ((value >> i) & 1));
  };
  put(width - 1, 14), put(height - 1, 14), put(0, 1), put(0, 3);                    // size, no alpha hint, version 0
  put(0, 1), put(0, 1), put(0, 1);                                                  // no transform, no colour cache, one group of prefix codes
  for (int code = 0; code < 5; ++code) put(1, 1), put(0, 1), put(0, 1), put(0, 1);  // simple: symbol 0 alone
  std::string data = "\x2f";
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    char byte = 0;
    for (std::size_t k = 0; k < 8 && i + k < bits.size(); ++k) byte = char(byte | ((bits[i + k] - '0') << k));
    data += byte;
  }
  data += std::string(8, '\0');
  auto le32 = [](std::size_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
    return out;
  };
  return "RIFF" + le32(data.size() + 12) + "WEBP" + "VP8L" + le32(data.size()) + data;
}

// A GIF whose logical screen is 1 x 1 and whose one frame is `side` x `side` pixels.
std::string gifWithFrame(std::uint16_t side) {
  const std::string size{char(side & 0xff), char(side >> 8)};
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19) + "," +
         std::string(4, '\0') + size + size + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}

TEST(NativeAdImageTest, ImagesAreBoundedInPixelsScaleAndCount) {
  LoopbackHttpServer host;
  // Only a header that claims a huge image: decoding it would fail anyway, so only the line shows
  // that its decoder refused it from its size, before any pixel was allocated.
  host.on("/bomb.png", png(pngClaiming(60000, 60000)));
  // A real image one row and column over the pixel budget: it would decode, but may not.
  host.on("/large.png", png(pngBytes(4097, 4097)));
  // Images whose decoders would allocate what their bytes declare whatever they were told: a
  // lossless WebP that decodes to a gigabyte, a GIF whose frame is far larger than its screen.
  host.on("/bomb.webp", png(losslessWebP(16383, 16383)));
  host.on("/frame.gif", png(gifWithFrame(23000)));
  static_assert(4097ull * 4097ull > kDVANativeAdImageMaxPixels);
  const std::string overBudget = " pixels, more than the " + std::to_string(kDVANativeAdImageMaxPixels) + " allowed.";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"/bomb.png", ": it is 60000 x 60000" + overBudget},
      {"/large.png", ": it is 4097 x 4097" + overBudget},
      {"/bomb.webp", ": it is 16383 x 16383" + overBudget},
      // Its screen is within the cap: its decoder learns of the frame as it allocates it, and
      // passes its memory limit.
      {"/frame.gif", ": its decoder stopped (out of memory or a fault: signal "},
  };
  for (const auto& [path, reason] : refusals) {
    SCOPED_TRACE(path);
    DVALoggingQueue().sync([] {});
    brimvale::testing::CapturedLog log;
    brimvale::testing::PeakMemory peak;
    auto image = DVANativeAdImage::initWithURLScale(host.baseURL() + path, 1);
    Answer answer;
    image->loadImageWithCompletionHandler(answer.handler());
    ASSERT_TRUE(answer.wait());
    EXPECT_TRUE(answer.error);
    EXPECT_FALSE(image->image());
    DVALoggingQueue().sync([] {});
    const auto lines = adLines(log);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("<Deviri> Refused the native ad image " + host.baseURL() + path + reason, 0), 0u) << lines[0];
    // Nothing of the declared size reached the app (the real 4097 x 4097 image is 64 MiB once
    // decoded, and is refused before that too).
    auto growth = peak.growth();
    ASSERT_TRUE(growth) << "the kernel's peak memory cannot be read here";
    EXPECT_LT(*growth, 50u * 1024 * 1024) << "the peak grew by " << *growth / (1024 * 1024) << " MiB";
  }

  auto scaleOf = [](Dictionary d) { return DVANativeAdImage::initWithDictionary(d)->scale(); };
  EXPECT_DOUBLE_EQ(scaleOf(Dictionary{{"url", "https://ads.test/a.png"}, {"scale", 2.0}}), 2.0);
  EXPECT_DOUBLE_EQ(scaleOf(Dictionary{{"url", "https://ads.test/a.png"}, {"scale", 0.0}}), 0.25);
  EXPECT_DOUBLE_EQ(scaleOf(Dictionary{{"url", "https://ads.test/a.png"}, {"scale", -3.0}}), 0.25);
  EXPECT_DOUBLE_EQ(scaleOf(Dictionary{{"url", "https://ads.test/a.png"}, {"scale", 1e9}}), 8.0);

  Array many(40, foundation::Value(Dictionary{{"url", "https://ads.test/a.png"}}));
  DVANativeAdImageAdLoaderOptions several;
  several.setShouldRequestMultipleImages(true);
  auto images = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(many, &several);
  ASSERT_TRUE(images);
  EXPECT_EQ(images->size(), static_cast<std::size_t>(kDVANativeAdMaximumImagesPerAd));
}

// An ad image is decoded only as PNG, JPEG, GIF or WebP, told by its first bytes whatever the
// server calls it; anything else is refused with a line and never reaches a decoder.
TEST(NativeAdImageTest, OnlyPNGJPEGGIFAndWebPImagesAreDecoded) {
  LoopbackHttpServer host;
  struct Case {
    std::string name;
    std::string bytes;
    int width;  // 0: refused
    int height;
  };
  const std::vector<Case> cases = {
      {"png", pngBytes(8, 4), 8, 4},
      {"jpeg", savedAs("jpeg", 6, 3), 6, 3},
      {"gif", kGIFBytes, 1, 1},
      {"animated-gif", animatedGif(), 4, 4},
      {"animated-webp",
       testing::riffWebp(testing::vp8xChunk(64, 48) + testing::webpChunk("ANIM", std::string(6, '\0')) +
                         testing::anmfChunk(2, 2, testing::smallVp8Chunk()) + testing::anmfChunk(2, 2, testing::smallVp8Chunk())),
       64, 48},
      {"webp", savedAs("webp", 5, 7), 5, 7},
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="2"><rect width="4" height="2"/></svg>)", 0, 0},
      {"xpm", xpmBytes(4, 2), 0, 0},
      {"tga", tgaBytes(), 0, 0},
      {"ico", savedAs("ico", 16, 16), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every answer claims to be a PNG: the claim counts for nothing.
    host.on("/image." + c.name, png(c.bytes));
    DVALoggingQueue().sync([] {});
    brimvale::testing::CapturedLog log;
    auto image = DVANativeAdImage::initWithURLScale(host.baseURL() + "/image." + c.name, 1);
    Answer answer;
    image->loadImageWithCompletionHandler(answer.handler());
    ASSERT_TRUE(answer.wait());
    DVALoggingQueue().sync([] {});
    if (c.width == 0) {
      EXPECT_TRUE(answer.error);
      EXPECT_FALSE(image->image());
      EXPECT_EQ(adLines(log), std::vector<std::string>{"<Deviri> Refused the native ad image " + host.baseURL() + "/image." +
                                                       c.name + ": it is not a PNG, JPEG, GIF or WebP image."});
      continue;
    }
    EXPECT_FALSE(answer.error) << answer.error->localizedDescription.value_or("");
    ASSERT_TRUE(image->image()) << ::testing::PrintToString(adLines(log));
    EXPECT_EQ(image->image()->size(), (uikit::Size{double(c.width), double(c.height)}));
    EXPECT_TRUE(adLines(log).empty()) << ::testing::PrintToString(adLines(log));
  }
}

TEST(NativeAdImageTest, ManyImagesLoadAFewAtATimeAndAllAreAnswered) {
  LoopbackHttpServer host;
  host.on("/slow.png", {200, "image/png", pngBytes(4, 2), std::chrono::milliseconds(150), {}});
  std::vector<std::shared_ptr<DVANativeAdImage>> images;
  std::vector<Answer> answers(12);
  for (auto& answer : answers) {
    images.push_back(DVANativeAdImage::initWithURLScale(host.baseURL() + "/slow.png", 1));
    images.back()->loadImageWithCompletionHandler(answer.handler());
  }
  ASSERT_TRUE(dispatch::runMainUntil([&] {
    for (const auto& a : answers)
      if (!a.answered) return false;
    return true;
  },
                                     std::chrono::seconds(20)));
  // The loads beyond the few at once waited their turn and were then made, each answered once.
  for (const auto& a : answers) {
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.calls, 1);
  }
  EXPECT_EQ(host.requests().size(), answers.size());
  EXPECT_LE(host.mostAtOnce(), static_cast<std::size_t>(kDVANativeAdMaximumImageLoadsAtOnce));
  EXPECT_GE(host.mostAtOnce(), 2u) << "the loads do run side by side";
}

// A host that sends its answer's headers (and, given `prefix`, those first bytes of its body), then
// nothing more until it is destroyed: a stalled download.
class StallingHost {
public:
  explicit StallingHost(std::string prefix = "") : prefix_(std::move(prefix)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingHost() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests whose headers were answered.
  int answered() const { return answered_; }

private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      held_.push_back(c);
      // The request's head, to its blank line (a GET has no body).
      std::string head;
      char byte;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &byte, 1, 0) == 1) head += byte;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n" + prefix_;
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) ++answered_;
    }
  }
  std::string prefix_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Loads take their turns per ad, and a decoder's turn only once there are bytes to decode: ads
// whose downloads stall after their headers, or after their first bytes, hold no decoder of
// another ad's, which loads its picture meanwhile. An ad's loads under way outnumber its share of
// the decoders' turns: two ads stalled after their first bytes, all of their loads with bytes to
// decode, hold four of the six.
TEST(NativeAdImageTest, AnAdsStalledPicturesHoldNoTurnOfAnotherAds) {
  // Stalled before any byte of the body: ads whose loads together outnumber the decoders, each with
  // its full share of loads under way and one more waiting its turn (within the guest connections
  // the network client allows).
  std::optional<StallingHost> headersOnly(std::in_place);
  // Stalled after the first bytes of a PNG: these hold decoders, but only their own ad's share.
  std::optional<StallingHost> firstBytes(std::in_place, pngBytes().substr(0, 32));
  LoopbackHttpServer quickHost;
  quickHost.on("/quick.png", png());
  std::vector<std::shared_ptr<int>> ads;
  std::vector<std::shared_ptr<DVANativeAdImage>> images;
  std::deque<Answer> stalled;
  auto loadFor = [&](const std::shared_ptr<int>& ad, const std::string& url) {
    images.push_back(DVANativeAdImage::initWithURLScale(url, 1));
    images.back()->loadImageWithCompletionHandler(stalled.emplace_back().handler(), ad);
  };
  constexpr int kSlowAds = 3, kFirstBytesAds = 2;
  static_assert(kSlowAds * kDVANativeAdMaximumImageLoadsAtOnce > 6);
  static_assert(kFirstBytesAds * kDVANativeAdMaximumImageLoadsAtOnce >= 6 &&
                kFirstBytesAds * mediadecoder::kDecodersPerSession < 6);
  for (int i = 0; i < kSlowAds; ++i) {
    ads.push_back(std::make_shared<int>(i));
    for (int k = 0; k <= kDVANativeAdMaximumImageLoadsAtOnce; ++k) loadFor(ads.back(), headersOnly->baseURL() + "/a.png");
  }
  for (int i = 0; i < kFirstBytesAds; ++i) {
    ads.push_back(std::make_shared<int>(kSlowAds + i));
    for (int k = 0; k <= kDVANativeAdMaximumImageLoadsAtOnce; ++k) loadFor(ads.back(), firstBytes->baseURL() + "/b.png");
  }
  const int waiting = (kSlowAds + kFirstBytesAds) * kDVANativeAdMaximumImageLoadsAtOnce;
  ASSERT_TRUE(dispatch::runMainUntil([&] { return headersOnly->answered() + firstBytes->answered() == waiting; },
                                     std::chrono::seconds(20)))
      << "each ad's share of loads is under way, no more: " << headersOnly->answered() << " + " << firstBytes->answered();

  auto other = std::make_shared<int>(kSlowAds + kFirstBytesAds);
  auto quick = DVANativeAdImage::initWithURLScale(quickHost.baseURL() + "/quick.png", 1);
  Answer quickAnswer;
  quick->loadImageWithCompletionHandler(quickAnswer.handler(), other);
  ASSERT_TRUE(quickAnswer.wait(std::chrono::seconds(20)));
  EXPECT_FALSE(quickAnswer.error);
  EXPECT_TRUE(quick->image());
  for (const auto& a : stalled) EXPECT_FALSE(a.answered) << "the stalled pictures were still on their way";
  EXPECT_EQ(headersOnly->answered() + firstBytes->answered(), waiting) << "no ad's load went beyond its share";
  // The stalled hosts go: every load fails, the waiting ones too, into this test's own records.
  headersOnly.reset();
  firstBytes.reset();
  ASSERT_TRUE(dispatch::runMainUntil([&] {
    return std::all_of(stalled.begin(), stalled.end(), [](const Answer& a) { return a.answered; });
  },
                                     std::chrono::seconds(60)));
  for (const auto& a : stalled) EXPECT_TRUE(a.error);
}

// Every picture decoder's turn, held by a test until it goes.
struct AllPictureTurns {
  std::vector<std::shared_ptr<mediadecoder::DecoderTurn>> turns;
  AllPictureTurns() {
    using mediadecoder::DecoderKind;
    const auto all = static_cast<std::size_t>(mediadecoder::limitsFor(DecoderKind::Image).atOnce);
    for (std::size_t i = 0; i < all; ++i) {
      mediadecoder::waitForTurn(DecoderKind::Image, [this](std::shared_ptr<mediadecoder::DecoderTurn> turn) { turns.push_back(std::move(turn)); });
    }
    EXPECT_TRUE(dispatch::runMainUntil([&] { return turns.size() == all; }, std::chrono::seconds(20)));
  }
};

// A picture that waits for a decoder's turn is held back at its window, and that wait, for other
// pictures and not for its host, does not count against its transfer's time-out: with every picture
// turn held for longer than the time-out, a picture larger than the window loads once a turn comes.
// A host that stalls is still ended by the time-out, though its picture waits for a turn too.
TEST(NativeAdImageTest, AWaitForADecodersTurnDoesNotCountAgainstTheTransfersTimeOut) {
  constexpr auto kTimeOut = std::chrono::seconds(2);
  DVANativeAdImage::setTimeoutForTests(kTimeOut);
  struct UsualTimeOutAgain {
    ~UsualTimeOutAgain() { DVANativeAdImage::setTimeoutForTests(std::chrono::milliseconds(0)); }
  } usualTimeOutAgain;
  const std::string big = testing::noisePngBytes(880, 660);  // about 2.3 MB
  ASSERT_GT(big.size(), 2 * kDVANativeAdImageWaitingBytes);
  LoopbackHttpServer host;
  host.on("/big.png", png(big));
  StallingHost stalling(big.substr(0, 64 << 10));  // within the window

  AllPictureTurns held;

  auto picture = DVANativeAdImage::initWithURLScale(host.baseURL() + "/big.png", 1);
  auto stalled = DVANativeAdImage::initWithURLScale(stalling.baseURL() + "/stalled.png", 1);
  auto ad = std::make_shared<int>(1), otherAd = std::make_shared<int>(2);
  Answer pictureAnswer, stalledAnswer;
  const auto started = std::chrono::steady_clock::now();
  picture->loadImageWithCompletionHandler(pictureAnswer.handler(), ad);
  stalled->loadImageWithCompletionHandler(stalledAnswer.handler(), otherAd);
  ASSERT_TRUE(dispatch::runMainUntil([] { return mediadecoder::testing::waitingForTurns(mediadecoder::DecoderKind::Image) == 2; },
                                     std::chrono::seconds(20)));
  ASSERT_TRUE(stalledAnswer.wait(std::chrono::seconds(20)));
  ASSERT_TRUE(stalledAnswer.error);
  EXPECT_EQ(stalledAnswer.error->domain, kDVANetworkErrorDomain);
  EXPECT_EQ(stalledAnswer.error->code, static_cast<long>(network::HttpError::Code::Timeout))
      << stalledAnswer.error->localizedDescription.value_or("");
  // Past the time-out (and the client's grace) for the picture that waits as well.
  dispatch::runMainUntil([&] { return pictureAnswer.answered || std::chrono::steady_clock::now() > started + kTimeOut + std::chrono::seconds(1); },
                         std::chrono::seconds(20));
  ASSERT_FALSE(pictureAnswer.answered) << (pictureAnswer.error ? pictureAnswer.error->localizedDescription.value_or("") : "");
  held.turns.clear();
  ASSERT_TRUE(pictureAnswer.wait(std::chrono::seconds(20)));
  EXPECT_FALSE(pictureAnswer.error) << pictureAnswer.error->localizedDescription.value_or("");
  EXPECT_TRUE(picture->image());
}

// Pictures held back for a decoder's turn keep their connections only while their ad lives: with
// every picture turn held and the rest of the guest share taken, an ad's six pictures (three under
// way, held at their window, and three waiting to start) end as the ad goes, and a clip fetch
// queued behind them goes at once, well within its time-out.
TEST(NativeAdImageTest, PicturesHeldForATurnGiveTheirConnectionsBackAsTheirAdGoes) {
  auto& client = network::HttpClient::shared();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return client.guestConnectionsForTests() == 0; }, std::chrono::seconds(20)));
  const std::string big = testing::noisePngBytes(880, 660);  // about 2.3 MB
  ASSERT_GT(big.size(), 2 * kDVANativeAdImageWaitingBytes);
  LoopbackHttpServer host;
  host.on("/big.png", png(big));
  LoopbackHttpServer clipHost;
  clipHost.on("/clip.mp4", {200, "video/mp4", "a clip", std::chrono::milliseconds(0), {}});
  StallingHost stalling;
  AllPictureTurns held;

  Array assets;
  for (int i = 0; i < 6; ++i) {
    assets.push_back(Dictionary{{"name", "picture" + std::to_string(i)}, {"type", "image"}, {"image_value", Dictionary{{"url", host.baseURL() + "/big.png"}}}});
  }
  auto ad = DVANativeCustomTemplateAd::initWithDictionaryOptions(
      Dictionary{{"custom_template_id", "7"}, {"custom_assets", assets}}, nullptr);
  ASSERT_TRUE(ad);
  ad->loadAssetsWithCompletionHandler([](const std::optional<DVAError>&) {});
  const auto underWay = static_cast<std::size_t>(kDVANativeAdMaximumImageLoadsAtOnce);
  ASSERT_TRUE(dispatch::runMainUntil([&] {
    return host.requests().size() == underWay && mediadecoder::testing::waitingForTurns(mediadecoder::DecoderKind::Image) == 2;
  },
                                     std::chrono::seconds(20)))
      << host.requests().size() << " pictures under way";

  // The rest of the guest share, taken by requests a host never answers; then a clip fetch.
  const std::size_t share = network::kDefaultMaxConnections / 2;
  std::vector<network::HttpTask> others;
  for (std::size_t i = underWay; i < share; ++i) {
    network::HttpRequest request;
    request.url = stalling.baseURL() + "/other";
    request.guest = true;
    request.timeout = std::chrono::minutes(10);
    others.push_back(client.start(request, [](network::HttpResponse) {}));
  }
  ASSERT_TRUE(dispatch::runMainUntil([&] { return stalling.answered() == static_cast<int>(share - underWay); }, std::chrono::seconds(20)));
  EXPECT_EQ(client.guestConnectionsForTests(), share);
  network::HttpRequest clipRequest;
  clipRequest.url = clipHost.baseURL() + "/clip.mp4";
  clipRequest.guest = true;
  clipRequest.timeout = std::chrono::seconds(15);  // a clip fetch's
  auto clip = std::make_shared<std::optional<network::HttpResponse>>();
  client.start(clipRequest, [clip](network::HttpResponse response) { *clip = std::move(response); });

  DVALoggingQueue().sync([] {});
  brimvale::testing::CapturedLog log;
  ad.reset();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return clip->has_value(); }, std::chrono::seconds(20)));
  EXPECT_TRUE((*clip)->ok()) << (*clip)->error->message;
  ASSERT_TRUE(dispatch::runMainUntil([&] { return client.guestConnectionsForTests() == share - underWay; }, std::chrono::seconds(20)))
      << client.guestConnectionsForTests() << " guest connections";
  EXPECT_EQ(host.requests().size(), underWay) << "the pictures still to start never did";
  DVALoggingQueue().sync([] {});
  EXPECT_TRUE(adLines(log).empty()) << "nobody waits for a word of them";

  for (const auto& other : others) other.cancel();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return client.guestConnectionsForTests() == 0; }, std::chrono::seconds(20)));
}

// A picture waits for a decoder's turn at most a set time, then fails with its line and gives its
// connection back: one whose transfer is held back at its window, and one all in.
TEST(NativeAdImageTest, APictureWaitsForADecodersTurnAtMostASetTime) {
  DVANativeAdImage::setTurnWaitForTests(std::chrono::seconds(1));
  struct UsualWaitAgain {
    ~UsualWaitAgain() { DVANativeAdImage::setTurnWaitForTests(std::chrono::milliseconds(0)); }
  } usualWaitAgain;
  auto& client = network::HttpClient::shared();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return client.guestConnectionsForTests() == 0; }, std::chrono::seconds(20)));
  const std::string big = testing::noisePngBytes(880, 660);
  ASSERT_GT(big.size(), 2 * kDVANativeAdImageWaitingBytes);
  LoopbackHttpServer host;
  host.on("/big.png", png(big));
  host.on("/small.png", png());
  AllPictureTurns held;
  for (const char* path : {"/big.png", "/small.png"}) {
    SCOPED_TRACE(path);
    DVALoggingQueue().sync([] {});
    brimvale::testing::CapturedLog log;
    auto image = DVANativeAdImage::initWithURLScale(host.baseURL() + path, 1);
    auto ad = std::make_shared<int>(1);
    Answer answer;
    image->loadImageWithCompletionHandler(answer.handler(), ad);
    ASSERT_TRUE(answer.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, 2) << answer.error->localizedDescription.value_or("");
    EXPECT_FALSE(image->image());
    DVALoggingQueue().sync([] {});
    EXPECT_EQ(adLines(log), std::vector<std::string>{"<Deviri> Refused the native ad image " + host.baseURL() + path +
                                                     ": it waited 1 s for a decoder."});
    EXPECT_TRUE(dispatch::runMainUntil([&] { return client.guestConnectionsForTests() == 0; }, std::chrono::seconds(20)));
  }
}

// Pictures whose headers say far less than their decoder allocates (a canvas past the file's end,
// frames nested in a frame, a frame a GIF's reader may miss): the decoder, a process of its own
// under its memory limit, fails; the app holds nothing of their size and says why.
TEST(NativeAdImageTest, PicturesThatTakeTheirDecoderPastItsLimitsFailWithALineAndCostTheAppNothing) {
  LoopbackHttpServer host;
  struct Case {
    std::string path;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"/canvas-after-end.webp", testing::webpWithCanvasAfterItsEnd()},
      {"/nested-frames.webp", testing::webpWithNestedFrames()},
      {"/empty-sub-block.gif", testing::gifWithEmptyFirstSubBlock()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_LT(c.bytes.size(), 8000u);
    host.on(c.path, png(c.bytes));
    DVALoggingQueue().sync([] {});
    brimvale::testing::CapturedLog log;
    brimvale::testing::PeakMemory peak;
    auto image = DVANativeAdImage::initWithURLScale(host.baseURL() + c.path, 1);
    Answer answer;
    image->loadImageWithCompletionHandler(answer.handler());
    ASSERT_TRUE(answer.wait(std::chrono::seconds(60)));
    EXPECT_TRUE(answer.error);
    EXPECT_FALSE(image->image());
    DVALoggingQueue().sync([] {});
    const auto lines = adLines(log);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("<Deviri> Refused the native ad image " + host.baseURL() + c.path + ": ", 0), 0u) << lines[0];
    auto growth = peak.growth();
    ASSERT_TRUE(growth) << "the kernel's peak memory cannot be read here";
    EXPECT_LT(*growth, 50u * 1024 * 1024) << "the peak grew by " << *growth / (1024 * 1024) << " MiB";
  }
}

// A decoder taken over by its picture (a stand-in that lies, in the real sandbox), announcing a
// picture within the cap in rows that would make it a gigabyte: the ad hears its usual failure,
// the publisher one line, and the app holds nothing of what was announced.
TEST(NativeAdImageTest, ALyingDecoderFailsItsImageWithOneLine) {
  mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_IMAGE_DECODER, {"LIE"});
  struct RealDecoderAgain {
    ~RealDecoderAgain() { mediadecoder::testing::useStandInDecoder(""); }
  } realDecoderAgain;
  LoopbackHttpServer host;
  const std::string path = "/tall.png";
  host.on(path, png(std::string("\x89PNG\r\n\x1a\n", 8) + "tall-padded-rows\n" + std::string(64, '\0')));
  DVALoggingQueue().sync([] {});
  brimvale::testing::CapturedLog log;
  brimvale::testing::PeakMemory peak;
  auto image = DVANativeAdImage::initWithURLScale(host.baseURL() + path, 1);
  Answer answer;
  image->loadImageWithCompletionHandler(answer.handler());
  ASSERT_TRUE(answer.wait(std::chrono::seconds(60)));
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, 2);
  EXPECT_EQ(answer.error->localizedDescription.value_or("").rfind("Failed to load " + image->description(), 0), 0u);
  EXPECT_FALSE(image->image());
  DVALoggingQueue().sync([] {});
  // 1 x 16777216 pixels are within the cap, but not the box of a screen.
  const auto box = DVANativeAdImage::pictureBox(false);
  EXPECT_EQ(adLines(log), std::vector<std::string>{"<Deviri> Refused the native ad image " + host.baseURL() + path +
                                                   ": its decoder said it sends 1 x 16777216 pixels of a picture of 1 x 16777216, "
                                                   "where its box allows 1 x " +
                                                   std::to_string(box.height) + "."});
  auto growth = peak.growth();
  ASSERT_TRUE(growth) << "the kernel's peak memory cannot be read here";
  EXPECT_LT(*growth, 100u << 20) << "the peak grew by " << (*growth >> 20) << " MiB";
}

// A host that answers every request with one body, sent as the client takes it, and counts what it
// sent.
class CountingHost {
public:
  explicit CountingHost(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CountingHost() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bytes of the body sent so far.
  std::uint64_t sent() const { return sent_; }

private:
  bool ready(int fd, short events) const {
    pollfd p{fd, events, 0};
    return !stop_ && ::poll(&p, 1, 20) > 0;
  }
  void run() {
    while (!stop_) {
      if (!ready(fd_, POLLIN)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char byte;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &byte, 1, 0) == 1) head += byte;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\n\r\n";
      bool open = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
      for (std::string_view rest = body_; open && !rest.empty() && !stop_;) {
        if (!ready(c, POLLOUT)) continue;
        const ssize_t put = ::send(c, rest.data(), std::min<std::size_t>(rest.size(), 64 << 10), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        open = put > 0;
        if (open) {
          rest.remove_prefix(static_cast<std::size_t>(put));
          sent_ += static_cast<std::uint64_t>(put);
        }
      }
      ::close(c);
    }
  }
  const std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// A picture's bytes wait for its decoder only a window at a time: for a decoder that takes none of
// a picture of 128 MiB (a stand-in in the real sandbox), the transfer is held back, so that the
// host sends far less than the picture, and the decoder is ended after kImageWriteWait: the
// picture fails with one line, not with its transfer's time-out.
TEST(NativeAdImageTest, APicturesBytesWaitForItsDecoderOnlyAWindowAtATime) {
  mediadecoder::testing::useStandInDecoder(BRIMVALE_LYING_IMAGE_DECODER, {"LIE"});
  struct RealDecoderAgain {
    ~RealDecoderAgain() { mediadecoder::testing::useStandInDecoder(""); }
  } realDecoderAgain;
  const std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + "no-reading\n" + std::string(128 << 20, '\0');
  ASSERT_LE(body.size(), kDVANativeAdImageMaxBytes);
  CountingHost host(body);
  DVALoggingQueue().sync([] {});
  brimvale::testing::CapturedLog log;
  auto image = DVANativeAdImage::initWithURLScale(host.baseURL() + "/still.png", 1);
  Answer answer;
  image->loadImageWithCompletionHandler(answer.handler());
  ASSERT_TRUE(answer.wait(std::chrono::seconds(60)));
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, 2);
  EXPECT_FALSE(image->image());
  DVALoggingQueue().sync([] {});
  EXPECT_EQ(adLines(log), std::vector<std::string>{"<Deviri> Refused the native ad image " + host.baseURL() +
                                                   "/still.png: its decoder took no bytes for 5 s."});
  // What the sockets between hold, and the window: far less than the picture.
  std::cout << "the host sent " << (host.sent() >> 20) << " MiB of the " << (body.size() >> 20) << " MiB picture\n";
  EXPECT_LT(host.sent(), std::uint64_t{64} << 20) << "the host sent " << (host.sent() >> 20) << " MiB";
}

// An ad's pictures (a main picture, a logo, an icon) go through at most two decoders; another ad's
// never go through them, not even an idle one; and a picture that kills its decoder is followed by
// one that loads, on a fresh decoder.
TEST(NativeAdImageTest, AnAdsPicturesShareAtMostTwoDecodersAndNoOtherAdsDo) {
  LoopbackHttpServer host;
  host.on("/main.jpg", {200, "image/jpeg", savedAs("jpeg", 1200, 628), std::chrono::milliseconds(0), {}});
  host.on("/logo.png", png(pngBytes(256, 256)));
  host.on("/icon.png", png(pngBytes(30, 20)));
  host.on("/killer.webp", png(testing::webpWithCanvasAfterItsEnd()));
  LoopbackHttpServer::Reply held = png(pngBytes(40, 30));
  held.held = true;
  host.on("/held.png", held);
  // Loads for ads given with each path, all started at once; whether each loaded.
  auto load = [&](const std::vector<std::pair<std::string, std::shared_ptr<int>>>& loads) {
    std::vector<std::shared_ptr<DVANativeAdImage>> images;
    std::deque<Answer> answers;
    for (const auto& [path, ad] : loads) {
      images.push_back(DVANativeAdImage::initWithURLScale(host.baseURL() + path, 1));
      images.back()->setShownAsIcon(path == "/icon.png");
      images.back()->loadImageWithCompletionHandler(answers.emplace_back().handler(), ad);
    }
    std::vector<bool> loaded;
    for (std::size_t i = 0; i < images.size(); ++i) {
      EXPECT_TRUE(answers[i].wait(std::chrono::seconds(60)));
      loaded.push_back(!answers[i].error && images[i]->image());
    }
    return loaded;
  };
  const std::uint64_t before = mediadecoder::testing::pictureDecodersUsed();
  auto used = [&] { return mediadecoder::testing::pictureDecodersUsed() - before; };
  auto ad = std::make_shared<int>(1);
  EXPECT_EQ(load({{"/main.jpg", ad}, {"/logo.png", ad}, {"/icon.png", ad}}), (std::vector<bool>{true, true, true}));
  EXPECT_GE(used(), 1u);
  EXPECT_LE(used(), std::uint64_t(mediadecoder::kDecodersPerSession));

  // The first ad's picture that is held keeps its decoders: the one its logo leaves idle is not the
  // second ad's, whose logo loads on one of its own, and it is the first ad's icon's.
  auto first = std::make_shared<int>(2), second = std::make_shared<int>(3);
  auto waiting = DVANativeAdImage::initWithURLScale(host.baseURL() + "/held.png", 1);
  Answer heldAnswer;
  waiting->loadImageWithCompletionHandler(heldAnswer.handler(), first);
  const std::uint64_t at = used();
  EXPECT_EQ(load({{"/logo.png", first}}), std::vector<bool>{true});
  EXPECT_EQ(used(), at + 1);
  EXPECT_EQ(load({{"/logo.png", second}}), std::vector<bool>{true});
  EXPECT_EQ(used(), at + 2) << "the second ad's own";
  EXPECT_EQ(load({{"/icon.png", first}}), std::vector<bool>{true});
  EXPECT_EQ(used(), at + 2) << "the first ad's idle decoder";
  host.release("/held.png");
  ASSERT_TRUE(heldAnswer.wait(std::chrono::seconds(60)));
  EXPECT_FALSE(heldAnswer.error);
  EXPECT_TRUE(waiting->image());
  EXPECT_EQ(used(), at + 2) << "the first ad's idle decoder again";

  // The picture that ends its decoder, then the same ad's next.
  auto third = std::make_shared<int>(4);
  const std::uint64_t before3 = used();
  EXPECT_EQ(load({{"/killer.webp", third}}), std::vector<bool>{false});
  EXPECT_EQ(load({{"/logo.png", third}}), std::vector<bool>{true});
  EXPECT_EQ(used(), before3 + 2);
}

// Loads still waiting their turn for an ad that is gone are dropped, never sent; its loads under
// way still answer, and other ads' loads do not wait behind them.
TEST(NativeAdImageTest, QueuedLoadsOfAnAdThatIsGoneAreDropped) {
  LoopbackHttpServer host;
  host.on("/slow.png", {200, "image/png", pngBytes(4, 2), std::chrono::milliseconds(300), {}});
  host.on("/queued.png", png());
  std::vector<std::shared_ptr<DVANativeAdImage>> images;
  std::vector<Answer> answers(kDVANativeAdMaximumImageLoadsAtOnce);
  auto gone = std::make_shared<int>(0);
  for (auto& answer : answers) {
    images.push_back(DVANativeAdImage::initWithURLScale(host.baseURL() + "/slow.png", 1));
    images.back()->loadImageWithCompletionHandler(answer.handler(), gone);
  }
  Answer dropped;
  auto queued = DVANativeAdImage::initWithURLScale(host.baseURL() + "/queued.png", 1);
  queued->loadImageWithCompletionHandler(dropped.handler(), gone);
  gone.reset();
  auto other = std::make_shared<int>(1);
  Answer after;
  auto later = DVANativeAdImage::initWithURLScale(host.baseURL() + "/queued.png?after", 1);
  later->loadImageWithCompletionHandler(after.handler(), other);
  ASSERT_TRUE(after.wait()) << "another ad's load waits behind no other ad's";
  EXPECT_FALSE(after.error);
  for (auto& answer : answers) {
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(answer.error);
  }
  // The dropped load's turn came with the last answer, on the main queue before this.
  bool passed = false;
  dispatch::main().async([&passed] { passed = true; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return passed; }, std::chrono::seconds(20)));
  EXPECT_FALSE(dropped.answered);
  std::size_t queuedRequests = 0;
  for (const auto& r : host.requests()) queuedRequests += r.path == "/queued.png";
  EXPECT_EQ(queuedRequests, 0u);
}

// Each way a load must fail, and the error it reports.
TEST(NativeAdImageTest, LoadsOnlyFromWebAddressesWithinTheSizeCapAndReportsWhatIsNoImage) {
  LoopbackHttpServer host;
  host.on("/empty", png(""));
  host.on("/text", {200, "text/plain", "not an image", std::chrono::milliseconds(0), {}});
  host.on("/huge", png(std::string(kDVANativeAdImageMaxBytes + 1, 'x')));
  host.on("/to-file", {302, std::nullopt, "", std::chrono::milliseconds(0), {{"Location", "file:///etc/passwd"}}});
  struct Case {
    std::string url;
    std::string domain;
    long code;
    std::string descriptionStart;
  };
  const std::string base = host.baseURL();
  const std::vector<Case> cases{
      {"file:///etc/passwd", "com.deviri.ads.private", 2, "Couldn't create URL request for file:///etc/passwd."},
      {"ftp://127.0.0.1/a.png", "com.deviri.ads.private", 2, "Couldn't create URL request for ftp://127.0.0.1/a.png."},
      {base + "/empty", "com.deviri.ads.private", 2, "Failed to load <DVANativeAdImage: "},
      {base + "/text", "com.deviri.ads.private", 2, "Failed to load <DVANativeAdImage: "},
      {base + "/huge", "com.deviri.ads.network", static_cast<long>(network::HttpError::Code::TooLarge), ""},
      {base + "/to-file", "com.deviri.ads.network", static_cast<long>(network::HttpError::Code::RedirectRefused), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto image = DVANativeAdImage::initWithDictionary(Dictionary{{"url", c.url}});
    ASSERT_TRUE(image);
    Answer answer;
    image->loadImageWithCompletionHandler(answer.handler());
    // The body over the cap is some 130 MiB: on a loaded machine its transfer takes a while.
    ASSERT_TRUE(answer.wait(std::chrono::seconds(60)));
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain, c.domain);
    EXPECT_EQ(answer.error->code, c.code);
    EXPECT_EQ(answer.error->localizedDescription.value_or("").rfind(c.descriptionStart, 0), 0u)
        << answer.error->localizedDescription.value_or("");
    EXPECT_FALSE(image->image());
  }
  // The count of bytes received is part of the message.
  auto empty = DVANativeAdImage::initWithDictionary(Dictionary{{"url", base + "/empty"}});
  Answer answer;
  empty->loadImageWithCompletionHandler(answer.handler());
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.error->localizedDescription, "Failed to load " + empty->description() + ". Received 0 bytes.");
  auto text = DVANativeAdImage::initWithDictionary(Dictionary{{"url", base + "/text"}});
  Answer textAnswer;
  text->loadImageWithCompletionHandler(textAnswer.handler());
  ASSERT_TRUE(textAnswer.wait());
  EXPECT_EQ(textAnswer.error->localizedDescription, "Failed to load " + text->description() + ". Received 12 bytes.");
}

TEST(NativeAdAttributionTest, AnAttributionObjectFallsBackToItsDefaultsKeyByKey) {
  auto defaults = DVANativeAdAttribution::initWithDictionary(nullptr);
  EXPECT_DOUBLE_EQ(defaults->iconAnimationDuration(), 1.0);
  EXPECT_DOUBLE_EQ(defaults->iconPresentationDuration(), 4.0);
  EXPECT_DOUBLE_EQ(defaults->font().pointSize, 12.0);
  EXPECT_EQ(defaults->textColor(), (uikit::Color{12 / 255.0, 174 / 255.0, 206 / 255.0, 1.0}));
  EXPECT_EQ(defaults->backgroundColor(), (uikit::Color{0.8, 0.8, 0.8, 1.0}));
  EXPECT_FALSE(defaults->text());
  EXPECT_TRUE(defaults->icons().empty());

  struct Case {
    Dictionary object;
    double animation, presentation;
  };
  for (const auto& c : std::vector<Case>{{Dictionary{{"animation_ms", std::int64_t{40}}}, 1.0, 4.0},
                                         {Dictionary{{"animation_ms", std::int64_t{50}}}, 0.05, 4.0},
                                         {Dictionary{{"presentation_ms", std::int64_t{2500}}}, 1.0, 2.5},
                                         {Dictionary{{"presentation_ms", 10.0}}, 1.0, 4.0}}) {
    auto a = DVANativeAdAttribution::initWithDictionary(&c.object);
    EXPECT_DOUBLE_EQ(a->iconAnimationDuration(), c.animation);
    EXPECT_DOUBLE_EQ(a->iconPresentationDuration(), c.presentation);
  }

  Dictionary given{{"text", "Ad"},
                   {"text_size", std::int64_t{9}},
                   {"text_color", Dictionary{{"r", std::int64_t{255}}, {"g", std::int64_t{0}}, {"b", std::int64_t{51}}, {"a", 0.5}}},
                   {"bg_color", Dictionary{{"r", std::int64_t{255}}, {"g", std::int64_t{0}}}},
                   {"images", Array{Dictionary{{"url", "https://ads.test/i1.png"}}, Dictionary{{"url", "https://ads.test/i2.png"}}}},
                   {"image", Dictionary{{"url", "https://ads.test/ignored.png"}}}};
  auto a = DVANativeAdAttribution::initWithDictionary(&given);
  EXPECT_EQ(a->text(), "Ad");
  EXPECT_DOUBLE_EQ(a->font().pointSize, 9.0);
  EXPECT_EQ(a->textColor(), (uikit::Color{1.0, 0.0, 0.2, 0.5}));
  EXPECT_EQ(a->backgroundColor(), (uikit::Color{0.8, 0.8, 0.8, 1.0})) << "a colour without \"b\" is no colour";
  ASSERT_EQ(a->icons().size(), 2u) << "\"images\" wins over \"image\"";
  EXPECT_EQ(a->icons()[1]->imageURL(), "https://ads.test/i2.png");

  Dictionary single{{"image", Dictionary{{"url", "https://ads.test/only.png"}}}};
  ASSERT_EQ(DVANativeAdAttribution::initWithDictionary(&single)->icons().size(), 1u);
}

// The badge's colours come from the ad host: a part outside its range is brought within it, and
// what is not a colour leaves the default; the publisher sees one line for each.
TEST(NativeAdAttributionTest, ColoursAreCheckedAndBoundedBeforeUse) {
  const uikit::Color textDefault{12 / 255.0, 174 / 255.0, 206 / 255.0, 1.0};
  const double inf = std::numeric_limits<double>::infinity();
  const std::string notAColour =
      ": it is not a colour (\"r\", \"g\" and \"b\" from 0 to 255, \"a\" from 0 to 1); the default colour is used.";
  struct Case {
    const char* what;
    foundation::Value color;
    uikit::Color used;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"within range", Dictionary{{"r", 255.0}, {"g", std::int64_t{0}}, {"b", 51.0}, {"a", 0.5}}, {1, 0, 0.2, 0.5}, {}},
      {"out of range",
       Dictionary{{"r", 300.0}, {"g", -5.0}, {"b", std::int64_t{51}}, {"a", 2.0}},
       {1, 0, 0.2, 1},
       {"Lowered the attribution's text_color \"r\" of 300 to the most allowed, 255.",
        "Raised the attribution's text_color \"g\" of -5 to the least allowed, 0.",
        "Lowered the attribution's text_color \"a\" of 2 to the most allowed, 1."}},
      {"an infinite part", Dictionary{{"r", inf}, {"g", 0.0}, {"b", 0.0}}, textDefault, {"Refused the attribution's text_color" + notAColour}},
      {"an opacity that is no number", Dictionary{{"r", 0.0}, {"g", 0.0}, {"b", 0.0}, {"a", std::nan("")}}, textDefault, {"Refused the attribution's text_color" + notAColour}},
      {"parts given as text", Dictionary{{"r", "255"}, {"g", "0"}, {"b", "0"}}, textDefault, {"Refused the attribution's text_color" + notAColour}},
      {"colour text", foundation::Value("#ff0000"), textDefault, {"Refused the attribution's text_color" + notAColour}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DVAResetBoundLog();
    DVALoggingQueue().sync([] {});  // earlier lines are printed before the capture
    brimvale::testing::CapturedLog log;
    Dictionary object{{"text_color", c.color}};
    auto a = DVANativeAdAttribution::initWithDictionary(&object);
    EXPECT_EQ(a->textColor(), c.used);
    DVALoggingQueue().sync([] {});
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back("<Deviri> " + line);
    EXPECT_EQ(log.lines(), expected);
  }
}

TEST(NativeAdAttributionTest, IconsLoadTogetherAndAFailingIconIsReportedOnceAndNeverAsSuccess) {
  LoopbackHttpServer host;
  host.on("/i1.png", png());
  host.on("/i2.png", png());
  host.on("/slow.png", {200, "image/png", pngBytes(), std::chrono::milliseconds(300), {}});
  Dictionary good{{"images", Array{Dictionary{{"url", host.baseURL() + "/i1.png"}},
                                   Dictionary{{"url", host.baseURL() + "/i2.png"}}}}};
  auto ok = DVANativeAdAttribution::initWithDictionary(&good);
  Answer loaded;
  ok->loadAssetsWithCompletionHandler(loaded.handler());
  ASSERT_TRUE(loaded.wait());
  EXPECT_FALSE(loaded.error);
  ASSERT_EQ(ok->icons().size(), 2u);
  for (const auto& icon : ok->icons()) EXPECT_TRUE(icon->image());

  Dictionary bad{{"images", Array{Dictionary{{"url", host.baseURL() + "/missing.png"}},
                                  Dictionary{{"url", host.baseURL() + "/slow.png"}}}}};
  auto failing = DVANativeAdAttribution::initWithDictionary(&bad);
  Answer failed;
  failing->loadAssetsWithCompletionHandler(failed.handler());
  ASSERT_TRUE(failed.wait());
  ASSERT_TRUE(failed.error);
  // The slow icon arrives after the failure: nobody is told again.
  dispatch::runMainUntil([&] { return host.requests().size() >= 2 && failing->icons()[1]->image(); },
                         std::chrono::seconds(5));
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(failed.calls, 1);
  EXPECT_TRUE(failed.error);

  Answer none;
  DVANativeAdAttribution::initWithDictionary(nullptr)->loadAssetsWithCompletionHandler(none.handler());
  ASSERT_TRUE(none.wait());
  EXPECT_FALSE(none.error);
}

}  // namespace
}  // namespace brimvale::ads
