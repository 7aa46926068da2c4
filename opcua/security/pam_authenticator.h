// User names and passwords checked through PAM, so that the plant's logins
// (local accounts, LDAP or Active Directory through sssd) work without a user
// list of our own.
#pragma once

#include <chrono>
#include <string>

#include "opcua/encoding/ua_status.h"
#include "opcua/security/secret.h"

namespace opcua::security {

inline constexpr const char* kPamServiceName = "orvet-opcserver";

struct PamSettings {
    std::string service = kPamServiceName;
    // Every refusal waits this long, which slows guessing down.
    std::chrono::milliseconds failureDelay{1000};
};

class PamAuthenticator {
public:
    explicit PamAuthenticator(PamSettings settings = {});

    // Good, or BadUserAccessDenied for a wrong password, an unknown user or a
    // locked or expired account. The password is wiped before it returns.
    // remoteHost (the client's address) goes to PAM as PAM_RHOST, for its log and
    // for modules that decide by where a login comes from.
    [[nodiscard]] StatusCode Check(const std::string& user, Secret password,
                                   const std::string& remoteHost) const;

private:
    PamSettings m_settings;
};

}  // namespace opcua::security
