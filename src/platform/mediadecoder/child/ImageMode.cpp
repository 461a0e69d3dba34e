#include "DecoderModes.h"
#include "mediadecoder/DecoderProtocol.h"

namespace brimvale::mediadecoder {

int decodeImage(const char*, std::uint64_t) {
  protocol::writeFailure(protocol::kEventsFd, "pictures are not decoded yet");
  return 1;
}

}  // namespace brimvale::mediadecoder
