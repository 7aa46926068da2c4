#include "tests/support/node_clients.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/odbc_env.h"

namespace fs = std::filesystem;

namespace orvet::test {

namespace {

fs::path ExecutableDir() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::temp_directory_path() : self.parent_path();
}

// node-opcua wants a certificate and key even under SecurityPolicy None, and
// makes a key pair in the user's PKI folder when it finds none: seconds of CPU
// for each client on a busy machine, and ten clients at once queue on its file
// lock. One pair beside the test programs serves every client of the build. It
// is made in a folder of its own and renamed into place, so test processes that
// start together never see half of it.
bool MakeIdentity(const fs::path& folder, std::string* whyNot) {
    if (fs::exists(folder / "cert.pem") && fs::exists(folder / "key.pem")) return true;
    std::string scratch = (folder.parent_path() / ".opcua-client-identity-XXXXXX").string();
    if (mkdtemp(scratch.data()) == nullptr) {
        *whyNot = "cannot make a folder beside " + folder.string();
        return false;
    }
    const CommandResult made =
        RunCommand({"openssl",  "req",
                    "-x509",    "-newkey",
                    "rsa:2048", "-nodes",
                    "-days",    "3650",
                    "-subj",    "/CN=OrvetTestClient",
                    "-addext",  "subjectAltName=URI:urn:orvet:test-client",
                    "-addext",  "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment",
                    "-addext",  "extendedKeyUsage=clientAuth",
                    "-keyout",  scratch + "/key.pem",
                    "-out",     scratch + "/cert.pem"});
    std::error_code error;
    if (made.exitCode != 0) {
        fs::remove_all(scratch, error);
        *whyNot = "openssl could not make the test clients' certificate: " + made.err;
        return false;
    }
    // Another process may have been first; its pair is as good as ours.
    if (std::rename(scratch.c_str(), folder.c_str()) != 0) fs::remove_all(scratch, error);
    return fs::exists(folder / "cert.pem");
}

}  // namespace

fs::path NodeClientDir() {
    return fs::path(ORVET_SOURCE_DIR) / "tests" / "opcua" / "client";
}

bool PrepareNodeClients(std::string* whyNot) {
    if (!fs::exists(NodeClientDir() / "node_modules" / "node-opcua")) {
        const CommandResult installed =
            RunCommand({"npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"}, {}, NodeClientDir());
        if (installed.exitCode != 0) {
            *whyNot = "npm ci failed in " + NodeClientDir().string() + ": " + installed.err;
            return false;
        }
    }
    const fs::path identity = ExecutableDir() / "opcua-client-identity";
    if (!MakeIdentity(identity, whyNot)) return false;
    setenv("ORVET_OPCUA_CLIENT_IDENTITY", identity.c_str(), 1);
    return true;
}

}  // namespace orvet::test
