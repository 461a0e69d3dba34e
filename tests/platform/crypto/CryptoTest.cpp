/*
 * Checks the digest and AES-128 routines against fixed answers and against each other. Hex strings
 * become bytes through a local helper, and results are compared either as hex text or as bytes.
 * Published vectors pin the exact output, while round trips over several lengths cover the
 * padding, which those vectors leave out.
 */
#include "crypto/Crypto.h"

#include <gtest/gtest.h>

using namespace brimvale::crypto;

namespace {

Bytes fromHex(std::string_view h) {
  Bytes out;
  // Stopping at i + 1 < size drops an odd last digit: "abc" gives the single byte 0xab. A pair
  // that does not start as a number makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

struct DigestCase {
  std::string input;
  std::string md5;
  std::string sha1;
};

}  // namespace

// RFC 1321 and FIPS 180 / RFC 3174 test vectors.
TEST(Crypto, DigestsMatchPublishedVectors) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5Hex(c.input), c.md5) << c.input;
    EXPECT_EQ(sha1Hex(c.input), c.sha1) << c.input;
    std::string upper = c.md5;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(md5Hex(c.input, true), upper);
  }
}

// NIST SP 800-38A F.2.1 (CBC-AES128) and F.1.1 (ECB-AES128), first block. Our routines add
// PKCS#7 padding, so a whole-block input gains one block of padding after the vector's bytes.
TEST(Crypto, Aes128MatchesNistVectors) {
  const Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = fromHex("6bc1bee22e409f96e93d7e117393172a");

  auto cbc = aes128Encrypt(plain, key, iv, AesMode::CBC);
  ASSERT_TRUE(cbc);
  ASSERT_EQ(cbc->size(), 32u);
  EXPECT_EQ(hex(ByteView(cbc->data(), 16)), "7649abac8119b246cee98e9b12e9197d");

  // ECB chains nothing between blocks, so an empty IV must be accepted here, unlike the short one
  // CBC refuses below.
  auto ecb = aes128Encrypt(plain, key, {}, AesMode::ECB);
  ASSERT_TRUE(ecb);
  EXPECT_EQ(hex(ByteView(ecb->data(), 16)), "3ad77bb40d7a3660a89ecaf32466ef97");

  EXPECT_EQ(aes128Decrypt(*cbc, key, iv, AesMode::CBC), plain);
  EXPECT_EQ(aes128Decrypt(*ecb, key, {}, AesMode::ECB), plain);
}

TEST(Crypto, AesRoundTripsAnyLengthAndRejectsBadInput) {
  const Bytes key(16, 0x11), iv(16, 0x22);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    auto enc = aes128Encrypt(plain, key, iv);
    ASSERT_TRUE(enc);
    // Padding is added even to whole blocks: 15 bytes give 16, 16 give 32, and empty input gives
    // 16.
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(aes128Decrypt(*enc, key, iv), plain) << n;
  }
  EXPECT_FALSE(aes128Encrypt(Bytes{1, 2}, Bytes(15, 0), iv));  // short key
  EXPECT_FALSE(aes128Encrypt(Bytes{1, 2}, key, Bytes(8, 0)));  // short IV for CBC
  auto enc = aes128Encrypt(Bytes(5, 9), key, iv);
  // A wrong key can by chance decrypt to valid padding, so this result holds for these fixed
  // bytes; changing them may change it.
  EXPECT_FALSE(aes128Decrypt(*enc, Bytes(16, 0x12), iv));  // wrong key: bad padding
}
