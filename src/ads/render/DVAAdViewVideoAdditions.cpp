// The ad view's side of the creative's native video: the player, its view under the web view,
// the view's frame, visibility and rotation, and the copies the ad precached for it.
#include <cmath>
#include <numbers>

#include "ads/render/DVAAdView.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

void DVAAdView::setUpVideoPlayerWithURL(const std::string& url) {
  if (!videoPlayer_) {
    videoPlayer_ = DVAVideoPlayer::initWithAdView(this);
    videoPlayer_->setDelegate(this);
  }
  // The ad's own copy plays in place of fetching it again; the page only ever names the URL.
  videoPlayer_->setSourceURL(url, precachedFileForURL(url));
}

void DVAAdView::keepPrecachedCopy(const std::string& url, std::shared_ptr<const void> holder,
                                  std::filesystem::path file) {
  precachedCopies_[url] = {std::move(holder), std::move(file)};
}

void DVAAdView::dropPrecachedCopy(const std::string& url) { precachedCopies_.erase(url); }

void DVAAdView::dropPrecachedCopies() { precachedCopies_.clear(); }

std::optional<std::filesystem::path> DVAAdView::precachedFileForURL(const std::string& url) const {
  auto it = precachedCopies_.find(url);
  if (it == precachedCopies_.end() || it->second.file.empty()) return std::nullopt;
  return it->second.file;
}

void DVAAdView::dropVideoPlayer() {
  // The player stops before the view it draws into goes.
  videoPlayer_.reset();
  videoPlayerLayer_.reset();
  cachedVideoPlayerFrame_ = {};
}

void DVAAdView::playerDidCreateAVPlayer(DVAVideoPlayer&, avfoundation::MediaPlayer& avPlayer) {
  if (videoPlayerLayer_) return;
  videoPlayerLayer_ = avPlayer.makePlayerLayer();
  videoPlayerLayer_->setFrame({0, 0, frame().width, frame().height});
  // The container lies under the web view and fills the ad view: frames in it are the ad view's.
  videoContainer_->addSubview(*videoPlayerLayer_);
  setNeedsLayout();
}

void DVAAdView::playerDidCacheFileAtURL(DVAVideoPlayer&, const std::string&) {}

void DVAAdView::setVideoPlayerFrame(uikit::Rect frame) {
  if (!videoPlayerLayer_) return;
  if (frame == uikit::Rect{}) frame = {0, 0, this->frame().width, this->frame().height};
  // Frames and turns take effect at once; nothing here animates.
  if (videoPlayerLayer_->frame() != frame) videoPlayerLayer_->setFrame(frame);
}

void DVAAdView::hideVideo() {
  if (videoPlayerLayer_) videoPlayerLayer_->setHidden(true);
}

void DVAAdView::showVideo() {
  if (videoPlayerLayer_) videoPlayerLayer_->setHidden(false);
}

void DVAAdView::rotateVideoToDegrees(double degrees) {
  if (!std::isfinite(degrees)) degrees = 0;
  if (videoPlayerLayer_) videoPlayerLayer_->setRotation(degrees * std::numbers::pi / 180.0);
  setNeedsLayout();
}

void DVAAdView::setNeedsLayout() {
  if (layoutPending_) return;
  layoutPending_ = true;
  std::weak_ptr<DVAAdView*> alive = self_;
  dispatch::main().async([alive] {
    auto self = alive.lock();
    if (!self || !*self) return;
    (*self)->layoutPending_ = false;
    (*self)->layoutSubviews();
  });
}

void DVAAdView::layoutSubviews() {
  if (videoPlayerLayer_) setVideoPlayerFrame(cachedVideoPlayerFrame_);
}

}  // namespace brimvale::ads
