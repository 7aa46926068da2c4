// The endpoint's settings in the registry store, under a key of their own
// (HKCR\Orvet.OpcUa) that /RegServer and /UnregServer leave alone:
//
//   Endpoint          opc.tcp://host:port, one or more separated by commas
//                     (else the AppID's older "OpcUaEndpoint", else 127.0.0.1:4840)
//   SecurityPolicies  Basic256Sha256:SignAndEncrypt,...,None:None
//   UserTokens        Anonymous,UserName,X509
//   PkiFolder         a folder (else $STATE_DIRECTORY/pki or the per-user
//                     configuration folder)
//   PamService        a PAM service name (else "orvet-opcserver")
//   MinimumKeyLength  2048 to 4096
//   MaxMonitoredItems                 monitored items of all sessions together
//   MaxMonitoredItemsPerSubscription  at most MaxMonitoredItems (else the
//                                     smaller of the default and MaxMonitoredItems)
//
// Unset, an endpoint on loopback addresses alone offers None with anonymous
// access alone, as before; once any address is beyond loopback, every address
// offers every secured policy and mode, with user names and X509 users and
// neither None nor anonymous access.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "opcua/encoding/ua_limits.h"
#include "opcua/endpoint.h"
#include "opcua/transport/host_address.h"

namespace opcua {

inline constexpr const char16_t* kEndpointSettingsKey = u"Orvet.OpcUa";

struct EndpointSettings {
    std::vector<EndpointAddress> addresses{EndpointAddress{}};
    std::optional<EndpointSecurityOptions> security;  // absent: None and anonymous alone
    MonitoredItemLimits monitoredItems;
};

// False with one line in *error naming the value and what is wrong with it.
[[nodiscard]] bool LoadEndpointSettings(EndpointSettings& settings, std::string& error);

}  // namespace opcua
