// The rule of who holds a clip decoder and who waits, with two decoders, clips of at most 100
// bytes and a total of 300 for clips fetched and not decoding.
#include "mediadecoder/ClipTurns.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::mediadecoder {
namespace {

constexpr std::uint64_t kLargest = 100;

// Clips that do what the rule tells them and write it down: a clip told to yield gives its turn
// back keeping its bytes; one told to let go drops them.
class Clips {
public:
  explicit Clips(std::uint64_t total = 3 * kLargest) : turns_(2, total, kLargest) {}

  ClipTurns::Clip& add(const std::string& name, std::uint64_t size = 10) {
    sizes_[name] = size;
    auto say = [this, name](const std::string& what) { log.push_back(name + " " + what); };
    clips_[name] = turns_.join({[this, say, name] {
                                  say("fetch");
                                  fetching_.push_back(name);
                                },
                                [say] { say("decode"); },
                                [this, say, name] {
                                  say("yield");
                                  clips_[name]->giveBack(sizes_[name]);
                                },
                                [say] { say("let go"); }});
    return *clips_[name];
  }
  ClipTurns::Clip& operator[](const std::string& name) { return *clips_.at(name); }
  void remove(const std::string& name) { clips_.erase(name); }
  // Every clip told to fetch has its bytes in, in the order told.
  void fetchAll() {
    while (!fetching_.empty()) {
      const std::string name = fetching_.front();
      fetching_.erase(fetching_.begin());
      if (clips_.count(name)) clips_[name]->fetched(sizes_[name]);
    }
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }
  ClipTurns& turns() { return turns_; }

  std::vector<std::string> log;

private:
  ClipTurns turns_;
  std::map<std::string, std::uint64_t> sizes_;
  std::map<std::string, std::unique_ptr<ClipTurns::Clip>> clips_;
  std::vector<std::string> fetching_;
};

using Log = std::vector<std::string>;

TEST(ClipTurnsTest, ClipsFetchWithoutATurnAndTakeOneOnlyOnceTheirBytesAreIn) {
  Clips clips;
  for (const char* name : {"a", "b", "c", "d"}) clips.add(name).update(/*needsDecoder=*/true, /*watched=*/false);
  // Three fetches fill the total; the fourth holds nothing, and is first to take a turn, on which
  // it fetches.
  EXPECT_EQ(clips.take(), (Log{"a fetch", "b fetch", "c fetch", "d fetch"}));
  EXPECT_EQ(clips.turns().holders(), 1);
  EXPECT_TRUE(clips["d"].holdsTurn());
  EXPECT_FALSE(clips["a"].holdsTurn()) << "no turn while fetching";
  clips["b"].fetched(10);
  EXPECT_EQ(clips.take(), (Log{"b decode"}));
  EXPECT_EQ(clips.turns().aheadBytes(), 2 * kLargest) << "a and c fetch; b's bytes decode";
  clips["a"].fetched(10);
  clips["c"].fetched(10);
  EXPECT_EQ(clips.take(), Log{}) << "both decoders are held";
  EXPECT_EQ(clips.turns().aheadBytes(), 20u);
  clips["d"].fetched(10);
  EXPECT_EQ(clips.take(), (Log{"d decode"}));
  // A ready clip that needs no decoder gives it back: the first in line takes it.
  clips["b"].update(false, false);
  EXPECT_TRUE(clips["b"].giveBack(10)) << "kept: the total has room";
  EXPECT_EQ(clips.take(), (Log{"a decode"}));
  // A clip that goes gives its turn to the next.
  clips.remove("d");
  EXPECT_EQ(clips.take(), (Log{"c decode"}));
  EXPECT_EQ(clips.turns().waiting(), 0u);
}

TEST(ClipTurnsTest, AWatchedClipTakesTheTurnOfOneDecodingUnwatchedWhichGoesOnLater) {
  Clips clips;
  clips.add("early").update(true, false);
  clips.add("late").update(true, false);
  clips.add("next").update(true, false);
  clips.fetchAll();
  EXPECT_EQ(clips.take(), (Log{"early fetch", "late fetch", "next fetch", "early decode", "late decode"}));
  // A clip shown and asked to play, on its first load: ahead of "next", and the latest holder
  // gives way to it.
  clips.add("shown").update(true, true);
  EXPECT_FALSE(clips["shown"].timedWait()) << "fetching: no decoder is owed yet";
  clips.fetchAll();
  EXPECT_EQ(clips.take(), (Log{"shown fetch", "late yield", "shown decode"}));
  EXPECT_TRUE(clips["shown"].holdsTurn());
  // The clip that gave way keeps its place ahead of those that came after it.
  clips.add("after").update(true, false);
  clips.fetchAll();
  clips.take();
  clips["early"].update(false, false);
  clips["early"].giveBack(10);
  EXPECT_EQ(clips.take(), (Log{"late decode"}));
}

TEST(ClipTurnsTest, AClipThatNeedsNoDecoderGivesWayBeforeOneDecodingUnseen) {
  Clips clips;
  clips.add("loading").update(true, false);
  clips.add("paused").update(true, true);
  clips.fetchAll();
  clips.take();
  clips["paused"].update(false, false);  // in its grace: holds a decoder it does not need
  clips.add("shown").update(true, true);
  clips.fetchAll();
  EXPECT_EQ(clips.take(), (Log{"shown fetch", "paused yield", "shown decode"}));
  EXPECT_TRUE(clips["loading"].holdsTurn());
}

TEST(ClipTurnsTest, OnlyAWatchedWaitIsTimedAndOnlyWhileWatched) {
  Clips clips;
  clips.add("one").update(true, true);
  clips.add("two").update(true, true);
  clips.add("unseen").update(true, false);
  clips.fetchAll();
  clips.take();
  EXPECT_FALSE(clips["unseen"].timedWait()) << "an unseen clip waits quietly";
  clips.add("third").update(true, true);
  EXPECT_FALSE(clips["third"].timedWait()) << "fetching";
  clips.fetchAll();
  EXPECT_TRUE(clips["third"].timedWait()) << "watched holders keep their turns: the wait is timed";
  clips["third"].update(true, false);
  EXPECT_FALSE(clips["third"].timedWait());
  clips["third"].update(true, true);
  EXPECT_TRUE(clips["third"].timedWait());
  // The first decoder back goes to the watched clip, ahead of the one that came first.
  clips["one"].update(false, false);
  clips["one"].giveBack(10);
  EXPECT_TRUE(clips["third"].holdsTurn());
  EXPECT_FALSE(clips["third"].timedWait());
  EXPECT_FALSE(clips["unseen"].holdsTurn());
}

TEST(ClipTurnsTest, KeptBytesStayWithinTheTotalAndMakeRoomForAClipInLine) {
  Clips clips(2 * kLargest);
  clips.add("a", 80).update(true, true);
  clips.add("b", 90).update(true, true);
  clips.fetchAll();
  clips.take();
  // Both pause and give back, keeping their bytes while the total (200) allows.
  clips["a"].update(false, false);
  EXPECT_TRUE(clips["a"].giveBack(80));
  clips["b"].update(false, false);
  EXPECT_TRUE(clips["b"].giveBack(90));
  EXPECT_EQ(clips.turns().aheadBytes(), 170u);
  // Played again with its bytes kept: decoded at once, nothing fetched.
  clips["a"].update(true, true);
  EXPECT_EQ(clips.take(), (Log{"a decode"}));
  clips["a"].update(false, false);
  EXPECT_TRUE(clips["a"].giveBack(80));
  // A new clip needs room to fetch ahead: the kept bytes of a clip that needs none are let go.
  clips.add("new").update(true, false);
  EXPECT_EQ(clips.take(), (Log{"a let go", "new fetch"}));
  EXPECT_EQ(clips.turns().aheadBytes(), 90u + kLargest);
  // Beyond the total, a given-back clip does not keep its bytes.
  clips["b"].update(true, true);
  clips.take();
  clips["b"].update(false, false);
  clips.add("newer").update(true, false);
  EXPECT_FALSE(clips["b"].giveBack(90)) << "the total is held by the fetches under way";
}

TEST(ClipTurnsTest, AClipMayLeaveFromInsideWhatItIsTold) {
  ClipTurns turns(1, 3 * kLargest, kLargest);
  std::unique_ptr<ClipTurns::Clip> first, second;
  std::vector<std::string> log;
  // The first clip's decoder fails as it starts: the clip goes from inside its "decode".
  auto failsAtOnce = [&] {
    log.push_back("first decode");
    first.reset();
  };
  first = turns.join({[&] { first->fetched(5); }, failsAtOnce, {}, {}});
  second = turns.join({[&] { second->fetched(5); }, [&] { log.push_back("second decode"); }, {}, {}});
  second->update(true, false);
  EXPECT_EQ(log, (Log{"second decode"}));
  first->update(true, true);
  // The watched clip took the unseen one's turn (which gave no answer: it lost its turn and its
  // bytes), failed at once and went; the unseen one fetched again and has the turn back.
  EXPECT_EQ(first, nullptr);
  EXPECT_TRUE(second->holdsTurn());
  EXPECT_EQ(turns.holders(), 1);
  EXPECT_EQ(log, (Log{"second decode", "first decode", "second decode"}));
}

}  // namespace
}  // namespace brimvale::mediadecoder
