#pragma once
// A media player for one item at a time (a URL), with its picture in a view, and what a caller
// watches: status, rate, the item's readiness and end, and a periodic time observer.
//
// MediaPlayer is the seam: make() gives the app's player; tests give a scripted stand-in. An
// item's bytes never reach a demuxer or decoder in the app's process: the player fetches the clip
// itself into a sealed memory file (or opens the app's own file) and hands it to a media decoder
// process of its own (mediadecoder/DecoderProcess.h: sandboxed, under kernel limits), which plays
// only MP4 with H.264 and AAC and WebM with VP8 or VP9 and Vorbis or Opus, without subtitle tracks.
// What comes back, video frames no larger than the view shows them (never above the screen) and
// decoded audio, is checked message by message and played by a GStreamer pipeline of the app's
// (one clock for picture and sound), its frames drawn by a GTK view of ours. A decoder that fails,
// dies, passes its limits, sends anything malformed (a frame beyond the box it was given or
// stamped past the clip's end, a chunk beyond its bound) or keeps the item waiting longer than
// kDecoderTimeout fails the item; the next item gets a fresh one. Everything runs on the main thread, callbacks included. Its console lines say each kind of
// refusal or failure once per player.
//
// Decoders are few, and who holds one is mediadecoder/ClipTurns.h's rule: an item fetches its clip
// without a decoder, ahead of its turn (within that rule's total), and takes a turn once its bytes
// are in; it holds it until it is first ready, then only while it is watched: asked to play with
// its view on screen (in a shown view, not covered by a ScreenCover; a view hidden on its own, its
// parent shown, still is; a player without a view counts as on screen). Otherwise it gives it back
// after kGiveBackGrace, keeping the clip's bytes while the total allows; a watched item that waits
// takes the turn of one decoding unwatched at once. Watched again it waits for a turn (only a
// watched item's wait is timed: kDecoderTimeout, else the item fails) and a fresh decoder takes it
// up where it was, unseen by watchers. A seek back starts a fresh decoder too, so that a decoder's
// CPU limit counts one play-through of the clip. A decoder is the one started ahead when it is
// ready (mediadecoder's keepVideoSpareReady: the first player asks for it, and each decoder that
// took one asks for the next once it has a first frame), else a fresh one.
#include <chrono>
#include <cstddef>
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
  // The most bytes a clip (fetched from the web, or a file of the app's) may have; a longer one
  // fails the item.
  static constexpr std::size_t kMaxClipBytes = std::size_t{64} << 20;
  // How long the decoder may keep the item waiting: for the clip's description, for the first
  // frame after it or after a seek, and, while the item plays, for its next frame or sound once
  // what it sent has been played. Also how long a watched item waits for a decoder.
  static constexpr std::chrono::seconds kDecoderTimeout{15};
  // How far past the clip's described duration a frame or sound may be stamped.
  static constexpr std::chrono::seconds kStampSlack{2};
  // How long an item that stopped being played on screen (paused, ended, its view in a hidden view,
  // in no shown window or covered) keeps its decoder before giving it back.
  static constexpr std::chrono::seconds kGiveBackGrace{3};

  // The GStreamer player with `url` as its first item (none for "").
  static std::unique_ptr<MediaPlayer> make(const std::string& url);

  virtual ~MediaPlayer() = default;

  // The item's source is an absolute http or https URL (fetched as a guest request, redirects to
  // http and https only, at most kMaxClipBytes); anything else fails the item (status Failed). "" leaves the player without an item. The new item starts at its beginning, playing
  // if the player was, with the status Unknown again (unannounced).
  virtual void replaceCurrentItemWithURL(const std::string& url) = 0;
  // The same for a file the app itself keeps (never a path a page named): its bytes are copied
  // into a sealed memory file, as a web source's are, and only that reaches the decoder.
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

// While it lives, the pictures of players in `view`'s window beneath it (not in it, nor in a view
// covered by a later ScreenCover) are not on screen: a view presented full screen over them hides
// them whole. Main thread.
class ScreenCover {
public:
  explicit ScreenCover(uikit::View& view);
  ~ScreenCover();
  ScreenCover(const ScreenCover&) = delete;
  ScreenCover& operator=(const ScreenCover&) = delete;

private:
  GtkWidget* widget_;
};

namespace testing {

// Across all players since the process started: frames handed to a player's picture, and draws
// posted to the main queue for them.
std::uint64_t framesTaken();
std::uint64_t drawsPosted();

}  // namespace testing

}  // namespace brimvale::avfoundation
