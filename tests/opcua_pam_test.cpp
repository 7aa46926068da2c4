// The PAM authenticator through libpam-wrapper: a private service folder, so
// nothing in the system's PAM setup changes. pam_matrix stands for the plant's
// user directory; one case goes through pam_unix with a local account made for
// it and removed after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "opcua/security/pam_authenticator.h"
#include "tests/support/pam_test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace opcua;
using namespace opcua::security;

Secret Password(const std::string& text) {
    return Secret(Bytes(text.begin(), text.end()));
}

using orvet::test::kPlantService;
using orvet::test::kUnixService;

const fs::path& SuiteFolder() {
    return orvet::test::PamTestFolder();
}

class PamCheck : public ::testing::Test {
protected:
    PamCheck() { SuiteFolder(); }
    const fs::path& folder = SuiteFolder();
};

TEST_F(PamCheck, RightPasswordPassesWrongOnesAndUnknownUsersAreDeniedAfterADelay) {
    PamAuthenticator pam(PamSettings{.failureDelay = std::chrono::milliseconds(200)});
    EXPECT_EQ(pam.Check("operator", Password("right horse battery"), "10.0.0.7"), status::Good);

    struct Case {
        const char* user;
        std::string password;  // may hold a NUL
    } cases[] = {
        {"operator", "wrong"},
        {"operator", ""},
        {"nobody-here", "right horse battery"},
        {"viewer", "other secret"},  // known, but not for this service
        {"operator", std::string("right horse battery\0x", 21)},
    };
    for (const Case& c : cases) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(pam.Check(c.user, Password(c.password), "10.0.0.7"), status::BadUserAccessDenied) << c.user;
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200)) << c.user;
    }
}

TEST_F(PamCheck, TheServiceNameIsASetting) {
    EXPECT_EQ(PamAuthenticator(PamSettings{.service = kPlantService, .failureDelay = {}})
                  .Check("fitter", Password("right horse battery"), ""),
              status::Good);
    // A service with no file: PAM denies.
    EXPECT_EQ(PamAuthenticator(PamSettings{.service = "not-set-up", .failureDelay = {}})
                  .Check("operator", Password("right horse battery"), ""),
              status::BadUserAccessDenied);
}

TEST_F(PamCheck, ALocalAccountIsCheckedThroughPamUnix) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a local account";
    orvet::test::LocalTestAccount account("orvetpam" + std::to_string(getpid()), "Local-Pass-42");
    ASSERT_TRUE(account.Made());
    const std::string& user = account.Name();

    PamAuthenticator pam(PamSettings{.service = kUnixService, .failureDelay = {}});
    EXPECT_EQ(pam.Check(user, Password("Local-Pass-42"), ""), status::Good);
    EXPECT_EQ(pam.Check(user, Password("local-pass-42"), ""), status::BadUserAccessDenied);

    ASSERT_TRUE(account.Lock());
    EXPECT_EQ(pam.Check(user, Password("Local-Pass-42"), ""), status::BadUserAccessDenied);
}

}  // namespace
