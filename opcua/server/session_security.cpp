/*
 * Lets the applications at both ends of a session prove themselves, and finds out which user is
 * behind it. SignCreateSession checks the client's certificate and nonce and signs them;
 * VerifyClientSignature later checks the client's signature over the server's certificate and
 * nonce; CheckUserIdentity sorts the user token into anonymous, password or X509 handling.
 * TokenPolicy picks the algorithms for the tokens accepted and for those UserTokenPolicies lists,
 * so the two agree. Nothing is kept between calls: the caller passes in the nonce the client was
 * last given.
 */
#include "opcua/server/session_security.h"

#include "opcua/encoding/ua_binary.h"
#include "opcua/encoding/ua_limits.h"

namespace opcua {

namespace {

using security::Bytes;
using security::ByteView;
using security::PolicyAlgorithms;

constexpr std::uint32_t kX509IdentityTokenEncoding = 327;
constexpr std::int32_t kTokenTypeAnonymous = 0;
constexpr std::int32_t kTokenTypeUserName = 1;
constexpr std::int32_t kTokenTypeCertificate = 2;

ByteView View(const std::string& bytes) {
    return security::AsBytes(bytes);
}

Bytes Concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The policy that protects user tokens: the channel's, or on a None channel
// the strongest policy offered.
const PolicyAlgorithms* TokenPolicy(const security::ServerSecurity* server,
                                    const PolicyAlgorithms& channelPolicy) {
    // A secured channel returns before server is looked at, so callers that go on to use the PKI
    // count on such a channel having one. On the None path a non-null result means pki is set.
    if (channelPolicy.secured) return &channelPolicy;
    const PolicyAlgorithms* best = nullptr;
    if (!server || !server->pki) return nullptr;
    for (const security::SecurityOffer& offer : server->offers)
        if (offer.policy->secured && (!best || offer.policy->strength > best->strength)) best = offer.policy;
    return best;
}

Decoder BodyDecoder(const ExtensionObject& token) {
    return Decoder(std::span(reinterpret_cast<const std::uint8_t*>(token.body.data()), token.body.size()));
}

StatusCode CheckUserName(const IdentityConfig& identity, const UaChannel& channel,
                         const ExtensionObject& token, const ByteString& serverNonce, std::string& user) {
    if (!identity.userName || !identity.pam) return status::BadIdentityTokenRejected;
    Decoder d = BodyDecoder(token);
    // The fields must be read in this order; the policy id is read just to get past it.
    d.String();  // policy id
    // Set before the password is checked, so user means something to the caller only when the
    // result is Good.
    user = d.String();
    std::string encrypted = d.ByteString();
    std::string algorithm = d.String();
    if (!d.Ok()) return status::BadIdentityTokenInvalid;
    const PolicyAlgorithms* policy = TokenPolicy(channel.Security(), channel.Policy());
    // A password in the clear is never taken, not even on an encrypted channel.
    if (!policy || algorithm != policy->asymmetricEncryptionUri) return status::BadIdentityTokenInvalid;
    auto plain = security::RsaOaepDecrypt(channel.Security()->pki->OwnKey(), policy->asymmetricEncryption,
                                          View(encrypted));
    security::Wipe(encrypted.data(), encrypted.size());
    if (!plain) return status::BadIdentityTokenInvalid;
    // text and password are views into this buffer, so it has to live until the password is copied
    // below.
    security::Secret decrypted(std::move(*plain));
    std::string_view text = decrypted.View();
    if (text.size() < 4) return status::BadIdentityTokenInvalid;
    // The length is little-endian: 2C 00 00 00 gives 44. The casts to uint8_t stop a char above 7F
    // from being sign-extended, and the top byte is widened so that the shift by 24 stays out of
    // the sign bit.
    std::uint32_t length = static_cast<std::uint8_t>(text[0]) | static_cast<std::uint8_t>(text[1]) << 8 |
                           static_cast<std::uint8_t>(text[2]) << 16 |
                           static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[3])) << 24;
    // The length covers password and nonce but not its own 4 bytes. With a 12-byte password and a
    // 32-byte nonce it is 44 and text has 48 bytes: the password is bytes 4 to 15, the nonce
    // starts at 16. The second test keeps the subtraction below from wrapping; a length equal to
    // the nonce's means an empty password, which goes on to PAM.
    if (length != text.size() - 4 || length < serverNonce.size()) return status::BadIdentityTokenInvalid;
    std::string_view password = text.substr(4, length - serverNonce.size());
    // The nonce ties the password to this activation: a token recorded earlier carries an older
    // nonce and fails here.
    if (!security::EqualConstantTime(security::AsBytes(text.substr(4 + password.size())), View(serverNonce)))
        return status::BadIdentityTokenInvalid;
    security::Secret secret(Bytes(password.begin(), password.end()));
    return identity.pam->Check(user, std::move(secret), channel.peerHost);
}

StatusCode CheckX509(const IdentityConfig& identity, const UaChannel& channel,
                     const ActivateSessionRequest& request, const ByteString& serverNonce,
                     std::string& user) {
    if (!identity.x509) return status::BadIdentityTokenRejected;
    Decoder d = BodyDecoder(request.userIdentityToken);
    d.String();  // policy id
    std::string der = d.ByteString();
    if (!d.Ok()) return status::BadIdentityTokenInvalid;
    auto certificate = security::Certificate::FromDer(View(der));
    if (!certificate) return status::BadIdentityTokenInvalid;
    const PolicyAlgorithms* policy = TokenPolicy(channel.Security(), channel.Policy());
    if (!policy) return status::BadIdentityTokenRejected;
    const security::PkiStore& pki = *channel.Security()->pki;
    // No chain is read from the token, so the empty list leaves any issuers to come from the
    // users' trust list.
    security::Verdict verdict = pki.Users().Validate(
        *certificate, {},
        security::CertificateRules{policy->minKeyBits, policy->maxKeyBits, security::LeafUse::ChainOnly});
    if (!verdict.Ok()) {
        security::LogRefusal("user", *certificate, verdict);
        // Only an untrusted certificate is kept, as that is the refusal an operator can lift by
        // moving the file. The client gets one general code, the log the real reason.
        if (verdict.code == status::BadCertificateUntrusted) pki.Users().Reject(*certificate);
        return status::BadIdentityTokenRejected;
    }
    const SignatureData& signature = request.userTokenSignature;
    // A certificate is public, so the user must also show the private key by signing the server's
    // certificate and the nonce.
    Bytes data = Concat(pki.Own().Der(), View(serverNonce));
    if (signature.algorithm != policy->asymmetricSignatureUri ||
        !security::RsaVerify(certificate->PublicKey(), policy->asymmetricSignature, data,
                             View(signature.signature)))
        return status::BadUserSignatureInvalid;
    user = certificate->CommonName();
    return status::Good;
}

}  // namespace

std::vector<UserTokenPolicy> UserTokenPolicies(const IdentityConfig& identity,
                                               const security::ServerSecurity* server,
                                               const PolicyAlgorithms& endpointPolicy) {
    std::vector<UserTokenPolicy> policies;
    if (identity.anonymous)
        policies.push_back(UserTokenPolicy{kAnonymousPolicyId, kTokenTypeAnonymous, {}, {}, {}});
    // Without a policy to protect them, password and X509 tokens are not listed, and the checks
    // above refuse them too. Anonymous needs none and is already in the list if allowed.
    const PolicyAlgorithms* tokenPolicy = TokenPolicy(server, endpointPolicy);
    if (!tokenPolicy) return policies;
    std::string uri(tokenPolicy->uri);
    if (identity.userName && identity.pam)
        policies.push_back(UserTokenPolicy{kUserNamePolicyId, kTokenTypeUserName, {}, {}, uri});
    if (identity.x509) policies.push_back(UserTokenPolicy{kX509PolicyId, kTokenTypeCertificate, {}, {}, uri});
    return policies;
}

StatusCode SignCreateSession(const UaChannel& channel, const CreateSessionRequest& request,
                             SignatureData& serverSignature) {
    const PolicyAlgorithms& policy = channel.Policy();
    if (!policy.secured) return status::Good;
    auto peer = channel.PeerCertificate();
    std::vector<security::Certificate> ignored;
    // The client may send its chain here; only its own certificate is compared, byte for byte,
    // with the one the channel holds, so a session cannot claim another application's certificate.
    auto sent = security::Certificate::FromDerChain(View(request.clientCertificate), &ignored);
    if (!peer || !sent || sent->Der() != peer->Der()) return status::BadCertificateInvalid;
    // A certificate with no application URI gives an empty optional, which equals no string, so it
    // is refused as well.
    if (peer->ApplicationUri() != request.clientDescription.applicationUri) {
        security::Verdict verdict{status::BadCertificateUriInvalid,
                                  "the certificate is for \"" + peer->ApplicationUri().value_or("") +
                                      "\", the session for \"" + request.clientDescription.applicationUri +
                                      "\""};
        security::LogRefusal("client", *peer, verdict);
        return status::BadCertificateUriInvalid;
    }
    if (request.clientNonce.size() < policy.nonceSize) return status::BadNonceInvalid;
    const security::PkiStore& pki = *channel.Security()->pki;
    auto signature = security::RsaSign(pki.OwnKey(), policy.asymmetricSignature,
                                       Concat(View(request.clientCertificate), View(request.clientNonce)));
    if (!signature) return status::BadInternalError;
    serverSignature.algorithm = std::string(policy.asymmetricSignatureUri);
    serverSignature.signature.assign(signature->begin(), signature->end());
    return status::Good;
}

StatusCode VerifyClientSignature(const UaChannel& channel, const ByteString& serverNonce,
                                 const SignatureData& signature) {
    const PolicyAlgorithms& policy = channel.Policy();
    if (!policy.secured) return status::Good;
    auto peer = channel.PeerCertificate();
    if (!peer) return status::BadApplicationSignatureInvalid;
    Bytes data = Concat(channel.Security()->pki->Own().Der(), View(serverNonce));
    // The algorithm name has to be the policy's own, so a client cannot pick another than the
    // channel's.
    if (signature.algorithm != policy.asymmetricSignatureUri ||
        !security::RsaVerify(peer->PublicKey(), policy.asymmetricSignature, data, View(signature.signature)))
        return status::BadApplicationSignatureInvalid;
    return status::Good;
}

StatusCode CheckUserIdentity(const IdentityConfig& identity, const UaChannel& channel,
                             const ActivateSessionRequest& request, const ByteString& serverNonce,
                             std::string& user) {
    const ExtensionObject& token = request.userIdentityToken;
    // UA lets a client leave the token out, which means anonymous; only a token that is present
    // has its policy id checked.
    bool empty = token.encoding == ExtensionObject::Encoding::None && token.typeId.IsNull();
    if (empty || token.typeId == NodeId::Numeric(0, encoding_id::AnonymousIdentityToken)) {
        if (!identity.anonymous) return status::BadIdentityTokenRejected;
        if (!empty) {
            Decoder d = BodyDecoder(token);
            std::string policyId = d.String();
            if (!d.Ok() || !(policyId.empty() || policyId == kAnonymousPolicyId))
                return status::BadIdentityTokenInvalid;
        }
        user.clear();
        return status::Good;
    }
    if (token.encoding != ExtensionObject::Encoding::Binary) return status::BadIdentityTokenInvalid;
    if (token.typeId == NodeId::Numeric(0, encoding_id::UserNameIdentityToken))
        return CheckUserName(identity, channel, token, serverNonce, user);
    if (token.typeId == NodeId::Numeric(0, kX509IdentityTokenEncoding))
        return CheckX509(identity, channel, request, serverNonce, user);
    return status::BadIdentityTokenInvalid;
}

}  // namespace opcua
