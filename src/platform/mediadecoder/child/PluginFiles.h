#pragma once
// The GStreamer plugin files video mode loads by path, and no other: the source and typefinding,
// the decoding bin, the two containers, the parsers and decoders of the allow-list, conversion and
// the sinks; each with what it is to the decoder, for the line that says it could not be loaded.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

namespace brimvale::mediadecoder {

struct PluginFile {
  const char* name;  // libgstNAME.so
  const char* what;
};
inline constexpr PluginFile kPluginFiles[] = {
    {"coreelements", "core elements"},
    {"typefindfunctions", "type finders"},
    {"playback", "decoding bin"},
    {"isomp4", "MP4 reader"},
    {"matroska", "WebM reader"},
    {"videoparsersbad", "H.264 and VP9 parsers"},
    {"audioparsers", "AAC parser"},
    {"libav", "H.264 and AAC decoders"},
    {"vpx", "VP8 and VP9 decoders"},
    {"vorbis", "Vorbis decoder"},
    {"opus", "Opus decoder"},
    {"opusparse", "Opus parser"},
    {"videoconvertscale", "picture scaler"},
    {"audioconvert", "sound converter"},
    {"audioresample", "sound resampler"},
    {"app", "app sinks"},
};
// Before GStreamer 1.22 (Ubuntu 22.04 has 1.20) the picture converter and scaler come in files of
// their own, in place of videoconvertscale; the elements the decoder makes (videoconvert,
// videoscale) are in either.
inline constexpr const char* kJoinedScalerFile = "videoconvertscale";
inline constexpr PluginFile kSeparateScalerFiles[] = {
    {"videoconvert", "picture converter"},
    {"videoscale", "picture scaler"},
};

// The files to load, in order, given which are in the plugins folder: the separate converter and
// scaler where only they are there. A file missing else stays listed, for its line.
inline std::vector<PluginFile> pluginFilesToLoad(const std::function<bool(const char* name)>& present) {
  const bool separate = !present(kJoinedScalerFile) && std::all_of(std::begin(kSeparateScalerFiles), std::end(kSeparateScalerFiles),
                                                                   [&](const PluginFile& file) { return present(file.name); });
  std::vector<PluginFile> files;
  for (const PluginFile& file : kPluginFiles) {
    if (separate && std::strcmp(file.name, kJoinedScalerFile) == 0) {
      files.insert(files.end(), std::begin(kSeparateScalerFiles), std::end(kSeparateScalerFiles));
    } else {
      files.push_back(file);
    }
  }
  return files;
}

}  // namespace brimvale::mediadecoder
