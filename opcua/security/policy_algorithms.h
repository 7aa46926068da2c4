// The algorithms and sizes each security policy fixes, as one table, so that
// one implementation of ChannelSecurity serves every RSA policy and adding a
// policy is adding a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "opcua/security/crypto.h"

namespace opcua::security {

struct PolicyAlgorithms {
    std::string_view uri;
    bool secured;  // false: None, no algorithm applies
    OaepHash asymmetricEncryption;
    RsaSignature asymmetricSignature;
    std::string_view asymmetricSignatureUri;   // SignatureData.algorithm
    std::string_view asymmetricEncryptionUri;  // encrypted user token passwords
    std::size_t symmetricSigningKeySize;       // HMAC-SHA256 keys
    std::size_t symmetricEncryptionKeySize;    // AES-128 or AES-256
    std::size_t nonceSize;
    std::size_t minKeyBits;
    std::size_t maxKeyBits;
    std::uint8_t strength;  // orders the endpoints, stronger higher
};

inline constexpr std::string_view kPolicyNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view kPolicyBasic256Sha256Uri =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view kPolicyAes128Sha256RsaOaepUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view kPolicyAes256Sha256RsaPssUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";

// None first, then the secured ones from the weakest.
std::span<const PolicyAlgorithms> AllAlgorithms();
const PolicyAlgorithms* FindAlgorithms(std::string_view uri);
const PolicyAlgorithms& AlgorithmsNone();

}  // namespace opcua::security
