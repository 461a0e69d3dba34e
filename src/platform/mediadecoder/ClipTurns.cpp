#include "mediadecoder/ClipTurns.h"

#include <algorithm>
#include <vector>

#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderSandbox.h"

namespace brimvale::mediadecoder {

ClipTurns& ClipTurns::shared(std::uint64_t largestClip) {
  // A clip's decoder starts on the main thread: the decoders' sandbox is found meanwhile.
  startFindingDecoderSandbox();
  // Never destroyed: a player may give its turn back while the app ends.
  static auto* turns = new ClipTurns(limitsFor(DecoderKind::Video).atOnce, kAheadBytes, largestClip);
  return *turns;
}

ClipTurns::ClipTurns(int decoders, std::uint64_t aheadBytes, std::uint64_t largestClip)
    : decoders_(std::max(1, decoders)), aheadBytes_(aheadBytes), largestClip_(largestClip) {}

ClipTurns::~ClipTurns() = default;

std::unique_ptr<ClipTurns::Clip> ClipTurns::join(Calls calls) {
  Entry& entry = entries_.emplace_back();
  entry.id = ++lastId_;
  entry.calls = std::move(calls);
  return std::unique_ptr<Clip>(new Clip(*this, &entry));
}

std::size_t ClipTurns::waiting() const {
  return std::size_t(std::count_if(entries_.begin(), entries_.end(), [this](const Entry& e) { return inLine(e); }));
}

std::uint64_t ClipTurns::aheadBytes() const { return total(); }

std::uint64_t ClipTurns::counted(const Entry& e) const {
  if (e.onTurn) return 0;
  if (e.bytes == Bytes::Fetching) return largestClip_;
  if (e.bytes == Bytes::In) return e.size;
  return 0;
}

std::uint64_t ClipTurns::total() const {
  std::uint64_t sum = 0;
  for (const Entry& e : entries_) sum += counted(e);
  return sum;
}

ClipTurns::Entry* ClipTurns::find(std::uint64_t id) {
  for (Entry& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

void ClipTurns::settle() {
  // A call made while settling (a clip answering, or leaving) is settled by the loop already running.
  if (settling_) {
    again_ = true;
    return;
  }
  settling_ = true;
  do {
    again_ = false;
    while (step()) {
    }
  } while (again_);
  settling_ = false;
}

bool ClipTurns::step() {
  // A clip holding its turn whose bytes have come in decodes.
  for (Entry& e : entries_) {
    if (e.holding && e.bytes == Bytes::In && !e.told) {
      e.told = true;
      auto decode = e.calls.decode;
      if (decode) decode();
      return true;
    }
  }

  // The line: watched clips first, each kind in the order it came.
  std::vector<Entry*> line;
  for (Entry& e : entries_) {
    if (inLine(e)) line.push_back(&e);
  }
  std::stable_sort(line.begin(), line.end(), [](const Entry* a, const Entry* b) {
    if (a->watched != b->watched) return a->watched;
    return a->place < b->place;
  });

  // Clips without bytes fetch ahead of their turns, within the total; kept bytes of clips that
  // need no decoder make room for them.
  for (Entry* e : line) {
    if (e->bytes != Bytes::None) continue;
    if (total() + largestClip_ > aheadBytes_) {
      auto kept = std::find_if(entries_.begin(), entries_.end(), [this](const Entry& k) {
        return !k.needs && !k.holding && k.bytes == Bytes::In && counted(k) > 0;
      });
      if (kept == entries_.end()) break;
      kept->bytes = Bytes::None;
      kept->size = 0;
      auto letGo = kept->calls.letGo;
      if (letGo) letGo();
      return true;
    }
    e->bytes = Bytes::Fetching;
    e->onTurn = false;
    auto fetch = e->calls.fetch;
    if (fetch) fetch();
    return true;
  }

  // The first clip in line that can take a turn: its bytes are in, or the total has no room for
  // them (it fetches on its turn).
  auto next = std::find_if(line.begin(), line.end(), [](const Entry* e) { return e->bytes != Bytes::Fetching; });
  if (next == line.end()) return false;
  Entry& taker = **next;
  if (held_ < decoders_) {
    ++held_;
    taker.holding = true;
    taker.granted = ++lastGrant_;
    taker.onTurn = true;
    if (taker.bytes == Bytes::In) {
      taker.told = true;
      auto decode = taker.calls.decode;
      if (decode) decode();
    } else {
      taker.bytes = Bytes::Fetching;
      auto fetch = taker.calls.fetch;
      if (fetch) fetch();
    }
    return true;
  }

  // No decoder free: a watched clip takes the turn of one decoding unwatched (first one that no
  // longer needs it, then the latest to take its turn).
  if (!taker.watched) return false;
  Entry* victim = nullptr;
  for (Entry& e : entries_) {
    if (!e.holding || e.watched) continue;
    if (!victim || (victim->needs && !e.needs) || (victim->needs == e.needs && e.granted > victim->granted)) victim = &e;
  }
  if (!victim) return false;
  const std::uint64_t id = victim->id;
  auto yield = victim->calls.yield;
  if (yield) yield();
  // A clip that did not give its turn back loses it, and its bytes with it.
  if (Entry* still = find(id); still && still->holding) {
    still->holding = false;
    still->told = false;
    still->onTurn = false;
    still->bytes = Bytes::None;
    still->size = 0;
    --held_;
  }
  return true;
}

void ClipTurns::leave(Entry* e) {
  if (e->holding) --held_;
  entries_.remove_if([e](const Entry& x) { return &x == e; });
  settle();
}

ClipTurns::Clip::~Clip() { turns_.leave(entry_); }

void ClipTurns::Clip::update(bool needsDecoder, bool watched) {
  Entry& e = *entry_;
  if (e.needs == needsDecoder && e.watched == watched) return;
  // A clip keeps its place in line while it needs a decoder (also when it gave its turn up for a
  // watched clip), and takes a new one when it needs one again.
  if (!needsDecoder) e.place = 0;
  if (needsDecoder && e.place == 0) e.place = ++turns_.lastPlace_;
  e.needs = needsDecoder;
  e.watched = watched;
  turns_.settle();
}

void ClipTurns::Clip::fetched(std::uint64_t bytes) {
  Entry& e = *entry_;
  e.bytes = Bytes::In;
  e.size = bytes;
  turns_.settle();
}

void ClipTurns::Clip::dropBytes() {
  Entry& e = *entry_;
  e.bytes = Bytes::None;
  e.size = 0;
  e.onTurn = false;
  e.told = false;
  turns_.settle();
}

bool ClipTurns::Clip::giveBack(std::uint64_t bytes) {
  Entry& e = *entry_;
  if (e.holding) {
    e.holding = false;
    --turns_.held_;
  }
  e.told = false;
  e.onTurn = false;
  e.bytes = Bytes::None;
  e.size = 0;
  if (bytes > 0 && turns_.total() + bytes <= turns_.aheadBytes_) {
    e.bytes = Bytes::In;
    e.size = bytes;
  }
  // Settling may let them go already (a clip in line needs the room), or end the clip itself.
  ClipTurns& turns = turns_;
  const std::uint64_t id = e.id;
  turns.settle();
  const Entry* still = turns.find(id);
  return still && still->bytes == Bytes::In;
}

bool ClipTurns::Clip::timedWait() const {
  const Entry& e = *entry_;
  return turns_.inLine(e) && e.watched && e.bytes != Bytes::Fetching;
}

}  // namespace brimvale::mediadecoder
