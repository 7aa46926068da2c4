// The security of sessions: the application signatures CreateSession and
// ActivateSession exchange, the user identity tokens (anonymous, user name
// and password through PAM, X509 certificates against the users' trust list)
// and the token policies the endpoints list.
#pragma once

#include <string>
#include <vector>

#include "opcua/encoding/ua_services.h"
#include "opcua/security/pam_authenticator.h"
#include "opcua/security/server_security.h"
#include "opcua/transport/ua_channel.h"

namespace opcua {

struct IdentityConfig {
    bool anonymous = true;
    bool userName = false;
    bool x509 = false;
    const security::PamAuthenticator* pam = nullptr;  // needed for userName
};

inline constexpr const char* kUserNamePolicyId = "username";
inline constexpr const char* kX509PolicyId = "x509";

// The user token policies of an endpoint with this policy.
std::vector<UserTokenPolicy> UserTokenPolicies(const IdentityConfig& identity,
                                               const security::ServerSecurity* server,
                                               const security::PolicyAlgorithms& endpointPolicy);

// What CreateSession checks on a secured channel and the signature it returns.
[[nodiscard]] StatusCode SignCreateSession(const UaChannel& channel, const CreateSessionRequest& request,
                                           SignatureData& serverSignature);
// ActivateSession's client signature over our certificate and the last nonce.
[[nodiscard]] StatusCode VerifyClientSignature(const UaChannel& channel, const ByteString& serverNonce,
                                               const SignatureData& signature);
// The user identity token: Good, or the code for the client. userName gets who it is.
[[nodiscard]] StatusCode CheckUserIdentity(const IdentityConfig& identity, const UaChannel& channel,
                                           const ActivateSessionRequest& request,
                                           const ByteString& serverNonce, std::string& user);

}  // namespace opcua
