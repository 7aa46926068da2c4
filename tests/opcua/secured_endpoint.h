// Starting the endpoint in a test process with security: on an ephemeral
// loopback port, taking no socket from a service manager.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opcua/endpoint.h"
#include "tests/opcua/simulated_callback.h"
#include "tests/support/test_pki.h"

namespace opcua_test {

// Every secured policy, each in Sign and in SignAndEncrypt.
inline std::vector<opcua::security::SecurityOffer> AllSecuredOffers() {
    std::vector<opcua::security::SecurityOffer> offers;
    for (const opcua::security::PolicyAlgorithms& policy : opcua::security::AllAlgorithms())
        if (policy.secured)
            for (opcua::MessageSecurityMode mode :
                 {opcua::MessageSecurityMode::Sign, opcua::MessageSecurityMode::SignAndEncrypt})
                offers.push_back({&policy, mode});
    return offers;
}

inline ::testing::AssertionResult StartSecured(opcua::OpcUaEndpoint& endpoint,
                                               opcua::EndpointSecurityOptions security) {
    opcua::EndpointOptions options;
    options.addresses = {{"127.0.0.1", 0}};
    options.acceptActivatedSocket = false;
    options.security = std::move(security);
    std::string error;
    if (endpoint.Start(options, &error)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

// A simulated kit behind a secured endpoint whose PKI is in a throw-away folder.
class SecuredKitTest : public ::testing::Test {
protected:
    explicit SecuredKitTest(const std::string& folderPrefix) : folder(folderPrefix) {}

    // The kit, then the endpoint, then the certificate the server made for itself.
    void StartWith(opcua::EndpointSecurityOptions security) {
        callback = StartSimulatedKit(1, 1, 2);
        ASSERT_TRUE(callback);
        security.pkiFolder = folder.Path() / "pki";
        ASSERT_TRUE(StartSecured(endpoint, std::move(security)));
        auto own = opcua::security::Certificate::Load(Pki("own/certs") / "orvet-opcserver.der");
        ASSERT_TRUE(own);
        server.emplace(std::move(*own));
    }
    void TearDown() override {
        endpoint.Stop();
        if (callback) StopSimulatedKit(callback);
    }

    std::filesystem::path Pki(const char* sub) const { return folder.Path() / "pki" / sub; }
    void Trust(const opcua::security::Certificate& cert, const char* name) {
        ASSERT_TRUE(opcua::security::SaveDer(cert, Pki("trusted/certs") / name));
    }

    orvet::test::ScopedTempFolder folder;
    std::unique_ptr<SimulatedCallback> callback;
    opcua::OpcUaEndpoint endpoint;
    std::optional<opcua::security::Certificate> server;
};

}  // namespace opcua_test
