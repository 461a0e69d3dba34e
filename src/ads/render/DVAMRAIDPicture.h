#pragma once
// A picture an MRAID creative asks to keep: the user confirms in an alert ("Permission"), then
// the image is downloaded (http or https only, bounded in time and size), its pixel size read
// from its header and bounded, checked to decode (off the main thread), and saved into the photo
// album (the XDG Pictures folder). One download per picture. Main thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // The user said "Cancel": nothing more comes of the picture (the creative is told nothing).
  virtual void MRAIDPictureWasCancelled(DVAMRAIDPicture& /*picture*/) {}
};

class DVAMRAIDPicture : public std::enable_shared_from_this<DVAMRAIDPicture> {
public:
  static constexpr std::chrono::seconds kDownloadTimeout{60};
  static constexpr std::size_t kMaxPictureBytes = 20 << 20;
  // The most pixels a picture may have (each side at most kMaxPictureSide), read from its header
  // before a pixel is decoded: 16 megapixels, 64 MiB once decoded.
  static constexpr std::int64_t kMaxPicturePixels = 4096LL * 4096;
  static constexpr int kMaxPictureSide = 16384;

  // Why an image whose header says `width` by `height` pixels may not be decoded, or nothing.
  static std::optional<std::string> sizeRefusal(int width, int height);
  using AlertPresenter = std::function<void(const std::shared_ptr<uikit::AlertController>& alert)>;

  static std::shared_ptr<DVAMRAIDPicture> initWithURL(std::optional<std::string> url);

  const std::optional<std::string>& pictureURL() const { return pictureURL_; }
  bool downloadStarted() const { return downloadStarted_; }
  // True while the permission alert waits for the user's answer.
  bool isAskingUser() const;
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
  std::weak_ptr<uikit::AlertController> alert_;
};

}  // namespace brimvale::ads
