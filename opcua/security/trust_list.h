// A trust list in the folder layout UA stacks share: trusted/{certs,crl},
// issuers/{certs,crl} and rejected/certs. The folders are read at every check,
// so an operator trusts a refused certificate by moving its file from
// rejected/certs to trusted/certs, with no restart.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/encoding/ua_status.h"
#include "opcua/security/certificate.h"

namespace opcua::security {

// What a leaf certificate is checked for beyond its chain.
enum class LeafUse {
    // An application's instance certificate: its key usage must allow signing
    // and encryption, its extended key usage (if any) clientAuth, and it is no CA.
    ClientApplication,
    // As OpenSSL's chain check has it, nothing more (X509 user tokens).
    ChainOnly,
};

struct CertificateRules {
    std::size_t minKeyBits = 2048;
    std::size_t maxKeyBits = 4096;
    LeafUse use = LeafUse::ClientApplication;
};

struct Verdict {
    StatusCode code = status::Good;
    std::string reason;
    bool Ok() const { return code == status::Good; }
};

class TrustList {
public:
    explicit TrustList(std::filesystem::path root);

    [[nodiscard]] bool CreateFolders(std::string& error) const;
    // sentIssuers: the chain the peer sent after its own certificate.
    Verdict Validate(const Certificate& certificate, const std::vector<Certificate>& sentIssuers,
                     const CertificateRules& rules) const;
    // Keeps a copy in rejected/certs for the operator to trust.
    void Reject(const Certificate& certificate) const;

    const std::filesystem::path& Root() const { return m_root; }
    std::filesystem::path TrustedCerts() const { return m_root / "trusted" / "certs"; }
    std::filesystem::path RejectedCerts() const { return m_root / "rejected" / "certs"; }
    std::filesystem::path IssuerCerts() const { return m_root / "issuers" / "certs"; }

private:
    std::filesystem::path m_root;
};

// One line on standard error for a refused certificate: what it was for, its
// subject and thumbprint, and the real reason.
void LogRefusal(std::string_view purpose, const Certificate& certificate, const Verdict& verdict);

const char* StatusName(StatusCode code);

}  // namespace opcua::security
