#include "uikit/Image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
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
    // A size of 0 x 0 makes the image module stop before it allocates the pixels; no more
    // bytes are written either.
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

}  // namespace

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
