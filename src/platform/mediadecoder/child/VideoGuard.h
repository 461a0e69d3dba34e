#pragma once
// The video decoders' guard: what their input declares of the frame size is judged before they
// see it (StreamHeaders.h), as a fast first refusal with a clear line.
#include <gst/gst.h>

#include <string>

namespace brimvale::mediadecoder {

// Never returns: says the line and ends the program. Any thread.
using Refusal = void (*)(const std::string& line);

// For every element the decoding bin adds, before data reaches it: a video decoder's input is
// judged (its caps, and each buffer's H.264 sequence parameter sets or VP8/VP9 frame headers),
// and the parsers that read the size from the stream get none from the container, so that their
// caps say what the stream says.
void guardVideoElement(GstElement* element, Refusal refuse);

}  // namespace brimvale::mediadecoder
