// The client's side of an RSA security policy, made of the same OpenSSL
// primitives as the server's, for tests that must build what a client sends
// (and break it on purpose): the OPN chunk signed with the client's key and
// encrypted for the server's, the server's OPN reply opened, the keys of a
// token, and symmetric chunks signed and, in SignAndEncrypt, encrypted.
#pragma once

#include <cstddef>
#include <optional>

#include "opcua/encoding/ua_services.h"
#include "opcua/security/crypto.h"
#include "opcua/security/policy_algorithms.h"

namespace orvet::test {

// Frame header, channel id and token id: where a symmetric chunk's protected part begins.
inline constexpr std::size_t kSymmetricHeaderEnd = 16;
// Sequence number and request id.
inline constexpr std::size_t kSequenceHeader = 8;

class ClientChannelSecurity {
public:
    using Bytes = opcua::security::Bytes;
    using ByteView = opcua::security::ByteView;

    // The keys are borrowed: ownKey the client's private key, serverKey the server's public key.
    ClientChannelSecurity(const opcua::security::PolicyAlgorithms& policy, opcua::MessageSecurityMode mode,
                          EVP_PKEY* ownKey, EVP_PKEY* serverKey);

    const opcua::security::PolicyAlgorithms& Policy() const { return m_policy; }
    opcua::MessageSecurityMode Mode() const { return m_mode; }

    // Pads, signs and encrypts an OPN chunk built up to the end of its body, and patches its size.
    [[nodiscard]] bool SealOpen(Bytes& chunk, std::size_t headerEnd) const;
    // The server's OPN chunk decrypted and its signature checked: the sequence header and body.
    std::optional<Bytes> OpenReply(ByteView frame, std::size_t headerEnd) const;

    // The keys of the token these nonces made; the client's are what it sends with.
    [[nodiscard]] bool DeriveKeys(ByteView clientNonce, ByteView serverNonce);
    // Signs (and encrypts) a symmetric chunk built up to the end of its body, and patches its size.
    [[nodiscard]] bool SealMessage(Bytes& chunk) const;
    // A symmetric chunk of the server's checked and decrypted: the sequence header and body.
    std::optional<Bytes> OpenMessage(ByteView frame) const;

private:
    bool Encrypts() const { return m_mode == opcua::MessageSecurityMode::SignAndEncrypt; }
    ByteView Signing(const Bytes& keys) const;
    ByteView Encrypting(const Bytes& keys) const;

    const opcua::security::PolicyAlgorithms& m_policy;
    opcua::MessageSecurityMode m_mode;
    EVP_PKEY* m_ownKey;
    EVP_PKEY* m_serverKey;
    Bytes m_sendKeys;     // signing key, encrypting key, IV
    Bytes m_receiveKeys;  // the server's
};

}  // namespace orvet::test
