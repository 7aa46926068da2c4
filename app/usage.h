// The switches of the "--" form beside the "/" tokens: --help, -h, --version.
// They answer and end the run before anything else starts, touching no file.
#pragma once

#include <string>

enum class InfoRequest { kNone, kHelp, kVersion, kUnknownSwitch };

struct InfoSwitch {
    InfoRequest request = InfoRequest::kNone;
    std::string argument;  // the unknown switch, for its message
};

// The first argument of the "--" form or "-h"; other arguments are the "/"
// tokens' business and never one of these.
InfoSwitch FindInfoSwitch(int argc, const char* const* argv);

// Prints the answer (usage to standard error for an unknown switch) and
// returns the exit code: 0, or 2 for an unknown switch.
[[nodiscard]] int AnswerInfoSwitch(const InfoSwitch& info);

// "1.0.11.0", the product version the crash report carries.
std::string ProductVersion();
