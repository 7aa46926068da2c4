/*
 * Decides whether a certificate is acceptable, using folders of certificate and CRL files.
 * Validate checks key, signature hash and usage first, then has OpenSSL build and verify a chain,
 * and turns a failure into a status code with a reason. The folders are read again on each call
 * and nothing is cached, so a file added or removed counts from the next check on. A caller can
 * pass a refused certificate to Reject, which stores it under rejected/certs, and to LogRefusal,
 * which prints the reason to stderr.
 */
#include "opcua/security/trust_list.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace opcua::security {

namespace fs = std::filesystem;

namespace {

// More than this many files in rejected/certs and refusals are no longer kept:
// a stream of strangers must not fill the disk.
constexpr std::size_t kMaxRejectedFiles = 256;
// Keeps a peer from making us follow a chain of arbitrary length. A longer one ends with
// X509_V_ERR_CERT_CHAIN_TOO_LONG, which FromOpenSsl reports as an incomplete chain.
constexpr int kMaxChainDepth = 8;

// Does not throw on file system errors it is told of through `error`: a missing or unreadable
// folder gives an empty list. For the trusted folder that means nobody is trusted. The order of
// the files is unspecified.
std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error)) files.push_back(it->path());
    return files;
}

// Accepts DER or PEM whatever the file is called, and returns null when it is neither, or empty.
X509CrlPtr LoadCrl(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return nullptr;
    // d2i advances the pointer it is given, so it gets its own and the PEM attempt can still start
    // from bytes.data().
    const unsigned char* p = bytes.data();
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
    if (crl) return crl;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    return X509CrlPtr(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The store takes its own reference, so each CRL may be released at the end of its pass. A file
// that does not parse is skipped; certificates that depended on it then fail as revocation
// unknown.
void AddCrls(X509_STORE* store, const fs::path& folder) {
    for (const fs::path& file : FilesIn(folder))
        if (X509CrlPtr crl = LoadCrl(file)) X509_STORE_add_crl(store, crl.get());
}

// Self-signed certificates have nobody to revoke them; every CA-issued one needs its issuer's CRL.
int ToleratingSelfSignedCrl(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    int error = X509_STORE_CTX_get_error(ctx);
    // Returning 1 tells OpenSSL to go on despite the error. Only the missing CRL is forgiven: an
    // expired CRL or a revoked certificate keeps its failure, self-signed or not.
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL) {
        X509* current = X509_STORE_CTX_get_current_cert(ctx);
        if (current && X509_self_signed(current, 0) == 1) return 1;
    }
    return ok;
}

// Depth 0 is the certificate being checked and higher depths are its issuers, which have status
// codes of their own. An expired CA directly above the leaf gives BadCertificateIssuerTimeInvalid
// and a reason ending in " (issuer at depth 1)".
Verdict FromOpenSsl(int error, int depth) {
    bool leaf = depth == 0;
    const char* text = X509_verify_cert_error_string(error);
    std::string where = leaf ? std::string() : " (issuer at depth " + std::to_string(depth) + ")";
    auto verdict = [&](StatusCode code) { return Verdict{code, text + where}; };
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return verdict(leaf ? status::BadCertificateTimeInvalid
                                : status::BadCertificateIssuerTimeInvalid);
        case X509_V_ERR_CERT_REVOKED:
            return verdict(leaf ? status::BadCertificateRevoked : status::BadCertificateIssuerRevoked);
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
            return verdict(leaf ? status::BadCertificateRevocationUnknown
                                : status::BadCertificateIssuerRevocationUnknown);
        // An unknown leaf whose CA is nowhere to be found ends here, while an unknown self-signed
        // one ends in the untrusted group below. CreateRsaSecurity therefore keeps certificates
        // refused with either code.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
            return verdict(status::BadCertificateChainIncomplete);
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return verdict(status::BadCertificateUntrusted);
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        case X509_V_ERR_INVALID_CA:
            return verdict(leaf ? status::BadCertificateUseNotAllowed
                                : status::BadCertificateIssuerUseNotAllowed);
        // Whatever has no case of its own, such as a bad signature on a certificate, counts as an
        // invalid certificate.
        default:
            return verdict(status::BadCertificateInvalid);
    }
}

// OpenSSL's chain check leaves the leaf's purpose alone: what its key may do,
// and that it is no CA, are checked here. Absent extensions restrict nothing.
Verdict CheckClientApplicationUse(const Certificate& certificate) {
    X509* x509 = certificate.Get();
    const std::uint32_t flags = X509_get_extension_flags(x509);
    // Comes before the other tests, which rely on extensions that OpenSSL could parse.
    if (flags & EXFLAG_INVALID) return {status::BadCertificateInvalid, "malformed extensions"};
    auto refuse = [](const char* why) { return Verdict{status::BadCertificateUseNotAllowed, why}; };
    if (flags & EXFLAG_CA) return refuse("a CA certificate (basic constraints CA:TRUE) as an application's");
    // OpenSSL returns a value with all bits set when the extension is absent, so the mask tests
    // pass without a special case. The same holds for the extended key usage below.
    const std::uint32_t keyUsage = X509_get_key_usage(x509);
    if (!(keyUsage & KU_DIGITAL_SIGNATURE)) return refuse("key usage without digitalSignature");
    // The server encrypts for this key in every secured mode (the OPN reply at least).
    if (!(keyUsage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)))
        return refuse("key usage without keyEncipherment or dataEncipherment");
    if (!(X509_get_extended_key_usage(x509) & XKU_SSL_CLIENT))
        return refuse("extended key usage without clientAuth");
    return {};
}

// The common name is chosen by whoever made the certificate, so it must not be able to form a path
// or a hidden file. A name of "../x" becomes "_.._x": the slash is replaced, then the leading dot
// gets a prefix. The thumbprint keeps certificates with equal names apart.
std::string SafeFileStem(const Certificate& certificate) {
    std::string name;
    for (char c : certificate.CommonName().substr(0, 64)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == ' ' || c == '.';
        name.push_back(plain ? c : '_');
    }
    if (name.empty() || name[0] == '.') name.insert(name.begin(), '_');
    return name + " [" + certificate.ThumbprintHex() + "]";
}

}  // namespace

TrustList::TrustList(fs::path root) : m_root(std::move(root)) {}

// Folders that exist already are no error, so this may run at each start. It stops at the first
// failure, with the path in `error`, and leaves the folders made so far.
bool TrustList::CreateFolders(std::string& error) const {
    for (const char* sub :
         {"trusted/certs", "trusted/crl", "issuers/certs", "issuers/crl", "rejected/certs"}) {
        std::error_code ec;
        fs::create_directories(m_root / sub, ec);
        if (ec) {
            error = "cannot create " + (m_root / sub).string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// An empty Verdict means accepted. The tests that need only the certificate come first, so an
// unfit one is refused before any folder is read.
Verdict TrustList::Validate(const Certificate& certificate, const std::vector<Certificate>& sentIssuers,
                            const CertificateRules& rules) const {
    std::size_t bits = certificate.KeyBits();
    if (bits == 0) return {status::BadCertificateInvalid, "not an RSA key"};
    // Both limits are inclusive: with 2048 to 4096, keys of exactly 2048 and 4096 bits pass.
    if (bits < rules.minKeyBits || bits > rules.maxKeyBits)
        return {status::BadCertificatePolicyCheckFailed,
                "RSA key of " + std::to_string(bits) + " bits, the policy allows " +
                    std::to_string(rules.minKeyBits) + " to " + std::to_string(rules.maxKeyBits)};
    if (certificate.SignedWithSha1()) return {status::BadCertificatePolicyCheckFailed, "signed with SHA-1"};
    if (rules.use == LeafUse::ClientApplication)
        if (Verdict use = CheckClientApplicationUse(certificate); !use.Ok()) return use;

    X509StorePtr store(X509_STORE_new());
    X509StackPtr untrusted(sk_X509_new_null());
    // Declared last so that it is destroyed first: the context refers to both the store and the
    // stack.
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx) return {status::BadInternalError, "out of memory"};
    // What goes into the store is a trust anchor, so only files from the trusted folder may be
    // added here.
    for (const fs::path& file : FilesIn(TrustedCerts()))
        if (auto trusted = Certificate::Load(file)) X509_STORE_add_cert(store.get(), trusted->Get());
    AddCrls(store.get(), m_root / "trusted" / "crl");
    AddCrls(store.get(), m_root / "issuers" / "crl");
    // Issuers from our folder and those sent by the peer go into the untrusted stack: they can
    // link a leaf to an anchor but give no trust themselves. In the store, each would become an
    // anchor.
    std::vector<Certificate> issuers;
    for (const fs::path& file : FilesIn(IssuerCerts()))
        if (auto issuer = Certificate::Load(file)) issuers.push_back(std::move(*issuer));
    for (const Certificate& issuer : issuers)
        X509_add_cert(untrusted.get(), issuer.Get(), X509_ADD_FLAG_UP_REF);
    for (const Certificate& issuer : sentIssuers)
        X509_add_cert(untrusted.get(), issuer.Get(), X509_ADD_FLAG_UP_REF);

    // CRL_CHECK alone covers just the leaf; CRL_CHECK_ALL extends it to the issuers. PARTIAL_CHAIN
    // lets any certificate in the store end the chain, so a CA-issued application certificate can
    // be trusted by itself, without its root. Flags, depth and callback must be set before
    // X509_STORE_CTX_init, which takes them over from the store.
    X509_STORE_set_flags(store.get(),
                         X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_depth(store.get(), kMaxChainDepth);
    X509_STORE_set_verify_cb(store.get(), ToleratingSelfSignedCrl);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate.Get(), untrusted.get()) != 1)
        return {status::BadInternalError, "cannot start the chain check"};
    int result = X509_verify_cert(ctx.get());
    // Failed parses and checks leave entries in this thread's error queue, which a later OpenSSL
    // call could mistake for its own. The chain error read below is kept in the context and
    // survives this.
    ERR_clear_error();
    // The result decides, not the stored error, which may still hold a code that
    // ToleratingSelfSignedCrl let pass.
    if (result == 1) return {};
    return FromOpenSsl(X509_STORE_CTX_get_error(ctx.get()), X509_STORE_CTX_get_error_depth(ctx.get()));
}

void TrustList::Reject(const Certificate& certificate) const {
    fs::path folder = RejectedCerts();
    fs::path file = folder / (SafeFileStem(certificate) + ".der");
    std::error_code error;
    // The name contains the thumbprint, so a client that keeps retrying is stored once. Testing
    // this before the limit also avoids the "full" message for a certificate already kept.
    if (fs::exists(file, error)) return;
    if (FilesIn(folder).size() >= kMaxRejectedFiles) {
        std::fprintf(stderr, "opcua: %s is full; refused certificate %s not kept\n", folder.c_str(),
                     certificate.ThumbprintHex().c_str());
        return;
    }
    if (!SaveDer(certificate, file))
        std::fprintf(stderr, "opcua: cannot keep the refused certificate in %s\n", file.c_str());
}

void LogRefusal(std::string_view purpose, const Certificate& certificate, const Verdict& verdict) {
    // A string_view need not end in a null byte, hence the explicit length for `purpose`.
    std::fprintf(stderr, "opcua: refused %.*s certificate \"%s\" (thumbprint %s): %s, %s\n",
                 static_cast<int>(purpose.size()), purpose.data(), certificate.Subject().c_str(),
                 certificate.ThumbprintHex().c_str(), StatusName(verdict.code), verdict.reason.c_str());
}

// Returns string literals and never null, so the result can go straight to printf. Codes without a
// case print as "Bad"; a new code in FromOpenSsl needs a case here to show up by name in the log.
const char* StatusName(StatusCode code) {
    switch (code) {
        case status::Good:
            return "Good";
        case status::BadCertificateInvalid:
            return "BadCertificateInvalid";
        case status::BadCertificateTimeInvalid:
            return "BadCertificateTimeInvalid";
        case status::BadCertificateIssuerTimeInvalid:
            return "BadCertificateIssuerTimeInvalid";
        case status::BadCertificateUriInvalid:
            return "BadCertificateUriInvalid";
        case status::BadCertificateUseNotAllowed:
            return "BadCertificateUseNotAllowed";
        case status::BadCertificateIssuerUseNotAllowed:
            return "BadCertificateIssuerUseNotAllowed";
        case status::BadCertificateUntrusted:
            return "BadCertificateUntrusted";
        case status::BadCertificateRevocationUnknown:
            return "BadCertificateRevocationUnknown";
        case status::BadCertificateIssuerRevocationUnknown:
            return "BadCertificateIssuerRevocationUnknown";
        case status::BadCertificateRevoked:
            return "BadCertificateRevoked";
        case status::BadCertificateIssuerRevoked:
            return "BadCertificateIssuerRevoked";
        case status::BadCertificateChainIncomplete:
            return "BadCertificateChainIncomplete";
        case status::BadCertificatePolicyCheckFailed:
            return "BadCertificatePolicyCheckFailed";
        case status::BadSecurityChecksFailed:
            return "BadSecurityChecksFailed";
        case status::BadUserAccessDenied:
            return "BadUserAccessDenied";
        case status::BadIdentityTokenInvalid:
            return "BadIdentityTokenInvalid";
        case status::BadIdentityTokenRejected:
            return "BadIdentityTokenRejected";
        case status::BadInternalError:
            return "BadInternalError";
        default:
            return "Bad";
    }
}

}  // namespace opcua::security
