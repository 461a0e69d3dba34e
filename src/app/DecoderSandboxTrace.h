#pragma once
// The trace's event for the media decoders' sandbox, as its one line says it: the way found, why
// each way not taken was not, and what would give it.
#include <nlohmann/json.hpp>

#include "mediadecoder/DecoderSandbox.h"

namespace brimvale::app {

nlohmann::ordered_json mediaDecodersEvent(const mediadecoder::DecoderSandboxFacts& facts);

}  // namespace brimvale::app
