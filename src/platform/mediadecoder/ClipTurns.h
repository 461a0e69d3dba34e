#pragma once
// Who of the app's clips holds a video decoder, and who waits: the one rule every clip player asks.
//
// A turn is for decoding. A clip fetches its bytes without one, ahead of its turn, while the bytes
// of all clips fetched and not decoding stay within a total (a fetch under way counts as the
// largest clip until its bytes are in); beyond it, a waiting clip holds no bytes and fetches when
// its turn comes. A clip takes a turn once its bytes are in. A clip given back keeps its bytes
// while the total allows, so it goes on without a second fetch.
//
// Turns go in the order the player sees them: a clip watched (shown and asked to play) goes ahead
// of the others, first load or not, and when no decoder is free it takes the turn of a clip that
// decodes unwatched, which queues again (at its old place) and goes on where it was later. A clip
// that is not watched waits quietly for as long as it stays so and never fails for want of a
// decoder; only a watched clip's wait is timed (timedWait), and only while it is watched.
//
// Main thread. The calls a clip is given (Calls) may come from inside any clip's call here; a clip
// may leave, or call in again, from inside them. A clip's kept bytes that a clip in line needs room
// for are let go (Calls::letGo).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace brimvale::mediadecoder {

class ClipTurns {
public:
  // The bytes of clips fetched ahead of their turns, or kept while given back, together: three of
  // the largest clips (MediaPlayer's kMaxClipBytes, 64 MiB) being fetched at once.
  static constexpr std::uint64_t kAheadBytes = std::uint64_t{192} << 20;

  // The app's: as many decoders as limitsFor(DecoderKind::Video) runs at once, kAheadBytes, and
  // clips of at most `largestClip` bytes (fixed by the first call). Never destroyed.
  static ClipTurns& shared(std::uint64_t largestClip);

  ClipTurns(int decoders, std::uint64_t aheadBytes, std::uint64_t largestClip);
  ~ClipTurns();
  ClipTurns(const ClipTurns&) = delete;
  ClipTurns& operator=(const ClipTurns&) = delete;

  // What the rule tells a clip.
  struct Calls {
    // Fetch the clip's bytes now (ahead of its turn, or on its turn when the total had no room),
    // then say fetched() or dropBytes().
    std::function<void()> fetch;
    // The turn is the clip's and its bytes are in: its decoder starts (or goes on where it was).
    std::function<void()> decode;
    // A watched clip takes this clip's turn: give it back now (giveBack()). The clip is in line
    // again if it still needs a decoder.
    std::function<void()> yield;
    // The bytes it kept while not needing a decoder are wanted for a clip in line: let them go
    // (they are no longer counted; the clip fetches again when it needs a decoder).
    std::function<void()> letGo;
  };

  class Clip;
  // A clip in the rule's hands until the returned object goes; it needs nothing yet.
  std::unique_ptr<Clip> join(Calls calls);

  // Decoders held, clips in line for one, and the bytes counted in the total now.
  int holders() const { return held_; }
  std::size_t waiting() const;
  std::uint64_t aheadBytes() const;

private:
  enum class Bytes { None,
                     Fetching,
                     In };
  struct Entry {
    std::uint64_t id = 0;
    Calls calls;
    bool needs = false;
    bool watched = false;
    bool holding = false;
    Bytes bytes = Bytes::None;
    bool onTurn = false;        // its fetch, or its bytes, came with its turn (not counted)
    std::uint64_t size = 0;     // its bytes, once in
    std::uint64_t place = 0;    // its place in line (0: none yet)
    std::uint64_t granted = 0;  // when it took its turn
    bool told = false;          // told to decode on its turn
  };
  friend class Clip;

  bool inLine(const Entry& e) const { return e.needs && !e.holding; }
  // Bytes counted in the total for `e`.
  std::uint64_t counted(const Entry& e) const;
  std::uint64_t total() const;
  Entry* find(std::uint64_t id);
  void settle();
  // One step of settling: true when something was done (a call made).
  bool step();
  void leave(Entry* e);

  const int decoders_;
  const std::uint64_t aheadBytes_;
  const std::uint64_t largestClip_;
  std::list<Entry> entries_;
  int held_ = 0;
  std::uint64_t lastPlace_ = 0;
  std::uint64_t lastGrant_ = 0;
  std::uint64_t lastId_ = 0;
  bool settling_ = false;
  bool again_ = false;
};

class ClipTurns::Clip {
public:
  ~Clip();
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;

  // What the clip's player is doing: whether it needs a decoder now (not yet ready, or asked to
  // play on screen), and whether it is watched (shown and asked to play).
  void update(bool needsDecoder, bool watched);
  // Its bytes are in, `bytes` long.
  void fetched(std::uint64_t bytes);
  // Its bytes are gone (a fetch that failed or was dropped, or bytes let go).
  void dropBytes();
  // Gives its turn back; true when it may keep its bytes (`bytes` long; 0 for none) meanwhile,
  // within the total. When false the caller lets them go.
  bool giveBack(std::uint64_t bytes);

  bool holdsTurn() const { return entry_->holding; }
  // In line for a decoder while watched, with no fetch of its own under way: the only wait that may
  // end in failure, after the caller's limit.
  bool timedWait() const;

private:
  friend class ClipTurns;
  Clip(ClipTurns& turns, ClipTurns::Entry* entry) : turns_(turns), entry_(entry) {}
  ClipTurns& turns_;
  ClipTurns::Entry* entry_;
};

}  // namespace brimvale::mediadecoder
