/*
 * Runs the test program under pam_wrapper and supplies the PAM services and accounts its tests log
 * in with. A static object starts the program over with the library preloaded, before main.
 * PamTestFolder then writes the service files and the password file once and points the wrapper at
 * them, so a test must call it before its first PAM login. LocalTestAccount covers the pam_unix
 * case with a real system account, made by the account tools, which run without the wrapper.
 */
#include "tests/support/pam_test_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "opcua/security/pam_authenticator.h"
#include "tests/support/child_process.h"
#include "tests/support/test_pki.h"

namespace orvet::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWrapperModules = "/usr/lib/x86_64-linux-gnu/pam_wrapper";

// pam_wrapper must be loaded before the program starts: without it the
// program runs itself again with it preloaded.
struct PreloadPamWrapper {
    PreloadPamWrapper() {
        if (std::getenv("PAM_WRAPPER")) return;
        // The second run inherits this variable and returns at the check above; without it the
        // program would start itself over without end.
        setenv("PAM_WRAPPER", "1", 1);
        setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);  // sanitizers need their own symbols
        std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        // Keeps options already set: detect_leaks=0 becomes
        // detect_leaks=0:verify_asan_link_order=0. The link order check would stop the second run,
        // because the preloaded wrapper comes ahead of the sanitizer's library.
        setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
               1);
        setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
        std::ifstream cmdline("/proc/self/cmdline");
        std::vector<std::string> args;
        for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must be complete before the first
        // one is taken.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
    }
} preload;

// The account tools use PAM themselves, through the system's setup.
int RunAccountTool(const std::vector<std::string>& argv, const std::string& input = {}) {
    ChildOptions options;
    if (!input.empty()) options.standardInput = input;
    ChildProcess child(argv, {{"LD_PRELOAD", ""}, {"PAM_WRAPPER", "0"}}, {}, options);
    ExitStatus status;
    // A timeout and a death by signal both become -1, which the retry loop treats like a failing
    // exit code.
    if (!child.WaitFor(std::chrono::seconds(60), &status) || !status.exited) return -1;
    return status.exitCode;
}

// Another test's account tool may hold the lock on /etc/passwd for a moment.
int RunAccountToolRetrying(const std::vector<std::string>& argv, const std::string& input = {}) {
    int code = -1;
    for (int attempt = 0; attempt < 5 && code != 0; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        code = RunAccountTool(argv, input);
    }
    return code;
}

}  // namespace

LocalTestAccount::LocalTestAccount(std::string name, const std::string& password) : m_name(std::move(name)) {
    if (geteuid() != 0) return;
    if (RunAccountToolRetrying({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", m_name}) != 0)
        return;
    // chpasswd reads name:password from its standard input, which keeps the password out of the
    // process list.
    m_made = RunAccountToolRetrying({"/usr/sbin/chpasswd"}, m_name + ":" + password + "\n") == 0;
    // The destructor acts only when m_made is set, so an account left without its password is
    // removed here.
    if (!m_made) RunAccountToolRetrying({"/usr/sbin/userdel", m_name});
}

LocalTestAccount::~LocalTestAccount() {
    if (m_made) RunAccountToolRetrying({"/usr/sbin/userdel", m_name});
}

bool LocalTestAccount::Lock() const {
    return RunAccountToolRetrying({"/usr/sbin/usermod", "-L", m_name}) == 0;
}

// pam_wrapper copies the service folder at the first pam_start: every service
// file is written before that. pam_matrix reads its password file at each check.
const fs::path& PamTestFolder() {
    static ScopedTempFolder folder{"orvet-pam"};
    static bool ready = [] {
        fs::path services = folder.Path() / "services";
        fs::create_directory(services);
        std::string module =
            std::string(kWrapperModules) + "/pam_matrix.so passdb=" + (folder.Path() / "passdb").string();
        for (const char* name : {opcua::security::kPamServiceName, kPlantService})
            std::ofstream(services / name)
                << "auth required " << module << "\naccount required " << module << "\n";
        std::ofstream(services / kUnixService) << "auth required pam_unix.so\naccount required pam_unix.so\n";
        std::ofstream(services / kRhostService)
            << "auth optional pam_exec.so quiet log=" << (folder.Path() / kRhostLog).string()
            << " /usr/bin/printenv PAM_RHOST\nauth required " << module << "\naccount required " << module
            << "\n";
        // Lines are user:password:service. viewer belongs to a service that has no file here, so
        // the file knows the name but it fits none of the services above.
        std::ofstream(folder.Path() / "passdb")
            << "operator:" << kTestUserPassword << ":" << opcua::security::kPamServiceName << "\n"
            << "fitter:" << kTestUserPassword << ":" << kPlantService << "\n"
            << "remote:" << kTestUserPassword << ":" << kRhostService << "\n"
            << "viewer:other secret:some-other-service\n";
        return setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1) == 0;
    }();
    (void)ready;
    return folder.Path();
}

}  // namespace orvet::test
