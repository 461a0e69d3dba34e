#include "mediadecoder/ImageDecoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "mediadecoder/DecoderProtocol.h"

namespace brimvale::mediadecoder {
namespace {

namespace proto = protocol;
using Clock = std::chrono::steady_clock;

enum class PictureRead { Done,
                         Ended,
                         Late };

int pictureMillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// All of `size` bytes by `deadline`.
PictureRead readPictureBy(int fd, void* into, std::size_t size, Clock::time_point deadline) {
  auto* at = static_cast<unsigned char*>(into);
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, pictureMillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return PictureRead::Ended;
    if (ready == 0) {
      if (Clock::now() >= deadline) return PictureRead::Late;
      continue;
    }
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return PictureRead::Ended;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return PictureRead::Done;
}

std::string pictureSecondsText(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// A decoder's own words are a stranger's: printablePictureText ASCII only.
std::string printablePictureText(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

// The answer so far, and why it is refused; `late` and `ended` say why reading stopped.
struct PictureAnswerReader {
  int fd;
  const std::string& format;
  std::uint64_t maxPixels;
  Clock::time_point deadline;
  std::string why;

  bool fail(PictureRead how, const std::string& malformed) {
    if (how == PictureRead::Late) {
      why = "its decoder took longer than " + pictureSecondsText(kImageDecodeDeadline);
    } else if (how == PictureRead::Ended) {
      why = "";  // the caller says how the decoder ended
    } else {
      why = "its decoder sent " + malformed;
    }
    return false;
  }

  // The next header and its body; a failure message ends the answer with its words.
  bool next(proto::MessageType expected, proto::Header& header, void* body, std::size_t bodySize) {
    PictureRead how = readPictureBy(fd, &header, sizeof header, deadline);
    if (how != PictureRead::Done) return fail(how, "");
    if (header.magic != proto::kMagic) return fail(PictureRead::Done, "a message without its mark");
    if (header.type == proto::MessageType::Failure) {
      if (header.dataBytes > proto::kMaxFailureText) return fail(PictureRead::Done, "a failure too long to read");
      std::string text(header.dataBytes, '\0');
      how = readPictureBy(fd, text.data(), text.size(), deadline);
      if (how != PictureRead::Done) return fail(how, "");
      why = text.empty() ? "its decoder failed without a reason" : printablePictureText(std::move(text));
      return false;
    }
    if (header.type != expected) {
      return fail(PictureRead::Done, "a message of type " + std::to_string(static_cast<std::uint32_t>(header.type)) +
                                         " where it owed another");
    }
    how = readPictureBy(fd, body, bodySize, deadline);
    return how == PictureRead::Done || fail(how, "");
  }
};

// Maps the pages of a buffer about to be read into in one go, without writing to them: the kernel
// does that far faster than a fault on each page as the read first touches it. Where it cannot
// (before Linux 5.14), the read faults them in as before.
void mapPagesAhead(void* buffer, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

bool pictureWithinCap(std::int64_t width, std::int64_t height, std::uint64_t maxPixels) {
  return width > 0 && height > 0 && static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= maxPixels;
}

std::string pictureSizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

std::optional<DecodedImage> ImageDecoder::readAnswer(int fd, const std::string& format, std::uint64_t maxPixels,
                                                     Clock::time_point deadline, std::string* why, ImageBox box,
                                                     const AdmitPixels& admit, std::span<const std::uint8_t> buffer) {
  PictureAnswerReader reader{fd, format, maxPixels, deadline, {}};
  auto refuse = [&](std::string text) -> std::optional<DecodedImage> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  proto::Header header;
  proto::ImageInfoBody info;
  if (!reader.next(proto::MessageType::ImageInfo, header, &info, sizeof info)) return refuse(reader.why);
  const std::string said(info.format, strnlen(info.format, sizeof info.format));
  if (header.dataBytes != 0) return refuse("its decoder sent data after the picture's size");
  if (said != format) return refuse("its decoder said it is " + printablePictureText(said) + ", not " + format);
  if (!pictureWithinCap(info.width, info.height, maxPixels)) {
    return refuse("its decoder said it is " + pictureSizeText(info.width, info.height) + " pixels, more than the " +
                  std::to_string(maxPixels) + " allowed");
  }
  // The pixels sent are the picture's own size fitted into the box, exactly: no more than the box,
  // and in the picture's shape.
  const proto::ShownSize due = proto::shownSizeInBox(info.width, info.height, box.width, box.height);
  if (info.shownWidth != due.width || info.shownHeight != due.height) {
    return refuse("its decoder said it sends " + pictureSizeText(info.shownWidth, info.shownHeight) +
                  " pixels of a picture of " + pictureSizeText(info.width, info.height) + ", where its box allows " +
                  pictureSizeText(due.width, due.height));
  }
  // The room for the pixels, charged first (none when refused, with the reason in `refused`), and
  // not filled: every byte is read or copied into.
  std::string refused;
  auto roomFor = [&](int width, int height, int channels) {
    std::unique_ptr<std::uint8_t[]> room;
    if (admit && !admit(width, height, channels, &refused)) return room;
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(channels);
    room = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    mapPagesAhead(room.get(), bytes);
    return room;
  };
  // A decoder that says its channels as it starts decoding has that room made while it decodes the
  // rest.
  std::unique_ptr<std::uint8_t[]> room;
  if (info.channels != 0) {
    if (info.channels != 4 && info.channels != 3) {
      return refuse("its decoder said its pixels have " + std::to_string(info.channels) + " channels");
    }
    room = roomFor(due.width, due.height, info.channels);
    if (!room) return refuse(refused);
  }
  proto::ImagePixelsBody pixels;
  if (!reader.next(proto::MessageType::ImagePixels, header, &pixels, sizeof pixels)) return refuse(reader.why);
  // Everything the data's size depends on is checked before a byte of it is read or allocated.
  if (pixels.width != due.width || pixels.height != due.height) {
    return refuse("its decoder sent pixels of " + pictureSizeText(pixels.width, pixels.height) + " for a picture of " +
                  pictureSizeText(due.width, due.height));
  }
  // RGBA, or RGB for a picture without alpha.
  if (pixels.channels != 4 && pixels.channels != 3) {
    return refuse("its decoder sent pixels of " + std::to_string(pixels.channels) + " channels");
  }
  if (room && pixels.channels != info.channels) {
    return refuse("its decoder sent pixels of " + std::to_string(pixels.channels) + " channels where it said " +
                  std::to_string(info.channels));
  }
  // Rows are packed, as the decoder sends them: the answer is at most maxPixels x 4 bytes.
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(pixels.width) * static_cast<std::uint64_t>(pixels.channels);
  if (pixels.stride < 0 || static_cast<std::uint64_t>(pixels.stride) != rowBytes) {
    return refuse("its decoder sent rows of " + std::to_string(pixels.stride) + " bytes for " +
                  std::to_string(pixels.width) + " pixels");
  }
  const std::uint64_t dataBytes = static_cast<std::uint64_t>(pixels.stride) * static_cast<std::uint64_t>(pixels.height);
  if (pixels.inBuffer != 0 && pixels.inBuffer != 1) {
    return refuse("its decoder said its pixels are in place " + std::to_string(pixels.inBuffer));
  }
  const bool inBuffer = pixels.inBuffer == 1;
  if (inBuffer && dataBytes > buffer.size()) {
    return refuse("its decoder said " + std::to_string(dataBytes) + " bytes of pixels are in its buffer of " +
                  std::to_string(buffer.size()));
  }
  if (header.dataBytes != (inBuffer ? 0 : dataBytes)) {
    return refuse("its decoder announced " + std::to_string(header.dataBytes) + " bytes of pixels where " +
                  std::to_string(inBuffer ? 0 : dataBytes) + " were due");
  }
  if (!room) room = roomFor(pixels.width, pixels.height, pixels.channels);
  if (!room) return refuse(refused);
  DecodedImage image{format, pixels.width, pixels.height, pixels.stride, pixels.channels, std::move(room), info.width, info.height};
  if (inBuffer) {
    // The decoder may still write there: what is copied is only ever pixels, at the size checked.
    std::memcpy(image.pixels.get(), buffer.data(), image.pixelBytes());
    return image;
  }
  const PictureRead how = readPictureBy(fd, image.pixels.get(), image.pixelBytes(), deadline);
  if (how != PictureRead::Done) {
    reader.fail(how, "");
    return refuse(reader.why);
  }
  return image;
}

std::shared_ptr<PixelBuffer> PixelBuffer::make() {
  const int fd = ::memfd_create("brimvale-picture-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  const std::size_t size = proto::kImagePixelBufferBytes;
  // Sealed at its size: the decoder can neither shrink it under the app's reads nor grow it.
  void* mapped = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    // Its pages made now, while no picture waits: fresh pages are what cost most on the way.
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  }
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto buffer = std::shared_ptr<PixelBuffer>(new PixelBuffer());
  buffer->fd_ = fd;
  buffer->data_ = static_cast<const std::uint8_t*>(mapped);
  buffer->size_ = size;
  return buffer;
}

void PixelBuffer::touchPages() const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::uint8_t seen = 0;
  for (std::size_t at = 0; at < size_; at += page) seen |= *static_cast<const volatile std::uint8_t*>(data_ + at);
  (void)seen;
}

PixelBuffer::~PixelBuffer() {
  closeFd();
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void PixelBuffer::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// A started decoder, the app's ends of its descriptors 0 and 1, its pixel buffer (if it has one),
// and the program it runs.
struct StartedDecoder {
  std::unique_ptr<DecoderProcess> process;
  int input = -1;
  int output = -1;
  std::string program;
  std::shared_ptr<const PixelBuffer> pixels;
};

// Whether a decoder started ahead runs the program chosen now: one made from another (a test's
// stand-in, or the real one after it) is not taken.
bool runsTheChosenProgram(const StartedDecoder& started) {
  return !started.program.empty() && started.program == decoderProgram();
}

bool endAnIdlePictureDecoder();

// `whenFull` says what is done when the app's picture decoders are as many as may be: a spare is
// not made, a picture's decoder ends an idle one first (endAnIdlePictureDecoder).
std::optional<StartedDecoder> startDecoder(const std::vector<std::string>& arguments, std::string* why,
                                           WhenFull whenFull = WhenFull::EndAnIdleOne) {
  static std::once_flag endsIdleOnes;
  std::call_once(endsIdleOnes, [] { endIdleDecodersWith(DecoderKind::Image, endAnIdlePictureDecoder); });
  int input[2], output[2];
  // The bytes go over a socket: a write to a decoder that has ended fails (MSG_NOSIGNAL) instead of
  // raising SIGPIPE in the app. The pixels come back over one too: a pipe copies a write in whole
  // before the app may read any of it, where a socket lets the app read the first part while the
  // rest is written (a 1200 x 628 picture's pixels came over in two thirds of a pipe's time).
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    if (why) *why = std::string("cannot start its decoder: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
    if (why) *why = std::string("cannot start its decoder: ") + std::strerror(errno);
    ::close(input[0]), ::close(input[1]);
    return std::nullopt;
  }
  std::string failure;
  std::vector<ChildFd> given{{proto::kInputFd, input[1]}, {proto::kEventsFd, output[1]}};
  const std::shared_ptr<PixelBuffer> pixels = PixelBuffer::make();
  if (pixels) given.push_back({proto::kImagePixelsFd, pixels->fd()});
  // What it runs, as it started: the choice may change meanwhile, and change back.
  std::string program;
  auto process = DecoderProcess::start(DecoderKind::Image, arguments, given, &failure, &program, whenFull);
  ::close(input[1]);
  ::close(output[1]);
  if (pixels) {
    pixels->closeFd();
    if (process) pixels->touchPages();
  }
  if (!process) {
    ::close(input[0]), ::close(output[0]);
    if (why) *why = failure;
    return std::nullopt;
  }
  ::shutdown(input[0], SHUT_RD);
  ::shutdown(output[0], SHUT_WR);
  return StartedDecoder{std::move(process), input[0], output[0], std::move(program), pixels};
}

// Decoders started ahead of their pictures ("image -"), so that a picture does not wait for a
// sandbox to be made: at most kSpareDecoders wait, idle, made by one thread of their own (a
// sandbox ends with the thread that started it). They are made while no picture is being decoded:
// making a sandbox beside a decoder at work slowed its picture by half again. The thread is
// stopped and joined at exit, by a handler registered as it starts: left running, it would start
// sandboxes while the exit handlers tear down what it uses.
constexpr std::size_t kSpareDecoders = 2;
struct SparePool {
  std::mutex mutex;
  std::condition_variable wanted;
  std::deque<StartedDecoder> ready;
  int decoding = 0;  // pictures with a decoder of their own
  bool started = false;
  bool stoppedAtExit = false;  // stopSparesAtExit is registered
  bool failing = false;        // the last start failed: no more are tried
  bool full = false;           // the picture decoders were as many as may be: none is tried until a picture is done
  bool stopping = false;
  std::thread thread;
  pid_t owner = 0;  // the process that started the thread (not a forked child)
};
SparePool& spares() {
  static auto* pool = new SparePool;
  return *pool;
}

void keepSparesReady() {
  SparePool& pool = spares();
  for (;;) {
    {
      std::unique_lock lock(pool.mutex);
      pool.wanted.wait(lock, [&] {
        return pool.stopping || (pool.ready.size() < kSpareDecoders && !pool.failing && !pool.full && pool.decoding == 0);
      });
      if (pool.stopping) break;
    }
    std::string why;
    auto spare = startDecoder({"-"}, &why, WhenFull::StartNone);
    std::lock_guard lock(pool.mutex);
    if (!spare) {
      (why == kDecodersFull ? pool.full : pool.failing) = true;
      continue;
    }
    pool.ready.push_back(std::move(*spare));
  }
  // The spares' sandboxes end with this thread: they are ended before it goes.
  std::deque<StartedDecoder> left;
  {
    std::lock_guard lock(pool.mutex);
    left.swap(pool.ready);
  }
  for (auto& spare : left) ::close(spare.input), ::close(spare.output);
  left.clear();  // ~DecoderProcess kills each; the reaper reaps them
}

void stopSparesAtExit() {
  SparePool& pool = spares();
  std::thread thread;
  {
    std::lock_guard lock(pool.mutex);
    if (::getpid() != pool.owner) return;
    pool.stopping = true;
    thread = std::move(pool.thread);
  }
  pool.wanted.notify_all();
  if (thread.joinable()) thread.join();
}

// A spare that is still running, if there is one, for a picture that is counted as decoding until
// pictureDone(); the pool is filled again once no picture is. The pool's thread is started on the
// first call that `mayStart` it.
std::optional<StartedDecoder> takeSpare(bool mayStart = true) {
  SparePool& pool = spares();
  std::optional<StartedDecoder> taken;
  std::lock_guard lock(pool.mutex);
  ++pool.decoding;
  if (pool.stopping) return taken;  // the program is exiting: a spare's sandbox is ending
  if (!pool.started && !mayStart) return taken;
  if (!pool.started) {
    if (!std::exchange(pool.stoppedAtExit, true)) {
      pool.owner = ::getpid();
      std::atexit(stopSparesAtExit);
    }
    // With the player's tasks used up, no spares for now: the picture starts its own decoder (or
    // fails, with its line), and a later one tries again.
    try {
      pool.thread = std::thread(keepSparesReady);
      pool.started = true;
    } catch (const std::system_error&) {
    }
  }
  while (!taken && !pool.ready.empty()) {
    StartedDecoder spare = std::move(pool.ready.front());
    pool.ready.pop_front();
    siginfo_t info{};
    const bool ended = ::waitid(P_PID, static_cast<id_t>(spare.process->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                       info.si_pid != 0;
    if (ended) {
      ::close(spare.input), ::close(spare.output);
      continue;  // the reaper reaps it once it is dropped
    }
    taken = std::move(spare);
  }
  return taken;
}

// A picture's decoder has ended: the spares may be made again once none is at work.
void pictureDone() {
  SparePool& pool = spares();
  std::lock_guard lock(pool.mutex);
  if (--pool.decoding == 0) {
    pool.full = false;
    pool.wanted.notify_one();
  }
}

}  // namespace

namespace {

std::atomic<std::uint64_t> decodersUsed{0};
// Run by a session's thread as it starts a decoder, its lock let go: a test's, else none.
std::function<void()> keeperStarting;

// What a decoder started as "image -" is to decode. Its socket is empty: this never waits.
bool sendImageRequest(int fd, const std::string& format, std::uint64_t maxPixels, ImageBox box, bool framed = false) {
  proto::ImageRequestBody request;
  std::memcpy(request.format, format.data(), std::min(format.size(), sizeof request.format));
  request.maxPixels = maxPixels;
  request.boxWidth = box.width;
  request.boxHeight = box.height;
  request.framed = framed ? 1 : 0;
  proto::Header header;
  header.type = proto::MessageType::ImageRequest;
  const std::string message = std::string(reinterpret_cast<const char*>(&header), sizeof header) +
                              std::string(reinterpret_cast<const char*>(&request), sizeof request);
  return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(message.size());
}

// The header of a frame of `size` bytes of a shared decoder's picture; of none, the picture's end.
proto::Header imageBytesFrame(std::uint64_t size) {
  proto::Header header;
  header.type = proto::MessageType::ImageBytes;
  header.dataBytes = size;
  return header;
}

// Whether a decoder between pictures has ended or said something: either way it is not taken again.
bool spokeOrEnded(int output) {
  pollfd p{output, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

// The session's decoders, the pictures that have them, and the thread that starts them (and that
// their sandboxes end with).
struct PictureSession::State {
  // One decoder of the session's, and the picture that has it.
  struct Slot {
    std::shared_ptr<DecoderProcess> process;  // shared with the picture that has it
    int input = -1;
    int output = -1;
    std::shared_ptr<const PixelBuffer> pixels;
    int pictures = 0;  // it has been asked for this many
    bool lent = false;
    bool receiving = false;  // the picture that has it is still being sent its bytes
    bool wanted = false;     // the picture that has it waits for it to be started
    bool starting = false;   // the session's thread is starting its decoder: no other fills it

    // No picture has it, and it has no decoder nor one on its way. Under the session's lock.
    bool empty() const { return !lent && !process && !starting; }

    // Holds `started`, a decoder no picture has asked anything yet. Under the session's lock.
    void hold(StartedDecoder&& started) {
      process = std::shared_ptr<DecoderProcess>(std::move(started.process));
      input = started.input;
      output = started.output;
      pixels = std::move(started.pixels);
      pictures = 0;
      ++decodersUsed;
    }

    // Ends the decoder when no picture has it. Under the session's lock.
    void drop() {
      if (!process) return;
      process->kill();
      ::close(input), ::close(output);
      input = output = -1;
      pixels.reset();
      process.reset();  // the reaper has it, unless a picture still holds it (then once that one drops it)
      pictureDone();
    }
  };

  std::mutex mutex;
  std::condition_variable changed;
  Slot slots[kDecodersPerSession];
  bool closing = false;
  std::uint64_t startsFailed = 0;
  std::thread keeper;

  void keep();

  // A decoder of the session's that is idle and warm; one that ended or spoke out of turn while
  // idle is dropped, not taken. Under the lock.
  Slot* idle() {
    for (Slot& slot : slots) {
      if (slot.lent || !slot.process) continue;
      if (spokeOrEnded(slot.output)) {
        slot.drop();
        continue;
      }
      return &slot;
    }
    return nullptr;
  }

  // A spare that is ready, in `slot` (which has no decoder); false when none is. Under the lock.
  bool takeSpareInto(Slot& slot, bool mayStartPool = true) {
    std::optional<StartedDecoder> spare = takeSpare(mayStartPool);  // counted as decoding until it is dropped
    if (!spare || !runsTheChosenProgram(*spare)) {
      if (spare) ::close(spare->input), ::close(spare->output);
      spare.reset();  // ends it
      pictureDone();
      return false;
    }
    slot.hold(std::move(*spare));
    return true;
  }

  // Ends the session's decoders: those no picture has are dropped, the others killed (their
  // pictures drop them). Under the lock.
  void endAll() {
    for (Slot& slot : slots) {
      if (!slot.process) continue;
      slot.process->kill();
      if (!slot.lent) slot.drop();
    }
  }
};

void PictureSession::State::keep() {
  std::unique_lock lock(mutex);
  auto wantedSlot = [this]() -> Slot* {
    for (Slot& slot : slots) {
      if (slot.wanted && !slot.process) return &slot;
    }
    return nullptr;
  };
  for (;;) {
    changed.wait(lock, [&] { return closing || wantedSlot(); });
    if (closing) break;
    Slot& slot = *wantedSlot();
    // Claimed while the lock is let go: the picture that wanted it may leave it meanwhile, and
    // another would fill it with a spare that this start would then write over.
    slot.starting = true;
    lock.unlock();
    if (keeperStarting) keeperStarting();
    // Counted as decoding (no spares are made meanwhile) until it is dropped.
    std::optional<StartedDecoder> started = takeSpare();
    if (started && !runsTheChosenProgram(*started)) {
      ::close(started->input), ::close(started->output);
      started.reset();
    }
    if (!started) started = startDecoder({"-"}, nullptr);
    lock.lock();
    slot.starting = false;
    slot.wanted = false;
    if (!started) {
      pictureDone();
      ++startsFailed;
      changed.notify_all();
      continue;
    }
    slot.hold(std::move(*started));
    if (closing) break;
    changed.notify_all();
  }
  // The sandboxes it started end with this thread: a picture that still has one sees it end.
  endAll();
}

namespace {

// Every picture session's state, so that an idle decoder of any ad's can be ended to make room.
struct LiveSessions {
  std::mutex mutex;
  std::vector<std::weak_ptr<PictureSession::State>> all;
};

LiveSessions& liveSessions() {
  static auto* sessions = new LiveSessions;  // never destroyed: a decoder may start while the app ends
  return *sessions;
}

// Ends a picture decoder that no picture has, for one that a picture needs: a spare first (they are
// made again once no picture decodes), else one idle between an ad's pictures. Never under a
// session's lock.
bool endAnIdlePictureDecoder() {
  std::optional<StartedDecoder> spare;
  {
    SparePool& pool = spares();
    std::lock_guard lock(pool.mutex);
    if (!pool.ready.empty()) {
      spare = std::move(pool.ready.front());
      pool.ready.pop_front();
    }
  }
  if (spare) {
    ::close(spare->input), ::close(spare->output);
    return true;  // ~DecoderProcess kills it; the reaper reaps it
  }
  std::vector<std::shared_ptr<PictureSession::State>> sessions;
  {
    LiveSessions& live = liveSessions();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.all, [](const auto& state) { return state.expired(); });
    for (const auto& state : live.all) {
      if (auto held = state.lock()) sessions.push_back(std::move(held));
    }
  }
  for (const auto& state : sessions) {
    std::lock_guard lock(state->mutex);
    if (PictureSession::State::Slot* idle = state->idle()) {
      idle->drop();
      return true;
    }
  }
  return false;
}

}  // namespace

PictureSession::PictureSession() : state_(std::make_shared<State>()) {
  LiveSessions& live = liveSessions();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.all, [](const auto& state) { return state.expired(); });
  live.all.push_back(state_);
}

PictureSession::~PictureSession() {
  std::thread keeper;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    keeper = std::move(state_->keeper);
    state_->changed.notify_all();
  }
  if (keeper.joinable()) keeper.join();
  // Those taken from the spares, when it had no thread.
  std::lock_guard lock(state_->mutex);
  state_->endAll();
}

namespace testing {
std::uint64_t pictureDecodersUsed() { return decodersUsed.load(); }

std::size_t pictureSparesReady() {
  SparePool& pool = spares();
  std::lock_guard lock(pool.mutex);
  return pool.ready.size();
}

void whileKeeperStarts(std::function<void()> hook) { keeperStarting = std::move(hook); }
}  // namespace testing

bool ImageDecoder::borrow() {
  PictureSession::State& shared = *session_;
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  std::unique_lock lock(shared.mutex);
  // An idle decoder of the session's, warm; else room for one more; else one comes free: a sibling
  // being started or decoding is waited for (both have deadlines of their own), siblings whose
  // bytes are slow to come for kSharedDecoderWait at most.
  auto until = Clock::now() + kSharedDecoderWait;
  PictureSession::State::Slot* slot = nullptr;
  for (;;) {
    if (shared.closing || stopping()) return false;
    slot = shared.idle();
    for (auto& empty : shared.slots) {
      if (!slot && empty.empty()) slot = &empty;
    }
    if (slot) break;
    bool decoding = false;
    for (const auto& lent : shared.slots) decoding = decoding || !lent.receiving;
    if (decoding) {
      until = Clock::now() + kSharedDecoderWait;
    } else if (Clock::now() >= until) {
      return false;
    }
    shared.changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  slot->lent = true;
  auto leave = [&] {
    slot->lent = false;
    shared.changed.notify_all();
    return false;
  };
  // A spare that is ready is taken at once; only a decoder that must be started waits for the
  // session's thread (a sandbox ends with the thread that started it).
  if (!slot->process) shared.takeSpareInto(*slot);
  if (!slot->process) {
    if (!shared.keeper.joinable()) {
      try {
        shared.keeper = std::thread([state = &shared] { state->keep(); });
      } catch (const std::system_error&) {
        return leave();  // the player's tasks are used up: this picture tries on its own thread
      }
    }
    const std::uint64_t failed = shared.startsFailed;
    slot->wanted = true;
    shared.changed.notify_all();
    while (!slot->process && shared.startsFailed == failed && !shared.closing) {
      if (stopping()) {
        slot->wanted = false;
        return leave();
      }
      // Another of the session's decoders came free meanwhile: this picture takes it, and the one
      // being started waits, idle, for the owner's next picture.
      if (auto* free = shared.idle()) {
        slot->lent = false;
        slot = free;
        slot->lent = true;
        break;
      }
      shared.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!slot->process || shared.closing) return leave();
  }
  return tell(static_cast<int>(slot - shared.slots));
}

bool ImageDecoder::borrowAtOnce() {
  PictureSession::State& shared = *session_;
  std::lock_guard lock(shared.mutex);
  if (shared.closing) return false;
  PictureSession::State::Slot* slot = shared.idle();
  for (auto& empty : shared.slots) {
    if (slot || !empty.empty()) continue;
    // Not the spares' thread: on the caller's thread, nothing that may fail for want of a task.
    if (!shared.takeSpareInto(empty, false)) return false;
    slot = &empty;
  }
  if (!slot) return false;
  slot->lent = true;
  return tell(static_cast<int>(slot - shared.slots));
}

bool ImageDecoder::tell(int at) {
  PictureSession::State& shared = *session_;
  auto& slot = shared.slots[at];
  if (!sendImageRequest(slot.input, format_, maxPixels_, box_, true)) {
    slot.drop();
    slot.lent = false;
    shared.changed.notify_all();
    return false;
  }
  ++slot.pictures;
  slot.receiving = true;
  std::lock_guard hold(mutex_);
  std::lock_guard processLock(processMutex_);
  process_ = slot.process;
  input_ = slot.input;
  output_ = slot.output;
  pixels_ = slot.pixels;
  slot_ = at;
  borrowed_ = true;
  return true;
}

std::unique_ptr<ImageDecoder> ImageDecoder::begin(const std::string& format, std::uint64_t maxPixels,
                                                  std::uint64_t maxBytes, std::string* why, ImageBox box,
                                                  std::shared_ptr<PictureSession> session, BytesTaken taken) {
  if (box.width < 1 || box.height < 1) {
    if (why) *why = "it was asked for in no room";
    return nullptr;
  }
  auto decoder = std::unique_ptr<ImageDecoder>(new ImageDecoder());
  decoder->format_ = format;
  decoder->maxPixels_ = maxPixels;
  decoder->maxBytes_ = maxBytes;
  decoder->box_ = box;
  decoder->taken_ = std::move(taken);
  if (session) decoder->session_ = session->state_;
  decoder->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  decoder->queued_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (decoder->wake_ < 0 || decoder->queued_ < 0) {
    if (why) *why = std::string("cannot start its decoder: ") + std::strerror(errno);
    return nullptr;
  }
  // Its decoder is told the picture here when one is free at once. It then needs no thread of this
  // picture's unless its input fills: write() and finish() send to it, and start the feeder only for
  // what it does not take at once.
  if (decoder->session_ && decoder->borrowAtOnce()) return decoder;
  std::string failed;
  if (!decoder->startFeeder(&failed)) {
    if (why) *why = failed;
    return nullptr;
  }
  return decoder;
}

bool ImageDecoder::startFeeder(std::string* why) {
  if (feeder_.joinable()) return true;
  try {
    feeder_ = std::thread([this] { feed(); });
  } catch (const std::system_error& error) {
    if (why) *why = std::string("cannot start its decoder: ") + error.what();
    return false;
  }
  return true;
}

void ImageDecoder::feed() {
  // One of the session's decoders (a warm one when one is idle); else one of this picture's own.
  if (session_ && (borrowed_ || borrow())) {
    feedStarted();
    return;
  }
  if (session_) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // let go while it waited for the session's
  }
  std::optional<StartedDecoder> started = takeSpare();
  {
    std::lock_guard lock(mutex_);
    counted_ = true;
  }
  if (started && (!runsTheChosenProgram(*started) ||
                  !sendImageRequest(started->input, format_, maxPixels_, box_))) {
    ::close(started->input), ::close(started->output);
    started.reset();  // ends it
  }
  std::string why;
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
  }
  // A fresh one is told its picture as a spare is: the request carries the box.
  if (!started && !stopping) {
    started = startDecoder({"-"}, &why);
    if (started && !sendImageRequest(started->input, format_, maxPixels_, box_)) {
      ::close(started->input), ::close(started->output);
      started.reset();
      why = "its decoder could not be told its picture";
    }
  }

  std::unique_lock lock(mutex_);
  if (!started) {
    if (failure_.empty()) failure_ = why.empty() ? "its decoder could not be started" : why;
    changed_.notify_all();
    lock.unlock();
    dropQueue();
    return;
  }
  ++decodersUsed;
  {
    std::lock_guard processLock(processMutex_);
    process_ = std::move(started->process);
    input_ = started->input;
    output_ = started->output;
    pixels_ = std::move(started->pixels);
  }
  lock.unlock();
  feedStarted();
}

void ImageDecoder::feedStarted() {
  std::unique_lock lock(mutex_);
  {
    std::lock_guard processLock(processMutex_);
    if (stopping_ || !failure_.empty()) process_->kill();
  }
  changed_.notify_all();
  lock.unlock();
  for (;;) {
    std::unique_lock sending(sendMutex_);
    // The rest of a frame that write() sent in part goes before anything else.
    if (!unsentHeader_.empty() || !unsentBytes_.empty()) {
      const std::string header = std::exchange(unsentHeader_, {}), bytes = std::exchange(unsentBytes_, {});
      if (!sendRaw(header, false) || !sendRaw(bytes, true)) break;
      continue;
    }
    std::string piece;
    bool last = false;
    {
      std::lock_guard hold(mutex_);
      if (stopping_ || !failure_.empty()) break;
      if (!pieces_.empty()) {
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      } else if (ended_ && !borrowed_) {
        ::shutdown(input_, SHUT_WR);
        inputClosed_ = true;
        changed_.notify_all();
        break;
      } else if (ended_) {
        last = true;
      }
    }
    if (last) {
      // A shared decoder's input stays open for the next picture: an empty frame ends this one
      // (finish() may have sent it in part, the rest sent above).
      if (!endSent_) {
        const proto::Header end = imageBytesFrame(0);
        if (!sendRaw({reinterpret_cast<const char*>(&end), sizeof end}, false)) break;
      }
      {
        std::lock_guard hold(mutex_);
        inputClosed_ = true;
        changed_.notify_all();
      }
      receivedAll();
      break;
    }
    if (!piece.empty()) {
      if (!send(piece)) break;
      continue;
    }
    sending.unlock();
    // Nothing to send: wait for more, or for the decoder to end before its picture is all in, as it
    // does once it has refused it. (What it says meanwhile is its answer's start, read by finish().)
    pollfd ready[3] = {{queued_, POLLIN, 0}, {wake_, POLLIN, 0}, {output_, POLLRDHUP, 0}};
    if (::poll(ready, 3, -1) < 0) continue;
    std::uint64_t count;
    if (ready[0].revents & POLLIN) {
      if (::read(queued_, &count, sizeof count) < 0) {
        // Taken by an earlier wake: nothing is lost, the queue is looked at again.
      }
    }
    if (ready[1].revents & POLLIN) continue;  // stopping or failed: seen above
    if (ready[2].revents != 0) {
      fail(failureReason("its decoder ended before its picture did"));
      break;
    }
  }
  // The sandbox ends with the thread that started it: this one stays until the decoder is let go.
  lock.lock();
  changed_.wait(lock, [&] { return stopping_; });
}

bool ImageDecoder::endAtOnce() {
  if (!borrowed_) return false;
  const proto::Header end = imageBytesFrame(0);
  ssize_t wrote;
  do {
    wrote = ::send(input_, &end, sizeof end, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (wrote < 0 && errno == EINTR);
  if (wrote <= 0) return false;  // full, or it ended: the feeder sends it, and sees the end
  endSent_ = true;
  const auto put = static_cast<std::size_t>(wrote);
  if (put < sizeof end) {
    unsentHeader_.assign(reinterpret_cast<const char*>(&end) + put, sizeof end - put);
    return false;
  }
  inputClosed_ = true;
  return true;
}

void ImageDecoder::receivedAll() {
  std::lock_guard shared(session_->mutex);
  session_->slots[slot_].receiving = false;
}

bool ImageDecoder::send(std::string_view piece) {
  if (!borrowed_) return sendRaw(piece, true);
  while (!piece.empty()) {
    const std::size_t size = std::min<std::size_t>(piece.size(), proto::kMaxImageBytesData);
    const proto::Header header = imageBytesFrame(size);
    if (!sendRaw({reinterpret_cast<const char*>(&header), sizeof header}, false) || !sendRaw(piece.substr(0, size), true)) {
      return false;
    }
    piece.remove_prefix(size);
  }
  return true;
}

bool ImageDecoder::sendRaw(std::string_view piece, bool queued) {
  // Two clocks: one that starts again whenever the decoder takes a byte, and the picture's own,
  // which sums every wait (a decoder that takes a little every few seconds is ended by it).
  auto stalled = Clock::now() + kImageWriteWait;
  while (!piece.empty()) {
    const ssize_t put = ::send(input_, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      piece.remove_prefix(static_cast<std::size_t>(put));
      if (queued) tookBytes(static_cast<std::uint64_t>(put));
      stalled = Clock::now() + kImageWriteWait;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto since = Clock::now();
      const auto deadline = std::min(stalled, since + (kImageBytesWait - waited_));
      pollfd ready[2] = {{input_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      const int count = ::poll(ready, 2, pictureMillisecondsLeft(deadline));
      const auto now = Clock::now();
      waited_ += now - since;
      if (count > 0 && (ready[1].revents & POLLIN)) return false;  // it failed or is let go
      if (count > 0) continue;
      if (waited_ >= kImageBytesWait) {
        fail("its decoder left its bytes waiting for more than " + pictureSecondsText(kImageBytesWait) + " in all");
        return false;
      }
      if (now >= stalled) {
        fail("its decoder took no bytes for " + pictureSecondsText(kImageWriteWait));
        return false;
      }
      continue;
    }
    // It stopped reading: it refused the picture, or it ended.
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !failure_.empty()) return false;
    }
    fail(failureReason("its decoder stopped reading it"));
    return false;
  }
  return true;
}

std::string ImageDecoder::fail(std::string reason) {
  std::string kept;
  {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = std::move(reason);
    kept = failure_;
    changed_.notify_all();
  }
  endProcess();
  wakeFeeder(wake_);
  dropQueue();
  return kept;
}

void ImageDecoder::tookBytes(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    bytes = std::min(bytes, waiting_);  // none once the queue was dropped
    waiting_ -= bytes;
  }
  if (bytes > 0 && taken_) taken_(bytes);
}

void ImageDecoder::dropQueue() {
  std::deque<std::string> dropped;
  std::uint64_t bytes;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(pieces_);
    bytes = std::exchange(waiting_, 0);
  }
  dropped.clear();
  if (bytes > 0 && taken_) taken_(bytes);
}

void ImageDecoder::endProcess() {
  std::lock_guard lock(processMutex_);
  if (process_) process_->kill();
}

void ImageDecoder::wakeFeeder(int fd) {
  const std::uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
    // The counter is full: the feeder is woken already.
  }
}

ImageDecoder::~ImageDecoder() {
  bool reusable;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Only a decoder that answered this picture whole, and nothing else, is passed on.
    reusable = answered_ && failure_.empty();
    changed_.notify_all();
  }
  if (!reusable) endProcess();
  if (wake_ >= 0) wakeFeeder(wake_);
  if (feeder_.joinable()) feeder_.join();
  if (borrowed_) {
    giveBack(reusable);
    input_ = output_ = -1;  // the session's
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (wake_ >= 0) ::close(wake_);
  if (queued_ >= 0) ::close(queued_);
  process_.reset();  // ends what is left of it; the reaper reaps it
  if (counted_) pictureDone();
}

void ImageDecoder::giveBack(bool reusable) {
  if (givenBack_) return;
  givenBack_ = true;
  PictureSession::State& shared = *session_;
  std::lock_guard lock(shared.mutex);
  auto& slot = shared.slots[slot_];
  slot.lent = false;
  slot.receiving = false;
  if (!reusable || shared.closing || slot.pictures >= kPicturesPerDecoder || spokeOrEnded(slot.output)) slot.drop();
  shared.changed.notify_all();
}

std::string ImageDecoder::failureReason(const std::string& fallback) {
  // Its own words first, when it sent some before it ended.
  std::string said;
  readAnswer(output_, format_, maxPixels_, Clock::now() + std::chrono::seconds(2), &said, box_);
  if (!said.empty() && said.rfind("its decoder took longer", 0) != 0) {
    endProcess();
    return said;
  }
  // It may still be ending: give it a moment to be reaped as it ended, then end it.
  const auto until = Clock::now() + std::chrono::seconds(2);
  siginfo_t info{};
  while (Clock::now() < until) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string how;
  {
    std::lock_guard lock(processMutex_);
    if (info.si_pid == 0) process_->kill();
    how = process_->endedHow();
  }
  if (how.empty()) return fallback;
  return "its decoder " + (how.rfind("it ", 0) == 0 ? how.substr(3) : how);
}

bool ImageDecoder::write(std::string_view piece, std::string* why) {
  std::unique_lock lock(mutex_);
  if (!failure_.empty()) {
    if (why) *why = failure_;
    return false;
  }
  if (finished_) {
    if (why) *why = "its decoder was done";
    return false;
  }
  if (piece.size() > maxBytes_ - accepted_) {
    lock.unlock();
    const std::string kept = fail("it is more than the " + std::to_string(maxBytes_) + " bytes a picture of " +
                                  std::to_string(maxPixels_) + " pixels may take");
    if (why) *why = kept;
    return false;
  }
  if (piece.empty()) return true;
  accepted_ += piece.size();
  waiting_ += piece.size();
  // What the input takes goes now: the decoder wakes once to its picture and its first bytes, not
  // again when a feeder being started sends them (a wake took a third of a millisecond or more
  // here while the app received the ad's other pictures).
  const SentAtOnce sent = sendAtOnce(piece);
  piece.remove_prefix(sent.bytes);
  if (!piece.empty()) pieces_.emplace_back(piece);
  const bool forFeeder = !piece.empty() || sent.partly;
  std::string failed;
  const bool feeding = !forFeeder || startFeeder(&failed);
  lock.unlock();
  if (sent.taken > 0) tookBytes(sent.taken);
  if (!feeding) {
    const std::string kept = fail(std::move(failed));
    if (why) *why = kept;
    return false;
  }
  if (forFeeder) wakeFeeder(queued_);
  return true;
}

ImageDecoder::SentAtOnce ImageDecoder::sendAtOnce(std::string_view piece) {
  SentAtOnce sent;
  if (!borrowed_ || stopping_ || !failure_.empty() || !pieces_.empty()) return sent;
  std::unique_lock sending(sendMutex_, std::try_to_lock);
  if (!sending || !unsentHeader_.empty() || !unsentBytes_.empty()) return sent;
  while (sent.bytes < piece.size()) {
    const std::size_t size = std::min<std::size_t>(piece.size() - sent.bytes, proto::kMaxImageBytesData);
    proto::Header header = imageBytesFrame(size);
    iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(piece.data() + sent.bytes), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t wrote;
    do {
      wrote = ::sendmsg(input_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (wrote < 0 && errno == EINTR);
    // Full, or it ended: the feeder sends the rest, and sees the end.
    if (wrote <= 0) break;
    const auto put = static_cast<std::size_t>(wrote);
    if (put < sizeof header) unsentHeader_.assign(reinterpret_cast<const char*>(&header) + put, sizeof header - put);
    const std::size_t bytes = put > sizeof header ? put - sizeof header : 0;
    unsentBytes_.assign(piece.substr(sent.bytes + bytes, size - bytes));
    sent.taken += bytes;
    // The whole frame is off the queue: what the input did not take is the feeder's to send first.
    sent.bytes += size;
    sent.partly = !unsentHeader_.empty() || !unsentBytes_.empty();
    if (sent.partly) break;
  }
  return sent;
}

std::optional<DecodedImage> ImageDecoder::finish(std::string* why, const AdmitPixels& admit) {
  const auto deadline = Clock::now() + kImageDecodeDeadline;
  const std::string late = "its decoder took longer than " + pictureSecondsText(kImageDecodeDeadline);
  std::unique_lock lock(mutex_);
  if (finished_) {
    if (why) *why = "its decoder was done";
    return std::nullopt;
  }
  finished_ = true;
  ended_ = true;
  // Without a feeder, everything went at once: the end does too, else a feeder starts for it.
  const bool endedHere = failure_.empty() && !feeder_.joinable() && endAtOnce();
  if (failure_.empty() && !endedHere) {
    std::string failed;
    if (!startFeeder(&failed)) {
      lock.unlock();
      const std::string kept = fail(std::move(failed));
      if (why) *why = kept;
      return std::nullopt;
    }
  }
  wakeFeeder(queued_);
  // The bytes still queued go in first; the answer follows them.
  changed_.wait_until(lock, deadline, [&] { return !failure_.empty() || inputClosed_; });
  const bool fed = failure_.empty() && inputClosed_;
  lock.unlock();
  if (fed && endedHere) receivedAll();
  if (!fed) {
    const std::string kept = fail(late);
    if (why) *why = kept;
    return std::nullopt;
  }
  std::string reason;
  auto image = readAnswer(output_, format_, maxPixels_, deadline, &reason, box_, admit,
                          pixels_ ? pixels_->bytes() : std::span<const std::uint8_t>{});
  if (image) {
    // Whatever it does next is of no interest, unless it is shared: then it waits for the next.
    std::unique_lock hold(mutex_);
    answered_ = true;
    if (!borrowed_) {
      endProcess();
      return image;
    }
    // The owner's next picture may have it now: its input is all sent, and its answer read.
    hold.unlock();
    giveBack(true);
    return image;
  }
  if (reason.empty()) reason = failureReason("its decoder ended without an answer");
  const std::string kept = fail(std::move(reason));
  if (why) *why = kept;
  return std::nullopt;
}

std::optional<DecodedImage> ImageDecoder::decode(const std::string& format, std::span<const std::uint8_t> bytes,
                                                 std::uint64_t maxPixels, std::string* why, ImageBox box) {
  std::promise<std::shared_ptr<DecoderTurn>> granted;
  auto turnFuture = granted.get_future();
  waitForTurn(DecoderKind::Image,
              [&granted](std::shared_ptr<DecoderTurn> turn) mutable { granted.set_value(std::move(turn)); });
  const auto turn = turnFuture.get();
  // The caller holds the bytes whole already: they may all be queued.
  auto decoder = begin(format, maxPixels, bytes.size(), why, box);
  if (!decoder) return std::nullopt;
  if (!decoder->write({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, why)) return std::nullopt;
  return decoder->finish(why);
}

}  // namespace brimvale::mediadecoder
