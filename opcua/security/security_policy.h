// Layer opcua/security: security policies, certificates, trust lists and user identities.
//
// Security layer: the policies a secure channel runs under. Each policy is one
// table (its URI and a factory) and one implementation of ChannelSecurity that
// checks, signs and encrypts the chunks of one channel; the channel itself has
// no policy-specific code. Certificates, trust lists and user identities are
// this layer's too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/encoding/ua_services.h"
#include "opcua/encoding/ua_status.h"
#include "opcua/encoding/ua_types.h"

namespace opcua {

inline constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

// The security header of an OPN chunk as received.
struct AsymmetricHeader {
    std::string policyUri;
    ByteString senderCertificate;
    ByteString receiverThumbprint;
};

// The security of one secure channel under one policy. Chunks are whole UA
// TCP chunks: `headerEnd` is where the security header ends and the protected
// part (sequence header, body, padding, signature) begins.
class ChannelSecurity {
public:
    virtual ~ChannelSecurity() = default;

    virtual std::string_view PolicyUri() const = 0;

    // The OPN request asks for `mode` with the client's nonce: Good when this
    // policy serves it. Issue and renew both come here; on Good the keys of the
    // new token are ready (see ServerNonce).
    [[nodiscard]] virtual StatusCode AcceptOpen(MessageSecurityMode mode, const ByteString& clientNonce) = 0;
    // Our nonce for the OPN response of the token AcceptOpen made.
    virtual ByteString ServerNonce() const = 0;
    // The client has used the newest token: the keys of the one before go.
    virtual void DropPreviousKeys() = 0;

    // Our side's asymmetric security header fields (after the policy URI).
    virtual ByteString LocalCertificate() const = 0;
    virtual ByteString RemoteThumbprint() const = 0;

    // Checks and decrypts one received chunk in place; `plain` gets the
    // protected part without padding and signature. `previousToken`: the chunk
    // names the token before the newest one.
    [[nodiscard]] virtual StatusCode UnprotectChunk(bool asymmetric, bool previousToken,
                                                    std::span<const std::uint8_t> chunk,
                                                    std::size_t headerEnd,
                                                    std::vector<std::uint8_t>& plain) = 0;
    // How many body bytes a chunk of `bufferSize` carries after `headerEnd` bytes
    // of headers and the sequence header.
    virtual std::size_t MaxBodySize(bool asymmetric, std::size_t bufferSize, std::size_t headerEnd) const = 0;
    // Pads, signs and encrypts a chunk built up to its body, and patches its size.
    [[nodiscard]] virtual StatusCode ProtectChunk(bool asymmetric, std::vector<std::uint8_t>& chunk,
                                                  std::size_t headerEnd) = 0;
};

// One policy as the endpoint offers it.
struct SecurityPolicy {
    const char* uri;
    // A new channel's security, given the client's asymmetric header; null with
    // *why set when the header cannot be served (an unknown or untrusted peer).
    // A function object, so that a policy can carry the endpoint's PKI.
    std::function<std::unique_ptr<ChannelSecurity>(const AsymmetricHeader& header, StatusCode* why)> create;
};

// The policy of `uri` among `offered`, or null.
const SecurityPolicy* FindPolicy(std::span<const SecurityPolicy* const> offered, std::string_view uri);

}  // namespace opcua
