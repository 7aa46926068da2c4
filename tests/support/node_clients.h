// What the node-opcua test clients need before the first one starts: their
// packages, and one certificate and key that every client of the build uses.
#pragma once

#include <filesystem>
#include <string>

namespace orvet::test {

// The folder of the test clients' scripts (tests/opcua/client).
std::filesystem::path NodeClientDir();

// Installs the client packages when they are missing (`npm ci` at the versions
// the lock file pins) and points ORVET_OPCUA_CLIENT_IDENTITY at the clients'
// certificate and key, made once for the build. False, with the reason in
// *whyNot, when either cannot be had.
bool PrepareNodeClients(std::string* whyNot);

}  // namespace orvet::test
