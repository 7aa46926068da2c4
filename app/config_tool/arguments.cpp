#include "app/config_tool/arguments.h"

#include <map>

#include "platform/text.h"

const char kConfigToolUsage[] =
    "Usage: orvet-config [--file PATH] list\n"
    "       orvet-config [--file PATH] check\n"
    "       orvet-config [--file PATH] add NAME [--login LOGIN]\n"
    "       orvet-config [--file PATH] change NAME [--name NEW] [--login LOGIN] [--password]\n"
    "       orvet-config [--file PATH] delete NAME\n"
    "\n"
    "Edits Orvet.cfg, the databases of orvet-opcserver, with the rules of its\n"
    "configuration window: names, logins and passwords of at most 149 characters,\n"
    "no two databases of one name, and every database reachable before the file\n"
    "is saved (atomically, mode 0600). NAME is an ODBC data source.\n"
    "\n"
    "  list     the databases: name, login, whether a password is set\n"
    "  check    opens every database and reads its catalogue\n"
    "  add      a new database; its password is read\n"
    "  change   another data source name, login, or (--password) a new password\n"
    "  delete   takes the database out\n"
    "\n"
    "A password is read from standard input (one line) or, on a terminal, from a\n"
    "prompt that does not echo; never from the command line.\n"
    "--file names the file; by default it is Orvet.cfg in the folder of the\n"
    "registered orvet-opcserver (ORVET_REGISTRY_FILE names the registry store).\n"
    "Exit status: 0 done, 1 refused or failed, 2 a wrong command line.\n";

namespace {

const std::map<std::string, ConfigCommand> kCommands = {
    {"list", ConfigCommand::kList},     {"check", ConfigCommand::kCheck},   {"add", ConfigCommand::kAdd},
    {"change", ConfigCommand::kChange}, {"delete", ConfigCommand::kDelete}, {"--help", ConfigCommand::kHelp},
    {"-h", ConfigCommand::kHelp},
};

bool NeedsName(ConfigCommand command) {
    return command == ConfigCommand::kAdd || command == ConfigCommand::kChange ||
           command == ConfigCommand::kDelete;
}

// The options each command takes after its name.
bool Allows(ConfigCommand command, const std::string& option) {
    if (option == "--login") return command == ConfigCommand::kAdd || command == ConfigCommand::kChange;
    if (option == "--name" || option == "--password") return command == ConfigCommand::kChange;
    return false;
}

}  // namespace

std::optional<ConfigToolRequest> ParseConfigToolArguments(const std::vector<std::string>& arguments,
                                                          std::string* error) {
    ConfigToolRequest request;
    std::size_t i = 0;
    auto fail = [&](std::string reason) -> std::optional<ConfigToolRequest> {
        *error = std::move(reason);
        return std::nullopt;
    };
    // A value given with "=" is refused for --password before anything else,
    // so that no spelling of the line takes a password from it.
    for (const std::string& argument : arguments)
        if (argument.rfind("--password=", 0) == 0)
            return fail("a password is never taken from the command line; use --password and type it");

    if (i + 1 < arguments.size() && arguments[i] == "--file") {
        request.file = Utf8ToUtf16(arguments[i + 1]);
        i += 2;
    }
    if (i >= arguments.size()) return fail("no command");
    const auto command = kCommands.find(arguments[i]);
    if (command == kCommands.end()) return fail("unknown command " + arguments[i]);
    request.command = command->second;
    ++i;
    if (request.command == ConfigCommand::kHelp) return request;
    if (NeedsName(request.command)) {
        if (i >= arguments.size() || arguments[i].rfind("--", 0) == 0) return fail("no database name");
        request.name = Utf8ToUtf16(arguments[i++]);
    }
    request.readsPassword = request.command == ConfigCommand::kAdd;
    while (i < arguments.size()) {
        const std::string& option = arguments[i++];
        if (!Allows(request.command, option)) return fail("unexpected " + option);
        if (option == "--password") {
            request.readsPassword = true;
            continue;
        }
        if (i >= arguments.size()) return fail(option + " needs a value");
        std::u16string value = Utf8ToUtf16(arguments[i++]);
        if (option == "--login") request.login = std::move(value);
        if (option == "--name") request.newName = std::move(value);
    }
    return request;
}
