#pragma once
// Fingerprints of the text the application shows, so that ad requests can say what kind of
// content the user reads without sending the text: paragraphs are split into word tokens, every
// run of consecutive tokens (a shingle) is hashed with a rolling polynomial hash, the shingles
// with the largest hashes are kept in a bounded min-heap, and those become a short base-64 text.
//
// A DVAContent and the DVAContentQueue are not thread-safe: content hashing changes them on its
// own serial queue only.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"

namespace brimvale::ads {

// An integer ad flag, or `fallback` when it is missing or outside [least, most].
std::int64_t DVABoundedIntegerFlag(const foundation::UserDefaults& defaults, const char* key, std::int64_t fallback,
                                   std::int64_t least, std::int64_t most);

// ---- character sets ----

// An immutable set of code points; copies share it.
class DVACharacterSet {
public:
  DVACharacterSet();  // empty
  // The union of the ranges, each given by its first and last code point.
  static DVACharacterSet withRanges(const std::vector<std::pair<char32_t, char32_t>>& firstAndLast);
  // Letters, marks and digits of every script.
  static DVACharacterSet alphanumeric();
  bool contains(char32_t c) const;

  struct Impl;

private:
  std::shared_ptr<const Impl> impl_;
};

inline constexpr const char* kDVACharacterDelimitedRangeKey = "/deviri/ads/character_delimited_unicode_range";
inline constexpr const char* kDVASpaceDelimitedRangeKey = "/deviri/ads/space_delimited_unicode_range";

// The two sets that split text into tokens: characters that are each a token of their own
// (ideographs, kana, hangul) and characters that make up words. The ad flags may replace either
// with a JSON array of [location, length] pairs.
class DVACharacterSets {
public:
  static DVACharacterSets& sharedInstance();  // over the standard user defaults
  explicit DVACharacterSets(foundation::UserDefaults& defaults);
  DVACharacterSets(const DVACharacterSets&) = delete;
  DVACharacterSets& operator=(const DVACharacterSets&) = delete;

  static DVACharacterSet builtInCharacterDelimitedSet();
  DVACharacterSet characterDelimitedSet() const;
  DVACharacterSet spaceDelimitedSet() const;
  // Re-reads the two flags (asynchronously): a valid value replaces the set, any other value
  // restores the built-in one, and a missing key leaves the set as it is. Called when new flags
  // have arrived.
  void updateCharacterSets();

private:
  foundation::UserDefaults& defaults_;
  mutable dispatch::SerialQueue lockQueue_{"com.deviri.daraz.character-sets"};
  std::optional<DVACharacterSet> characterDelimitedSet_;
  std::optional<DVACharacterSet> spaceDelimitedSet_;
};

// The ranges of a flag value ([[location, length], ...], as JSON text or as an array); nothing
// unless every element is a pair of non-negative whole numbers inside the Unicode code space.
std::optional<std::vector<std::pair<char32_t, char32_t>>> DVAUnicodeRangesFromFlag(const foundation::Value& value);

// Lower-cases the paragraph (en_US) and splits it into tokens, one UTF-16 unit at a time: a unit
// of `characterDelimited` ends the current word and is a token by itself, a unit of
// `spaceDelimited` extends the word, anything else ends the word and is dropped. A character
// above U+FFFF is two units that match neither set, so it separates words.
std::vector<std::string> DVATokenizeParagraph(std::u16string_view paragraph, const DVACharacterSet& characterDelimited,
                                              const DVACharacterSet& spaceDelimited);

// ---- hashing ----

inline constexpr std::uint64_t kDVAShingleModulus = 1073807359;  // 0x4000FFFF
inline constexpr std::uint64_t kDVAShingleBase = 16785407;       // 0x1001FFF

// A token's hash below the modulus, from its 32-bit MurmurHash3 value (seed 0, UTF-8 bytes).
std::uint64_t DVATokenHashOfMurmurValue(std::uint32_t murmur);
std::uint64_t DVATokenHash(std::string_view utf8Token);

// ---- the bounded heap ----

// A binary min-heap under a three-way comparator (negative, zero, positive); without one, the
// elements' own < orders them.
template <class T>
class DVABinaryHeap {
public:
  using Comparator = std::function<int(const T&, const T&)>;
  explicit DVABinaryHeap(Comparator comparator = {})
      : comparator_(comparator ? std::move(comparator) : Comparator([](const T& a, const T& b) {
          return a < b ? -1 : (b < a ? 1 : 0);
        })) {}

  void addObject(T object) {
    elements_.push_back(std::move(object));
    std::push_heap(elements_.begin(), elements_.end(), greater());
  }
  // An element that compares equal counts.
  bool containsObject(const T& object) const {
    return std::any_of(elements_.begin(), elements_.end(),
                       [&](const T& e) { return comparator_(e, object) == 0; });
  }
  std::size_t count() const { return elements_.size(); }
  const T* minimum() const { return elements_.empty() ? nullptr : &elements_.front(); }
  std::optional<T> removedMinimum() {
    if (elements_.empty()) return std::nullopt;
    std::pop_heap(elements_.begin(), elements_.end(), greater());
    T least = std::move(elements_.back());
    elements_.pop_back();
    return least;
  }
  // From the least to the greatest; nothing when empty.
  std::optional<std::vector<T>> sortedObjects() const {
    if (elements_.empty()) return std::nullopt;
    std::vector<T> sorted = elements_;
    std::stable_sort(sorted.begin(), sorted.end(), [this](const T& a, const T& b) { return comparator_(a, b) < 0; });
    return sorted;
  }

private:
  // std's heap functions keep the greatest element in front; reversing the order keeps the least.
  auto greater() const {
    return [this](const T& a, const T& b) { return comparator_(a, b) > 0; };
  }
  Comparator comparator_;
  std::vector<T> elements_;
};

struct DVAShingleHashTuple {
  std::vector<std::string> shingle;
  std::uint64_t hashValue = 0;
};
// Fewer tokens are less; with equal token counts, the smaller hash is less.
int DVAShingleHashTupleCompare(const DVAShingleHashTuple& a, const DVAShingleHashTuple& b);
inline bool operator<(const DVAShingleHashTuple& a, const DVAShingleHashTuple& b) {
  return DVAShingleHashTupleCompare(a, b) < 0;
}

// ---- one capture ----

// The ad flags that shape a capture, read (and bounded) when it is made.
struct DVAContentSettings {
  std::int64_t contentAgeWeight = 1;
  std::int64_t contentLengthWeight = 1;
  std::int64_t maximumShingleCount = 10;
  std::int64_t minimumParagraphLength = 6;
  std::int64_t shingleLength = 6;
  static DVAContentSettings read(const foundation::UserDefaults& defaults);
};

class DVAContent {
public:
  // The penalty a capture pays each time its fingerprint is served.
  static constexpr std::int64_t kServedPenalty = 100;

  explicit DVAContent(std::uint64_t sequenceNumber, DVAContentSettings settings = {});

  // Takes the paragraphs (split at "\n") at least minimumParagraphLength UTF-16 units long;
  // only when that raises the score are their shingles added and the fingerprint renewed.
  void updateContentWithText(std::string_view text);
  void selectShinglesFromTokens(const std::vector<std::string>& tokens);
  void applyRollingHashToTokens(const std::vector<std::string>& tokens, std::uint64_t baseHash);
  void updateHeapWithHash(std::uint64_t hashValue, std::vector<std::string> shingle);
  // Four bytes of MD5 per kept shingle, least first, in web-safe base-64 with "=" padding; ""
  // when no shingle is kept.
  std::string shingleHash() const;
  void deductServedPenalty() { score_ -= kServedPenalty; }

  std::uint64_t sequenceNumber() const { return sequenceNumber_; }
  std::int64_t score() const { return score_; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::int64_t contentTotalLength() const { return contentTotalLength_; }
  // The kept shingles, least first.
  std::vector<DVAShingleHashTuple> shingles() const;
  const DVAContentSettings& settings() const { return settings_; }

private:
  std::uint64_t sequenceNumber_;
  DVAContentSettings settings_;
  std::int64_t score_ = 0;
  std::string fingerprint_;
  std::int64_t contentTotalLength_ = 0;
  DVABinaryHeap<DVAShingleHashTuple> heap_{DVAShingleHashTupleCompare};
};

// ---- the captures kept for serving ----

class DVAContentQueue {
public:
  explicit DVAContentQueue(std::size_t size) : size_(size) {}

  // Evicts the oldest when full; nothing for no content or a queue of size 0.
  void enqueueContent(std::shared_ptr<DVAContent> content);
  // Removes the queued captures with the same fingerprint as `content` (the older of each pair).
  void deduplicate(const DVAContent& content);
  // The capture with the greatest score above 0; of equal scores, the lowest sequence number.
  std::shared_ptr<DVAContent> contentWithHighestScore() const;
  std::shared_ptr<DVAContent> contentWithSequenceNumber(std::uint64_t sequenceNumber) const;

  std::size_t size() const { return size_; }
  std::size_t count() const { return contents_.size(); }
  const std::vector<std::uint64_t>& sequenceNumbers() const { return sequenceNumbers_; }

private:
  void remove(std::uint64_t sequenceNumber);

  std::map<std::uint64_t, std::shared_ptr<DVAContent>> contents_;
  std::vector<std::uint64_t> sequenceNumbers_;
  std::size_t size_;
};

}  // namespace brimvale::ads
