#include "mediadecoder/DecoderTrials.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderProtocol.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/TrialClip.h"
#include "mediadecoder/child/PluginFiles.h"

namespace brimvale::mediadecoder {

namespace detail {
namespace {

// A 2 x 2 picture the trial decodes: a sandbox that lets the program start but not decode (its
// libraries or loaders out of reach) is no way for the decoders.
constexpr unsigned char kTrialPicture[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0xf0, 0x1f, 0x8c, 0x80, 0x18, 0x00, 0x1d, 0xf0, 0x03,
    0xfd, 0xae, 0x3f, 0xe2, 0x38, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// How long a trial's decoder may take to end: a loaded machine's is slow, and a trial that takes
// longer is tried again (mayPass).
constexpr auto kTrialWait = std::chrono::seconds(20);
// The most of each descriptor's words a trial keeps (a clip's frames are read and dropped).
constexpr std::size_t kTrialKept = 4096;

// The descriptors a trial makes, closed as it ends whatever happened.
struct TrialFds {
  std::vector<int> open;
  ~TrialFds() {
    for (const int fd : open) ::close(fd);
  }
  // A pipe: false (errno set) when none can be made. The reading end does not block when asked.
  bool pipe(int ends[2], bool nonBlockingRead = false) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    open.insert(open.end(), {ends[0], ends[1]});
    return !nonBlockingRead || ::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0;
  }
  // `bytes` in a sealed memory file, as a clip is given: -1 (errno set) when it cannot be made.
  int sealedFile(const unsigned char* bytes, std::size_t size) {
    const int fd = ::memfd_create("brimvale-trial-clip", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    open.push_back(fd);
    const bool made = ::write(fd, bytes, size) == ssize_t(size) &&
                      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    return made ? fd : -1;
  }
  void close(int fd) {
    open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    ::close(fd);
  }
};

// The first message of `words` a decoder sent: its header, if a whole one came.
std::optional<protocol::Header> firstHeader(const std::string& words) {
  protocol::Header header;
  if (words.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, words.data(), sizeof header);
  if (header.magic != protocol::kMagic) return std::nullopt;
  return header;
}

// The reason of the Failure among a clip decoder's events, "" when none came.
std::string failureSaid(const std::string& events) {
  for (std::size_t at = 0; at + sizeof(protocol::Header) <= events.size();) {
    protocol::Header header;
    std::memcpy(&header, events.data() + at, sizeof header);
    if (header.magic != protocol::kMagic) return "";
    at += sizeof header;
    if (header.type == protocol::MessageType::Failure) return events.substr(at, std::size_t(header.dataBytes));
    at += protocol::bodySize(header.type) + std::size_t(header.dataBytes);
  }
  return "";
}

// The folders the system's loader finds libraries in: its own and those its settings list.
std::vector<std::filesystem::path> loaderFolders() {
  std::vector<std::filesystem::path> folders = {std::filesystem::path(BRIMVALE_GST_PLUGINS_DIR).parent_path(), "/usr/lib", "/lib",
                                                "/usr/lib64", "/lib64", "/usr/local/lib"};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ld.so.conf.d", error)) {
    std::ifstream settings(entry.path());
    for (std::string line; std::getline(settings, line);) {
      if (line.rfind('/', 0) == 0) folders.emplace_back(line);
    }
  }
  return folders;
}

// What this machine lacks that a clip's decoder loads, looked at from outside its sandbox, with the
// package that gives it: a plugin file not in GStreamer's folder, or the library a plugin links that
// the decoder's `failure` names and the loader's folders lack. "" when the machine has them: a
// decoder that cannot load them has its sandbox to blame (its libraries out of reach). An element
// missing from a plugin file the machine has is not looked for: that would load the file here.
std::string machineLacks(const std::string& failure) {
  const std::vector<std::string> hidden = hiddenPluginFilesForTesting();
  auto fileOf = [](const char* name) { return std::string("libgst") + name + ".so"; };
  auto present = [&](const char* name) {
    return std::find(hidden.begin(), hidden.end(), name) == hidden.end() &&
           ::access((std::string(BRIMVALE_GST_PLUGINS_DIR) + "/" + fileOf(name)).c_str(), F_OK) == 0;
  };
  const std::vector<PluginFile> files = pluginFilesToLoad(present);
  std::string lacks;
  for (const PluginFile& file : files) {
    if (present(file.name)) continue;
    lacks += std::string(lacks.empty() ? "" : ", ") + "GStreamer's " + file.what + " (" + fileOf(file.name) + ", in the package " +
             file.package + ")";
  }
  if (!lacks.empty()) return "this machine lacks " + lacks;
  // The loader's words for a library it did not find: "... NAME: cannot open shared object file".
  const std::size_t at = failure.find(": cannot open shared object file");
  const std::size_t start = at == std::string::npos ? at : failure.find_last_of(" (", at);
  if (start == std::string::npos) return "";
  const std::string library = failure.substr(start + 1, at - start - 1);
  if (library.empty() || library.find('/') != std::string::npos) return "";
  for (const auto& folder : loaderFolders()) {
    std::error_code error;
    if (std::filesystem::exists(folder / library, error)) return "";
  }
  for (const PluginFile& file : files) {
    if (failure.find(std::string("could not load its ") + file.what + " (") == std::string::npos) continue;
    return "this machine lacks " + library + ", which GStreamer's " + file.what + " (" + fileOf(file.name) + ") link: the package " +
           file.package + " brings it";
  }
  return "";
}

}  // namespace

std::string trialRun(SandboxWay way, std::string* clipsWhy) {
  if (clipsWhy) clipsWhy->clear();
  // One run of a decoder of `kind` in `way`, with `arguments` (none: its probe mode) and the
  // descriptors `given`. What it writes on `watched` (the app's reading ends) comes in `heard`, one
  // each; once `enough` says it has, `hangUp` (the app's end of a clip's commands) is closed, which
  // ends a clip's decoder. "" when it ended cleanly. (A lambda: it starts a decoder as the friend
  // trialRun may.)
  auto trialStep = [](SandboxWay way, DecoderKind kind, const std::vector<std::string>& arguments,
                      const std::vector<ChildFd>& given, TrialFds& fds, const std::vector<int>& watched,
                      std::vector<std::string>& heard, const std::function<bool()>& enough, int hangUp) -> std::string {
    constexpr const char* kPrefix = "cannot start the media decoder: ";
    if (const int error = trialFailureForTesting()) return std::string("its trial could not start: ") + std::strerror(error);
    int said[2];
    if (!fds.pipe(said)) return std::string("its trial could not be made: ") + std::strerror(errno);
    std::string why;
    auto process = DecoderProcess::startIn(way, kind, arguments, given, &why, nullptr, WhenFull::EndAnIdleOne, said[1]);
    // Only the decoder holds its ends now: each reading end here sees its end when it does.
    fds.close(said[1]);
    for (const ChildFd& each : given) fds.close(each.appFd);
    if (!process) return why.rfind(kPrefix, 0) == 0 ? why.substr(std::strlen(kPrefix)) : why;
    // What bubblewrap says when it cannot make the sandbox comes on the trial's stderr. One that
    // hangs is ended.
    std::string words;
    std::vector<int> reading = {said[0]};
    reading.insert(reading.end(), watched.begin(), watched.end());
    heard.assign(watched.size(), "");
    const auto deadline = std::chrono::steady_clock::now() + kTrialWait;
    for (;;) {
      std::vector<pollfd> ready;
      for (const int fd : reading) ready.push_back({fd, POLLIN, 0});
      if (std::all_of(reading.begin(), reading.end(), [](int fd) { return fd < 0; })) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int count = left.count() <= 0 ? 0 : ::poll(ready.data(), ready.size(), int(left.count()));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        process->kill();
        words += std::string(" (") + kTrialTooSlow + " " + std::to_string(kTrialWait.count()) + " s)";
        break;
      }
      char buffer[4096];
      for (std::size_t i = 0; i < ready.size(); ++i) {
        if (ready[i].revents == 0) continue;
        const ssize_t got = ::read(ready[i].fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          reading[i] = -1;
          continue;
        }
        std::string& into = i == 0 ? words : heard[i - 1];
        if (into.size() < kTrialKept) into.append(buffer, std::size_t(got));
      }
      if (hangUp >= 0 && enough && enough()) {
        fds.close(hangUp);
        hangUp = -1;
      }
    }
    const std::string how = process->endedHow();
    if (how.empty()) return "";
    if (way == SandboxWay::Namespaces && !words.empty() && words.find(kTrialTooSlow) == std::string::npos) {
      return bubblewrapFailedBecause(words);
    }
    return "a trial decoder " + how + (words.empty() ? "" : " (it said: " + saidInOneLine(words) + ")");
  };
  const std::string picture(std::begin(kTrialPicture), std::end(kTrialPicture));
  // The probe, then the picture, whose first words must be its description.
  for (const bool probe : {true, false}) {
    TrialFds fds;
    int in[2], out[2];
    // The input fits in the pipe: written before the decoder starts, it never waits on it.
    if (!fds.pipe(in) || !fds.pipe(out, true) ||
        (!probe && ::write(in[1], picture.data(), picture.size()) != ssize_t(picture.size()))) {
      return std::string("its trial could not be made: ") + std::strerror(errno);
    }
    fds.close(in[1]);
    std::vector<std::string> heard;
    const std::string why = trialStep(way, DecoderKind::Image, probe ? std::vector<std::string>{} : std::vector<std::string>{"png", "64"},
                                      {{0, in[0]}, {1, out[1]}}, fds, {out[0]}, heard, nullptr, -1);
    if (!why.empty()) return why;
    if (probe) continue;
    const auto header = firstHeader(heard[0]);
    if (!header) return "a trial decoder could not decode a small picture (it answered nothing)";
    if (header->type != protocol::MessageType::ImageInfo) return "a trial decoder could not decode a small picture (it answered otherwise)";
  }
  // Then a short clip: a sandbox that lets GStreamer or its plugins' libraries start but not decode
  // is no way either. Its first video message must be a frame.
  TrialFds fds;
  int commands[2], events[2], video[2], audio[2];
  const int clip = fds.sealedFile(kTrialClip, sizeof kTrialClip);
  if (clip < 0 || !fds.pipe(commands) || !fds.pipe(events, true) || !fds.pipe(video, true) || !fds.pipe(audio, true)) {
    return std::string("its trial could not be made: ") + std::strerror(errno);
  }
  // Its box goes before it starts, as a clip's does.
  if (!protocol::writeMessage(commands[1], protocol::MessageType::OutputBox, protocol::OutputBoxBody{64, 64})) {
    return std::string("its trial could not be made: ") + std::strerror(errno);
  }
  std::vector<std::string> arguments;
  if (const std::vector<std::string> without = trialClipWithoutForTesting(); !without.empty()) {
    arguments = {"--without"};
    arguments.insert(arguments.end(), without.begin(), without.end());
  }
  std::vector<std::string> heard;
  const std::string why = trialStep(
      way, DecoderKind::Video, arguments,
      {{protocol::kInputFd, commands[0]}, {protocol::kEventsFd, events[1]}, {protocol::kClipFd, clip}, {protocol::kVideoFd, video[1]}, {protocol::kAudioFd, audio[1]}},
      fds, {events[0], video[0], audio[0]}, heard, [&] { return heard[1].size() >= sizeof(protocol::Header); }, commands[1]);
  if (!heard.empty()) {
    if (const std::string failure = failureSaid(heard[0]); !failure.empty()) {
      // A clip's decoder that could not load what the machine lacks takes no way from pictures.
      if (const std::string lacks = machineLacks(failure); !lacks.empty()) {
        if (clipsWhy) *clipsWhy = lacks;
        return "";
      }
      return "a trial decoder could not decode a short clip (it said: " + saidInOneLine(failure) + ")";
    }
  }
  if (!why.empty()) return why;
  const auto header = firstHeader(heard[1]);
  if (!header) return "a trial decoder could not decode a short clip (it answered nothing)";
  if (header->type != protocol::MessageType::VideoFrame) return "a trial decoder could not decode a short clip (it answered otherwise)";
  return "";
}

}  // namespace detail

}  // namespace brimvale::mediadecoder
