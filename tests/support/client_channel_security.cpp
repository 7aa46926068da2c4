/*
 * Does a client's half of the channel protection: SealOpen and OpenReply with the RSA keys while
 * the channel opens, SealMessage and OpenMessage with the symmetric keys afterwards. DeriveKeys
 * must succeed between the two stages, as the message methods refuse to work on empty keys.
 * Sealing changes the caller's chunk in place, and after a false result that chunk may already be
 * padded or resized. Opening leaves the frame alone and returns a new buffer without headers in
 * clear, padding and signature.
 */
#include "tests/support/client_channel_security.h"

#include <array>

#include "opcua/security/policy_rsa.h"

namespace orvet::test {

using namespace opcua::security;

namespace {

void PutSize(Bytes& chunk, std::size_t size) {
    // The size goes low byte first into bytes 4 to 7: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

}  // namespace

ClientChannelSecurity::ClientChannelSecurity(const PolicyAlgorithms& policy, opcua::MessageSecurityMode mode,
                                             EVP_PKEY* ownKey, EVP_PKEY* serverKey)
    : m_policy(policy), m_mode(mode), m_ownKey(ownKey), m_serverKey(serverKey) {}

bool ClientChannelSecurity::SealOpen(Bytes& chunk, std::size_t headerEnd) const {
    std::size_t block = OaepPlainBlockSize(m_serverKey, m_policy.asymmetricEncryption);
    std::size_t serverKeyBytes = RsaKeyBytes(m_serverKey);
    std::size_t signature = RsaKeyBytes(m_ownKey);
    // The second size byte depends on the key that encrypts, here the server's; OpenReply asks the
    // same of the client's own key.
    bool extra = serverKeyBytes > 256;
    if (block == 0 || chunk.size() < headerEnd) return false;
    // Everything encrypted must fill whole blocks: body, size byte or bytes, padding and
    // signature. With a block of 190, a body of 133 and a signature of 256, fixed is 390, the
    // padding 180 and the sum 570, which is 3 blocks.
    std::size_t fixed = chunk.size() - headerEnd + 1 + (extra ? 1 : 0) + signature;
    AppendPadding(chunk, (block - fixed % block) % block, extra);
    std::size_t blocks = (chunk.size() - headerEnd + signature) / block;
    // The signature covers the header, so the final size has to be in place before signing. It
    // counts cipher blocks, each as long as the server's key: 3 blocks of a 256-byte key add 768
    // bytes to the header.
    PutSize(chunk, headerEnd + blocks * serverKeyBytes);
    auto signed_ = RsaSign(m_ownKey, m_policy.asymmetricSignature, chunk);
    if (!signed_) return false;
    chunk.insert(chunk.end(), signed_->begin(), signed_->end());
    auto cipher =
        RsaOaepEncrypt(m_serverKey, m_policy.asymmetricEncryption, ByteView(chunk).subspan(headerEnd));
    if (!cipher) return false;
    chunk.resize(headerEnd);
    chunk.insert(chunk.end(), cipher->begin(), cipher->end());
    return true;
}

std::optional<Bytes> ClientChannelSecurity::OpenReply(ByteView frame, std::size_t headerEnd) const {
    if (frame.size() <= headerEnd) return std::nullopt;
    auto plain = RsaOaepDecrypt(m_ownKey, m_policy.asymmetricEncryption, frame.subspan(headerEnd));
    std::size_t signature = RsaKeyBytes(m_serverKey);
    if (!plain || plain->size() < kSequenceHeader + signature + 1) return std::nullopt;
    std::size_t signedPlain = plain->size() - signature;
    // The signature was made over the clear header and the plain text, so the two are joined again
    // before the check.
    Bytes signedBytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(headerEnd));
    signedBytes.insert(signedBytes.end(), plain->begin(),
                       plain->begin() + static_cast<std::ptrdiff_t>(signedPlain));
    if (!RsaVerify(m_serverKey, m_policy.asymmetricSignature, signedBytes,
                   ByteView(*plain).subspan(signedPlain)))
        return std::nullopt;
    // The padding is read only after the signature has been verified. A length of 0, or one that
    // would reach into the sequence header, is refused.
    std::size_t padding = PaddingLength(ByteView(*plain).first(signedPlain), RsaKeyBytes(m_ownKey) > 256);
    if (padding == 0 || padding + kSequenceHeader > signedPlain) return std::nullopt;
    plain->resize(signedPlain - padding);
    return plain;
}

bool ClientChannelSecurity::DeriveKeys(ByteView clientNonce, ByteView serverNonce) {
    // One run of bytes is cut into signing key, encrypting key and IV. With keys of 32 bytes each
    // it is 80 long: 0 to 31, 32 to 63 and 64 to 79.
    std::size_t length =
        m_policy.symmetricSigningKeySize + m_policy.symmetricEncryptionKeySize + kAesBlockSize;
    // The two directions take the nonces in opposite order, which gives each its own keys. Both
    // are derived before either is stored, so a failure leaves the former keys in use.
    auto send = PSha256(serverNonce, clientNonce, length);
    auto receive = PSha256(clientNonce, serverNonce, length);
    if (!send || !receive) return false;
    m_sendKeys = std::move(*send);
    m_receiveKeys = std::move(*receive);
    return true;
}

ByteView ClientChannelSecurity::Signing(const Bytes& keys) const {
    return ByteView(keys).first(m_policy.symmetricSigningKeySize);
}

ByteView ClientChannelSecurity::Encrypting(const Bytes& keys) const {
    return ByteView(keys).subspan(m_policy.symmetricSigningKeySize, m_policy.symmetricEncryptionKeySize);
}

bool ClientChannelSecurity::SealMessage(Bytes& chunk) const {
    if (m_sendKeys.empty() || chunk.size() < kSymmetricHeaderEnd) return false;
    if (Encrypts()) {
        // A body of 40 bytes with its size byte and the MAC makes 73, so 7 bytes of padding bring
        // it to 80, five AES blocks.
        std::size_t fixed = chunk.size() - kSymmetricHeaderEnd + 1 + kSha256Size;
        AppendPadding(chunk, (kAesBlockSize - fixed % kAesBlockSize) % kAesBlockSize, false);
    }
    // The MAC covers the size field, so the size is written first and already counts the MAC.
    // Encrypting whole blocks in CBC adds nothing to it.
    PutSize(chunk, chunk.size() + kSha256Size);
    std::array<std::uint8_t, kSha256Size> mac{};
    if (!HmacSha256(Signing(m_sendKeys), {chunk}, mac)) return false;
    chunk.insert(chunk.end(), mac.begin(), mac.end());
    return !Encrypts() || AesCbcEncrypt(Encrypting(m_sendKeys), ByteView(m_sendKeys).last(kAesBlockSize),
                                        std::span<std::uint8_t>(chunk).subspan(kSymmetricHeaderEnd));
}

std::optional<Bytes> ClientChannelSecurity::OpenMessage(ByteView frame) const {
    // This minimum also keeps the subtraction of the MAC size below from wrapping round.
    if (m_receiveKeys.empty() || frame.size() < kSymmetricHeaderEnd + kSequenceHeader + kSha256Size)
        return std::nullopt;
    // Decryption works in place, so it is done on a copy. It comes before the MAC check because
    // the MAC was made over the plain text.
    Bytes chunk(frame.begin(), frame.end());
    auto secured = std::span<std::uint8_t>(chunk).subspan(kSymmetricHeaderEnd);
    if (Encrypts() &&
        !AesCbcDecrypt(Encrypting(m_receiveKeys), ByteView(m_receiveKeys).last(kAesBlockSize), secured))
        return std::nullopt;
    std::size_t signedSize = chunk.size() - kSha256Size;
    std::array<std::uint8_t, kSha256Size> mac{};
    if (!HmacSha256(Signing(m_receiveKeys), {ByteView(chunk).first(signedSize)}, mac) ||
        !EqualConstantTime(mac, ByteView(chunk).subspan(signedSize)))
        return std::nullopt;
    std::size_t end = signedSize;
    if (Encrypts()) {
        std::size_t padding = PaddingLength(ByteView(chunk).first(signedSize), false);
        if (padding == 0 || kSymmetricHeaderEnd + kSequenceHeader + padding > signedSize) return std::nullopt;
        end -= padding;
    }
    return Bytes(chunk.begin() + kSymmetricHeaderEnd, chunk.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace orvet::test
