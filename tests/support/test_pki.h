// Certificates for the security tests: a throw-away folder, certificate
// authorities, leaf certificates with chosen faults, and CRLs, all made with
// OpenSSL as a plant's CA would make them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opcua/security/certificate.h"

namespace orvet::test {

class ScopedTempFolder {
public:
    explicit ScopedTempFolder(const std::string& prefix = "orvet-pki");
    ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct IssueOptions {
    std::string commonName = "test client";
    std::string applicationUri = "urn:test:client";  // "": no URI among the alternative names
    std::size_t keyBits = 2048;
    bool sha1 = false;
    bool ca = false;
    // The extensions as OpenSSL's configuration writes them; unset: what the
    // kind of certificate usually has, "" none at all.
    std::optional<std::string> basicConstraints = std::nullopt;
    std::optional<std::string> keyUsage = std::nullopt;
    std::optional<std::string> extendedKeyUsage = std::nullopt;
    // The key to certify (borrowed); null: a new one.
    EVP_PKEY* key = nullptr;
    // Validity relative to now.
    std::chrono::hours notBefore = std::chrono::hours(-24);
    std::chrono::hours notAfter = std::chrono::hours(24 * 365);
};

// A certificate with its key; issuer null makes it self-signed.
opcua::security::KeyedCertificate Issue(const IssueOptions& options,
                                        const opcua::security::KeyedCertificate* issuer = nullptr);
// A CRL signed by the CA listing the revoked certificates (none for an empty one).
void WriteCrl(const opcua::security::KeyedCertificate& ca,
              const std::vector<const opcua::security::Certificate*>& revoked,
              const std::filesystem::path& file);

// The certificate as PEM, and its key beside it, for clients that read files.
void WritePem(const opcua::security::KeyedCertificate& keyed, const std::filesystem::path& certificateFile,
              const std::filesystem::path& keyFile);

}  // namespace orvet::test
