// Image mode: one picture of a named format from descriptor 0, its first frame's pixels out on
// descriptor 1 (DecoderProtocol.h), or into the app's pixel buffer when they fit, scaled down to the
// box the app shows it in when larger. After its first piece, the bytes are read on a thread of
// their own as fast as they come, so the app never waits on a slow decode; libjpeg (a JPEG's) or
// gdk-pixbuf's loader (any other's) takes them from there. Started ahead, it may take one ad's
// pictures in turn (framed requests): each picture's memory is let go before the next, and any
// failure ends it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "DecoderModes.h"
#include "JpegReader.h"
#include "PictureInbox.h"
#include "mediadecoder/DecoderProtocol.h"

namespace brimvale::mediadecoder {
namespace {

namespace proto = protocol;

// The next piece of a picture's bytes: an ImageBytes message's data when `framed`, else what the
// input has (64 KiB at most). False at the picture's end (the empty message, or the input's), with
// `failed` set when that was a read error or a malformed message.
bool readPiece(bool framed, std::vector<unsigned char>& piece, bool& failed) {
  if (framed) {
    proto::Header header;
    const bool valid = proto::readExact(proto::kInputFd, &header, sizeof header) && header.magic == proto::kMagic &&
                       header.type == proto::MessageType::ImageBytes && header.dataBytes <= proto::kMaxImageBytesData;
    piece.resize(valid ? header.dataBytes : 0);
    failed = !valid || !proto::readExact(proto::kInputFd, piece.data(), piece.size());
    return !failed && !piece.empty();
  }
  constexpr std::size_t kPiece = 64 * 1024;
  piece.resize(kPiece);
  ssize_t got;
  do {
    got = ::read(proto::kInputFd, piece.data(), piece.size());
  } while (got < 0 && errno == EINTR);
  failed = got < 0;
  piece.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return got > 0;
}

// Reads the rest of each picture's bytes into its inbox, as fast as they come, while the loader
// decodes what came before. One thread for the program's life, made before the first picture: one
// made for each picture put its start (a clone, then a wake on another processor) on the picture's
// way.
class InputReader {
public:
  // Made once, and never destroyed: the thread may be waiting on it as the program exits.
  static InputReader& shared() {
    static InputReader* reader = new InputReader;
    return *reader;
  }

  // Reads the picture's bytes after those already read, up to its end, into `inbox`.
  void readRest(std::shared_ptr<PictureInbox> inbox, bool framed) {
    std::lock_guard lock(mutex_);
    job_ = std::move(inbox);
    framed_ = framed;
    wanted_.notify_one();
  }

private:
  InputReader() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::shared_ptr<PictureInbox> inbox;
      bool framed;
      {
        std::unique_lock lock(mutex_);
        wanted_.wait(lock, [this] { return job_ != nullptr; });
        inbox = std::move(job_);
        framed = framed_;
      }
      for (bool more = true; more;) {
        std::vector<unsigned char> piece;
        bool failed = false;
        more = readPiece(framed, piece, failed);
        std::lock_guard lock(inbox->mutex);
        if (more) {
          inbox->pieces.push_back(std::move(piece));
        } else {
          inbox->ended = true;
          inbox->failed = failed;
        }
        inbox->ready.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wanted_;
  std::shared_ptr<PictureInbox> job_;
  bool framed_ = false;
};

// The app's pixel buffer (DecoderProtocol.h), mapped once; empty when the app gave none.
std::span<std::uint8_t> pixelBuffer() {
  static const std::span<std::uint8_t> buffer = [] {
    struct stat about {};
    const std::size_t size = proto::kImagePixelBufferBytes;
    if (::fstat(proto::kImagePixelsFd, &about) != 0 || static_cast<std::uint64_t>(about.st_size) != size) {
      return std::span<std::uint8_t>{};
    }
    // Mapped whole at once, then written: page by page, the writes took 13 to 17 ms here, against
    // 7 to 8 ms this way.
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, proto::kImagePixelsFd, 0);
    ::close(proto::kImagePixelsFd);
    if (mapped == MAP_FAILED) return std::span<std::uint8_t>{};
    // Its pages are this process's from now on, before any picture comes.
    explicit_bzero(mapped, size);
    return std::span<std::uint8_t>(static_cast<std::uint8_t*>(mapped), size);
  }();
  return buffer;
}

struct ImageSizeCheck {
  std::uint64_t maxPixels;
  bool refused = false;
  int width = 0;
  int height = 0;
};

// What the picture is, told the app as soon as the loader has made its pixels' room: the app makes
// room for them while the rest decodes.
struct EarlyInfo {
  std::string format;
  std::int32_t boxWidth;
  std::int32_t boxHeight;
  std::uint64_t maxPixels;
  std::optional<proto::ImageInfoBody> sent;
  bool failed = false;  // the app could not be told: the answer ends there
};

proto::ImageInfoBody imageInfo(const EarlyInfo& early, int width, int height, int channels) {
  proto::ImageInfoBody info;
  std::memcpy(info.format, early.format.data(), std::min(early.format.size(), sizeof info.format));
  const proto::ShownSize shown = proto::shownSizeInBox(width, height, early.boxWidth, early.boxHeight);
  info.width = width;
  info.height = height;
  info.shownWidth = shown.width;
  info.shownHeight = shown.height;
  info.channels = channels;
  return info;
}

// Tells the app the picture's size and channels as its decoding starts; false when it cannot be.
bool tellEarly(EarlyInfo& early, int width, int height, int channels) {
  early.sent = imageInfo(early, width, height, channels);
  early.failed = !proto::writeMessage(proto::kEventsFd, proto::MessageType::ImageInfo, *early.sent);
  return !early.failed;
}

void onImageAreaPrepared(GdkPixbufLoader* loader, gpointer data) {
  auto* early = static_cast<EarlyInfo*>(data);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (early->sent || !pixbuf) return;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  // Only pixels of the kind that is sent, at a size that may be: any other is answered at the end.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      channels != (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3) || width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > early->maxPixels) {
    return;
  }
  tellEarly(*early, width, height, channels);
}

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

// The first frame at the size shownSizeInBox gives; the loader's own pixbuf when it fits. The
// filter averages every source pixel a shown pixel covers, so a large reduction keeps its colours.
GdkPixbuf* scaledToBox(GdkPixbuf* pixbuf, proto::ShownSize shown) {
  if (shown.width == gdk_pixbuf_get_width(pixbuf) && shown.height == gdk_pixbuf_get_height(pixbuf)) {
    return GDK_PIXBUF(g_object_ref(pixbuf));
  }
  return gdk_pixbuf_scale_simple(pixbuf, shown.width, shown.height, GDK_INTERP_BILINEAR);
}

// Lets go of a loader or pixbuf once a picture is sent, for the next one.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The picture's pixels through gdk-pixbuf's loader for `format`, a reference of the caller's; null
// when the answer ended, with `result` the program's status.
GdkPixbuf* decodeWithLoader(const std::string& format, PictureInbox& inbox, EarlyInfo& early, int& result) {
  result = 1;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format.c_str(), &error);
  if (!loader) {
    if (error) g_error_free(error);
    result = failImage("this machine has no decoder for " + format + " images");
    return nullptr;
  }
  const std::unique_ptr<GdkPixbufLoader, Unref> heldLoader(loader);
  ImageSizeCheck checked{early.maxPixels};
  ImageSizeCheck* check = &checked;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onImageSizePrepared), check);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(onImageAreaPrepared), &early);
  bool ok = true;
  std::vector<unsigned char> piece;
  while (inbox.take(piece)) {
    ok = gdk_pixbuf_loader_write(loader, piece.data(), piece.size(), &error);
    if (early.failed) return nullptr;
    if (!ok || check->refused) break;
  }
  auto refused = [&] { return failImage(tooLargeText(check->width, check->height, early.maxPixels)); };
  if (check->refused) return result = refused(), nullptr;
  if (ok && inbox.failed) return result = failImage("its bytes could not be read"), nullptr;
  ok = ok && gdk_pixbuf_loader_close(loader, &error);
  if (early.failed) return nullptr;
  if (check->refused) return result = refused(), nullptr;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = "it does not decode as " + format;
    if (error) text += std::string(" (") + error->message + ")";
    if (error) g_error_free(error);
    result = failImage(text);
    return nullptr;
  }
  return GDK_PIXBUF(g_object_ref(pixbuf));
}

// A JPEG's pixels read by libjpeg into the app's pixel buffer when they fit, a reference of the
// caller's; null when the answer ended (`result` the program's status), or when the loader is to
// read it (`result` 0, its bytes put back).
GdkPixbuf* decodeJpeg(PictureInbox& inbox, EarlyInfo& early, int& result) {
  JpegRead read = readJpeg(inbox, early.maxPixels, pixelBuffer(),
                           [&early](int width, int height) { return tellEarly(early, width, height, 3); });
  result = 1;
  switch (read.outcome) {
    case JpegRead::Outcome::Decoded:
      if (inbox.failed) {
        g_object_unref(read.pixbuf);
        result = failImage("its bytes could not be read");
        return nullptr;
      }
      return read.pixbuf;
    case JpegRead::Outcome::OtherKind: result = 0; return nullptr;
    case JpegRead::Outcome::TooLarge: result = failImage(tooLargeText(read.width, read.height, early.maxPixels)); return nullptr;
    case JpegRead::Outcome::Failed:
      result = failImage(inbox.failed ? "its bytes could not be read" : "it does not decode as jpeg (" + read.why + ")");
      return nullptr;
    case JpegRead::Outcome::Untold: return nullptr;
  }
  return nullptr;
}

int decodePicture(const std::string& format, std::uint64_t maxPixels, std::int32_t boxWidth, std::int32_t boxHeight,
                  bool framed = false) {
  if (!allowedImageFormatName(format)) return failImage("it is not a PNG, JPEG, GIF or WebP image");
  EarlyInfo early{format, boxWidth, boxHeight, maxPixels, std::nullopt};

  // Shared with the reader, which may still be on its way out when the picture is answered.
  auto inboxHeld = std::make_shared<PictureInbox>();
  PictureInbox& inbox = *inboxHeld;
  // The first piece is read here and decoded at once; the reader is woken meanwhile for the rest.
  {
    std::vector<unsigned char> first;
    bool failed = false;
    if (readPiece(framed, first, failed)) {
      inbox.pieces.push_back(std::move(first));
      InputReader::shared().readRest(inboxHeld, framed);
    } else {
      inbox.ended = true;
      inbox.failed = failed;
    }
  }

  int result = 0;
  GdkPixbuf* pixbuf = format == "jpeg" ? decodeJpeg(inbox, early, result) : nullptr;
  if (!pixbuf && result == 0) pixbuf = decodeWithLoader(format, inbox, early, result);
  if (!pixbuf) return result;
  const std::unique_ptr<GdkPixbuf, Unref> heldDecoded(pixbuf);
  // What is sent is 8 bits a channel, not premultiplied, as gdk-pixbuf holds it: RGBA, or RGB for
  // a picture without alpha (the app has it opaque).
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return failImage("it decodes to pixels of another kind");
  }
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (channels != (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3)) return failImage("it decodes to pixels of another kind");
  const int ownWidth = gdk_pixbuf_get_width(pixbuf), ownHeight = gdk_pixbuf_get_height(pixbuf);
  if (ownWidth <= 0 || ownHeight <= 0 ||
      static_cast<std::uint64_t>(ownWidth) * static_cast<std::uint64_t>(ownHeight) > maxPixels) {
    return failImage(tooLargeText(ownWidth, ownHeight, maxPixels));
  }
  // What the app was told as decoding began still holds.
  const proto::ImageInfoBody info = imageInfo(early, ownWidth, ownHeight, channels);
  if (early.sent && std::memcmp(&*early.sent, &info, sizeof info) != 0) return failImage("its size changed as it decoded");
  const proto::ShownSize shown{info.shownWidth, info.shownHeight};
  pixbuf = scaledToBox(pixbuf, shown);  // a reference of its own
  const std::unique_ptr<GdkPixbuf, Unref> heldShown(pixbuf);
  if (!pixbuf || gdk_pixbuf_get_n_channels(pixbuf) != channels) return failImage("its pixels could not be scaled");
  const int width = shown.width, height = shown.height;

  proto::ImagePixelsBody pixels;
  pixels.width = width;
  pixels.height = height;
  pixels.stride = width * channels;  // packed: the app takes no other rows
  pixels.channels = channels;
  const std::size_t rowBytes = static_cast<std::size_t>(pixels.stride);
  const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);
  const std::size_t rowstride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  // Into the app's pixel buffer when they fit, packed; else after the message.
  const std::span<std::uint8_t> buffer = pixelBuffer();
  if (rowBytes * static_cast<std::size_t>(height) <= buffer.size()) {
    // (Unless the decoding put them there.)
    for (int y = 0; y < height && rows != buffer.data(); ++y) {
      std::memcpy(buffer.data() + rowBytes * static_cast<std::size_t>(y), rows + rowstride * static_cast<std::size_t>(y), rowBytes);
    }
    pixels.inBuffer = 1;
  }
  if (!early.sent && !proto::writeMessage(proto::kEventsFd, proto::MessageType::ImageInfo, info)) return 1;
  proto::Header header;
  header.type = proto::MessageType::ImagePixels;
  header.dataBytes = pixels.inBuffer == 1 ? 0 : rowBytes * static_cast<std::size_t>(height);
  if (!proto::writeAll(proto::kEventsFd, &header, sizeof header) || !proto::writeAll(proto::kEventsFd, &pixels, sizeof pixels)) {
    return 1;
  }
  if (pixels.inBuffer == 1) return 0;
  // gdk-pixbuf's rows go out as they are when they are packed, else a batch at a time without
  // their padding.
  if (rowstride == rowBytes) return proto::writeAll(proto::kEventsFd, rows, header.dataBytes) ? 0 : 1;
  const int batch = std::max(1, static_cast<int>((512 * 1024) / rowBytes));
  std::vector<guchar> out(rowBytes * static_cast<std::size_t>(std::min(batch, height)));
  for (int y = 0; y < height;) {
    const int count = std::min(batch, height - y);
    for (int r = 0; r < count; ++r, ++y) {
      std::memcpy(out.data() + rowBytes * static_cast<std::size_t>(r), rows + rowstride * static_cast<std::size_t>(y), rowBytes);
    }
    if (!proto::writeAll(proto::kEventsFd, out.data(), rowBytes * static_cast<std::size_t>(count))) return 1;
  }
  return 0;
}

// Decodes a small picture of each of the common formats, in two pieces, and scales it: a decoder's
// code and tables are first read in by the first picture that runs them, which slowed that
// picture's first piece (16 KiB of a 1200 x 628 JPEG or a 256 x 256 PNG took 0.9 to 1 ms to write
// to its loader, 0.6 to 0.75 ms once warmed). Done while the app has nothing for it yet.
void warmDecoding() {
  GdkPixbuf* sample = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 48);
  if (!sample) return;
  const std::unique_ptr<GdkPixbuf, Unref> heldSample(sample);
  gdk_pixbuf_fill(sample, 0x3366ccff);
  for (const char* format : {"png", "jpeg"}) {
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(sample, &bytes, &size, format, nullptr, nullptr)) continue;
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, nullptr)) {
      const std::unique_ptr<GdkPixbufLoader, Unref> heldLoader(loader);
      const gsize half = size / 2;
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes), half, nullptr) &&
          gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes) + half, size - half, nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) {
          if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(decoded, 32, 24, GDK_INTERP_BILINEAR)) g_object_unref(scaled);
        }
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
    }
    g_free(bytes);
  }
}

}  // namespace

int decodeImage(const char* formatName, std::uint64_t maxPixels) {
  return decodePicture(formatName, maxPixels, INT32_MAX, INT32_MAX);
}

int decodeRequestedImage() {
  // Large buffers come from the heap, which is touched now and kept: a fresh process's first
  // megabytes cost a page fault each, and that is better paid before the picture comes. The reader
  // thread's pieces come from it too: a thread's own arena would be fresh pages.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
  if (void* warm = std::malloc(24 << 20)) {
    // In pages of 2 MiB where the system allows it: a dozen faults instead of thousands. Written,
    // not only mapped: mapped alone (MADV_POPULATE_WRITE), a JPEG of 1200 x 628 then took 10 to 16
    // ms to decode instead of about 3.5, on a machine whose pages cost most when first written.
    constexpr std::uintptr_t kHuge = 2 << 20;
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(warm) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(warm) + (24 << 20)) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    // explicit_bzero: a plain memset of a block that is freed unread may be dropped by the compiler.
    explicit_bzero(warm, 24 << 20);
    std::free(warm);
  }
  // The reader of the pictures' bytes is ready before the first comes.
  InputReader::shared();
  // The loaders are made ready while the app has nothing for them yet.
  for (const char* format : {"png", "jpeg", "gif", "webp"}) {
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, nullptr)) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
  }
  warmDecoding();
  pixelBuffer();
  // Framed requests follow one another until the app closes the input; an unframed one is the last.
  for (bool first = true;; first = false) {
    proto::Header header;
    unsigned char body[proto::kLargestBody];
    if (!proto::readHeaderAndBody(proto::kInputFd, header, body, sizeof body)) return first ? 1 : 0;
    if (header.type != proto::MessageType::ImageRequest || header.dataBytes != 0) {
      return failImage("it was asked for something other than a picture");
    }
    proto::ImageRequestBody request;
    std::memcpy(&request, body, sizeof request);
    const std::string format(request.format, strnlen(request.format, sizeof request.format));
    if (request.boxWidth < 1 || request.boxHeight < 1) return failImage("it was asked for a picture in no room");
    const bool framed = request.framed == 1;
    const int result = decodePicture(format, request.maxPixels, request.boxWidth, request.boxHeight, framed);
    if (!framed || result != 0) return result;
  }
}

}  // namespace brimvale::mediadecoder
