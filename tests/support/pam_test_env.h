// PAM for tests through libpam-wrapper: a program that links this file runs
// itself again with pam_wrapper preloaded, and its PAM services come from a
// private folder, so nothing in the system's PAM setup changes. pam_matrix
// serves "orvet-opcserver" and kPlantService from a password file of test
// users; kUnixService goes through pam_unix; kRhostService is pam_matrix after
// pam_exec, which appends each login's PAM_RHOST to kRhostLog in the folder.
#pragma once

#include <filesystem>
#include <string>

namespace orvet::test {

inline constexpr const char* kPlantService = "plant-opc";
inline constexpr const char* kUnixService = "orvet-unix-test";
inline constexpr const char* kRhostService = "orvet-rhost-test";
inline constexpr const char* kRhostLog = "rhost.log";
// Users of the password file: operator (for orvet-opcserver), fitter (for plant-opc) and remote (for
// kRhostService), all with this password.
inline constexpr const char* kTestUserPassword = "right horse battery";

// The folder with services/ and the password file, made before the first pam_start.
const std::filesystem::path& PamTestFolder();

// A local account (for kUnixService) made with the system's tools and removed
// when this goes; needs root. Its password is in no file, only its hash.
class LocalTestAccount {
public:
    LocalTestAccount(std::string name, const std::string& password);
    ~LocalTestAccount();
    LocalTestAccount(const LocalTestAccount&) = delete;
    LocalTestAccount& operator=(const LocalTestAccount&) = delete;

    bool Made() const { return m_made; }
    const std::string& Name() const { return m_name; }
    // usermod -L: the password no longer opens it.
    bool Lock() const;

private:
    std::string m_name;
    bool m_made = false;
};

}  // namespace orvet::test
