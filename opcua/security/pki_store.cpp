/*
 * Prepares the PKI folder at start and holds the server's certificate and key afterwards. Open
 * creates the folders, then either generates and saves a new pair or loads the existing one and
 * checks it against the request. It must succeed before Own or OwnKey is used, since Own
 * dereferences an optional that is empty until then.
 */
#include "opcua/security/pki_store.h"

namespace opcua::security {

namespace fs = std::filesystem;

// The trust lists are built from m_root, not from the moved-from parameter; this relies on m_root
// being declared first.
PkiStore::PkiStore(fs::path root)
    : m_root(std::move(root)), m_applications(m_root), m_users(m_root / "users") {}

fs::path PkiStore::OwnCertificateFile() const {
    return m_root / "own" / "certs" / "orvet-opcserver.der";
}

fs::path PkiStore::OwnKeyFile() const {
    return m_root / "own" / "private" / "orvet-opcserver.pem";
}

bool PkiStore::Open(const CertificateRequest& request, std::string& error) {
    if (!m_applications.CreateFolders(error) || !m_users.CreateFolders(error)) return false;
    std::error_code ec;
    fs::create_directories(OwnCertificateFile().parent_path(), ec);
    if (!ec) fs::create_directories(OwnKeyFile().parent_path(), ec);
    // Narrows the folder to its owner on every start, before any key is written into it.
    if (!ec) fs::permissions(OwnKeyFile().parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        error = "cannot create " + (m_root / "own").string() + ": " + ec.message();
        return false;
    }
    bool haveCert = fs::exists(OwnCertificateFile(), ec);
    bool haveKey = fs::exists(OwnKeyFile(), ec);
    if (!haveCert && !haveKey) {
        auto made = CreateSelfSigned(request);
        if (!made) {
            error = "cannot create the application instance certificate";
            return false;
        }
        // Key first, certificate second; the members are set only once both are on disk.
        if (!SavePrivateKey(made->privateKey.get(), OwnKeyFile()) ||
            !SaveDer(made->certificate, OwnCertificateFile())) {
            error = "cannot write the application instance certificate to " + (m_root / "own").string();
            return false;
        }
        m_own.emplace(std::move(made->certificate));
        m_key = std::move(made->privateKey);
        return true;
    }
    if (haveCert != haveKey) {
        error = (haveCert ? OwnKeyFile() : OwnCertificateFile()).string() + " is missing";
        return false;
    }
    m_own = Certificate::Load(OwnCertificateFile());
    m_key = LoadPrivateKey(OwnKeyFile());
    if (!m_own || !m_key) {
        error = (!m_own ? OwnCertificateFile() : OwnKeyFile()).string() + " cannot be read";
        return false;
    }
    if (!KeyMatches(*m_own, m_key.get())) {
        error = OwnKeyFile().string() + " is not the key of " + OwnCertificateFile().string();
        return false;
    }
    auto uri = m_own->ApplicationUri();
    // An absent URI compares unequal to any string, so a certificate without one is refused too
    // and shows as empty quotes in the message.
    if (uri != request.applicationUri) {
        error = OwnCertificateFile().string() + " is for ApplicationUri \"" + uri.value_or("") +
                "\", the server's is \"" + request.applicationUri + "\"";
        return false;
    }
    // With 2048 requested, a 1024-bit key is refused and a 4096-bit one passes. The members stay
    // set after a refusal here, so callers must go by the return value.
    if (m_own->KeyBits() < request.keyBits) {
        error = OwnCertificateFile().string() + " has a " + std::to_string(m_own->KeyBits()) +
                "-bit key, fewer than the " + std::to_string(request.keyBits) + " configured";
        return false;
    }
    return true;
}

}  // namespace opcua::security
