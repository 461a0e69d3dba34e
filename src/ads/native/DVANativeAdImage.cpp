#include "ads/native/DVANativeAdImage.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "ads/core/DVACachedFile.h"
#include "ads/core/DVALog.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "dispatch/Dispatch.h"
#include "foundation/Url.h"
#include "mediadecoder/ImageDecoder.h"
#include "network/HttpClient.h"
#include "uikit/Device.h"

namespace brimvale::ads {

namespace {

// Only web addresses: an image URL comes from the ad response, and a file or other scheme must
// never be read on its behalf.
bool isWebURL(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

void answerOnMain(const DVANativeAdImage::Completion& completion, std::optional<DVAError> error) {
  if (!completion) return;
  dispatch::main().async([completion, error = std::move(error)] { completion(error); });
}

struct Load;

// What the app holds of ads' pictures, per ad and for all ads: decoded bitmaps and bytes waiting
// for a decoder. One lock guards every count, the loads' turns with them; none is held long.
struct AdPictures {
  std::uint64_t limit = 0;  // bytesPerAd() when the ad's first load began
  std::uint64_t bytes = 0;
  // Its loads under way, and the decoders' turns they hold or have asked for; the rest wait.
  struct Share {
    std::int64_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  Share loads;
  Share turns;
  // Its loads under way, ended at once when it goes (cancelLoadsOf).
  std::vector<std::weak_ptr<Load>> underWay;
  // The decoder its pictures share, in turn, while any of its loads lives (not its bitmaps).
  std::weak_ptr<mediadecoder::PictureSession> session;
};
struct Pictures {
  std::mutex mutex;
  std::uint64_t bytes = 0;
  // The ads that have pictures loading or kept; a load without an ad counts under `unowned`.
  std::map<std::weak_ptr<const void>, std::weak_ptr<AdPictures>, std::owner_less<>> ads;
  std::shared_ptr<AdPictures> unowned = std::make_shared<AdPictures>();
};
Pictures& pictures() {
  static auto* p = new Pictures;
  return *p;
}

// The count of `owner`'s pictures (made when it has none). Main thread.
std::shared_ptr<AdPictures> adPicturesOf(const std::weak_ptr<const void>& owner) {
  auto& all = pictures();
  const std::uint64_t limit = DVANativeAdImage::bytesPerAd();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.ads, [](const auto& entry) { return entry.first.expired() || entry.second.expired(); });
  if (owner.expired()) {
    if (all.unowned->limit == 0) all.unowned->limit = limit;
    return all.unowned;
  }
  auto& kept = all.ads[owner];
  auto ad = kept.lock();
  if (!ad) {
    ad = std::make_shared<AdPictures>();
    ad->limit = limit;
    kept = ad;
  }
  return ad;
}

// The decoder `ad`'s pictures share, made when none of its loads holds one. Main thread.
std::shared_ptr<mediadecoder::PictureSession> sessionOf(const std::shared_ptr<AdPictures>& ad) {
  std::lock_guard lock(pictures().mutex);
  auto session = ad->session.lock();
  if (!session) {
    session = std::make_shared<mediadecoder::PictureSession>();
    ad->session = session;
  }
  return session;
}

// The key a bitmap holds its charge under, made as the program starts. Pictures are answered on
// several threads at once, and a key name's first use adds it to GLib's table under a lock of
// GLib's own that ThreadSanitizer cannot see: two first uses at once read to it as a race.
const GQuark kPictureChargeKey = g_quark_from_static_string("brimvale-ad-picture-bytes");

// Bytes held for one picture against its ad's total and all ads', given back when it goes (the
// bitmap's pixel storage holds the charge for its pixels). Any thread.
class PictureCharge {
public:
  explicit PictureCharge(std::shared_ptr<AdPictures> ad) : ad_(std::move(ad)) {}
  ~PictureCharge() { resize(0, nullptr); }
  PictureCharge(const PictureCharge&) = delete;
  PictureCharge& operator=(const PictureCharge&) = delete;

  // Holds `bytes` from now on: false, holding what it held, with the reason in `why`, when that
  // would pass a total.
  bool resize(std::uint64_t bytes, std::string* why) {
    auto& all = pictures();
    std::lock_guard lock(all.mutex);
    if (bytes > bytes_) {
      const std::uint64_t more = bytes - bytes_;
      if (ad_->bytes + more > ad_->limit) {
        if (why) *why = "its ad's pictures would take more than the " + mebibytes(ad_->limit) + " they may hold together";
        return false;
      }
      if (all.bytes + more > kDVANativeAdImageBytesInAll) {
        if (why) *why = "the ads' pictures would take more than the " + mebibytes(kDVANativeAdImageBytesInAll) + " they may hold together";
        return false;
      }
      ad_->bytes += more;
      all.bytes += more;
    } else {
      ad_->bytes -= bytes_ - bytes;
      all.bytes -= bytes_ - bytes;
    }
    bytes_ = bytes;
    return true;
  }

private:
  static std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
  }
  std::shared_ptr<AdPictures> ad_;
  std::uint64_t bytes_ = 0;  // guarded by pictures().mutex
};

// A load's bytes on their way to its decoder that the decoder has not taken yet (held until its
// turn, or queued for it): charged against the totals, and the transfer held back (its valve)
// while kDVANativeAdImageWaitingBytes or more wait, until the decoder has taken half of them. Any
// thread.
class WaitingBytes {
public:
  explicit WaitingBytes(std::shared_ptr<AdPictures> ad) : charge_(std::move(ad)) {}
  WaitingBytes(const WaitingBytes&) = delete;
  WaitingBytes& operator=(const WaitingBytes&) = delete;

  const std::shared_ptr<network::HttpBodyValve>& valve() const { return valve_; }

  // `bytes` more arrived: false, counting none of them, with the reason in `why`, when a total has
  // no room for them.
  bool arrived(std::uint64_t bytes, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!charge_.resize(bytes_ + bytes, why)) return false;
    bytes_ += bytes;
    if (bytes_ >= kDVANativeAdImageWaitingBytes) valve_->hold();
    return true;
  }
  // The decoder took `bytes` of them, or they were dropped.
  void taken(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ -= std::min(bytes, bytes_);
    charge_.resize(bytes_, nullptr);
    if (bytes_ <= kDVANativeAdImageWaitingBytes / 2 && valve_->held()) valve_->release();
  }
  // None waits any more (the load failed or was answered): the charge goes at once, and a transfer
  // still held goes on to meet its end.
  void drop() { taken(UINT64_MAX); }

private:
  std::mutex mutex_;
  PictureCharge charge_;
  std::uint64_t bytes_ = 0;
  const std::shared_ptr<network::HttpBodyValve> valve_ = std::make_shared<network::HttpBodyValve>();
};

// Whether `start` may run now, as fewer than `limit` of `share` run; else it waits there, in order.
// Under pictures()'s lock.
bool admitted(AdPictures::Share& share, std::int64_t limit, std::function<void()>& start) {
  if (share.running < limit) {
    ++share.running;
    return true;
  }
  share.waiting.push_back(std::move(start));
  return false;
}
// One of `share` ended: the first that waits runs in its place, on the main queue, or `here` (on
// this thread, which holds no lock).
void release(AdPictures::Share& share, bool here = false) {
  std::function<void()> next;
  {
    std::lock_guard lock(pictures().mutex);
    if (share.waiting.empty()) {
      --share.running;
      return;
    }
    next = std::move(share.waiting.front());
    share.waiting.pop_front();
  }
  if (here) {
    next();
    return;
  }
  dispatch::main().async(std::move(next));
}

// Runs `start` now when fewer than kDVANativeAdMaximumImageLoadsAtOnce of the ad's loads are under
// way, else on the main queue once one of them ends, in order. Main thread.
void enterShare(const std::shared_ptr<AdPictures>& ad, std::function<void()> start) {
  bool now;
  {
    std::lock_guard lock(pictures().mutex);
    now = admitted(ad->loads, kDVANativeAdMaximumImageLoadsAtOnce, start);
  }
  if (now) {
    start();
    return;
  }
  DVALogBoundOnce("native image loads/waiting", "More than " + std::to_string(kDVANativeAdMaximumImageLoadsAtOnce) +
                                                    " native images of one ad are loading at once; the others wait their turn.");
}
void leaveShare(const std::shared_ptr<AdPictures>& ad) { release(ad->loads); }

// Asks for a decoder's turn for one of `ad`'s loads (`given` has it) while fewer than the ad's
// decoders hold or ask for one, else once one of those is done with its turn, in order. The turn
// given holds the ad's share until it is let go; the load that waits for it is then given a turn on
// the thread that let it go. Any thread.
void askForTurn(const std::shared_ptr<AdPictures>& ad, std::function<void(std::shared_ptr<mediadecoder::DecoderTurn>)> given) {
  std::function<void()> ask = [ad, given = std::move(given)] {
    mediadecoder::waitForTurn(mediadecoder::DecoderKind::Image, [ad, given](std::shared_ptr<mediadecoder::DecoderTurn> turn) {
      mediadecoder::DecoderTurn* held = turn.get();
      given(std::shared_ptr<mediadecoder::DecoderTurn>(held, [turn = std::move(turn), ad](mediadecoder::DecoderTurn*) mutable {
        turn.reset();  // the app's turn first, then the ad's share
        release(ad->turns, true);
      }));
    });
  };
  bool now;
  {
    std::lock_guard lock(pictures().mutex);
    now = admitted(ad->turns, mediadecoder::kDecodersPerSession, ask);
  }
  if (now) ask();
}

// Enough bytes to tell every allowed format.
constexpr std::size_t kFormatBytes = 12;

// DVANativeAdImage::setTimeoutForTests's; zero: kDVANativeAdImageTimeoutSeconds.
std::atomic<std::int64_t> timeoutForTestsMs{0};
// DVANativeAdImage::setTurnWaitForTests's; zero: kDVANativeAdImageTurnWaitSeconds.
std::atomic<std::int64_t> turnWaitForTestsMs{0};

// Gives a decoder's turn back on the main queue, for a caller that holds a lock or may be anywhere:
// the ad's next load may be given the turn where it is let go.
void giveBack(std::shared_ptr<mediadecoder::DecoderTurn> turn) {
  if (turn) dispatch::main().async([turn = std::move(turn)]() mutable { turn.reset(); });
}

}  // namespace

std::shared_ptr<DVANativeAdImage> DVANativeAdImage::initWithDictionary(const foundation::Dictionary& dictionary) {
  const auto* url = dva_objectForKeyIfIsKindOf<std::string>(dictionary, "url");
  if (!url || !foundation::Url::parse(*url)) return nullptr;
  auto image = std::shared_ptr<DVANativeAdImage>(new DVANativeAdImage());
  image->imageURL_ = *url;
  image->required_ = true;
  if (const auto* require = dva_objectForKeyIfIsKindOf<bool>(dictionary, "require")) image->required_ = *require;
  if (const auto* scale = dva_objectForKeyIfIsKindOf<double>(dictionary, "scale")) {
    image->scale_ = DVABoundedNumber("a native image's scale", *scale, kDVANativeAdImageScaleLimits, 1, "");
  } else if (const auto* whole = dva_objectForKeyIfIsKindOf<std::int64_t>(dictionary, "scale")) {
    image->scale_ =
        DVABoundedNumber("a native image's scale", static_cast<double>(*whole), kDVANativeAdImageScaleLimits, 1, "");
  }
  return image;
}

std::shared_ptr<DVANativeAdImage> DVANativeAdImage::initWithImage(std::shared_ptr<uikit::Image> bitmap) {
  auto image = std::shared_ptr<DVANativeAdImage>(new DVANativeAdImage());
  if (bitmap) image->scale_ = bitmap->scale();
  image->image_ = std::move(bitmap);
  return image;
}

std::shared_ptr<DVANativeAdImage> DVANativeAdImage::initWithURLScale(const std::string& url, double scale) {
  auto image = std::shared_ptr<DVANativeAdImage>(new DVANativeAdImage());
  image->imageURL_ = url;
  image->scale_ = scale;
  return image;
}

std::optional<std::vector<std::shared_ptr<DVANativeAdImage>>> DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(
    const foundation::Array& configurations, const DVANativeAdImageAdLoaderOptions* options) {
  const bool several = options && options->shouldRequestMultipleImages();
  std::vector<std::shared_ptr<DVANativeAdImage>> images;
  for (const auto& element : configurations) {
    if (!DVAHasRoom("images of a native ad", images.size(), kDVANativeAdMaximumImagesPerAd)) break;
    const auto* dictionary = element.get<foundation::Dictionary>();
    if (auto image = dictionary ? initWithDictionary(*dictionary) : nullptr) images.push_back(std::move(image));
    if (!several) break;
  }
  if (images.empty()) return std::nullopt;
  return images;
}

std::string DVANativeAdImage::description() const {
  char head[96];
  std::snprintf(head, sizeof head, "<DVANativeAdImage: %p scale: %f URL: ", static_cast<const void*>(this), scale_);
  return head + imageURL_.value_or("(null)") + ">";
}

namespace {

// The largest monitor's size in device pixels; 1920 x 1080 without a display.
mediadecoder::ImageBox screenPixels() {
  mediadecoder::ImageBox largest{1920, 1080};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return largest;
  std::int64_t most = 0;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const int width = std::max(1, area.width * scale), height = std::max(1, area.height * scale);
    if (std::int64_t{width} * height > most) {
      most = std::int64_t{width} * height;
      largest = {width, height};
    }
  }
  return largest;
}

// One load: its ad's count, its box and its answer; then its body on the way to a decoder, touched
// by the network thread as the body arrives, by whichever thread hands it its decoder's turn (the
// network thread, or the main one when it waited) and by the block on the global queue that reads
// the decoder's answer.
struct Load {
  std::shared_ptr<AdPictures> ad;
  // The ad's shared decoder; none for a load without an ad, which shares with nobody.
  std::shared_ptr<mediadecoder::PictureSession> session;
  mediadecoder::ImageBox box;
  DVANativeAdImage::Completion completion;

  // The bytes its decoder has not taken yet, counted; the decoder tells it what it takes.
  std::shared_ptr<WaitingBytes> waiting;

  std::mutex mutex;
  std::string head;    // the first bytes, until they tell the format
  std::string format;  // known: a decoder's turn was asked for
  // Bytes that came before the decoder's turn (counted in `waiting`), handed to it with the turn.
  std::string held;
  std::shared_ptr<mediadecoder::DecoderTurn> turn;
  std::unique_ptr<mediadecoder::ImageDecoder> decoder;
  std::string refusal;  // why the body was refused on its way
  std::size_t received = 0;
  bool over = false;             // answered: a turn given now goes back at once
  std::function<void()> onTurn;  // the answer, once every byte is here, waiting for the turn
  network::HttpTask task;        // its transfer, once started
  bool gone = false;             // its owner went: it ends with no line and no answer

  // A decoder still here (a load dropped on the network thread) is ended on the global queue:
  // ending it waits for its thread.
  ~Load() {
    if (decoder) dispatch::global().async([ending = std::shared_ptr(std::move(decoder))] {});
    giveBack(std::move(turn));
    // The ad's last load ends its decoder there too: that waits for the thread that started it.
    if (session) dispatch::global().async([ending = std::move(session)] {});
  }

  // Hands `piece` to the decoder, or holds it until the decoder's turn, counted until the decoder
  // takes it; false with `refusal` set, and every byte that waited dropped, when it may not be.
  // Under the lock.
  bool take(std::string_view piece) {
    if (piece.empty()) return true;
    if (waiting->arrived(piece.size(), &refusal) && (!decoder || decoder->write(piece, &refusal))) {
      if (!decoder) held.append(piece);
      return true;
    }
    dropWaiting();
    return false;
  }

  // The bytes waiting for the decoder go, with their charge. Under the lock.
  void dropWaiting() {
    std::string().swap(held);
    waiting->drop();
  }

  // Its owner went: it ends now, whatever turn it waits for. Any thread.
  void ownerWent() {
    std::unique_lock lock(mutex);
    gone = true;
    completion = nullptr;
    endNow("its ad is gone", lock);
  }
  // It asked for a decoder's turn `waited` ago: unless the turn came, it fails now. Any thread.
  void turnWaitPassed(std::chrono::milliseconds waited) {
    std::unique_lock lock(mutex);
    if (turn) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", static_cast<double>(waited.count()) / 1000);
    endNow("it waited " + std::string(seconds) + " for a decoder", lock);
  }
  // Refused for `why` unless it was already: its transfer ends at once, giving its connection back,
  // or, when every byte is here waiting for the turn, it is answered now. Under the lock, which it
  // lets go.
  void endNow(const std::string& why, std::unique_lock<std::mutex>& lock) {
    if (over) return;
    if (refusal.empty()) refusal = why;
    std::function<void()> answer = std::move(onTurn);
    onTurn = nullptr;
    const network::HttpTask transfer = task;
    lock.unlock();
    if (answer) {
      dispatch::global().async(std::move(answer));
    } else {
      transfer.cancel();
    }
  }

  // The decoder's turn: the decoder starts and gets what was held. Any thread.
  void turnGiven(std::shared_ptr<mediadecoder::DecoderTurn> given) {
    std::function<void()> answer;
    waiting->valve()->stopTimeOutWhileHeld(false);
    {
      std::lock_guard lock(mutex);
      if (over) {
        giveBack(std::move(given));
        return;
      }
      turn = std::move(given);
      if (refusal.empty()) {
        // The decoder tells what it takes of the queue as it goes.
        decoder = mediadecoder::ImageDecoder::begin(
            format, kDVANativeAdImageMaxPixels, kDVANativeAdImageMaxBytes, &refusal, box, session,
            [waiting = waiting](std::uint64_t bytes) { waiting->taken(bytes); });
      }
      // What was held is queued for it, still counted; without a decoder it goes.
      if (!decoder || (!held.empty() && !decoder->write(held, &refusal))) dropWaiting();
      std::string().swap(held);
      answer = std::move(onTurn);
      onTurn = nullptr;
    }
    if (answer) dispatch::global().async(std::move(answer));
  }
};

// The answer to a load whose body is all in, once the decoder (when it holds a picture) has it: read
// and handed to the ad. On the global queue.
void answer(const std::shared_ptr<DVANativeAdImage>& self, Load& load, const network::HttpResponse& response) {
  auto finish = [&](std::optional<DVAError> error, std::shared_ptr<uikit::Image> bitmap) {
    std::unique_ptr<mediadecoder::ImageDecoder> decoder;
    std::shared_ptr<mediadecoder::DecoderTurn> turn;
    DVANativeAdImage::Completion completion;
    {
      std::lock_guard lock(load.mutex);
      load.over = true;
      decoder = std::move(load.decoder);
      turn = std::move(load.turn);
      completion = std::move(load.completion);
      // Whatever still waits for the decoder goes now, not when a turn it waited for comes.
      load.dropWaiting();
    }
    // The ad hears first; the decoder is then ended and reaped here, or given back to the ad's
    // share, and only then is its turn given back, here: the ad's next picture, when one waits,
    // goes to that decoder from this thread, and its answer is read next on the global queue,
    // without waking the main thread and another worker on the way (each wake took 0.1 ms, and 1 ms
    // now and then).
    dispatch::main().async([self, ad = load.ad, completion = std::move(completion), error = std::move(error),
                            bitmap = std::move(bitmap)] {
      leaveShare(ad);
      if (bitmap) self->setImage(bitmap);
      if (completion) completion(error);
    });
    decoder.reset();
    turn.reset();
  };
  bool gone = false;
  auto refused = [&](const std::string& why) {
    // The publisher sees why an image the ad host sent was not shown (nobody waits for one whose ad
    // is gone).
    if (!gone) DVALogger::sharedInstance().logPublicMessage("Refused the native ad image " + *self->imageURL() + ": " + why + ".");
  };
  std::string refusal, format;
  std::size_t received;
  mediadecoder::ImageDecoder* decoder;
  {
    std::lock_guard lock(load.mutex);
    gone = load.gone;
    refusal = load.refusal;
    format = load.format;
    received = load.received;
    decoder = load.decoder.get();
  }
  const auto failed = [&] {
    return dva_errorWithCode(2, "Failed to load " + self->description() + ". Received " + std::to_string(received) + " bytes.");
  };
  if (!refusal.empty()) {
    refused(refusal);
    return finish(failed(), nullptr);
  }
  if (response.error) {
    return finish(dva_errorWithDomain(kDVANetworkErrorDomain, static_cast<long>(response.error->code), response.error->message),
                  nullptr);
  }
  if (response.status < 200 || response.status >= 300 || received == 0) return finish(failed(), nullptr);
  if (format.empty() || !decoder) {
    // The whole body was shorter than the bytes that tell a format.
    refused(uikit::kNotAnAllowedImageFormat);
    return finish(failed(), nullptr);
  }
  // The pixels are counted before they are allocated, and stay counted while the bitmap's pixels
  // live (the charge goes with them, whoever holds them last).
  auto charge = std::make_unique<PictureCharge>(load.ad);
  std::string why;
  auto decoded = decoder->finish(&why, [&charge](int width, int height, int channels, std::string* reason) {
    return charge->resize(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(channels),
                          reason);
  });
  std::shared_ptr<uikit::Image> bitmap;
  if (decoded) {
    // A picture kept smaller than its own size keeps its size in points: its scale shrinks with it
    // (by its longer side, which is exact; the other is within a pixel).
    double scale = self->scale();
    if (decoded->width != decoded->originalWidth || decoded->height != decoded->originalHeight) {
      scale = decoded->originalWidth >= decoded->originalHeight
                  ? self->scale() * decoded->width / decoded->originalWidth
                  : self->scale() * decoded->height / decoded->originalHeight;
    }
    bitmap = uikit::Image::imageWithPixels(std::move(decoded->pixels), decoded->pixelBytes(), decoded->width,
                                           decoded->height, decoded->stride, decoded->channels, scale);
    if (bitmap) {
      g_object_set_qdata_full(G_OBJECT(bitmap->pixbuf()), kPictureChargeKey, charge.release(),
                              [](gpointer held) { delete static_cast<PictureCharge*>(held); });
    } else {
      why = "its pixels could not be kept";
    }
  }
  if (!bitmap) {
    refused(why);
    return finish(failed(), nullptr);
  }
  finish(std::nullopt, std::move(bitmap));
}

void startLoad(const std::shared_ptr<DVANativeAdImage>& self, std::shared_ptr<Load> load) {
  network::HttpRequest request;
  request.url = *self->imageURL();
  const std::int64_t forTests = timeoutForTestsMs;
  request.timeout = std::chrono::milliseconds(forTests ? forTests : static_cast<std::int64_t>(kDVANativeAdImageTimeoutSeconds * 1000));
  request.maxBodyBytes = kDVANativeAdImageMaxBytes;
  request.allowRedirect = [](const std::string& url) { return isWebURL(url); };
  request.guest = true;  // an ad host chose the URL: its lookups and connections are a guest's
  // Held back while its decoder has not taken what came (WaitingBytes).
  request.bodyValve = load->waiting->valve();
  // The body goes to a decoder process as it arrives: the app never holds it whole, and never
  // decodes it itself. The request goes without a decoder's turn; the turn is asked for once there
  // are bytes to decode, so a host that is slow to send them holds no decoder.
  request.bodySink = [load](const network::HttpResponse& reply, std::string_view piece) {
    {
      std::lock_guard lock(load->mutex);
      load->received += piece.size();
      if (reply.status < 200 || reply.status >= 300) return true;  // not an image: counted, dropped
      if (!load->refusal.empty()) return false;
      if (!load->format.empty()) return load->take(piece);
      if (load->head.size() + piece.size() < kFormatBytes) {
        load->head.append(piece);
        return true;
      }
      const std::string first = load->head + std::string(piece.substr(0, kFormatBytes - load->head.size()));
      const auto format = uikit::allowedImageFormat({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
      if (!format) {
        load->refusal = uikit::kNotAnAllowedImageFormat;
        return false;
      }
      load->format = *format;
      if (!load->take(load->head) || !load->take(piece)) return false;
      std::string().swap(load->head);
      // Held back for want of a turn, the transfer waits for other pictures, not for its host: that
      // wait does not count against its time-out, which runs again with the turn (turnGiven).
      load->waiting->valve()->stopTimeOutWhileHeld(true);
    }
    // That wait is bounded all the same: it holds the transfer's connection.
    const std::int64_t forTests = turnWaitForTestsMs;
    const std::chrono::milliseconds wait(forTests ? forTests : static_cast<std::int64_t>(kDVANativeAdImageTurnWaitSeconds * 1000));
    dispatch::main().after(wait, [weak = std::weak_ptr(load), wait] {
      if (auto waiting = weak.lock()) waiting->turnWaitPassed(wait);
    });
    // Given at once on this thread when a decoder is free, else later where one of the ad's turns
    // is let go, or on the main queue.
    askForTurn(load->ad, [load](std::shared_ptr<mediadecoder::DecoderTurn> turn) { load->turnGiven(std::move(turn)); });
    return true;
  };
  {
    std::lock_guard lock(pictures().mutex);
    std::erase_if(load->ad->underWay, [](const auto& under) { return under.expired(); });
    load->ad->underWay.push_back(load);
  }
  // The image stays alive for its load: the ad that asked waits for the answer.
  auto task = network::HttpClient::shared().start(std::move(request), [self, load](network::HttpResponse response) {
    // Reading the decoder's answer may take a while: never on the network thread nor the main one.
    dispatch::global().async([self, load, response = std::move(response)]() mutable {
      std::unique_lock lock(load->mutex);
      if (!response.error && load->refusal.empty() && !load->format.empty() && !load->decoder) {
        // Every byte is here and its decoder's turn is still to come.
        load->onTurn = [self, load, response = std::move(response)] { answer(self, *load, response); };
        return;
      }
      lock.unlock();
      answer(self, *load, response);
    });
  });
  std::lock_guard lock(load->mutex);
  load->task = task;
  if (load->gone) task.cancel();  // its owner went meanwhile, on another thread
}

}  // namespace

void DVANativeAdImage::loadImageWithCompletionHandler(Completion completion, std::weak_ptr<const void> owner) {
  if (image_) {
    answerOnMain(completion, std::nullopt);
    return;
  }
  if (!imageURL_ || !isWebURL(*imageURL_)) {
    answerOnMain(completion, dva_errorWithCode(2, "Couldn't create URL request for " + imageURL_.value_or("(null)") + "."));
    return;
  }
  const bool owned = !owner.expired();
  auto load = std::make_shared<Load>();
  load->ad = adPicturesOf(owner);
  load->waiting = std::make_shared<WaitingBytes>(load->ad);
  if (owned) load->session = sessionOf(load->ad);
  load->box = pictureBox(shownAsIcon_);
  load->completion = std::move(completion);
  enterShare(load->ad, [weak = weak_from_this(), owner = std::move(owner), owned, load] {
    auto self = weak.lock();
    if (!self || (owned && owner.expired())) {
      // Nobody waits for this image any more: its turn goes to the next load.
      leaveShare(load->ad);
      return;
    }
    startLoad(self, load);
  });
}

mediadecoder::ImageBox DVANativeAdImage::pictureBox(bool icon) {
  if (!icon) return screenPixels();
  const int side = static_cast<int>(std::ceil(kDVANativeAdIconBoxPoints * std::max(1.0, uikit::device::mainScreenScale())));
  return {side, side};
}

void DVANativeAdImage::cancelLoadsOf(const std::weak_ptr<const void>& owner) {
  std::vector<std::shared_ptr<Load>> loads;
  {
    auto& all = pictures();
    std::lock_guard lock(all.mutex);
    auto kept = all.ads.find(owner);
    auto ad = kept == all.ads.end() ? nullptr : kept->second.lock();
    if (!ad) return;
    for (const auto& under : ad->underWay) {
      if (auto load = under.lock()) loads.push_back(std::move(load));
    }
    ad->underWay.clear();
  }
  for (const auto& load : loads) load->ownerWent();
}

void DVANativeAdImage::setTimeoutForTests(std::chrono::milliseconds timeout) { timeoutForTestsMs = timeout.count(); }

void DVANativeAdImage::setTurnWaitForTests(std::chrono::milliseconds wait) { turnWaitForTestsMs = wait.count(); }

std::uint64_t DVANativeAdImage::bytesPerAd() {
  auto bytes = [](mediadecoder::ImageBox box) { return std::uint64_t(box.width) * std::uint64_t(box.height) * 4; };
  return kDVANativeAdImageScreensPerAd * bytes(pictureBox(false)) +
         static_cast<std::uint64_t>(kDVANativeAdMaximumImagesPerAd) * bytes(pictureBox(true));
}

}  // namespace brimvale::ads
