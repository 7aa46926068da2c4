// Start-up pieces inside one process: the command line, the install-directory
// lookup and the main-mode end check against connected kit clients.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/command_line.h"
#include "app/headless_frame.h"
#include "app/install_dir.h"
#include "res/server_ids.h"
#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "platform/registry.h"
#include "tests/support/registry_file.h"

namespace fs = std::filesystem;

namespace {

// The expected vectors are compared whole, so the order of the switches counts as well as their
// number. Text with no slash before it gives nothing, an unknown name such as "/Embedding" is
// dropped without an error, and the empty tokens in "//Cfg//" add no entries.
TEST(CommandLine, TokensBetweenSlashesComparedWholeAndWithoutCase) {
    struct Case {
        const char16_t* line;
        std::vector<Switch> expected;
    };
    const Case cases[] = {
        {u"/RegServer", {Switch::RegServer}},
        {u"/regserver", {Switch::RegServer}},
        {u"/UNREGSERVER", {Switch::UnregServer}},
        {u"-RegServer", {}},
        {u"/Cfg /RegServer", {Switch::RegServer}},  // "Cfg " with its blank is no switch
        {u"/Cfg/RegServer", {Switch::Cfg, Switch::RegServer}},
        {u"-Embedding", {}},
        {u"/Embedding", {}},
        {u"//Cfg//", {Switch::Cfg}},
        {u"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCommandLine(c.line), c.expected) << Utf16ToUtf8(c.line);
}

// Points the registry at a text file named after the process id. Any leftover file is deleted
// before each test, so a test starts with no server registered until it calls RegisterLocalServer.
class RegistryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = fs::temp_directory_path() / ("orvet-startup-" + std::to_string(getpid()) + ".txt");
        fs::remove(m_file);
        setenv("ORVET_REGISTRY_FILE", m_file.c_str(), 1);
    }
    void TearDown() override { fs::remove(m_file); }

    void RegisterLocalServer(const std::u16string& path) {
        orvet::test::WriteClassesValue(u"CLSID\\{8D41E7B2-05C9-4F63-A7D8-1B3E9F62C0A4}\\LocalServer32", path);
    }

    fs::path m_file;
};

TEST_F(RegistryFileTest, UnregisteredServerUsesTheBareFileName) {
    WCHAR dir[MAX_PATH] = {};
    // Goes in as the buffer's size in characters and comes back as the directory's length; 0 means
    // no directory was found, and BuildConfigPath then yields a relative name.
    DWORD capacity = MAX_PATH;
    GetInstallDir(dir, &capacity);
    EXPECT_EQ(capacity, 0u);
    WCHAR path[MAX_PATH];
    BuildConfigPath(path);
    EXPECT_EQ(std::u16string(path), u"Orvet.cfg");
}

TEST_F(RegistryFileTest, RegisteredPathOf259CharactersStillYieldsItsDirectory) {
    const std::u16string dir = u"/opt/" + std::u16string(240, u'd') + u"/";
    // 259 characters plus the terminator just fill MAX_PATH (260). Here dir has 5 + 240 + 1 = 246
    // characters, so 13 'x' follow; the result keeps the trailing slash and the reported length,
    // 246, leaves out the terminator.
    const std::u16string exe = dir + std::u16string(259 - dir.size(), u'x');
    ASSERT_EQ(exe.size(), 259u);
    RegisterLocalServer(exe);
    WCHAR result[MAX_PATH] = {};
    DWORD capacity = MAX_PATH;
    GetInstallDir(result, &capacity);
    EXPECT_EQ(std::u16string(result), dir);
    EXPECT_EQ(capacity, dir.size());

    // Too small a buffer: only the length is told, the buffer stays untouched.
    WCHAR small[8] = {};
    DWORD smallCapacity = 8;
    GetInstallDir(small, &smallCapacity);
    EXPECT_EQ(smallCapacity, dir.size());
    EXPECT_EQ(small[0], 0);
}

TEST_F(RegistryFileTest, PathWithoutSeparatorKeepsItsFirstCharacter) {
    RegisterLocalServer(u"server.exe");
    WCHAR result[MAX_PATH] = {};
    DWORD capacity = MAX_PATH;
    GetInstallDir(result, &capacity);
    EXPECT_EQ(std::u16string(result), u"s");
}

// A frame that only records that the end check closed it.
class RecordingFrame : public CHeadlessFrame {
public:
    // The base class's closing is not run, so the same frame can go on taking OnTimer calls.
    void CloseFrame() override { closed = true; }
    bool closed = false;
};

// One frame serves all three checks and its flag is never reset, so the two cases that must not
// close it come first. Each client lives in its own block: its destruction at the closing brace
// ends the connection before the next OnTimer call.
TEST(EndCheck, ClosesOnlyWhenNoDAAndNoHDAClientIsConnected) {
    ASSERT_TRUE(StartDAServer(nullptr, &CLSID_DAServer));
    ASSERT_TRUE(InitVarnHDAsvr(CLSID_HDAServer, 1000));
    RecordingFrame frame;
    {
        DAClient da;
        ASSERT_TRUE(da.IsConnected());
        frame.OnTimer(1);
        EXPECT_FALSE(frame.closed);
    }
    {
        HDAClient hda;
        frame.OnTimer(1);
        EXPECT_FALSE(frame.closed);
    }
    frame.OnTimer(1);
    EXPECT_TRUE(frame.closed);
    StopDAServer();
}

}  // namespace
