#include "tests/support/test_pki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace orvet::test {

namespace fs = std::filesystem;
using namespace opcua::security;

namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

ScopedTempFolder::ScopedTempFolder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    Check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
    m_path = pattern;
}

ScopedTempFolder::~ScopedTempFolder() {
    std::error_code error;
    fs::remove_all(m_path, error);
}

KeyedCertificate Issue(const IssueOptions& options, const KeyedCertificate* issuer) {
    PkeyPtr key(options.key ? EVP_PKEY_dup(options.key)
                            : EVP_RSA_gen(static_cast<unsigned int>(options.keyBits)));
    X509Ptr cert(X509_new());
    Check(key && cert, "key");
    X509_set_version(cert.get(), X509_VERSION_3);
    BignumPtr serial(BN_new());
    BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.notBefore.count()) * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.notAfter.count()) * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);
    X509* issuerCert = issuer ? issuer->certificate.Get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    X509_set_pubkey(cert.get(), key.get());
    AddExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    auto add = [&](int nid, const std::optional<std::string>& chosen, const std::string& usual) {
        std::string value = chosen.value_or(usual);
        if (!value.empty()) AddExtension(cert.get(), issuerCert, nid, value);
    };
    if (options.ca) {
        add(NID_basic_constraints, options.basicConstraints, "critical,CA:TRUE");
        add(NID_key_usage, options.keyUsage, "critical,keyCertSign,cRLSign");
        add(NID_ext_key_usage, options.extendedKeyUsage, "");
    } else {
        add(NID_basic_constraints, options.basicConstraints, "critical,CA:FALSE");
        add(NID_key_usage, options.keyUsage,
            "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment" +
                std::string(issuer ? "" : ",keyCertSign"));
        add(NID_ext_key_usage, options.extendedKeyUsage, "serverAuth,clientAuth");
        if (!options.applicationUri.empty())
            AddExtension(cert.get(), issuerCert, NID_subject_alt_name, "URI:" + options.applicationUri);
    }
    if (issuer) AddExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    EVP_PKEY* signer = issuer ? issuer->privateKey.get() : key.get();
    Check(X509_sign(cert.get(), signer, options.sha1 ? EVP_sha1() : EVP_sha256()) > 0, "sign");
    return KeyedCertificate{Certificate(std::move(cert)), std::move(key)};
}

void WriteCrl(const KeyedCertificate& ca, const std::vector<const Certificate*>& revoked,
              const fs::path& file) {
    X509CrlPtr crl(X509_CRL_new());
    Check(crl != nullptr, "crl");
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.certificate.Get()));
    OpenSslPtr<ASN1_TIME, ASN1_TIME_free> now(ASN1_TIME_adj(nullptr, time(nullptr), -1, 0));
    OpenSslPtr<ASN1_TIME, ASN1_TIME_free> next(ASN1_TIME_adj(nullptr, time(nullptr), 30, 0));
    X509_CRL_set1_lastUpdate(crl.get(), now.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const Certificate* cert : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert->Get()));
        X509_REVOKED_set_revocationDate(entry, now.get());
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    X509_CRL_sort(crl.get());
    Check(X509_CRL_sign(crl.get(), ca.privateKey.get(), EVP_sha256()) > 0, "crl sign");
    int size = i2d_X509_CRL(crl.get(), nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509_CRL(crl.get(), &out);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), size);
}

void WritePem(const KeyedCertificate& keyed, const fs::path& certificateFile, const fs::path& keyFile) {
    BioPtr bio(BIO_new_file(certificateFile.c_str(), "w"));
    Check(bio && PEM_write_bio_X509(bio.get(), keyed.certificate.Get()) == 1, "pem");
    Check(SavePrivateKey(keyed.privateKey.get(), keyFile), "key file");
}

}  // namespace orvet::test
