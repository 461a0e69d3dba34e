/*
 * Turns captured text into a short fingerprint and keeps the captures that can be served.
 * updateContentWithText cuts the text into paragraphs, splits them with the two sets held by the
 * shared DVACharacterSets, and passes the tokens to selectShinglesFromTokens. From there the
 * rolling hash feeds updateHeapWithHash, and shingleHash encodes what the heap has kept. Scores
 * decide both whether a text is hashed at all and which queued capture is served. DVACharacterSets
 * guards its state with its own serial queue, while DVAContent and DVAContentQueue rely on their
 * caller to serialize access.
 */
#include "ads/core/DVAContent.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>

#include <cmath>

#include "ads/core/DVAMurmurHash3.h"
#include "crypto/Crypto.h"
#include "foundation/BaseNEncoding.h"
#include "foundation/ValueJson.h"

namespace brimvale::ads {

// ---- character sets ----

struct DVACharacterSet::Impl {
  icu::UnicodeSet set;
};

namespace {
// The assignment below works because the new Impl starts with an unfrozen set; ICU ignores changes
// to a frozen one.
std::shared_ptr<const DVACharacterSet::Impl> frozen(icu::UnicodeSet set) {
  set.freeze();  // frozen sets may be read from any thread
  auto impl = std::make_shared<DVACharacterSet::Impl>();
  impl->set = std::move(set);
  return impl;
}
}  // namespace

DVACharacterSet::DVACharacterSet() : impl_(frozen(icu::UnicodeSet())) {}

// Both ends are inclusive and overlapping ranges merge. An empty list gives an empty set, which
// matches nothing.
DVACharacterSet DVACharacterSet::withRanges(const std::vector<std::pair<char32_t, char32_t>>& firstAndLast) {
  icu::UnicodeSet set;
  for (auto [first, last] : firstAndLast) set.add(static_cast<UChar32>(first), static_cast<UChar32>(last));
  DVACharacterSet result;
  result.impl_ = frozen(std::move(set));
  return result;
}

DVACharacterSet DVACharacterSet::alphanumeric() {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(UNICODE_STRING_SIMPLE("[[:L:][:M:][:N:]]"), status);
  DVACharacterSet result;
  // If ICU rejects the pattern, the result stays the empty set, so no character would count as
  // part of a word.
  if (U_SUCCESS(status)) result.impl_ = frozen(std::move(set));
  return result;
}

bool DVACharacterSet::contains(char32_t c) const { return impl_->set.contains(static_cast<UChar32>(c)); }

DVACharacterSet DVACharacterSets::builtInCharacterDelimitedSet() {
  // Built once, on first use; the copies handed out share it. The gap at U+30FB leaves out the
  // katakana middle dot, which is punctuation and so separates words under the built-in sets.
  static const DVACharacterSet set = DVACharacterSet::withRanges({
      {0x4E00, 0x9FCC},
      {0x3400, 0x4DB5},
      {0x20000, 0x2A6D6},
      {0x3300, 0x33FF},
      {0xF900, 0xFAFF},
      {0x2F800, 0x2FA1F},
      {0x3100, 0x312F},
      {0x31A0, 0x31BF},
      {0x3040, 0x309F},
      {0x30A0, 0x30FA},
      {0x30FC, 0x30FF},
      {0x3200, 0x32FF},
      {0xFF66, 0xFF9D},
      {0xFFA1, 0xFFDC},
      {0x1B000, 0x1B0FF},
      {0x31F0, 0x31FF},
      {0xAC00, 0xD7AF},
      {0x1100, 0x11FF},
  });
  return set;
}

namespace {
DVACharacterSet builtInSpaceDelimitedSet() {
  static const DVACharacterSet set = DVACharacterSet::alphanumeric();
  return set;
}

std::optional<std::int64_t> wholeNumber(const foundation::Value& v) {
  if (auto* i = v.get<std::int64_t>()) return *i;
  if (auto* d = v.get<double>()) {
    // The bounds come before the cast because converting NaN or an out-of-range double to an
    // integer is undefined. Negative values stored as integers pass through this function and are
    // refused by the caller.
    if (std::isfinite(*d) && *d >= 0 && *d <= 0x110000) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::vector<std::pair<char32_t, char32_t>>> DVAUnicodeRangesFromFlag(const foundation::Value& value) {
  std::optional<foundation::Value> parsed;
  if (auto* text = value.get<std::string>()) parsed = foundation::valueFromJsonText(*text, 3);
  // Text that yields no JSON value leaves v as the original string, which is not an array, so the
  // result is nullopt.
  const foundation::Value& v = parsed ? *parsed : value;
  const auto* pairs = v.get<foundation::Array>();
  if (!pairs) return std::nullopt;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  for (const auto& element : *pairs) {
    const auto* pair = element.get<foundation::Array>();
    if (!pair || pair->size() != 2) return std::nullopt;
    auto location = wholeNumber((*pair)[0]);
    auto length = wholeNumber((*pair)[1]);
    // One bad pair rejects the whole flag instead of being skipped. The end is exclusive, so a
    // range may reach 0x110000 but not pass it.
    if (!location || !length || *location < 0 || *length < 0 || *location + *length > 0x110000) return std::nullopt;
    // Converts location and length to first and last: [19968, 2] becomes 19968 to 19969. A zero
    // length is valid but adds nothing, since its last code point would come before its first. An
    // empty array therefore returns an empty list, not nullopt, and updateCharacterSets then
    // installs an empty set.
    if (*length > 0) ranges.emplace_back(static_cast<char32_t>(*location), static_cast<char32_t>(*location + *length - 1));
  }
  return ranges;
}

DVACharacterSets& DVACharacterSets::sharedInstance() {
  // Never deleted, so the raw this captured by updateCharacterSets stays valid until the process
  // ends. An instance made any other way must outlive the blocks it has queued.
  static DVACharacterSets* instance = new DVACharacterSets(foundation::UserDefaults::standard());
  return *instance;
}

// The flags are read asynchronously, but the getters wait on the same serial queue, so a getter
// called after construction sees the result of this first read.
DVACharacterSets::DVACharacterSets(foundation::UserDefaults& defaults) : defaults_(defaults) { updateCharacterSets(); }

DVACharacterSet DVACharacterSets::characterDelimitedSet() const {
  DVACharacterSet copy;
  // Runs synchronously on lockQueue_, so calling it from a block already on that queue would
  // deadlock. The built-in set stands in until a flag has been stored.
  lockQueue_.sync([&] { copy = characterDelimitedSet_.value_or(builtInCharacterDelimitedSet()); });
  return copy;
}

DVACharacterSet DVACharacterSets::spaceDelimitedSet() const {
  DVACharacterSet copy;
  lockQueue_.sync([&] { copy = spaceDelimitedSet_.value_or(builtInSpaceDelimitedSet()); });
  return copy;
}

void DVACharacterSets::updateCharacterSets() {
  lockQueue_.async([this] {
    auto update = [&](const char* key, std::optional<DVACharacterSet>& set, DVACharacterSet builtIn) {
      auto value = defaults_.object(key);
      if (!value) return;
      auto ranges = DVAUnicodeRangesFromFlag(*value);
      set = ranges ? DVACharacterSet::withRanges(*ranges) : builtIn;
    };
    update(kDVACharacterDelimitedRangeKey, characterDelimitedSet_, builtInCharacterDelimitedSet());
    update(kDVASpaceDelimitedRangeKey, spaceDelimitedSet_, builtInSpaceDelimitedSet());
  });
}

std::vector<std::string> DVATokenizeParagraph(std::u16string_view paragraph, const DVACharacterSet& characterDelimited,
                                              const DVACharacterSet& spaceDelimited) {
  icu::UnicodeString text(paragraph.data(), static_cast<int32_t>(paragraph.size()));
  // Lower-casing comes first because it can change the length: U+0130 becomes "i" plus a combining
  // dot. The fixed locale keeps tokens, and so their hashes, independent of the device language;
  // Turkish rules would map "I" to a dotless i.
  text.toLower(icu::Locale("en_US"));
  std::vector<std::string> tokens;
  icu::UnicodeString word;
  // Does nothing for an empty word, so runs of separators produce no empty tokens.
  auto endWord = [&] {
    if (word.isEmpty()) return;
    std::string utf8;
    word.toUTF8String(utf8);  // a lone surrogate becomes U+FFFD
    tokens.push_back(std::move(utf8));
    word.remove();
  };
  for (int32_t i = 0; i < text.length(); ++i) {
    char16_t unit = text.charAt(i);
    // This set must be tested first. Ideographs are also letters, so they belong to both built-in
    // sets, and the other order would glue a run of them into one word. The first endWord flushes
    // the pending word and the second emits the character alone: "ab中c" gives "ab", "中", "c".
    if (characterDelimited.contains(unit)) {
      endWord();
      word.append(unit);
      endWord();
    } else if (spaceDelimited.contains(unit)) {
      word.append(unit);
    } else {
      endWord();
    }
  }
  // The last word has no separator after it to end it.
  endWord();
  return tokens;
}

// ---- hashing ----

std::uint64_t DVATokenHashOfMurmurValue(std::uint32_t murmur) {
  // The value is read as signed and the sum taken in unsigned 64-bit arithmetic, so the least
  // value wraps to 2^64 - 1 before the reduction, as the ad service computes it.
  auto sum = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(murmur))) + 2147483647u;
  // For example, murmur 0 gives 2147483647 and reduces to 1073676288, while 0x80000001, read as
  // -2147483647, gives 0.
  return sum % kDVAShingleModulus;
}

std::uint64_t DVATokenHash(std::string_view utf8Token) { return DVATokenHashOfMurmurValue(DVAMurmurHash3(utf8Token)); }

namespace {
std::vector<std::uint64_t> tokenHashes(const std::vector<std::string>& tokens) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(tokens.size());
  for (const auto& token : tokens) hashes.push_back(DVATokenHash(token));
  return hashes;
}

// Square-and-multiply: exponent 5 (binary 101) multiplies base^1 and base^4. Both factors stay
// below the modulus, which is under 2^31, so no product overflows 64 bits. Exponent 0 gives 1.
std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  base %= kDVAShingleModulus;
  while (exponent > 0) {
    if (exponent & 1) result = (result * base) % kDVAShingleModulus;
    base = (base * base) % kDVAShingleModulus;
    exponent >>= 1;
  }
  return result;
}
}  // namespace

int DVAShingleHashTupleCompare(const DVAShingleHashTuple& a, const DVAShingleHashTuple& b) {
  // The token texts are not compared, so two shingles with equal counts and equal hashes count as
  // the same one when the heap looks for duplicates.
  if (a.shingle.size() != b.shingle.size()) return a.shingle.size() < b.shingle.size() ? -1 : 1;
  if (a.hashValue != b.hashValue) return a.hashValue < b.hashValue ? -1 : 1;
  return 0;
}

// ---- one capture ----

std::int64_t DVABoundedIntegerFlag(const foundation::UserDefaults& defaults, const char* key, std::int64_t fallback,
                                   std::int64_t least, std::int64_t most) {
  if (!defaults.object(key)) return fallback;
  auto value = defaults.integer(key);
  // An out-of-range value is not clamped: a maximum_shingle_count of 5000 gives the fallback 10,
  // not 1000.
  return value < least || value > most ? fallback : value;
}

DVAContentSettings DVAContentSettings::read(const foundation::UserDefaults& defaults) {
  DVAContentSettings s;
  // Bounds keep the score inside 64 bits and the work of one capture small.
  s.contentAgeWeight = DVABoundedIntegerFlag(defaults, "/deviri/ads/content_age_weight", 1, 0, 1'000'000);
  s.contentLengthWeight = DVABoundedIntegerFlag(defaults, "/deviri/ads/content_length_weight", 1, 0, 1'000'000);
  // The lower bound of 1 is needed: with 0, updateHeapWithHash would dereference the null minimum
  // of an empty heap.
  s.maximumShingleCount = DVABoundedIntegerFlag(defaults, "/deviri/ads/maximum_shingle_count", 10, 1, 1000);
  s.minimumParagraphLength = DVABoundedIntegerFlag(defaults, "/deviri/ads/minimum_paragraph_length", 6, 0, 1'000'000);
  // A length of 0 would make the exponent length - 1 in applyRollingHashToTokens wrap around.
  s.shingleLength = DVABoundedIntegerFlag(defaults, "/deviri/ads/shingle_length", 6, 1, 100);
  return s;
}

DVAContent::DVAContent(std::uint64_t sequenceNumber, DVAContentSettings settings)
    : sequenceNumber_(sequenceNumber), settings_(settings) {}

void DVAContent::updateContentWithText(std::string_view text) {
  if (text.empty()) return;
  icu::UnicodeString whole = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<std::u16string> paragraphs;
  int32_t start = 0;
  // With <=, a text ending in "\n" still yields its last, empty paragraph, which counts when the
  // minimum length is 0. Each pass moves start past end, so the loop ends.
  while (start <= whole.length()) {
    int32_t end = whole.indexOf(u'\n', start);
    if (end < 0) end = whole.length();
    if (end - start >= settings_.minimumParagraphLength) {
      paragraphs.emplace_back(whole.getBuffer() + start, whole.getBuffer() + end);
      // Accumulates over all texts given to this capture, so the score below reflects the whole
      // capture and not just this text.
      contentTotalLength_ += end - start;
    }
    start = end + 1;
  }
  auto newScore = settings_.contentLengthWeight * contentTotalLength_ +
                  settings_.contentAgeWeight * static_cast<std::int64_t>(sequenceNumber_);
  // With default weights, sequence number 3 and one paragraph of 20 units score 20 + 3 = 23. A
  // second text with only short paragraphs gives 23 again and stops here, before any tokenizing.
  if (newScore <= score_) return;
  score_ = newScore;
  // Both sets are fetched once, so a flag update arriving midway cannot split paragraphs of the
  // same text differently.
  auto& sets = DVACharacterSets::sharedInstance();
  auto characterDelimited = sets.characterDelimitedSet();
  auto spaceDelimited = sets.spaceDelimitedSet();
  for (const auto& paragraph : paragraphs) {
    selectShinglesFromTokens(DVATokenizeParagraph(paragraph, characterDelimited, spaceDelimited));
  }
  fingerprint_ = shingleHash();
}

void DVAContent::selectShinglesFromTokens(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return;
  const auto length = static_cast<std::size_t>(settings_.shingleLength);
  const std::size_t k = std::min(tokens.size(), length);
  auto hashes = tokenHashes(tokens);
  std::uint64_t h = hashes[0];
  // Horner's rule: the first token ends up weighted by base^(k-1) and the last by 1, the form the
  // rolling step relies on. A paragraph with fewer tokens than the shingle length gives one
  // shorter shingle.
  for (std::size_t i = 1; i < k; ++i) h = ((h * kDVAShingleBase) % kDVAShingleModulus + hashes[i]) % kDVAShingleModulus;
  updateHeapWithHash(h, std::vector<std::string>(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(k)));
  if (tokens.size() > length) applyRollingHashToTokens(tokens, h);
}

// baseHash must be the hash of the first `length` tokens; the caller has already offered that
// shingle to the heap. With length 6 and 8 tokens, the loop adds the shingles starting at tokens 1
// and 2.
void DVAContent::applyRollingHashToTokens(const std::vector<std::string>& tokens, std::uint64_t baseHash) {
  const auto length = static_cast<std::size_t>(settings_.shingleLength);
  if (tokens.size() < length) return;
  constexpr std::uint64_t M = kDVAShingleModulus;
  const std::uint64_t power = powerModulo(kDVAShingleBase, length - 1);
  auto hashes = tokenHashes(tokens);
  std::uint64_t h = baseHash;
  for (std::size_t i = 0; i + length < tokens.size(); ++i) {
    const std::uint64_t out = hashes[i];
    const std::uint64_t in = hashes[i + length];
    // Removes the outgoing token's term, shifts the rest by one power and adds the incoming token:
    // for length 2, a*B + b becomes b*B + c. Adding M before subtracting keeps the unsigned
    // difference from wrapping below zero.
    h = (in + (((h + M - (out * power) % M) % M) * kDVAShingleBase) % M) % M;
    updateHeapWithHash(h, std::vector<std::string>(tokens.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                                   tokens.begin() + static_cast<std::ptrdiff_t>(i + 1 + length)));
  }
}

void DVAContent::updateHeapWithHash(std::uint64_t hashValue, std::vector<std::string> shingle) {
  const auto most = static_cast<std::size_t>(settings_.maximumShingleCount);
  if (heap_.count() >= most && heap_.minimum()->hashValue >= hashValue) return;
  DVAShingleHashTuple tuple{std::move(shingle), hashValue};
  // Checked before adding, so a phrase repeated on screen takes one slot.
  if (heap_.containsObject(tuple)) return;
  heap_.addObject(std::move(tuple));
  // The heap briefly holds one more than the limit. The evicted element may be the new one, when
  // it has fewer tokens than all the others.
  if (heap_.count() > most) heap_.removedMinimum();
}

// Encodes the shingles in sorted order, because the heap's internal layout depends on the order of
// insertion and captures with equal shingles must get equal fingerprints for deduplicate to match
// them.
std::string DVAContent::shingleHash() const {
  auto sorted = heap_.sortedObjects();
  if (!sorted) return "";
  std::string digestPrefixes;
  for (const auto& tuple : *sorted) {
    std::string bytes;
    for (const auto& token : tuple.shingle) {
      std::uint32_t x = DVAMurmurHash3(token);
      // Folds the four bytes of the token's hash into one by XOR: 0x12345678 gives 0x08. A
      // six-token shingle therefore feeds six bytes to MD5.
      bytes.push_back(static_cast<char>((x ^ (x >> 8) ^ (x >> 16) ^ (x >> 24)) & 0xff));
    }
    auto digest = crypto::md5(bytes);
    // Ten shingles give 40 bytes, which encode to 56 characters including two of padding.
    digestPrefixes.append(reinterpret_cast<const char*>(digest.data()), 4);
  }
  static const foundation::BaseNEncoding encoder = [] {
    auto e = foundation::BaseNEncoding::rfc4648Base64WebsafeStringEncoding();
    e.setDoPad(true);
    return e;
  }();
  return encoder.encode(digestPrefixes);
}

std::vector<DVAShingleHashTuple> DVAContent::shingles() const { return heap_.sortedObjects().value_or(std::vector<DVAShingleHashTuple>{}); }

// ---- the captures kept for serving ----

void DVAContentQueue::remove(std::uint64_t sequenceNumber) {
  // The map and the list must hold the same numbers, since queuedContents dereferences the capture
  // it looks up for a listed number. An unknown number changes neither.
  contents_.erase(sequenceNumber);
  std::erase(sequenceNumbers_, sequenceNumber);
}

void DVAContentQueue::enqueueContent(std::shared_ptr<DVAContent> content) {
  if (!content || size_ == 0) return;
  // The front is the capture enqueued first, whatever its number.
  if (contents_.size() >= size_ && !sequenceNumbers_.empty()) remove(sequenceNumbers_.front());
  // Read before content is moved into the map, which leaves the pointer null.
  auto number = content->sequenceNumber();
  if (contents_.count(number)) std::erase(sequenceNumbers_, number);  // a replaced entry is listed once
  contents_[number] = std::move(content);
  sequenceNumbers_.push_back(number);
}

void DVAContentQueue::deduplicate(const DVAContent& content) {
  // Numbers are gathered first because removing inside the loop would invalidate the map iterator.
  // If 3 and 5 are queued with the fingerprint of a new capture 7, both go. If the given capture
  // has the lower number, its own number is marked, which has no effect unless it is queued.
  std::vector<std::uint64_t> marked;
  for (const auto& [number, queued] : contents_) {
    if (queued.get() == &content || queued->fingerprint() != content.fingerprint()) continue;
    marked.push_back(std::min(number, content.sequenceNumber()));
  }
  for (auto number : marked) remove(number);
}

std::shared_ptr<DVAContent> DVAContentQueue::contentWithHighestScore() const {
  std::shared_ptr<DVAContent> best;
  // The map runs in ascending sequence numbers and only a strictly greater score replaces the
  // best, so equal scores go to the oldest capture.
  for (const auto& [number, content] : contents_) {
    // Each serving deducts 100, so a capture scoring 150 can be served at 150 and at 50, then
    // stays queued at -50 without being chosen.
    if (content->score() > 0 && (!best || content->score() > best->score())) best = content;
  }
  return best;
}

std::shared_ptr<DVAContent> DVAContentQueue::contentWithSequenceNumber(std::uint64_t sequenceNumber) const {
  auto it = contents_.find(sequenceNumber);
  return it == contents_.end() ? nullptr : it->second;
}

}  // namespace brimvale::ads
