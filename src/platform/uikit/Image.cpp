#include "uikit/Image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>

namespace brimvale::uikit {

Image::Image(GdkPixbuf* pixbuf, double scale) : pixbuf_(pixbuf), scale_(scale) {}

Image::~Image() { g_object_unref(pixbuf_); }

std::shared_ptr<Image> Image::imageWithData(std::span<const std::uint8_t> data, double scale) {
  if (data.empty() || !(scale > 0)) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  if (error) g_error_free(error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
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

}  // namespace brimvale::uikit
