#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/text/BKANBaseNStringEncoding.h"

namespace brimvale::analytics {
namespace {

using Enc = BKANBaseNStringEncoding;

// RFC 4648 section 10 test vectors, for every encoding the RFC defines.
TEST(BaseN, Rfc4648VectorsRoundTrip) {
  const std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  struct Row {
    Enc encoding;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {Enc::rfc4648Base64StringEncoding(),
       {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"}},
      {Enc::rfc4648Base32StringEncoding(),
       {"", "MY======", "MZXQ====", "MZXW6===", "MZXW6YQ=", "MZXW6YTB", "MZXW6YTBOI======"}},
      {Enc::rfc4648Base32HexStringEncoding(),
       {"", "CO======", "CPNG====", "CPNMU===", "CPNMUOG=", "CPNMUOJ1", "CPNMUOJ1E8======"}},
      {Enc::hexStringEncoding(), {"", "66", "666F", "666F6F", "666F6F62", "666F6F6261", "666F6F626172"}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(row.encoding.encodeString(inputs[i]), row.expected[i]) << row.encoding.description();
      EXPECT_EQ(row.encoding.stringByDecoding(row.expected[i]), inputs[i]) << row.expected[i];
    }
  }
}

TEST(BaseN, OtherPresetsAndAllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string ascii;  // the largest alphabet: every ASCII character
  for (int c = 0; c < 128; ++c) ascii += static_cast<char>(c);
  for (const auto& e : {Enc::binaryStringEncoding(), Enc::hexStringEncoding(),
                        Enc::crockfordBase32StringEncoding(), Enc::rfc4648Base64WebsafeStringEncoding(),
                        *Enc::stringEncodingWithString("01234567"), *Enc::stringEncodingWithString(ascii)}) {
    EXPECT_EQ(e.stringByDecoding(e.encode(all)), all) << e.description();
  }
  EXPECT_EQ(Enc::binaryStringEncoding().encodeString("\x81"), "10000001");
  EXPECT_EQ(Enc::rfc4648Base64WebsafeStringEncoding().encode(std::string("\xfb\xff", 2)), "-_8=");
  EXPECT_EQ(Enc::hexStringEncoding().stringByDecoding("666f6F"), "foo");  // lower case decodes
  EXPECT_EQ(Enc::crockfordBase32StringEncoding().decode("o1"),
            Enc::crockfordBase32StringEncoding().decode("01"));  // synonyms
  EXPECT_EQ(Enc::crockfordBase32StringEncoding().decode("OL"),
            Enc::crockfordBase32StringEncoding().decode("01"));
}

TEST(BaseN, RefusesBadAlphabetsAndBadText) {
  for (const char* alphabet : {"", "0", "012", "0123456789ABCDEFG", "0120", "ab\xc3"})
    EXPECT_FALSE(Enc::stringEncodingWithString(alphabet).has_value()) << alphabet;

  const auto b64 = Enc::rfc4648Base64StringEncoding();
  EXPECT_FALSE(b64.decode("Zg=a").has_value());   // value after padding
  EXPECT_FALSE(b64.decode("Zm9v!").has_value());  // unknown character
  EXPECT_FALSE(b64.decode("Zh==").has_value());   // left-over bits not zero
  EXPECT_FALSE(b64.decode("Zm 9v").has_value());  // blanks are unknown unless ignored
  auto ignoring = b64;
  ignoring.ignoreCharacters(" \n");
  EXPECT_EQ(ignoring.stringByDecoding("Zm 9\nv"), "foo");
  EXPECT_FALSE(Enc::rfc4648Base32StringEncoding().decode("mzxw6===").has_value());
  EXPECT_EQ(b64.description(),
            "<Base64 StringEncoder: ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/>");
  auto unpadded = b64;
  unpadded.setDoPad(false);
  EXPECT_EQ(unpadded.encodeString("fo"), "Zm8");
}

}  // namespace
}  // namespace brimvale::analytics
