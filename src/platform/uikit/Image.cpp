#include "uikit/Image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace brimvale::uikit {

Image::Image(GdkPixbuf* pixbuf, double scale) : pixbuf_(pixbuf), scale_(scale) {}

Image::~Image() { g_object_unref(pixbuf_); }

namespace {

struct SizeCheck {
  std::optional<std::uint64_t> maxPixels;
  bool tooLarge = false;
  int width = 0;
  int height = 0;
};

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (!check->maxPixels) return;
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > *check->maxPixels) {
    // The header was judged before; should a loader still see more, no more bytes are written
    // (and a size of 0 x 0 stops the loaders that heed it).
    check->tooLarge = true;
    check->width = width;
    check->height = height;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

bool startsWith(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  if (bytes.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

void setWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// Little- and big-endian fields; the caller has checked that they lie within the bytes.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int count) {
  std::uint32_t v = 0;
  for (int i = count - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, int count) {
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Keeps the area with the most pixels; sides beyond int's range are held at its largest.
void consider(ImageHeader& header, std::uint64_t width, std::uint64_t height) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  width = std::min(width, kMax);
  height = std::min(height, kMax);
  if (width * height > header.largestPixels() || (header.largestWidth == 0 && header.largestHeight == 0)) {
    header.largestWidth = static_cast<int>(width);
    header.largestHeight = static_cast<int>(height);
  }
}

std::optional<ImageHeader> pngHeader(std::span<const std::uint8_t> b) {
  // The signature (8), then IHDR first: its length (4), its type (4), width and height.
  if (b.size() < 24 || !startsWith(b, 12, "IHDR")) return std::nullopt;
  std::uint32_t width = be(b, 16, 4), height = be(b, 20, 4);
  if (width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
  ImageHeader header{"png", static_cast<int>(width), static_cast<int>(height)};
  consider(header, width, height);
  return header;
}

std::optional<ImageHeader> jpegHeader(std::span<const std::uint8_t> b) {
  std::size_t at = 2;  // after SOI
  while (at < b.size()) {
    // Its decoder skips junk before a marker (with a warning), fill bytes and a 0xff 0x00 pair too.
    while (at < b.size() && b[at] != 0xff) ++at;
    while (at < b.size() && b[at] == 0xff) ++at;
    if (at >= b.size()) break;
    const std::uint8_t marker = b[at++];
    if (marker == 0x00) continue;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length of their own
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;           // no frame before the scan
    if (at + 2 > b.size()) break;
    const std::size_t length = be(b, at, 2);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // Length (2), precision (1), height (2), width (2).
      if (at + 7 > b.size()) break;
      std::uint32_t height = be(b, at + 3, 2), width = be(b, at + 5, 2);
      ImageHeader header{"jpeg", static_cast<int>(width), static_cast<int>(height)};
      consider(header, width, height);
      return header;
    }
    at += length;
  }
  return std::nullopt;
}

// Skips a chain of GIF data sub-blocks; false when the bytes end first.
bool skipSubBlocks(std::span<const std::uint8_t> b, std::size_t& at) {
  while (at < b.size()) {
    const std::size_t n = b[at++];
    if (n == 0) return true;
    at += n;
  }
  return false;
}

std::string unknownBytesAt(std::size_t at) { return "unknown bytes at byte " + std::to_string(at); }

std::optional<ImageHeader> gifHeader(std::span<const std::uint8_t> b) {
  if (b.size() < 13) return std::nullopt;
  ImageHeader header{"gif", static_cast<int>(le(b, 6, 2)), static_cast<int>(le(b, 8, 2))};
  consider(header, static_cast<std::uint64_t>(header.width), static_cast<std::uint64_t>(header.height));
  std::size_t at = 13;
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);  // the global colour table
  // Every image descriptor, however many frames: the loader decodes each whole, at its offset.
  // Its frames are composed into one canvas, so they do not add up. Bytes that end inside a block
  // are refused: what the loader makes of them is not read here.
  while (at < b.size()) {
    const std::uint8_t block = b[at];
    if (block == 0x2c) {
      if (at + 10 > b.size()) return std::nullopt;
      consider(header, std::uint64_t{le(b, at + 1, 2)} + le(b, at + 5, 2), std::uint64_t{le(b, at + 3, 2)} + le(b, at + 7, 2));
      const std::uint8_t flags = b[at + 9];
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);  // a local colour table
      at += 1;                                          // the LZW code size
      if (!skipSubBlocks(b, at)) return std::nullopt;
    } else if (block == 0x21) {
      if (at + 2 >= b.size()) return std::nullopt;
      std::uint8_t label = b[at + 1];
      at += 2;
      // A label of 0 makes the loader take the next byte as the label.
      if (label == 0) label = b[at++];
      // The loader reads a graphic control or application extension's first sub-block as its
      // data; when that one is empty, the chain it then skips to its end is the next one.
      if ((label == 0xf9 || label == 0xff) && at < b.size() && b[at] == 0) ++at;
      if (!skipSubBlocks(b, at)) return std::nullopt;
    } else if (block == 0x3b) {
      return header;  // the trailer: the loader reads nothing after it
    } else {
      // The loader skips a byte that starts no block and reads the next one: so does this.
      ++at;
    }
  }
  if (at > b.size()) return std::nullopt;  // a colour table cut short
  return header;
}

// The size a VP8 or VP8L bitstream of `avail` bytes at `data` declares; nothing when it does not
// read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> webpBitstreamSize(std::span<const std::uint8_t> b, bool lossless,
                                                                         std::size_t data, std::size_t avail) {
  if (lossless) {
    if (avail < 5 || b[data] != 0x2f) return std::nullopt;
    const std::uint32_t bits = le(b, data + 1, 4);
    return std::pair<std::uint64_t, std::uint64_t>{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  auto size = vp8KeyFrameSize(b.subspan(data, avail));
  if (!size) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(size->first, size->second);
}

// Walks a WebP's chunks as the library that decodes it does: only to the end its RIFF header
// declares (what follows is not read), the chunks of an extended file in order, and an animation
// frame's own chunks only up to its image, where the walk goes on at the top level (so a frame
// nested in a frame after its image is a frame of its own). Anything the library would refuse,
// or that this walk cannot finish, is refused: `unknown` then says where.
struct WebpReader {
  std::span<const std::uint8_t> b;
  std::size_t end = 0;  // the RIFF's end
  ImageHeader header{"webp"};
  std::uint64_t frames = 0;
  std::string unknown;

  bool refuse(std::size_t at) {
    unknown = unknownBytesAt(at);
    return false;
  }

  // A chunk's header at `at`: its payload's size, padded; false when it runs past the end. Where
  // the decoder reads no further (`last`), an odd-sized chunk may end the RIFF without its pad
  // byte, as writers that leave it out of the RIFF's size make it.
  bool chunkAt(std::size_t at, std::size_t& padded, bool last = false) {
    if (at + 8 > end) return refuse(at);
    const std::uint64_t size = le(b, at + 4, 4);
    padded = static_cast<std::size_t>(size + (size & 1));
    if (padded <= end - at - 8) return true;
    if (last && (size & 1) && size == end - at - 8) {
      padded = static_cast<std::size_t>(size);
      return true;
    }
    return refuse(at);
  }

  // A frame's alpha and image, from `at`: stops at the first chunk that is neither (or a second
  // of either) and leaves `at` there. `image` says whether it held an image. A still image's
  // decoder reads nothing after it (`still`).
  bool frame(std::size_t& at, bool& image, bool still = false) {
    bool alpha = false;
    image = false;
    while (at < end) {
      std::size_t padded = 0;
      if (!chunkAt(at, padded, still && image)) return false;
      const bool lossy = startsWith(b, at, "VP8 "), lossless = startsWith(b, at, "VP8L");
      if (startsWith(b, at, "ALPH") && !alpha) {
        alpha = true;
      } else if ((lossy || lossless) && !image) {
        if (lossless && alpha) return refuse(at);  // a lossless image holds its own alpha
        const auto size = webpBitstreamSize(b, lossless, at + 8, padded);
        if (!size) return refuse(at + 8);
        consider(header, size->first, size->second);
        image = true;
      } else {
        return true;
      }
      at += 8 + padded;
    }
    return true;
  }

  bool read() {
    if (b.size() < 20) return refuse(0);
    const std::uint64_t riff = le(b, 4, 4);
    // A RIFF whose end lies beyond the bytes cannot be read to its end.
    if (riff < 12 || riff + 8 > b.size()) return refuse(4);
    end = static_cast<std::size_t>(riff + 8);
    std::size_t at = 12;
    std::size_t padded = 0;
    const bool simple = startsWith(b, at, "VP8 ") || startsWith(b, at, "VP8L");
    if (!chunkAt(at, padded, simple)) return false;
    if (simple) {
      // A simple file: one image, which is its canvas.
      const auto size = webpBitstreamSize(b, startsWith(b, at, "VP8L"), at + 8, padded);
      if (!size) return refuse(at + 8);
      header.width = static_cast<int>(size->first);
      header.height = static_cast<int>(size->second);
      consider(header, size->first, size->second);
      return true;
    }
    if (!startsWith(b, at, "VP8X") || padded < 10) return refuse(at);
    const bool animation = b[at + 8] & 0x02;
    // Flags (4), then the canvas's width and height less one, 24 bits each.
    header.width = static_cast<int>(le(b, at + 12, 3) + 1);
    header.height = static_cast<int>(le(b, at + 15, 3) + 1);
    consider(header, static_cast<std::uint64_t>(header.width), static_cast<std::uint64_t>(header.height));
    at += 8 + padded;
    bool anim = false, still = false;
    while (at < end) {
      // A still image is decoded without reading on, an animation's demuxer reads every chunk
      // whole.
      if (!chunkAt(at, padded, still)) return false;
      if (startsWith(b, at, "VP8X")) return refuse(at);
      if (startsWith(b, at, "ALPH") || startsWith(b, at, "VP8 ") || startsWith(b, at, "VP8L")) {
        // A still image's own chunks: never in an animation, and one image only.
        if (animation || anim || still) return refuse(at);
        bool image = false;
        const std::size_t first = at;
        if (!frame(at, image, true)) return false;
        if (!image) return refuse(first);
        still = true;
        continue;
      }
      if (startsWith(b, at, "ANIM")) {
        anim = true;
      } else if (startsWith(b, at, "ANMF")) {
        // The frame's offset (halved) and its size less one, 24 bits each, then its own chunks.
        if (!animation || !anim || padded < 16) return refuse(at);
        const std::size_t data = at + 8;
        consider(header, std::uint64_t{le(b, data, 3)} * 2 + le(b, data + 6, 3) + 1,
                 std::uint64_t{le(b, data + 3, 3)} * 2 + le(b, data + 9, 3) + 1);
        std::size_t inside = data + 16;
        bool image = false;
        if (!frame(inside, image)) return false;
        if (!image) return refuse(data + 16);  // a frame without its image first
        if (inside > data + padded) return refuse(data + padded);
        ++frames;
        at = inside;  // whatever follows its image in the frame is read as the file's own chunks
        continue;
      }
      at += 8 + padded;  // other chunks (colour profile, metadata, unknown) are skipped
    }
    if (!still && frames == 0) return refuse(at);  // no image at all
    return true;
  }
};

std::optional<ImageHeader> webpHeader(std::span<const std::uint8_t> b, std::string& unknown) {
  WebpReader reader;
  reader.b = b;
  if (!reader.read()) {
    unknown = std::move(reader.unknown);
    return std::nullopt;
  }
  // Its loader keeps every frame of an animation composed at the canvas's size.
  reader.header.keptFrames = std::max<std::uint64_t>(reader.frames, 1);
  return reader.header;
}

}  // namespace

std::uint64_t ImageHeader::keptPixels() const {
  const std::uint64_t canvas = static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  return canvas != 0 && keptFrames > kMost / canvas ? kMost : canvas * keptFrames;
}

std::optional<std::pair<int, int>> vp8KeyFrameSize(std::span<const std::uint8_t> frame) {
  // The frame's tag (3 bytes, its lowest bit clear for a key frame), the start code (3), then the
  // width and height (14 bits each, above 2 bits of scaling).
  if (frame.size() < 10 || (frame[0] & 1) || frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return std::nullopt;
  return std::pair{static_cast<int>(le(frame, 6, 2) & 0x3fff), static_cast<int>(le(frame, 8, 2) & 0x3fff)};
}

std::optional<ImageHeader> readImageHeader(std::span<const std::uint8_t> bytes, std::string* unknown) {
  const auto format = allowedImageFormat(bytes);
  if (!format) return std::nullopt;
  if (*format == "png") return pngHeader(bytes);
  if (*format == "jpeg") return jpegHeader(bytes);
  if (*format == "gif") return gifHeader(bytes);
  std::string found;
  auto header = webpHeader(bytes, found);
  if (unknown && !found.empty()) *unknown = std::move(found);
  return header;
}

const char* const kNotAnAllowedImageFormat = "it is not a PNG, JPEG, GIF or WebP image";

std::optional<std::string> allowedImageFormat(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (startsWith(bytes, 0, "\x89PNG\r\n\x1a\n"sv)) return "png";
  if (startsWith(bytes, 0, "\xff\xd8\xff"sv)) return "jpeg";
  if (startsWith(bytes, 0, "GIF87a"sv) || startsWith(bytes, 0, "GIF89a"sv)) return "gif";
  if (startsWith(bytes, 0, "RIFF"sv) && startsWith(bytes, 8, "WEBP"sv)) return "webp";
  return std::nullopt;
}

GdkPixbufLoader* newAllowedImageLoader(std::span<const std::uint8_t> bytes, std::string* why) {
  auto format = allowedImageFormat(bytes);
  if (!format) {
    setWhy(why, kNotAnAllowedImageFormat);
    return nullptr;
  }
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format->c_str(), &error);
  if (error) g_error_free(error);
  if (!loader) setWhy(why, "this machine has no decoder for " + *format + " images");
  return loader;
}

std::shared_ptr<Image> Image::imageWithData(std::span<const std::uint8_t> data, double scale,
                                            std::optional<std::uint64_t> maxPixels, std::string* why) {
  if (data.empty()) {
    setWhy(why, "it is empty");
    return nullptr;
  }
  if (!(scale > 0)) {
    setWhy(why, "its scale is not positive");
    return nullptr;
  }
  if (maxPixels && allowedImageFormat(data)) {
    // Judged from the bytes before any loader sees them: not every loader stops when told to,
    // and a GIF's or WebP's frame may be far larger than its canvas.
    // A WebP holding bytes its reader does not know is refused, saying where.
    std::string unknown;
    const auto header = readImageHeader(data, &unknown);
    const std::string allowed = ", more than the " + std::to_string(*maxPixels) + " allowed";
    std::string refusal;
    if (!header) {
      refusal = unknown.empty() ? "its header does not read as " + *allowedImageFormat(data)
                                : "its " + *allowedImageFormat(data) + " data holds " + unknown;
    } else if (header->width <= 0 || header->height <= 0 || header->largestPixels() > *maxPixels) {
      const bool empty = header->width <= 0 || header->height <= 0;
      refusal = "it is " + std::to_string(empty ? header->width : header->largestWidth) + " x " +
                std::to_string(empty ? header->height : header->largestHeight) + " pixels" + allowed;
    } else if (header->keptPixels() > *maxPixels) {
      // Each frame fits, but the loader keeps them all.
      refusal = "it is " + std::to_string(header->keptFrames) + " frames of " + std::to_string(header->width) + " x " +
                std::to_string(header->height) + " pixels" + allowed;
    }
    if (!refusal.empty()) {
      setWhy(why, std::move(refusal));
      return nullptr;
    }
  }
  GdkPixbufLoader* loader = newAllowedImageLoader(data, why);
  if (!loader) return nullptr;
  SizeCheck check{maxPixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &check);
  GError* error = nullptr;
  // Written in pieces, so that an image refused by its header is not read any further.
  constexpr std::size_t kPiece = 64 * 1024;
  bool ok = true;
  for (std::size_t at = 0; ok && !check.tooLarge && at < data.size(); at += kPiece) {
    ok = gdk_pixbuf_loader_write(loader, data.data() + at, std::min(kPiece, data.size() - at), &error);
  }
  ok = ok && !check.tooLarge && gdk_pixbuf_loader_close(loader, &error);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  if (error) g_error_free(error);
  // Some decoders read the whole image at close and only then report its size: the check runs
  // again on what came out.
  GdkPixbuf* pixbuf = ok && !check.tooLarge ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf && maxPixels &&
      static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)) * static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf)) >
          *maxPixels) {
    check.tooLarge = true;
    check.width = gdk_pixbuf_get_width(pixbuf);
    check.height = gdk_pixbuf_get_height(pixbuf);
    pixbuf = nullptr;
  }
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (check.tooLarge) {
    setWhy(why, "it is " + std::to_string(check.width) + " x " + std::to_string(check.height) + " pixels, more than the " +
                    std::to_string(*maxPixels) + " allowed");
  } else if (!pixbuf) {
    setWhy(why, "it does not decode as " + *allowedImageFormat(data));
  }
  if (!pixbuf) return nullptr;
  return std::shared_ptr<Image>(new Image(pixbuf, scale));
}

std::shared_ptr<Image> Image::imageWithPixels(std::unique_ptr<std::uint8_t[]> pixels, std::size_t bytes, int width,
                                              int height, int stride, int channels, double scale) {
  if (!pixels || !(scale > 0) || (channels != 3 && channels != 4) || width <= 0 || height <= 0 || width > (1 << 20) ||
      stride < width * channels || bytes / static_cast<std::size_t>(stride) < static_cast<std::size_t>(height)) {
    return nullptr;
  }
  // gdk-pixbuf draws RGB as it is, opaque: no alpha is added.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      pixels.get(), GDK_COLORSPACE_RGB, channels == 4, 8, width, height, stride,
      +[](guchar* data, gpointer) { delete[] data; }, nullptr);
  if (!pixbuf) return nullptr;
  pixels.release();  // the bitmap's now
  return std::shared_ptr<Image>(new Image(pixbuf, scale));
}

std::shared_ptr<Image> Image::transparentImage(Size points, double scale) {
  if (!(scale > 0)) return nullptr;
  int width = std::max(1, static_cast<int>(std::lround(points.width * scale)));
  int height = std::max(1, static_cast<int>(std::lround(points.height * scale)));
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  if (!pixbuf) return nullptr;
  gdk_pixbuf_fill(pixbuf, 0x00000000);
  return std::shared_ptr<Image>(new Image(pixbuf, scale));
}

Size Image::size() const {
  return {gdk_pixbuf_get_width(pixbuf_) / scale_, gdk_pixbuf_get_height(pixbuf_) / scale_};
}

std::optional<std::string> pngOfSurface(cairo_surface_t* surface, std::string* error) {
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      +[](void* closure, const unsigned char* bytes, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  if (status == CAIRO_STATUS_SUCCESS) return png;
  if (error) *error = cairo_status_to_string(status);
  return std::nullopt;
}

}  // namespace brimvale::uikit
