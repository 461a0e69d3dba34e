#pragma once
// A media player for one item at a time (a URL), with its picture in a view, and what a caller
// watches: status, rate, the item's readiness and end, and a periodic time observer.
//
// MediaPlayer is the seam: make() gives the GStreamer player (playbin, its frames drawn by a GTK
// view of ours; an item's bytes reach only the demuxers, parsers and decoders of MP4 with H.264
// and AAC and of WebM with VP8 or VP9 and Vorbis or Opus, anything else fails the item; subtitle
// tracks are not played); tests give a scripted stand-in. Everything runs on the main thread,
// callbacks included. Its console lines say each kind of refusal or failure once per player.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uikit/View.h"

typedef struct _cairo cairo_t;

namespace brimvale::avfoundation {

// The phone's player status numbers, which callers compare.
enum class PlayerStatus : int { Unknown = 0,
                                ReadyToPlay = 1,
                                Failed = 2 };

// What a watcher is told of; every method is optional. Main thread.
class MediaPlayerObserver {
public:
  virtual ~MediaPlayerObserver() = default;
  virtual void playerStatusDidChange(PlayerStatus /*status*/) {}
  virtual void playerRateDidChange(double /*rate*/) {}
  // The current item's duration, "likely to keep up" or "buffer full" changed.
  virtual void playerItemDidChange() {}
  // The current item played to its end (the player is paused there).
  virtual void playerItemDidPlayToEnd() {}
};

// One audio track's volume in an audio mix.
struct AudioMixInputParameters {
  int trackID = 0;
  float volume = 1;
};

// The view that shows a player's picture, scaled to fit its frame whole (letterboxed). It can be
// turned about its centre; what leaves the frame is cut off.
class PlayerLayer : public uikit::View {
public:
  // Draws the picture upright into an area of that size.
  using Painter = std::function<void(cairo_t* cr, double width, double height)>;

  // Without a painter the layer shows nothing.
  explicit PlayerLayer(Painter painter = {});
  ~PlayerLayer() override;

  // Radians, clockwise on screen; 0 is upright.
  double rotation() const { return rotation_; }
  void setRotation(double radians);

private:
  static int draw(GtkWidget* widget, cairo_t* cr, void* data);

  Painter painter_;
  double rotation_ = 0;
};

class MediaPlayer {
public:
  using TimeObserverToken = std::uint64_t;

  // A network source that sends nothing for this long fails the item.
  static constexpr std::chrono::seconds kNetworkTimeout{15};
  // The most pixels a video frame may have, as for images: a stream whose frames are larger
  // (read from the stream itself, not its container: the parsers' caps, every H.264 sequence
  // parameter set, every VP8 key frame) fails the item before a decoder is set up for them.
  static constexpr std::uint64_t kMaxFramePixels = 4096ull * 4096;

  // The GStreamer player with `url` as its first item (none for "").
  static std::unique_ptr<MediaPlayer> make(const std::string& url);

  virtual ~MediaPlayer() = default;

  // The item's source is an absolute http or https URL; anything else fails the item (status
  // Failed). "" leaves the player without an item. The new item starts at its beginning, playing
  // if the player was, with the status Unknown again (unannounced).
  virtual void replaceCurrentItemWithURL(const std::string& url) = 0;
  // The same for a file the app itself keeps (never a path a page named): its bytes go through the
  // same demuxers and decoders as a web source's.
  virtual void replaceCurrentItemWithFile(const std::filesystem::path& file) = 0;
  virtual bool hasCurrentItem() const = 0;

  virtual PlayerStatus status() const = 0;
  // 1 while playing, 0 while paused.
  virtual double rate() const = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  // Seconds from the item's start.
  virtual double currentTime() const = 0;
  // To that frame; before the item is ready, once it is.
  virtual void seekToTime(std::chrono::nanoseconds time) = 0;

  // The item's facts; nothing or false while not known.
  virtual std::optional<double> duration() const = 0;
  virtual bool playbackLikelyToKeepUp() const = 0;
  virtual bool playbackBufferFull() const = 0;
  // One per video track, in track order; a track whose size is not known gives 0 x 0.
  virtual std::vector<uikit::Size> videoTrackNaturalSizes() const = 0;
  virtual std::vector<int> audioTrackIDs() const = 0;

  // Whether the player has its own volume and mute; a player without them is silenced through
  // the item's audio mix.
  virtual bool acceptsVolume() const = 0;
  virtual bool acceptsMute() const = 0;
  // 0..1.
  virtual void setVolume(float volume) = 0;
  virtual void setMuted(bool muted) = 0;
  // Per-track volumes for the current item; nothing removes the mix.
  virtual void setAudioMix(std::optional<std::vector<AudioMixInputParameters>> mix) = 0;

  // `block` gets the current time every `interval` while playing.
  virtual TimeObserverToken addPeriodicTimeObserver(std::chrono::milliseconds interval,
                                                    std::function<void(double seconds)> block) = 0;
  virtual void removeTimeObserver(TimeObserverToken token) = 0;

  // Not owned; remove before it goes.
  virtual void addObserver(MediaPlayerObserver* observer) = 0;
  virtual void removeObserver(MediaPlayerObserver* observer) = 0;

  // A view for the picture. The picture has one view: later ones stay empty while it is placed.
  virtual std::unique_ptr<PlayerLayer> makePlayerLayer() = 0;
};

}  // namespace brimvale::avfoundation
