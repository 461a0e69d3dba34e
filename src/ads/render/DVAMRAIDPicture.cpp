#include "ads/render/DVAMRAIDPicture.h"

#include "foundation/Url.h"
#include "network/HttpClient.h"
#include "photos/PhotoAlbum.h"

namespace brimvale::ads {

std::shared_ptr<DVAMRAIDPicture> DVAMRAIDPicture::initWithURL(std::optional<std::string> url) {
  return std::shared_ptr<DVAMRAIDPicture>(new DVAMRAIDPicture(std::move(url)));
}

void DVAMRAIDPicture::storeInPhotoAlbum(const AlertPresenter& present) {
  auto alert = uikit::AlertController::alertControllerWithTitle(
      "Permission", "The ad is requesting to save an image in your photo album.");
  std::weak_ptr<DVAMRAIDPicture> weak = weak_from_this();
  auto answer = [weak](std::size_t index) {
    return [weak, index](const uikit::AlertAction&) {
      if (auto self = weak.lock()) self->alertViewClickedButtonAtIndex(index);
    };
  };
  alert->addAction({"Cancel", uikit::AlertActionStyle::Cancel, answer(0)});
  alert->addAction({"Save", uikit::AlertActionStyle::Default, answer(1)});
  if (present)
    present(alert);
  else
    alert->present(nullptr);
}

void DVAMRAIDPicture::alertViewClickedButtonAtIndex(std::size_t index) {
  if (index == 1) downloadImageWithURL(pictureURL_);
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
  request.allowRedirect = [](const std::string& to) {
    auto p = foundation::Url::parse(to);
    return p && p->isHttp();
  };
  downloadStarted_ = true;
  auto self = shared_from_this();
  network::HttpClient::shared().start(std::move(request), [self, url = *url](network::HttpResponse response) {
    std::string why;
    if (!response.ok())
      why = response.error->message;
    else if (response.status < 200 || response.status > 299)
      why = "The server answered " + std::to_string(response.status) + ".";
    else if (response.body.empty())
      why = "The image is empty.";
    std::string extension;
    if (why.empty() && !photos::isDecodableImage(response.body, extension)) why = "The data is not an image.";
    if (why.empty()) {
      auto name = url.substr(url.find_last_of('/') + 1);
      name = name.substr(0, name.find_first_of("?#"));
      name = name.substr(0, name.find_last_of('.'));
      if (!photos::PhotoAlbum::shared().saveImage(response.body, name, why)) {
        return self->fail(url, "Failed to load " + url + ". " + why);
      }
      if (auto d = self->delegate()) d->MRAIDPictureDidStorePictureWithURL(*self, url);
      return;
    }
    self->fail(url, "Failed to load " + url + ". " + why);
  });
}

}  // namespace brimvale::ads
