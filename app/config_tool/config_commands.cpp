#include "app/config_tool/config_commands.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "app/headless_frame.h"
#include "app/install_dir.h"
#include "config/config_file.h"
#include "config/database_rules.h"
#include "model/single_vectors.h"
#include "platform/message_box.h"
#include "platform/string_table.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace {

constexpr UINT kIdsPasswordSet = 61213;
constexpr UINT kIdsPasswordNotSet = 61212;

void Say(const std::string& text) {
    std::fprintf(stderr, "orvet-config: %s\n", text.c_str());
}

// The window's error box: caption and text from the string table.
ToolExit ShowError(UINT textId) {
    MessageBoxW(nullptr, LoadResString(textId), LoadResString(kIdsEntryError), MB_ICONERROR);
    return ToolExit::kRefused;
}

std::vector<DBRecord>& Databases() {
    return CSingleVectors::GetInstance()->m_DBs;
}

// A text for a field of 149 characters; the window cuts what is typed beyond,
// a command line is refused instead so that nothing is saved unseen.
bool FitsField(const std::u16string& text, const char* what) {
    if (text.size() <= kMaxEntryText) return true;
    Say(std::string(what) + " is longer than " + std::to_string(kMaxEntryText) + " characters");
    return false;
}

bool ReadPassword(const std::u16string& name, std::u16string* password) {
    std::string line;
    const std::string prompt = "Password for " + Utf16ToUtf8(name) + ": ";
    if (!ReadSecretLine(prompt.c_str(), &line)) {
        Say("no password on standard input");
        return false;
    }
    *password = Utf8ToUtf16(line);
    return FitsField(*password, "the password");
}

// The file's records into the model, texts only: a database that is down
// is still listed, changed or deleted. A missing file is no database (and is
// not created by reading it).
bool LoadRecords(const WCHAR* path) {
    const std::filesystem::path file(Utf16ToUtf8(path));
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) return true;
    if (!ReadConfigRecords(path, Databases())) {
        Say("cannot open " + file.string());
        return false;
    }
    return true;
}

int IndexOf(const std::u16string& name) {
    const int index = CSingleVectors::GetInstance()->FindDBIndex(name.c_str());
    if (index < 0) Say("no database named " + Utf16ToUtf8(name));
    return index;
}

// The file is named once saved: without --file it is the one beside the
// registered server, which the operator may not have had in mind.
ToolExit Save(CHeadlessFrame& frame) {
    if (!frame.SaveConfiguration()) return ToolExit::kRefused;
    Say("saved " + Utf16ToUtf8(frame.m_szConfigPath));
    return ToolExit::kDone;
}

ToolExit List() {
    for (const DBRecord& record : Databases()) {
        const UINT password = record.password[0] != 0 ? kIdsPasswordSet : kIdsPasswordNotSet;
        std::printf("%s\t%s\t%s\n", Utf16ToUtf8(record.name).c_str(), Utf16ToUtf8(record.login).c_str(),
                    Utf16ToUtf8(LoadResString(password)).c_str());
    }
    return ToolExit::kDone;
}

ToolExit Check(CHeadlessFrame& frame) {
    ToolExit result = ToolExit::kDone;
    for (const DBRecord& record : Databases()) {
        DBRecord probe;
        SetName(probe.name, record.name);
        SetName(probe.login, record.login);
        SetName(probe.password, record.password);
        const bool reached = frame.ReadCatalogue(probe) != FALSE;
        const std::string verdict = reached ? "OK, " + std::to_string(probe.points.size()) + " points"
                                            : Utf16ToUtf8(LoadResString(kIdsDataSourceAccessError));
        std::printf("%s\t%s\n", Utf16ToUtf8(record.name).c_str(), verdict.c_str());
        if (!reached) result = ToolExit::kRefused;
    }
    return result;
}

ToolExit Add(CHeadlessFrame& frame, const ConfigToolRequest& request) {
    const std::u16string login = request.login.value_or(u"");
    if (!FitsField(request.name, "the data source name") || !FitsField(login, "the login"))
        return ToolExit::kRefused;
    if (IsDuplicateDatabaseName(request.name.c_str(), u"")) return ShowError(kIdsDuplicateDatabase);
    std::u16string password;
    if (!ReadPassword(request.name, &password)) return ToolExit::kRefused;
    DBRecord record;
    SetName(record.name, request.name.c_str());
    SetName(record.login, login.c_str());
    SetName(record.password, password.c_str());
    Databases().push_back(std::move(record));
    return Save(frame);
}

ToolExit Change(CHeadlessFrame& frame, const ConfigToolRequest& request) {
    const int index = IndexOf(request.name);
    if (index < 0) return ToolExit::kRefused;
    const std::u16string newName = request.newName.value_or(request.name);
    if (!FitsField(newName, "the data source name") || !FitsField(request.login.value_or(u""), "the login"))
        return ToolExit::kRefused;
    if (IsDuplicateDatabaseName(newName.c_str(), request.name.c_str()))
        return ShowError(kIdsDuplicateDatabase);
    std::u16string password;
    if (request.readsPassword && !ReadPassword(newName, &password)) return ToolExit::kRefused;

    DBRecord& record = Databases()[static_cast<std::size_t>(index)];
    SetName(record.name, newName.c_str());
    if (request.login) SetName(record.login, request.login->c_str());
    if (request.readsPassword) SetName(record.password, password.c_str());
    return Save(frame);
}

ToolExit Delete(CHeadlessFrame& frame, const ConfigToolRequest& request) {
    const int index = IndexOf(request.name);
    if (index < 0) return ToolExit::kRefused;
    Databases().erase(Databases().begin() + index);
    return Save(frame);
}

}  // namespace

ToolExit RunConfigCommand(const ConfigToolRequest& request) {
    CHeadlessFrame frame;
    if (request.file.empty()) {
        BuildConfigPath(frame.m_szConfigPath);
    } else if (!CopyText(frame.m_szConfigPath, request.file.c_str())) {
        Say("the file's path is longer than " + std::to_string(MAX_PATH - 1) + " characters");
        return ToolExit::kWrongLine;
    }
    if (!LoadRecords(frame.m_szConfigPath)) return ToolExit::kRefused;
    switch (request.command) {
        case ConfigCommand::kList:
            return List();
        case ConfigCommand::kCheck:
            return Check(frame);
        case ConfigCommand::kAdd:
            return Add(frame, request);
        case ConfigCommand::kChange:
            return Change(frame, request);
        case ConfigCommand::kDelete:
            return Delete(frame, request);
        case ConfigCommand::kHelp:
            break;
    }
    std::fputs(kConfigToolUsage, stdout);
    return ToolExit::kDone;
}
