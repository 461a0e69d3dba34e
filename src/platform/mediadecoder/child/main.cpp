// The app's media decoder: one picture or one clip from an ad, decoded in a sandbox under limits
// the app sets, with only what the app shows sent back (DecoderProtocol.h). Its modes:
//   image FORMAT MAX_PIXELS   a picture of that format ("png", "jpeg", "gif", "webp") on stdin
//   image -                   the same, started ahead: stdin names the format and the cap first
//   video                     a clip on descriptor 3, played as the app's commands say
//   video -                   the same, started ahead: its descriptors come over stdin first
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DecoderModes.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "image" && argc == 4) return brimvale::mediadecoder::decodeImage(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "image" && argc == 3 && std::string(argv[2]) == "-") return brimvale::mediadecoder::decodeRequestedImage();
  if (mode == "video" && argc == 2) return brimvale::mediadecoder::playVideo();
  if (mode == "video" && argc == 3 && std::string(argv[2]) == "-") return brimvale::mediadecoder::playVideoStartedAhead();
  std::fprintf(stderr, "usage: brimvale-media-decoder image FORMAT MAX_PIXELS | image - | video [-]\n");
  return 2;
}
