#pragma once
// The GStreamer plugin files video mode loads by path, and no other: the source and typefinding,
// the decoding bin, the two containers, the parsers and decoders of the allow-list, conversion and
// the sinks; each with what it is to the decoder, for the line that says it could not be loaded, and
// the package that gives it, for the app's line when the machine lacks it.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

namespace brimvale::mediadecoder {

struct PluginFile {
  const char* name;  // libgstNAME.so
  const char* what;
  const char* package;  // the Debian and Ubuntu package that installs it
};
inline constexpr PluginFile kPluginFiles[] = {
    {"coreelements", "core elements", "libgstreamer1.0-0"},
    {"typefindfunctions", "type finders", "gstreamer1.0-plugins-base"},
    {"playback", "decoding bin", "gstreamer1.0-plugins-base"},
    {"isomp4", "MP4 reader", "gstreamer1.0-plugins-good"},
    {"matroska", "WebM reader", "gstreamer1.0-plugins-good"},
    {"videoparsersbad", "H.264 and VP9 parsers", "gstreamer1.0-plugins-bad"},
    {"audioparsers", "AAC parser", "gstreamer1.0-plugins-good"},
    {"libav", "H.264 and AAC decoders", "gstreamer1.0-libav"},
    {"vpx", "VP8 and VP9 decoders", "gstreamer1.0-plugins-good"},
    {"vorbis", "Vorbis decoder", "gstreamer1.0-plugins-base"},
    {"opus", "Opus decoder", "gstreamer1.0-plugins-base"},
    {"opusparse", "Opus parser", "gstreamer1.0-plugins-bad"},
    {"videoconvertscale", "picture scaler", "gstreamer1.0-plugins-base"},
    {"audioconvert", "sound converter", "gstreamer1.0-plugins-base"},
    {"audioresample", "sound resampler", "gstreamer1.0-plugins-base"},
    {"app", "app sinks", "gstreamer1.0-plugins-base"},
};
// Before GStreamer 1.22 (Ubuntu 22.04 has 1.20) the picture converter and scaler come in files of
// their own, in place of videoconvertscale; the elements the decoder makes (videoconvert,
// videoscale) are in either.
inline constexpr const char* kJoinedScalerFile = "videoconvertscale";
inline constexpr PluginFile kSeparateScalerFiles[] = {
    {"videoconvert", "picture converter", "gstreamer1.0-plugins-base"},
    {"videoscale", "picture scaler", "gstreamer1.0-plugins-base"},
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
