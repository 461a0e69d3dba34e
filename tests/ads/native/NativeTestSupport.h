#pragma once
// Small helpers of the native ad tests: a real PNG, waiting for one answer on the main loop, a
// window to show containers in.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "dispatch/Dispatch.h"
#include "uikit/View.h"

namespace brimvale::ads::testing {

// The bitmap as a PNG file's bytes; takes the bitmap.
inline std::string pngOf(GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// A width x height PNG of one colour.
inline std::string pngBytes(int width = 4, int height = 2) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0xffcc00ff);
  return pngOf(pixbuf);
}

// A width x height PNG of noise, which no compression can shrink: about four bytes a pixel.
inline std::string noisePngBytes(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::uint32_t state = 2463534242u;  // xorshift: the same noise every run
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 4; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      pixels[y * stride + x] = static_cast<guchar>(state);
    }
  }
  return pngOf(pixbuf);
}

// What one asynchronous load answered, once it has.
struct Answer {
  bool answered = false;
  int calls = 0;
  std::optional<DVAError> error;
  auto handler() {
    return [this](const std::optional<DVAError>& e) {
      answered = true;
      ++calls;
      error = e;
    };
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return dispatch::runMainUntil([this] { return answered; }, limit);
  }
};

// A borderless top-level window at the screen's corner whose content is `root`.
struct TestWindow {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  uikit::View root;

  explicit TestWindow(int w = 480, int h = 400) : root({0, 0, static_cast<double>(w), static_cast<double>(h)}) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_container_add(GTK_CONTAINER(window), root.widget());
  }
  ~TestWindow() {
    gtk_container_remove(GTK_CONTAINER(window), root.widget());
    gtk_widget_destroy(window);
  }
  // Shows the window and waits until `view` has been laid out in it.
  bool show(const uikit::View& view) {
    gtk_widget_show(window);
    return dispatch::runMainUntil(
        [&] {
          return gtk_widget_get_mapped(window) && gtk_widget_get_mapped(view.widget()) &&
                 gtk_widget_get_allocated_width(view.widget()) == static_cast<int>(view.frame().width);
        },
        std::chrono::seconds(5));
  }
  GdkWindow* gdkWindow() const { return gtk_widget_get_window(window); }
};

}  // namespace brimvale::ads::testing
