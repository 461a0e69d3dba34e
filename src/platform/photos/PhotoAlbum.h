#pragma once
// Pictures that ads ask to keep: saved as files into the user's XDG Pictures folder (the
// desktop's "photo album"). Tests give a scripted album instead. Main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "uikit/Image.h"

namespace brimvale::photos {

class PhotoAlbum {
public:
  virtual ~PhotoAlbum() = default;
  // Saves an image (already checked to decode; it is not decoded again) under a name made from `suggestedName`; false,
  // with the reason in `error`, when it could not be written.
  virtual bool saveImage(const std::string& bytes, const std::string& suggestedName, std::string& error) = 0;

  // The desktop's album, or the one set for tests.
  static PhotoAlbum& shared();
  // Null restores the desktop's.
  static void setShared(PhotoAlbum* album);
};

// The header of the image in `bytes` (uikit::readImageHeader): its format, canvas and largest
// frame, read without decoding anything; nothing when it is not a PNG, JPEG, GIF or WebP image or
// the header does not read. Any thread.
using ImageHeader = uikit::ImageHeader;
std::optional<ImageHeader> readImageHeader(const std::string& bytes);

// True when `bytes` decode as a PNG, JPEG, GIF or WebP image of at most `maxPixels` pixels, decoded
// in the media decoder (never in the app's own process); the file extension of that format in
// `extension` ("png", "jpeg", ...), else why not in `why`. Waits for a decoder's turn: not on the
// main thread.
bool isDecodableImage(const std::string& bytes, std::uint64_t maxPixels, std::string& extension, std::string* why = nullptr);

}  // namespace brimvale::photos
