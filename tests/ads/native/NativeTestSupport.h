#pragma once
// Small helpers of the native ad tests: a real PNG, waiting for one answer on the main loop.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads::testing {

// A width x height PNG of one colour.
inline std::string pngBytes(int width = 4, int height = 2) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0xffcc00ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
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

}  // namespace brimvale::ads::testing
