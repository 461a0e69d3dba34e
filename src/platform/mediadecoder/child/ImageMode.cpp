// Image mode: one picture of a named format from descriptor 0, its first frame's pixels out on
// descriptor 1 (DecoderProtocol.h). The bytes are read on a thread of their own as fast as they
// come, so the app never waits on a slow decode; the loader takes them from there.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DecoderModes.h"
#include "mediadecoder/DecoderProtocol.h"

namespace brimvale::mediadecoder {
namespace {

namespace proto = protocol;

// What the reader thread has read and the loader has not yet taken.
struct ImageInbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::vector<unsigned char>> pieces;
  bool ended = false;
  bool failed = false;  // a read error, not the end
};

void readAllInput(ImageInbox& inbox) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (;;) {
    std::vector<unsigned char> piece(kPiece);
    ssize_t got;
    do {
      got = ::read(proto::kInputFd, piece.data(), piece.size());
    } while (got < 0 && errno == EINTR);
    std::lock_guard lock(inbox.mutex);
    if (got <= 0) {
      inbox.ended = true;
      inbox.failed = got < 0;
      inbox.ready.notify_one();
      return;
    }
    piece.resize(static_cast<std::size_t>(got));
    inbox.pieces.push_back(std::move(piece));
    inbox.ready.notify_one();
  }
}

struct ImageSizeCheck {
  std::uint64_t maxPixels;
  bool refused = false;
  int width = 0;
  int height = 0;
};

void onImageSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<ImageSizeCheck*>(data);
  if (width > 0 && height > 0 &&
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= check->maxPixels) {
    return;
  }
  check->refused = true;
  check->width = width;
  check->height = height;
  // Loaders that heed it stop here; the others are not written to again.
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

std::string tooLargeText(int width, int height, std::uint64_t maxPixels) {
  return "it is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
         std::to_string(maxPixels) + " allowed";
}

int failImage(const std::string& text) {
  proto::writeFailure(proto::kEventsFd, text.c_str());
  return 1;
}

bool allowedImageFormatName(const std::string& format) {
  return format == "png" || format == "jpeg" || format == "gif" || format == "webp";
}

}  // namespace

int decodeImage(const char* formatName, std::uint64_t maxPixels) {
  const std::string format = formatName;
  if (!allowedImageFormatName(format)) return failImage("it is not a PNG, JPEG, GIF or WebP image");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format.c_str(), &error);
  if (!loader) {
    if (error) g_error_free(error);
    return failImage("this machine has no decoder for " + format + " images");
  }
  ImageSizeCheck check{maxPixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onImageSizePrepared), &check);

  ImageInbox inbox;
  std::thread reader(readAllInput, std::ref(inbox));
  reader.detach();  // it ends with the input, or with the program

  bool ok = true;
  for (;;) {
    std::vector<unsigned char> piece;
    {
      std::unique_lock lock(inbox.mutex);
      inbox.ready.wait(lock, [&] { return !inbox.pieces.empty() || inbox.ended; });
      if (inbox.pieces.empty()) break;
      piece = std::move(inbox.pieces.front());
      inbox.pieces.pop_front();
    }
    ok = gdk_pixbuf_loader_write(loader, piece.data(), piece.size(), &error);
    if (!ok || check.refused) break;
  }
  if (check.refused) return failImage(tooLargeText(check.width, check.height, maxPixels));
  if (ok && inbox.failed) return failImage("its bytes could not be read");
  ok = ok && gdk_pixbuf_loader_close(loader, &error);
  if (check.refused) return failImage(tooLargeText(check.width, check.height, maxPixels));
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = "it does not decode as " + format;
    if (error) text += std::string(" (") + error->message + ")";
    return failImage(text);
  }
  // What is sent is RGBA of 8 bits, not premultiplied, as gdk-pixbuf holds it; alpha is added
  // where the picture has none.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return failImage("it decodes to pixels of another kind");
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba || gdk_pixbuf_get_n_channels(rgba) != 4) return failImage("it decodes to pixels of another kind");
  const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > maxPixels) {
    return failImage(tooLargeText(width, height, maxPixels));
  }

  proto::ImageInfoBody info;
  std::memcpy(info.format, format.data(), std::min(format.size(), sizeof info.format));
  info.width = width;
  info.height = height;
  proto::ImagePixelsBody pixels;
  pixels.width = width;
  pixels.height = height;
  pixels.stride = width * 4;
  const std::size_t rowBytes = static_cast<std::size_t>(pixels.stride);
  if (!proto::writeMessage(proto::kEventsFd, proto::MessageType::ImageInfo, info)) return 1;
  // The rows go out packed (gdk-pixbuf's own rows may be padded, its last one is not).
  proto::Header header;
  header.type = proto::MessageType::ImagePixels;
  header.dataBytes = rowBytes * static_cast<std::size_t>(height);
  if (!proto::writeAll(proto::kEventsFd, &header, sizeof header) || !proto::writeAll(proto::kEventsFd, &pixels, sizeof pixels)) {
    return 1;
  }
  const guchar* rows = gdk_pixbuf_read_pixels(rgba);
  const std::size_t rowstride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  for (int y = 0; y < height; ++y) {
    if (!proto::writeAll(proto::kEventsFd, rows + rowstride * static_cast<std::size_t>(y), rowBytes)) return 1;
  }
  return 0;
}

}  // namespace brimvale::mediadecoder
