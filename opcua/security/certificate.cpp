/*
 * Wraps OpenSSL for X.509 certificates and private keys: parsing them from memory or disk,
 * answering questions about a certificate, making a self-signed one and saving both halves. Parsed
 * certificates pass through one constructor that keeps the OpenSSL object and its DER encoding
 * side by side. Failures come back as an empty optional, a null pointer or false, and OpenSSL
 * objects are held in owning pointers except where a call hands them over. Buffers that held a
 * private key's file contents or PEM text are wiped before the function returns.
 */
#include "opcua/security/certificate.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>

namespace opcua::security {

namespace fs = std::filesystem;

namespace {

// An encrypted key file is refused rather than prompting on a terminal nobody watches.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

// Nothing when the file cannot be opened or a read fails. An empty file gives empty bytes, which
// callers must check for themselves.
std::optional<Bytes> ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool AddName(GENERAL_NAMES* names, int type, const std::string& value) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!text || !name || ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(name);
        return false;
    }
    // From here the name owns the text, and freeing the name frees both. Once the push succeeds,
    // the list owns the name in turn.
    GENERAL_NAME_set0_value(name, type, text);
    if (sk_GENERAL_NAME_push(names, name) == 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return true;
}

// Built as a structure, not through the configuration parser, so that no
// character of a configured URI or host name can add a name of its own.
bool AddSubjectAltNames(X509* cert, const CertificateRequest& request) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names || !AddName(names.get(), GEN_URI, request.applicationUri)) return false;
    for (const std::string& dns : request.dnsNames)
        if (!dns.empty() && !AddName(names.get(), GEN_DNS, dns)) return false;
    // The list is encoded into the certificate and stays owned here. The default mode fails if the
    // certificate already has this extension.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// An empty value adds no entry and counts as success, so optional fields can be passed on as they
// are.
bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    return value.empty() || X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                                       reinterpret_cast<const unsigned char*>(value.data()),
                                                       static_cast<int>(value.size()), -1, 0) == 1;
}

bool SetRandomSerial(X509* cert) {
    BignumPtr serial(BN_new());
    // With 127 random bits the serial is never negative and fits in 16 bytes of DER, without an
    // extra leading zero byte.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

}  // namespace

Certificate::Certificate(X509Ptr x509) : m_x509(std::move(x509)) {
    // The first call only measures, the second writes. i2d_X509 moves the pointer it is given past
    // the output, hence the separate variable. If encoding fails, the DER stays empty.
    int size = i2d_X509(m_x509.get(), nullptr);
    if (size > 0) {
        m_der.resize(static_cast<std::size_t>(size));
        unsigned char* out = m_der.data();
        i2d_X509(m_x509.get(), &out);
    }
}

std::optional<Certificate> Certificate::FromDer(ByteView der) {
    const unsigned char* in = der.data();
    X509Ptr x509(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    // The parser stops after one certificate and leaves the pointer there, so anything short of
    // the end means trailing bytes, and the input is refused.
    if (!x509 || in != der.data() + der.size()) return std::nullopt;
    return Certificate(std::move(x509));
}

// Reads certificates laid end to end: for A, B, C it returns A and appends B and C to the issuers.
// Without an issuer list the rest must still parse. Empty input gives nothing, and after a failure
// the list may already have gained entries.
std::optional<Certificate> Certificate::FromDerChain(ByteView der, std::vector<Certificate>* issuers) {
    const unsigned char* in = der.data();
    const unsigned char* end = der.data() + der.size();
    std::optional<Certificate> leaf;
    while (in < end) {
        X509Ptr x509(d2i_X509(nullptr, &in, static_cast<long>(end - in)));
        if (!x509) return std::nullopt;
        if (!leaf) {
            leaf.emplace(std::move(x509));
        } else if (issuers) {
            issuers->emplace_back(std::move(x509));
        }
    }
    return leaf;
}

std::optional<Certificate> Certificate::Load(const fs::path& file) {
    auto bytes = ReadFile(file);
    if (!bytes || bytes->empty()) return std::nullopt;
    // DER is tried first, then PEM, of which only the first certificate is read.
    if (auto der = FromDer(*bytes)) return der;
    BioPtr bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
    X509Ptr x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    if (!x509) return std::nullopt;
    return Certificate(std::move(x509));
}

// The key is borrowed from the certificate: don't free it or use it after the certificate is gone.
EVP_PKEY* Certificate::PublicKey() const {
    return X509_get0_pubkey(m_x509.get());
}

std::string Certificate::ThumbprintHex() const {
    auto thumbprint = Thumbprint();
    return HexUpper(thumbprint);
}

std::string Certificate::Subject() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // Clearing the MSB escape flag leaves non-ASCII characters as UTF-8 instead of backslash
    // escapes.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(m_x509.get()), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return BioText(bio.get());
}

std::string Certificate::CommonName() const {
    X509_NAME* name = X509_get_subject_name(m_x509.get());
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    // Converts from whichever string type the certificate uses. OpenSSL allocates the result, so
    // it is copied and then freed.
    int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (size < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    return text;
}

// The first URI among the subject alternative names; nothing when the extension is absent or
// unreadable, or holds no URI.
std::optional<std::string> Certificate::ApplicationUri() const {
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_x509.get(), NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return std::nullopt;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        // Taken by length, so a zero byte inside the URI stays in the string and cannot cut it
        // short.
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                           static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
    return std::nullopt;
}

std::size_t Certificate::KeyBits() const {
    return RsaKeyBits(PublicKey());
}

// False also covers a signature whose digest OpenSSL cannot tell.
bool Certificate::SignedWithSha1() const {
    int digest = NID_undef;
    int key = NID_undef;
    if (X509_get_signature_info(m_x509.get(), &digest, &key, nullptr, nullptr) != 1) return false;
    return digest == NID_sha1;
}

bool Certificate::SelfSigned() const {
    // The zero asks for no signature check: only the certificate's own fields are compared.
    return X509_self_signed(m_x509.get(), 0) == 1;
}

std::optional<KeyedCertificate> CreateSelfSigned(const CertificateRequest& request) {
    PkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(request.keyBits)));
    X509Ptr cert(X509_new());
    if (!key || !cert) return std::nullopt;
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Validity begins a day back, so peers with slow clocks accept the certificate at once. The
    // end is counted from now in whole days: 8760 / 24 gives 365, and 47 / 24 gives 1. The issuer
    // is copied from the subject, so the name entries must come first.
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && SetRandomSerial(cert.get()) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(cert.get()),
                               static_cast<int>(request.validFor.count() / 24), 0, nullptr) != nullptr &&
              AddNameEntry(name, "CN", request.commonName) && AddNameEntry(name, "O", request.organization) &&
              X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
    if (!ok) return std::nullopt;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here, so the authority key identifier is taken
    // from its own subject key identifier, which must be added before it. That one hashes the
    // public key set above. Signing comes last because the signature covers all the rest.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    ok = AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(
             cert.get(), &ctx, NID_key_usage,
             "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
         AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth") &&
         AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
         AddSubjectAltNames(cert.get(), request) && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return std::nullopt;
    return KeyedCertificate{Certificate(std::move(cert)), std::move(key)};
}

PkeyPtr LoadPrivateKey(const fs::path& file) {
    auto bytes = ReadFile(file);
    if (!bytes || bytes->empty()) return nullptr;
    BioPtr bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    // Not readable as PEM, so the same bytes are tried as DER, with the key type detected.
    if (!key) {
        const unsigned char* in = bytes->data();
        key.reset(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(bytes->size())));
    }
    Wipe(bytes->data(), bytes->size());
    return key;
}

bool SavePrivateKey(EVP_PKEY* key, const fs::path& file) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    std::string pem = BioText(bio.get());
    std::error_code error;
    // The file is narrowed to its owner while still empty, before the key is in it.
    { std::ofstream create(file, std::ios::binary | std::ios::trunc); }
    // If the permissions cannot be set, the key is never written. Reopening the file below
    // truncates it but keeps its permissions.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    bool ok = !error;
    if (ok) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(pem.data(), static_cast<std::streamsize>(pem.size()));
        // Flushing first brings out errors of buffered writes, such as a full disk, before the
        // result is taken.
        ok = static_cast<bool>(out.flush());
    }
    Wipe(pem.data(), pem.size());
    return ok;
}

bool SaveDer(const Certificate& certificate, const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const Bytes& der = certificate.Der();
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    return static_cast<bool>(out.flush());
}

bool KeyMatches(const Certificate& certificate, EVP_PKEY* privateKey) {
    // EVP_PKEY_eq can also return negative values, for instance for different key types, so only 1
    // counts as a match.
    return privateKey && EVP_PKEY_eq(certificate.PublicKey(), privateKey) == 1;
}

std::string HexUpper(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0x3F gives "3", then "F".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

}  // namespace opcua::security
