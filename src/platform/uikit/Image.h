#pragma once
// A bitmap with a scale: its size in points is its size in pixels divided by the scale, so a
// double-density picture shows as sharp as the screen allows. Decoded with gdk-pixbuf.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "uikit/Geometry.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _cairo_surface cairo_surface_t;

namespace brimvale::uikit {

class Image {
public:
  // Null when the bytes are not an image gdk-pixbuf can read, or the scale is not positive.
  // With `maxPixels`, an image whose header gives more pixels than that (width times height) is
  // refused before its pixels are decoded. Safe on any thread.
  static std::shared_ptr<Image> imageWithData(std::span<const std::uint8_t> data, double scale,
                                              std::optional<std::uint64_t> maxPixels = std::nullopt);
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
