#include "ads/native/DVANativeAdImage.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>

#include "ads/core/DVACachedFile.h"
#include "ads/core/DVALog.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "dispatch/Dispatch.h"
#include "foundation/Url.h"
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

// Image loads of the whole process: at most kDVANativeAdMaximumImageLoadsAtOnce run, the others
// wait in order.
struct LoadGate {
  std::mutex mutex;
  std::int64_t running = 0;
  std::deque<std::function<void()>> waiting;
};
LoadGate& gate() {
  static auto* g = new LoadGate;
  return *g;
}
void enterGate(std::function<void()> start) {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.running >= kDVANativeAdMaximumImageLoadsAtOnce) {
      g.waiting.push_back(std::move(start));
      start = nullptr;
    } else {
      ++g.running;
    }
  }
  if (start) {
    start();
    return;
  }
  DVALogBoundOnce("native image loads/waiting", "More than " + std::to_string(kDVANativeAdMaximumImageLoadsAtOnce) +
                                                    " native images are loading at once; the others wait their turn.");
}
void leaveGate() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (!g.waiting.empty()) {
    dispatch::main().async(std::move(g.waiting.front()));
    g.waiting.pop_front();
    return;
  }
  --g.running;
}

// Decoding happens on this queue, never on the main thread.
dispatch::Queue& decodeQueue() {
  static auto* queue = new dispatch::SerialQueue("com.deviri.daraz.native-image-decode");
  return *queue;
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
  enterGate([weak = weak_from_this(), owner = std::move(owner), owned, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self || (owned && owner.expired())) {
      // Nobody waits for this image any more: its turn goes to the next load.
      leaveGate();
      return;
    }
    self->startLoad(completion);
  });
}

void DVANativeAdImage::startLoad(Completion completion) {
  network::HttpRequest request;
  request.url = *imageURL_;
  request.timeout = std::chrono::milliseconds(static_cast<long>(kDVANativeAdImageTimeoutSeconds * 1000));
  request.maxBodyBytes = kDVANativeAdImageMaxBytes;
  request.allowRedirect = [](const std::string& url) { return isWebURL(url); };
  request.guest = true;  // an ad host chose the URL: its lookups and connections are a guest's
  // The image stays alive for its load: the ad that asked waits for the answer.
  auto self = shared_from_this();
  network::HttpClient::shared().start(
      std::move(request), [self, completion](network::HttpResponse response) {
        // On the decode queue: the answer goes to the main thread.
        auto finish = [self, completion](std::optional<DVAError> error, std::shared_ptr<uikit::Image> bitmap) {
          dispatch::main().async([self, completion, error = std::move(error), bitmap = std::move(bitmap)] {
            leaveGate();
            if (bitmap) self->image_ = bitmap;
            if (completion) completion(error);
          });
        };
        if (response.error) {
          finish(dva_errorWithDomain(kDVANetworkErrorDomain, static_cast<long>(response.error->code), response.error->message),
                 nullptr);
          return;
        }
        std::shared_ptr<uikit::Image> bitmap;
        if (response.status >= 200 && response.status < 300 && !response.body.empty()) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.body.data());
          std::string why;
          bitmap = uikit::Image::imageWithData({bytes, response.body.size()}, self->scale_, kDVANativeAdImageMaxPixels, &why);
          // The publisher sees why an image the ad host sent was not shown.
          if (!bitmap) DVALogger::sharedInstance().logPublicMessage("Refused the native ad image " + *self->imageURL_ + ": " + why + ".");
        }
        if (bitmap) {
          finish(std::nullopt, std::move(bitmap));
        } else {
          finish(dva_errorWithCode(2, "Failed to load " + self->description() + ". Received " +
                                          std::to_string(response.body.size()) + " bytes."),
                 nullptr);
        }
      },
      decodeQueue());
}

}  // namespace brimvale::ads
