#include "ads/native/DVANativeAdImage.h"

#include <cstdio>

#include "ads/core/DVACachedFile.h"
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

}  // namespace

std::shared_ptr<DVANativeAdImage> DVANativeAdImage::initWithDictionary(const foundation::Dictionary& dictionary) {
  const auto* url = dva_objectForKeyIfIsKindOf<std::string>(dictionary, "url");
  if (!url || !foundation::Url::parse(*url)) return nullptr;
  auto image = std::shared_ptr<DVANativeAdImage>(new DVANativeAdImage());
  image->imageURL_ = *url;
  image->required_ = true;
  if (const auto* require = dva_objectForKeyIfIsKindOf<bool>(dictionary, "require")) image->required_ = *require;
  if (const auto* scale = dva_objectForKeyIfIsKindOf<double>(dictionary, "scale")) {
    image->scale_ = *scale;
  } else if (const auto* whole = dva_objectForKeyIfIsKindOf<std::int64_t>(dictionary, "scale")) {
    image->scale_ = static_cast<double>(*whole);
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

void DVANativeAdImage::loadImageWithCompletionHandler(Completion completion) {
  if (image_) {
    answerOnMain(completion, std::nullopt);
    return;
  }
  if (!imageURL_ || !isWebURL(*imageURL_)) {
    answerOnMain(completion, dva_errorWithCode(2, "Couldn't create URL request for " + imageURL_.value_or("(null)") + "."));
    return;
  }
  network::HttpRequest request;
  request.url = *imageURL_;
  request.timeout = std::chrono::milliseconds(static_cast<long>(kDVANativeAdImageTimeoutSeconds * 1000));
  request.maxBodyBytes = kDVANativeAdImageMaxBytes;
  request.allowRedirect = [](const std::string& url) { return isWebURL(url); };
  // The image stays alive for its load: the ad that asked waits for the answer.
  auto self = shared_from_this();
  network::HttpClient::shared().start(std::move(request), [self, completion](network::HttpResponse response) {
    if (response.error) {
      if (completion) {
        completion(dva_errorWithDomain(kDVANetworkErrorDomain, static_cast<long>(response.error->code),
                                       response.error->message));
      }
      return;
    }
    if (response.status >= 200 && response.status < 300 && !response.body.empty()) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.body.data());
      if (auto bitmap = uikit::Image::imageWithData({bytes, response.body.size()}, self->scale_)) self->image_ = bitmap;
    }
    if (!completion) return;
    if (self->image_) {
      completion(std::nullopt);
    } else {
      completion(dva_errorWithCode(2, "Failed to load " + self->description() + ". Received " +
                                          std::to_string(response.body.size()) + " bytes."));
    }
  });
}

}  // namespace brimvale::ads
