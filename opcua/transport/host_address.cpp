/*
 * Classifies host strings by their characters alone, with no name lookup, so each answer depends
 * only on the spelling.
 */
#include "opcua/transport/host_address.h"

#include <algorithm>
#include <cctype>

namespace opcua {

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

bool IsNumericHost(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    });
}

bool IsWildcardHost(const std::string& host) {
    return host == "0.0.0.0" || host == "::" || host == "[::]" || host == "[::0]";
}

}  // namespace opcua
