// A DA kit with simulated items behind the OPC UA endpoint, for the node-opcua
// end-to-end scripts and the benchmark. Prints "READY <port>" when listening;
// reads commands from standard input: "bad", "good", "step", "manual", "auto",
// "sessions", "quit". With --serve-seconds N it reads no commands and serves for
// N seconds (for runs under systemd-socket-activate).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kits/da/da.h"
#include "opcua/endpoint.h"
#include "tests/opcua/simulated_callback.h"

namespace {

constexpr CLSID kDAClass = {0x3F9A2C61, 0x7B4E, 0x4d8a, {0x9E, 0x15, 0xC2, 0xB6, 0xA0, 0xD4, 0x7E, 0x3B}};

// Looks at each argument with a successor, so "--points 5" gives 5, while a name standing last on
// the line has no value and yields the fallback. The first match wins. std::stoi throws on a value
// that doesn't start with a number, which ends the program.
int Arg(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::stoi(argv[i + 1]);
    return fallback;
}

std::string TextArg(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return {};
}

// Empty parts are dropped: "a,,b" gives two entries, and empty text gives none, so an option left
// out simply produces an empty list.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// --pki DIR --offer Basic256Sha256:SignAndEncrypt,None:None --users anonymous,username,x509 --pam-service S
std::optional<opcua::EndpointSecurityOptions> SecurityFromArgs(int argc, char** argv) {
    std::string pki = TextArg(argc, argv, "--pki");
    // Without --pki the endpoint gets no security options, and --offer, --users and --pam-service
    // are never looked at.
    if (pki.empty()) return std::nullopt;
    opcua::EndpointSecurityOptions security;
    security.pkiFolder = pki;
    for (const std::string& offer : Split(TextArg(argc, argv, "--offer"))) {
        // Without a colon, find returns npos and colon + 1 wraps to 0, so both halves are the
        // whole text: "None" reads as "None:None".
        std::size_t colon = offer.find(':');
        auto policy = opcua::security::FindAlgorithms("http://opcfoundation.org/UA/SecurityPolicy#" +
                                                      offer.substr(0, colon));
        std::string mode = offer.substr(colon + 1);
        // An unknown policy name is skipped without a message; the other offers still count.
        if (!policy) continue;
        security.offers.push_back({policy, mode == "SignAndEncrypt"
                                               ? opcua::MessageSecurityMode::SignAndEncrypt
                                           : mode == "Sign" ? opcua::MessageSecurityMode::Sign
                                                            : opcua::MessageSecurityMode::None});
    }
    // All three flags are assigned from the list, so leaving out --users turns every kind of user
    // off.
    auto users = Split(TextArg(argc, argv, "--users"));
    auto has = [&](const char* kind) { return std::find(users.begin(), users.end(), kind) != users.end(); };
    security.anonymous = has("anonymous");
    security.userName = has("username");
    security.x509 = has("x509");
    if (std::string service = TextArg(argc, argv, "--pam-service"); !service.empty())
        security.pam.service = service;
    security.pam.failureDelay = std::chrono::milliseconds(200);
    return security;
}

}  // namespace

int main(int argc, char** argv) {
    // The defaults make 2 × 2 × 3 = 12 items.
    int databases = Arg(argc, argv, "--databases", 2);
    int points = Arg(argc, argv, "--points", 2);
    int parameters = Arg(argc, argv, "--parameters", 3);
    // Port 0 lets the system choose a free port; the READY line tells the script which one.
    int port = Arg(argc, argv, "--port", 0);
    int serveSeconds = Arg(argc, argv, "--serve-seconds", 0);

    opcua_test::SimulatedCallback callback(databases, points, parameters);
    callback.DefineAll();
    if (!StartDAServer(nullptr, &kDAClass)) {
        std::fprintf(stderr, "StartDAServer failed\n");
        return 1;
    }
    // The kit gets a pointer to a local of main, so it has to be cleared before main returns.
    SetCallbackObject(&callback);

    opcua::OpcUaEndpoint endpoint;
    opcua::EndpointOptions options;
    options.addresses = {{"127.0.0.1", static_cast<std::uint16_t>(port)}};
    options.security = SecurityFromArgs(argc, argv);
    std::string error;
    if (!endpoint.Start(options, &error)) {
        std::fprintf(stderr, "endpoint: %s\n", error.c_str());
        return 1;
    }
    std::printf("READY %u\n", endpoint.Port());
    // Output to a pipe is buffered in full, so without the flush a waiting script would not see
    // the line.
    std::fflush(stdout);
    std::string line;
    // End of input stops the loop just as "quit" does. With --serve-seconds the condition fails
    // before getline, so standard input is never touched.
    while (serveSeconds == 0 && std::getline(std::cin, line)) {
        if (line == "bad") callback.SetDatabaseUp(false);
        if (line == "good") callback.SetDatabaseUp(true);
        if (line == "step") callback.StepValues();
        if (line == "manual") callback.SetAutoUpdate(false);
        if (line == "auto") callback.SetAutoUpdate(true);
        // This command answers with two lines, SESSIONS and then the OK below.
        if (line == "sessions")
            std::printf("SESSIONS %zu INUSE %u\n", endpoint.SessionCount(), DAServerInUse());
        // Leaves before the OK line, so "quit" gets no acknowledgement.
        if (line == "quit") break;
        std::printf("OK %s\n", line.c_str());
        std::fflush(stdout);
    }
    if (serveSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(serveSeconds));
    // The endpoint was started last, on top of the kit, so it stops first.
    endpoint.Stop();
    SetCallbackObject(nullptr);
    StopDAServer();
    return 0;
}
