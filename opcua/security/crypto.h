// The cryptographic primitives the security policies are built from, each a
// thin call into OpenSSL 3: RSA-OAEP, RSA signatures, AES-CBC without padding
// (UA pads itself), HMAC-SHA256, P_SHA256, random bytes and digests.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace opcua::security {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class OaepHash { Sha1, Sha256 };
enum class RsaSignature { Pkcs1v15Sha256, PssSha256 };

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesBlockSize = 16;

[[nodiscard]] bool RandomBytes(std::span<std::uint8_t> out);
[[nodiscard]] std::optional<Bytes> RandomBytes(std::size_t count);

// The modulus size in bytes (0 for a key that is not RSA).
std::size_t RsaKeyBytes(const EVP_PKEY* key);
std::size_t RsaKeyBits(const EVP_PKEY* key);
// Plain text bytes one OAEP block carries for this key.
std::size_t OaepPlainBlockSize(const EVP_PKEY* key, OaepHash hash);

// Encrypts plain text block by block, each block OaepPlainBlockSize bytes but the
// last, which may be shorter (as a user token's password is).
[[nodiscard]] std::optional<Bytes> RsaOaepEncrypt(EVP_PKEY* publicKey, OaepHash hash, ByteView plain);
// Decrypts cipher text whose length is a multiple of the key size.
[[nodiscard]] std::optional<Bytes> RsaOaepDecrypt(EVP_PKEY* privateKey, OaepHash hash, ByteView cipher);

[[nodiscard]] std::optional<Bytes> RsaSign(EVP_PKEY* privateKey, RsaSignature kind, ByteView data);
[[nodiscard]] bool RsaVerify(EVP_PKEY* publicKey, RsaSignature kind, ByteView data, ByteView signature);

// AES-CBC in place over whole blocks; the key's length (16 or 32) picks AES-128 or AES-256.
[[nodiscard]] bool AesCbcEncrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data);
[[nodiscard]] bool AesCbcDecrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data);

// HMAC-SHA256 over the concatenation of parts.
[[nodiscard]] bool HmacSha256(ByteView key, std::initializer_list<ByteView> parts,
                              std::span<std::uint8_t, kSha256Size> out);

// P_SHA256(secret, seed) of the TLS 1.2 PRF, length bytes of it.
[[nodiscard]] std::optional<Bytes> PSha256(ByteView secret, ByteView seed, std::size_t length);

std::array<std::uint8_t, kSha1Size> Sha1(ByteView data);

// Compares in time independent of where the bytes differ.
bool EqualConstantTime(ByteView a, ByteView b);

// Overwrites memory that held a secret; the compiler may not drop it.
void Wipe(void* data, std::size_t size);

}  // namespace opcua::security
