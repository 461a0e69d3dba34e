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

// ---- pictures whose headers say less than their decoder allocates ----

inline std::string le(std::uint32_t v, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
inline std::string webpChunk(const std::string& fourcc, const std::string& payload) {
  std::string out = fourcc + le(static_cast<std::uint32_t>(payload.size()), 4) + payload;
  if (payload.size() % 2) out += '\0';
  return out;
}
inline std::string riffWebp(const std::string& chunks) {
  return "RIFF" + le(static_cast<std::uint32_t>(chunks.size() + 4), 4) + "WEBP" + chunks;
}
inline std::string vp8xChunk(std::uint32_t width, std::uint32_t height) {
  return webpChunk("VP8X", std::string("\x02\0\0\0", 4) + le(width - 1, 3) + le(height - 1, 3));
}
inline std::string anmfChunk(std::uint32_t width, std::uint32_t height, const std::string& inside) {
  return webpChunk("ANMF", le(0, 3) + le(0, 3) + le(width - 1, 3) + le(height - 1, 3) + le(100, 3) + std::string(1, '\0') + inside);
}
// A 2 x 2 lossy image's one VP8 chunk, as the encoder writes it.
inline std::string smallVp8Chunk() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "webp", nullptr, nullptr);
  std::string bytes(buffer ? buffer : "", size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes.size() > 12 ? bytes.substr(12) : "";
}
// Some 5 KB: 101 frames of 2 x 2 pixels on a 4096 x 4096 canvas, each of which its decoder keeps
// composed at the canvas's size (6 GiB); and a second VP8X chunk of 1 x 1 after the end its RIFF
// header declares, which its decoder never reads.
inline std::string webpWithCanvasAfterItsEnd() {
  std::string chunks = vp8xChunk(4096, 4096) + webpChunk("ANIM", std::string(6, '\0'));
  for (int i = 0; i < 101; ++i) chunks += anmfChunk(2, 2, smallVp8Chunk());
  return riffWebp(chunks) + vp8xChunk(1, 1);
}
// The same 101 frames, all but the first nested in the first frame after its image: its decoder
// reads them as frames of their own.
inline std::string webpWithNestedFrames() {
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += anmfChunk(2, 2, smallVp8Chunk());
  return riffWebp(vp8xChunk(4096, 4096) + webpChunk("ANIM", std::string(6, '\0')) + anmfChunk(2, 2, smallVp8Chunk() + nested));
}
// A GIF of a 1 x 1 screen whose graphic control extension has an empty first sub-block: its
// decoder then reads on as sub-blocks and finds a 23000 x 23000 frame where a reader that took the
// empty block for the extension's end sees a comment and a 1 x 1 frame.
inline std::string gifWithEmptyFirstSubBlock() {
  std::string out("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
  out += std::string("\x21\xf9\x00", 3);
  std::string hidden;  // from here on, two readings
  hidden += '\x21';    // decoder: a sub-block of 33 bytes; other reading: an extension...
  hidden += '\xfe';    // ...a comment...
  hidden += '\x40';    // ...whose first sub-block has 64 bytes
  hidden += std::string(31, 'c');
  hidden += '\0';  // decoder: the end of the sub-blocks; then its frame
  hidden += "," + le(0, 2) + le(0, 2) + le(23000, 2) + le(23000, 2) + std::string(1, '\0') + std::string("\x02\x02\x4c\x01\x00;", 6);
  hidden += std::string(67 - hidden.size(), 'c');
  hidden += '\0';  // the other reading: the comment's end, then a frame of 1 x 1
  hidden += "," + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) + std::string(1, '\0') + std::string("\x02\x02\x4c\x01\x00;", 6);
  return out + hidden;
}

}  // namespace brimvale::ads::testing
