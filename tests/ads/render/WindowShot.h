#pragma once
// A screenshot of a real window that is taken again until it shows what a test checks: a web
// view's page is painted by its web process some time after its load, so one capture after a
// fixed wait may still show the page before it.
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>

#include "dispatch/Dispatch.h"

namespace brimvale::ads {

class WindowShot {
public:
  WindowShot() = default;
  ~WindowShot() { reset(); }
  WindowShot(const WindowShot&) = delete;
  WindowShot& operator=(const WindowShot&) = delete;

  // Captures `window` about every tenth of a second (leaving the display server to the painting)
  // while the main loop runs, until `shows` holds for the capture or `timeout` ends; true when it
  // held. The last capture stays.
  bool waitUntil(GdkWindow* window, const std::function<bool(const WindowShot&)>& shows,
                 std::chrono::milliseconds timeout) {
    bool matched = false;
    auto captured = std::chrono::steady_clock::time_point{};
    dispatch::runMainUntil(
        [&] {
          if (matched || (pixbuf_ && std::chrono::steady_clock::now() - captured < std::chrono::milliseconds(100)))
            return matched;
          captured = std::chrono::steady_clock::now();
          reset();
          pixbuf_ = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
          matched = pixbuf_ && shows(*this);
          return matched;
        },
        timeout);
    return matched;
  }

  explicit operator bool() const { return pixbuf_ != nullptr; }
  int width() const { return gdk_pixbuf_get_width(pixbuf_); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_); }
  std::array<int, 3> pixel(int x, int y) const {
    const guchar* p =
        gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) + x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  // Beside the test program, as `name` (PNG); false when it cannot be written.
  bool saveBesideTheProgram(const char* name) const {
    auto path = std::filesystem::canonical("/proc/self/exe").parent_path() / name;
    return pixbuf_ && gdk_pixbuf_save(pixbuf_, path.c_str(), "png", nullptr, nullptr);
  }

private:
  void reset() {
    if (pixbuf_) g_object_unref(pixbuf_);
    pixbuf_ = nullptr;
  }
  GdkPixbuf* pixbuf_ = nullptr;
};

}  // namespace brimvale::ads
