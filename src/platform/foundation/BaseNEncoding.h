#pragma once
// Text encodings of bytes over an alphabet of 2, 4, ..., 128 characters (binary, hexadecimal,
// Base32, Base64 and any other such alphabet). Bits are taken most significant first, one
// character per group of log2(base) bits, the last group filled with zero bits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::foundation {

class BaseNEncoding {
public:
  using Bytes = std::vector<std::uint8_t>;

  // nullopt unless the alphabet's length is a power of two from 2 to 128, every character is
  // ASCII and none repeats.
  static std::optional<BaseNEncoding> stringEncodingWithString(std::string_view alphabet);

  static BaseNEncoding binaryStringEncoding();
  static BaseNEncoding hexStringEncoding();  // upper case; lower case decodes too
  static BaseNEncoding rfc4648Base32StringEncoding();
  static BaseNEncoding rfc4648Base32HexStringEncoding();
  static BaseNEncoding crockfordBase32StringEncoding();
  static BaseNEncoding rfc4648Base64StringEncoding();
  static BaseNEncoding rfc4648Base64WebsafeStringEncoding();

  std::string encode(const Bytes& data) const;
  std::string encode(std::string_view bytes) const;
  std::string encodeString(std::string_view utf8) const { return encode(utf8); }
  // nullopt for an unknown character, a value character after padding, or left-over bits that
  // are not all zero.
  std::optional<Bytes> decode(std::string_view text) const;
  std::optional<std::string> stringByDecoding(std::string_view text) const;

  // In `synonyms`, each character of the alphabet is followed by characters that decode to the
  // same value. False (and no change) when the text starts with a character not in the alphabet.
  bool addDecodeSynonyms(std::string_view synonyms);
  void ignoreCharacters(std::string_view characters);
  void setPaddingChar(char c) { paddingChar_ = c; }
  char paddingChar() const { return paddingChar_; }
  bool doPad() const { return doPad_; }
  void setDoPad(bool v) { doPad_ = v; }

  int base() const { return static_cast<int>(alphabet_.size()); }
  // "<Base64 StringEncoder: ABC...+/>": the base, then the alphabet.
  std::string description() const;

private:
  explicit BaseNEncoding(std::string alphabet);
  static constexpr std::int16_t kInvalid = -1;
  static constexpr std::int16_t kIgnored = -2;

  std::string alphabet_;
  int bits_ = 0;
  int groupLength_ = 0;  // characters that hold a whole number of bytes
  std::array<std::int16_t, 256> decodeTable_{};
  char paddingChar_ = '=';
  bool doPad_ = false;
};

}  // namespace brimvale::foundation
