#pragma once
// A picture an MRAID creative asks to keep: the user confirms in an alert ("Permission"), then
// the image is downloaded (http or https only, bounded in time and size), checked to decode, and
// saved into the photo album (the XDG Pictures folder). One download per picture. Main thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "uikit/Alert.h"

namespace brimvale::ads {

class DVAMRAIDPicture;

class DVAMRAIDPictureDelegate {
public:
  virtual ~DVAMRAIDPictureDelegate() = default;
  virtual void MRAIDPictureDidStorePictureWithURL(DVAMRAIDPicture& picture, const std::string& url) = 0;
  virtual void MRAIDPictureFailedToStorePictureWithURLMessage(DVAMRAIDPicture& picture,
                                                              const std::optional<std::string>& url,
                                                              const std::string& message) = 0;
};

class DVAMRAIDPicture : public std::enable_shared_from_this<DVAMRAIDPicture> {
public:
  static constexpr std::chrono::seconds kDownloadTimeout{60};
  static constexpr std::size_t kMaxPictureBytes = 20 << 20;
  using AlertPresenter = std::function<void(const std::shared_ptr<uikit::AlertController>& alert)>;

  static std::shared_ptr<DVAMRAIDPicture> initWithURL(std::optional<std::string> url);

  const std::optional<std::string>& pictureURL() const { return pictureURL_; }
  bool downloadStarted() const { return downloadStarted_; }
  std::shared_ptr<DVAMRAIDPictureDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVAMRAIDPictureDelegate> delegate) { delegate_ = std::move(delegate); }

  // Asks the user; "Save" goes on with the download, "Cancel" ends with no callback.
  void storeInPhotoAlbum(const AlertPresenter& present);
  void alertViewClickedButtonAtIndex(std::size_t index);
  // Does nothing once a download has started.
  void downloadImageWithURL(const std::optional<std::string>& url);

private:
  explicit DVAMRAIDPicture(std::optional<std::string> url) : pictureURL_(std::move(url)) {}
  void fail(const std::optional<std::string>& url, const std::string& message);

  std::optional<std::string> pictureURL_;
  bool downloadStarted_ = false;
  std::weak_ptr<DVAMRAIDPictureDelegate> delegate_;
};

}  // namespace brimvale::ads
