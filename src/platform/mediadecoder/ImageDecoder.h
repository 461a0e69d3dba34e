#pragma once
// One picture from outside, decoded in the media decoder (DecoderProcess, image mode): the app
// hands on the encoded bytes as they arrive and gets back only the first frame's pixels, packed
// rows within its cap and scaled down to the box it can be shown in, checked before any of them is
// read or allocated. The app never runs a decoder on the bytes.
//
// No thread of the caller's waits on the decoder while the bytes go in. A decoder free at once (an
// idle one of the session's, or a spare) is taken and told its picture by begin() without a wait,
// and write() sends it what its input takes at once; a thread of the picture's own, the feeder,
// starts a decoder that must be started and sends what had to be queued. Only finish() waits, for
// at most kImageDecodeDeadline: never on the main thread nor the network thread.
//
// A decoder that dies, passes its limits or its time, or sends anything malformed makes finish()
// (or a write() after it was seen) fail with one English reason; the decoder is ended then, and
// the next picture gets a fresh one.
//
// One owner's pictures (one ad's) may share its decoders, up to kDecodersPerSession of them at once,
// through a PictureSession: a picture that answered well leaves its decoder, warm, to the owner's
// next one, up to kPicturesPerDecoder; none is ever handed to another owner, and they end with the
// session, or sooner when a picture needs room among the app's picture decoders
// (DecoderLimits::processes): an idle one of any owner's, or a spare, is ended for it.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mediadecoder/DecoderProcess.h"

namespace brimvale::mediadecoder {

// The most pixels a picture is kept at, across and down: the decoder scales a larger one down to fit
// inside, keeping its shape (protocol::shownSizeInBox), so that the app holds only what it can show.
struct ImageBox {
  int width = 0;
  int height = 0;
};
// No box: the picture at its own size (within the caller's cap in pixels).
inline constexpr ImageBox kWholePicture{INT32_MAX, INT32_MAX};

// Asked, once an answer's sizes are checked and before its pixels are allocated, whether the caller
// takes `width` x `height` pixels of `channels` bytes each (packed); false, with the reason in
// `why`, refuses the answer. Called on the thread that reads the answer.
using AdmitPixels = std::function<bool(int width, int height, int channels, std::string* why)>;

// The way a decoder's pixels come back without a copy through the kernel: a memory file the app
// makes for one decoder (protocol::kImagePixelBufferBytes, sealed at that size), maps read-only with
// its pages already there, and gives it as protocol::kImagePixelsFd. The decoder writes a picture's
// pixels there when they fit and says so; the app copies them out. Over the socket, a picture's
// pixels took from 0.5 to 4 ms to come across, in as many turns as its buffer filled.
class PixelBuffer {
public:
  // None when the system gives no memory file: the pixels then come over the socket.
  static std::shared_ptr<PixelBuffer> make();
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // The memory file, until it is given to the decoder.
  int fd() const { return fd_; }
  void closeFd();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Reads a byte of each page, as the decoder starts rather than as a picture waits: on some
  // machines the first read of each page costs about as much as a fault, even with the pages mapped
  // ahead (a virtual one here: 1.4 ms for the whole buffer, and a 2.26 MB picture's copy out took
  // 1.5 ms before it and 0.2 ms after).
  void touchPages() const;

private:
  PixelBuffer() = default;
  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A picture's first frame: `height` rows of `stride` (width x channels) bytes, 8 bits a channel,
// not premultiplied: RGBA (4 channels), or RGB (3) for a picture without alpha, which is opaque. At
// the size its box allowed; `originalWidth` x `originalHeight` is its own size.
struct DecodedImage {
  std::string format;  // "png", "jpeg", "gif" or "webp"
  int width = 0;
  int height = 0;
  int stride = 0;
  int channels = 4;
  // Its pixelBytes(), read into as they were allocated: not filled before.
  std::unique_ptr<std::uint8_t[]> pixels;
  int originalWidth = 0;
  int originalHeight = 0;
  std::size_t pixelBytes() const { return static_cast<std::size_t>(stride) * static_cast<std::size_t>(height); }
};

// How long a decoder may take, from finish(), to take the bytes still queued and answer.
inline constexpr std::chrono::seconds kImageDecodeDeadline{20};
// How long the decoder may take none of the bytes waiting for it before it is ended.
inline constexpr std::chrono::seconds kImageWriteWait{5};
// How long, in all, a picture's bytes may wait for its decoder to take them: its waits are summed
// over the whole picture, however little it takes at a time, and a decoder past this is ended.
inline constexpr std::chrono::seconds kImageBytesWait{20};

// Told of `bytes` that write() queued and that left the queue: taken by the decoder, or dropped
// once the picture failed. Called on the decoder's thread or the caller's (in a write() that sent
// them at once or failed), never after the decoder is destroyed.
using BytesTaken = std::function<void(std::uint64_t bytes)>;

// The most pictures one decoder takes in turn: the ten an ad may list, and its attribution's icons.
inline constexpr int kPicturesPerDecoder = 16;
// The most decoders one owner's pictures have at once: two of them decode side by side, and a third
// waits for one of those.
inline constexpr int kDecodersPerSession = 2;
// How long a picture waits for one of its session's decoders while other pictures have them all and
// are still being sent their bytes, before it takes one of its own.
inline constexpr std::chrono::seconds kSharedDecoderWait{3};

// One owner's decoders, passed from picture to picture. Each is started (or a spare taken) by a
// thread of the session's, which they end with: destroying the session ends them, waiting for that
// thread (and a sandbox being made), so not on the main thread. Any thread. The thread is started
// by the first picture that wants a decoder; when it cannot be made (the player's tasks ran out),
// that picture starts a decoder of its own, as it would when the session's are busy.
class PictureSession {
public:
  PictureSession();
  ~PictureSession();
  PictureSession(const PictureSession&) = delete;
  PictureSession& operator=(const PictureSession&) = delete;

  struct State;

private:
  friend class ImageDecoder;
  std::shared_ptr<State> state_;
};

namespace testing {
// Decoder processes that took up a picture since the program began (a shared one counted once).
std::uint64_t pictureDecodersUsed();
// Spare picture decoders waiting, started ahead.
std::size_t pictureSparesReady();
// Runs `hook` on a session's thread each time it is to start a decoder (or take a spare), its lock
// let go; none goes back to nothing. Set while no session lives.
void whileKeeperStarts(std::function<void()> hook);
}  // namespace testing

class ImageDecoder {
public:
  // A decoder for a picture of `format` (uikit::allowedImageFormat's name) of at most `maxPixels`
  // pixels and `maxBytes` encoded bytes (what is queued for it), answered at most `box` in size.
  // Returns at once: the decoder is started on a thread of its own, and a failure to start is
  // reported by the next write() or finish(); null, with the reason in `why`, only when that thread
  // cannot be made. The caller holds a turn of DecoderKind::Image (waitForTurn) while it runs. Any
  // thread.
  // With a `session`, the picture takes an idle decoder of the session's, else a new one while the
  // session has fewer than kDecodersPerSession, else waits for one of them to be free (at most
  // kSharedDecoderWait while the pictures that have them are still being sent their bytes); failing
  // that, one of its own. `taken`, if given, hears of the queued bytes as they leave the queue, so
  // that the caller can count what waits and hold back what it receives.
  static std::unique_ptr<ImageDecoder> begin(const std::string& format, std::uint64_t maxPixels, std::uint64_t maxBytes,
                                             std::string* why, ImageBox box = kWholePicture,
                                             std::shared_ptr<PictureSession> session = {}, BytesTaken taken = {});
  // Ends the decoder. Waits only for its thread, which a decoder being started holds until the
  // sandbox is made.
  ~ImageDecoder();
  ImageDecoder(const ImageDecoder&) = delete;
  ImageDecoder& operator=(const ImageDecoder&) = delete;

  // Queues a piece of the bytes for the decoder and returns at once: false, with the reason in
  // `why`, when a failure is known already (it could not be started, refused the picture, ended,
  // took no bytes for kImageWriteWait or left them waiting kImageBytesWait in all) or the bytes
  // pass the picture's most. A failure drops what is queued. One thread at a time.
  bool write(std::string_view piece, std::string* why);
  // Ends the bytes and reads the answer, waiting at most kImageDecodeDeadline in all: the pixels
  // (when `admit`, if given, takes them), or nothing with the reason in `why`. Once; never on the
  // main thread nor the network thread.
  std::optional<DecodedImage> finish(std::string* why, const AdmitPixels& admit = {});

  // Decodes whole bytes of a known format in one go (for bytes the app keeps anyway), waiting for
  // a decoder's turn. Not on the main thread, which hands out the turns.
  static std::optional<DecodedImage> decode(const std::string& format, std::span<const std::uint8_t> bytes,
                                            std::uint64_t maxPixels, std::string* why, ImageBox box = kWholePicture);

  // Reads a decoder's answer from `fd` until `deadline`, checking each header against `format`,
  // `maxPixels` (the picture's own size) and `box` (the pixels sent are its own size fitted into
  // the box, in packed rows of RGBA or RGB) before it reads on, so it never allocates more than the
  // box's pixels (and maxPixels) x 4 bytes: the pixels, or nothing with the reason in `why`. Pixels
  // said to be in the decoder's pixel buffer are copied from `buffer` (none: such an answer is
  // refused). What finish() does, apart for the tests that feed it a stranger's bytes.
  static std::optional<DecodedImage> readAnswer(int fd, const std::string& format, std::uint64_t maxPixels,
                                                std::chrono::steady_clock::time_point deadline, std::string* why,
                                                ImageBox box = kWholePicture, const AdmitPixels& admit = {},
                                                std::span<const std::uint8_t> buffer = {});

private:
  using Clock = std::chrono::steady_clock;
  ImageDecoder() = default;
  // The decoder's own thread: starts it (or takes a spare), hands it the queued bytes, closes its
  // input once they are all in, and keeps it until the end (a sandbox ends with the thread that
  // started it).
  void feed();
  // Sends one piece of the queued bytes (framed, to a shared decoder), waiting while the decoder
  // takes some; false, with failure_ set, when it takes none for kImageWriteWait, leaves the
  // picture's bytes waiting kImageBytesWait in all, or stops reading.
  bool send(std::string_view piece);
  // `queued`: the bytes are the picture's (not a frame's header), told to taken_ as they go.
  bool sendRaw(std::string_view bytes, bool queued);
  // Sends what it can of `piece` on the caller's thread, without a wait, when the decoder is the
  // session's, was told its picture and has nothing queued or being sent before it. Under mutex_.
  struct SentAtOnce {
    std::size_t bytes = 0;  // off the queue: sent, or (partly) left to the feeder to send first
    std::size_t taken = 0;  // of them, taken by the decoder's input
    bool partly = false;    // the input took the last frame in part
  };
  SentAtOnce sendAtOnce(std::string_view piece);
  // Sends the end of a shared decoder's picture on the caller's thread: true when it went whole;
  // false when the feeder is to send it, or (endSent_) the rest of it. Under mutex_, no feeder.
  bool endAtOnce();
  // The session's decoder has all of this picture's bytes: it decodes, so a picture that waits for
  // one of the session's decoders waits on.
  void receivedAll();
  // Starts the feeder, unless it runs: false, with the reason in `why`, when it cannot. Under
  // mutex_ (or before the decoder is handed out).
  bool startFeeder(std::string* why);
  // The decoder took `bytes` of the queue; the queue is dropped (the picture failed).
  void tookBytes(std::uint64_t bytes);
  void dropQueue();
  // Takes one of the session's decoders for this picture, when one is free in time; false leaves
  // them.
  bool borrow();
  // Takes one that needs no wait (an idle one of the session's, else a spare), on the caller's
  // thread; false when there is none.
  bool borrowAtOnce();
  // Tells the session's decoder in `slot` (lent to this picture) its picture, and holds it; false,
  // the decoder ended and the slot left, when it cannot be told. Under the session's lock.
  bool tell(int slot);
  // Hands the queued bytes to the decoder that runs, to their end.
  void feedStarted();
  // Lets the session's decoder go, to the owner's next picture when `reusable`, else to be ended.
  // Once.
  void giveBack(bool reusable);
  // Keeps the first failure, ends the decoder and its thread's waits; the failure kept.
  std::string fail(std::string reason);
  void endProcess();
  void wakeFeeder(int fd);
  // The reason the bytes or the answer failed: the decoder's own words when it sent a failure, how
  // it ended when it died.
  std::string failureReason(const std::string& fallback);

  std::string format_;
  std::uint64_t maxPixels_ = 0;
  std::uint64_t maxBytes_ = 0;
  ImageBox box_ = kWholePicture;
  int wake_ = -1;    // an eventfd that ends the feeder's waits: it stops, or the picture failed
  int queued_ = -1;  // an eventfd that tells the feeder of more bytes, or of their end

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;  // queued for the decoder, at most maxBytes_ in all
  std::uint64_t accepted_ = 0;
  std::uint64_t waiting_ = 0;  // queued and neither taken nor dropped (pieces_ and the one being sent)
  BytesTaken taken_;
  Clock::duration waited_{};  // the feeder's: how long the bytes have waited for the decoder so far
  bool ended_ = false;        // finish() was called: the input ends once the queue is sent
  bool inputClosed_ = false;  // every byte was sent and the input closed
  bool stopping_ = false;
  bool counted_ = false;  // the picture was counted as decoding (takeSpare)
  std::string failure_;
  bool finished_ = false;
  // Set by the feeder under both locks once the decoder runs, then fixed until the destructor.
  std::shared_ptr<DecoderProcess> process_;
  std::shared_ptr<PictureSession::State> session_;
  bool borrowed_ = false;  // process_ and its descriptors are the session's: framed, given back
  int slot_ = -1;          // which of the session's decoders
  bool answered_ = false;  // finish() read a whole answer
  bool givenBack_ = false;
  int input_ = -1;                             // the app's end of the decoder's descriptor 0
  int output_ = -1;                            // the app's end of its descriptor 1
  std::shared_ptr<const PixelBuffer> pixels_;  // its pixel buffer, if it has one
  std::mutex processMutex_;                    // kill() and endedHow() come from the feeder and the caller
  // Held by whichever thread sends to the decoder's input: the feeder, or write() (never waiting).
  std::mutex sendMutex_;
  // The rest of a frame the input took in part on the caller's thread: its header's, its bytes'.
  std::string unsentHeader_;
  std::string unsentBytes_;
  bool endSent_ = false;  // finish() sent the picture's end, or the part of it in unsentHeader_
  std::thread feeder_;
};

}  // namespace brimvale::mediadecoder
