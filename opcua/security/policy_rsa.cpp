/*
 * Checks the header of a client's OPN against our certificate and the application trust list, then
 * returns an object that opens and seals that channel's chunks. Asymmetric chunks use the two RSA
 * key pairs and need no token; symmetric ones fail until AcceptOpen has derived keys. AcceptOpen
 * serves renewals too, and at most two tokens live at once: we send with the newest, while
 * received chunks may still name the one before. Sealing signs, then encrypts, so opening
 * decrypts, verifies, and only then reads the padding. Public calls that touch mode, nonce or
 * tokens take one mutex, which the private helpers expect to be held.
 */
#include "opcua/security/policy_rsa.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace opcua::security {

namespace {

constexpr std::size_t kIvSize = kAesBlockSize;
constexpr std::size_t kSequenceHeader = 8;

// Little-endian, as UA encodes integers: 0x12345678 is stored as 78 56 34 12. The four bytes from
// `at` on must exist already; nothing is appended.
void PutU32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

ByteView View(const std::string& bytes) {
    return AsBytes(bytes);
}

ByteString ToByteString(ByteView bytes) {
    return ByteString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The keys one side sends with: signing key, encrypting key, IV.
struct SideKeys {
    // One run of derived bytes cut by the policy's key sizes. With 32-byte signing and encrypting
    // keys and a 16-byte IV it holds 80 bytes: 0-31 sign, 32-63 encrypt, 64-79 are the IV. The
    // views below point into it and end with it.
    Bytes bytes;
    ByteView Signing(const PolicyAlgorithms& a) const {
        return ByteView(bytes).first(a.symmetricSigningKeySize);
    }
    ByteView Encrypting(const PolicyAlgorithms& a) const {
        return ByteView(bytes).subspan(a.symmetricSigningKeySize, a.symmetricEncryptionKeySize);
    }
    // Taken from the end, which is right only because AcceptOpen derives exactly the sum of the
    // three sizes.
    ByteView Iv() const { return ByteView(bytes).last(kIvSize); }
    void Wipe() { security::Wipe(bytes.data(), bytes.size()); }
};

struct TokenKeys {
    SideKeys client;  // what the client protects its chunks with
    SideKeys server;  // what we protect ours with
};

class RsaSecurity final : public ChannelSecurity {
public:
    // RsaSecurity calls Wipe by hand before it drops a token; SideKeys has no destructor that does
    // it.
    RsaSecurity(const ServerSecurity& server, const PolicyAlgorithms& algorithms, Certificate peer)
        : m_server(server), m_algorithms(algorithms), m_peer(std::move(peer)) {}
    ~RsaSecurity() override {
        std::lock_guard lock(m_mutex);
        for (TokenKeys& keys : m_tokens) {
            keys.client.Wipe();
            keys.server.Wipe();
        }
    }

    std::string_view PolicyUri() const override { return m_algorithms.uri; }

    // Handles issue and renewal alike. Mode, nonce and tokens change only after everything that
    // can be refused has succeeded, so a failed renewal leaves the channel working with its
    // current keys.
    StatusCode AcceptOpen(MessageSecurityMode mode, const ByteString& clientNonce) override {
        std::lock_guard lock(m_mutex);
        if (mode == MessageSecurityMode::None || !m_server.Offers(m_algorithms, mode))
            return status::BadSecurityModeRejected;
        // A renewal may not change the mode, because m_mode is one value for both live tokens:
        // chunks still sent under the older one would otherwise be opened by the wrong rules.
        if (!m_tokens.empty() && mode != m_mode) return status::BadSecurityModeRejected;
        if (clientNonce.size() != m_algorithms.nonceSize) return status::BadNonceInvalid;
        auto nonce = RandomBytes(m_algorithms.nonceSize);
        if (!nonce) return status::BadInternalError;
        std::size_t length =
            m_algorithms.symmetricSigningKeySize + m_algorithms.symmetricEncryptionKeySize + kIvSize;
        // Each side's keys come from the other side's nonce as the first input and its own as the
        // second. Swapping the two gives each direction different keys from the same pair of
        // nonces.
        auto client = PSha256(*nonce, View(clientNonce), length);
        auto server = PSha256(View(clientNonce), *nonce, length);
        if (!client || !server) return status::BadInternalError;
        m_mode = mode;
        // Makes room so that front() is the previous token and back() the newest, which
        // OpenSymmetric and SealSymmetric rely on.
        if (m_tokens.size() == 2) DropOldest();
        m_tokens.push_back(TokenKeys{{std::move(*client)}, {std::move(*server)}});
        m_serverNonce = ToByteString(*nonce);
        return status::Good;
    }
    ByteString ServerNonce() const override {
        std::lock_guard lock(m_mutex);
        return m_serverNonce;
    }
    // Does nothing while only one token exists, so it may be called repeatedly and never removes
    // the newest keys.
    void DropPreviousKeys() override {
        std::lock_guard lock(m_mutex);
        if (m_tokens.size() == 2) DropOldest();
    }

    // Neither of these two needs the lock: they read nothing that AcceptOpen changes.
    ByteString LocalCertificate() const override { return ToByteString(m_server.pki->Own().Der()); }
    ByteString RemoteThumbprint() const override { return ToByteString(m_peer.Thumbprint()); }

    StatusCode UnprotectChunk(bool asymmetric, bool previousToken, std::span<const std::uint8_t> chunk,
                              std::size_t headerEnd, std::vector<std::uint8_t>& plain) override {
        std::lock_guard lock(m_mutex);
        return asymmetric ? OpenAsymmetric(chunk, headerEnd, plain)
                          : OpenSymmetric(previousToken, chunk, headerEnd, plain);
    }

    // The inverse of the padding sums in the Seal functions: a body of this size fills the buffer
    // without passing its end. Takes the lock because the symmetric answer depends on the mode.
    std::size_t MaxBodySize(bool asymmetric, std::size_t bufferSize, std::size_t headerEnd) const override {
        std::lock_guard lock(m_mutex);
        if (asymmetric) {
            EVP_PKEY* peerKey = m_peer.PublicKey();
            std::size_t plainBlock = OaepPlainBlockSize(peerKey, m_algorithms.asymmetricEncryption);
            std::size_t cipherBlock = RsaKeyBytes(peerKey);
            // Only whole RSA blocks count. With a 256-byte peer key, 214 plain bytes per block,
            // our 256-byte signature, a buffer of 8192 and headerEnd 2000: 6192 / 256 gives 24
            // blocks, 24 * 214 = 5136 plain bytes, less 8 + 256 + 1 leaves 4871 for the body.
            std::size_t blocks = (bufferSize - headerEnd) / cipherBlock;
            std::size_t overhead = kSequenceHeader + SignatureSize() + 1 + (cipherBlock > 256 ? 1 : 0);
            return blocks * plainBlock > overhead ? blocks * plainBlock - overhead : 0;
        }
        std::size_t room = bufferSize - headerEnd;
        if (!Encrypts()) return room - kSequenceHeader - kSha256Size;
        // Whole AES blocks of sequence header, body, the padding size byte and the signature.
        return room / kAesBlockSize * kAesBlockSize - kSequenceHeader - 1 - kSha256Size;
    }

    // On failure the chunk may already carry padding and a patched size, so it must be rebuilt
    // rather than sealed again.
    StatusCode ProtectChunk(bool asymmetric, std::vector<std::uint8_t>& chunk,
                            std::size_t headerEnd) override {
        std::lock_guard lock(m_mutex);
        bool ok = asymmetric ? SealAsymmetric(chunk, headerEnd) : SealSymmetric(chunk, headerEnd);
        return ok ? status::Good : status::BadInternalError;
    }

private:
    bool Encrypts() const { return m_mode == MessageSecurityMode::SignAndEncrypt; }
    // We sign with our own key, so its size sets the signature's length, while the peer's key sets
    // the cipher blocks. The two may differ.
    std::size_t SignatureSize() const { return RsaKeyBytes(m_server.pki->OwnKey()); }
    // Wipes before erasing, because erase moves the newer token over the older and frees the old
    // buffers as they are. Callers check that two tokens exist, so once a token has been made the
    // list is never empty again.
    void DropOldest() {
        m_tokens.front().client.Wipe();
        m_tokens.front().server.Wipe();
        m_tokens.erase(m_tokens.begin());
    }

    // The client encrypted for our key and signed with its own: block size and the extra padding
    // byte follow our key, the signature's length follows the peer's.
    StatusCode OpenAsymmetric(std::span<const std::uint8_t> frame, std::size_t headerEnd, Bytes& plain) {
        EVP_PKEY* ownKey = m_server.pki->OwnKey();
        std::size_t ownKeyBytes = RsaKeyBytes(ownKey);
        auto rest = frame.subspan(headerEnd);
        // A chunk that is no whole number of blocks of our key was not encrypted for it.
        if (rest.empty() || rest.size() % ownKeyBytes != 0) return status::BadSecurityChecksFailed;
        auto decrypted = RsaOaepDecrypt(ownKey, m_algorithms.asymmetricEncryption, rest);
        if (!decrypted) return status::BadSecurityChecksFailed;
        std::size_t signatureSize = RsaKeyBytes(m_peer.PublicKey());
        // The least a valid chunk holds is the sequence header, one padding count byte and the
        // signature. This also keeps the subtraction below from wrapping.
        if (decrypted->size() < kSequenceHeader + signatureSize + 1) return status::BadSecurityChecksFailed;
        std::size_t signedPlain = decrypted->size() - signatureSize;
        // The signature covers the headers as received followed by the decrypted text, so the two
        // are joined again. Changing a header byte therefore breaks the signature though headers
        // are not encrypted.
        Bytes signedBytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(headerEnd));
        signedBytes.insert(signedBytes.end(), decrypted->begin(),
                           decrypted->begin() + static_cast<std::ptrdiff_t>(signedPlain));
        if (!RsaVerify(m_peer.PublicKey(), m_algorithms.asymmetricSignature, signedBytes,
                       ByteView(*decrypted).subspan(signedPlain)))
            return status::BadSecurityChecksFailed;
        std::size_t padding = PaddingLength(ByteView(*decrypted).first(signedPlain), ownKeyBytes > 256);
        // The sequence header must remain once the padding is gone, so `plain` has at least 8
        // bytes on success.
        if (padding == 0 || padding + kSequenceHeader > signedPlain) return status::BadSecurityChecksFailed;
        decrypted->resize(signedPlain - padding);
        plain = std::move(*decrypted);
        return status::Good;
    }

    // The order matters: pad, patch the size, sign, append the signature, encrypt. The signature
    // covers both padding and final size, so neither may change after it.
    bool SealAsymmetric(Bytes& chunk, std::size_t headerEnd) {
        EVP_PKEY* peerKey = m_peer.PublicKey();
        std::size_t plainBlock = OaepPlainBlockSize(peerKey, m_algorithms.asymmetricEncryption);
        std::size_t peerKeyBytes = RsaKeyBytes(peerKey);
        std::size_t signatureSize = SignatureSize();
        bool extra = peerKeyBytes > 256;
        if (plainBlock == 0 || chunk.size() < headerEnd) return false;
        // Everything to encrypt except the padding itself. With 132 bytes after headerEnd, a
        // 256-byte signature and 214-byte plain blocks: 132 + 1 + 256 = 389, 389 % 214 = 175, so
        // 39 bytes of padding make two full blocks.
        std::size_t fixed = chunk.size() - headerEnd + 1 + (extra ? 1 : 0) + signatureSize;
        AppendPadding(chunk, (plainBlock - fixed % plainBlock) % plainBlock, extra);
        std::size_t blocks = (chunk.size() - headerEnd + signatureSize) / plainBlock;
        // The size field at offset 4 counts the encrypted chunk, which is longer than the plain
        // one: each plain block becomes a block of the peer key's size. Those 2 blocks with a
        // 256-byte key give headerEnd + 512.
        PutU32(chunk, 4, static_cast<std::uint32_t>(headerEnd + blocks * peerKeyBytes));
        auto signature = RsaSign(m_server.pki->OwnKey(), m_algorithms.asymmetricSignature, chunk);
        if (!signature) return false;
        chunk.insert(chunk.end(), signature->begin(), signature->end());
        auto cipher =
            RsaOaepEncrypt(peerKey, m_algorithms.asymmetricEncryption, ByteView(chunk).subspan(headerEnd));
        if (!cipher) return false;
        chunk.resize(headerEnd);
        chunk.insert(chunk.end(), cipher->begin(), cipher->end());
        return true;
    }

    // Uses the client's keys of the named token. Fails without touching `plain`, which is assigned
    // only after MAC and padding have passed.
    StatusCode OpenSymmetric(bool previousToken, std::span<const std::uint8_t> frame, std::size_t headerEnd,
                             Bytes& plain) {
        if (m_tokens.empty() || (previousToken && m_tokens.size() < 2))
            return status::BadSecureChannelTokenUnknown;
        const SideKeys& keys = previousToken ? m_tokens.front().client : m_tokens.back().client;
        // AES decrypts in place and the frame is read-only, so the work is done on a copy. The
        // copy keeps the headers because the MAC covers them too.
        Bytes chunk(frame.begin(), frame.end());
        auto secured = std::span<std::uint8_t>(chunk).subspan(headerEnd);
        if (Encrypts() && (secured.size() % kAesBlockSize != 0 ||
                           !AesCbcDecrypt(keys.Encrypting(m_algorithms), keys.Iv(), secured)))
            return status::BadSecurityChecksFailed;
        if (secured.size() < kSequenceHeader + kSha256Size + (Encrypts() ? 1 : 0))
            return status::BadSecurityChecksFailed;
        std::size_t signedSize = chunk.size() - kSha256Size;
        std::array<std::uint8_t, kSha256Size> mac{};
        if (!HmacSha256(keys.Signing(m_algorithms), {ByteView(chunk).first(signedSize)}, mac) ||
            !EqualConstantTime(mac, ByteView(chunk).subspan(signedSize)))
            return status::BadSecurityChecksFailed;
        std::size_t end = signedSize;
        if (Encrypts()) {
            std::size_t padding = PaddingLength(ByteView(chunk).first(signedSize), false);
            // The padding may reach back to the end of the sequence header but not into it.
            if (padding == 0 || headerEnd + kSequenceHeader + padding > signedSize)
                return status::BadSecurityChecksFailed;
            end -= padding;
        }
        plain.assign(chunk.begin() + static_cast<std::ptrdiff_t>(headerEnd),
                     chunk.begin() + static_cast<std::ptrdiff_t>(end));
        Wipe(chunk.data(), chunk.size());
        return status::Good;
    }

    // Same order as SealAsymmetric, with the server's keys of the newest token. Without encryption
    // there is no padding or count byte, only the MAC.
    bool SealSymmetric(Bytes& chunk, std::size_t headerEnd) {
        if (m_tokens.empty()) return false;
        const SideKeys& keys = m_tokens.back().server;
        if (Encrypts()) {
            // For 100 bytes after headerEnd: 100 + 1 + 32 = 133, 133 % 16 = 5, so 11 bytes of
            // padding give 144, nine AES blocks.
            std::size_t fixed = chunk.size() - headerEnd + 1 + kSha256Size;
            AppendPadding(chunk, (kAesBlockSize - fixed % kAesBlockSize) % kAesBlockSize, false);
        }
        // CBC keeps the length, so the final size is already known here, and it must be in place
        // before the MAC is computed over the headers.
        PutU32(chunk, 4, static_cast<std::uint32_t>(chunk.size() + kSha256Size));
        std::array<std::uint8_t, kSha256Size> mac{};
        if (!HmacSha256(keys.Signing(m_algorithms), {chunk}, mac)) return false;
        chunk.insert(chunk.end(), mac.begin(), mac.end());
        return !Encrypts() || AesCbcEncrypt(keys.Encrypting(m_algorithms), keys.Iv(),
                                            std::span<std::uint8_t>(chunk).subspan(headerEnd));
    }

    const ServerSecurity& m_server;
    const PolicyAlgorithms& m_algorithms;
    Certificate m_peer;
    // None until the first AcceptOpen succeeds, and fixed from then on.
    MessageSecurityMode m_mode = MessageSecurityMode::None;
    ByteString m_serverNonce;
    // The connection's thread opens and renews while others send: the keys are shared.
    mutable std::mutex m_mutex;
    std::vector<TokenKeys> m_tokens;  // the token before the newest, and the newest
};

}  // namespace

// The cheap test comes first: a client that names another certificate than ours is refused before
// its own is parsed or any folder is read. `why` may be null.
std::unique_ptr<ChannelSecurity> CreateRsaSecurity(const ServerSecurity& server,
                                                   const PolicyAlgorithms& algorithms,
                                                   const AsymmetricHeader& header, StatusCode* why) {
    auto refuse = [&](StatusCode code) -> std::unique_ptr<ChannelSecurity> {
        if (why) *why = code;
        return nullptr;
    };
    if (!server.pki) return refuse(status::BadSecurityPolicyRejected);
    if (!EqualConstantTime(View(header.receiverThumbprint), server.pki->Own().Thumbprint()))
        return refuse(status::BadSecurityChecksFailed);
    std::vector<Certificate> issuers;
    // The sender's field may hold a chain; certificates after the first come back as `issuers`,
    // which Validate uses only as links and never as a reason to trust.
    auto peer = Certificate::FromDerChain(View(header.senderCertificate), &issuers);
    if (!peer) return refuse(status::BadSecurityChecksFailed);
    // The stricter minimum wins: if the policy asks for 2048 bits and the endpoint for 3072, a
    // 2048-bit client key is refused.
    CertificateRules rules{std::max(algorithms.minKeyBits, server.minKeyBits), algorithms.maxKeyBits,
                           LeafUse::ClientApplication};
    Verdict verdict = server.pki->Applications().Validate(*peer, issuers, rules);
    if (!verdict.Ok()) {
        LogRefusal("client", *peer, verdict);
        // Kept for the operator, who may trust it (or see why a plant's certificate is unfit).
        if (verdict.code == status::BadCertificateUntrusted ||
            verdict.code == status::BadCertificateChainIncomplete ||
            verdict.code == status::BadCertificateUseNotAllowed)
            server.pki->Applications().Reject(*peer);
        // The client learns no more than that the checks failed.
        return refuse(status::BadSecurityChecksFailed);
    }
    return std::make_unique<RsaSecurity>(server, algorithms, std::move(*peer));
}

// Compares addresses, not contents: `policy` must be the very row the offer points to, as a copy
// of it would never match.
bool ServerSecurity::Offers(const PolicyAlgorithms& policy, MessageSecurityMode mode) const {
    return std::any_of(offers.begin(), offers.end(),
                       [&](const SecurityOffer& o) { return o.policy == &policy && o.mode == mode; });
}

bool ServerSecurity::OffersPolicy(const PolicyAlgorithms& policy) const {
    return std::any_of(offers.begin(), offers.end(),
                       [&](const SecurityOffer& o) { return o.policy == &policy; });
}

std::vector<SecurityPolicy> SecuredPolicies(const ServerSecurity& server) {
    std::vector<SecurityPolicy> policies;
    for (const PolicyAlgorithms& algorithms : AllAlgorithms()) {
        if (!algorithms.secured || !server.OffersPolicy(algorithms)) continue;
        // The factory outlives this loop and keeps bare pointers, so table row and server must
        // stay at their addresses as long as the returned policies are used.
        const PolicyAlgorithms* row = &algorithms;
        const ServerSecurity* owner = &server;
        policies.push_back(SecurityPolicy{algorithms.uri.data(),
                                          [row, owner](const AsymmetricHeader& header, StatusCode* why) {
                                              return CreateRsaSecurity(*owner, *row, header, why);
                                          }});
    }
    return policies;
}

// Writes the padding and its count byte in one go, since both have the same value. Padding 11
// gives twelve bytes of 0x0B; padding 300 with the extra byte gives 301 bytes of 0x2C (300 &
// 0xFF), then 0x01.
void AppendPadding(Bytes& out, std::size_t padding, bool extraByte) {
    out.insert(out.end(), padding + 1, static_cast<std::uint8_t>(padding & 0xFF));
    if (extraByte) out.push_back(static_cast<std::uint8_t>(padding >> 8));
}

// Returns the padding together with its count bytes, ready to be cut off: 12 for a padding of 11,
// 302 for 300 with the extra byte. Valid padding thus yields at least 1, which leaves 0 free to
// mean malformed.
std::size_t PaddingLength(std::span<const std::uint8_t> plain, bool extraByte) {
    std::size_t tail = extraByte ? 2 : 1;
    if (plain.size() < tail) return 0;
    // With the extra byte the high part is last and the low part just before it.
    std::uint8_t low = plain[plain.size() - tail];
    std::size_t count = low | (extraByte ? static_cast<std::size_t>(plain.back()) << 8 : 0);
    std::size_t total = count + tail;
    if (total > plain.size()) return 0;
    for (std::size_t i = plain.size() - total; i < plain.size() - tail; ++i)
        if (plain[i] != low) return 0;
    return total;
}

}  // namespace opcua::security
