#pragma once
// A general JSON value: one node of a JSON document (dictionary, array, string, number, Boolean
// or null) with its kind, typed accessors, subscripts and paths, iteration, comparison and text
// output. Reads never fail: a read that cannot be served gives a Null value that carries an error,
// so reads can be chained and the error looked at once at the end.
//
// The untyped object model is nlohmann-json's tree (`Object`). Its binary and discarded nodes
// are the objects of no supported kind. Values share their tree and copy it before a write
// (copy on write), so reading an element, a key or a path costs no copy of the document.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/Number.h"

namespace brimvale::util {

using Object = nlohmann::json;
using ObjectArray = Object::array_t;
using ObjectDictionary = Object::object_t;

// ---- errors --------------------------------------------------------------------------------

inline constexpr std::string_view ErrorDomain = "JSONValueErrorDomain";
inline constexpr std::int64_t errorCodeUnsupportedType = 999;
inline constexpr std::int64_t errorCodeIndexOutOfBounds = 900;
inline constexpr std::int64_t errorCodeTypeMismatch = 901;
inline constexpr std::int64_t errorCodeKeyNotFound = 500;
inline constexpr std::int64_t errorCodeNotSerializable = 490;
// Domain of the errors the JSON reader and writer report (parse errors, text that is not UTF-8).
inline constexpr std::string_view ReaderErrorDomain = "JSONReaderErrorDomain";
inline constexpr std::string_view WriterErrorDomain = "JSONWriterErrorDomain";

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

// ---- kinds ---------------------------------------------------------------------------------

enum class Type : int { Number = 0,
                        String = 1,
                        Bool = 2,
                        Array = 3,
                        Dictionary = 4,
                        Null = 5,
                        Unknown = 6 };
std::optional<Type> typeFromRawValue(std::int64_t rawValue);
inline int rawValue(Type type) { return static_cast<int>(type); }

// Reading options: bit 4 accepts a top-level string, number or null (the default).
inline constexpr unsigned ReadingAllowFragments = 4;
// Writing options: bit 1 pretty-prints.
inline constexpr unsigned WritingPrettyPrinted = 1;

// Text encodings of rawText. The data written is UTF-8; it is decoded in the chosen encoding.
enum class StringEncoding : int { ASCII = 1,
                                  UTF8 = 4,
                                  ISOLatin1 = 5,
                                  UTF16 = 10,
                                  WindowsCP1252 = 12 };

// Objects nested deeper than this in a text being read make the text unreadable.
inline constexpr int MaximumReadingDepth = 512;

// ---- subscripts ----------------------------------------------------------------------------

// One step of a path: an index into an array or a key of a dictionary.
class JSONKey {
public:
  enum class Kind { Index,
                    Key };
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
      JSONKey(T index) : value_(static_cast<std::int64_t>(index)) {}
  JSONKey(std::string key) : value_(std::move(key)) {}
  JSONKey(const char* key) : value_(std::string(key)) {}
  JSONKey(std::string_view key) : value_(std::string(key)) {}

  Kind kind() const { return value_.index() == 0 ? Kind::Index : Kind::Key; }
  std::int64_t index() const { return std::get<0>(value_); }
  const std::string& key() const { return std::get<1>(value_); }
  const JSONKey& subscriptKey() const { return *this; }

private:
  std::variant<std::int64_t, std::string> value_;
};
using JSONPath = std::vector<JSONKey>;

class JSON;
class JSONGenerator;
using JSONElement = std::pair<std::string, JSON>;

// ---- positions -----------------------------------------------------------------------------

// A position in a JSON value: in an array, in a dictionary (its own iteration order), or the
// one position of a value that is neither.
class JSONIndex {
public:
  struct DictionaryPosition {
    const ObjectDictionary* dictionary = nullptr;
    ObjectDictionary::const_iterator entry;
    std::int64_t ordinal = 0;  // place in the iteration order
  };

  JSONIndex() = default;  // the position of a value that is neither array nor dictionary
  static JSONIndex array(std::optional<std::int64_t> position);
  static JSONIndex dictionary(std::optional<DictionaryPosition> position);

  Type type() const { return type_; }
  const std::optional<std::int64_t>& arrayIndex() const { return arrayIndex_; }
  const std::optional<DictionaryPosition>& dictionaryIndex() const { return dictionaryIndex_; }

  JSONIndex successor() const;
  // n steps of successor (n below 0 counts as 0); with a limit, stops as soon as it is reached.
  JSONIndex advancedBy(std::int64_t n) const;
  JSONIndex advancedBy(std::int64_t n, const JSONIndex& limit) const;
  // The number of successor steps until `end`. `end` has to be reachable from here.
  std::int64_t distanceTo(const JSONIndex& end) const;

  friend bool operator==(const JSONIndex& l, const JSONIndex& r);
  friend bool operator<(const JSONIndex& l, const JSONIndex& r);
  friend bool operator<=(const JSONIndex& l, const JSONIndex& r);
  friend bool operator>(const JSONIndex& l, const JSONIndex& r);
  friend bool operator>=(const JSONIndex& l, const JSONIndex& r);

private:
  std::optional<std::int64_t> arrayIndex_;
  std::optional<DictionaryPosition> dictionaryIndex_;
  Type type_ = Type::Unknown;
};

class JSONSlice;

namespace detail {

// A reference-counted document tree shared by the values read from it. `isUnique` is an
// acquire load, so a value that finds itself the only owner may write without a copy.
class SharedTree {
public:
  SharedTree() = default;
  static SharedTree make(Object object) {
    SharedTree tree;
    tree.node_ = new Node{std::move(object)};
    return tree;
  }
  SharedTree(const SharedTree& other) : node_(other.node_) {
    if (node_) node_->references.fetch_add(1, std::memory_order_relaxed);
  }
  SharedTree(SharedTree&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedTree& operator=(SharedTree other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~SharedTree() { reset(); }
  void reset() {
    if (node_ && node_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
    node_ = nullptr;
  }
  Object* get() const { return node_ ? &node_->object : nullptr; }
  bool isUnique() const { return node_ && node_->references.load(std::memory_order_acquire) == 1; }
  explicit operator bool() const { return node_ != nullptr; }

private:
  struct Node {
    Object object;
    std::atomic<long> references{1};
  };
  Node* node_ = nullptr;
};

}  // namespace detail

// ---- the value -----------------------------------------------------------------------------

class JSON {
public:
  // ---- making a value ----
  JSON();  // the null value
  static JSON fromObject(Object object);
  // Reads JSON text (UTF-8). Unreadable data gives a Null value whose `error()` is the reader's
  // error (domain ReaderErrorDomain), so it is never mistaken for the document "null"; the error
  // is also stored in `readerError` when given.
  static JSON fromData(std::string_view data, unsigned options = ReadingAllowFragments,
                       std::shared_ptr<const Error>* readerError = nullptr);
  static JSON fromString(std::string_view text);
  static JSON fromArray(const std::vector<JSON>& values);
  static JSON fromDictionary(const std::map<std::string, JSON>& values);
  static JSON nullValue();
  static std::optional<JSON> fromRawValue(Object object);

  // ---- literals ----
  JSON(std::nullptr_t) : JSON() {}
  JSON(const char* text) : JSON(fromStringLiteral(text)) {}
  JSON(std::string text) : JSON(fromStringLiteral(std::move(text))) {}
  JSON(std::string_view text) : JSON(fromStringLiteral(std::string(text))) {}
  JSON(bool value) : JSON(fromBooleanLiteral(value)) {}
  JSON(double value) : JSON(fromFloatLiteral(value)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>)
      JSON(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 8) {
      setObject(Object(static_cast<std::uint64_t>(value)));
    } else {
      setObject(Object(static_cast<std::int64_t>(value)));
    }
  }
  static JSON fromStringLiteral(std::string text);
  static JSON fromExtendedGraphemeClusterLiteral(std::string text);
  static JSON fromUnicodeScalarLiteral(char32_t scalar);
  static JSON fromIntegerLiteral(std::int64_t value);
  static JSON fromBooleanLiteral(bool value);
  static JSON fromFloatLiteral(double value);
  static JSON fromArrayLiteral(std::vector<Object> elements);
  static JSON fromDictionaryLiteral(std::vector<std::pair<std::string, Object>> pairs);
  static JSON fromNilLiteral();

  // ---- kind, content, error ----
  Type type() const { return type_; }
  const std::shared_ptr<const Error>& error() const { return error_; }
  // The content as one untyped object (the null object for Null and Unknown).
  const Object& object() const;
  // Replaces the content and runs kind detection; clears the error first.
  void setObject(Object object);
  const Object& rawValue() const { return object(); }

  // ---- text output ----
  // The JSON text of an array or dictionary (compact, or pretty-printed with option 1); fails
  // with error 490 for anything else or for content that JSON cannot hold.
  std::variant<std::string, Error> rawData(unsigned options = 0) const;
  std::optional<std::string> rawText(StringEncoding encoding = StringEncoding::UTF8,
                                     unsigned options = WritingPrettyPrinted) const;
  std::string description() const;
  std::string debugDescription() const { return description(); }

  // ---- subscripts and paths ----
  JSON operator[](std::int64_t index) const;
  JSON operator[](int index) const { return (*this)[static_cast<std::int64_t>(index)]; }
  JSON operator[](std::string_view key) const;
  JSON operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  JSON operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
  JSON operator[](const JSONKey& key) const;
  JSON atPath(const JSONPath& path) const;
  template <class... Keys>
  requires(sizeof...(Keys) != 1 || (!std::same_as<std::remove_cvref_t<Keys>, JSONPath> && ...))
      JSON atPath(Keys&&... keys)
  const {
    return atPath(JSONPath{JSONKey(std::forward<Keys>(keys))...});
  }
  // Writes: a write that cannot be applied leaves the value as it was, and reports nothing.
  void set(std::int64_t index, const JSON& value);
  void set(int index, const JSON& value) { set(static_cast<std::int64_t>(index), value); }
  void set(std::string_view key, const JSON& value);
  void set(const char* key, const JSON& value) { set(std::string_view(key), value); }
  void set(const std::string& key, const JSON& value) { set(std::string_view(key), value); }
  void set(const JSONKey& key, const JSON& value);
  void setPath(const JSONPath& path, const JSON& value);

  // ---- typed accessors ----
  std::optional<std::vector<JSON>> array() const;
  std::vector<JSON> arrayValue() const;
  const ObjectArray* arrayObject() const;  // null when not an array
  void setArrayObject(std::optional<ObjectArray> value);
  std::optional<std::map<std::string, JSON>> dictionary() const;
  std::map<std::string, JSON> dictionaryValue() const;
  const ObjectDictionary* dictionaryObject() const;  // null when not a dictionary
  void setDictionaryObject(std::optional<ObjectDictionary> value);
  std::optional<bool> bool_() const;
  void setBool_(std::optional<bool> value);
  bool boolValue() const;
  void setBoolValue(bool value);
  std::optional<std::string> string() const;
  void setString(std::optional<std::string> value);
  std::string stringValue() const;
  void setStringValue(std::string value);
  std::optional<Number> number() const;
  void setNumber(std::optional<Number> value);
  Number numberValue() const;
  void setNumberValue(Number value);
  // Always absent when not Null; writing stores the null object whatever the argument.
  std::optional<std::nullptr_t> null() const;
  void setNull(std::optional<std::nullptr_t> = std::nullopt);
  // The text, percent-encoded for a URL query, when it makes a URL reference.
  std::optional<std::string> URL() const;
  void setURL(std::optional<std::string> absoluteString);

#define BRIMVALE_JSON_NUMBER_ACCESSORS(optionalName, valueName, SetOptional, SetValue, T) \
  std::optional<T> optionalName() const;                                                  \
  void SetOptional(std::optional<T> value);                                               \
  T valueName() const;                                                                    \
  void SetValue(T value);
  BRIMVALE_JSON_NUMBER_ACCESSORS(double_, doubleValue, setDouble_, setDoubleValue, double)
  BRIMVALE_JSON_NUMBER_ACCESSORS(float_, floatValue, setFloat_, setFloatValue, float)
  BRIMVALE_JSON_NUMBER_ACCESSORS(int_, intValue, setInt_, setIntValue, std::int64_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(uInt, uIntValue, setUInt, setUIntValue, std::uint64_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(int8, int8Value, setInt8, setInt8Value, std::int8_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(uInt8, uInt8Value, setUInt8, setUInt8Value, std::uint8_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(int16, int16Value, setInt16, setInt16Value, std::int16_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(uInt16, uInt16Value, setUInt16, setUInt16Value, std::uint16_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(int32, int32Value, setInt32, setInt32Value, std::int32_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(uInt32, uInt32Value, setUInt32, setUInt32Value, std::uint32_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(int64, int64Value, setInt64, setInt64Value, std::int64_t)
  BRIMVALE_JSON_NUMBER_ACCESSORS(uInt64, uInt64Value, setUInt64, setUInt64Value, std::uint64_t)
#undef BRIMVALE_JSON_NUMBER_ACCESSORS

  // False only for the result of reading a key that a dictionary does not hold.
  bool exists() const;
  // As a condition a value stands for its boolValue.
  explicit operator bool() const { return boolValue(); }

  // ---- collection ----
  JSONIndex startIndex() const;
  JSONIndex endIndex() const;
  JSONElement subscript(const JSONIndex& position) const;
  std::int64_t count() const;
  bool isEmpty() const { return count() == 0; }
  std::int64_t underestimateCount() const { return count(); }
  JSONGenerator generate() const;

  std::optional<JSONElement> first() const;
  template <class F>
  auto map(F&& transform) const;
  template <class F>
  std::vector<JSONElement> filter(F&& predicate) const;
  template <class F>
  void forEach(F&& body) const;
  JSONSlice dropFirst(std::int64_t n = 1) const;
  JSONSlice dropLast(std::int64_t n = 1) const;
  JSONSlice prefix(std::int64_t n) const;
  JSONSlice suffix(std::int64_t n) const;
  JSONSlice prefixUpTo(const JSONIndex& end) const;
  JSONSlice prefixThrough(const JSONIndex& position) const;
  JSONSlice suffixFrom(const JSONIndex& start) const;
  JSONSlice slice(const JSONIndex& start, const JSONIndex& end) const;
  template <class F>
  std::vector<JSONSlice> split(std::int64_t maxSplit, bool allowEmptySlices, F&& isSeparator) const;

  // Range-for over (key, value) pairs, the same walk as startIndex/successor/subscript.
  class const_iterator {
  public:
    using value_type = JSONElement;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const JSON* owner, JSONIndex index) : owner_(owner), index_(std::move(index)) {}
    JSONElement operator*() const { return owner_->subscript(index_); }
    const_iterator& operator++() {
      index_ = index_.successor();
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    const JSONIndex& index() const { return index_; }

  private:
    const JSON* owner_ = nullptr;
    JSONIndex index_;
  };
  const_iterator begin() const { return {this, startIndex()}; }
  const_iterator end() const { return {this, endIndex()}; }

  // ---- comparison ----
  friend bool operator==(const JSON& a, const JSON& b);
  friend bool operator<(const JSON& a, const JSON& b);
  friend bool operator<=(const JSON& a, const JSON& b);
  friend bool operator>(const JSON& a, const JSON& b);
  friend bool operator>=(const JSON& a, const JSON& b);

private:
  // A value whose content is `node`, inside the tree that `root` keeps alive.
  JSON(detail::SharedTree root, const Object* node);
  friend class JSONGenerator;
  static JSON nullWithError(std::shared_ptr<const Error> error);
  Object& mutableNode();
  bool canRead(const JSONKey& key) const;
  const Object* childNode(const JSONKey& key) const;

  detail::SharedTree root_;
  const Object* node_;
  Type type_ = Type::Null;
  std::shared_ptr<const Error> error_;
};

std::ostream& operator<<(std::ostream& out, const JSON& value);

// Iterates the element pairs of a value; holds its own copy of the value, so changes to the
// value after `generate` do not affect it.
class JSONGenerator {
public:
  explicit JSONGenerator(JSON value);
  std::optional<JSONElement> next();
  Type type() const { return type_; }

private:
  JSON value_;
  Type type_;
  std::optional<ObjectDictionary::const_iterator> dictionayGenerate_;
  std::optional<std::size_t> arrayGenerate_;
  std::int64_t arrayIndex_ = 0;
};

// A run of positions of a base value, walked with successor and read with the base's subscript.
class JSONSlice {
public:
  JSONSlice(JSON base, JSONIndex start, JSONIndex end)
      : base_(std::move(base)), start_(std::move(start)), end_(std::move(end)) {}
  const JSON& base() const { return base_; }
  const JSONIndex& startIndex() const { return start_; }
  const JSONIndex& endIndex() const { return end_; }
  JSONElement subscript(const JSONIndex& position) const { return base_.subscript(position); }
  std::int64_t count() const { return start_.distanceTo(end_); }
  bool isEmpty() const { return start_ == end_; }
  std::vector<JSONElement> elements() const;

private:
  JSON base_;
  JSONIndex start_;
  JSONIndex end_;
};

// ---- templates -----------------------------------------------------------------------------

template <class F>
auto JSON::map(F&& transform) const {
  using R = std::invoke_result_t<F&, const JSONElement&>;
  std::vector<R> results;
  const auto n = count();
  results.reserve(static_cast<std::size_t>(n));
  JSONIndex position = startIndex();
  for (std::int64_t i = 0; i < n; ++i) {
    results.push_back(transform(subscript(position)));
    position = position.successor();
  }
  return results;
}

template <class F>
std::vector<JSONElement> JSON::filter(F&& predicate) const {
  std::vector<JSONElement> results;
  auto generator = generate();
  while (auto element = generator.next()) {
    if (predicate(*element)) results.push_back(std::move(*element));
  }
  return results;
}

template <class F>
void JSON::forEach(F&& body) const {
  auto generator = generate();
  while (auto element = generator.next()) body(*element);
}

template <class F>
std::vector<JSONSlice> JSON::split(std::int64_t maxSplit, bool allowEmptySlices, F&& isSeparator) const {
  std::vector<JSONSlice> result;
  if (maxSplit < 0) maxSplit = 0;
  JSONIndex sliceStart = startIndex();
  const JSONIndex end = endIndex();
  auto append = [&](const JSONIndex& sliceEnd) {
    if (sliceStart == sliceEnd && !allowEmptySlices) return false;
    result.emplace_back(*this, sliceStart, sliceEnd);
    return true;
  };
  if (maxSplit == 0 || isEmpty()) {
    append(end);
    return result;
  }
  JSONIndex position = sliceStart;
  while (!(position == end)) {
    if (isSeparator(subscript(position))) {
      const bool added = append(position);
      position = position.successor();
      sliceStart = position;
      if (added && static_cast<std::int64_t>(result.size()) == maxSplit) break;
    } else {
      position = position.successor();
    }
  }
  if (!(sliceStart == end) || allowEmptySlices) append(end);
  return result;
}

}  // namespace brimvale::util
