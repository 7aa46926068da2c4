// orvet-config: edits Orvet.cfg without a display (see arguments.cpp).
#include <cstdio>
#include <string>
#include <vector>

#include "app/config_tool/arguments.h"
#include "app/config_tool/config_commands.h"
#include "platform/codepage.h"

int main(int argc, char** argv) {
    // Database texts are read in the code set of the locale, as the server does.
    UseEnvironmentLocale();
    std::string error;
    const auto request = ParseConfigToolArguments(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!request) {
        std::fprintf(stderr, "orvet-config: %s (see orvet-config --help)\n", error.c_str());
        return static_cast<int>(ToolExit::kWrongLine);
    }
    return static_cast<int>(RunConfigCommand(*request));
}
