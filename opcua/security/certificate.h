// X.509 certificates and RSA keys as the UA front uses them: parsing, the
// facts the checks need (subject, thumbprint, ApplicationUri, key size), and
// the self-signed application instance certificate made at first start.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opcua/security/crypto.h"
#include "opcua/security/openssl_handles.h"

namespace opcua::security {

class Certificate {
public:
    // DER, as UA carries certificates on the wire and in the PKI folders.
    static std::optional<Certificate> FromDer(ByteView der);
    // A DER or PEM file.
    static std::optional<Certificate> Load(const std::filesystem::path& file);
    // The first certificate of a DER chain (UA sends a leaf followed by its issuers).
    static std::optional<Certificate> FromDerChain(ByteView der, std::vector<Certificate>* issuers);
    explicit Certificate(X509Ptr x509);

    X509* Get() const { return m_x509.get(); }
    EVP_PKEY* PublicKey() const;  // owned by the certificate
    const Bytes& Der() const { return m_der; }
    std::array<std::uint8_t, kSha1Size> Thumbprint() const { return Sha1(m_der); }
    std::string ThumbprintHex() const;
    std::string Subject() const;  // one line, RFC 2253
    std::string CommonName() const;
    std::optional<std::string> ApplicationUri() const;  // the first URI of the subject alternative names
    std::size_t KeyBits() const;
    bool SignedWithSha1() const;
    bool SelfSigned() const;

private:
    X509Ptr m_x509;
    Bytes m_der;
};

struct CertificateRequest {
    std::string applicationUri;
    std::string commonName;
    std::string organization;
    std::vector<std::string> dnsNames;
    std::size_t keyBits = 2048;
    std::chrono::hours validFor = std::chrono::hours(24 * (5 * 365 + 1));
};

struct KeyedCertificate {
    Certificate certificate;
    PkeyPtr privateKey;
};

// A self-signed, SHA-256-signed application instance certificate with the key usages UA requires.
std::optional<KeyedCertificate> CreateSelfSigned(const CertificateRequest& request);

PkeyPtr LoadPrivateKey(const std::filesystem::path& file);
// The key as unencrypted PKCS#8 PEM, readable by its owner alone.
[[nodiscard]] bool SavePrivateKey(EVP_PKEY* key, const std::filesystem::path& file);
[[nodiscard]] bool SaveDer(const Certificate& certificate, const std::filesystem::path& file);
// True when the certificate's public key belongs to the private key.
bool KeyMatches(const Certificate& certificate, EVP_PKEY* privateKey);

std::string HexUpper(ByteView bytes);

}  // namespace opcua::security
