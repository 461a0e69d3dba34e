// The app's media decoder: one picture or one clip from an ad, decoded in a sandbox under limits
// the app sets, with only what the app shows sent back (DecoderProtocol.h). Its modes:
//   image FORMAT MAX_PIXELS   a picture of that format ("png", "jpeg", "gif", "webp") on stdin
//   image -                   the same, started ahead: stdin names the format and the cap first
//   video                     a clip on descriptor 3, played as the app's commands say
//   probe PATH PORT           tries to open PATH and to connect to 127.0.0.1:PORT, and says
//                             what happened on stdout (the tests that show it cannot)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DecoderModes.h"

namespace {

int probe(const char* path, const char* port) {
  std::string said;
  const int file = ::open(path, O_RDONLY);
  said += file >= 0 ? "open: opened\n" : std::string("open: ") + std::strerror(errno) + "\n";
  if (file >= 0) ::close(file);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket < 0) {
    said += std::string("connect: ") + std::strerror(errno) + "\n";
  } else if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    said += "connect: connected\n";
  } else {
    said += std::string("connect: ") + std::strerror(errno) + "\n";
  }
  if (socket >= 0) ::close(socket);
  return ::write(1, said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "image" && argc == 4) return brimvale::mediadecoder::decodeImage(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "image" && argc == 3 && std::string(argv[2]) == "-") return brimvale::mediadecoder::decodeRequestedImage();
  if (mode == "video" && argc == 2) return brimvale::mediadecoder::playVideo();
  if (mode == "probe" && argc == 4) return probe(argv[2], argv[3]);
  std::fprintf(stderr, "usage: brimvale-media-decoder image FORMAT MAX_PIXELS | image - | video | probe PATH PORT\n");
  return 2;
}
