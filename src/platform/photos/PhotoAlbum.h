#pragma once
// Pictures that ads ask to keep: saved as files into the user's XDG Pictures folder (the
// desktop's "photo album"). Tests give a scripted album instead. Main thread.
#include <string>

namespace brimvale::photos {

class PhotoAlbum {
public:
  virtual ~PhotoAlbum() = default;
  // Saves an image (already checked to decode) under a name made from `suggestedName`; false,
  // with the reason in `error`, when it could not be written.
  virtual bool saveImage(const std::string& bytes, const std::string& suggestedName, std::string& error) = 0;

  // The desktop's album, or the one set for tests.
  static PhotoAlbum& shared();
  // Null restores the desktop's.
  static void setShared(PhotoAlbum* album);
};

// True when `bytes` decode as an image (any format the desktop's image loader knows); the file
// extension of that format in `extension` ("png", "jpeg", ...).
bool isDecodableImage(const std::string& bytes, std::string& extension);

}  // namespace brimvale::photos
