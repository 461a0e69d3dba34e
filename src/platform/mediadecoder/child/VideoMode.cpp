#include "DecoderModes.h"
#include "mediadecoder/DecoderProtocol.h"

namespace brimvale::mediadecoder {

int playVideo() {
  protocol::writeFailure(protocol::kEventsFd, "clips are not decoded yet");
  return 1;
}

}  // namespace brimvale::mediadecoder
