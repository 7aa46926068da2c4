// The application instance certificate and the PKI folder, and client
// certificate checks against real folders with certificates a CA makes.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "opcua/security/pki_store.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace opcua;
using namespace opcua::security;
using orvet::test::IssueOptions;
using orvet::test::ScopedTempFolder;

// Each store opened in these tests gets this same request, so a folder opened again is judged
// against the same URI as the first time. A certificate written into the folder by a test must
// carry "urn:orvet:opcserver" to be accepted.
CertificateRequest ServerRequest() {
    CertificateRequest request;
    request.applicationUri = "urn:orvet:opcserver";
    request.commonName = "Orvet OPC Server";
    request.organization = "Varn";
    request.dnsNames = {"plant-host"};
    return request;
}

// Decodes the subject alternative name extension and keeps its DNS entries in certificate order,
// passing over other kinds such as the application URI. The decoded list belongs to this function
// and is freed on return, so each name is copied into a string.
std::vector<std::string> DnsNames(const Certificate& cert) {
    std::vector<std::string> out;
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.Get(), NID_subject_alt_name, nullptr, nullptr)));
    // The decoder returns null when the extension is absent; the test of names then ends the loop
    // at once and the result is empty.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS)
            out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
    }
    return out;
}

// Two stores are opened on one root, the first in a scope of its own so that it is gone before the
// second starts. Equal thumbprints then show that the second read the certificate from disk, since
// a newly made one would have another thumbprint.
TEST(ApplicationCertificate, FirstOpenMakesTheLayoutAndAFiveYearSha256CertificateTheNextOneKeepsIt) {
    ScopedTempFolder folder;
    fs::path root = folder.Path() / "pki";
    std::string thumbprint;
    {
        PkiStore store(root);
        std::string error;
        ASSERT_TRUE(store.Open(ServerRequest(), error)) << error;
        for (const char* sub :
             {"own/certs", "own/private", "trusted/certs", "trusted/crl", "issuers/certs", "issuers/crl",
              "rejected/certs", "users/trusted/certs", "users/issuers/crl", "users/rejected/certs"})
            EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
        // Masking with perms::all drops the set-id and sticky bits, leaving an exact comparison:
        // 0600 for the key file and 0700 for its folder. One extra bit for group or others fails
        // the test.
        EXPECT_EQ(fs::status(store.OwnKeyFile()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(root / "own/private").permissions() & fs::perms::all, fs::perms::owner_all);

        const Certificate& own = store.Own();
        EXPECT_EQ(own.ApplicationUri(), "urn:orvet:opcserver");
        EXPECT_EQ(DnsNames(own), std::vector<std::string>{"plant-host"});
        EXPECT_EQ(own.KeyBits(), 2048u);
        EXPECT_FALSE(own.SignedWithSha1());
        EXPECT_TRUE(own.SelfSigned());
        std::uint32_t usage = X509_get_key_usage(own.Get());
        for (std::uint32_t bit : {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                                  KU_DATA_ENCIPHERMENT, KU_KEY_CERT_SIGN})
            EXPECT_TRUE(usage & bit) << bit;
        std::uint32_t extended = X509_get_extended_key_usage(own.Get());
        EXPECT_TRUE((extended & XKU_SSL_SERVER) && (extended & XKU_SSL_CLIENT));
        int days = 0, seconds = 0;
        // ASN1_TIME_diff returns 1 on success and splits the span into whole days and leftover
        // seconds; only the days are compared below.
        ASSERT_EQ(
            ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(own.Get()), X509_get0_notAfter(own.Get())),
            1);
        // 5 * 365 + 2 is 1827, so 1825 to 1829 days pass. The margin takes in the leap days, whose
        // number in five years depends on the start date.
        EXPECT_NEAR(days, 5 * 365 + 2, 2);
        thumbprint = own.ThumbprintHex();
    }
    PkiStore again(root);
    std::string error;
    ASSERT_TRUE(again.Open(ServerRequest(), error)) << error;
    EXPECT_EQ(again.Own().ThumbprintHex(), thumbprint);
}

TEST(ApplicationCertificate, AConfiguredUriCannotAddNamesOfItsOwn) {
    CertificateRequest request = ServerRequest();
    // In OpenSSL's text form for alternative names a comma starts a new entry, so this value
    // pasted into such a text would read as a URI, a DNS name and a second URI. The checks below
    // want the whole string back as one URI, and "plant-host" as the sole DNS name.
    request.applicationUri = "urn:a,DNS:evil.example,URI:urn:b";
    auto made = CreateSelfSigned(request);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->certificate.ApplicationUri(), request.applicationUri);
    EXPECT_EQ(DnsNames(made->certificate), std::vector<std::string>{"plant-host"});
}

// The first store generates the files and afterwards serves to give their paths. Each later step
// opens a new store on the same root, so the files are read afresh after every change.
TEST(ApplicationCertificate, OperatorFilesAreUsedWhenWholeAndRefusedWhenTheyDoNotFit) {
    ScopedTempFolder folder;
    fs::path root = folder.Path();
    PkiStore first(root);
    std::string error;
    ASSERT_TRUE(first.Open(ServerRequest(), error)) << error;

    // A plant CA's certificate and key replace the generated ones.
    auto ca = orvet::test::Issue({.commonName = "Plant CA", .ca = true});
    // The URI must equal the one in ServerRequest(), or the store would refuse this pair as it
    // does the "urn:someone:else" certificate below.
    auto plant = orvet::test::Issue(
        {.commonName = "orvet on plant-host", .applicationUri = "urn:orvet:opcserver"}, &ca);
    ASSERT_TRUE(SaveDer(plant.certificate, first.OwnCertificateFile()));
    ASSERT_TRUE(SavePrivateKey(plant.privateKey.get(), first.OwnKeyFile()));
    {
        PkiStore store(root);
        ASSERT_TRUE(store.Open(ServerRequest(), error)) << error;
        EXPECT_EQ(store.Own().ThumbprintHex(), plant.certificate.ThumbprintHex());
    }

    struct Case {
        const char* name;
        // The functions return void because ASSERT_TRUE needs that. A failed assertion inside one
        // leaves only that function, and the loop still goes on to open the store.
        std::function<void()> spoil;
        const char* errorPart;
    };
    auto other = orvet::test::Issue({.applicationUri = "urn:someone:else"});
    // The cases run in order on the files the one before left behind. The first puts a foreign key
    // beside the plant certificate; the second adds that key's own certificate, so the pair fits
    // and the URI alone is wrong; the third removes the key and leaves the certificate.
    Case cases[] = {
        {"key of another certificate",
         [&] { ASSERT_TRUE(SavePrivateKey(other.privateKey.get(), first.OwnKeyFile())); },
         "is not the key of"},
        {"certificate for another uri",
         [&] {
             ASSERT_TRUE(SaveDer(other.certificate, first.OwnCertificateFile()));
             ASSERT_TRUE(SavePrivateKey(other.privateKey.get(), first.OwnKeyFile()));
         },
         "urn:someone:else"},
        {"key missing", [&] { fs::remove(first.OwnKeyFile()); }, "is missing"},
    };
    for (const Case& c : cases) {
        c.spoil();
        PkiStore store(root);
        // Cleared so that text from the case before cannot satisfy the search for errorPart.
        error.clear();
        EXPECT_FALSE(store.Open(ServerRequest(), error)) << c.name;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(fs::exists(first.OwnCertificateFile())) << c.name;  // nothing overwritten
    }
}

// Gives each test a new trust list on its own temporary folder. Tests place certificates with
// Trust and Issuer, then judge a leaf with Check. The constructor uses EXPECT_TRUE because the
// ASSERT macros return from the function, which a constructor does not allow.
class ClientCertificateChecks : public ::testing::Test {
protected:
    ClientCertificateChecks() : list(folder.Path()) {
        std::string error;
        EXPECT_TRUE(list.CreateFolders(error)) << error;
    }
    void Trust(const Certificate& cert, const char* name) {
        ASSERT_TRUE(SaveDer(cert, list.TrustedCerts() / name));
    }
    void Issuer(const Certificate& cert, const char* name) {
        ASSERT_TRUE(SaveDer(cert, list.IssuerCerts() / name));
    }
    // Applies the default rules, which include the leaf's permitted use. A test that needs other
    // rules calls Validate itself.
    Verdict Check(const Certificate& cert) { return list.Validate(cert, {}, CertificateRules{}); }

    // Must stay declared before list: members are built in declaration order, and list takes its
    // path from this folder.
    ScopedTempFolder folder;
    TrustList list;
};

TEST_F(ClientCertificateChecks, UntrustedCertificateIsKeptInRejectedAndTrustedOnceItsFileIsMoved) {
    auto client = orvet::test::Issue({});
    Verdict verdict = Check(client.certificate);
    EXPECT_EQ(verdict.code, status::BadCertificateUntrusted) << verdict.reason;
    list.Reject(client.certificate);
    list.Reject(client.certificate);  // a second refusal keeps one copy
    std::vector<fs::path> rejected(fs::directory_iterator(list.RejectedCerts()), fs::directory_iterator());
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].filename().string().find(client.certificate.ThumbprintHex()), std::string::npos);

    // Moving the file is the whole act of trusting. The same list object is asked again without
    // being reopened, so Validate has to notice the change on disk.
    fs::rename(rejected[0], list.TrustedCerts() / rejected[0].filename());
    EXPECT_TRUE(Check(client.certificate).Ok()) << Check(client.certificate).reason;
}

TEST_F(ClientCertificateChecks, RejectedFileNamesCannotLeaveTheFolder) {
    // Used as a path, this name would climb two levels out of the rejected folder and into
    // own/private. Finding one entry in the rejected folder shows that the file stayed there.
    auto client = orvet::test::Issue({.commonName = "../../own/private/x"});
    list.Reject(client.certificate);
    std::vector<fs::path> rejected(fs::directory_iterator(list.RejectedCerts()), fs::directory_iterator());
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].filename().string().find('/'), std::string::npos);
    // rfind with position 0 matches only at the start, so this asks that the file name begin with
    // an underscore instead of the dots of the common name.
    EXPECT_EQ(rejected[0].filename().string().rfind("_", 0), 0u);
}

// Apart from the two leaves of other CAs, every leaf comes from the trusted CA and differs from
// "good" in one respect, so each expected code has one cause.
TEST_F(ClientCertificateChecks, ChainDatesRevocationKeySizeAndSignatureAlgorithm) {
    auto ca = orvet::test::Issue({.commonName = "Plant CA", .ca = true});
    auto otherCa = orvet::test::Issue({.commonName = "Other CA", .ca = true});
    auto good = orvet::test::Issue({.commonName = "good"}, &ca);
    auto revoked = orvet::test::Issue({.commonName = "revoked"}, &ca);
    auto fromOther = orvet::test::Issue({.commonName = "from other"}, &otherCa);
    // The times are offsets from now: this one ran out an hour ago, and the next becomes valid in
    // a day.
    auto expired =
        orvet::test::Issue({.notBefore = std::chrono::hours(-48), .notAfter = std::chrono::hours(-1)}, &ca);
    auto early =
        orvet::test::Issue({.notBefore = std::chrono::hours(24), .notAfter = std::chrono::hours(48)}, &ca);
    auto small = orvet::test::Issue({.keyBits = 1024}, &ca);
    auto sha1 = orvet::test::Issue({.sha1 = true}, &ca);
    auto orphanCa = orvet::test::Issue({.commonName = "Nobody's CA", .ca = true});
    auto orphan = orvet::test::Issue({.commonName = "orphan"}, &orphanCa);

    Trust(ca.certificate, "ca.der");
    Issuer(otherCa.certificate, "other-ca.der");  // known, not trusted
    // Needed for the good case too: without this list its revocation state is unknown, as the last
    // check of this test shows.
    orvet::test::WriteCrl(ca, {&revoked.certificate}, folder.Path() / "trusted/crl/ca.crl");
    // An empty list, so that missing revocation data cannot be why the other CA's leaf is refused.
    orvet::test::WriteCrl(otherCa, {}, folder.Path() / "issuers/crl/other.crl");

    struct Case {
        const char* name;
        // A reference, so the certificates issued above must outlive the table.
        const Certificate& cert;
        StatusCode expected;
    } cases[] = {
        {"issued by a trusted CA", good.certificate, status::Good},
        {"revoked", revoked.certificate, status::BadCertificateRevoked},
        {"issued by a known but untrusted CA", fromOther.certificate, status::BadCertificateUntrusted},
        {"issuer unknown", orphan.certificate, status::BadCertificateChainIncomplete},
        {"expired", expired.certificate, status::BadCertificateTimeInvalid},
        {"not yet valid", early.certificate, status::BadCertificateTimeInvalid},
        {"1024-bit key", small.certificate, status::BadCertificatePolicyCheckFailed},
        {"signed with SHA-1", sha1.certificate, status::BadCertificatePolicyCheckFailed},
    };
    for (const Case& c : cases) {
        Verdict verdict = Check(c.cert);
        EXPECT_EQ(verdict.code, c.expected)
            << c.name << ": " << StatusName(verdict.code) << " " << verdict.reason;
    }

    // Without the CA's CRL nobody can say whether its certificates were revoked.
    fs::remove(folder.Path() / "trusted/crl/ca.crl");
    // The same certificate passed in the table a moment ago; the removed file alone changes the
    // answer.
    EXPECT_EQ(Check(good.certificate).code, status::BadCertificateRevocationUnknown);
}

TEST_F(ClientCertificateChecks, AnApplicationCertificateMustBeMadeForAClientAndBeNoCa) {
    auto ca = orvet::test::Issue({.commonName = "Plant CA", .ca = true});
    Trust(ca.certificate, "ca.der");
    orvet::test::WriteCrl(ca, {}, folder.Path() / "trusted/crl/ca.crl");
    // The key usage rows together ask for digitalSignature plus at least one encipherment bit:
    // signature with dataEncipherment passes, both encipherments without signature fail, and so
    // does signature with nonRepudiation alone.
    struct Case {
        const char* name;
        orvet::test::IssueOptions options;
        StatusCode expected;
    } cases[] = {
        {"the usual extensions", {}, status::Good},
        {"no key usage (nothing restricted)", {.keyUsage = ""}, status::Good},
        {"no extended key usage (nothing restricted)", {.extendedKeyUsage = ""}, status::Good},
        {"dataEncipherment without keyEncipherment",
         {.keyUsage = "critical,digitalSignature,dataEncipherment"},
         status::Good},
        {"key usage without digitalSignature",
         {.keyUsage = "critical,keyEncipherment,dataEncipherment"},
         status::BadCertificateUseNotAllowed},
        {"key usage for signing alone",
         {.keyUsage = "critical,digitalSignature,nonRepudiation"},
         status::BadCertificateUseNotAllowed},
        {"extended key usage for servers alone",
         {.extendedKeyUsage = "serverAuth"},
         status::BadCertificateUseNotAllowed},
        {"a CA as the leaf", {.basicConstraints = "critical,CA:TRUE"}, status::BadCertificateUseNotAllowed},
    };
    for (Case& c : cases) {
        // Signed by the trusted CA, whose revocation list is in place, so the chain holds and the
        // leaf's own extensions decide the verdict.
        auto leaf = orvet::test::Issue(c.options, &ca);
        Verdict verdict = Check(leaf.certificate);
        EXPECT_EQ(verdict.code, c.expected)
            << c.name << ": " << StatusName(verdict.code) << " " << verdict.reason;
        // X509 user certificates are held to their chain alone.
        CertificateRules users;
        users.use = LeafUse::ChainOnly;
        // Every leaf passes here, even those refused above, which ties those refusals to the use
        // rules and not to the chain.
        EXPECT_TRUE(list.Validate(leaf.certificate, {}, users).Ok()) << c.name;
    }
}

TEST_F(ClientCertificateChecks, ACertificateChainLoopEndsInARefusal) {
    // Two CAs that name each other as issuer, with the same subjects and keys.
    auto a = orvet::test::Issue({.commonName = "Loop A", .ca = true});
    auto b = orvet::test::Issue({.commonName = "Loop B", .ca = true}, &a);
    KeyedCertificate aByB = orvet::test::Issue({.commonName = "Loop A", .ca = true}, &b);
    auto leaf = orvet::test::Issue({.commonName = "looped"}, &aByB);
    Issuer(b.certificate, "b.der");
    Issuer(aByB.certificate, "a.der");
    Verdict verdict = Check(leaf.certificate);
    // Any refusal will do except an internal error; the exact code is left open. A search without
    // an end would show as a test that never finishes.
    EXPECT_FALSE(verdict.Ok());
    EXPECT_NE(verdict.code, status::BadInternalError);
}

}  // namespace
