// The primitives over OpenSSL against published vectors, and the RSA
// operations round trip and refuse tampered input.
#include <gtest/gtest.h>

#include <string>

#include "opcua/security/certificate.h"
#include "opcua/security/crypto.h"

namespace {

using namespace opcua::security;

// Reads two digits per byte, so "9bbe" gives 0x9B and 0xBE. An odd last digit is dropped, and stoi
// throws on text that does not start with a hex digit.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The split must not affect the result: the parts are hashed one after the other, as if they were
// a single text with nothing between them.
TEST(SecurityPrimitives, HmacSha256MatchesTheRfcVector) {
    std::array<std::uint8_t, kSha256Size> mac{};
    // RFC 4231 test case 2, with the data split in two parts.
    ASSERT_TRUE(HmacSha256(AsBytes("Jefe"), {AsBytes("what do ya want "), AsBytes("for nothing?")}, mac));
    EXPECT_EQ(HexUpper(mac), "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
}

TEST(SecurityPrimitives, PSha256MatchesTheTlsPrfVector) {
    // The TLS 1.2 PRF SHA-256 vector; its label is part of P_SHA256's seed.
    Bytes secret = FromHex("9b63232436de25e783fae7d5b7c17e88");
    std::string seed = "test label";
    Bytes rest = FromHex("a0ba9f936cda311827a6f796ffd5198c");
    // Raw bytes are appended to the label, so the string is binary from here on and its length
    // counts, not a terminator.
    seed.append(rest.begin(), rest.end());
    auto out = PSha256(secret, AsBytes(seed), 100);
    ASSERT_TRUE(out);
    // SHA-256 yields 32 bytes at a time, so 100 bytes take three whole blocks and 4 bytes of a
    // fourth. The length check covers that cut, while the vector below covers the first block.
    ASSERT_EQ(out->size(), 100u);
    EXPECT_EQ(HexUpper(ByteView(*out).first(32)),
              "E3F229BA727BE17B8D122620557CD453C2AAB21D07C3D495329B52D4E61EDB5A");
}

TEST(SecurityPrimitives, AesCbcMatchesTheNistVectorAndRefusesPartialBlocksAndOddKeys) {
    Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes data = FromHex("6bc1bee22e409f96e93d7e117393172a");
    // Works in place: data holds the cipher text afterwards, and the decryption below turns the
    // same buffer back.
    ASSERT_TRUE(AesCbcEncrypt(key, iv, data));
    EXPECT_EQ(HexUpper(data), "7649ABAC8119B246CEE98E9B12E9197D");  // no padding block added
    ASSERT_TRUE(AesCbcDecrypt(key, iv, data));
    EXPECT_EQ(HexUpper(data), "6BC1BEE22E409F96E93D7E117393172A");

    // One byte short of the 16-byte AES block. As no padding is added, such a length cannot be
    // encrypted.
    Bytes partial(15);
    EXPECT_FALSE(AesCbcEncrypt(key, iv, partial));
    // 24 bytes is a valid key length for AES itself (AES-192), yet it is refused here, whereas 16
    // and 32 bytes are accepted.
    Bytes oddKey(24);
    EXPECT_FALSE(AesCbcEncrypt(oddKey, iv, data));
    Bytes key256(32, 7);
    Bytes block(32, 1);
    ASSERT_TRUE(AesCbcEncrypt(key256, iv, block));
    ASSERT_TRUE(AesCbcDecrypt(key256, iv, block));
    EXPECT_EQ(block, Bytes(32, 1));
}

// The sizes expected in these tests (214, 190 and 256 bytes) hold for a 2048-bit RSA key. The
// request names no key size, so they depend on the default of CreateSelfSigned.
class RsaPrimitives : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CertificateRequest request;
        request.applicationUri = "urn:test:rsa";
        request.commonName = "rsa";
        s_keyed = new KeyedCertificate(*CreateSelfSigned(request));
    }
    static void TearDownTestSuite() { delete s_keyed; }
    EVP_PKEY* PrivateKey() { return s_keyed->privateKey.get(); }
    EVP_PKEY* PublicKey() { return s_keyed->certificate.PublicKey(); }
    static KeyedCertificate* s_keyed;
};
KeyedCertificate* RsaPrimitives::s_keyed = nullptr;

TEST_F(RsaPrimitives, OaepEncryptsBlockByBlockAndRefusesTamperedCipherText) {
    for (OaepHash hash : {OaepHash::Sha1, OaepHash::Sha256}) {
        std::size_t block = OaepPlainBlockSize(PublicKey(), hash);
        // OAEP takes two hash lengths and two bytes from the 256-byte block: 256 - 2*20 - 2 = 214
        // with SHA-1 and 256 - 2*32 - 2 = 190 with SHA-256.
        EXPECT_EQ(block, hash == OaepHash::Sha1 ? 214u : 190u);
        Bytes plain(3 * block);
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
        auto cipher = RsaOaepEncrypt(PublicKey(), hash, plain);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), 3 * 256u);
        auto back = RsaOaepDecrypt(PrivateKey(), hash, *cipher);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain);

        (*cipher)[300] ^= 1;
        // Byte 300 lies in the second of the three cipher blocks (256 to 511). One bad block must
        // refuse the whole input, not return the blocks that are still good.
        EXPECT_FALSE(RsaOaepDecrypt(PrivateKey(), hash, *cipher));
        // A short last block (a password) takes a whole cipher block of its own.
        auto shortTail = RsaOaepEncrypt(PublicKey(), hash, ByteView(plain).first(block + 5));
        ASSERT_TRUE(shortTail);
        // One full block and 5 bytes more, for example 219 bytes with SHA-1, make two cipher
        // blocks of 256.
        EXPECT_EQ(shortTail->size(), 2 * 256u);
        EXPECT_EQ(RsaOaepDecrypt(PrivateKey(), hash, *shortTail),
                  Bytes(plain.begin(), plain.begin() + block + 5));
        EXPECT_FALSE(RsaOaepEncrypt(PublicKey(), hash, {}));
        // Cipher text has to be a whole number of 256-byte blocks, so 255 bytes are refused.
        EXPECT_FALSE(RsaOaepDecrypt(PrivateKey(), hash, ByteView(*cipher).first(255)));
    }
    // 214 bytes fill exactly one SHA-1 block. The hash is part of the padding, so decrypting with
    // the other hash has to fail even though key and length fit.
    auto sha1 = RsaOaepEncrypt(PublicKey(), OaepHash::Sha1, Bytes(214));
    ASSERT_TRUE(sha1);
    EXPECT_FALSE(RsaOaepDecrypt(PrivateKey(), OaepHash::Sha256, *sha1));
}

TEST_F(RsaPrimitives, SignaturesVerifyOnlyForTheSameDataAndPadding) {
    Bytes data(1000, 0x5A);
    for (RsaSignature kind : {RsaSignature::Pkcs1v15Sha256, RsaSignature::PssSha256}) {
        auto signature = RsaSign(PrivateKey(), kind, data);
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->size(), 256u);
        EXPECT_TRUE(RsaVerify(PublicKey(), kind, data, *signature));
        RsaSignature other =
            kind == RsaSignature::PssSha256 ? RsaSignature::Pkcs1v15Sha256 : RsaSignature::PssSha256;
        EXPECT_FALSE(RsaVerify(PublicKey(), other, data, *signature));
        Bytes changed = data;
        // The last of the 1000 bytes is changed, so a check that covered only the start of the
        // data would be noticed.
        changed[999] ^= 0x80;
        EXPECT_FALSE(RsaVerify(PublicKey(), kind, changed, *signature));
        (*signature)[0] ^= 1;
        // Uses the original data again, so the altered signature is the only thing wrong.
        EXPECT_FALSE(RsaVerify(PublicKey(), kind, data, *signature));
    }
}

}  // namespace
