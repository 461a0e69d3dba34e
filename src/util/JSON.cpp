/*
 * Wraps nlohmann JSON trees in values that can be parsed, read, edited, compared and walked. A
 * JSON holds a share of a root tree, a pointer to one node in it, the kind detected for that node
 * and an optional error. Whole objects enter through setObject, while subscripts return children
 * that share the root instead of copying it. Writes go through mutableNode, which first copies the
 * subtree unless this value is the tree's only holder and sits at its root. A failed lookup yields
 * null with an error, which later lookups in the chain pass on. Number does the numeric
 * conversions and ICU the text comparison and decoding.
 */
#include "util/JSON.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace brimvale::util {

namespace {

// One immutable null node shared by all null and unsupported values. Because node_ points here
// when there is no tree, object() can dereference it without a check.
const Object& nullObject() {
  static const Object null(nullptr);
  return null;
}

std::shared_ptr<const Error> makeError(std::string_view domain, std::int64_t code, std::string message) {
  return std::make_shared<const Error>(Error{std::string(domain), code, std::move(message)});
}

std::shared_ptr<const Error> unsupportedTypeError() {
  return makeError(ErrorDomain, errorCodeUnsupportedType, "It is a unsupported type");
}

// Kind detection. Numbers come first, and a number is a Boolean only by its type encoding.
Type detect(const Object& object) {
  // The library keeps Booleans apart from its three numeric encodings, so true is detected as Bool
  // and 1 as Number. The integer, unsigned and float encodings fold into one kind, leaving the
  // differences between them to Number.
  switch (object.type()) {
    case Object::value_t::boolean: return Type::Bool;
    case Object::value_t::number_integer:
    case Object::value_t::number_unsigned:
    case Object::value_t::number_float: return Type::Number;
    case Object::value_t::string: return Type::String;
    case Object::value_t::null: return Type::Null;
    case Object::value_t::array: return Type::Array;
    case Object::value_t::object: return Type::Dictionary;  // keys are always strings here
    default: return Type::Unknown;                          // binary and discarded nodes
  }
}

// The DOM builder of the library, with a nesting limit and the reader's error kept as text.
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<Object> {
  using Base = nlohmann::detail::json_sax_dom_parser<Object>;

public:
  // The false tells the base builder not to throw on a parse error but to record it, which
  // fromData then reads through is_errored().
  explicit DepthLimitedReader(Object& result) : Base(result, false) {}

  // These methods hide those of the base rather than override them. They take effect because
  // sax_parse is a template on the reader's type, so it has to be handed a DepthLimitedReader
  // pointer, not a pointer to Base. enter() runs first, so a container that is too deep is refused
  // before a node is built for it.
  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool end_object() {
    // Balances the increment made in enter(), so depth_ counts the containers open at this moment
    // and not those seen so far. Siblings therefore don't add up: [[],[]] reaches depth 2, not 3.
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // A template because the parser reports more than one exception type here: a syntax error and a
  // number too large for a double arrive as different classes.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // Keeps the first message, so a later report can't replace the original cause.
    if (message_.empty()) message_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  const std::string& message() const { return message_; }

private:
  // Counts the container about to open. With a limit of N, the Nth nested container is accepted
  // and the next one refused; returning false makes the parser stop at once without calling
  // parse_error, which is why the message is set here.
  bool enter() {
    if (++depth_ <= MaximumReadingDepth) return true;
    message_ = "JSON text nests arrays and dictionaries deeper than " +
               std::to_string(MaximumReadingDepth) + " levels";
    return false;
  }

  int depth_ = 0;
  std::string message_;
};

bool isAscii(std::string_view text) {
  // The loop variable is unsigned on purpose: with a signed char, bytes from 0x80 up would be
  // negative and pass the test.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string normalizedNfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this instance, so it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // When ICU fails, the text comes back unchanged, so a comparison still gets a result, only
  // without canonical equivalence. The check has to come before nfc is dereferenced.
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Plain ASCII texts compare by bytes; other texts by their canonical composition, code point
// by code point, so canonically equivalent texts are equal and the order is deterministic.
int compareText(std::string_view a, std::string_view b) {
  // A shortcut that cannot change the result, since ASCII text is already in composed form. One
  // non-ASCII text is enough to send both through normalization.
  if (isAscii(a) && isAscii(b)) return a.compare(b);
  const std::string na = normalizedNfc(a);
  const std::string nb = normalizedNfc(b);
  // Byte order of UTF-8 equals code point order, so a byte comparison is enough. For example,
  // U+00E9 and "e" followed by U+0301 both normalize to the bytes C3 A9 and compare as 0. Callers
  // may rely on the sign of the result only.
  return std::string_view(na).compare(nb);
}

// Equality of nested content: numbers (Booleans included) by value, strings by content,
// arrays and dictionaries element by element.
bool deepEqual(const Object& a, const Object& b) {
  // Numbers are handled before the type check because the library stores 1 and 1.0 under different
  // types, which that check would call unequal. As Booleans count as numbers here, [true] equals
  // [1], although a top-level true and 1 differ by kind in operator==.
  const bool aNumber = a.is_number() || a.is_boolean();
  const bool bNumber = b.is_number() || b.is_boolean();
  if (aNumber || bNumber) {
    // If just one side is numeric the result is false, and fromNode is not called on the other
    // side.
    return aNumber && bNumber && Number::fromNode(a).compare(Number::fromNode(b)) == 0;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Object::value_t::null: return true;
    // Nested strings are compared byte for byte, without the normalization that compareText
    // applies to top-level strings.
    case Object::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Object::value_t::array: {
      const auto& x = a.get_ref<const ObjectArray&>();
      const auto& y = b.get_ref<const ObjectArray&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!deepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Object::value_t::object: {
      const auto& x = a.get_ref<const ObjectDictionary&>();
      const auto& y = b.get_ref<const ObjectDictionary&>();
      // With equal sizes and unique keys, finding each key of x in y with an equal value proves
      // that y has no extra keys, so one direction is enough.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        auto it = y.find(key);
        if (it == y.end() || !deepEqual(value, it->second)) return false;
      }
      return true;
    }
    case Object::value_t::binary: return a == b;
    default: return false;
  }
}

// What the JSON writer accepts: an array or dictionary at the top, and below it only strings,
// finite numbers, Booleans, null, arrays and dictionaries.
bool isValidNested(const Object& node) {
  // Recurses once per nesting level. The reader's depth limit bounds this for parsed text, but a
  // tree passed in as an Object may be deeper.
  switch (node.type()) {
    case Object::value_t::null:
    case Object::value_t::boolean:
    case Object::value_t::number_integer:
    case Object::value_t::number_unsigned:
    case Object::value_t::string: return true;
    // The library's writer would put null in place of NaN or an infinity, silently changing the
    // content, so such numbers make the whole tree invalid.
    case Object::value_t::number_float: return std::isfinite(node.get<double>());
    case Object::value_t::array:
      for (const auto& element : node.get_ref<const ObjectArray&>()) {
        if (!isValidNested(element)) return false;
      }
      return true;
    case Object::value_t::object:
      for (const auto& entry : node.get_ref<const ObjectDictionary&>()) {
        if (!isValidNested(entry.second)) return false;
      }
      return true;
    // Binary and discarded nodes end here. An array can therefore hold a binary element and still
    // have kind Array, yet fail to serialize.
    default: return false;
  }
}

bool isValidJSONObject(const Object& node) {
  // Only the root must be a container. A lone string or number passes isValidNested but is refused
  // here, and rawText handles those kinds without calling the writer.
  return (node.is_array() || node.is_object()) && isValidNested(node);
}

const char* converterName(StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::ASCII: return "US-ASCII";
    case StringEncoding::UTF8: return "UTF-8";
    case StringEncoding::ISOLatin1: return "ISO-8859-1";
    case StringEncoding::UTF16: return "UTF-16";
    case StringEncoding::WindowsCP1252: return "windows-1252";
  }
  // Reached only when an enum variable holds a value outside the listed encodings.
  return "UTF-8";
}

// The bytes read as text in `encoding`, given back as UTF-8; absent when they are not valid text
// in it.
std::optional<std::string> decodeBytes(const std::string& bytes, StringEncoding encoding) {
  if (encoding == StringEncoding::UTF8) {
    // The writer only ever produces valid UTF-8.
    return bytes;
  }
  // The bytes are reinterpreted, not transcoded. The UTF-8 bytes C3 A9 for "é" read as ISO-8859-1
  // become the two characters "Ã©", while as US-ASCII they are invalid and give no result.
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(converterName(encoding), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // By default ICU replaces invalid sequences with a substitute character. The stop callback turns
  // them into a failed status instead, which is what makes the absent result possible.
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString text;
  // Leaves room for two UTF-16 units per input byte, plus two spare for the terminator.
  const auto capacity = static_cast<int32_t>(bytes.size()) * 2 + 2;
  UChar* buffer = text.getBuffer(capacity);
  const int32_t length = ucnv_toUChars(converter, buffer, capacity, bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  // getBuffer locks the string until releaseBuffer is called, so this has to run on failure too,
  // then with length 0.
  text.releaseBuffer(U_SUCCESS(status) ? length : 0);
  // Closed before the status is examined, so that both the failing and the successful path release
  // the converter.
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Foundation's rule for reading a text as a Boolean.
bool textBoolValue(std::string_view text) {
  // Skips white space, then one sign, then leading zeros, and decides on the next character alone.
  // " +007x" stops at 7 and is true; "0.5" stops at the point and is false; "true" and "Yes" are
  // true by their first letter; "000" runs out of text and is false.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// A decimal number read from the start of a text (leading white space skipped); absent when the
// text does not start with one.
std::optional<Number> parseDecimal(std::string_view text) {
  // First finds the longest numeric prefix by hand and then converts just that slice, so trailing
  // text is ignored: "12abc" reads as 12. The digits before and after the point are counted
  // together, which accepts ".5" and "5." but not "." or "-".
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    integral = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // Looks ahead with j and commits to i only if a digit follows the exponent mark. "1e" and
    // "1e+" thus read as the integer 1, while "1e3" becomes the double 1000.
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      i = j;
      integral = false;
    }
  }
  std::string_view literal = text.substr(start, i - start);
  // from_chars rejects a leading plus sign but accepts a minus, so only the plus is removed.
  if (!literal.empty() && literal.front() == '+') literal.remove_prefix(1);
  if (integral) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // An integer beyond the 64-bit signed range is not an error: "9223372036854775808" fails here
    // by one and is read again below as a double.
    if (ec == std::errc() && end == literal.data() + literal.size()) return Number::fromInt64(value);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = (literal.front() == '-' ? -1.0 : 1.0) * HUGE_VAL;
    // Underflow reads as zero.
    if (literal.find_first_of("eE") != std::string_view::npos &&
        literal.find("e-") != std::string_view::npos) {
      value = 0.0;
    }
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return Number::fromDouble(value);
}

bool isUrlQueryAllowed(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also matches the terminating zero of the list, hence the extra test that keeps a zero
  // byte from being allowed. The percent sign is not in the list, so an escape already present in
  // a text gets escaped again.
  return std::strchr("-._~!$&'()*+,;=:/?@", c) != nullptr && c != 0;
}

// Whether a text made only of query characters and escapes is a URI reference: a scheme before
// the first ':' that comes ahead of any '/', '?', and a numeric port in an authority.
bool isUriReference(std::string_view text) {
  // A '#' needs no handling, because the text has been escaped before it gets here and '#' is not
  // an allowed query character.
  const auto colon = text.find(':');
  const auto delimiter = text.find_first_of("/?");
  std::string_view rest = text;
  // A colon after a '/' or '?' belongs to the path or query, so "a/b:c" has no scheme and is
  // accepted. In "a%20b:c" the colon comes first, and the '%' makes the scheme invalid.
  if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
    const std::string_view scheme = text.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = text.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?"));
    const auto at = authority.rfind('@');
    // Drops the user part at the last '@', so that the colon in "user:pw@host" is not taken for
    // the start of a port.
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    const auto portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
      // An empty port passes, since the loop has nothing to reject: "//host:" is accepted,
      // "//host:80x" is not.
      for (unsigned char c : authority.substr(portColon + 1)) {
        if (!std::isdigit(c)) return false;
      }
    }
  }
  return true;
}

std::string encodeUtf8(char32_t scalar) {
  // The macro below does no checking and would write malformed bytes, so surrogates and values
  // above the Unicode range become U+FFFD first. After this, four bytes always suffice.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = 0xFFFD;
  char buffer[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), length, static_cast<UChar32>(scalar));
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<Type> typeFromRawValue(std::int64_t raw) {
  // The cast itself would accept any integer, so this range is the only guard and has to stay in
  // step with the enumerators of Type.
  if (raw < 0 || raw > 6) return std::nullopt;
  return static_cast<Type>(raw);
}

// ---- making values -------------------------------------------------------------------------

JSON::JSON() : node_(&nullObject()) {}

// `node` must lie inside the tree that `root` holds. For an ordinary kind the value keeps that
// root, which keeps the node alive. A null or unsupported child is redirected to the shared null
// node and does not hold on to the tree.
JSON::JSON(detail::SharedTree root, const Object* node) : node_(node), type_(detect(*node)) {
  if (type_ == Type::Null || type_ == Type::Unknown) {
    node_ = &nullObject();
    if (type_ == Type::Unknown) error_ = unsupportedTypeError();
  } else {
    root_ = std::move(root);
  }
}

// The result has kind Null, so it reads like a real null; only its error tells them apart.
JSON JSON::nullWithError(std::shared_ptr<const Error> error) {
  JSON value;
  value.error_ = std::move(error);
  return value;
}

const Object& JSON::object() const { return *node_; }

void JSON::setObject(Object object) {
  // A new object clears an earlier error, so a value that came from a failed lookup becomes usable
  // again.
  error_.reset();
  // The kind has to be read before the object is moved into the tree below.
  type_ = detect(object);
  if (type_ == Type::Null || type_ == Type::Unknown) {
    // Keeps the rule shared with the constructor: kinds Null and Unknown have no root and point to
    // the shared null node; the other kinds point into root_.
    root_.reset();
    node_ = &nullObject();
    if (type_ == Type::Unknown) error_ = unsupportedTypeError();
    return;
  }
  root_ = detail::SharedTree::make(std::move(object));
  node_ = root_.get();
}

Object& JSON::mutableNode() {
  // Editing in place is allowed only when nobody else holds the tree and this value is its root.
  // Otherwise the node's subtree is copied into a tree of its own. So a write to a child obtained
  // by subscript changes that child alone, not the parent it came from.
  if (!root_.isUnique() || node_ != root_.get()) {
    // The copy is complete before the old root is released by the assignment, so node_ is still
    // valid while it is read.
    root_ = detail::SharedTree::make(*node_);
    node_ = root_.get();
  }
  return *root_.get();
}

JSON JSON::fromObject(Object object) {
  JSON value;
  value.setObject(std::move(object));
  return value;
}

JSON JSON::fromData(std::string_view data, unsigned options, std::shared_ptr<const Error>* readerError) {
  Object result;
  DepthLimitedReader reader(result);
  std::string message;
  // The library's lexer takes a zero byte for the end of the input, so "123" followed by a zero
  // byte and anything at all would read as 123. A zero byte is never part of JSON text (inside a
  // string it has to be written \u0000), so such data is refused whole.
  if (const auto zero = data.find('\0'); zero != std::string_view::npos) {
    message = "JSON text holds a zero byte at offset " + std::to_string(zero);
  } else if (!Object::sax_parse(data.begin(), data.end(), &reader, Object::input_format_t::json, true) ||
             reader.is_errored()) {
    // The fallback text matters: an empty message here would let a failed read pass as a success.
    message = reader.message().empty() ? std::string("JSON text could not be read") : reader.message();
  } else if ((options & ReadingAllowFragments) == 0 && !result.is_array() && !result.is_object()) {
    message = "JSON text did not start with an array or a dictionary, and fragments are not allowed";
  }
  if (!message.empty()) {
    // All reading failures share this domain and code, so only the message tells them apart.
    auto error = makeError(ReaderErrorDomain, 101, std::move(message));
    // The caller's pointer is written on failure only; after a successful read it keeps its
    // earlier content.
    if (readerError) *readerError = error;
    return nullWithError(std::move(error));
  }
  return fromObject(std::move(result));
}

// Unlike fromData with no options, this accepts a bare value, so "12" or "null" is readable text
// here.
JSON JSON::fromString(std::string_view text) { return fromData(text, ReadingAllowFragments); }

JSON JSON::fromArray(const std::vector<JSON>& values) {
  ObjectArray list;
  list.reserve(values.size());
  // Copies each value's content into the new tree, so the result shares nothing with its inputs. A
  // value that carries an error contributes a plain null, and its error is lost.
  for (const auto& value : values) list.push_back(value.object());
  return fromObject(Object(std::move(list)));
}

JSON JSON::fromDictionary(const std::map<std::string, JSON>& values) {
  ObjectDictionary map;
  for (const auto& [key, value] : values) map.emplace(key, value.object());
  return fromObject(Object(std::move(map)));
}

JSON JSON::nullValue() { return JSON(); }

std::optional<JSON> JSON::fromRawValue(Object object) {
  JSON value = fromObject(std::move(object));
  // An explicit null is a valid raw value and is returned; only a kind the class can't represent
  // gives an absent result.
  if (value.type() == Type::Unknown) return std::nullopt;
  return value;
}

// ---- literals ------------------------------------------------------------------------------

JSON JSON::fromStringLiteral(std::string text) { return fromObject(Object(std::move(text))); }
JSON JSON::fromExtendedGraphemeClusterLiteral(std::string text) { return fromStringLiteral(std::move(text)); }
JSON JSON::fromUnicodeScalarLiteral(char32_t scalar) { return fromStringLiteral(encodeUtf8(scalar)); }
JSON JSON::fromIntegerLiteral(std::int64_t value) { return fromObject(Object(value)); }
JSON JSON::fromBooleanLiteral(bool value) { return fromObject(Object(value)); }
JSON JSON::fromFloatLiteral(double value) { return fromObject(Object(value)); }
JSON JSON::fromArrayLiteral(std::vector<Object> elements) {
  return fromObject(Object(ObjectArray(std::make_move_iterator(elements.begin()),
                                       std::make_move_iterator(elements.end()))));
}
JSON JSON::fromDictionaryLiteral(std::vector<std::pair<std::string, Object>> pairs) {
  ObjectDictionary map;
  // A later pair replaces an earlier one with the same key: pairs ("a", 1) and ("a", 2) leave a
  // single entry with 2.
  for (auto& [key, object] : pairs) map.insert_or_assign(std::move(key), std::move(object));
  return fromObject(Object(std::move(map)));
}
JSON JSON::fromNilLiteral() { return JSON(); }

// ---- text output ---------------------------------------------------------------------------

std::variant<std::string, Error> JSON::rawData(unsigned options) const {
  const Object& content = object();
  // Checked up front, because the writer would accept a bare scalar and would write non-finite
  // numbers as null.
  if (!isValidJSONObject(content)) return Error{std::string(ErrorDomain), errorCodeNotSerializable, "JSON is invalid"};
  try {
    // An indent of -1 selects compact output on one line. The strict handler throws on strings
    // that are not valid UTF-8, and the catch below turns that into an Error carrying the
    // library's id.
    return content.dump((options & WritingPrettyPrinted) ? 2 : -1, ' ', false, Object::error_handler_t::strict);
  } catch (const nlohmann::json::exception& ex) {
    return Error{std::string(WriterErrorDomain), ex.id, ex.what()};
  }
}

std::optional<std::string> JSON::rawText(StringEncoding encoding, unsigned options) const {
  // Only containers go through the writer, so `encoding` and `options` affect them alone. A string
  // comes back as its bare content, without quotes or escapes.
  switch (type_) {
    case Type::Array:
    case Type::Dictionary: {
      auto data = rawData(options);
      if (auto* text = std::get_if<std::string>(&data)) return decodeBytes(*text, encoding);
      return std::nullopt;
    }
    case Type::String: return node_->get_ref<const std::string&>();
    case Type::Number: return Number::fromNode(*node_).stringValue();
    case Type::Bool: return Number::fromNode(*node_).boolValue() ? "true" : "false";
    case Type::Null: return "null";
    case Type::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

std::string JSON::description() const {
  // The fallback covers more than the Unknown kind: an array holding a NaN or malformed UTF-8
  // can't be written either and also prints as "unknown".
  return rawText(StringEncoding::UTF8, WritingPrettyPrinted).value_or("unknown");
}

std::ostream& operator<<(std::ostream& out, const JSON& value) { return out << value.description(); }

// ---- subscripts ----------------------------------------------------------------------------

JSON JSON::operator[](std::int64_t index) const {
  if (type_ == Type::Array) {
    const auto& list = node_->get_ref<const ObjectArray&>();
    // The sign is tested first, since a negative index cast to unsigned would become a huge
    // number.
    if (index >= 0 && static_cast<std::uint64_t>(index) < list.size()) {
      // The child shares root_, so it stays valid after the parent value is gone.
      return JSON(root_, &list[static_cast<std::size_t>(index)]);
    }
    return nullWithError(makeError(ErrorDomain, errorCodeIndexOutOfBounds,
                                   "Array[" + std::to_string(index) + "] is out of bounds"));
  }
  // An error already carried is passed on instead of being replaced by a type mismatch. After a
  // missing key "a", the chain ["a"][0]["b"] still reports that "a" does not exist.
  if (error_) return nullWithError(error_);
  return nullWithError(makeError(ErrorDomain, errorCodeTypeMismatch,
                                 "Array[" + std::to_string(index) + "] failure, It is not an array"));
}

JSON JSON::operator[](std::string_view key) const {
  if (type_ == Type::Dictionary) {
    const auto& map = node_->get_ref<const ObjectDictionary&>();
    auto it = map.find(key);
    // A key that is present with a null value gives a Null without an error, which is how it
    // differs from a missing key.
    if (it != map.end()) return JSON(root_, &it->second);
    return nullWithError(makeError(ErrorDomain, errorCodeKeyNotFound,
                                   "Dictionary[\"" + std::string(key) + "\"] does not exist"));
  }
  if (error_) return nullWithError(error_);
  return nullWithError(makeError(ErrorDomain, errorCodeTypeMismatch,
                                 "Dictionary[\"" + std::string(key) + "\"] failure, It is not an dictionary"));
}

JSON JSON::operator[](const JSONKey& key) const {
  return key.kind() == JSONKey::Kind::Index ? (*this)[key.index()] : (*this)[std::string_view(key.key())];
}

JSON JSON::atPath(const JSONPath& path) const {
  // Starts from a copy of this value, so an empty path returns the value itself. There is no early
  // exit on failure: the remaining steps only hand the first error along.
  JSON current = *this;
  for (const auto& key : path) current = current[key.subscriptKey()];
  return current;
}

void JSON::set(std::int64_t index, const JSON& value) {
  // A value holding an error is not stored, so the result of a failed lookup can't overwrite
  // content with null.
  if (value.error_ || type_ != Type::Array) return;
  // Replaces existing elements only; an index equal to the size does not append. Testing before
  // mutableNode() spares a refused write the copy.
  if (index < 0 || static_cast<std::uint64_t>(index) >= node_->get_ref<const ObjectArray&>().size()) return;
  // Copied before mutableNode() because `value` may be this very object, whose node could be moved
  // or changed by the write.
  Object replacement = value.object();
  mutableNode().get_ref<ObjectArray&>()[static_cast<std::size_t>(index)] = std::move(replacement);
}

void JSON::set(std::string_view key, const JSON& value) {
  if (value.error_ || type_ != Type::Dictionary) return;
  Object replacement = value.object();
  // Unlike the index form, this adds the key when it is missing.
  mutableNode().get_ref<ObjectDictionary&>().insert_or_assign(std::string(key), std::move(replacement));
}

void JSON::set(const JSONKey& key, const JSON& value) {
  if (key.kind() == JSONKey::Kind::Index) {
    set(key.index(), value);
  } else {
    set(std::string_view(key.key()), value);
  }
}

namespace {

// The child of `container` that `key` names, or null when the container is not of the kind the
// key needs or does not hold it.
const Object* childOf(const Object& container, const JSONKey& key) {
  if (key.kind() == JSONKey::Kind::Index) {
    if (!container.is_array()) return nullptr;
    const auto& list = container.get_ref<const ObjectArray&>();
    if (key.index() < 0 || static_cast<std::uint64_t>(key.index()) >= list.size()) return nullptr;
    return &list[static_cast<std::size_t>(key.index())];
  }
  if (!container.is_object()) return nullptr;
  const auto& map = container.get_ref<const ObjectDictionary&>();
  auto it = map.find(key.key());
  return it == map.end() ? nullptr : &it->second;
}

bool canWriteLast(const Object& container, const JSONKey& key) {
  // A dictionary accepts any key as the last step, new or not, but an index must name an element
  // that exists.
  if (key.kind() == JSONKey::Kind::Key) return container.is_object();
  return childOf(container, key) != nullptr;
}

}  // namespace

void JSON::setPath(const JSONPath& path, const JSON& value) {
  // A path write only replaces or inserts inside containers that already exist: every level
  // but the last has to be there, and only the last key of a dictionary may be new.
  if (path.empty() || (type_ != Type::Array && type_ != Type::Dictionary)) return;
  // The first pass walks the path read-only and returns before anything is copied or changed, so a
  // refused write leaves the value and its sharing as they were.
  const Object* container = node_;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    container = childOf(*container, path[i].subscriptKey());
    if (!container) return;
  }
  if (!canWriteLast(*container, path.back().subscriptKey())) return;
  Object replacement = value.object();
  // The walk has to start again from here, because mutableNode() may have moved the content to a
  // new tree and the pointers of the first pass would lead into the old one.
  Object* target = &mutableNode();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const JSONKey& key = path[i].subscriptKey();
    if (key.kind() == JSONKey::Kind::Index) {
      target = &target->get_ref<ObjectArray&>()[static_cast<std::size_t>(key.index())];
    } else {
      // find() is dereferenced without a test for the end because the first pass has shown that
      // the key exists. The same holds for the unchecked indexes.
      target = &target->get_ref<ObjectDictionary&>().find(key.key())->second;
    }
  }
  const JSONKey& last = path.back().subscriptKey();
  if (last.kind() == JSONKey::Kind::Index) {
    target->get_ref<ObjectArray&>()[static_cast<std::size_t>(last.index())] = std::move(replacement);
  } else {
    target->get_ref<ObjectDictionary&>().insert_or_assign(last.key(), std::move(replacement));
  }
}

// ---- typed accessors -----------------------------------------------------------------------

std::optional<std::vector<JSON>> JSON::array() const {
  if (type_ != Type::Array) return std::nullopt;
  std::vector<JSON> values;
  const auto& list = node_->get_ref<const ObjectArray&>();
  values.reserve(list.size());
  // Each element becomes a light value sharing this root, so listing an array does not copy nested
  // content.
  for (const auto& element : list) values.push_back(JSON(root_, &element));
  return values;
}

std::vector<JSON> JSON::arrayValue() const { return array().value_or(std::vector<JSON>{}); }

const ObjectArray* JSON::arrayObject() const {
  // The pointer leads into the tree held by this value, so it must not be used after that tree is
  // released or replaced by a write.
  return type_ == Type::Array ? &node_->get_ref<const ObjectArray&>() : nullptr;
}

void JSON::setArrayObject(std::optional<ObjectArray> value) {
  // An absent argument stores null; the other optional setters follow the same rule.
  setObject(value ? Object(std::move(*value)) : Object(nullptr));
}

std::optional<std::map<std::string, JSON>> JSON::dictionary() const {
  if (type_ != Type::Dictionary) return std::nullopt;
  std::map<std::string, JSON> values;
  for (const auto& [key, object] : node_->get_ref<const ObjectDictionary&>()) {
    // As in array(), the values share this root, while the keys are copied.
    values.emplace(key, JSON(root_, &object));
  }
  return values;
}

std::map<std::string, JSON> JSON::dictionaryValue() const {
  return dictionary().value_or(std::map<std::string, JSON>{});
}

const ObjectDictionary* JSON::dictionaryObject() const {
  return type_ == Type::Dictionary ? &node_->get_ref<const ObjectDictionary&>() : nullptr;
}

void JSON::setDictionaryObject(std::optional<ObjectDictionary> value) {
  setObject(value ? Object(std::move(*value)) : Object(nullptr));
}

std::optional<bool> JSON::bool_() const {
  // Strict: the number 1 gives no result here, while boolValue() converts it to true.
  if (type_ != Type::Bool) return std::nullopt;
  return node_->get<bool>();
}

void JSON::setBool_(std::optional<bool> value) { setObject(value ? Object(*value) : Object(nullptr)); }

bool JSON::boolValue() const {
  switch (type_) {
    case Type::Number:
    case Type::Bool: return Number::fromNode(*node_).boolValue();
    case Type::String: return textBoolValue(node_->get_ref<const std::string&>());
    // Null, arrays and dictionaries read as false, whatever they contain.
    default: return false;
  }
}

void JSON::setBoolValue(bool value) { setObject(Object(value)); }

std::optional<std::string> JSON::string() const {
  if (type_ != Type::String) return std::nullopt;
  return node_->get_ref<const std::string&>();
}

void JSON::setString(std::optional<std::string> value) {
  setObject(value ? Object(std::move(*value)) : Object(nullptr));
}

std::string JSON::stringValue() const {
  switch (type_) {
    case Type::String: return node_->get_ref<const std::string&>();
    case Type::Number: return Number::fromNode(*node_).stringValue();
    case Type::Bool: return node_->get<bool>() ? "true" : "false";
    // Containers and null give an empty text here, unlike rawText, which writes them out.
    default: return std::string();
  }
}

void JSON::setStringValue(std::string value) { setObject(Object(std::move(value))); }

std::optional<Number> JSON::number() const {
  // A Boolean counts as a number here and in the sized accessors below, but a numeric string does
  // not; for that, numberValue() is needed.
  if (type_ != Type::Number && type_ != Type::Bool) return std::nullopt;
  return Number::fromNode(*node_);
}

void JSON::setNumber(std::optional<Number> value) { setObject(value ? value->toNode() : Object(nullptr)); }

Number JSON::numberValue() const {
  switch (type_) {
    case Type::Number:
    case Type::Bool: return Number::fromNode(*node_);
    // Text is read by its numeric prefix, so "42px" gives 42 and "px" gives 0.
    case Type::String: return parseDecimal(node_->get_ref<const std::string&>()).value_or(Number::fromInt64(0));
    default: return Number::fromDouble(0.0);
  }
}

void JSON::setNumberValue(Number value) { setObject(value.toNode()); }

std::optional<std::nullptr_t> JSON::null() const {
  if (type_ != Type::Null) return std::nullopt;
  return nullptr;
}

void JSON::setNull(std::optional<std::nullptr_t>) { setObject(Object(nullptr)); }

std::optional<std::string> JSON::URL() const {
  if (type_ != Type::String) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : node_->get_ref<const std::string&>()) {
    if (isUrlQueryAllowed(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      // The high half of the byte selects the first digit and the low half the second: a space,
      // 0x20, becomes %20. Non-ASCII text is escaped byte by byte from its UTF-8 form.
      encoded.push_back(hex[c >> 4]);
      encoded.push_back(hex[c & 15]);
    }
  }
  // Validation runs on the escaped text, which isUriReference relies on; a string that can't be a
  // reference gives no result even though all its bytes could be escaped.
  if (!isUriReference(encoded)) return std::nullopt;
  return encoded;
}

// Stores the text as given. Escaping and validation happen when URL() reads it, so what is read
// may differ from what was set.
void JSON::setURL(std::optional<std::string> absoluteString) { setString(std::move(absoluteString)); }

// Generates four members per numeric type. The optional getter works on numbers and Booleans only,
// whereas the value getter goes through numberValue() and so also parses strings and falls back to
// zero. `read` and `make` are replaced by the names of Number's methods, as in
// Number::fromInt64(*value).toNode().
#define BRIMVALE_JSON_NUMBER_ACCESSORS(optionalName, valueName, SetOptional, SetValue, T, read, make) \
  std::optional<T> JSON::optionalName() const {                                                       \
    if (type_ != Type::Number && type_ != Type::Bool) return std::nullopt;                            \
    return Number::fromNode(*node_).read();                                                           \
  }                                                                                                   \
  void JSON::SetOptional(std::optional<T> value) {                                                    \
    setObject(value ? Number::make(*value).toNode() : Object(nullptr));                               \
  }                                                                                                   \
  T JSON::valueName() const { return numberValue().read(); }                                          \
  void JSON::SetValue(T value) { setObject(Number::make(value).toNode()); }

// Each row must pair a reader of the right width with the maker of its family: floating types are
// stored through fromDouble, signed ones through fromInt64 and unsigned ones through fromUInt64.
BRIMVALE_JSON_NUMBER_ACCESSORS(double_, doubleValue, setDouble_, setDoubleValue, double, doubleValue, fromDouble)
BRIMVALE_JSON_NUMBER_ACCESSORS(float_, floatValue, setFloat_, setFloatValue, float, floatValue, fromDouble)
BRIMVALE_JSON_NUMBER_ACCESSORS(int_, intValue, setInt_, setIntValue, std::int64_t, longValue, fromInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(uInt, uIntValue, setUInt, setUIntValue, std::uint64_t, unsignedLongValue, fromUInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(int8, int8Value, setInt8, setInt8Value, std::int8_t, charValue, fromInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(uInt8, uInt8Value, setUInt8, setUInt8Value, std::uint8_t, unsignedCharValue, fromUInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(int16, int16Value, setInt16, setInt16Value, std::int16_t, shortValue, fromInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(uInt16, uInt16Value, setUInt16, setUInt16Value, std::uint16_t, unsignedShortValue, fromUInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(int32, int32Value, setInt32, setInt32Value, std::int32_t, intValue, fromInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(uInt32, uInt32Value, setUInt32, setUInt32Value, std::uint32_t, unsignedIntValue, fromUInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(int64, int64Value, setInt64, setInt64Value, std::int64_t, longLongValue, fromInt64)
BRIMVALE_JSON_NUMBER_ACCESSORS(uInt64, uInt64Value, setUInt64, setUInt64Value, std::uint64_t, unsignedLongLongValue, fromUInt64)
#undef BRIMVALE_JSON_NUMBER_ACCESSORS

bool JSON::exists() const {
  // False only for a missing key, including one passed on from earlier in a chain. A null that is
  // present exists, and errors of another code or domain leave the result true.
  return !(error_ && error_->code == errorCodeKeyNotFound && error_->domain == ErrorDomain);
}

// ---- collection ----------------------------------------------------------------------------

JSONIndex JSONIndex::array(std::optional<std::int64_t> position) {
  JSONIndex index;
  index.type_ = Type::Array;
  index.arrayIndex_ = position;
  return index;
}

JSONIndex JSONIndex::dictionary(std::optional<DictionaryPosition> position) {
  JSONIndex index;
  index.type_ = Type::Dictionary;
  index.dictionaryIndex_ = position;
  return index;
}

JSONIndex JSONIndex::successor() const {
  switch (type_) {
    // An absent position steps to 0. There is no upper bound here, since an array index doesn't
    // know its array; the callers supply the limit.
    case Type::Array: return array(arrayIndex_ ? *arrayIndex_ + 1 : 0);
    case Type::Dictionary: {
      // A dictionary position stops at the end, because incrementing an end iterator is not
      // allowed. It returns itself there, and distanceTo uses that as its sign to stop.
      if (!dictionaryIndex_ || dictionaryIndex_->entry == dictionaryIndex_->dictionary->end()) return *this;
      DictionaryPosition next = *dictionaryIndex_;
      ++next.entry;
      // The ordinal must move together with the entry, since comparisons use the ordinal in place
      // of the iterator.
      ++next.ordinal;
      return dictionary(next);
    }
    default: return *this;
  }
}

JSONIndex JSONIndex::advancedBy(std::int64_t n) const {
  JSONIndex position = *this;
  // A zero or negative n leaves the position unchanged; there is no stepping backwards.
  for (std::int64_t i = 0; i < n; ++i) position = position.successor();
  return position;
}

JSONIndex JSONIndex::advancedBy(std::int64_t n, const JSONIndex& limit) const {
  JSONIndex position = *this;
  // Stops on reaching `limit`: from position 0, n = 5 and limit 3 give 3.
  for (std::int64_t i = 0; i < n && !(position == limit); ++i) position = position.successor();
  return position;
}

std::int64_t JSONIndex::distanceTo(const JSONIndex& end) const {
  if (type_ == Type::Array && end.type_ == Type::Array) {
    // Arrays are measured by subtraction, with an absent position counted as 0, so the result can
    // be negative.
    return end.arrayIndex_.value_or(0) - arrayIndex_.value_or(0);
  }
  std::int64_t steps = 0;
  JSONIndex position = *this;
  while (!(position == end)) {
    JSONIndex next = position.successor();
    // At the end of a dictionary, and for an index of neither kind, successor() returns the same
    // position. Without this test the loop would not finish when `end` can't be reached.
    if (next == position) break;  // nothing further to walk
    position = std::move(next);
    ++steps;
  }
  return steps;
}

bool operator==(const JSONIndex& l, const JSONIndex& r) {
  if (l.type_ != r.type_) return false;
  switch (l.type_) {
    case Type::Array: return l.arrayIndex_ == r.arrayIndex_;
    case Type::Dictionary:
      if (!l.dictionaryIndex_ || !r.dictionaryIndex_) return !l.dictionaryIndex_ && !r.dictionaryIndex_;
      // The map's address is compared as well as the ordinal, since equal ordinals in different
      // maps are different positions. Values that share one tree also share the map, so their
      // indexes can be equal.
      return l.dictionaryIndex_->dictionary == r.dictionaryIndex_->dictionary &&
             l.dictionaryIndex_->ordinal == r.dictionaryIndex_->ordinal;
    default: return true;  // the one position of a value that is neither
  }
}

namespace {

// Order of two indexes of the same type: absent positions come before present ones.
std::partial_ordering orderIndexes(const JSONIndex& l, const JSONIndex& r) {
  // Unordered makes all four relational operators false for indexes of different types.
  if (l.type() != r.type()) return std::partial_ordering::unordered;
  auto position = [](const JSONIndex& i) -> std::optional<std::int64_t> {
    if (i.type() == Type::Array) return i.arrayIndex();
    // Uses the ordinal, which gives the order of two entries without walking the map.
    if (i.type() == Type::Dictionary && i.dictionaryIndex()) return i.dictionaryIndex()->ordinal;
    return std::nullopt;
  };
  return position(l) <=> position(r);
}

}  // namespace

bool operator<(const JSONIndex& l, const JSONIndex& r) { return orderIndexes(l, r) < 0; }
bool operator<=(const JSONIndex& l, const JSONIndex& r) { return orderIndexes(l, r) <= 0; }
bool operator>(const JSONIndex& l, const JSONIndex& r) { return orderIndexes(l, r) > 0; }
bool operator>=(const JSONIndex& l, const JSONIndex& r) { return orderIndexes(l, r) >= 0; }

JSONIndex JSON::startIndex() const {
  switch (type_) {
    case Type::Array: return JSONIndex::array(0);
    case Type::Dictionary: {
      const auto& map = node_->get_ref<const ObjectDictionary&>();
      // The index borrows the map's address and an iterator into it, so it is usable only while
      // that tree is alive and unchanged by an erase or a copying write.
      return JSONIndex::dictionary(JSONIndex::DictionaryPosition{&map, map.begin(), 0});
    }
    // Matches the default of endIndex(), so a scalar or null gives an empty range.
    default: return JSONIndex();
  }
}

JSONIndex JSON::endIndex() const {
  switch (type_) {
    case Type::Array: return JSONIndex::array(static_cast<std::int64_t>(node_->get_ref<const ObjectArray&>().size()));
    case Type::Dictionary: {
      const auto& map = node_->get_ref<const ObjectDictionary&>();
      // The ordinal of the end is the size, the same value that successor() reaches after stepping
      // over every entry.
      return JSONIndex::dictionary(
          JSONIndex::DictionaryPosition{&map, map.end(), static_cast<std::int64_t>(map.size())});
    }
    default: return JSONIndex();
  }
}

JSONElement JSON::subscript(const JSONIndex& position) const {
  // A position outside this value reads as the empty pair rather than outside the content.
  if (type_ == Type::Array) {
    const auto& list = node_->get_ref<const ObjectArray&>();
    const auto& index = position.arrayIndex();
    if (index && *index >= 0 && static_cast<std::uint64_t>(*index) < list.size()) {
      // An array element is labelled with its index as decimal text, so both kinds of container
      // yield pairs of a string and a value.
      return {std::to_string(*index), JSON(root_, &list[static_cast<std::size_t>(*index)])};
    }
  } else if (type_ == Type::Dictionary) {
    const auto& map = node_->get_ref<const ObjectDictionary&>();
    const auto& at = position.dictionaryIndex();
    // The order of these tests matters: the iterator may be compared with map.end() only once the
    // index is known to belong to this map.
    if (at && at->dictionary == &map && at->entry != map.end()) {
      return {at->entry->first, JSON(root_, &at->entry->second)};
    }
  }
  return {std::string(), JSON()};
}

std::int64_t JSON::count() const {
  switch (type_) {
    case Type::Array: return static_cast<std::int64_t>(node_->get_ref<const ObjectArray&>().size());
    case Type::Dictionary: return static_cast<std::int64_t>(node_->get_ref<const ObjectDictionary&>().size());
    default: return 0;
  }
}

JSONGenerator JSON::generate() const { return JSONGenerator(*this); }

std::optional<JSONElement> JSON::first() const {
  if (isEmpty()) return std::nullopt;
  return subscript(startIndex());
}

JSONSlice JSON::dropFirst(std::int64_t n) const {
  // Limited by the end, so dropping more elements than there are gives an empty slice. prefix() is
  // limited in the same way and then covers the whole value.
  return JSONSlice(*this, startIndex().advancedBy(n, endIndex()), endIndex());
}
JSONSlice JSON::prefix(std::int64_t n) const {
  return JSONSlice(*this, startIndex(), startIndex().advancedBy(n, endIndex()));
}
JSONSlice JSON::dropLast(std::int64_t n) const {
  // Keeps count() - n elements: with 5 elements and n = 2 the slice ends at position 3. The lower
  // bound of 0 turns an n larger than the count into an empty slice.
  return JSONSlice(*this, startIndex(), startIndex().advancedBy(std::max<std::int64_t>(0, count() - n), endIndex()));
}
JSONSlice JSON::suffix(std::int64_t n) const {
  // The mirror case: with 5 elements and n = 2 the slice starts at position 3. An n above the
  // count starts at 0 and takes everything.
  return JSONSlice(*this, startIndex().advancedBy(std::max<std::int64_t>(0, count() - n), endIndex()), endIndex());
}
JSONSlice JSON::prefixUpTo(const JSONIndex& end) const { return JSONSlice(*this, startIndex(), end); }
JSONSlice JSON::prefixThrough(const JSONIndex& position) const {
  // Includes `position` itself by ending one step after it, whereas prefixUpTo leaves its end out.
  return JSONSlice(*this, startIndex(), position.successor());
}
JSONSlice JSON::suffixFrom(const JSONIndex& start) const { return JSONSlice(*this, start, endIndex()); }
JSONSlice JSON::slice(const JSONIndex& start, const JSONIndex& end) const { return JSONSlice(*this, start, end); }

std::vector<JSONElement> JSONSlice::elements() const {
  std::vector<JSONElement> out;
  const JSONIndex limit = base_.endIndex();
  // Tests the end of the base as well as the end of the slice, because a caller may pass an end
  // beyond the content: the slice from 0 to 10 over three elements stops after the third.
  for (JSONIndex i = start_; !(i == end_) && !(i == limit); i = i.successor()) out.push_back(subscript(i));
  return out;
}

// The kind is read from value_, since the parameter has already been moved from. This needs value_
// to be initialized before type_.
JSONGenerator::JSONGenerator(JSON value) : value_(std::move(value)), type_(value_.type()) {
  if (type_ == Type::Array) {
    arrayGenerate_ = 0;
  } else if (type_ == Type::Dictionary) {
    // The iterator is taken from the generator's own value, whose share of the tree keeps the
    // entries alive during the walk. For other kinds neither cursor is set, and next() ends at
    // once.
    dictionayGenerate_ = value_.node_->get_ref<const ObjectDictionary&>().begin();
  }
}

std::optional<JSONElement> JSONGenerator::next() {
  if (type_ == Type::Dictionary) {
    const auto& map = value_.node_->get_ref<const ObjectDictionary&>();
    if (!dictionayGenerate_ || *dictionayGenerate_ == map.end()) return std::nullopt;
    // The post-increment moves the cursor on and hands back the entry to return, so each call
    // delivers the next one. Once the end is reached, further calls keep returning nothing.
    auto entry = (*dictionayGenerate_)++;
    return JSONElement{entry->first, JSON(value_.root_, &entry->second)};
  }
  if (type_ == Type::Array) {
    const auto& list = value_.node_->get_ref<const ObjectArray&>();
    if (!arrayGenerate_ || *arrayGenerate_ >= list.size()) return std::nullopt;
    const Object* element = &list[(*arrayGenerate_)++];
    // The label comes from a counter of its own, which advances in step with the element cursor.
    return JSONElement{std::to_string(arrayIndex_++), JSON(value_.root_, element)};
  }
  return std::nullopt;
}

// ---- comparison ----------------------------------------------------------------------------

bool operator==(const JSON& a, const JSON& b) {
  // Kinds must match first, so a top-level true does not equal 1. Errors play no part: two nulls
  // are equal even if one comes from a failed lookup.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::Number: return Number::fromNode(*a.node_) == Number::fromNode(*b.node_);
    case Type::String:
      return compareText(a.node_->get_ref<const std::string&>(), b.node_->get_ref<const std::string&>()) == 0;
    case Type::Bool: return a.node_->get<bool>() == b.node_->get<bool>();
    case Type::Array:
    // Values pointing to the same node skip the full walk.
    case Type::Dictionary: return a.node_ == b.node_ || deepEqual(*a.node_, *b.node_);
    case Type::Null: return true;
    // An unsupported value equals nothing, not even itself.
    case Type::Unknown: return false;
  }
  return false;
}

namespace {

// Names the wanted comparison, so that the four operators can share one dispatch over the kinds in
// relate().
enum class Relation { Less,
                      LessOrEqual,
                      Greater,
                      GreaterOrEqual };

bool relate(const JSON& a, const JSON& b, Relation relation) {
  // Values of different kinds have no order, so all four operators return false for them. The
  // check also ensures that both number() results below are present before they are dereferenced.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Number: {
      const Number x = *a.number();
      const Number y = *b.number();
      switch (relation) {
        case Relation::Less: return x < y;
        case Relation::LessOrEqual: return x <= y;
        case Relation::Greater: return x > y;
        case Relation::GreaterOrEqual: return x >= y;
      }
      return false;
    }
    case Type::String: {
      const int order = compareText(a.object().get_ref<const std::string&>(), b.object().get_ref<const std::string&>());
      switch (relation) {
        case Relation::Less: return order < 0;
        case Relation::LessOrEqual: return order <= 0;
        case Relation::Greater: return order > 0;
        case Relation::GreaterOrEqual: return order >= 0;
      }
      return false;
    }
    case Type::Bool:
    case Type::Array:
    case Type::Dictionary:
    case Type::Null:
      // Only equality orders these kinds.
      return (relation == Relation::LessOrEqual || relation == Relation::GreaterOrEqual) && a == b;
    case Type::Unknown: return false;
  }
  return false;
}

}  // namespace

bool operator<(const JSON& a, const JSON& b) { return relate(a, b, Relation::Less); }
bool operator<=(const JSON& a, const JSON& b) { return relate(a, b, Relation::LessOrEqual); }
bool operator>(const JSON& a, const JSON& b) { return relate(a, b, Relation::Greater); }
bool operator>=(const JSON& a, const JSON& b) { return relate(a, b, Relation::GreaterOrEqual); }

}  // namespace brimvale::util
