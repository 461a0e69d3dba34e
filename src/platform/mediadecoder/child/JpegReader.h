#pragma once
// JPEG pictures read with libjpeg itself, rows straight into where they are sent from.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "PictureInbox.h"

namespace brimvale::mediadecoder {

struct JpegRead {
  enum class Outcome {
    Decoded,    // `pixbuf` holds its RGB pixels
    OtherKind,  // a CMYK picture, for the loader: every byte taken was put back in the inbox
    TooLarge,   // more pixels than allowed: `width` x `height`, refused before decoding
    Failed,     // it does not decode: `why`
    Untold,     // `started` said the app could not be told
  };
  Outcome outcome = Outcome::Failed;
  GdkPixbuf* pixbuf = nullptr;  // a reference of the caller's when Decoded
  int width = 0;
  int height = 0;
  std::string why;
};

// Reads a JPEG from `inbox` as its pieces come. Its pixels go into `into` when they fit (the
// pixbuf then wraps it), else into a pixbuf of their own. `started(width, height)` is called once
// the size is known and before the rows are decoded; it returns false when the answer must end.
// With Decoded, the inbox has been read to its end.
JpegRead readJpeg(PictureInbox& inbox, std::uint64_t maxPixels, std::span<std::uint8_t> into,
                  const std::function<bool(int width, int height)>& started);

}  // namespace brimvale::mediadecoder
