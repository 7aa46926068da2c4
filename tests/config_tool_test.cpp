// orvet-config as a process: each command with good and bad input over real
// SQLite data sources, the file it leaves, a save that cannot be written, and
// a password typed on a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "config/config_file.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/odbc_env.h"
#include "tests/support/pseudo_terminal.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvet::test::ChildOptions;
using orvet::test::ChildProcess;
using orvet::test::ExitStatus;
using orvet::test::OdbcTestEnvironment;
using orvet::test::PseudoTerminal;
using orvet::test::SqliteDataSource;

namespace {

using Entry = std::array<std::string, 3>;  // name, login, password
using Entries = std::vector<Entry>;

// Returns the raw bytes, so a comparison also notices a rewrite that still parses to the same
// records. A file that cannot be opened gives an empty string, not a failure.
std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the starting file through WriteConfigFile. The ASSERT leaves only this helper: after a
// failed write the calling test is marked failed but runs on.
void WriteEntries(const fs::path& path, const Entries& entries) {
    std::vector<DBRecord> records(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SetName(records[i].name, Utf8ToUtf16(entries[i][0]).c_str());
        SetName(records[i].login, Utf8ToUtf16(entries[i][1]).c_str());
        SetName(records[i].password, Utf8ToUtf16(entries[i][2]).c_str());
    }
    ASSERT_TRUE(WriteConfigFile(Utf8ToUtf16(path.string()).c_str(), records));
}

// Parses the file back into the form WriteEntries takes, so expectations can be written as plain
// UTF-8 triples in file order. EXPECT is used because ASSERT needs a function that returns void.
Entries ReadEntries(const fs::path& path) {
    std::vector<DBRecord> records;
    EXPECT_TRUE(ReadConfigRecords(Utf8ToUtf16(path.string()).c_str(), records));
    Entries entries;
    for (const DBRecord& r : records)
        entries.push_back({Utf16ToUtf8(r.name), Utf16ToUtf8(r.login), Utf16ToUtf8(r.password)});
    return entries;
}

struct ToolRun {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs the tool to its end with input as its standard input. args must hold at least the command,
// since args.at(0) labels a timeout. prefix is a launcher command that starts the tool in its
// turn.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& prefix = {}) {
    // The launcher has to come first, then the tool, then its arguments: with setpriv in prefix
    // the process started is setpriv, which then executes the tool.
    std::vector<std::string> argv = prefix;
    argv.push_back(ORVET_CONFIG_TOOL_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.standardInput = input;
    options.captureStdout = true;
    ChildProcess child(argv, {}, {}, options);
    ToolRun run;
    EXPECT_TRUE(child.WaitFor(60s, &run.status)) << args.at(0);
    run.out = child.StdoutText();
    run.err = child.StderrText();
    return run;
}

class ConfigToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests count the entries of this folder to find leftovers, so nothing but the
        // configuration file may be put into it beforehand.
        m_folder = OdbcTestEnvironment::Instance().NewFolder("config-tool");
        // Only the path is set here. The file does not exist until a test writes it, which the
        // listing of a missing file depends on.
        m_file = m_folder / "Orvet.cfg";
    }

    // Puts the file option before the command: {"list"} becomes {"--file", path, "list"}. The
    // vector is taken by value, so the caller's arguments stay as they were.
    std::vector<std::string> On(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--file", m_file.string()});
        return args;
    }

    SqliteDataSource m_a;
    SqliteDataSource m_c;
    SqliteDataSource m_b;
    fs::path m_folder;
    fs::path m_file;
};

// Runs a table of command lines, each from a freshly written base file, and checks the exit code,
// a piece of the output, the file's content, its permissions and the folder. Because the file is
// rewritten for every case, the cases do not depend on their order.
TEST_F(ConfigToolTest, EachCommandWithGoodAndBadInput) {
    const std::string a = m_a.Dsn(), b = m_b.Dsn(), c = m_c.Dsn();
    // Lengths on both sides of the limit: 149 characters must be accepted and 150 refused.
    const std::string name150(150, 'N');
    const std::string login149(149, 'l');
    const std::string login150(150, 'l');
    // One entry has a password and the other has none, so that list has to show both wordings. The
    // third source is in no entry and is therefore free for add and for renaming.
    const Entries base = {{a, "la", "pa"}, {c, "lc", ""}};
    constexpr const char* kDuplicate = "Ошибка: База данных с таким именем уже существует";
    constexpr const char* kUnreachable = "Ошибка: Ошибка доступа к источнику данных!";
    struct Case {
        std::vector<std::string> args;
        std::string input;  // standard input: the password line
        int exitCode;
        std::string said;              // part of standard output or error
        // A value is compared with the parsed records, because a successful command rewrites the
        // file. Refused and read-only commands use nullopt and must not touch a single byte.
        std::optional<Entries> after;  // nullopt: the file is left byte for byte
    };
    // Exit code 0 means done, 1 a request that was understood but refused, such as a duplicate
    // name or an unreachable source, and 2 a malformed command line. The password of 149
    // characters has no line feed after it: the end of the input ends the line as well.
    const Case cases[] = {
        {{"list"}, "", 0, a + "\tla\tЗадан\n" + c + "\tlc\tНе задан\n", std::nullopt},
        {{"check"}, "", 0, c + "\tOK, ", std::nullopt},
        {{"add", b, "--login", "lb"}, "секрет\n", 0, "", Entries{base[0], base[1], {b, "lb", "секрет"}}},
        {{"add", b}, "", 1, "no password on standard input", std::nullopt},
        {{"add", a}, "p\n", 1, kDuplicate, std::nullopt},
        {{"add", "NoSuchSource"}, "p\n", 1, kUnreachable, std::nullopt},
        {{"add", name150}, "p\n", 1, "longer than 149 characters", std::nullopt},
        {{"add", b, "--login", login150}, "p\n", 1, "login is longer than 149", std::nullopt},
        {{"add", b}, std::string(150, 'p') + "\n", 1, "password is longer than 149", std::nullopt},
        {{"add", b, "--login", login149},
         std::string(149, 'p'),
         0,
         "",
         Entries{base[0], base[1], {b, login149, std::string(149, 'p')}}},
        {{"change", a, "--login", "la2"}, "", 0, "", Entries{{a, "la2", "pa"}, base[1]}},
        {{"change", a, "--password"}, "новый\n", 0, "", Entries{{a, "la", "новый"}, base[1]}},
        {{"change", a, "--name", b}, "", 0, "", Entries{{b, "la", "pa"}, base[1]}},
        {{"change", a, "--name", c}, "", 1, kDuplicate, std::nullopt},
        {{"change", a, "--name", "NoSuchSource"}, "", 1, kUnreachable, std::nullopt},
        {{"change", a, "--name", name150}, "", 1, "longer than 149 characters", std::nullopt},
        {{"change", "Unknown", "--login", "x"}, "", 1, "no database named Unknown", std::nullopt},
        {{"delete", c}, "", 0, "", Entries{base[0]}},
        {{"delete", "Unknown"}, "", 1, "no database named Unknown", std::nullopt},
        {{"add", b, "--password=secret"}, "", 2, "never taken from the command line", std::nullopt},
        {{"change", a, "--password", "secret"}, "", 2, "unexpected secret", std::nullopt},
        {{"delete", a, "--login", "x"}, "", 2, "unexpected --login", std::nullopt},
        {{"rename", a}, "", 2, "unknown command rename", std::nullopt},
        {{"add"}, "", 2, "no database name", std::nullopt},
    };
    // Inside the loop c is the current case and hides the data source name c that the table was
    // built with.
    for (const Case& c : cases) {
        // Cuts the argument to 20 characters so that the names of 150 characters do not flood the
        // failure messages.
        const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : "");
        WriteEntries(m_file, base);
        // Taken after the base file is written and before the tool starts, so any difference found
        // later is the tool's doing.
        const std::string before = FileBytes(m_file);
        const ToolRun run = RunTool(On(c.args), c.input);
        EXPECT_TRUE(run.status.exited) << what;
        EXPECT_EQ(run.status.exitCode, c.exitCode) << what << ": " << run.err;
        // Both streams are joined, so a case does not say which one carries the text. An empty
        // said is found at position 0 and so checks nothing.
        EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << what << ": " << run.out << run.err;
        if (c.after) {
            EXPECT_EQ(ReadEntries(m_file), *c.after) << what;
        } else {
            EXPECT_EQ(FileBytes(m_file), before) << what;
        }
        // The file must be readable and writable by its owner alone after every case, whether the
        // tool rewrote it or left it.
        EXPECT_EQ(fs::status(m_file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << what;
        // Nothing is left beside the file, whatever the outcome.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1) << what;
    }
}

// An operator at a terminal: the prompt shows, the typing does not, and a
// Ctrl-D instead of a line saves nothing.
TEST_F(ConfigToolTest, OnATerminalThePasswordIsTypedUnseen) {
    const std::string b = m_b.Dsn();
    const Entries base = {{m_a.Dsn(), "la", "pa"}};
    // A text that occurs nowhere in the prompt or the messages, so finding it in the terminal's
    // output can only mean an echo.
    const std::string typed = "tty-Geheim-7";
    struct Case {
        const char* what;
        std::string keys;
        int exitCode;
        std::string said;              // on the terminal after the typing
        std::optional<Entries> after;  // nullopt: the file is left byte for byte
    };
    // The byte 4 is what Ctrl-D sends. On an empty line the terminal turns it into an end of
    // input, so the tool gets no password and must refuse.
    const Case cases[] = {
        {"a line", typed + "\n", 0, "saved " + m_file.string(), Entries{base[0], {b, "lb", typed}}},
        {"Ctrl-D", "\x04", 1, "no password", std::nullopt},
    };
    for (const Case& c : cases) {
        WriteEntries(m_file, base);
        const std::string before = FileBytes(m_file);
        PseudoTerminal terminal;
        ChildOptions options;
        options.terminal = terminal.ChildSide();
        ChildProcess tool({ORVET_CONFIG_TOOL_EXE, "--file", m_file.string(), "add", b, "--login", "lb"}, {},
                          {}, options);
        // The keys may be sent only after the prompt. Typed earlier, they could be echoed by the
        // terminal before the tool has switched the echo off.
        ASSERT_TRUE(terminal.ReadUntil("Password for " + b + ": ", 60s)) << c.what << ": " << terminal.Seen();
        // The search for an echo starts here, at the end of what was shown up to the prompt.
        const std::size_t prompted = terminal.Seen().size();
        terminal.Type(c.keys);
        // An echo would come before anything the tool says once it has the line.
        EXPECT_TRUE(terminal.ReadUntil(c.said, 60s)) << c.what << ": " << terminal.Seen();
        EXPECT_EQ(terminal.Seen().find(typed, prompted), std::string::npos) << "echoed: " << terminal.Seen();
        ExitStatus status;
        ASSERT_TRUE(tool.WaitFor(60s, &status)) << c.what;
        EXPECT_TRUE(status.exited) << c.what;
        EXPECT_EQ(status.exitCode, c.exitCode) << c.what << ": " << terminal.Seen();
        if (c.after) {
            EXPECT_EQ(ReadEntries(m_file), *c.after) << c.what;
        } else {
            EXPECT_EQ(FileBytes(m_file), before) << c.what;
        }
    }
}

TEST_F(ConfigToolTest, CheckAndListNameEveryDatabaseAndCreateNothing) {
    // No file has been written yet, so this lists a configuration that does not exist: success,
    // empty output and still no file afterwards.
    const ToolRun missing = RunTool(On({"list"}));
    EXPECT_EQ(missing.status.exitCode, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_FALSE(fs::exists(m_file)) << "reading made the file";

    // The unreachable source comes first, which shows that check goes on to the next database
    // after a failure and still ends with exit code 1.
    WriteEntries(m_file, {{"NoSuchSource", "", ""}, {m_a.Dsn(), "", ""}});
    const ToolRun check = RunTool(On({"check"}));
    EXPECT_EQ(check.status.exitCode, 1);
    EXPECT_EQ(check.out, "NoSuchSource\tОшибка доступа к источнику данных!\n" + m_a.Dsn() + "\tOK, " +
                             *m_a.Query("SELECT COUNT(*) FROM POINTNAMES") + " points\n");
    // A database that is down is still listed and can be taken out.
    EXPECT_EQ(RunTool(On({"list"})).out, "NoSuchSource\t\tНе задан\n" + m_a.Dsn() + "\t\tНе задан\n");
    EXPECT_EQ(RunTool(On({"delete", "NoSuchSource"})).status.exitCode, 0);
    EXPECT_EQ(ReadEntries(m_file), (Entries{{m_a.Dsn(), "", ""}}));
}

TEST_F(ConfigToolTest, ASaveIntoAnUnwritableFolderFailsAndKeepsTheFile) {
    WriteEntries(m_file, {{"Gone", "", ""}});
    const std::string before = FileBytes(m_file);
    // Root writes anywhere: the tool then runs as nobody, who may read the
    // file but not write the folder.
    std::vector<std::string> prefix;
    // Permission bits do not stop root from writing, so as root the read-only folder alone would
    // not make the save fail.
    if (geteuid() == 0) {
        // The file is readable by its owner only. Without the new owner the tool would already
        // fail at reading and never get to the save.
        ASSERT_EQ(chown(m_file.c_str(), 65534, 65534), 0);
        // The unprivileged user must also be able to pass through the parent folder to reach the
        // file.
        chmod(m_folder.parent_path().c_str(), 0755);
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // Mode 0555 still lets the tool enter and list the folder, but not create or replace anything
    // in it.
    chmod(m_folder.c_str(), 0555);
    // Deleting the last database leaves nothing to reach: only the write can fail.
    const ToolRun run = RunTool(On({"delete", "Gone"}), "", prefix);
    // Restored before the checks, so that the folder can be cleaned up whatever they find.
    chmod(m_folder.c_str(), 0755);
    EXPECT_EQ(run.status.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("Ошибка: Ошибка сохранения настроек."), std::string::npos) << run.err;
    EXPECT_EQ(FileBytes(m_file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);
}

// The server is copied to a folder of its own and registers itself there in a private registry
// file. The tool gets the same registry file but no --file option, and has to find the
// configuration through that registration.
TEST_F(ConfigToolTest, WithoutAFileItEditsTheOneBesideTheRegisteredServer) {
    const fs::path installed = m_folder / "install";
    fs::create_directories(installed);
    fs::copy_file(ORVET_SERVER_EXE, installed / "orvet-opcserver");
    const fs::path registry = m_folder / "registry.txt";
    ChildProcess reg({(installed / "orvet-opcserver").string(), "/RegServer"},
                     {{"ORVET_REGISTRY_FILE", registry.string()}});
    ASSERT_TRUE(reg.WaitFor(20s));
    ChildOptions options;
    options.standardInput = "pw\n";
    // The working folder is m_folder, not the install folder, so a tool that simply used its
    // current folder would leave its file in the wrong place and fail the last check.
    ChildProcess add({ORVET_CONFIG_TOOL_EXE, "add", m_a.Dsn()}, {{"ORVET_REGISTRY_FILE", registry.string()}},
                     m_folder, options);
    ExitStatus status;
    ASSERT_TRUE(add.WaitFor(60s, &status));
    EXPECT_EQ(status.exitCode, 0) << add.StderrText();
    // The file did not exist before, so add also has to create it. No login was given, which is
    // stored as an empty one.
    EXPECT_EQ(ReadEntries(installed / "Orvet.cfg"), (Entries{{m_a.Dsn(), "", "pw"}}));
    EXPECT_FALSE(fs::exists(m_folder / "Orvet.cfg"));
}

}  // namespace
