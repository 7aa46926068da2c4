// What a secured endpoint offers, shared by its channels and sessions: the PKI
// folder, the policies with their modes, and the smallest client key.
#pragma once

#include <cstddef>
#include <vector>

#include "opcua/encoding/ua_services.h"
#include "opcua/security/pki_store.h"
#include "opcua/security/policy_algorithms.h"
#include "opcua/security/security_policy.h"

namespace opcua::security {

struct SecurityOffer {
    const PolicyAlgorithms* policy;
    MessageSecurityMode mode;
};

struct ServerSecurity {
    const PkiStore* pki = nullptr;
    std::vector<SecurityOffer> offers;
    std::size_t minKeyBits = 2048;

    bool Offers(const PolicyAlgorithms& policy, MessageSecurityMode mode) const;
    bool OffersPolicy(const PolicyAlgorithms& policy) const;
};

// One SecurityPolicy for each secured policy offered, their channels checked
// against `server` (which must outlive them).
std::vector<SecurityPolicy> SecuredPolicies(const ServerSecurity& server);

}  // namespace opcua::security
