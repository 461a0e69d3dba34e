#pragma once
// A bitmap with a scale: its size in points is its size in pixels divided by the scale, so a
// double-density picture shows as sharp as the screen allows. Made from pixels the sandboxed
// media decoder sent, or decoded here with gdk-pixbuf from the app's own bytes, in the few formats
// allowed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "uikit/Geometry.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GdkPixbufLoader GdkPixbufLoader;
typedef struct _cairo_surface cairo_surface_t;

namespace brimvale::uikit {

// The image formats bytes from outside are decoded as: PNG, JPEG, GIF and WebP, told by the first
// bytes (what a server or a file name says counts for nothing). gdk-pixbuf's name of the format
// ("png", "jpeg", "gif", "webp"), or nothing for any other bytes.
std::optional<std::string> allowedImageFormat(std::span<const std::uint8_t> bytes);
// A gdk-pixbuf loader for the allowed format of `bytes` and no other (no module is chosen by
// sniffing), or null with the reason in `why`: another format, or no decoder for this one on the
// machine. The caller unrefs it.
GdkPixbufLoader* newAllowedImageLoader(std::span<const std::uint8_t> bytes, std::string* why = nullptr);
// What newAllowedImageLoader refuses: "it is not a PNG, JPEG, GIF or WebP image".
extern const char* const kNotAnAllowedImageFormat;

// What an image's own bytes declare, read without decoding anything: its format's name, its
// canvas, and the frame that needs the most pixels. A frame may reach beyond the canvas (a GIF's
// image descriptor, a WebP's animation frame or bitstream), and a decoder allocates for it whole.
struct ImageHeader {
  std::string format;  // "png", "jpeg", "gif" or "webp"
  int width = 0;       // the canvas
  int height = 0;
  int largestWidth = 0;  // the canvas or a frame (its offset included), whichever has more pixels
  int largestHeight = 0;
  // How many canvases the loader keeps at once: every frame of an animated WebP, composed at the
  // canvas's size; one for any other image (a GIF's frames are composed into one).
  std::uint64_t keptFrames = 1;
  std::uint64_t largestPixels() const {
    return static_cast<std::uint64_t>(largestWidth) * static_cast<std::uint64_t>(largestHeight);
  }
  // The canvas's pixels times the canvases kept (held at the largest std::uint64_t).
  std::uint64_t keptPixels() const;
};
// The header of the PNG (IHDR), JPEG (the frame's SOF), GIF (the logical screen and every image
// descriptor) or WebP (VP8, VP8L and VP8X chunks, every animation frame) in `bytes`; nothing for
// other bytes or a header that does not read. What the decoders read past is read past too: stray
// bytes between a GIF's blocks, junk and fill bytes before a JPEG marker, the pad byte of a WebP's
// last odd-sized chunk left out of its RIFF size where the decoder reads no further. A WebP holding
// bytes its reader does not know, where the loader would read on (a first chunk that is not VP8,
// VP8L or VP8X), gives nothing, and `unknown` (when given) says where: "unknown bytes at byte N".
// Reads only `bytes`, allocates nothing of the image's size; any thread.
std::optional<ImageHeader> readImageHeader(std::span<const std::uint8_t> bytes, std::string* unknown = nullptr);
// The width and height a VP8 key frame declares (a lossy WebP's image is one; so is each key
// frame of a VP8 video), or nothing for other bytes.
std::optional<std::pair<int, int>> vp8KeyFrameSize(std::span<const std::uint8_t> frame);

class Image {
public:
  // Decodes in this process, so only bytes the app made or ships (its own buttons, its renderings
  // of its own views): bytes from outside, an ad's pictures above all, go to the sandboxed decoder
  // (mediadecoder::ImageDecoder) and come back through imageWithPixels. Null when the bytes are
  // not a PNG, JPEG, GIF or WebP image that decodes, or the scale is not positive; `why` (when
  // given) then says which. `maxPixels` is for the benchmark that weighs decoding here against the
  // sandbox, and no ad path passes it: an image whose header gives more pixels than that (of its
  // canvas, any frame, or all the canvases its loader keeps), or that holds bytes its reader does
  // not know, is refused before the loader sees it, a first cut that bounds no memory of a loader
  // the header readers misjudge. Safe on any thread.
  static std::shared_ptr<Image> imageWithData(std::span<const std::uint8_t> data, double scale,
                                              std::optional<std::uint64_t> maxPixels = std::nullopt,
                                              std::string* why = nullptr);
  // A bitmap of `height` rows of `stride` bytes (`bytes` in all) of RGBA (`channels` 4, 8 bits
  // each, not premultiplied) or of RGB (`channels` 3: opaque), taken over without a copy; null
  // when the sizes do not fit the bytes, the channels are neither, or the scale is not positive.
  static std::shared_ptr<Image> imageWithPixels(std::unique_ptr<std::uint8_t[]> pixels, std::size_t bytes, int width,
                                                int height, int stride, int channels, double scale);
  // A fully transparent image of the given size in points, at the given scale.
  static std::shared_ptr<Image> transparentImage(Size points, double scale);

  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  Size size() const;  // points
  double scale() const { return scale_; }
  GdkPixbuf* pixbuf() const { return pixbuf_; }

private:
  Image(GdkPixbuf* pixbuf, double scale);
  GdkPixbuf* pixbuf_;  // owned reference
  double scale_;
};

// The surface encoded as a PNG file's bytes; nothing (with cairo's reason in `error`) when cairo
// cannot encode it. Safe on any thread.
std::optional<std::string> pngOfSurface(cairo_surface_t* surface, std::string* error = nullptr);

}  // namespace brimvale::uikit
