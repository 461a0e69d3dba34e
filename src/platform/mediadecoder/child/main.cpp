// The app's media decoder: one picture or one clip from an ad, decoded in a sandbox under limits
// the app sets, with only what the app shows sent back (DecoderProtocol.h). Its modes:
//   image FORMAT MAX_PIXELS   a picture of that format ("png", "jpeg", "gif", "webp") on stdin
//   image -                   the same, started ahead: stdin names the format and the cap first
//   video                     a clip on descriptor 3, played as the app's commands say
//   video -                   the same, started ahead: its descriptors come over stdin first
//   probe                     nothing: the app's trial of a sandbox, ended once its bounds are taken
//   video --without ELEMENT...  tests: as `video`, on a machine whose plugins lack those elements
// Before anything else, before any input is read, it takes the bounds the app gives it in
// BRIMVALE_DECODER_BOUNDS ("TASKS ADDRESS_BYTES LIFELINE"): its tasks (RLIMIT_NPROC, which inside
// the sandbox's own user namespace counts that namespace's tasks alone; 0 where there is none, and
// the app bounds them outside it), its address space
// (RLIMIT_AS), and no file it may grow (RLIMIT_FSIZE 0). Without them it decodes nothing. LIFELINE is a descriptor whose writing end the app
// alone holds: hung up, the app is gone and it ends at once; it is closed before anything else. `--stand-in PROGRAM ...` runs PROGRAM under those
// bounds instead (the tests' stand-ins for a decoder taken over by what it decodes). First of all,
// in every mode but that one, it refuses itself any exec (NoExec.h); a stand-in does so itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "DecoderModes.h"
#include "NoExec.h"

namespace {

// The bounds from the environment, set soft and hard (no process in the sandbox may raise them).
bool takeBounds() {
  const char* text = std::getenv("BRIMVALE_DECODER_BOUNDS");
  if (!text) return false;
  char* end = nullptr;
  const unsigned long long tasks = std::strtoull(text, &end, 10);
  if (end == text || *end != ' ') return false;
  const char* bytesText = end + 1;
  const unsigned long long bytes = std::strtoull(bytesText, &end, 10);
  if (end == bytesText || *end != ' ') return false;
  const char* lifelineText = end + 1;
  const long lifeline = std::strtol(lifelineText, &end, 10);
  if (end == lifelineText || *end != '\0' || bytes == 0 || lifeline < 3) return false;
  const rlimit taskLimit{rlim_t(tasks), rlim_t(tasks)}, addressLimit{rlim_t(bytes), rlim_t(bytes)};
  // No file grows either: the app may have allowed bubblewrap the size of the programs it copied in.
  const rlimit noFile{0, 0};
  if ((tasks > 0 && ::setrlimit(RLIMIT_NPROC, &taskLimit) != 0) || ::setrlimit(RLIMIT_AS, &addressLimit) != 0 ||
      ::setrlimit(RLIMIT_FSIZE, &noFile) != 0) {
    return false;
  }
  pollfd app{int(lifeline), POLLIN, 0};
  if (::poll(&app, 1, 0) != 0) ::_exit(0);  // hung up (or written to, which the app never does): gone
  return ::close(int(lifeline)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool standIn = argc > 2 && std::string_view(argv[1]) == "--stand-in";
  if (!standIn && !brimvale::mediadecoder::refuseEveryExec()) {
    std::fprintf(stderr, "brimvale-media-decoder: it could not refuse itself other programs (seccomp): %s\n", std::strerror(errno));
    return 2;
  }
  if (!takeBounds()) {
    std::fprintf(stderr, "brimvale-media-decoder: no bounds to run under (BRIMVALE_DECODER_BOUNDS)\n");
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (standIn) {
    // A stand-in given as a descriptor (a sandbox without namespaces) is not left open in it.
    const std::string program = argv[2];
    constexpr std::string_view kByDescriptor = "/proc/self/fd/";
    if (program.rfind(kByDescriptor, 0) == 0) ::fcntl(std::atoi(program.c_str() + kByDescriptor.size()), F_SETFD, FD_CLOEXEC);
    ::execv(argv[2], argv + 2);
    return 127;
  }
  if (mode == "probe" && argc == 2) return 0;
  if (mode == "image" && argc == 4) return brimvale::mediadecoder::decodeImage(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "image" && argc == 3 && std::string(argv[2]) == "-") return brimvale::mediadecoder::decodeRequestedImage();
  if (mode == "video" && argc == 2) return brimvale::mediadecoder::playVideo();
  if (mode == "video" && argc > 3 && std::string(argv[2]) == "--without") {
    return brimvale::mediadecoder::playVideo(std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "video" && argc == 3 && std::string(argv[2]) == "-") return brimvale::mediadecoder::playVideoStartedAhead();
  std::fprintf(stderr, "usage: brimvale-media-decoder image FORMAT MAX_PIXELS | image - | video [-] | video --without ELEMENT... | probe\n");
  return 2;
}
