#pragma once
// The trials by which the way's finding (DecoderSandbox.h) judges a sandbox. A trial is a
// decoder's start (DecoderProcess.h), and a start asks the finding for its way: the trials sit
// above both, and the finding calls them through this header alone, which names nothing above the
// decoders' shared names (DecoderTypes.h).
#include <string>

#include "mediadecoder/DecoderTypes.h"

namespace brimvale::mediadecoder::detail {

// What a trial of `way` found: "" when a decoder started, decoded a small picture and ended cleanly
// in it, and a clip's decoder did the same with a short clip's first frame; else why not, in words
// a player understands. A clip's decoder that could not load what this machine lacks (a plugin file,
// or a library one links) fails no way: `clipsWhy`, if given, is told what it lacks and the package
// that gives it ("" when clips play).
std::string trialRun(SandboxWay way, std::string* clipsWhy = nullptr);

}  // namespace brimvale::mediadecoder::detail
