// The crash report, shown with child processes that really crash: the crasher
// program links the reporter as the server does, and each test reads the
// report file it leaves beside itself.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "crash/crash_clock.h"
#include "crash/crash_log.h"
#include "crash/crash_memory.h"
#include "crash/crash_text.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

constexpr char kZone[] = "Europe/Berlin";
const std::string kSeparator = "\n\n//=====================================================\n";

// ---- child processes

struct RunOptions {
    std::vector<std::string> args;
    bool previousHandler = false;
    bool allowCore = false;
};

struct ChildResult {
    int status = 0;
    std::string output;
    std::int64_t startedAt = 0;
    std::int64_t endedAt = 0;
};

// The precise clock, as the handler reads it (time() lags it by up to a tick).
std::int64_t UnixNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Runs program in its own directory with the zone pinned; its standard output
// is collected. A child that hangs is killed after 30 seconds.
ChildResult RunChild(const fs::path& program, const RunOptions& options) {
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    // In a sanitizer build the crasher must meet its faults as the server does,
    // without the sanitizer's own handlers in front of ours.
    std::vector<std::string> envStrings{
        std::string("TZ=") + kZone, "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0"};
    if (options.previousHandler) envStrings.push_back("ORVET_CRASHER_PREVIOUS=1");
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    for (auto& s : envStrings) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::string directory = program.parent_path().string();

    ChildResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    result.startedAt = UnixNow();
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit core {};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = options.allowCore ? core.rlim_max : 0;
        setrlimit(RLIMIT_CORE, &core);
        dup2(pipeFds[1], STDOUT_FILENO);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    for (;;) {
        struct pollfd watch {
            pipeFds[0], POLLIN, 0
        };
        int ready = poll(&watch, 1, 100);
        if (ready > 0) {
            ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
            if (got <= 0) break;
            result.output.append(buffer, static_cast<std::size_t>(got));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the child hung";
            kill(pid, SIGKILL);
            break;
        }
    }
    close(pipeFds[0]);
    waitpid(pid, &result.status, 0);
    result.endedAt = UnixNow();
    return result;
}

// "key 0x..." lines the crasher prints before it crashes.
std::optional<std::uint64_t> Fact(const std::string& output, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("(^|\n)" + key + " 0x([0-9a-f]+)\n")))
        return std::nullopt;
    return std::stoull(match[2].str(), nullptr, 16);
}

// ---- the ELF images, read from their files, to check logical addresses

struct Logical {
    unsigned section = 0;
    std::uint64_t offset = 0;
};

// The PT_LOAD segments of an ELF file, in their order.
std::vector<Elf64_Phdr> LoadSegments(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    in.read(reinterpret_cast<char*>(&header), sizeof(header));
    std::vector<Elf64_Phdr> segments;
    for (unsigned i = 0; in && i < header.e_phnum; ++i) {
        Elf64_Phdr entry{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof(Elf64_Phdr)));
        in.read(reinterpret_cast<char*>(&entry), sizeof(entry));
        if (in && entry.p_type == PT_LOAD) segments.push_back(entry);
    }
    return segments;
}

// The segment (counted from 1) holding a run-time address of the image at the
// given load bias, and the offset into it.
std::optional<Logical> ExpectedLogical(const std::vector<Elf64_Phdr>& segments, std::uint64_t bias,
                                       std::uint64_t address) {
    std::uint64_t rva = address - bias;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (rva >= segments[i].p_vaddr && rva <= segments[i].p_vaddr + segments[i].p_memsz)
            return Logical{static_cast<unsigned>(i + 1), rva - segments[i].p_vaddr};
    return std::nullopt;
}

std::optional<Logical> ExpectedLogical(const fs::path& file, std::uint64_t bias, std::uint64_t address) {
    return ExpectedLogical(LoadSegments(file), bias, address);
}

// ---- the report file

std::string ReadReportFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size() % 2, 0u) << "not whole UTF-16 units";
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);  // little-endian, as the file
    return Utf16ToUtf8(units);
}

// The reports of a file, each without its leading separator.
std::vector<std::string> SplitReports(const std::string& file) {
    std::vector<std::string> reports;
    EXPECT_EQ(file.rfind(kSeparator, 0), 0u) << "the file does not start with the line of equal signs";
    std::size_t start = 0;
    while ((start = file.find(kSeparator, start)) != std::string::npos) {
        start += kSeparator.size();
        std::size_t end = file.find(kSeparator, start);
        reports.push_back(file.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return reports;
}

struct Frame {
    std::uint64_t pc = 0;
    std::uint64_t frame = 0;
    Logical logical;
    std::string module;
};

struct Report {
    std::string modulePath;
    std::string created, accessed, written;  // "yyyy-mm-dd hh:mm:ss"
    std::string when;
    std::uint32_t code = 0;
    std::string codeName;
    std::uint64_t faultAddress = 0;
    Logical faultLogical;
    std::string faultModule;
    std::uint64_t rip = 0, rsp = 0, rbp = 0;
    std::vector<Frame> frames;
    bool cut = false;
};

std::string Escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::uint64_t Hex(const std::ssub_match& match) {
    return std::stoull(match.str(), nullptr, 16);
}

#ifdef NDEBUG
constexpr char kFileFlags[] = "00000000";
#else
constexpr char kFileFlags[] = "00000001";
#endif

// Checks every line of one report against the formats, in order, and gathers
// what they carry.
testing::AssertionResult ParseReport(const std::string& text, Report* report) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start != text.size())
        return testing::AssertionFailure() << "the report does not end with a line feed";

    const std::string dateTime = R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}))";
    const std::string hex16 = "([0-9A-F]{16})";
    const std::string stars(58, '*');
    std::vector<std::string> head = {Escape(stars),
                                     "File information:",
                                     "",
                                     "Directory and file name: (.*)",
                                     "",
                                     "Creation Time : " + dateTime,
                                     "Last Access Time : " + dateTime,
                                     "Last Write Time : " + dateTime,
                                     "",
                                     "Signature : FEEF04BD",
                                     "StrucVersion : 00010000",
                                     "FileVersionMS : 00010000",
                                     "FileVersionLS : 000B0000",
                                     "ProductVersionMS : 00010000",
                                     "ProductVersionLS : 000B0000",
                                     "FileFlagsMask : 0000003F",
                                     std::string("FileFlags : ") + kFileFlags,
                                     "FileOS : 00000000",
                                     "FileType : 00000001",
                                     "FileSubtype : 00000000",
                                     "FileDateMS : 00000000",
                                     "FileDateLS : 00000000",
                                     Escape(stars),
                                     "",
                                     dateTime,
                                     "Exception code: ([0-9A-F]{8}) (.+)",
                                     "Fault address:  " + hex16 + " ([0-9A-F]{2}):" + hex16 + " (.*)",
                                     "",
                                     "Registers:"};
    for (const char* name :
         {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15"})
        head.push_back(std::string(name) + ":" + hex16);
    head.push_back("CS:RIP:0033:" + hex16);
    head.push_back("SS:RSP:002B:" + hex16 + "  RBP:" + hex16);
    head.push_back("DS:[0-9A-F]{4}  ES:[0-9A-F]{4}  FS:[0-9A-F]{4}  GS:[0-9A-F]{4}");
    head.push_back("Flags:" + hex16);
    head.push_back("");
    head.push_back("Call stack:");
    head.push_back("Address           Frame             Logical addr          Module");

    if (lines.size() < head.size())
        return testing::AssertionFailure() << "the report is cut short:\n" << text;
    for (std::size_t i = 0; i < head.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, std::regex(head[i])))
            return testing::AssertionFailure()
                   << "line " << i << " \"" << lines[i] << "\" is not \"" << head[i] << "\"";
        const std::string& pattern = head[i];
        if (i == 3) report->modulePath = m[1];
        if (i == 5) report->created = m[1];
        if (i == 6) report->accessed = m[1];
        if (i == 7) report->written = m[1];
        if (i == 24) report->when = m[1];
        if (i == 25) report->code = static_cast<std::uint32_t>(Hex(m[1])), report->codeName = m[2];
        if (i == 26) {
            report->faultAddress = Hex(m[1]);
            report->faultLogical = Logical{static_cast<unsigned>(Hex(m[2])), Hex(m[3])};
            report->faultModule = m[4];
        }
        if (pattern.rfind("CS:RIP:", 0) == 0) report->rip = Hex(m[1]);
        if (pattern.rfind("SS:RSP:", 0) == 0) report->rsp = Hex(m[1]), report->rbp = Hex(m[2]);
    }
    const std::regex frameLine(hex16 + "  " + hex16 + "  ([0-9A-F]{4}):" + hex16 + " (.*)");
    for (std::size_t i = head.size(); i < lines.size(); ++i) {
        std::smatch m;
        if (lines[i] == "(call stack cut after 256 frames)" && i + 1 == lines.size()) {
            report->cut = true;
            break;
        }
        if (!std::regex_match(lines[i], m, frameLine))
            return testing::AssertionFailure() << "call stack line \"" << lines[i] << "\"";
        report->frames.push_back(
            Frame{Hex(m[1]), Hex(m[2]), Logical{static_cast<unsigned>(Hex(m[3])), Hex(m[4])}, m[5]});
    }
    if (report->frames.empty()) return testing::AssertionFailure() << "no call stack line";
    return testing::AssertionSuccess();
}

// ---- local times as the report writes them

std::string LocalText(std::int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Whether text is a local time while the child ran. File times come from the
// kernel's coarse clock, which may still show the second before the start.
bool IsLocalTimeDuring(const std::string& text, const ChildResult& run) {
    for (std::int64_t t = run.startedAt - 1; t <= run.endedAt; ++t)
        if (LocalText(t) == text) return true;
    return false;
}

std::int64_t UtcInstant(int year, int month, int day, int hour, int minute, int second) {
    struct tm utc {};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&utc));
}

// ---- the fixture: a fresh directory with its own copy of the crasher

class CrashReportTest : public testing::Test {
protected:
    void SetUp() override {
        m_savedZone = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
        setenv("TZ", kZone, 1);
        tzset();
        char pattern[] = "/tmp/orvet-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir, ignored))
            if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
        chmod(m_dir.c_str(), 0755);
        fs::remove_all(m_dir, ignored);
        if (m_savedZone)
            setenv("TZ", m_savedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    fs::path InstallCrasher(const std::string& name = "orvet-crasher", const std::string& subdirectory = "") {
        fs::path directory = subdirectory.empty() ? m_dir : m_dir / subdirectory;
        fs::create_directories(directory);
        fs::path program = directory / name;
        fs::copy_file(ORVET_CRASHER_EXE, program);
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        return program;
    }

    fs::path m_dir;
    std::optional<std::string> m_savedZone;
};

void ExpectKilledBy(const ChildResult& result, int signal) {
    ASSERT_TRUE(WIFSIGNALED(result.status)) << "status " << result.status << ", output:\n" << result.output;
    EXPECT_EQ(WTERMSIG(result.status), signal);
    EXPECT_EQ(result.output.find("survived"), std::string::npos);
}

// The only report of the file, parsed; fails the test otherwise.
Report OnlyReport(const fs::path& reportPath) {
    Report report;
    std::vector<std::string> reports = SplitReports(ReadReportFile(reportPath));
    EXPECT_EQ(reports.size(), 1u);
    if (!reports.empty()) {
        EXPECT_TRUE(ParseReport(reports[0], &report));
    }
    return report;
}

// Every frame in the executable has the logical address its ELF file gives.
void ExpectFramesInImage(const Report& report, const fs::path& program, std::uint64_t bias) {
    std::vector<Elf64_Phdr> segments = LoadSegments(program);
    for (const Frame& frame : report.frames) {
        if (frame.module != program.string()) continue;
        auto expected = ExpectedLogical(segments, bias, frame.pc);
        ASSERT_TRUE(expected) << std::hex << frame.pc;
        EXPECT_EQ(frame.logical.section, expected->section) << std::hex << frame.pc;
        EXPECT_EQ(frame.logical.offset, expected->offset) << std::hex << frame.pc;
    }
}

// ---- one crash of each kind

struct CrashCase {
    const char* mode;
    const char* option;
    int signal;
    std::uint32_t code;
    const char* name;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.mode << " " << c.option;
}

class CrashKindTest : public CrashReportTest, public testing::WithParamInterface<CrashCase> {};

const CrashCase kCrashCases[] = {
    {"null-write", "", SIGSEGV, 0xC0000005, "ACCESS_VIOLATION"},
    {"divide", "", SIGFPE, 0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {"ud2", "", SIGILL, 0xC000001D, "ILLEGAL_INSTRUCTION"},
    {"int3", "", SIGTRAP, 0x80000003, "BREAKPOINT"},
    {"misaligned", "", SIGBUS, 0x80000002, "DATATYPE_MISALIGNMENT"},
    {"bus", "", SIGBUS, 0xC0000006, "IN_PAGE_ERROR"},
    {"denormal", "", SIGFPE, 0xC000008D, "FLT_DENORMAL_OPERAND"},
    {"flt-divide", "", SIGFPE, 0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {"overflow", "", SIGSEGV, 0xC00000FD, "STACK_OVERFLOW"},
    {"null-write", "--thread", SIGSEGV, 0xC0000005, "ACCESS_VIOLATION"},
    {"overflow", "--thread", SIGSEGV, 0xC00000FD, "STACK_OVERFLOW"},
    {"overflow", "--platform-thread", SIGSEGV, 0xC00000FD, "STACK_OVERFLOW"},
    // Sent, not raised by the processor: a code outside the table, in words.
    {"raise", "", SIGBUS, 0xE007FFFA, "Unknown exception (signal 7 SIGBUS, code -6 SI_TKILL)"},
};

TEST_P(CrashKindTest, WritesOneReportAndEndsByTheSignal) {
    const CrashCase& c = GetParam();
    fs::path program = InstallCrasher();
    RunOptions options;
    options.args = {c.mode};
    if (*c.option) options.args.push_back(c.option);
    ChildResult result = RunChild(program, options);
    ExpectKilledBy(result, c.signal);

    Report report = OnlyReport(program.string() + ".RPT");
    ASSERT_FALSE(report.frames.empty());
    EXPECT_EQ(report.modulePath, program.string());
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.codeName, c.name);
    EXPECT_TRUE(IsLocalTimeDuring(report.when, result)) << report.when;

    // The fault address is the instruction pointer and the first line of the call stack.
    EXPECT_EQ(report.faultAddress, report.rip);
    EXPECT_EQ(report.frames[0].pc, report.faultAddress);
    EXPECT_EQ(report.frames[0].frame, report.rbp);
    EXPECT_EQ(report.frames[0].module, report.faultModule);
    for (std::size_t i = 1; i < report.frames.size(); ++i)
        EXPECT_GT(report.frames[i].frame, report.frames[i - 1].frame);

    auto bias = Fact(result.output, "load-bias");
    auto faultFunction = Fact(result.output, "fault-function");
    auto caller = Fact(result.output, "caller-function");
    ASSERT_TRUE(bias && faultFunction && caller) << result.output;
    if (std::string(c.mode) == "raise") {
        EXPECT_NE(report.faultModule.find("libc.so"), std::string::npos) << report.faultModule;
    } else {
        EXPECT_GE(report.faultAddress, *faultFunction);
        EXPECT_LT(report.faultAddress, *faultFunction + 1024);
        EXPECT_EQ(report.faultModule, program.string());
        auto expected = ExpectedLogical(program, *bias, report.faultAddress);
        ASSERT_TRUE(expected);
        EXPECT_EQ(report.faultLogical.section, expected->section);
        EXPECT_EQ(report.faultLogical.offset, expected->offset);
    }
    // A return address into the function that led to the fault.
    bool callerFound = false;
    for (std::size_t i = 1; i < report.frames.size(); ++i)
        callerFound |= report.frames[i].pc > *caller && report.frames[i].pc < *caller + 512;
    EXPECT_TRUE(callerFound);
    ExpectFramesInImage(report, program, *bias);
    EXPECT_EQ(report.cut, report.code == 0xC00000FD) << "only the overflow has a chain beyond the cap";
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashKindTest, testing::ValuesIn(kCrashCases));

// A thread that never asked for an alternate stack has nowhere to run the
// handler once its stack is gone: the kernel ends the process at once.
TEST_F(CrashReportTest, OverflowOnAThreadWithoutAlternateStackEndsTheProcessUnreported) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer gives every thread an alternate stack of its own";
#endif
    fs::path program = InstallCrasher();
    ChildResult result = RunChild(program, {{"overflow", "--unprepared-thread"}});
    ExpectKilledBy(result, SIGSEGV);
    EXPECT_FALSE(fs::exists(program.string() + ".RPT"));
}

TEST_F(CrashReportTest, CrashesAppendReportsWithTheReportFilesOwnTimes) {
    fs::path program = InstallCrasher();
    fs::path reportPath = program.string() + ".RPT";
    ChildResult first = RunChild(program, {{"null-write"}});
    ExpectKilledBy(first, SIGSEGV);
    std::string afterFirst = ReadReportFile(reportPath);
    Report one = OnlyReport(reportPath);
    // Memory contents and paths are the owner's alone, also in a file that an
    // older build left readable.
    const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(reportPath).permissions(), ownerOnly);
    fs::permissions(reportPath, ownerOnly | fs::perms::group_read | fs::perms::others_read);
    // A new file: created and written by this report, in winter time.
    EXPECT_TRUE(IsLocalTimeDuring(one.created, first)) << one.created;
    EXPECT_TRUE(IsLocalTimeDuring(one.written, first)) << one.written;

    // Last access in summer time, which the next report must show as it is.
    std::int64_t accessed = UtcInstant(2024, 7, 1, 10, 0, 0);
    struct timespec times[2] = {{static_cast<time_t>(accessed), 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, reportPath.c_str(), times, 0), 0);

    ChildResult second = RunChild(program, {{"divide"}});
    ExpectKilledBy(second, SIGFPE);
    std::string file = ReadReportFile(reportPath);
    EXPECT_EQ(fs::status(reportPath).permissions(), ownerOnly);
    EXPECT_EQ(file.substr(0, afterFirst.size()), afterFirst) << "the first report was changed";
    std::vector<std::string> reports = SplitReports(file);
    ASSERT_EQ(reports.size(), 2u);
    Report two;
    ASSERT_TRUE(ParseReport(reports[1], &two));
    EXPECT_EQ(two.code, 0xC0000094u);

    struct statx info {};
    ASSERT_EQ(statx(AT_FDCWD, reportPath.c_str(), 0, STATX_BTIME | STATX_CTIME, &info), 0);
    std::int64_t created = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_ctime.tv_sec;
    EXPECT_EQ(two.created, LocalText(created));
    EXPECT_EQ(two.created, one.created);
    EXPECT_EQ(two.accessed, "2024-07-01 12:00:00");  // UTC+2 in summer
    EXPECT_TRUE(IsLocalTimeDuring(two.written, second)) << two.written;
}

TEST_F(CrashReportTest, PreviousHandlerRunsAfterTheReportIsWritten) {
    fs::path program = InstallCrasher();
    RunOptions options;
    options.args = {"null-write", "--thread"};
    options.previousHandler = true;
    ChildResult result = RunChild(program, options);
    ExpectKilledBy(result, SIGSEGV);
    auto size = fs::file_size(program.string() + ".RPT");
    EXPECT_NE(result.output.find("previous-handler 11 report-size " + std::to_string(size) + "\n"),
              std::string::npos)
        << result.output;
    OnlyReport(program.string() + ".RPT");
}

// The report file cannot be opened: nothing is written, the previous handler
// still runs and the process still ends by the signal. Tests run as root, who
// may write anywhere, so the crasher gives up root for the read-only directory.
struct UnwritableCase {
    const char* label;
    bool reportPathIsDirectory;
};
class UnwritableReportTest : public CrashReportTest, public testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableReportTest, NothingIsWrittenAndThePreviousHandlerRuns) {
    fs::path program = InstallCrasher();
    fs::path reportPath = program.string() + ".RPT";
    RunOptions options;
    options.args = {"ud2"};
    options.previousHandler = true;
    if (GetParam().reportPathIsDirectory) {
        fs::create_directory(reportPath);
    } else {
        options.args.push_back("--as-nobody");
        ASSERT_EQ(chmod(m_dir.c_str(), 0555), 0);
    }
    ChildResult result = RunChild(program, options);
    ExpectKilledBy(result, SIGILL);
    EXPECT_NE(result.output.find("previous-handler 4 report-size -1\n"), std::string::npos) << result.output;
    if (GetParam().reportPathIsDirectory) {
        EXPECT_TRUE(fs::is_empty(reportPath));
    } else {
        EXPECT_FALSE(fs::exists(reportPath));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()),
              GetParam().reportPathIsDirectory ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Unwritable, UnwritableReportTest,
                         testing::Values(UnwritableCase{"ReportPathIsADirectory", true},
                                         UnwritableCase{"ReadOnlyDirectory", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The default action follows the report, so the system keeps its core.
TEST_F(CrashReportTest, LeavesACoreWhereTheSystemKeepsThem) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer turns core files off";
#endif
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    if (core.rlim_max == 0) GTEST_SKIP() << "core files are disabled here";
    fs::path program = InstallCrasher();
    RunOptions options;
    options.args = {"null-write"};
    options.allowCore = true;
    ChildResult result = RunChild(program, options);
    ExpectKilledBy(result, SIGSEGV);
    EXPECT_TRUE(WCOREDUMP(result.status));
    OnlyReport(program.string() + ".RPT");
}

// The report is named after the executable where it really runs from.
TEST_F(CrashReportTest, ReportLiesBesideTheExecutableUnderItsName) {
    fs::path program = InstallCrasher("crasher.bin", "Отчёты.d");
    ChildResult result = RunChild(program, {{"null-write"}});
    ExpectKilledBy(result, SIGSEGV);
    Report report = OnlyReport(program.parent_path() / "crasher.RPT");
    EXPECT_EQ(report.modulePath, program.string());
    EXPECT_EQ(report.faultModule, program.string());
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 2);
}

// ---- frame chains that lead into memory that cannot be read

struct FrameCase {
    const char* mode;
    std::size_t frames;
};
class BrokenFrameChainTest : public CrashReportTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(BrokenFrameChainTest, CallStackEndsWithoutASecondFault) {
    fs::path program = InstallCrasher();
    ChildResult result = RunChild(program, {{GetParam().mode}});
    ExpectKilledBy(result, SIGSEGV);
    // A fault inside the handler would end the process before the report is whole.
    Report report = OnlyReport(program.string() + ".RPT");
    auto frame = Fact(result.output, "frame");
    auto faultFunction = Fact(result.output, "fault-function");
    ASSERT_TRUE(frame && faultFunction) << result.output;
    ASSERT_EQ(report.frames.size(), GetParam().frames);
    EXPECT_EQ(report.frames[0].pc, report.faultAddress);
    EXPECT_GE(report.faultAddress, *faultFunction);
    EXPECT_LT(report.faultAddress, *faultFunction + 16);
    EXPECT_EQ(report.frames[0].frame, *frame);
    if (GetParam().frames == 2) {
        EXPECT_EQ(report.frames[1].pc, 0x1111u);
        EXPECT_EQ(report.frames[1].frame, *frame + 4096);
        EXPECT_EQ(report.frames[1].module, "");  // in no image
        EXPECT_EQ(report.frames[1].logical.section, 0u);
        EXPECT_EQ(report.frames[1].logical.offset, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, BrokenFrameChainTest,
                         testing::Values(FrameCase{"frame-misaligned", 1}, FrameCase{"frame-unmapped", 1},
                                         FrameCase{"frame-protnone", 1}, FrameCase{"frame-readonly", 1},
                                         FrameCase{"frame-next-protnone", 1},
                                         FrameCase{"frame-fake-chain", 2}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::erase(name, '-');
                             return name;
                         });

// ---- in this process: the pieces the handler is built from

TEST(CrashReportNaming, ReportPathFromTheExecutablePath) {
    struct Case {
        const char* executable;
        const char* report;
    };
    const Case cases[] = {
        {"/opt/orvet/orvet-opcserver", "/opt/orvet/orvet-opcserver.RPT"},
        {"/opt/orvet/orvet.exe", "/opt/orvet/orvet.RPT"},
        {"/opt/orvet/orvet.server", "/opt/orvet/orvet.RPT"},  // everything after the dot is replaced
        {"/opt/orvet/orvet.v2", "/opt/orvet/orvet.v2.RPT"},   // fewer than three characters: no extension
        {"/opt/orvet.d/server", "/opt/orvet.d/server.RPT"},   // a dot in a directory is no extension
        {"/opt/orvet/.server", "/opt/orvet/.server.RPT"},     // nor is the dot of a hidden file
    };
    for (const Case& c : cases) {
        char report[64];
        ASSERT_TRUE(CCrashLog::MakeReportPath(c.executable, report, sizeof(report))) << c.executable;
        EXPECT_STREQ(report, c.report);
    }
    char small[16];
    EXPECT_FALSE(CCrashLog::MakeReportPath("/opt/orvet/orvet-opcserver", small, sizeof(small)));
}

// The load bias of the loaded image whose name contains nameContains (the executable
// for an empty one), and its name.
struct LoadedImage {
    std::string nameContains;
    std::string name;
    std::uint64_t bias = 0;
};

int FindImage(struct dl_phdr_info* info, std::size_t, void* data) {
    auto* image = static_cast<LoadedImage*>(data);
    std::string name = info->dlpi_name;
    bool isExecutable = image->nameContains.empty() && name.empty();
    if (!isExecutable && (image->nameContains.empty() || name.find(image->nameContains) == std::string::npos))
        return 0;
    image->name = name;
    image->bias = info->dlpi_addr;
    return 1;
}

TEST(CrashReportSections, AddressesInImagesAndOutsideThem) {
    WCHAR module[4096];
    DWORD section = 99;
    std::uint64_t offset = 99;

    // A function of this executable.
    LoadedImage self;
    dl_iterate_phdr(&FindImage, &self);
    auto address = reinterpret_cast<std::uint64_t>(&LoadSegments);
    ASSERT_TRUE(CCrashLog::AddressToSection(address, module, 4096, section, offset));
    EXPECT_EQ(Utf16ToUtf8(module), fs::read_symlink("/proc/self/exe").string());
    auto expected = ExpectedLogical("/proc/self/exe", self.bias, address);
    ASSERT_TRUE(expected);
    EXPECT_EQ(section, expected->section);
    EXPECT_EQ(offset, expected->offset);

    // A function of the C library.
    LoadedImage libc;
    libc.nameContains = "libc.so";
    dl_iterate_phdr(&FindImage, &libc);
    ASSERT_FALSE(libc.name.empty());
    // Looked up in the library itself: a sanitizer build puts its own write in front.
    void* handle = dlopen(libc.name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    address = reinterpret_cast<std::uint64_t>(dlsym(handle, "write"));
    dlclose(handle);
    ASSERT_TRUE(CCrashLog::AddressToSection(address, module, 4096, section, offset));
    EXPECT_EQ(fs::canonical(Utf16ToUtf8(module)), fs::canonical(libc.name));
    expected = ExpectedLogical(libc.name, libc.bias, address);
    ASSERT_TRUE(expected);
    EXPECT_EQ(section, expected->section);
    EXPECT_EQ(offset, expected->offset);

    // The vDSO starts with its first loadable segment.
    address = getauxval(AT_SYSINFO_EHDR);
    ASSERT_NE(address, 0u);
    ASSERT_TRUE(CCrashLog::AddressToSection(address, module, 4096, section, offset));
    EXPECT_EQ(Utf16ToUtf8(module), "[vdso]");
    EXPECT_EQ(section, 1u);
    EXPECT_EQ(offset, 0u);

    // Heap, stack and unmapped memory are in no image.
    auto heap = std::make_unique<int>(1);
    int onStack = 0;
    for (std::uint64_t outside : {reinterpret_cast<std::uint64_t>(heap.get()),
                                  reinterpret_cast<std::uint64_t>(&onStack), std::uint64_t{0x10}}) {
        module[0] = u'x';
        section = 99;
        offset = 99;
        EXPECT_FALSE(CCrashLog::AddressToSection(outside, module, 4096, section, offset))
            << std::hex << outside;
        EXPECT_EQ(module[0], u'\0');
        EXPECT_EQ(section, 0u);
        EXPECT_EQ(offset, 0u);
    }
}

TEST(CrashReportMemory, ReadsThatFailInsteadOfFaulting) {
    long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 0x5A, 3 * page);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(pages + 2 * page, page, PROT_READ), 0);
    auto at = [&](long offset) { return reinterpret_cast<std::uintptr_t>(pages + offset); };

    std::uint64_t word = 0;
    EXPECT_TRUE(crash_memory::SafeRead(at(8), &word, sizeof(word)));
    EXPECT_EQ(word, 0x5A5A5A5A5A5A5A5Au);
    EXPECT_FALSE(crash_memory::SafeRead(at(page), &word, sizeof(word)));
    EXPECT_FALSE(crash_memory::SafeRead(at(page - 4), &word, sizeof(word)));  // straddles into the hole
    EXPECT_TRUE(crash_memory::SafeRead(at(2 * page), &word, sizeof(word)));
    EXPECT_FALSE(crash_memory::SafeRead(0x10, &word, sizeof(word)));

    ASSERT_TRUE(crash_memory::TakeSnapshot());
    EXPECT_TRUE(crash_memory::IsWritable(at(0), 16));
    EXPECT_FALSE(crash_memory::IsWritable(at(page - 8), 16));
    EXPECT_FALSE(crash_memory::IsWritable(at(2 * page), 16));  // readable, not writable
    munmap(pages, 3 * page);
}

// Codes the crasher cannot bring about on this machine, from the si_code alone.
TEST(CrashReportCodes, SignalCodesWithoutARealCrash) {
    struct Case {
        int signal;
        int code;
        std::uint32_t expected;
        const char* name;
    };
    const Case cases[] = {
        {SIGILL, ILL_PRVOPC, 0xC0000096, "PRIV_INSTRUCTION"},
        {SIGFPE, FPE_INTOVF, 0xC0000095, "INT_OVERFLOW"},
        {SIGFPE, FPE_FLTSUB, 0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
        {SIGTRAP, TRAP_TRACE, 0x80000004, "SINGLE_STEP"},
        {SIGBUS, BUS_OBJERR, 0xC0000006, "IN_PAGE_ERROR"},
        {SIGSEGV, SI_USER, 0xE00B0000, "Unknown exception (signal 11 SIGSEGV, code 0 SI_USER)"},
        {SIGTRAP, 77, 0xE005004D, "Unknown exception (signal 5 SIGTRAP, code 77)"},
    };
    for (const Case& c : cases) {
        siginfo_t info{};
        info.si_signo = c.signal;
        info.si_code = c.code;
        DWORD code = CCrashLog::ExceptionCodeFromSignal(c.signal, &info, nullptr);
        EXPECT_EQ(code, c.expected) << c.name;
        EXPECT_EQ(Utf16ToUtf8(CCrashLog::ExceptionCodeName(code)), c.name);
    }
}

// The handler's local time, from offsets worked out at start, agrees with the
// C library across the zone's changes, in zones with and without daylight saving.
TEST(CrashReportClock, LocalTimeAgreesWithTheCLibrary) {
    const char* saved = std::getenv("TZ");
    std::string savedZone = saved ? saved : "";
    for (const char* zone : {"Europe/Berlin", "Europe/Moscow", "UTC"}) {
        setenv("TZ", zone, 1);
        tzset();
        std::int64_t centre = UtcInstant(2018, 6, 1, 0, 0, 0);
        crash_clock::PrepareZoneAround(centre);
        std::vector<std::int64_t> instants;
        for (std::int64_t t = centre - 9L * 365 * 86400; t < centre + 9L * 365 * 86400; t += 86400 / 3 + 7)
            instants.push_back(t);
        // Around the changes themselves, to the second.
        for (std::int64_t change : {UtcInstant(2018, 3, 25, 1, 0, 0), UtcInstant(2018, 10, 28, 1, 0, 0),
                                    UtcInstant(2011, 3, 26, 23, 0, 0), UtcInstant(2014, 10, 25, 22, 0, 0)})
            for (std::int64_t d = -2; d <= 2; ++d) instants.push_back(change + d);
        for (std::int64_t t : instants) {
            crash_clock::LocalTime local = crash_clock::ToLocal(t);
            WCHAR date[80], time[80];
            crash_clock::FormatDate(local, date, 80);
            crash_clock::FormatTime(local, time, 80);
            ASSERT_EQ(Utf16ToUtf8(date) + " " + Utf16ToUtf8(time), LocalText(t)) << zone << " at " << t;
        }
    }
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(CrashReportText, FormatsAndDecodesIntoBoundedBuffers) {
    WCHAR out[64];
    crash_text::Format(out, 64, u"%08X|%016lX|%d|%05d|%-4s|%s", 0xC0000005u, 0x7FFE12345678ul, -42, -42,
                       u"ab", static_cast<const WCHAR*>(nullptr));
    EXPECT_EQ(Utf16ToUtf8(out), "C0000005|00007FFE12345678|-42|-0042|ab  |");
    WCHAR small[8];
    EXPECT_EQ(crash_text::Format(small, 8, u"%s", u"0123456789"), 7);
    EXPECT_EQ(Utf16ToUtf8(small), "0123456");

    struct Case {
        const char* utf8;
        std::size_t capacity;
        std::u16string expected;
    };
    const Case cases[] = {
        {"/opt/Отчёты", 32, u"/opt/Отчёты"},
        {"a\xFF"
         "b",
         32, u"a\uFFFDb"},                  // not UTF-8
        {"\xC0\xAF", 32, u"\uFFFD\uFFFD"},  // overlong
        {"x\xF0\x9F\x98\x80", 32, u"x\U0001F600"},
        {"x\xF0\x9F\x98\x80", 3, u"x"},  // a surrogate pair is not split
    };
    for (const Case& c : cases) {
        WCHAR decoded[32];
        crash_text::DecodeUtf8(c.utf8, crash_text::npos, decoded, c.capacity);
        EXPECT_EQ(std::u16string(decoded), c.expected) << c.utf8;
    }
}

}  // namespace
