// The file-information block: the executable, the report file's own times and
// the version information the product carries.
#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>

#include "crash/crash_clock.h"
#include "crash/crash_log.h"
#include "crash/crash_report_file.h"

WCHAR CCrashLog::s_szModulePath[kPathCapacity];

namespace {

#ifndef ORVET_VERSION_MAJOR
#error "the product version comes from the build (ORVET_VERSION_MAJOR ...)"
#endif

// The fixed file information a version resource of this product carries.
struct FixedFileInfo {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

constexpr DWORD kVersionMS = (ORVET_VERSION_MAJOR << 16) | ORVET_VERSION_MINOR;
constexpr DWORD kVersionLS = (ORVET_VERSION_PATCH << 16) | ORVET_VERSION_TWEAK;
constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;
constexpr DWORD kFixedInfoVersion = 0x00010000;
constexpr DWORD kFileFlagsMask = 0x3F;  // VS_FFI_FILEFLAGSMASK
#ifdef NDEBUG
constexpr DWORD kFileFlags = 0;
#else
constexpr DWORD kFileFlags = 0x1;  // VS_FF_DEBUG
#endif
constexpr DWORD kFileOsUnknown = 0;  // no VOS_ value stands for Linux
constexpr DWORD kFileTypeApp = 0x1;  // VFT_APP

constexpr FixedFileInfo kFixedFileInfo = {
    kFixedInfoSignature, kFixedInfoVersion, kVersionMS,   kVersionLS, kVersionMS, kVersionLS, kFileFlagsMask,
    kFileFlags,          kFileOsUnknown,    kFileTypeApp, 0,          0,          0,
};

struct FileTimes {
    std::int64_t created;
    std::int64_t accessed;
    std::int64_t written;
};

// Creation is the birth time where the file system keeps one, else the time of
// the last status change.
bool ReadFileTimes(int fd, FileTimes* times) {
    struct statx info {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) == 0) {
        times->created = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_ctime.tv_sec;
        times->accessed = info.stx_atime.tv_sec;
        times->written = info.stx_mtime.tv_sec;
        return true;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    times->created = status.st_ctim.tv_sec;
    times->accessed = status.st_atim.tv_sec;
    times->written = status.st_mtim.tv_sec;
    return true;
}

}  // namespace

void CCrashLog::WriteFileTime(const WCHAR* format, std::int64_t unixSeconds) {
    WCHAR date[80];
    WCHAR time[80];
    crash_clock::LocalTime local = crash_clock::ToLocal(unixSeconds);
    crash_clock::FormatDate(local, date, std::size(date));
    crash_clock::FormatTime(local, time, std::size(time));
    crash_report::Line(format, date, time);
}

void CCrashLog::WriteModuleInfo() {
    FileTimes times{};
    if (crash_report::Handle() < 0 || !ReadFileTimes(crash_report::Handle(), &times)) return;

    crash_report::Line(u"**********************************************************\n");
    crash_report::Line(u"File information:\n");
    crash_report::Line(u"\nDirectory and file name: %s\n", s_szModulePath);

    WriteFileTime(u"\nCreation Time : %s %s\n", times.created);
    WriteFileTime(u"Last Access Time : %s %s\n", times.accessed);
    WriteFileTime(u"Last Write Time : %s %s\n", times.written);

    const FixedFileInfo& v = kFixedFileInfo;
    crash_report::Line(
        u"\nSignature : %08X\nStrucVersion : %08X\nFileVersionMS : %08X\nFileVersionLS : %08X\n"
        u"ProductVersionMS : %08X\nProductVersionLS : %08X\nFileFlagsMask : %08X\nFileFlags : %08X\n"
        u"FileOS : %08X\nFileType : %08X\nFileSubtype : %08X\nFileDateMS : %08X\nFileDateLS : %08X\n",
        v.dwSignature, v.dwStrucVersion, v.dwFileVersionMS, v.dwFileVersionLS, v.dwProductVersionMS,
        v.dwProductVersionLS, v.dwFileFlagsMask, v.dwFileFlags, v.dwFileOS, v.dwFileType, v.dwFileSubtype,
        v.dwFileDateMS, v.dwFileDateLS);

    crash_report::Line(u"**********************************************************\n");
}
