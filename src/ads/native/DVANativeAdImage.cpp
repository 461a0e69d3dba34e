#include "ads/native/DVANativeAdImage.h"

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

// Image loads per ad host (the image URL's host): at most kDVANativeAdMaximumImageLoadsAtOnce of
// one host run, the others of that host wait in order. A host that answers slowly holds only its
// own turns.
struct HostGate {
  std::int64_t running = 0;
  std::deque<std::function<void()>> waiting;
};
struct LoadGates {
  std::mutex mutex;
  std::map<std::string, HostGate> hosts;
};
LoadGates& gates() {
  static auto* g = new LoadGates;
  return *g;
}
std::string hostOf(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  std::string host = parsed ? parsed->host : "";
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}
void enterGate(const std::string& host, std::function<void()> start) {
  auto& g = gates();
  {
    std::lock_guard lock(g.mutex);
    HostGate& gate = g.hosts[host];
    if (gate.running >= kDVANativeAdMaximumImageLoadsAtOnce) {
      gate.waiting.push_back(std::move(start));
      start = nullptr;
    } else {
      ++gate.running;
    }
  }
  if (start) {
    start();
    return;
  }
  DVALogBoundOnce("native image loads/waiting", "More than " + std::to_string(kDVANativeAdMaximumImageLoadsAtOnce) +
                                                    " native images of one host are loading at once; the others wait their turn.");
}
void leaveGate(const std::string& host) {
  auto& g = gates();
  std::lock_guard lock(g.mutex);
  auto found = g.hosts.find(host);
  if (found == g.hosts.end()) return;
  HostGate& gate = found->second;
  if (!gate.waiting.empty()) {
    dispatch::main().async(std::move(gate.waiting.front()));
    gate.waiting.pop_front();
    return;
  }
  if (--gate.running == 0) g.hosts.erase(found);
}

// One load's body on its way to the decoder: touched by the network thread while the body
// arrives (the decoder's own thread starts it and hands it the bytes, so the network thread never
// waits on it), then by the block that reads the decoder's answer on the global queue.
struct PictureStream {
  std::string head;  // the first bytes, until they tell the format
  std::unique_ptr<mediadecoder::ImageDecoder> decoder;
  std::string refusal;  // why the body was refused on its way
  std::size_t received = 0;

  PictureStream() = default;
  PictureStream(const PictureStream&) = delete;
  PictureStream& operator=(const PictureStream&) = delete;
  // A decoder still here (a load dropped on the network thread) is ended on the global queue:
  // ending it waits for its thread.
  ~PictureStream() {
    if (decoder) dispatch::global().async([ending = std::shared_ptr(std::move(decoder))] {});
  }
};

// Enough bytes to tell every allowed format.
constexpr std::size_t kFormatBytes = 12;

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
  const std::string host = hostOf(*imageURL_);
  enterGate(host, [weak = weak_from_this(), owner = std::move(owner), owned, host, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self || (owned && owner.expired())) {
      // Nobody waits for this image any more: its turn goes to the next load.
      leaveGate(host);
      return;
    }
    // A decoder's turn too (they are bounded for the whole app), held for the whole load.
    mediadecoder::waitForTurn(mediadecoder::DecoderKind::Image,
                              [self, host, completion](std::shared_ptr<mediadecoder::DecoderTurn> turn) {
                                self->startLoad(host, std::move(turn), completion);
                              });
  });
}

void DVANativeAdImage::startLoad(const std::string& host, std::shared_ptr<mediadecoder::DecoderTurn> turn,
                                 Completion completion) {
  network::HttpRequest request;
  request.url = *imageURL_;
  request.timeout = std::chrono::milliseconds(static_cast<long>(kDVANativeAdImageTimeoutSeconds * 1000));
  request.maxBodyBytes = kDVANativeAdImageMaxBytes;
  request.allowRedirect = [](const std::string& url) { return isWebURL(url); };
  request.guest = true;  // an ad host chose the URL: its lookups and connections are a guest's
  // The body goes to a decoder process as it arrives: the app never holds it whole, and never
  // decodes it itself.
  auto stream = std::make_shared<PictureStream>();
  request.bodySink = [stream](const network::HttpResponse& reply, std::string_view piece) {
    stream->received += piece.size();
    if (reply.status < 200 || reply.status >= 300) return true;  // not an image: counted, dropped
    if (!stream->decoder) {
      if (stream->head.size() + piece.size() < kFormatBytes) {
        stream->head.append(piece);
        return true;
      }
      const std::string first = stream->head + std::string(piece.substr(0, kFormatBytes - stream->head.size()));
      const auto format = uikit::allowedImageFormat({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
      if (!format) {
        stream->refusal = uikit::kNotAnAllowedImageFormat;
        return false;
      }
      stream->decoder = mediadecoder::ImageDecoder::begin(*format, kDVANativeAdImageMaxPixels, kDVANativeAdImageMaxBytes,
                                                          &stream->refusal);
      if (!stream->decoder) return false;
      if (!stream->head.empty() && !stream->decoder->write(stream->head, &stream->refusal)) return false;
      stream->head.clear();
    }
    return stream->decoder->write(piece, &stream->refusal);
  };
  // The image stays alive for its load: the ad that asked waits for the answer.
  auto self = shared_from_this();
  network::HttpClient::shared().start(
      std::move(request), [self, host, turn, stream, completion](network::HttpResponse response) {
        // Reading the decoder's answer may take a while: never on the network thread nor the main
        // one.
        dispatch::global().async([self, host, turn, stream, completion, response = std::move(response)]() mutable {
          auto finish = [&](std::optional<DVAError> error, std::shared_ptr<uikit::Image> bitmap) {
            // The ad hears first; the decoder is then ended and reaped here, and only then is its
            // turn given back.
            dispatch::main().async([self, host, completion, error = std::move(error), bitmap = std::move(bitmap)] {
              leaveGate(host);
              if (bitmap) self->image_ = bitmap;
              if (completion) completion(error);
            });
            stream->decoder.reset();
            dispatch::main().async([turn = std::move(turn)]() mutable { turn.reset(); });
          };
          auto refused = [&](const std::string& why) {
            // The publisher sees why an image the ad host sent was not shown.
            DVALogger::sharedInstance().logPublicMessage("Refused the native ad image " + *self->imageURL_ + ": " + why + ".");
          };
          const auto failed = [&] {
            return dva_errorWithCode(2, "Failed to load " + self->description() + ". Received " +
                                            std::to_string(stream->received) + " bytes.");
          };
          if (!stream->refusal.empty()) {
            refused(stream->refusal);
            return finish(failed(), nullptr);
          }
          if (response.error) {
            return finish(dva_errorWithDomain(kDVANetworkErrorDomain, static_cast<long>(response.error->code),
                                              response.error->message),
                          nullptr);
          }
          if (response.status < 200 || response.status >= 300 || stream->received == 0) return finish(failed(), nullptr);
          if (!stream->decoder) {
            // The whole body was shorter than the bytes that tell a format.
            refused(uikit::kNotAnAllowedImageFormat);
            return finish(failed(), nullptr);
          }
          std::string why;
          auto decoded = stream->decoder->finish(&why);
          std::shared_ptr<uikit::Image> bitmap;
          if (decoded) {
            bitmap = uikit::Image::imageWithPixels(std::move(decoded->pixels), decoded->width, decoded->height,
                                                   decoded->stride, self->scale_);
            if (!bitmap) why = "its pixels could not be kept";
          }
          if (!bitmap) {
            refused(why);
            return finish(failed(), nullptr);
          }
          finish(std::nullopt, std::move(bitmap));
        });
      });
}

}  // namespace brimvale::ads
