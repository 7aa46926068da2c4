// SecurityPolicy None: no certificates, no signatures, no encryption.
#pragma once

#include "opcua/security/security_policy.h"

namespace opcua {

extern const SecurityPolicy kPolicyNone;

}  // namespace opcua
