/*
 * Wraps OpenSSL 3 calls so that a failure comes back as false, an empty optional or a zero size
 * instead of an OpenSSL error code. The RSA functions take their sizes from the key: RsaKeyBytes
 * feeds OaepPlainBlockSize, and both drive the block loops of encryption and decryption. Signing
 * and verifying share one padding setup, and both AES directions share one in-place routine.
 * Contexts are made per call and freed by their owners on every return path; the fetched HMAC
 * algorithm is the only object kept between calls.
 */
#include "opcua/security/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>

#include "opcua/security/openssl_handles.h"

namespace opcua::security {

namespace {

// Anything but Sha1 selects SHA-256, so a new OaepHash value needs a case here and in
// OaepPlainBlockSize, or the block size and the padding would disagree.
const EVP_MD* OaepDigest(OaepHash hash) {
    return hash == OaepHash::Sha1 ? EVP_sha1() : EVP_sha256();
}

// Several OpenSSL calls take their length as int; a larger size_t would be cut by the cast, so
// callers test it first.
bool FitsInt(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

// Prepares one context that the block loops reuse for all blocks of a message. Returns null when
// the key does not support the operation or a parameter is refused.
PkeyCtxPtr OaepContext(EVP_PKEY* key, OaepHash hash, bool encrypt) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return nullptr;
    int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    // The settings below apply to an initialised operation, so they follow the init. The label
    // digest and the MGF1 digest are set to the same hash; the peer must use the same pair or
    // decryption fails.
    if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), OaepDigest(hash)) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), OaepDigest(hash)) <= 0)
        return nullptr;
    return ctx;
}

// Runs after the digest init that created ctx and before any data is processed. It must treat both
// directions alike except for the salt length, or signatures made here would not verify here.
bool SetSignaturePadding(EVP_PKEY_CTX* ctx, RsaSignature kind, bool signing) {
    // PKCS#1 v1.5 has neither a mask function nor a salt, so the padding mode is its only setting.
    if (kind == RsaSignature::Pkcs1v15Sha256) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    // Signing uses a salt as long as the digest, as UA asks; verifying accepts what the peer chose.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, signing ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) > 0;
}

// Maps a key length in bytes to its cipher; null for any other length, which the overload below
// turns into a failure.
const EVP_CIPHER* AesCbc(std::size_t keySize) {
    if (keySize == 16) return EVP_aes_128_cbc();
    if (keySize == 32) return EVP_aes_256_cbc();
    return nullptr;
}

// Transforms data in place for both directions. Its length must be a multiple of 16, because the
// cipher's own padding is off: 32 bytes stay 32 bytes, while 30 are refused before anything is
// touched.
bool AesCbc(ByteView key, ByteView iv, std::span<std::uint8_t> data, bool encrypt) {
    const EVP_CIPHER* cipher = AesCbc(key.size());
    if (!cipher || iv.size() != kAesBlockSize || data.size() % kAesBlockSize != 0 || !FitsInt(data.size()))
        return false;
    // Nothing to transform counts as success, but only once the key and IV sizes have passed.
    if (data.empty()) return true;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding is on by default, and would add a block when encrypting and strip bytes when
    // decrypting, so it is turned off before the first update.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
        return false;
    int tail = 0;
    // With padding off the final call adds no bytes; the sum confirms that the whole buffer was
    // processed.
    return EVP_CipherFinal_ex(ctx.get(), data.data() + written, &tail) == 1 &&
           static_cast<std::size_t>(written + tail) == data.size();
}

// Fetched at the first call and kept for the life of the process, since a fetch searches the
// providers. Initialising a local static is thread-safe. If that one fetch fails, null stays and
// HmacSha256 returns false from then on.
EVP_MAC* HmacAlgorithm() {
    static MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

}  // namespace

bool RandomBytes(std::span<std::uint8_t> out) {
    return FitsInt(out.size()) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<Bytes> RandomBytes(std::size_t count) {
    Bytes out(count);
    if (!RandomBytes(std::span<std::uint8_t>(out))) return std::nullopt;
    return out;
}

// A null key or a key of another type gives 0. OaepPlainBlockSize turns that into 0 too, which
// makes RsaOaepEncrypt and RsaOaepDecrypt stop before they divide by it.
std::size_t RsaKeyBytes(const EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    return static_cast<std::size_t>(EVP_PKEY_get_size(key));
}

std::size_t RsaKeyBits(const EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    return static_cast<std::size_t>(EVP_PKEY_get_bits(key));
}

std::size_t OaepPlainBlockSize(const EVP_PKEY* key, OaepHash hash) {
    std::size_t digest = hash == OaepHash::Sha1 ? kSha1Size : kSha256Size;
    std::size_t size = RsaKeyBytes(key);
    // OAEP spends two digests and two bytes of each block. A 2048-bit key has 256 bytes, which
    // leaves 214 with SHA-1 and 190 with SHA-256. The comparison comes first because the unsigned
    // subtraction would wrap for a small key.
    return size > 2 * digest + 2 ? size - 2 * digest - 2 : 0;
}

std::optional<Bytes> RsaOaepEncrypt(EVP_PKEY* publicKey, OaepHash hash, ByteView plain) {
    std::size_t block = OaepPlainBlockSize(publicKey, hash);
    std::size_t keyBytes = RsaKeyBytes(publicKey);
    // Empty plain text is refused rather than encrypted to an empty result.
    if (block == 0 || plain.empty()) return std::nullopt;
    PkeyCtxPtr ctx = OaepContext(publicKey, hash, true);
    if (!ctx) return std::nullopt;
    // Rounds up. With 214-byte blocks, 300 bytes need (300 + 213) / 214 = 2 blocks, carrying 214
    // and 86 bytes and giving 512 bytes of cipher text under a 2048-bit key.
    std::size_t blocks = (plain.size() + block - 1) / block;
    Bytes out(blocks * keyBytes);
    for (std::size_t i = 0; i < blocks; ++i) {
        // On input this is the room in out, on output the bytes produced, so it is set again for
        // each block.
        std::size_t written = keyBytes;
        std::size_t part = std::min(block, plain.size() - i * block);
        if (EVP_PKEY_encrypt(ctx.get(), out.data() + i * keyBytes, &written, plain.data() + i * block,
                             part) <= 0 ||
            written != keyBytes)
            return std::nullopt;
    }
    return out;
}

std::optional<Bytes> RsaOaepDecrypt(EVP_PKEY* privateKey, OaepHash hash, ByteView cipher) {
    std::size_t block = OaepPlainBlockSize(privateKey, hash);
    std::size_t keyBytes = RsaKeyBytes(privateKey);
    if (block == 0 || cipher.empty() || cipher.size() % keyBytes != 0) return std::nullopt;
    PkeyCtxPtr ctx = OaepContext(privateKey, hash, false);
    if (!ctx) return std::nullopt;
    // Large enough for any result, since each block yields fewer bytes than it takes in; the
    // excess is cut after the loop.
    Bytes out(cipher.size() / keyBytes * keyBytes);
    std::size_t total = 0;
    for (std::size_t i = 0; i < cipher.size() / keyBytes; ++i) {
        std::size_t written = keyBytes;
        // Plain text is packed at total, not at i * keyBytes, because a block may hold less than
        // the maximum. Reading still advances by whole key sizes.
        if (EVP_PKEY_decrypt(ctx.get(), out.data() + total, &written, cipher.data() + i * keyBytes,
                             keyBytes) <= 0)
            return std::nullopt;
        total += written;
    }
    out.resize(total);
    return out;
}

// Hashes data with SHA-256 and signs the digest in one go; data is the message itself, not a
// digest of it.
std::optional<Bytes> RsaSign(EVP_PKEY* privateKey, RsaSignature kind, ByteView data) {
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, privateKey) != 1 ||
        !SetSignaturePadding(pctx, kind, true))
        return std::nullopt;
    std::size_t size = 0;
    // A null output buffer only asks for the largest signature size. The second call signs and
    // stores the actual size, to which the result is then trimmed.
    if (EVP_DigestSign(md.get(), nullptr, &size, data.data(), data.size()) != 1) return std::nullopt;
    Bytes out(size);
    if (EVP_DigestSign(md.get(), out.data(), &size, data.data(), data.size()) != 1) return std::nullopt;
    out.resize(size);
    return out;
}

bool RsaVerify(EVP_PKEY* publicKey, RsaSignature kind, ByteView data, ByteView signature) {
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, publicKey) != 1 ||
        !SetSignaturePadding(pctx, kind, false))
        return false;
    // A result of 0 means the signature does not match and other values mean an error, so only
    // exactly 1 is accepted.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

bool AesCbcEncrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data) {
    return AesCbc(key, iv, data, true);
}

bool AesCbcDecrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data) {
    return AesCbc(key, iv, data, false);
}

// Feeds the parts one after another into a single MAC, so the caller need not join them in a
// buffer first. Their order matters, their boundaries do not: "ab" and "c" give the same result as
// "a" and "bc".
bool HmacSha256(ByteView key, std::initializer_list<ByteView> parts,
                std::span<std::uint8_t, kSha256Size> out) {
    EVP_MAC* mac = HmacAlgorithm();
    if (!mac) return false;
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    // The parameter takes a non-const char pointer, hence the local array; length 0 makes OpenSSL
    // measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
    for (ByteView part : parts)
        if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
    std::size_t written = 0;
    return EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
}

std::optional<Bytes> PSha256(ByteView secret, ByteView seed, std::size_t length) {
    // The TLS 1.2 PRF with SHA-256 is P_SHA256 over secret and (label + seed); an empty label leaves
    // P_SHA256.
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
    if (!kdf) return std::nullopt;
    KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    char digest[] = "SHA256";
    // The parameters point at the caller's bytes without copying them, so secret and seed must
    // stay alive until the derive call returns. The casts only fit the non-const signature.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed.data()),
                                          seed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

std::array<std::uint8_t, kSha1Size> Sha1(ByteView data) {
    std::array<std::uint8_t, kSha1Size> out{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr) != 1) out.fill(0);
    return out;
}

bool EqualConstantTime(ByteView a, ByteView b) {
    // The sizes are compared first, which also keeps the comparison from reading past the shorter
    // view. Only the contents are hidden from timing, not a difference in length.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace opcua::security
