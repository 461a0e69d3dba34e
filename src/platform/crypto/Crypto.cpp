/*
 * Computes digests and AES-128 through OpenSSL's EVP interface. The two digest functions share one
 * helper, and encryption and decryption share another that differs only by a flag. No state
 * outlives a call.
 */
#include "crypto/Crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace brimvale::crypto {
namespace {

Bytes digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A failed digest comes back empty, which hex() would turn into an empty string.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) return {};
  out.resize(length);
  return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<Bytes> aes128(bool encrypt, ByteView data, ByteView key, ByteView iv, AesMode mode) {
  // OpenSSL gets bare pointers for key and IV and reads 16 bytes from each, so the sizes must be
  // checked first.
  if (key.size() != 16) return std::nullopt;
  if (mode == AesMode::CBC && iv.size() != 16) return std::nullopt;
  const EVP_CIPHER* cipher = mode == AesMode::CBC ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const unsigned char* ivBytes = mode == AesMode::CBC ? iv.data() : nullptr;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), ivBytes, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  Bytes out(data.size() + 16);  // padding adds at most one block
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
    return std::nullopt;
  // Final handles the held-back last block: encrypting 20 bytes, Update writes 16 and Final 16 (4
  // data, 12 padding), so 32 of the 36 allocated are kept. Decrypting, it fails on bad padding.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

Bytes md5(ByteView data) { return digest(EVP_md5(), data); }
Bytes sha1(ByteView data) { return digest(EVP_sha1(), data); }

std::string hex(ByteView bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xaf gives "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::optional<Bytes> aes128Encrypt(ByteView data, ByteView key, ByteView iv, AesMode mode) {
  return aes128(true, data, key, iv, mode);
}

std::optional<Bytes> aes128Decrypt(ByteView data, ByteView key, ByteView iv, AesMode mode) {
  return aes128(false, data, key, iv, mode);
}

}  // namespace brimvale::crypto
