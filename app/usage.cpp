#include "app/usage.h"

#include <cstdio>
#include <cstring>

#include "app/build_info.h"

namespace {

constexpr char kUsage[] =
    "Usage: orvet-opcserver [/RegServer | /UnregServer | /Cfg]\n"
    "       orvet-opcserver --help | -h | --version\n"
    "\n"
    "Ways to run (tokens between \"/\", compared whole and without regard to case):\n"
    "  /RegServer     register the DA and HDA server classes with this path and end\n"
    "  /UnregServer   remove what registration wrote and end\n"
    "  (none)         main mode: serve OPC clients without a window; the process\n"
    "                 ends at the first 5-second check that finds no client\n"
    "  /Cfg           configuration mode: the window that edits the databases\n"
    "                 (needs a display); only one runs at a time\n"
    "\n"
    "Settings:\n"
    "  Orvet.cfg             the databases, in the folder of the registered\n"
    "                        executable (the current folder when unregistered);\n"
    "                        edited by the window or by orvet-config\n"
    "  ORVET_REGISTRY_FILE   the registry store (default\n"
    "                        $XDG_CONFIG_HOME/orvet/registry.txt)\n"
    "  Orvet.OpcUa           registry key of the OPC UA endpoint: Endpoint\n"
    "                        (opc.tcp://host:port, several separated by commas;\n"
    "                        default opc.tcp://127.0.0.1:4840), SecurityPolicies,\n"
    "                        UserTokens, PkiFolder, PamService, MinimumKeyLength\n"
    "  LISTEN_FDS, LISTEN_PID  listening sockets handed over by systemd\n"
    "                        take the place of those addresses\n"
    "  LANG, LC_ALL          the code set of database texts\n"
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM  the display of /Cfg\n";

bool IsSwitchForm(const char* argument) {
    return std::strncmp(argument, "--", 2) == 0 || std::strcmp(argument, "-h") == 0;
}

}  // namespace

std::string ProductVersion() {
    return std::to_string(ORVET_VERSION_MAJOR) + "." + std::to_string(ORVET_VERSION_MINOR) + "." +
           std::to_string(ORVET_VERSION_PATCH) + "." + std::to_string(ORVET_VERSION_TWEAK);
}

InfoSwitch FindInfoSwitch(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!IsSwitchForm(argument)) continue;
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
            return {InfoRequest::kHelp, argument};
        if (std::strcmp(argument, "--version") == 0) return {InfoRequest::kVersion, argument};
        return {InfoRequest::kUnknownSwitch, argument};
    }
    return {};
}

int AnswerInfoSwitch(const InfoSwitch& info) {
    switch (info.request) {
        case InfoRequest::kNone:
            return 0;
        case InfoRequest::kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case InfoRequest::kVersion:
            std::printf("orvet-opcserver %s (commit %s)\n", ProductVersion().c_str(), BuildCommit());
            return 0;
        case InfoRequest::kUnknownSwitch:
            std::fprintf(stderr, "orvet-opcserver: unknown switch %s\n\n%s", info.argument.c_str(), kUsage);
            return 2;
    }
    return 2;
}
