/*
 * Holds the security policies as one constant table and looks them up by URI. The pointers,
 * references and spans handed out refer to that table and stay valid for the whole run.
 */
#include "opcua/security/policy_algorithms.h"

#include <array>

namespace opcua::security {

namespace {

constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// Rows are filled by position, in the field order of PolicyAlgorithms. The None row must stay
// first, since AlgorithmsNone takes index 0, and the rest rise in strength from 1 to 3.
constexpr std::array<PolicyAlgorithms, 4> kPolicies = {{
    {kPolicyNoneUri, false, OaepHash::Sha1, RsaSignature::Pkcs1v15Sha256, {}, {}, 0, 0, 0, 0, 0, 0},
    {kPolicyAes128Sha256RsaOaepUri, true, OaepHash::Sha1, RsaSignature::Pkcs1v15Sha256, kRsaSha256, kRsaOaep,
     32, 16, 32, 2048, 4096, 1},
    {kPolicyBasic256Sha256Uri, true, OaepHash::Sha1, RsaSignature::Pkcs1v15Sha256, kRsaSha256, kRsaOaep, 32,
     32, 32, 2048, 4096, 2},
    {kPolicyAes256Sha256RsaPssUri, true, OaepHash::Sha256, RsaSignature::PssSha256, kRsaPssSha256,
     kRsaOaepSha256, 32, 32, 32, 2048, 4096, 3},
}};

}  // namespace

std::span<const PolicyAlgorithms> AllAlgorithms() {
    return kPolicies;
}

// Compares the whole URI exactly, case included; an unknown one gives null, which callers must
// test.
const PolicyAlgorithms* FindAlgorithms(std::string_view uri) {
    for (const PolicyAlgorithms& policy : kPolicies)
        if (policy.uri == uri) return &policy;
    return nullptr;
}

const PolicyAlgorithms& AlgorithmsNone() {
    return kPolicies[0];
}

}  // namespace opcua::security
