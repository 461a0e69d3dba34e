// A picture decoder taken over by what it decodes, run by the tests in the real decoder's place and
// sandbox: `LIE image FORMAT MAX_PIXELS` or `LIE image -` (then an ImageRequest comes first on
// descriptor 0, and its box is not heeded). The picture is a PNG's signature and a line that names the lie it tells on
// descriptor 1; the bytes after it are read to their end, except by "no-reading", which takes
// nothing more. Lies that never end write until the app stops reading. A framed request (a decoder
// shared by one ad's pictures) has the signature and the line in its first ImageBytes; an honest
// answer then waits for the next request. "dying" reads the picture and ends without a word;
// "honest-then-more" answers and then says more. "slowly-honest N" waits before it reads the rest,
// and answers honestly only if it took N bytes of picture in all, in well-formed frames.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/child/NoExec.h"

namespace proto = brimvale::mediadecoder::protocol;

namespace {

std::string format = "png";
bool framed = false;
// Framed: the picture's bytes read so far, and whether every frame was an ImageBytes one.
std::uint64_t received = 0;
bool wellFramed = true;

void header(proto::MessageType type, std::uint64_t dataBytes) {
  proto::Header h;
  h.type = type;
  h.dataBytes = dataBytes;
  proto::writeAll(proto::kEventsFd, &h, sizeof h);
}
// The picture's own size, and the size of the pixels that follow (its own unless given).
void info(int width, int height, int shownWidth = 0, int shownHeight = 0) {
  proto::ImageInfoBody body;
  std::memcpy(body.format, format.data(), std::min(format.size(), sizeof body.format));
  body.width = width;
  body.height = height;
  body.shownWidth = shownWidth ? shownWidth : width;
  body.shownHeight = shownHeight ? shownHeight : height;
  header(proto::MessageType::ImageInfo, 0);
  proto::writeAll(proto::kEventsFd, &body, sizeof body);
}
void pixels(int width, int height, int stride, std::uint64_t dataBytes) {
  const proto::ImagePixelsBody body{width, height, stride};
  header(proto::MessageType::ImagePixels, dataBytes);
  proto::writeAll(proto::kEventsFd, &body, sizeof body);
}
// `bytes` of 0x7f, or bytes until the reader is gone.
void data(std::uint64_t bytes = UINT64_MAX) {
  const std::vector<char> block(64 * 1024, '\x7f');
  while (bytes > 0) {
    const std::size_t size = bytes < block.size() ? static_cast<std::size_t>(bytes) : block.size();
    if (!proto::writeAll(proto::kEventsFd, block.data(), size)) return;
    bytes -= size;
  }
}
void readToEnd() {
  char buffer[64 * 1024];
  if (!framed) {
    while (::read(proto::kInputFd, buffer, sizeof buffer) > 0) {
    }
    return;
  }
  for (;;) {
    proto::Header h;
    if (!proto::readExact(proto::kInputFd, &h, sizeof h) || h.dataBytes == 0) return;
    if (h.magic != proto::kMagic || h.type != proto::MessageType::ImageBytes) {
      wellFramed = false;
      return;
    }
    received += h.dataBytes;
    for (std::uint64_t left = h.dataBytes; left > 0;) {
      const std::size_t size = left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
      if (!proto::readExact(proto::kInputFd, buffer, size)) return;
      left -= size;
    }
  }
}
// The signature and the lie's line: framed, the first ImageBytes (the rest of it is dropped).
bool readLie(std::string& lie) {
  char signature[8];
  if (!framed) {
    if (!proto::readExact(proto::kInputFd, signature, sizeof signature)) return false;
    char c;
    while (lie.size() < 64 && ::read(proto::kInputFd, &c, 1) == 1 && c != '\n') lie += c;
    return true;
  }
  proto::Header h;
  if (!proto::readExact(proto::kInputFd, &h, sizeof h) || h.dataBytes > proto::kMaxImageBytesData) return false;
  std::string first(h.dataBytes, '\0');
  if (!proto::readExact(proto::kInputFd, first.data(), first.size()) || first.size() < 8) return false;
  lie = first.substr(8, std::min<std::size_t>(64, first.find('\n', 8) - 8));
  received = first.size();
  return true;
}
int tell();
[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // First thing, as the decoder program it stands for: no other program runs in it.
  if (!brimvale::mediadecoder::refuseEveryExec()) return 2;
  if (argc < 3 || std::string(argv[1]) != "LIE" || std::string(argv[2]) != "image") return 2;
  if (argc == 4 && std::string(argv[3]) == "-") {
    for (bool first = true;; first = false) {
      proto::Header h;
      proto::ImageRequestBody request;
      if (!proto::readExact(proto::kInputFd, &h, sizeof h) || !proto::readExact(proto::kInputFd, &request, sizeof request)) {
        return first ? 1 : 0;
      }
      format.assign(request.format, strnlen(request.format, sizeof request.format));
      framed = request.framed == 1;
      const int result = tell();
      if (!framed || result != 0) return result;
    }
  }
  if (argc != 5) return 2;
  format = argv[3];
  return tell();
}

namespace {

int tell() {
  // A PNG's signature, then the lie's name, a byte at a time so that nothing after it is taken.
  std::string lie;
  if (!readLie(lie)) return 1;
  const bool slowly = lie.rfind("slowly-honest ", 0) == 0;
  if (slowly) ::usleep(300 * 1000);
  if (lie != "no-reading") readToEnd();

  if (lie == "honest") {
    info(2, 2);
    pixels(2, 2, 8, 16);
    data(16);
  } else if (lie == "honest-then-more") {
    // In one write, so that the app never reads the answer before what follows it.
    proto::Header h;
    h.type = proto::MessageType::ImageInfo;
    proto::ImageInfoBody i;
    std::memcpy(i.format, format.data(), std::min(format.size(), sizeof i.format));
    i.width = i.height = i.shownWidth = i.shownHeight = 2;
    proto::Header p;
    p.type = proto::MessageType::ImagePixels;
    p.dataBytes = 16;
    const proto::ImagePixelsBody body{2, 2, 8};
    std::string all(reinterpret_cast<const char*>(&h), sizeof h);
    all.append(reinterpret_cast<const char*>(&i), sizeof i);
    all.append(reinterpret_cast<const char*>(&p), sizeof p);
    all.append(reinterpret_cast<const char*>(&body), sizeof body);
    all.append(32, '\x7f');
    proto::writeAll(proto::kEventsFd, all.data(), all.size());
  } else if (slowly) {
    if (!framed || !wellFramed || std::to_string(received) != lie.substr(14)) return 5;
    info(2, 2);
    pixels(2, 2, 8, 16);
    data(16);
  } else if (lie == "dying") {
    return 4;
  } else if (lie == "endless-pixels") {
    info(2, 2);
    pixels(2, 2, 8, UINT64_MAX);
    data();
  } else if (lie == "overflowing-rows") {
    info(2, 2);
    pixels(2, 2, 12, 24);
    data(24);
  } else if (lie == "tall-padded-rows") {
    // Within a cap of 4096 x 4096 pixels, but 17 times its bytes.
    info(1, 16777216);
    pixels(1, 16777216, 68, 68ull * 16777216);
    data();
  } else if (lie == "past-the-box") {
    // A picture within the cap sent whole, whatever box it was given, and without end.
    info(4096, 4096);
    pixels(4096, 4096, 4096 * 4, 4096ull * 4096 * 4);
    data();
  } else if (lie == "other-shape") {
    // Fits a box of 64 x 64 and more, but not in the shape of a 4096 x 1024 picture.
    info(4096, 1024, 64, 64);
    pixels(64, 64, 256, 256ull * 64);
    data(256ull * 64);
  } else if (lie == "other-size") {
    info(2, 2);
    pixels(4, 1, 16, 16);
    data(16);
  } else if (lie == "negative-size") {
    info(-1, -16777216);
    pixels(-1, -16777216, -4, 0);
  } else if (lie == "endless-reason") {
    header(proto::MessageType::Failure, UINT64_MAX);
    const std::string words(64 * 1024, 'x');
    while (proto::writeAll(proto::kEventsFd, words.data(), words.size())) {
    }
  } else if (lie == "endless-announcements") {
    for (;;) info(2, 2);
  } else if (lie == "random-bytes") {
    std::mt19937 random(7);
    std::vector<std::uint32_t> block(16 * 1024);
    for (;;) {
      for (auto& word : block) word = static_cast<std::uint32_t>(random());
      if (!proto::writeAll(proto::kEventsFd, block.data(), block.size() * sizeof block[0])) break;
    }
  } else if (lie == "silence" || lie == "no-reading") {
    hang();
  } else {
    return 3;
  }
  return 0;
}

}  // namespace
