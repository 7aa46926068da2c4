// The window and orvet-config, given the same edits, leave the same file byte
// for byte.
#include "tests/support/child_process.h"
#include "tests/ui_test_support.h"

namespace orvet::test {
namespace {

using namespace std::chrono_literals;
using ConfigToolMatchTest = ConfigurationSession;

// Runs the tool to its end and asks for exit code 0. Calls here pass --file, a path and then the
// command, so args[2] names the command in the failure text; with fewer than three arguments that
// index would be out of range.
void RunTool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{ORVET_CONFIG_TOOL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.standardInput = input;
    ChildProcess tool(argv, {}, {}, options);
    ExitStatus status;
    ASSERT_TRUE(tool.WaitFor(60s, &status));
    ASSERT_EQ(status.exitCode, 0) << args[2] << ": " << tool.StderrText();
}

TEST_F(ConfigToolMatchTest, AddChangeDeleteAndSaveWriteWhatTheWindowWrites) {
    SqliteDataSource a;
    SqliteDataSource b;
    SqliteDataSource c;
    const std::vector<ConfiguredDB> base = {{a.Dsn(), "la", "pa"}, {c.Dsn(), "lc", ""}};
    Start(base);

    WithDialog([&](CAddDB* dialog) {
        dialog->m_cbDataSource->setCurrentIndex(dialog->m_cbDataSource->findText(Q(b.Dsn())));
        dialog->m_edLogin->setText(Q(u"вход"));
        dialog->m_edPassword->setText(Q(u"секрет"));
        dialog->m_btnOK->click();
    });
    Frame().OnAddDB();
    Tree().SelectItem(DatabaseItem(a.Dsn()));
    WithDialog([](CAddDB* dialog) {
        dialog->m_edLogin->setText(Q(u"la2"));
        dialog->m_btnOK->click();
    });
    Tree().OnDblClk();
    Tree().SelectItem(DatabaseItem(c.Dsn()));
    Frame().OnDeleteDB();
    Frame().OnSaveConfig();
    ASSERT_EQ(m_boxes->Count(), 0u);
    // Kept before WriteConfiguration puts the starting file back, since the tool works on the same
    // path.
    const std::string windowBytes = ConfigBytes();

    WriteConfiguration(base);
    const std::string file = ConfigPath().string();
    // The password comes in on standard input; the line end must not become part of it. The change
    // below gives none, so a keeps its password pa, as in the window, where that field was left
    // alone.
    RunTool({"--file", file, "add", b.Dsn(), "--login", "вход"}, "секрет\n");
    RunTool({"--file", file, "change", a.Dsn(), "--login", "la2"});
    RunTool({"--file", file, "delete", c.Dsn()});
    EXPECT_EQ(ConfigBytes(), windowBytes);
    // 1820 bytes: the two databases left are a and b.
    EXPECT_EQ(windowBytes.size(), 20u + 2 * 900u);
}

}  // namespace
}  // namespace orvet::test
