#pragma once
// Digests and AES-128 over OpenSSL libcrypto.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes md5(ByteView data);   // 16 bytes
Bytes sha1(ByteView data);  // 20 bytes
inline Bytes md5(std::string_view s) { return md5(view(s)); }
inline Bytes sha1(std::string_view s) { return sha1(view(s)); }

// Two hexadecimal digits per byte.
std::string hex(ByteView bytes, bool upperCase = false);
inline std::string md5Hex(std::string_view s, bool upperCase = false) { return hex(md5(s), upperCase); }
inline std::string sha1Hex(std::string_view s, bool upperCase = false) { return hex(sha1(s), upperCase); }

enum class AesMode { CBC,
                     ECB };

// AES-128 with PKCS#7 padding. `key` must be 16 bytes; `iv` 16 bytes for CBC (ignored for ECB).
// nullopt on a wrong key or IV size, or (decrypting) on bad padding.
std::optional<Bytes> aes128Encrypt(ByteView data, ByteView key, ByteView iv, AesMode mode = AesMode::CBC);
std::optional<Bytes> aes128Decrypt(ByteView data, ByteView key, ByteView iv, AesMode mode = AesMode::CBC);

}  // namespace brimvale::crypto
