// Orvet.cfg: the byte format, its reader and writer, and the main frame's
// ReadConfiguration and SaveConfiguration over real SQLite (and, where one can
// be started, PostgreSQL) data sources.
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/headless_frame.h"
#include "model/single_vectors.h"
#include "platform/codepage.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/scripted_message_box.h"

namespace {

namespace fs = std::filesystem;
using namespace orvet::test;
using Bytes = std::vector<BYTE>;

const Bytes kSignature = {0x61, 0x2C, 0x9A, 0x3F, 0x4E, 0x7B, 0x8A, 0x4D,
                          0x9E, 0x15, 0xC2, 0xB6, 0xA0, 0xD4, 0x7E, 0x3B};

Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::u16string PathW(const fs::path& path) {
    return Widen(path.string());
}

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

Bytes Count(DWORD n) {
    return {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
            static_cast<BYTE>(n >> 24)};
}

// 150 UTF-16LE units: the text, a NUL, then `after` (bytes that readers ignore).
Bytes Field(const std::u16string& text, const Bytes& after = {}) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    if (bytes.size() < kConfigTextBytes) bytes.insert(bytes.end(), {0, 0});
    bytes.insert(bytes.end(), after.begin(), after.end());
    bytes.resize(kConfigTextBytes, 0);
    return bytes;
}

Bytes Record(const std::u16string& name, const std::u16string& login = u"",
             const std::u16string& password = u"") {
    Bytes bytes = Field(name);
    for (const Bytes& field : {Field(login), Field(password)})
        bytes.insert(bytes.end(), field.begin(), field.end());
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes FileOf(const std::vector<Bytes>& records, std::optional<DWORD> count = std::nullopt) {
    Bytes file = Concat({kSignature, Count(count.value_or(static_cast<DWORD>(records.size())))});
    for (const Bytes& record : records) file.insert(file.end(), record.begin(), record.end());
    return file;
}

DBRecord Texts(const std::u16string& name, const std::u16string& login = u"",
               const std::u16string& password = u"") {
    DBRecord record;
    CopyText(record.name, name.c_str());
    CopyText(record.login, login.c_str());
    CopyText(record.password, password.c_str());
    return record;
}

class ConfigTempFolder : public ::testing::Test {
protected:
    fs::path m_folder = OdbcTestEnvironment::Instance().NewFolder("config");
    fs::path m_path = m_folder / "Orvet.cfg";
};

// ---- the format -----------------------------------------------------------

using ConfigFormatTest = ConfigTempFolder;

TEST_F(ConfigFormatTest, SignatureIsTheDaClassIdInBinaryLayout) {
    const auto signature = ConfigSignature();
    EXPECT_EQ(Bytes(signature.begin(), signature.end()), kSignature);
}

TEST_F(ConfigFormatTest, HeaderAndCountFromFilesOfEverySize) {
    struct Case {
        const char* what;
        Bytes file;
        bool header;
        DWORD count;
    };
    const Bytes anySignature = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA};
    const Case cases[] = {
        {"empty file", {}, false, 0},
        {"15 bytes", Bytes(kSignature.begin(), kSignature.end() - 1), false, 0},
        {"16 bytes: no records", kSignature, true, 0},
        {"any 16 bytes are a signature", anySignature, true, 0},
        {"17 bytes", Concat({kSignature, {0x05}}), true, 0x05},
        {"18 bytes", Concat({kSignature, {0x05, 0x01}}), true, 0x0105},
        {"19 bytes", Concat({kSignature, {0x01, 0x02, 0x03}}), true, 0x030201},
        {"20 bytes, little-endian", Concat({kSignature, {0x78, 0x56, 0x34, 0x12}}), true, 0x12345678},
        {"count of all ones", Concat({kSignature, Count(0xFFFFFFFF)}), true, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(m_path, c.file);
        auto reader = ConfigFileReader::Open(PathW(m_path).c_str());
        ASSERT_TRUE(reader.has_value());
        ASSERT_EQ(reader->ReadHeader(), c.header);
        if (c.header) {
            EXPECT_EQ(reader->ReadCount(), c.count);
        }
    }
}

TEST_F(ConfigFormatTest, MissingFileIsCreatedEmpty) {
    auto reader = ConfigFileReader::Open(PathW(m_path).c_str());
    ASSERT_TRUE(reader.has_value());
    EXPECT_FALSE(reader->ReadHeader());
    ASSERT_TRUE(fs::exists(m_path));
    EXPECT_EQ(fs::file_size(m_path), 0u);
    EXPECT_FALSE(
        ConfigFileReader::Open(PathW(m_folder / "no-such-folder" / "Orvet.cfg").c_str()).has_value());
}

TEST_F(ConfigFormatTest, RecordTextsEndAtTheirNul) {
    const std::u16string a149(149, u'А');
    const Bytes garbage = {'G', 0, 'a', 0, 'r', 0, 'b', 0};
    const Bytes noNul = Field(std::u16string(150, u'Z'));
    const Bytes full = Record(u"Base1", u"login", u"secret");
    WriteBytes(m_path, Concat({kSignature, Count(6),
                               // units after the NUL carry no meaning
                               Field(u"Base1", garbage), Field(u"оператор", garbage), Field(u"", garbage),
                               // 149 units and a NUL: the longest text; 150 units and no NUL: cut to 149
                               Record(a149, a149, a149), Concat({noNul, noNul, noNul}),
                               // a record cut short in its login, then nothing
                               Bytes(full.begin(), full.begin() + 300 + 6)}));
    auto reader = ConfigFileReader::Open(PathW(m_path).c_str());
    ASSERT_TRUE(reader && reader->ReadHeader());
    ASSERT_EQ(reader->ReadCount(), 6u);

    DBRecord r;
    reader->ReadRecord(r);
    EXPECT_EQ(std::u16string(r.name), u"Base1");
    EXPECT_EQ(std::u16string(r.login), u"оператор");
    EXPECT_EQ(std::u16string(r.password), u"");
    EXPECT_EQ(r.name[6], 0) << "nothing after the NUL is kept";

    reader->ReadRecord(r);
    EXPECT_EQ(std::u16string(r.name), a149);
    EXPECT_EQ(std::u16string(r.password), a149);

    reader->ReadRecord(r);
    EXPECT_EQ(std::u16string(r.name), std::u16string(149, u'Z'));
    EXPECT_EQ(std::u16string(r.login), std::u16string(149, u'Z'));

    reader->ReadRecord(r);
    EXPECT_EQ(std::u16string(r.name), u"Base1");
    EXPECT_EQ(std::u16string(r.login), u"log") << "what the file lacks stays zero";
    EXPECT_EQ(std::u16string(r.password), u"");
    EXPECT_TRUE(reader->AtEnd());

    for (int i = 0; i < 2; ++i) {
        DBRecord past = Texts(u"left", u"over", u"texts");
        reader->ReadRecord(past);
        EXPECT_EQ(std::u16string(past.name) + past.login + past.password, u"")
            << "records past the end are empty";
    }
}

TEST_F(ConfigFormatTest, WriterWritesTheExactBytesWithMode0600) {
    ASSERT_TRUE(WriteConfigFile(PathW(m_path).c_str(), {}));
    EXPECT_EQ(ReadBytes(m_path), Concat({kSignature, Count(0)})) << "an empty list is 20 bytes";
    EXPECT_EQ(ModeOf(m_path), 0600u);

    // Leftovers after a NUL in memory (a shorter name typed over a longer one)
    // are not written out.
    DBRecord renamed = Texts(u"Base2", u"оператор", u"p;w={x}");
    renamed.password[8] = u'Q';
    WriteBytes(m_path, Bytes(3000, 0xAB));
    fs::permissions(m_path, fs::perms(0644));
    ASSERT_TRUE(WriteConfigFile(PathW(m_path).c_str(), {Texts(u"Base1"), renamed}));
    EXPECT_EQ(ReadBytes(m_path), FileOf({Record(u"Base1"), Record(u"Base2", u"оператор", u"p;w={x}")}))
        << "the old file is replaced whole, not written over";
    EXPECT_EQ(ModeOf(m_path), 0600u);
}

TEST_F(ConfigFormatTest, LongestTextsSurviveAWriteAndARead) {
    const std::u16string name = u"Б" + std::u16string(147, u'x') + u"Я";
    const std::u16string login = std::u16string(149, u';');
    const std::u16string password = std::u16string(74, u'=') + u"Ё" + std::u16string(74, u'}');
    ASSERT_EQ(name.size() + login.size() + password.size(), 3u * 149);
    ASSERT_TRUE(WriteConfigFile(PathW(m_path).c_str(), {Texts(name, login, password)}));
    EXPECT_EQ(fs::file_size(m_path), kConfigHeaderSize + kConfigRecordSize);

    auto reader = ConfigFileReader::Open(PathW(m_path).c_str());
    ASSERT_TRUE(reader && reader->ReadHeader());
    ASSERT_EQ(reader->ReadCount(), 1u);
    DBRecord r;
    reader->ReadRecord(r);
    EXPECT_EQ(std::u16string(r.name), name);
    EXPECT_EQ(std::u16string(r.login), login);
    EXPECT_EQ(std::u16string(r.password), password);
}

// Writes beyond this many bytes fail with EFBIG for as long as it lives.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }
    bool IsSet() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
    bool m_set = false;
};

TEST_F(ConfigFormatTest, FailedWriteLeavesTheOldFileWhole) {
    const Bytes old = FileOf({Record(u"Old1"), Record(u"Old2")});
    WriteBytes(m_path, old);
    const std::vector<DBRecord> records = {Texts(u"New1"), Texts(u"New2"), Texts(u"New3")};
    {
        ScopedFileSizeLimit limit(1000);  // the third record does not fit
        ASSERT_TRUE(limit.IsSet());
        EXPECT_FALSE(WriteConfigFile(PathW(m_path).c_str(), records));
    }
    EXPECT_EQ(ReadBytes(m_path), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1)
        << "no half-written file left beside it";

    EXPECT_FALSE(WriteConfigFile(PathW(m_folder / "missing" / "Orvet.cfg").c_str(), records));
}

// ---- the frame's reader and writer ------------------------------------------

// Stands for the frame's window: only compared, never used.
int g_frameWindow = 0;
const HWND kFrameWindow = &g_frameWindow;

class TestFrame : public CHeadlessFrame {
public:
    HWND GetSafeHwnd() const override { return kFrameWindow; }
    void OnConfigurationSaved() override { ++m_saved; }
    int m_saved = 0;
};

class FrameConfigurationTest : public ConfigTempFolder {
protected:
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        ChooseAnsiCodeSet();
        ResetModel();
        CopyText(m_frame.m_szConfigPath, PathW(m_path).c_str());
    }
    void TearDown() override { ResetModel(); }

    static void ResetModel() {
        CSingleVectors* model = CSingleVectors::GetInstance();
        model->m_DBs.clear();
        model->m_DBStates.clear();
    }

    static std::vector<std::string> LoadedNames() {
        std::vector<std::string> names;
        for (const DBRecord& record : CSingleVectors::GetInstance()->m_DBs)
            names.push_back(Utf16ToUtf8(record.name));
        return names;
    }

    void ExpectOneErrorBox(const std::u16string& text) {
        const auto boxes = m_boxes->Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_EQ(boxes[0].caption, u"Ошибка");
        EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONERROR));
        EXPECT_EQ(boxes[0].owner, kFrameWindow);
    }

    SqliteDataSource m_a, m_b;
    ScopedScriptedMessageBox m_boxes;
    TestFrame m_frame;
};

TEST_F(FrameConfigurationTest, ReadingWithoutAFileCreatesItEmpty) {
    EXPECT_EQ(m_frame.ReadConfiguration(), FALSE);
    ASSERT_TRUE(fs::exists(m_path));
    EXPECT_EQ(fs::file_size(m_path), 0u);
    EXPECT_TRUE(LoadedNames().empty());
    EXPECT_EQ(m_boxes->Count(), 0u);
}

TEST_F(FrameConfigurationTest, ReadsWhatTheFileHoldsUpToTheFirstFailure) {
    const std::u16string a = m_a.DsnW(), b = m_b.DsnW();
    const std::string aName = m_a.Dsn(), bName = m_b.Dsn();
    const Bytes recordA = Record(a, u"orvet", u"any"), recordB = Record(b);
    const Bytes onlyA = FileOf({recordA});
    struct Case {
        const char* what;
        Bytes file;
        BOOL result;
        std::vector<std::string> loaded;
    };
    const Case cases[] = {
        {"fewer than 16 bytes", Bytes(10, 0x61), FALSE, {}},
        {"16 bytes of anything", Bytes(16, 0xEE), TRUE, {}},
        {"17 bytes: a count of 1 and no record", Concat({Bytes(16, 0), {0x01}}), FALSE, {}},
        {"any signature, two records",
         Concat({Bytes(16, 0x11), Count(2), recordA, recordB}),
         TRUE,
         {aName, bName}},
        {"count beyond the records", FileOf({recordA, recordB}, 3), FALSE, {aName, bName}},
        {"count of all ones", FileOf({recordA}, 0xFFFFFFFF), FALSE, {aName}},
        {"an unreachable database stops the read",
         FileOf({recordA, Record(u"NoSuchTelemetry"), recordB}),
         FALSE,
         {aName}},
        {"record cut in its login", Bytes(onlyA.begin(), onlyA.begin() + 20 + 300 + 4), TRUE, {aName}},
        {"record cut in its name", Bytes(onlyA.begin(), onlyA.begin() + 20 + 4), FALSE, {}},
        {"the same database twice", FileOf({recordA, recordA}), TRUE, {aName, aName}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetModel();
        WriteBytes(m_path, c.file);
        EXPECT_EQ(m_frame.ReadConfiguration(), c.result);
        EXPECT_EQ(LoadedNames(), c.loaded);
        // One state per name, each with its catalogue read.
        auto* model = CSingleVectors::GetInstance();
        EXPECT_EQ(model->m_DBStates.size(), std::set<std::string>(c.loaded.begin(), c.loaded.end()).size());
        for (const DBRecord& record : model->m_DBs) {
            EXPECT_EQ(record.points.size(), 8u);
            EXPECT_NE(model->FindDBState(record.name), nullptr);
        }
    }
    EXPECT_EQ(m_boxes->Count(), 0u) << "the frame's reader shows no message";
}

TEST_F(FrameConfigurationTest, RandomAndAdversarialFilesEndQuietly) {
    std::mt19937 random(20240315);
    std::vector<Bytes> files;
    for (int i = 0; i < 200; ++i) {
        Bytes file(random() % 3000);
        for (BYTE& byte : file) byte = static_cast<BYTE>(random());
        if (i % 2 == 0 && file.size() >= 20) std::copy(kSignature.begin(), kSignature.end(), file.begin());
        files.push_back(std::move(file));
    }
    // Ten megabytes of records without a NUL under a count of all ones.
    Bytes noNul(10 * 1000 * 1000, 'A');
    std::copy(kSignature.begin(), kSignature.end(), noNul.begin());
    const Bytes allOnes = Count(0xFFFFFFFF);
    std::copy(allOnes.begin(), allOnes.end(), noNul.begin() + 16);
    files.push_back(std::move(noNul));
    // A name that is a connection string.
    files.push_back(
        FileOf({Record(u"DRIVER=" + Widen(kSqliteDriverName) + u";DATABASE=" + PathW(m_a.File()))}));

    for (const Bytes& file : files) {
        ResetModel();
        WriteBytes(m_path, file);
        const DWORD records = file.size() > 20 ? static_cast<DWORD>((file.size() - 20 + 899) / 900) : 0;
        const BOOL result = m_frame.ReadConfiguration();
        EXPECT_LE(CSingleVectors::GetInstance()->m_DBs.size(), records);
        if (result == TRUE) {
            EXPECT_GE(file.size(), 16u);
        }
    }
    EXPECT_TRUE(LoadedNames().empty()) << "none of these names a data source";
    EXPECT_EQ(m_boxes->Count(), 0u);
}

TEST_F(FrameConfigurationTest, SavingAnEmptyListWritesTwentyBytes) {
    EXPECT_EQ(m_frame.SaveConfiguration(), TRUE);
    EXPECT_EQ(ReadBytes(m_path), Concat({kSignature, Count(0)}));
    EXPECT_EQ(ModeOf(m_path), 0600u);
    EXPECT_EQ(m_frame.m_saved, 1);
    EXPECT_EQ(m_boxes->Count(), 0u);
}

TEST_F(FrameConfigurationTest, SavedDatabasesReadBackUnchanged) {
    // The SQLite driver takes any login and password, so the longest ones can
    // make the whole trip through a real data source.
    const std::u16string login = u"оператор;UID=" + std::u16string(136, u'l');
    const std::u16string password = std::u16string(148, u'п') + u"}";
    ASSERT_EQ(login.size(), 149u);
    ASSERT_EQ(password.size(), 149u);
    auto* model = CSingleVectors::GetInstance();
    model->m_DBs.push_back(Texts(m_a.DsnW(), login, password));
    model->m_DBs.push_back(Texts(m_b.DsnW()));
    WriteBytes(m_path, Bytes(5000, 0x01));
    fs::permissions(m_path, fs::perms(0644));

    ASSERT_EQ(m_frame.SaveConfiguration(), TRUE);
    EXPECT_EQ(ReadBytes(m_path), FileOf({Record(m_a.DsnW(), login, password), Record(m_b.DsnW())}));
    EXPECT_EQ(ModeOf(m_path), 0600u);
    EXPECT_EQ(m_frame.m_saved, 1);

    ResetModel();
    ASSERT_EQ(m_frame.ReadConfiguration(), TRUE);
    ASSERT_EQ(LoadedNames(), (std::vector<std::string>{m_a.Dsn(), m_b.Dsn()}));
    EXPECT_EQ(std::u16string(model->m_DBs[0].login), login);
    EXPECT_EQ(std::u16string(model->m_DBs[0].password), password);
    EXPECT_EQ(model->m_DBs[1].points.size(), 8u);
    EXPECT_EQ(m_boxes->Count(), 0u);
}

TEST_F(FrameConfigurationTest, UnreachableDatabaseStopsTheSaveBeforeTheFile) {
    struct Case {
        const char* what;
        DBRecord unreachable;
    };
    std::vector<Case> cases = {{"unknown data source", Texts(u"NoSuchTelemetry")}};
    SqliteDataSource gone;
    fs::remove(gone.File());
    cases.push_back({"database file gone", Texts(gone.DsnW())});
    std::string why;
    if (PostgresServer* pg = PostgresServer::Shared(&why)) {
        cases.push_back(
            {"wrong password", Texts(pg->DsnW(), Widen(pg->Login()), Widen(pg->Password() + "x"))});
    } else {
        std::printf("PostgreSQL case skipped: %s\n", why.c_str());
    }
    if (FirebirdServer* fb = FirebirdServer::Shared(&why)) {
        cases.push_back({"wrong password on Firebird",
                         Texts(fb->DsnW(), Widen(fb->Login()), Widen(fb->Password() + "x"))});
    } else {
        std::printf("Firebird case skipped: %s\n", why.c_str());
    }
    const Bytes old = FileOf({Record(u"Old1"), Record(u"Old2")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(m_path, old);
        m_boxes->Clear();
        ResetModel();
        auto* model = CSingleVectors::GetInstance();
        model->m_DBs.push_back(Texts(m_a.DsnW()));
        model->m_DBs.push_back(c.unreachable);
        model->m_DBs.push_back(Texts(m_b.DsnW()));

        EXPECT_EQ(m_frame.SaveConfiguration(), FALSE);
        ExpectOneErrorBox(u"Ошибка доступа к источнику данных!");
        EXPECT_EQ(ReadBytes(m_path), old);
        EXPECT_EQ(m_frame.m_saved, 0);
        EXPECT_TRUE(model->m_DBs[0].points.empty()) << "the check reads into a copy";
    }
}

TEST_F(FrameConfigurationTest, FailedWriteReportsAndKeepsTheOldFile) {
    auto* model = CSingleVectors::GetInstance();
    model->m_DBs.push_back(Texts(m_a.DsnW()));
    model->m_DBs.push_back(Texts(m_b.DsnW()));
    const Bytes old = FileOf({Record(u"Old1"), Record(u"Old2"), Record(u"Old3")});
    WriteBytes(m_path, old);
    {
        ScopedFileSizeLimit limit(1000);  // the second record does not fit
        ASSERT_TRUE(limit.IsSet());
        EXPECT_EQ(m_frame.SaveConfiguration(), FALSE);
    }
    ExpectOneErrorBox(u"Ошибка сохранения настроек.");
    EXPECT_EQ(ReadBytes(m_path), old);
    EXPECT_EQ(m_frame.m_saved, 0);

    m_boxes->Clear();
    CopyText(m_frame.m_szConfigPath, PathW(m_folder / "missing" / "Orvet.cfg").c_str());
    EXPECT_EQ(m_frame.SaveConfiguration(), FALSE);
    ExpectOneErrorBox(u"Ошибка сохранения настроек.");
}

}  // namespace
