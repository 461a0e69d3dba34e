/*
 * Converts bytes to characters and back through a small bit buffer, driven by one alphabet.
 * Encoding indexes the alphabet; decoding looks each character up in a table that the constructor
 * fills and that synonyms and ignored characters later amend. The ready-made encodings pass the
 * same alphabet checks as a caller's own. Converting changes nothing in the object, so set
 * padding, synonyms and ignored characters before handling the text that needs them.
 */
#include "foundation/BaseNEncoding.h"

#include <numeric>

namespace brimvale::foundation {

BaseNEncoding::BaseNEncoding(std::string alphabet) : alphabet_(std::move(alphabet)) {
  while ((1u << bits_) < alphabet_.size()) ++bits_;
  groupLength_ = std::lcm(8, bits_) / bits_;
  decodeTable_.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet_.size(); ++i)
    decodeTable_[static_cast<unsigned char>(alphabet_[i])] = static_cast<std::int16_t>(i);
}

std::optional<BaseNEncoding> BaseNEncoding::stringEncodingWithString(
    std::string_view alphabet) {
  const std::size_t n = alphabet.size();
  if (n < 2 || n > 128 || (n & (n - 1)) != 0) return std::nullopt;
  std::array<bool, 128> seen{};
  for (char ch : alphabet) {
    auto c = static_cast<unsigned char>(ch);
    // The range test has to come first: it keeps the index inside `seen`.
    if (c >= 128 || seen[c]) return std::nullopt;
    seen[c] = true;
  }
  return BaseNEncoding(std::string(alphabet));
}

namespace {
BaseNEncoding preset(std::string_view alphabet, bool pad, std::string_view synonyms = {}) {
  auto e = *BaseNEncoding::stringEncodingWithString(alphabet);
  e.setDoPad(pad);
  if (!synonyms.empty()) e.addDecodeSynonyms(synonyms);
  return e;
}
}  // namespace

BaseNEncoding BaseNEncoding::binaryStringEncoding() { return preset("01", false); }
BaseNEncoding BaseNEncoding::hexStringEncoding() {
  return preset("0123456789ABCDEF", false, "AaBbCcDdEeFf");
}
BaseNEncoding BaseNEncoding::rfc4648Base32StringEncoding() {
  return preset("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true);
}
BaseNEncoding BaseNEncoding::rfc4648Base32HexStringEncoding() {
  return preset("0123456789ABCDEFGHIJKLMNOPQRSTUV", true);
}
BaseNEncoding BaseNEncoding::crockfordBase32StringEncoding() {
  // After 0 come o and O, after 1 come i, I, l and L, so these read as the digits they resemble. U
  // is in neither text and stays invalid.
  return preset("0123456789ABCDEFGHJKMNPQRSTVWXYZ", false,
                "0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
}
BaseNEncoding BaseNEncoding::rfc4648Base64StringEncoding() {
  return preset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}
BaseNEncoding BaseNEncoding::rfc4648Base64WebsafeStringEncoding() {
  return preset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true);
}

std::string BaseNEncoding::encode(const Bytes& data) const {
  return encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string BaseNEncoding::encode(std::string_view bytes) const {
  std::string out;
  out.reserve((bytes.size() * 8 + bits_ - 1) / bits_ + groupLength_);
  const unsigned mask = (1u << bits_) - 1;
  unsigned buffer = 0;
  int held = 0;
  for (char ch : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(ch);
    held += 8;
    while (held >= bits_) {
      held -= bits_;
      out += alphabet_[(buffer >> held) & mask];
    }
    // Drops the bits already written, so fewer than 8 remain and the next shift by 8 cannot
    // overflow.
    buffer &= (1u << held) - 1;
  }
  // In Base64 the byte 0x4D gives 010011 (T) and leaves 01, which is shifted to 010000 (Q);
  // padding then completes "TQ==".
  if (held > 0) out += alphabet_[(buffer << (bits_ - held)) & mask];
  if (doPad_)
    while (out.size() % groupLength_ != 0) out += paddingChar_;
  return out;
}

std::optional<BaseNEncoding::Bytes> BaseNEncoding::decode(std::string_view text) const {
  Bytes out;
  out.reserve(text.size() * bits_ / 8);
  unsigned buffer = 0;
  int held = 0;
  bool padding = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    std::int16_t v = decodeTable_[c];
    if (v == kIgnored) continue;
    // A padding character that is also in the alphabet or a synonym has a value in the table and
    // is decoded as data.
    if (ch == paddingChar_ && v == kInvalid) {
      padding = true;
      continue;
    }
    if (v < 0 || padding) return std::nullopt;
    buffer = (buffer << bits_) | static_cast<unsigned>(v);
    held += bits_;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> held));
      buffer &= (1u << held) - 1;
    }
  }
  // "TQ==" leaves four zero bits and passes; "TR==" leaves 0001 and is refused.
  if (held > 0 && buffer != 0) return std::nullopt;
  return out;
}

std::optional<std::string> BaseNEncoding::stringByDecoding(std::string_view text) const {
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool BaseNEncoding::addDecodeSynonyms(std::string_view synonyms) {
  if (synonyms.empty()) return true;
  // Ensures `current` holds a real value before the first synonym is stored.
  if (alphabet_.find(synonyms[0]) == std::string::npos) return false;
  std::int16_t current = kInvalid;
  for (char ch : synonyms) {
    auto pos = alphabet_.find(ch);
    if (pos != std::string::npos)
      current = static_cast<std::int16_t>(pos);
    else
      decodeTable_[static_cast<unsigned char>(ch)] = current;
  }
  return true;
}

void BaseNEncoding::ignoreCharacters(std::string_view characters) {
  // Alphabet characters keep their values, but a synonym listed here loses its own.
  for (char ch : characters)
    if (alphabet_.find(ch) == std::string::npos) decodeTable_[static_cast<unsigned char>(ch)] = kIgnored;
}

std::string BaseNEncoding::description() const {
  return "<Base" + std::to_string(base()) + " StringEncoder: " + alphabet_ + ">";
}

}  // namespace brimvale::foundation
