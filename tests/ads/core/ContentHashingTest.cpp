/*
 * Checks the path from the text on screen to a content fingerprint, first in pieces and then as a
 * whole. Paragraphs are split into tokens, tokens are hashed with MurmurHash3 and joined into
 * shingles, and the shingles kept by a DVAContent form its fingerprint. Captures wait in a bounded
 * queue, from which the one with the highest score is served and then loses score. The later tests
 * run DVAContentHashing over a real view tree, where walks and text answers arrive through the
 * main dispatch queue, so they must run that queue before they look at results.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "ads/core/DVAContent.h"
#include "ads/core/DVAContentHashing.h"
#include "ads/core/DVAMurmurHash3.h"
#include "foundation/BaseNEncoding.h"
#include "support/Files.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TempDir;

// MurmurHash3 reads blocks of four bytes and then a tail of up to three. The inputs cover the
// empty string, tails of one, two and three bytes, and whole blocks, with several seeds. The four
// zero bytes need an explicit length, since a plain literal would end at the first one.
TEST(MurmurHash3Test, PublishedVectors) {
  struct Case {
    std::string bytes;
    std::uint32_t seed, expected;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xFFFFFFFF, 0x81F16F39},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {"a", 0x9747B28C, 0x7FA09EA6},
      {"ab", 0x9747B28C, 0x74875592},
      {"abc", 0x9747B28C, 0xC84A62DD},
      {"abcd", 0x9747B28C, 0xF0478627},
      {"aaaa", 0x9747B28C, 0x5A97808A},
      {"hello", 0, 0x248BFA47},
      {"Hello, world!", 0x9747B28C, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DVAMurmurHash3(c.bytes.data(), c.bytes.size(), c.seed), c.expected) << '"' << c.bytes << "\" seed " << c.seed;
  }
}

TEST(ContentHashTest, TokenHashReadsTheValueAsSignedAndWrapsInSixtyFourBits) {
  // -2^31 + 2147483647 is -1, i.e. 2^64 - 1 before the reduction.
  EXPECT_EQ(DVATokenHashOfMurmurValue(0x80000000u), 18446744073709551615ull % kDVAShingleModulus);
  EXPECT_EQ(DVATokenHashOfMurmurValue(0x80000000u), 1067515982u);
  // Zero becomes 2147483647 after the shift. One subtraction is enough to reduce it, as the
  // modulus is more than half of that value.
  EXPECT_EQ(DVATokenHashOfMurmurValue(0), 2147483647u - kDVAShingleModulus);
  // The largest positive value gives 4294967294 before the reduction, more than a signed 32-bit
  // integer holds, hence the ull in the expected sum.
  EXPECT_EQ(DVATokenHashOfMurmurValue(0x7FFFFFFFu), (2ull * 2147483647u) % kDVAShingleModulus);
  // The hash constant is the vector for hello with seed 0 from the test above, which ties the
  // token hash to that seed.
  EXPECT_EQ(DVATokenHash("hello"), DVATokenHashOfMurmurValue(0x248BFA47));
}

// The input is UTF-16 and the tokens are UTF-8 in lower case. A character of the first set is a
// token by itself, characters of the second set build up words, and anything else ends a word
// without giving an empty token.
TEST(ContentHashTest, Tokeniser) {
  struct Case {
    std::u16string paragraph;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {u"", {}},
      {u"Hello, World!", {"hello", "world"}},
      {u"  spaced\tout--words ", {"spaced", "out", "words"}},
      {u"ab\u4E2Dcd", {"ab", "\u4E2D", "cd"}},  // an ideograph ends the word and stands alone
      {u"\u4E2D\u6587", {"\u4E2D", "\u6587"}},
      {u"\u30AB\u30BF", {"\u30AB", "\u30BF"}},                  // katakana
      {u"\uD55C\uAD6D\uC5B4", {"\uD55C", "\uAD6D", "\uC5B4"}},  // hangul syllables
      {u"a\U0001F600b", {"a", "b"}},                            // above U+FFFF: a separator
      {u"\U00020000x", {"x"}},                                  // even an ideograph there (two units)
      {u"\u00C4RGER \u00FCber 3 apples", {"\u00E4rger", "\u00FCber", "3", "apples"}},
      {u"caf\u0065\u0301", {"caf\u0065\u0301"}},  // combining marks stay in the word
  };
  auto characterDelimited = DVACharacterSets::builtInCharacterDelimitedSet();
  auto spaceDelimited = DVACharacterSet::alphanumeric();
  for (const auto& c : cases) {
    EXPECT_EQ(DVATokenizeParagraph(c.paragraph, characterDelimited, spaceDelimited), c.tokens)
        << std::string(c.paragraph.begin(), c.paragraph.end());
  }
}

TEST(ContentHashTest, CharacterSetFlagsReplaceTheBuiltInSets) {
  TempDir dir;
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  {
    DVACharacterSets sets(defaults);  // no flags: the built-in sets
    EXPECT_TRUE(sets.characterDelimitedSet().contains(0x4E2D));
    EXPECT_TRUE(sets.spaceDelimitedSet().contains(U'\u00E9'));
    EXPECT_FALSE(sets.spaceDelimitedSet().contains(U'-'));

    // [location, length]: 'a' to 'c'; ASCII digits. As JSON text or as an array.
    defaults.set(kDVACharacterDelimitedRangeKey, "[[97, 3]]");
    // One flag is JSON text and the other an array, to cover both forms. Location 48 with length
    // 10 is 0 to 9.
    defaults.set(kDVASpaceDelimitedRangeKey, foundation::Array{foundation::Value(foundation::Array{48, 10})});
    sets.updateCharacterSets();
    auto delimited = sets.characterDelimitedSet();
    EXPECT_TRUE(delimited.contains(U'a'));
    EXPECT_TRUE(delimited.contains(U'c'));
    EXPECT_FALSE(delimited.contains(U'd'));
    // The flag takes the place of the built-in set and is not added to it, so the ideograph is
    // gone.
    EXPECT_FALSE(delimited.contains(0x4E2D));
    EXPECT_TRUE(sets.spaceDelimitedSet().contains(U'7'));
    EXPECT_FALSE(sets.spaceDelimitedSet().contains(U'x'));

    // A value of any other form restores the built-in set; a removed key keeps the current one.
    defaults.set(kDVACharacterDelimitedRangeKey, "[[97, 3, 1]]");
    defaults.remove(kDVASpaceDelimitedRangeKey);
    sets.updateCharacterSets();
    EXPECT_TRUE(sets.characterDelimitedSet().contains(0x4E2D));
    EXPECT_FALSE(sets.characterDelimitedSet().contains(U'a'));
    // The digits from the removed flag still hold here; with the built-in set x would be
    // contained.
    EXPECT_FALSE(sets.spaceDelimitedSet().contains(U'x'));
  }
  // One bad entry is enough to refuse a flag: a range without a length, a negative location, a
  // range that runs past U+10FFFF (1114100 + 100), an object, a number as text, and text that is
  // not JSON.
  for (const char* bad : {"[[1]]", "[[-1, 2]]", "[[1114100, 100]]", "{\"a\": 1}", "[[\"1\", 2]]", "not json"}) {
    EXPECT_FALSE(DVAUnicodeRangesFromFlag(foundation::Value(bad))) << bad;
  }
  // The pairs that come back hold the first and last character, both included: location 65 with
  // length 2 is 65 to 66. A length of zero is valid but gives no range.
  EXPECT_EQ(DVAUnicodeRangesFromFlag(foundation::Value("[[65, 2], [10, 0]]")),
            (std::vector<std::pair<char32_t, char32_t>>{{65, 66}}));
}

TEST(ContentHashTest, BinaryHeapKeepsTheLeastInFront) {
  DVABinaryHeap<int> heap;
  EXPECT_EQ(heap.minimum(), nullptr);
  EXPECT_FALSE(heap.sortedObjects());
  EXPECT_FALSE(heap.removedMinimum());
  // The fixed seed makes a failure repeatable. Values below 1000 may occur twice, and the heap
  // must keep such duplicates, as it is compared with the complete sorted list.
  std::mt19937 random(7);
  std::vector<int> added;
  for (int i = 0; i < 200; ++i) {
    added.push_back(static_cast<int>(random() % 1000));
    heap.addObject(added.back());
  }
  std::sort(added.begin(), added.end());
  // Asking for the sorted objects does not empty the heap; the loop below still takes out each of
  // the 200 values.
  EXPECT_EQ(*heap.sortedObjects(), added);
  EXPECT_TRUE(heap.containsObject(added[17]));
  EXPECT_FALSE(heap.containsObject(1000));
  for (int expected : added) {
    ASSERT_EQ(*heap.minimum(), expected);
    EXPECT_EQ(heap.removedMinimum(), expected);
  }
  EXPECT_EQ(heap.count(), 0u);

  // A comparator of its own: the greatest first.
  DVABinaryHeap<int> reversed([](const int& a, const int& b) { return b - a; });
  for (int v : {3, 9, 1}) reversed.addObject(v);
  EXPECT_EQ(*reversed.minimum(), 9);
}

// Computes the hash of one window from scratch by Horner's rule, as a reference for the rolling
// form. Three tokens a, b, c give a*B^2 + b*B + c modulo the modulus, so the order of the tokens
// matters. The modulus is applied at each step to keep the running value small.
std::uint64_t directPolynomial(const std::vector<std::string>& window) {
  std::uint64_t h = 0;
  for (const auto& token : window) h = (h * kDVAShingleBase + DVATokenHash(token)) % kDVAShingleModulus;
  return h;
}

// Selects shingles from random tokens and compares them with windows hashed one by one. Lengths of
// 1 to 8 against 0 to 39 tokens include inputs that are empty or shorter than one shingle. Both
// sides are sets, so neither the order nor repeated windows count.
TEST(ContentHashTest, RollingHashEqualsTheDirectPolynomialOnEveryWindow) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    DVAContentSettings settings;
    settings.shingleLength = 1 + static_cast<std::int64_t>(random() % 8);
    // At most 39 windows can arise, so the limit drops none and a missing shingle must be an error
    // in the selection.
    settings.maximumShingleCount = 1000;  // keep every shingle
    const std::size_t length = static_cast<std::size_t>(settings.shingleLength);
    std::vector<std::string> tokens(random() % 40);
    // With 50 possible words tokens repeat, so the same word also leaves and enters a window at
    // different places.
    for (auto& token : tokens) token = "w" + std::to_string(random() % 50);

    DVAContent content(1, settings);
    content.selectShinglesFromTokens(tokens);

    std::set<std::pair<std::vector<std::string>, std::uint64_t>> expected;
    if (!tokens.empty()) {
      // Fewer tokens than the shingle length still give one shorter shingle: 3 tokens with length
      // 8 give a single window of 3.
      std::vector<std::string> first(tokens.begin(), tokens.begin() + std::min(tokens.size(), length));
      expected.emplace(first, directPolynomial(first));
    }
    // Starts at 1 because the first window is already in the set. With 10 tokens and length 4 the
    // starts run from 1 to 6; with too few tokens the loop does not run.
    for (std::size_t i = 1; i + length <= tokens.size(); ++i) {
      std::vector<std::string> window(tokens.begin() + i, tokens.begin() + i + length);
      expected.emplace(window, directPolynomial(window));
    }
    std::set<std::pair<std::vector<std::string>, std::uint64_t>> kept;
    for (const auto& tuple : content.shingles()) kept.emplace(tuple.shingle, tuple.hashValue);
    ASSERT_EQ(kept, expected) << "round " << round << ", " << tokens.size() << " tokens, L " << length;
  }
}

TEST(ContentHashTest, ParagraphsShinglesAndScore) {
  DVAContent content(1);
  content.updateContentWithText("short\none two three four five six seven\none two three");
  // "short" (5 units) is ignored; 7 tokens give tokens 0-5 and 1-6; 3 tokens give one shingle.
  auto shingles = content.shingles();
  ASSERT_EQ(shingles.size(), 3u);
  EXPECT_EQ(shingles[0].shingle, (std::vector<std::string>{"one", "two", "three"}));
  // The two longer shingles are compared as a set, so the test does not depend on which of them
  // comes first.
  std::set<std::vector<std::string>> six{shingles[1].shingle, shingles[2].shingle};
  EXPECT_EQ(six, (std::set<std::vector<std::string>>{{"one", "two", "three", "four", "five", "six"},
                                                     {"two", "three", "four", "five", "six", "seven"}}));
  EXPECT_EQ(content.contentTotalLength(), 33 + 13);
  // The score is the counted length, 33 + 13, plus a share for the age weight, here 1 for sequence
  // number 1. Newer captures of equal length therefore score higher.
  EXPECT_EQ(content.score(), 46 + 1);
  auto fingerprint = content.fingerprint();
  // Each shingle gives four bytes, so three give 12, and base-64 turns them into 16 characters
  // without padding.
  EXPECT_EQ(fingerprint.size(), 16u);  // 12 bytes

  // Only short paragraphs: the score does not grow, and nothing changes.
  content.updateContentWithText("tiny\nbits\nhere");
  EXPECT_EQ(content.score(), 47);
  EXPECT_EQ(content.fingerprint(), fingerprint);
  EXPECT_EQ(content.shingles().size(), 3u);
}

TEST(ContentHashTest, FingerprintBytes) {
  // Expected values worked out independently (direct polynomial, MD5, URL-safe base-64).
  DVAContent fox(1);
  fox.updateContentWithText("The quick brown fox jumps over the lazy dog");
  // Nine words give four windows of six, so 16 bytes and 24 characters with the padding. The three
  // words below give one shingle, so four bytes and eight characters.
  EXPECT_EQ(fox.fingerprint(), "CVKL52qMYV_9iRMRHJHZ9w==");
  DVAContent three(1);
  three.updateContentWithText("one two three");
  EXPECT_EQ(three.fingerprint(), "kwg8aw==");

  // Ten shingles kept: 40 bytes, 56 characters.
  DVAContent many(1);
  std::string text;
  // Sixty words have 55 windows of six, well above the ten that are kept.
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
  many.updateContentWithText(text);
  EXPECT_EQ(many.shingles().size(), 10u);
  EXPECT_EQ(many.fingerprint().size(), 56u);
  auto bytes = foundation::BaseNEncoding::rfc4648Base64WebsafeStringEncoding().decode(many.fingerprint());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 40u);

  DVAContent none(1);
  // This has the same 13 units as "one two three", so it is not skipped for its length. It has no
  // words, though, and without shingles the fingerprint is empty.
  none.updateContentWithText("!!!!!! ??????");
  EXPECT_EQ(none.fingerprint(), "");
}

// Builds a capture with the default settings; the number serves as its sequence number, which also
// enters the score.
std::shared_ptr<DVAContent> capture(std::uint64_t number, const std::string& text) {
  auto content = std::make_shared<DVAContent>(number);
  content->updateContentWithText(text);
  return content;
}

TEST(ContentHashTest, ContentQueue) {
  DVAContentQueue queue(2);
  // A null capture is ignored. Had it taken a place, capture 2 would have been evicted with
  // capture 1 further down.
  queue.enqueueContent(nullptr);
  queue.enqueueContent(capture(1, "alpha beta gamma delta"));
  queue.enqueueContent(capture(2, "one two three four"));
  queue.enqueueContent(capture(3, "red green blue"));  // evicts 1
  EXPECT_EQ(queue.sequenceNumbers(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(queue.contentWithSequenceNumber(1));

  // A newer capture of the same text replaces the older one.
  auto again = capture(4, "one two three four");
  // Takes capture 2 out, since it has the same text, and leaves capture 3 alone. That makes room
  // in the queue of two, so the enqueue that follows evicts nothing.
  queue.deduplicate(*again);
  queue.enqueueContent(again);
  EXPECT_EQ(queue.sequenceNumbers(), (std::vector<std::uint64_t>{3, 4}));

  // A queue with no room drops what it is given, and asking it for the best capture gives null.
  DVAContentQueue none(0);
  none.enqueueContent(capture(1, "alpha beta gamma"));
  EXPECT_EQ(none.count(), 0u);
  EXPECT_FALSE(none.contentWithHighestScore());
}

TEST(ContentHashTest, EqualScoresServeTheOldestAndSpentScoresNever) {
  DVAContentQueue queue(10);
  // Same length, so the same score from different walks only when the age weight is 0.
  DVAContentSettings settings;
  // Without the age weight the sequence number adds nothing, so texts of equal length tie.
  settings.contentAgeWeight = 0;
  for (std::uint64_t n : {5, 3, 9}) {
    auto content = std::make_shared<DVAContent>(n, settings);
    content->updateContentWithText("text number " + std::to_string(n));
    queue.enqueueContent(content);
  }
  // Capture 5 was queued first, yet 3 is served: a tie goes to the lowest sequence number, not to
  // the place in the queue.
  EXPECT_EQ(queue.contentWithHighestScore()->sequenceNumber(), 3u);
  for (std::uint64_t n : {3, 5, 9}) {
    auto best = queue.contentWithHighestScore();
    ASSERT_TRUE(best);
    EXPECT_EQ(best->sequenceNumber(), n);
    // Each penalty pushes the score below zero, so the next call passes over that capture and
    // finds the next oldest. After three rounds nothing is left to serve.
    best->deductServedPenalty();  // 14 - 100: spent
  }
  EXPECT_FALSE(queue.contentWithHighestScore());
}

// ---- captures over a real view tree ----

class TextView : public uikit::View, public DVAContentTextSource {
public:
  // A view that offers text, either at once inside the call or, when late, 30 ms later on the main
  // queue. It counts requests and not answers, so a test can tell whether a view was asked at all.
  explicit TextView(std::string text, bool late = false) : text_(std::move(text)), late_(late) {}
  void contentTextWithCompletion(std::function<void(std::string)> completion) override {
    ++reads;
    if (late_) {
      // Copies both the callback and the text into the block, so the answer does not need the view
      // to be alive when it is sent.
      dispatch::main().after(30ms, [completion, text = text_] { completion(text); });
    } else {
      completion(text_);
    }
  }
  int reads = 0;

private:
  std::string text_;
  bool late_;
};

// A view that never answers.
class SilentView : public uikit::View, public DVAContentTextSource {
public:
  // Keeps the callback without calling it, so that a test can give the answer after the time-out.
  void contentTextWithCompletion(std::function<void(std::string)> completion) override { kept = std::move(completion); }
  std::function<void(std::string)> kept;
};

// Holds the defaults, the root view and a hand-driven timer for the capture tests. The hashing
// objects point back into the fixture, so they must not outlive it; each test therefore owns its
// own.
class ContentCaptureTest : public ::testing::Test {
protected:
  // Unlike gtk_init, gtk_init_check reports a missing display instead of ending the program, so
  // the reason can be shown.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  // The defaults file lies inside dir_, so dir_ must be declared before defaults_: members are
  // built in the order of their declaration.
  ContentCaptureTest() : defaults_(dir_.path() / "d.plist") {}

  std::unique_ptr<DVAContentHashing> make(std::chrono::milliseconds textTimeout = 2s) {
    DVAContentHashing::Environment environment;
    environment.defaults = &defaults_;
    environment.rootView = [this] { return &root_; };
    // Stands in for the scheduler: it records the interval and keeps the task, so a test fires a
    // capture by calling tick_. The function returned is the cancel action, which clears tick_ and
    // so makes a stop visible.
    environment.periodicTrigger = [this](double interval, dispatch::Block task) {
      intervals_.push_back(interval);
      tick_ = std::move(task);
      return [this] { tick_ = nullptr; };
    };
    environment.textTimeout = textTimeout;
    return std::make_unique<DVAContentHashing>(std::move(environment));
  }

  // Runs one capture and waits until it has been queued or dropped.
  std::vector<DVAContentHashing::QueuedContent> captureOnce(DVAContentHashing& hashing) {
    // Empty means that no answer has come yet. True says that the capture ran, not that it was
    // queued: one with an empty fingerprint is dropped and still answers true.
    std::optional<bool> captured;
    hashing.captureContent([&](bool c) { captured = c; });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return captured.has_value(); }, 5s));
    EXPECT_TRUE(captured.value_or(false));
    return hashing.queuedContents();
  }

  TempDir dir_;
  foundation::UserDefaults defaults_;
  uikit::View root_;
  std::vector<double> intervals_;
  dispatch::Block tick_;
};

TEST_F(ContentCaptureTest, TraverserVisitsPreOrderLastSubviewFirstOneWalkAtATime) {
  uikit::View a, b, a1, a2;
  root_.addSubview(a);
  root_.addSubview(b);
  a.addSubview(a1);
  a.addSubview(a2);
  auto traverser = DVAViewHierarchyTraverser::make();
  std::vector<uikit::View*> visited;
  std::vector<std::uint64_t> numbers;
  std::optional<bool> first, second;
  traverser->traverseView(
      &root_, [&](uikit::View& v, std::uint64_t n) { visited.push_back(&v), numbers.push_back(n); },
      [&](bool finished) { first = finished; });
  // The walk goes on through the main queue, which has not run yet, so this request arrives while
  // the first is under way. It is refused with false and takes no walk number.
  traverser->traverseView(
      &root_, [](uikit::View&, std::uint64_t) {}, [&](bool finished) { second = finished; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return first && second; }, 5s));
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);  // came during the walk
  // This is the order a stack gives: root puts down a and then b, b comes off first, then a puts
  // down a1 and a2.
  EXPECT_EQ(visited, (std::vector<uikit::View*>{&root_, &b, &a, &a2, &a1}));
  EXPECT_EQ(numbers, std::vector<std::uint64_t>(5, 1));

  // A view freed before its visit is skipped; the next walk has number 2.
  auto gone = std::make_unique<uikit::View>();
  root_.addSubview(*gone);
  visited.clear();
  first.reset();
  traverser->traverseView(
      &root_, [&](uikit::View& v, std::uint64_t n) { visited.push_back(&v), numbers.push_back(n); },
      [&](bool finished) { first = finished; });
  uikit::View* goneAddress = gone.get();
  // The view is destroyed after the walk was requested but before the main queue runs, so the
  // traverser must not hold on to a plain pointer to it. The saved address is merely compared, not
  // followed.
  gone.reset();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return first.has_value(); }, 5s));
  EXPECT_EQ(std::count(visited.begin(), visited.end(), goneAddress), 0);
  EXPECT_EQ(visited.size(), 5u);
  // The numbers vector was not cleared, so it holds both walks and its last entry belongs to the
  // second.
  EXPECT_EQ(numbers.back(), 2u);
}

TEST_F(ContentCaptureTest, CapturesReadTextSourcesOnlyAndServeWithAPenalty) {
  TextView web(std::string(100, 'x'));  // one paragraph of 100 units
  uikit::View plain;
  root_.addSubview(plain);
  plain.addSubview(web);
  // The interval is given as text and must arrive as the number 2.5.
  defaults_.set("/deviri/ads/traversal_interval", "2.5");

  auto hashing = make();
  // Before the first start there is nothing to serve, and the call must cope with that.
  EXPECT_FALSE(hashing->fingerprintWithServedPenaltyDeduction());
  hashing->startContentHashing();
  hashing->startContentHashing();  // already on: nothing
  EXPECT_EQ(intervals_, std::vector<double>{2.5});
  ASSERT_TRUE(tick_);

  tick_();  // what the scheduler does every interval
  ASSERT_TRUE(dispatch::runMainUntil([&] { return hashing->queuedContents().size() == 1; }, 5s));
  auto queued = hashing->queuedContents();
  EXPECT_EQ(queued[0].sequenceNumber, 1u);
  // One paragraph of 100 units plus 1 for walk 1.
  EXPECT_EQ(queued[0].score, 101);
  EXPECT_EQ(web.reads, 1);

  // 101 -> 1 -> -99: served twice, then never again.
  auto fingerprint = queued[0].fingerprint;
  EXPECT_EQ(hashing->fingerprintWithServedPenaltyDeduction(), fingerprint);
  EXPECT_EQ(hashing->fingerprintWithServedPenaltyDeduction(), fingerprint);
  EXPECT_FALSE(hashing->fingerprintWithServedPenaltyDeduction());
  // A spent capture stays in the queue with its negative score; it is just no longer chosen.
  EXPECT_EQ(hashing->queuedContents()[0].score, -99);

  // The same text again (walk 2) replaces the older capture.
  queued = captureOnce(*hashing);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].sequenceNumber, 2u);
  // The new capture starts from a fresh score of 100 + 2 and does not inherit the penalties of the
  // one it replaces.
  EXPECT_EQ(queued[0].score, 102);

  // Stopped: the captures stay servable; started again: an empty queue, walks from 1.
  hashing->stopContentHashing();
  EXPECT_FALSE(tick_);
  // Serving needs no running timer: 102 is above zero, so the capture can still be used after the
  // stop.
  EXPECT_EQ(hashing->fingerprintWithServedPenaltyDeduction(), fingerprint);
  hashing->startContentHashing();
  EXPECT_TRUE(hashing->queuedContents().empty());
  queued = captureOnce(*hashing);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].sequenceNumber, 1u);
}

TEST_F(ContentCaptureTest, ACaptureWaitsForLateTextAndDropsAnEmptyFingerprint) {
  TextView late("alpha beta gamma delta epsilon", true);
  TextView quick("zeta eta theta iota kappa");
  SilentView silent;  // the tick ends after the text time-out without it
  root_.addSubview(late);
  root_.addSubview(quick);
  root_.addSubview(silent);
  // The 300 ms leave ample time for the late view with its 30 ms, while the silent one makes this
  // capture use up the whole wait.
  auto hashing = make(300ms);
  hashing->startContentHashing();
  auto queued = captureOnce(*hashing);
  ASSERT_EQ(queued.size(), 1u);
  // Both texts are in: 30 + 25 units, walk 1.
  EXPECT_EQ(queued[0].score, 56);

  // An answer after the time-out is ignored.
  ASSERT_TRUE(silent.kept);
  // The score stays at 56, so text that comes after the capture has closed is not added to it.
  silent.kept("many many late words here now");
  EXPECT_EQ(hashing->queuedContents()[0].score, 56);

  // Walk 2 finds no words: no shingles, not queued.
  silent.removeFromSuperview();
  late.removeFromSuperview();
  quick.removeFromSuperview();
  TextView punctuation("...... !!!!!!");
  root_.addSubview(punctuation);
  queued = captureOnce(*hashing);
  // The view was read, so the capture did run. That the queue still ends with walk 1 shows it was
  // dropped for its empty fingerprint.
  EXPECT_EQ(punctuation.reads, 1);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].sequenceNumber, 1u);
}

TEST_F(ContentCaptureTest, TheSchedulerCapturesEveryIntervalUntilStopped) {
  TextView text("alpha beta gamma delta");
  root_.addSubview(text);
  defaults_.set("/deviri/ads/traversal_interval", 0.05);
  // No periodicTrigger is set here, so the built-in scheduler drives the captures, unlike in the
  // tests that use make().
  DVAContentHashing::Environment environment;
  environment.defaults = &defaults_;
  environment.rootView = [this] { return &root_; };
  DVAContentHashing hashing(std::move(environment));
  hashing.startContentHashing();
  // Two reads are needed, as a single one would not show that the timer repeats.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return text.reads >= 2; }, 5s));
  hashing.stopContentHashing();
  // The condition is never met, so this simply runs the main queue for 200 ms. The read count may
  // be taken only after that, or a late read would look like a new capture.
  dispatch::runMainUntil([] { return false; }, 200ms);  // a capture already under way ends
  const int reads = text.reads;
  // 300 ms are six intervals of 50 ms, so a timer still running would show up as further reads.
  dispatch::runMainUntil([] { return false; }, 300ms);
  EXPECT_EQ(text.reads, reads);
  EXPECT_FALSE(hashing.isContentHashingOn());
}

TEST_F(ContentCaptureTest, ConcurrentServingTakesEachScoreOnce) {
  // After ten servings the score is 1001 - 1000 = 1, still above zero, so an eleventh succeeds and
  // leaves -99.
  TextView web(std::string(1000, 'y'));  // score 1001: served 11 times
  root_.addSubview(web);
  auto hashing = make();
  hashing->startContentHashing();
  ASSERT_EQ(captureOnce(*hashing).size(), 1u);

  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  // Four threads make 40 attempts for 11 servings. If choosing a capture and deducting its penalty
  // were not one step, two threads could use the same score and the count would exceed 11.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (hashing->fingerprintWithServedPenaltyDeduction()) ++served;
      }
    });
  }
  // The threads use hashing and the counter by reference, so they must end before either is read
  // or destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served.load(), 11);
  EXPECT_EQ(hashing->queuedContents()[0].score, 1001 - 11 * 100);
}

}  // namespace
}  // namespace brimvale::ads
