// The PKI folder: the application instance certificate and its key under own/,
// the trust list for client applications at the top, and the separate trust
// list for X509 user tokens under users/.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "opcua/security/certificate.h"
#include "opcua/security/trust_list.h"

namespace opcua::security {

class PkiStore {
public:
    explicit PkiStore(std::filesystem::path root);

    // Makes the folders, then loads own/certs and own/private, or creates the
    // certificate and key there when both are missing. Either alone, a key that
    // does not belong to the certificate, or a certificate for another
    // ApplicationUri is an error: an operator's files are never overwritten.
    [[nodiscard]] bool Open(const CertificateRequest& request, std::string& error);

    const Certificate& Own() const { return *m_own; }
    EVP_PKEY* OwnKey() const { return m_key.get(); }
    const TrustList& Applications() const { return m_applications; }
    const TrustList& Users() const { return m_users; }

    std::filesystem::path OwnCertificateFile() const;
    std::filesystem::path OwnKeyFile() const;

private:
    std::filesystem::path m_root;
    TrustList m_applications;
    TrustList m_users;
    std::optional<Certificate> m_own;
    PkeyPtr m_key;
};

}  // namespace opcua::security
