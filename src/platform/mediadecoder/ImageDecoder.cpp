#include "mediadecoder/ImageDecoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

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

bool pictureWithinCap(std::int64_t width, std::int64_t height, std::uint64_t maxPixels) {
  return width > 0 && height > 0 && static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= maxPixels;
}

std::string pictureSizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

std::optional<DecodedImage> ImageDecoder::readAnswer(int fd, const std::string& format, std::uint64_t maxPixels,
                                                     Clock::time_point deadline, std::string* why) {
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
  proto::ImagePixelsBody pixels;
  if (!reader.next(proto::MessageType::ImagePixels, header, &pixels, sizeof pixels)) return refuse(reader.why);
  // Everything the data's size depends on is checked before a byte of it is read or allocated.
  if (pixels.width != info.width || pixels.height != info.height) {
    return refuse("its decoder sent pixels of " + pictureSizeText(pixels.width, pixels.height) + " for a picture of " +
                  pictureSizeText(info.width, info.height));
  }
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(pixels.width) * 4;
  if (pixels.stride < 0 || static_cast<std::uint64_t>(pixels.stride) < rowBytes ||
      static_cast<std::uint64_t>(pixels.stride) > rowBytes + 64 || pixels.stride % 4 != 0) {
    return refuse("its decoder sent rows of " + std::to_string(pixels.stride) + " bytes for " +
                  std::to_string(pixels.width) + " pixels");
  }
  const std::uint64_t dataBytes = static_cast<std::uint64_t>(pixels.stride) * static_cast<std::uint64_t>(pixels.height);
  if (header.dataBytes != dataBytes) {
    return refuse("its decoder announced " + std::to_string(header.dataBytes) + " bytes of pixels where " +
                  std::to_string(dataBytes) + " were due");
  }
  DecodedImage image{format, pixels.width, pixels.height, pixels.stride, {}};
  image.pixels.resize(dataBytes);
  const PictureRead how = readPictureBy(fd, image.pixels.data(), image.pixels.size(), deadline);
  if (how != PictureRead::Done) {
    reader.fail(how, "");
    return refuse(reader.why);
  }
  return image;
}

namespace {

// A started decoder and the app's ends of its descriptors 0 and 1.
struct StartedDecoder {
  std::unique_ptr<DecoderProcess> process;
  int input = -1;
  int output = -1;
};

std::optional<StartedDecoder> startDecoder(const std::vector<std::string>& arguments, std::string* why) {
  int input[2], output[2];
  // The bytes go over a socket: a write to a decoder that has ended fails (MSG_NOSIGNAL) instead of
  // raising SIGPIPE in the app.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    if (why) *why = std::string("cannot start its decoder: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    if (why) *why = std::string("cannot start its decoder: ") + std::strerror(errno);
    ::close(input[0]), ::close(input[1]);
    return std::nullopt;
  }
  std::string failure;
  auto process = DecoderProcess::start(DecoderKind::Image, arguments,
                                       {{proto::kInputFd, input[1]}, {proto::kEventsFd, output[1]}}, &failure);
  ::close(input[1]);
  ::close(output[1]);
  if (!process) {
    ::close(input[0]), ::close(output[0]);
    if (why) *why = failure;
    return std::nullopt;
  }
  ::shutdown(input[0], SHUT_RD);
  // A larger pipe for the pixels: each time it fills, the decoder waits for the app to be scheduled.
  ::fcntl(output[0], F_SETPIPE_SZ, 1 << 20);
  return StartedDecoder{std::move(process), input[0], output[0]};
}

// Decoders started ahead of their pictures ("image -"), so that a picture does not wait for a
// sandbox to be made: at most kSpareDecoders wait, idle, made by one thread of their own (a
// sandbox ends with the thread that started it). They are made while no picture is being decoded:
// making a sandbox beside a decoder at work slowed its picture by half again.
constexpr std::size_t kSpareDecoders = 2;
struct SparePool {
  std::mutex mutex;
  std::condition_variable wanted;
  std::deque<StartedDecoder> ready;
  int decoding = 0;  // pictures with a decoder of their own
  bool started = false;
  bool failing = false;  // the last start failed: no more are tried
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
        return pool.ready.size() < kSpareDecoders && !pool.failing && pool.decoding == 0;
      });
    }
    auto spare = startDecoder({"-"}, nullptr);
    std::lock_guard lock(pool.mutex);
    if (!spare) {
      pool.failing = true;
      continue;
    }
    pool.ready.push_back(std::move(*spare));
  }
}

// A spare that is still running, if there is one, for a picture that is counted as decoding until
// pictureDone(); the pool is filled again once no picture is.
std::optional<StartedDecoder> takeSpare() {
  SparePool& pool = spares();
  std::optional<StartedDecoder> taken;
  std::lock_guard lock(pool.mutex);
  ++pool.decoding;
  if (!pool.started) {
    pool.started = true;
    std::thread(keepSparesReady).detach();
  }
  while (!taken && !pool.ready.empty()) {
    StartedDecoder spare = std::move(pool.ready.front());
    pool.ready.pop_front();
    siginfo_t info{};
    const bool ended = ::waitid(P_PID, static_cast<id_t>(spare.process->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                       info.si_pid != 0;
    if (ended) {
      ::close(spare.input), ::close(spare.output);
      continue;  // ~DecoderProcess reaps it
    }
    taken = std::move(spare);
  }
  return taken;
}

// A picture's decoder has ended: the spares may be made again once none is at work.
void pictureDone() {
  SparePool& pool = spares();
  std::lock_guard lock(pool.mutex);
  if (--pool.decoding == 0) pool.wanted.notify_one();
}

}  // namespace

std::unique_ptr<ImageDecoder> ImageDecoder::begin(const std::string& format, std::uint64_t maxPixels, std::string* why) {
  std::optional<StartedDecoder> started = takeSpare();
  if (started) {
    proto::ImageRequestBody request;
    std::memcpy(request.format, format.data(), std::min(format.size(), sizeof request.format));
    request.maxPixels = maxPixels;
    proto::Header header;
    header.type = proto::MessageType::ImageRequest;
    const std::string message = std::string(reinterpret_cast<const char*>(&header), sizeof header) +
                                std::string(reinterpret_cast<const char*>(&request), sizeof request);
    // An idle decoder's socket is empty: this never waits.
    if (::send(started->input, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(message.size())) {
      ::close(started->input), ::close(started->output);
      started.reset();
    }
  }
  if (!started) started = startDecoder({format, std::to_string(maxPixels)}, why);
  if (!started) {
    pictureDone();
    return nullptr;
  }
  auto decoder = std::unique_ptr<ImageDecoder>(new ImageDecoder());
  decoder->process_ = std::move(started->process);
  decoder->format_ = format;
  decoder->maxPixels_ = maxPixels;
  decoder->input_ = started->input;
  decoder->output_ = started->output;
  return decoder;
}

ImageDecoder::~ImageDecoder() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  process_.reset();  // ends what is left of it, and reaps it
  pictureDone();
}

std::string ImageDecoder::failureReason(const std::string& fallback) {
  // Its own words first, when it sent some before it ended.
  std::string said;
  readAnswer(output_, format_, maxPixels_, Clock::now() + std::chrono::seconds(2), &said);
  if (!said.empty() && said.rfind("its decoder took longer", 0) != 0) {
    process_->kill();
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
  if (info.si_pid == 0) process_->kill();
  const std::string how = process_->endedHow();
  if (how.empty()) return fallback;
  return "its decoder " + (how.rfind("it ", 0) == 0 ? how.substr(3) : how);
}

bool ImageDecoder::write(std::string_view piece, std::string* why) {
  if (finished_ || input_ < 0) {
    if (why) *why = "its decoder was done";
    return false;
  }
  const auto deadline = Clock::now() + kImageWriteWait;
  while (!piece.empty()) {
    const ssize_t put = ::send(input_, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      piece.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{input_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, pictureMillisecondsLeft(deadline));
      if (ready == 0 && Clock::now() >= deadline) {
        process_->kill();
        if (why) *why = "its decoder took no bytes for " + pictureSecondsText(kImageWriteWait);
        finished_ = true;
        return false;
      }
      continue;
    }
    // It stopped reading: it refused the picture, or it ended.
    finished_ = true;
    if (why) *why = failureReason("its decoder stopped reading it");
    return false;
  }
  return true;
}

std::optional<DecodedImage> ImageDecoder::finish(std::string* why) {
  if (finished_) {
    if (why) *why = "its decoder was done";
    return std::nullopt;
  }
  finished_ = true;
  ::close(input_);
  input_ = -1;
  std::string reason;
  auto image = readAnswer(output_, format_, maxPixels_, Clock::now() + kImageDecodeDeadline, &reason);
  if (image) {
    // Whatever it does next is of no interest.
    process_->kill();
    return image;
  }
  if (reason.empty()) {
    reason = failureReason("its decoder ended without an answer");
  } else {
    process_->kill();
  }
  if (why) *why = reason;
  return std::nullopt;
}

std::optional<DecodedImage> ImageDecoder::decode(const std::string& format, std::span<const std::uint8_t> bytes,
                                                 std::uint64_t maxPixels, std::string* why) {
  std::promise<std::shared_ptr<DecoderTurn>> granted;
  auto turnFuture = granted.get_future();
  waitForTurn(DecoderKind::Image,
              [&granted](std::shared_ptr<DecoderTurn> turn) mutable { granted.set_value(std::move(turn)); });
  const auto turn = turnFuture.get();
  auto decoder = begin(format, maxPixels, why);
  if (!decoder) return std::nullopt;
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t size = std::min(kPiece, bytes.size() - at);
    if (!decoder->write({reinterpret_cast<const char*>(bytes.data() + at), size}, why)) return std::nullopt;
  }
  return decoder->finish(why);
}

}  // namespace brimvale::mediadecoder
