// The RSA security policies (Basic256Sha256, Aes128_Sha256_RsaOaep,
// Aes256_Sha256_RsaPss) as one ChannelSecurity driven by their rows of the
// algorithm table: OPN chunks signed with our key and encrypted for the
// client's, symmetric keys of each token derived with P_SHA256 from both
// nonces, every symmetric chunk signed with HMAC-SHA256 and, in
// SignAndEncrypt, AES-CBC encrypted.
#pragma once

#include <memory>

#include "opcua/security/server_security.h"

namespace opcua::security {

// The channel security of a client's first OPN: null with *why set when our
// thumbprint is not the one named or the client's certificate is refused.
std::unique_ptr<ChannelSecurity> CreateRsaSecurity(const ServerSecurity& server,
                                                   const PolicyAlgorithms& algorithms,
                                                   const AsymmetricHeader& header, StatusCode* why);

// Padding as UA lays it out: pad bytes of the pad count, then the count, then
// the high byte of the count when the receiver's key is over 2048 bits.
void AppendPadding(Bytes& out, std::size_t padding, bool extraByte);
// The padding's length at the end of plain, checked byte by byte; 0 when malformed.
std::size_t PaddingLength(std::span<const std::uint8_t> plain, bool extraByte);

}  // namespace opcua::security
