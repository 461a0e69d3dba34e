/*
 * Names pictures and writes them into the user's picture folder, and checks whether bytes decode
 * as an image. Callers reach the album through shared(), which prefers a replacement given to
 * setShared(). saveImage() reads only the header, so the decoding check has to come before it.
 */
#include "photos/PhotoAlbum.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>

#include "foundation/Paths.h"
#include "mediadecoder/ImageDecoder.h"
#include "uikit/Image.h"

namespace brimvale::photos {
namespace {

// A name without folders or odd characters.
std::string safeName(const std::string& name) {
  // "../My cat!.png" becomes "Mycatpng": dots and slashes are dropped, so the result cannot point
  // to another folder. The cut at 64 cannot split a character, since only ASCII is kept.
  std::string out;
  for (char c : name) {
    if (g_ascii_isalnum(c) || c == '-' || c == '_') out += c;
  }
  if (out.empty()) out = "picture";
  return out.substr(0, 64);
}

class DesktopAlbum final : public PhotoAlbum {
public:
  bool saveImage(const std::string& bytes, const std::string& suggestedName, std::string& error) override {
    // The caller decoded it already; the header names the format.
    auto header = readImageHeader(bytes);
    if (!header) {
      error = "The data is not an image.";
      return false;
    }
    // Comes from the image header, not from the suggested name, whose own ending has merged into
    // the stem.
    const std::string extension = safeName(header->format);
    // Null when no pictures folder is configured; "Pictures" under the home folder is used then.
    const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    std::filesystem::path folder = pictures ? pictures : (std::filesystem::path(g_get_home_dir()) / "Pictures");
    std::string stem = safeName(suggestedName);
    std::filesystem::path file = folder / (stem + "." + extension);
    std::error_code ec;
    // If cat.png exists, cat-2.png is tried, then cat-3.png. A check that fails with an error
    // counts as not existing, so the loop ends and the write reports the trouble.
    for (int n = 2; std::filesystem::exists(file, ec) && n < 10000; n++) {
      file = folder / (stem + "-" + std::to_string(n) + "." + extension);
    }
    std::string why;
    if (!foundation::paths::writeFileAtomically(file, bytes, &why)) {
      error = "Could not save " + file.string() + ": " + why;
      return false;
    }
    return true;
  }
};

// Not owned: whoever sets it must keep it alive until it is replaced or reset to null.
PhotoAlbum* gShared = nullptr;

}  // namespace

PhotoAlbum& PhotoAlbum::shared() {
  static DesktopAlbum desktop;
  return gShared ? *gShared : desktop;
}

void PhotoAlbum::setShared(PhotoAlbum* album) { gShared = album; }

std::optional<ImageHeader> readImageHeader(const std::string& bytes) {
  return uikit::readImageHeader({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

bool isDecodableImage(const std::string& bytes, std::uint64_t maxPixels, std::string& extension, std::string* why) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Runs before decoding, so bytes in a format that is not allowed are refused without taking a
  // decoder's turn.
  const auto format = uikit::allowedImageFormat(data);
  if (!format) {
    if (why) *why = uikit::kNotAnAllowedImageFormat;
    return false;
  }
  // Only whether it decodes counts (the bytes are stored as they came): its decoder sends it back
  // no larger than an icon.
  constexpr mediadecoder::ImageBox kCheckedAt{64, 64};
  if (!mediadecoder::ImageDecoder::decode(*format, data, maxPixels, why, kCheckedAt)) return false;
  // Written only on success; after a refusal the caller's string is unchanged.
  extension = *format;
  return true;
}

}  // namespace brimvale::photos
