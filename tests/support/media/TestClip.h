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

// The buffers `pipeline` (a gst-launch description whose appsrcs are fed as makeClip feeds them)
// gives its last element, in order: an encoder's frames, a parser's access units. Empty (with a
// test failure added) when it could not run to its end.
std::vector<std::string> pipelineBuffers(const std::string& pipeline, const std::vector<ClipBuffer>& buffers = {});

// The bytes of a gzip file, such as a committed clip; "" (with a test failure added) when it
// cannot be read.
std::string gunzipFile(const std::filesystem::path& file);

// The MP4 (H.264) or WebM (VP9) `clip` remuxed so that its container says its frames are `width`
// x `height`, whatever its stream says, written to `file`; returns its bytes, or "".
std::string remuxClaimingSize(const std::filesystem::path& file, const std::string& clip, bool webm, int width,
                              int height);

// An MP4 whose H.264 stream starts with three 640 x 360 frames and goes on with the frames of the
// MP4 (H.264) `larger`: a new sequence parameter set mid-stream, each access unit carrying its own.
// Its sample entry says 640 x 360 throughout. Written to `file`; returns its bytes, or "".
std::string h264ClipGrowingMidway(const std::filesystem::path& file, const std::string& larger);

// The 8192 x 8192 clips of three black frames committed with the tests (their streams say so):
// H.264 in MP4, VP9 in WebM.
std::filesystem::path committedClip(bool webm);

// A 4096 x 2160 H.264 clip committed with the tests: 20 black frames in High 4:4:4 at 10 bits,
// with 16 reference frames and 16 B-frames (what makes a decoder keep many pictures).
std::filesystem::path committedManyReferenceClip();

// The VP9 WebM `clip` remuxed with every key frame's header saying "render at `width` x
// `height`" (its coded size stays), the track saying that size too. Written to `file`; returns
// its bytes, or "".
std::string vp9ClipRenderingAt(const std::filesystem::path& file, const std::string& clip, int width, int height);

// A 640 x 360 H.264 MP4 whose sequence parameter set is `sps` (a whole unit, from its header
// byte on) in place of the encoder's. Written to `file`; returns its bytes, or "".
std::string h264ClipWithSequence(const std::filesystem::path& file, const std::string& sps);

}  // namespace brimvale::testing
