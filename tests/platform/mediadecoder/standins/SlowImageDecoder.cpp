// A picture decoder that reads its pictures slowly and never answers, run by the tests in the real
// decoder's place and sandbox: `SLOW image -` (each picture's ImageRequest comes on descriptor 0,
// framed or not). It takes at most 32 KiB of bytes every quarter of a second, so that no single
// write waits on it for long, and says nothing, ever: once its input ends it waits to be ended.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/child/NoExec.h"

namespace proto = brimvale::mediadecoder::protocol;

namespace {

constexpr std::size_t kBytesPerStep = 32 * 1024;
std::size_t leftThisStep = 0;

// `size` bytes of its input, at most kBytesPerStep a quarter of a second; false once the input ends.
bool readSlowly(void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    if (leftThisStep == 0) {
      const timespec quarter{0, 250'000'000};
      ::nanosleep(&quarter, nullptr);
      leftThisStep = kBytesPerStep;
    }
    const ssize_t got = ::read(proto::kInputFd, at, std::min(size, leftThisStep));
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
    leftThisStep -= static_cast<std::size_t>(got);
  }
  return true;
}

// A picture's bytes to their end: the input's end, or an empty ImageBytes when framed.
void readPicture(bool framed) {
  char buffer[4096];
  if (!framed) {
    while (readSlowly(buffer, 1)) {
    }
    return;
  }
  for (;;) {
    proto::Header h;
    if (!readSlowly(&h, sizeof h) || h.dataBytes == 0) return;
    for (std::uint64_t left = h.dataBytes; left > 0;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
      if (!readSlowly(buffer, size)) return;
      left -= size;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First thing, as the decoder program it stands for: no other program runs in it.
  if (!brimvale::mediadecoder::refuseEveryExec()) return 2;
  if (argc != 4 || std::string(argv[1]) != "SLOW" || std::string(argv[2]) != "image" || std::string(argv[3]) != "-") {
    return 2;
  }
  proto::Header h;
  proto::ImageRequestBody request;
  if (!proto::readExact(proto::kInputFd, &h, sizeof h) || !proto::readExact(proto::kInputFd, &request, sizeof request)) {
    return 1;
  }
  readPicture(request.framed == 1);
  for (;;) ::pause();
}
