// Listening and client addresses as text: numeric hosts ("[...]" for IPv6) or "localhost".
#pragma once

#include <string>

namespace opcua {

// A loopback address, numeric ("[::1]" too) or "localhost".
bool IsLoopbackHost(const std::string& host);
// A numeric IPv4 address or a bracketed IPv6 one, as opposed to a host name.
bool IsNumericHost(const std::string& host);
// The unspecified address ("0.0.0.0", "[::]"): every address of the host.
bool IsWildcardHost(const std::string& host);

}  // namespace opcua
