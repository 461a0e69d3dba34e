/*
 * Takes one picture from a creative's request to the photo album, with the user's consent in
 * between. The alert's answer arrives as a button index, and only the saving button starts the
 * download. The received bytes pass a chain of checks on a background queue, where the first
 * failure leaves its text in one string. That string and the bytes then move to the main queue,
 * which writes the album and tells the delegate. The picture holds its delegate and alert weakly,
 * and holds itself strongly only during a download.
 */
#include "ads/render/DVAMRAIDPicture.h"

#include "dispatch/Dispatch.h"
#include "foundation/Url.h"
#include "network/HttpClient.h"
#include "photos/PhotoAlbum.h"
#include "uikit/Image.h"

namespace brimvale::ads {

std::shared_ptr<DVAMRAIDPicture> DVAMRAIDPicture::initWithURL(std::optional<std::string> url) {
  // The private constructor rules out make_shared; the object must still be owned by a shared_ptr,
  // because weak_from_this and shared_from_this are used below.
  return std::shared_ptr<DVAMRAIDPicture>(new DVAMRAIDPicture(std::move(url)));
}

void DVAMRAIDPicture::storeInPhotoAlbum(const AlertPresenter& present) {
  auto alert = uikit::AlertController::alertControllerWithTitle(
      "Permission", "The ad is requesting to save an image in your photo album.");
  std::weak_ptr<DVAMRAIDPicture> weak = weak_from_this();
  // Makes one handler per button index. The weak reference means an open alert does not keep the
  // picture alive: once its owner drops it, a tap does nothing.
  auto answer = [weak](std::size_t index) {
    return [weak, index](const uikit::AlertAction&) {
      if (auto self = weak.lock()) self->alertViewClickedButtonAtIndex(index);
    };
  };
  alert->addAction({"Cancel", uikit::AlertActionStyle::Cancel, answer(0)});
  alert->addAction({"Save", uikit::AlertActionStyle::Default, answer(1)});
  alert_ = alert;
  if (present)
    present(alert);
  else
    alert->present(nullptr);
}

bool DVAMRAIDPicture::isAskingUser() const {
  auto alert = alert_.lock();
  return alert && alert->isPresented();
}

void DVAMRAIDPicture::alertViewClickedButtonAtIndex(std::size_t index) {
  // Index 1 is "Save", as numbered in storeInPhotoAlbum; any other index counts as a cancel.
  if (index == 1) return downloadImageWithURL(pictureURL_);
  if (auto d = delegate()) d->MRAIDPictureWasCancelled(*this);
}

std::optional<std::string> DVAMRAIDPicture::sizeRefusal(int width, int height) {
  if (width <= 0 || height <= 0) return "The image has no size.";
  // 4096 x 4096 is exactly the limit of 16777216 pixels and passes, as does 16384 x 1024; 16384 x
  // 1025 has legal sides but too many pixels.
  if (width > kMaxPictureSide || height > kMaxPictureSide ||
      static_cast<std::int64_t>(width) * height > kMaxPicturePixels) {
    return "The image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
           std::to_string(kMaxPicturePixels) + " pixels are accepted.";
  }
  return std::nullopt;
}

void DVAMRAIDPicture::fail(const std::optional<std::string>& url, const std::string& message) {
  if (auto d = delegate()) d->MRAIDPictureFailedToStorePictureWithURLMessage(*this, url, message);
}

void DVAMRAIDPicture::downloadImageWithURL(const std::optional<std::string>& url) {
  if (downloadStarted_) return;
  if (!url) return fail(std::nullopt, "No image URL to store.");
  // Only web images: a creative never gets a local file read and saved.
  auto parsed = foundation::Url::parse(*url);
  if (!parsed || !parsed->isHttp() || parsed->host.empty()) {
    return fail(url, "Couldn't create URL request for " + *url);
  }
  network::HttpRequest request;
  request.url = *url;
  request.timeout = kDownloadTimeout;
  request.maxBodyBytes = kMaxPictureBytes;
  request.guest = true;  // the creative chose the URL: its lookup and connection are a guest's
  request.allowRedirect = [](const std::string& to) {
    auto p = foundation::Url::parse(to);
    return p && p->isHttp();
  };
  // Set only after the URL checks, so a refused URL does not use up the picture's single download.
  downloadStarted_ = true;
  // A strong reference on purpose: the picture must outlive its owner's interest until the result
  // has been reported.
  auto self = shared_from_this();
  // The answer is looked at off the main thread: reading and decoding a picture of up to the byte
  // bound takes a while, and the window must not stall meanwhile.
  network::HttpClient::shared().start(
      std::move(request),
      [self, url = *url](network::HttpResponse response) {
        // Stays empty as long as nothing is wrong; the later steps test it to decide whether to go
        // on.
        std::string why;
        if (!response.ok())
          why = response.error->message;
        else if (response.status < 200 || response.status > 299)
          why = "The server answered " + std::to_string(response.status) + ".";
        else if (response.body.empty())
          why = "The image is empty.";
        // Runs from cheap to costly: format, header, canvas, largest frame, the total of kept
        // frames, and only then a decode. Ten kept frames of 2048 x 2048 each pass alone but
        // together make 41943040 pixels and are refused.
        if (why.empty()) {
          // The size comes from the header, before anything of that size is allocated.
          auto header = photos::readImageHeader(response.body);
          std::string extension;
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.body.data());
          if (!uikit::allowedImageFormat({bytes, response.body.size()}))
            why = "The image is not a PNG, JPEG, GIF or WebP image.";
          else if (!header)
            why = "The data is not an image.";
          else if (auto refusal = sizeRefusal(header->width, header->height))
            why = *refusal;
          else if (auto frame = sizeRefusal(header->largestWidth, header->largestHeight))
            why = *frame;  // a frame beyond the canvas is decoded whole too
          else if (header->keptPixels() > static_cast<std::uint64_t>(kMaxPicturePixels))
            // Each frame fits, but the decoder keeps them all.
            why = "The image is " + std::to_string(header->keptFrames) + " frames of " + std::to_string(header->width) + " x " +
                  std::to_string(header->height) + " pixels; at most " + std::to_string(kMaxPicturePixels) +
                  " pixels are accepted.";
          else if (std::string decoded; !photos::isDecodableImage(response.body, static_cast<std::uint64_t>(kMaxPicturePixels),
                                                                  extension, &decoded))
            why = "The data is not an image (" + decoded + ").";
        }
        // The bytes are moved, which spares a copy of up to 20 MiB. The lambda is mutable because
        // saveImage writes its failure reason into the captured string.
        dispatch::main().async([self, url, why, body = std::move(response.body)]() mutable {
          if (!why.empty()) return self->fail(url, "Failed to load " + url + ". " + why);
          // A URL ending in "/pics/cat.v2.png?w=10" gives "cat.v2.png?w=10", then "cat.v2.png",
          // then "cat.v2". A name without a dot is kept whole, and a URL ending in a slash passes
          // on an empty name.
          auto name = url.substr(url.find_last_of('/') + 1);
          name = name.substr(0, name.find_first_of("?#"));
          name = name.substr(0, name.find_last_of('.'));
          if (!photos::PhotoAlbum::shared().saveImage(body, name, why)) {
            return self->fail(url, "Failed to load " + url + ". " + why);
          }
          if (auto d = self->delegate()) d->MRAIDPictureDidStorePictureWithURL(*self, url);
        });
      },
      dispatch::global());
}

}  // namespace brimvale::ads
