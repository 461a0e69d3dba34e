#pragma once
// The decoder's modes; each returns the program's exit status.
#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::mediadecoder {

// Reads a picture of `format` from descriptor 0 to its end and sends its first frame's pixels on
// descriptor 1, or a failure; a picture of more than `maxPixels` pixels is refused before it is
// decoded.
int decodeImage(const char* format, std::uint64_t maxPixels);
// The same for a decoder started before its picture was known: its loaders are made ready, then
// it reads an ImageRequest from descriptor 0, then the picture.
int decodeRequestedImage();

// Plays the clip on descriptor 3 into descriptors 1, 4 and 5, as the commands on descriptor 0 say.
// The elements named in `without` are taken out of GStreamer's registry first, as on a machine
// whose plugins lack them (tests).
int playVideo(const std::vector<std::string>& without = {});
// The same for a decoder started before its clip: GStreamer and its plugins are loaded, it says
// VideoReady on descriptor 0, then takes its descriptors and first box from one VideoStart there.
int playVideoStartedAhead();

}  // namespace brimvale::mediadecoder
