// Files: the OPEN_ALWAYS reader and the whole-or-nothing writer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/termination.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvet-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::u16string Path(const std::string& name) const { return Utf8ToUtf16((m_folder / name).string()); }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_folder;
};

TEST_F(FileTest, OpeningAMissingFileCreatesItEmptyAndPrivate) {
    ReadableFile file = ReadableFile::OpenAlways(Path("Orvet.cfg").c_str());
    ASSERT_TRUE(file.IsOpen());
    char header[16];
    DWORD read = 99;
    EXPECT_TRUE(file.Read(header, sizeof header, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(fs::file_size(m_folder / "Orvet.cfg"), 0u);
    EXPECT_EQ(ModeOf(m_folder / "Orvet.cfg"), 0600u);

    EXPECT_FALSE(ReadableFile::OpenAlways(Path("missing/Orvet.cfg").c_str()).IsOpen());
    ReadableFile closed;
    EXPECT_FALSE(closed.Read(header, sizeof header, &read));
}

TEST_F(FileTest, ReadsGiveWhatIsThereUpToTheSizeAsked) {
    std::ofstream(m_folder / "data", std::ios::binary) << std::string(20, 'x');
    ReadableFile file = ReadableFile::OpenAlways(Path("data").c_str());
    char buffer[16];
    DWORD read = 0;
    for (DWORD expected : {16u, 4u, 0u}) {
        EXPECT_TRUE(file.Read(buffer, sizeof buffer, &read));
        EXPECT_EQ(read, expected);
    }
}

TEST_F(FileTest, TheWriterReplacesTheFileWholeWithPrivateMode) {
    const fs::path target = m_folder / "Настройки.cfg";
    std::ofstream(target) << "old contents that are longer";
    chmod(target.c_str(), 0644);
    {
        AtomicFileWriter writer(Utf8ToUtf16(target.string()).c_str());
        ASSERT_TRUE(writer.IsOpen());
        EXPECT_TRUE(writer.Write("new", 3));
        EXPECT_TRUE(writer.Write(std::string_view("!")));
        EXPECT_EQ(ReadBytes(target), "old contents that are longer") << "nothing changes before Commit";
        EXPECT_TRUE(writer.Commit());
    }
    EXPECT_EQ(ReadBytes(target), "new!");
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Настройки.cfg"});
}

TEST_F(FileTest, RootReplacingAnotherUsersFileLeavesItTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    const fs::path target = m_folder / "Orvet.cfg";
    std::ofstream(target) << "the service's";
    constexpr uid_t kServiceUser = 65534;
    constexpr gid_t kServiceGroup = 65534;
    ASSERT_EQ(chown(target.c_str(), kServiceUser, kServiceGroup), 0);
    AtomicFileWriter writer(Utf8ToUtf16(target.string()).c_str());
    ASSERT_TRUE(writer.Write("edited by root", 14));
    ASSERT_TRUE(writer.Commit());
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kServiceUser);
    EXPECT_EQ(info.st_gid, kServiceGroup);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadBytes(target), "edited by root");
}

TEST_F(FileTest, AWriteThatDoesNotFinishLeavesTheOldFileWhole) {
    const fs::path target = m_folder / "Orvet.cfg";
    std::ofstream(target) << "old";
    {
        AtomicFileWriter abandoned(Path("Orvet.cfg").c_str());
        abandoned.Write("half", 4);
    }
    EXPECT_EQ(ReadBytes(target), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"Orvet.cfg"}) << "the new file went with the writer";

    fs::create_directory(m_folder / "folder");
    AtomicFileWriter overFolder(Path("folder").c_str());
    EXPECT_TRUE(overFolder.Write("x", 1));
    EXPECT_FALSE(overFolder.Commit()) << "a folder cannot be replaced by a file";
    EXPECT_NE(overFolder.ErrorNumber(), 0);
    EXPECT_TRUE(fs::is_directory(m_folder / "folder"));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"Orvet.cfg", "folder"}));

    AtomicFileWriter nowhere(Path("missing/Orvet.cfg").c_str());
    EXPECT_FALSE(nowhere.IsOpen());
    EXPECT_FALSE(nowhere.Write("x", 1));
    EXPECT_FALSE(nowhere.Commit());
}

// As the server runs: SIGXFSZ ignored, so a write past the file-size limit
// fails (EFBIG) instead of killing the process before the rollback.
TEST_F(FileTest, AWritePastTheFileSizeLimitFailsAndLeavesNoNewFileBehind) {
    IgnoreFileSizeSignal();
    const fs::path target = m_folder / "Orvet.cfg";
    std::ofstream(target) << "old";
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool wrote = true, committed = true;
    int error = 0;
    {
        AtomicFileWriter writer(Path("Orvet.cfg").c_str());
        wrote = writer.Write(std::string(64 * 1024, 'p'));  // passwords, say
        committed = writer.Commit();
        error = writer.ErrorNumber();
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(committed);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(ReadBytes(target), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"Orvet.cfg"});
}

TEST_F(FileTest, DeleteFileRemovesAFileOnce) {
    std::ofstream(m_folder / "Orvet.cfg") << "x";
    EXPECT_TRUE(DeleteFileW(Path("Orvet.cfg").c_str()));
    EXPECT_FALSE(fs::exists(m_folder / "Orvet.cfg"));
    EXPECT_FALSE(DeleteFileW(Path("Orvet.cfg").c_str()));
}

}  // namespace
