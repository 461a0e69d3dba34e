#pragma once
// The native video of a creative: wraps the platform media player, watches it and sends what
// happens to the creative as "onVideoEvent" events ("canplaythrough" once, "timeupdate" four
// times a second while playing, "play", "pause", "ended", "error"). Main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ads/render/DVAVideoScreenSaverHold.h"
#include "avfoundation/MediaPlayer.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVAAdView;
class DVAVideoPlayer;

class DVAVideoPlayerDelegate {
public:
  virtual ~DVAVideoPlayerDelegate() = default;
  // The platform player was made (with the first source).
  virtual void playerDidCreateAVPlayer(DVAVideoPlayer& player, avfoundation::MediaPlayer& avPlayer) = 0;
  virtual void playerDidCacheFileAtURL(DVAVideoPlayer& /*player*/, const std::string& /*url*/) {}
};

class DVAVideoPlayer : private avfoundation::MediaPlayerObserver {
public:
  using MediaPlayerFactory = std::function<std::unique_ptr<avfoundation::MediaPlayer>(const std::string& url)>;

  // Events go to `adView`, which must outlive the player; nullptr without one.
  static std::unique_ptr<DVAVideoPlayer> initWithAdView(DVAAdView* adView);
  ~DVAVideoPlayer() override;
  DVAVideoPlayer(const DVAVideoPlayer&) = delete;
  DVAVideoPlayer& operator=(const DVAVideoPlayer&) = delete;

  // Where platform players come from (the GStreamer one when empty); tests set a stand-in.
  static void setMediaPlayerFactory(MediaPlayerFactory factory);

  // The first non-empty source makes the platform player; later ones replace its item. With
  // `file` (the app's own copy of `url`, never a path a page named) the copy plays instead.
  void setSourceURL(const std::string& url, const std::optional<std::filesystem::path>& file = std::nullopt);
  const std::string& sourceURL() const { return sourceURL_; }
  // Loading starts with the source; nothing more to do.
  void load() {}
  void play();
  void pause();
  void setVolume(float volume);
  float volume() const { return volume_; }
  void setMuted(bool muted);
  bool muted() const { return muted_; }
  void seekToTime(double seconds);
  // The current item's audio at `volume` (0..1); exactly 1 removes the mix.
  void setAudioMixVolume(float volume);

  void observePlayer();
  void stopObservingPlayer();
  void itemDidPlayToEnd();
  void notifyVideoPlayerWithTime(double seconds);
  void notifyVideoReadyToPlay();
  void notifyVideoPlayerWithNewStatus(avfoundation::PlayerStatus status);
  void notifyVideoRateChanged();

  DVAVideoPlayerDelegate* delegate() const { return delegate_; }
  // Not owned.
  void setDelegate(DVAVideoPlayerDelegate* delegate) { delegate_ = delegate; }
  avfoundation::MediaPlayer* player() const { return player_.get(); }
  bool hasPostedCanPlayThrough() const { return hasPostedCanPlayThrough_; }

private:
  explicit DVAVideoPlayer(DVAAdView* adView);

  // avfoundation::MediaPlayerObserver
  void playerStatusDidChange(avfoundation::PlayerStatus status) override;
  void playerRateDidChange(double rate) override;
  void playerItemDidChange() override;
  void playerItemDidPlayToEnd() override;

  void postEvent(const std::string& event, foundation::Dictionary extra = {});

  DVAAdView* adView_;
  DVAVideoPlayerDelegate* delegate_ = nullptr;
  std::unique_ptr<avfoundation::MediaPlayer> player_;
  std::optional<avfoundation::MediaPlayer::TimeObserverToken> timeObserver_;
  std::string sourceURL_;
  float volume_ = 1.0f;
  bool muted_ = false;
  bool isObserving_ = false;
  bool observingItemEnd_ = false;
  bool hasPostedCanPlayThrough_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
  // The screen saver stays off while the video plays, out of the app's few minutes.
  DVAVideoScreenSaverHold screenSaverHold_;
};

}  // namespace brimvale::ads
