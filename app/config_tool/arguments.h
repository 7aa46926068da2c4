// The command line of orvet-config. Passwords never come from it: a command
// that needs one reads it from standard input or a prompt without echo.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class ConfigCommand { kList, kCheck, kAdd, kChange, kDelete, kHelp };

struct ConfigToolRequest {
    ConfigCommand command = ConfigCommand::kHelp;
    std::u16string file;  // empty: Orvet.cfg beside the registered executable
    std::u16string name;  // the database the command is about
    std::optional<std::u16string> newName;
    std::optional<std::u16string> login;
    bool readsPassword = false;  // add always; change with --password
};

// The request, or nullopt with *error saying what is wrong with the line.
std::optional<ConfigToolRequest> ParseConfigToolArguments(const std::vector<std::string>& arguments,
                                                          std::string* error);

extern const char kConfigToolUsage[];
