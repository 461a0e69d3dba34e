#pragma once
// Short video clips for the media tests, made with GStreamer on the spot.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::testing {

// A WebM (VP8) clip of `frames` frames of the colour-bar test pattern, 160 x 120 at 30 frames a
// second, written to `file`; returns its bytes, or "" (with a test failure added) when it could
// not be made.
std::string makeTestClip(const std::filesystem::path& file, int frames);

// A buffer the test writes itself into the appsrc named `source` of a clip's pipeline.
struct ClipBuffer {
  std::string source;
  std::string bytes;
  std::chrono::nanoseconds time{0};
  std::chrono::nanoseconds duration{0};
};

// A clip made by `pipeline`, a gst-launch description whose last element (a muxer) gives the
// file's bytes, written to `file`; returns its bytes, or "" (with a test failure added). Each
// appsrc named in `buffers` gets those, in order, and then its end.
std::string makeClip(const std::filesystem::path& file, const std::string& pipeline,
                     const std::vector<ClipBuffer>& buffers = {});

}  // namespace brimvale::testing
