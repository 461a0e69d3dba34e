/*
 * Drives one platform media player for an ad view and turns its callbacks into script events. The
 * platform player is made by setSourceURL, so volume and mute set earlier are remembered and
 * applied then, while play, pause and seek calls before it do nothing. Observer callbacks pass
 * through the notify methods to postEvent, which hands a dictionary to the ad view. The same
 * callbacks tell the screen saver hold whether the video is playing.
 */
#include "ads/render/DVAVideoPlayer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "ads/render/DVAAdView.h"

namespace brimvale::ads {
namespace {

constexpr const char* kEventName = "onVideoEvent";
constexpr std::chrono::milliseconds kTimeUpdateInterval{250};

std::mutex factoryMutex;
// The slot is a function static, made on first use; callers hold factoryMutex while they touch it.
DVAVideoPlayer::MediaPlayerFactory& factorySlot() {
  static DVAVideoPlayer::MediaPlayerFactory factory;
  return factory;
}

// As "%f" prints in the C locale: GTK takes the desktop's locale, whose decimal comma the
// creative's script would not read.
std::string secondsText(double seconds) {
  // Room for the longest double in fixed form: a sign, 309 digits, the point and 6 decimals make
  // 317 characters. 1.5 becomes "1.500000".
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 6);
  return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("0.000000");
}

// Whole numbers as integers, as the creative's JSON has always had them ("160", not "160.0").
foundation::Value number(double value) {
  // Below 1e15 a double holds whole numbers exactly and the cast to int64 cannot overflow; 12.5
  // fails the floor test and stays a double.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    return foundation::Value(static_cast<std::int64_t>(value));
  }
  return foundation::Value(value);
}

}  // namespace

std::unique_ptr<DVAVideoPlayer> DVAVideoPlayer::initWithAdView(DVAAdView* adView) {
  if (!adView) return nullptr;
  return std::unique_ptr<DVAVideoPlayer>(new DVAVideoPlayer(adView));
}

DVAVideoPlayer::DVAVideoPlayer(DVAAdView* adView) : adView_(adView) {}

// Observers are removed while player_ still exists, as members are destroyed only after this body.
DVAVideoPlayer::~DVAVideoPlayer() { stopObservingPlayer(); }

void DVAVideoPlayer::setMediaPlayerFactory(MediaPlayerFactory factory) {
  std::lock_guard lock(factoryMutex);
  factorySlot() = std::move(factory);
}

void DVAVideoPlayer::setSourceURL(const std::string& url, const std::optional<std::filesystem::path>& file) {
  sourceURL_ = url;
  if (!player_) {
    // Nothing to play yet: the platform player comes with the first real source.
    if (url.empty()) return;
    MediaPlayerFactory factory;
    {
      // The factory is copied under the lock and called outside it, so a factory that sets another
      // one does not deadlock.
      std::lock_guard lock(factoryMutex);
      factory = factorySlot();
    }
    // With a local file the player is made with an empty address, so the remote one is not handed
    // to it; the file becomes its item just below.
    const std::string first = file ? std::string() : url;
    player_ = factory ? factory(first) : avfoundation::MediaPlayer::make(first);
    if (!player_) return;
    if (file) player_->replaceCurrentItemWithFile(*file);
    // A volume or mute set before there was a player still holds.
    if (volume_ != 1.0f) setVolume(volume_);
    // Mute comes after volume: where both fall back to the audio mix, the later call decides what
    // is heard.
    if (muted_) setMuted(true);
    observePlayer();
    if (delegate_) delegate_->playerDidCreateAVPlayer(*this, *player_);
  } else {
    // Cleared during the swap, so an end reported for the outgoing item is not posted as the new
    // one's.
    observingItemEnd_ = false;
    if (file) {
      player_->replaceCurrentItemWithFile(*file);
    } else {
      player_->replaceCurrentItemWithURL(url);
    }
  }
  observingItemEnd_ = player_->hasCurrentItem();
}

void DVAVideoPlayer::play() {
  if (player_) player_->play();
}

void DVAVideoPlayer::pause() {
  if (player_) player_->pause();
}

void DVAVideoPlayer::setVolume(float volume) {
  if (player_) {
    if (player_->acceptsVolume()) {
      player_->setVolume(volume);
    } else {
      setAudioMixVolume(volume);
    }
  }
  volume_ = volume;
}

void DVAVideoPlayer::setMuted(bool muted) {
  if (player_) {
    if (player_->acceptsMute()) {
      player_->setMuted(muted);
    } else {
      // The mix stands in for mute without touching volume_, so unmuting can bring back a level
      // such as 0.4.
      setAudioMixVolume(muted ? 0.0f : volume_);
    }
  }
  muted_ = muted;
}

void DVAVideoPlayer::seekToTime(double seconds) {
  if (!player_ || !std::isfinite(seconds)) return;
  // Seconds become whole nanoseconds, 2.5 giving 2500000000; the finite check above matters
  // because llround has no defined result for NaN or infinity.
  player_->seekToTime(std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9))));
}

void DVAVideoPlayer::setAudioMixVolume(float volume) {
  if (!player_) return;
  // NaN is handled apart because clamp would pass it through. An input of 1.7 becomes 1 and so
  // removes the mix.
  volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  if (volume == 1.0f) {
    player_->setAudioMix(std::nullopt);
    return;
  }
  std::vector<avfoundation::AudioMixInputParameters> mix;
  // Each audio track needs its own entry: two tracks at 0.4 give two entries of 0.4.
  for (int track : player_->audioTrackIDs()) mix.push_back({track, volume});
  player_->setAudioMix(std::move(mix));
}

void DVAVideoPlayer::observePlayer() {
  // Registering twice would post each event twice, so a repeated call does nothing.
  if (isObserving_ || !player_) return;
  player_->addObserver(this);
  std::weak_ptr<char> alive = alive_;
  timeObserver_ = player_->addPeriodicTimeObserver(kTimeUpdateInterval, [this, alive](double seconds) {
    // The token dies with this object, so a tick that comes late does not reach a destroyed
    // player.
    if (alive.lock()) notifyVideoPlayerWithTime(seconds);
  });
  isObserving_ = true;
}

void DVAVideoPlayer::stopObservingPlayer() {
  if (!isObserving_) return;
  player_->removeObserver(this);
  if (timeObserver_) player_->removeTimeObserver(*timeObserver_);
  timeObserver_.reset();
  isObserving_ = false;
}

void DVAVideoPlayer::itemDidPlayToEnd() {
  screenSaverHold_.setPlaying(false);
  postEvent("ended");
}

void DVAVideoPlayer::notifyVideoPlayerWithTime(double seconds) {
  postEvent("timeupdate", {{"time", secondsText(seconds)}});
}

void DVAVideoPlayer::notifyVideoReadyToPlay() {
  double duration = player_ && player_->hasCurrentItem() ? player_->duration().value_or(0) : 0;
  // The script receives -1 by -1 when no track reports a size; with several sized tracks the last
  // one wins.
  double width = -1, height = -1;
  if (player_) {
    for (const auto& size : player_->videoTrackNaturalSizes()) {
      if (size.width != 0 || size.height != 0) {
        width = size.width;
        height = size.height;
      }
    }
  }
  postEvent("canplaythrough",
            {{"duration", secondsText(duration)}, {"videoWidth", number(width)}, {"videoHeight", number(height)}});
}

void DVAVideoPlayer::notifyVideoPlayerWithNewStatus(avfoundation::PlayerStatus status) {
  // Being ready posts nothing here; "canplaythrough" waits for the duration and buffer checks in
  // playerItemDidChange.
  if (status == avfoundation::PlayerStatus::ReadyToPlay) return;
  screenSaverHold_.setPlaying(false);
  postEvent("error");
}

void DVAVideoPlayer::notifyVideoRateChanged() {
  // Rate changes before "canplaythrough" are not posted, so the script hears of readiness before
  // any "play" or "pause".
  if (!hasPostedCanPlayThrough_ || !player_) return;
  postEvent(player_->rate() != 0 ? "play" : "pause");
}

void DVAVideoPlayer::playerStatusDidChange(avfoundation::PlayerStatus status) { notifyVideoPlayerWithNewStatus(status); }

void DVAVideoPlayer::playerRateDidChange(double rate) {
  // The hold follows the rate even while the event below is still suppressed.
  screenSaverHold_.setPlaying(rate != 0);
  notifyVideoRateChanged();
}

void DVAVideoPlayer::playerItemDidChange() {
  // The flag is not reset when the source changes, so a player announces readiness once in its
  // life.
  if (hasPostedCanPlayThrough_ || !player_ || !player_->hasCurrentItem()) return;
  auto duration = player_->duration();
  bool durationValid = duration && std::isfinite(*duration) && *duration >= 0;
  // Either sign of enough data will do: a full buffer can take no more, even if the player does
  // not expect to keep up.
  if (durationValid && (player_->playbackLikelyToKeepUp() || player_->playbackBufferFull())) {
    notifyVideoReadyToPlay();
    hasPostedCanPlayThrough_ = true;
  }
}

void DVAVideoPlayer::playerItemDidPlayToEnd() {
  if (observingItemEnd_) itemDidPlayToEnd();
}

void DVAVideoPlayer::postEvent(const std::string& event, foundation::Dictionary extra) {
  if (!adView_) return;
  // Written last, so the event name replaces any "event" key in the extras.
  extra["event"] = event;
  adView_->postJSNotification(kEventName, extra);
}

}  // namespace brimvale::ads
