// Discovery: GetEndpoints and FindServers, answered without a session.
#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"
#include "opcua/transport/host_address.h"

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
    if (IsWildcardHost(host)) return {};
    return host;
}

std::string UrlOf(const std::string& host, std::uint16_t port) {
    return "opc.tcp://" + host + ":" + std::to_string(port);
}

std::string ReachedHost(const UaChannel& channel) {
    return channel.localHost.empty() ? "127.0.0.1" : channel.localHost;
}

}  // namespace

ApplicationDescription UaServer::Application(std::vector<std::string> discoveryUrls) const {
    ApplicationDescription app;
    app.applicationUri = kApplicationUri;
    app.productUri = kProductUri;
    app.applicationName = LocalizedText::Of(kProductName);
    app.applicationType = 0;
    app.discoveryUrls = std::move(discoveryUrls);
    return app;
}

// The host the client wrote (a name it looked up reached us), unless it is a
// numeric address of ours other than the one the connection came in on:
// loopback or another listening address may be out of the client's reach.
std::string UaServer::HostFor(const UaChannel& channel, const std::string& requestedUrl) const {
    const std::string reached = ReachedHost(channel);
    std::string host = HostOfUrl(requestedUrl);
    if (host.empty()) host = HostOfUrl(channel.EndpointUrl());
    if (host.empty()) return reached;
    if (!IsNumericHost(host)) return host;
    const bool ours =
        IsLoopbackHost(host) || std::any_of(m_config.listening.begin(), m_config.listening.end(),
                                            [&](const ListeningSocket& l) { return l.host == host; });
    return ours ? reached : host;
}

std::vector<EndpointDescription> UaServer::Endpoints(const UaChannel& channel,
                                                     const std::string& requestedUrl) const {
    const std::string url = UrlOf(HostFor(channel, requestedUrl), channel.localPort);

    const security::ServerSecurity* server = channel.Security();
    auto endpoint = [&](const security::PolicyAlgorithms& policy, MessageSecurityMode mode) {
        EndpointDescription ep;
        ep.endpointUrl = url;
        ep.server = Application({url});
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
    if (wanted && !endpoints.empty()) {
        // The URL the client came in through first, then every other socket's;
        // a wildcard socket's under the address this client reached.
        std::vector<std::string> urls = {endpoints[0].endpointUrl};
        for (const ListeningSocket& l : m_config.listening) {
            std::string url = UrlOf(IsWildcardHost(l.host) ? ReachedHost(r.channel) : l.host, l.port);
            if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
        }
        response.servers = {Application(std::move(urls))};
    }
    Send(r, encoding_id::FindServersResponse, response);
}

}  // namespace opcua
