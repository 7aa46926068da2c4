// Discovery: GetEndpoints and FindServers, answered without a session.
#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"

namespace opcua {

namespace {

// The host a client wrote in its endpoint URL, if it is a plain host name or
// address that is not a wildcard.
std::string HostOfUrl(const std::string& url) {
    const std::string scheme = "opc.tcp://";
    if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) return {};
    std::string rest = url.substr(scheme.size());
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos) return {};
        host = rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    if (host.empty() || host.size() > 255) return {};
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
              c == '[' || c == ']'))
            return {};
    if (host == "0.0.0.0" || host == "[::]" || host == "[::0]") return {};
    return host;
}

}  // namespace
ApplicationDescription UaServer::Application(const std::string& endpointUrl) const {
    ApplicationDescription app;
    app.applicationUri = kApplicationUri;
    app.productUri = kProductUri;
    app.applicationName = LocalizedText::Of(kProductName);
    app.applicationType = 0;
    app.discoveryUrls = {endpointUrl};
    return app;
}

std::vector<EndpointDescription> UaServer::Endpoints(const UaChannel& channel,
                                                     const std::string& requestedUrl) const {
    std::string host = HostOfUrl(requestedUrl);
    if (host.empty()) host = HostOfUrl(channel.EndpointUrl());
    if (host.empty()) host = channel.localHost.empty() ? "127.0.0.1" : channel.localHost;
    std::string url = "opc.tcp://" + host + ":" + std::to_string(channel.localPort);

    const security::ServerSecurity* server = channel.Security();
    auto endpoint = [&](const security::PolicyAlgorithms& policy, MessageSecurityMode mode) {
        EndpointDescription ep;
        ep.endpointUrl = url;
        ep.server = Application(url);
        ep.securityMode = mode;
        ep.securityPolicyUri = std::string(policy.uri);
        if (server && server->pki) {
            const auto& der = server->pki->Own().Der();
            ep.serverCertificate.assign(der.begin(), der.end());
        }
        ep.userIdentityTokens = UserTokenPolicies(m_config.identity, server, policy);
        ep.transportProfileUri = kTransportProfileBinary;
        // Every SignAndEncrypt endpoint ranks above every Sign one, the stronger policy first within each.
        int level =
            !policy.secured ? 0 : (mode == MessageSecurityMode::SignAndEncrypt ? 10 : 0) + policy.strength;
        ep.securityLevel = static_cast<std::uint8_t>(level);
        return ep;
    };
    if (!server) return {endpoint(security::AlgorithmsNone(), MessageSecurityMode::None)};
    std::vector<EndpointDescription> endpoints;
    for (const security::SecurityOffer& offer : server->offers)
        endpoints.push_back(endpoint(*offer.policy, offer.mode));
    std::stable_sort(endpoints.begin(), endpoints.end(),
                     [](const EndpointDescription& a, const EndpointDescription& b) {
                         return a.securityLevel > b.securityLevel;
                     });
    return endpoints;
}

void UaServer::GetEndpoints(Request& r) {
    GetEndpointsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    GetEndpointsResponse response;
    bool profileOk = request.profileUris.empty() ||
                     std::find(request.profileUris.begin(), request.profileUris.end(),
                               std::string(kTransportProfileBinary)) != request.profileUris.end();
    if (profileOk) response.endpoints = Endpoints(r.channel, request.endpointUrl);
    Send(r, encoding_id::GetEndpointsResponse, response);
}

void UaServer::FindServers(Request& r) {
    FindServersRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    FindServersResponse response;
    bool wanted =
        request.serverUris.empty() || std::find(request.serverUris.begin(), request.serverUris.end(),
                                                std::string(kApplicationUri)) != request.serverUris.end();
    auto endpoints = Endpoints(r.channel, request.endpointUrl);
    if (wanted && !endpoints.empty()) response.servers = {Application(endpoints[0].endpointUrl)};
    Send(r, encoding_id::FindServersResponse, response);
}

}  // namespace opcua
