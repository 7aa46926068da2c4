#include "crash/crash_report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>

#include "crash/crash_text.h"

namespace crash_report {

namespace {

constexpr std::size_t kLineCapacity = 1024;

int g_reportFile = -1;  // open only while a report is written
WCHAR g_line[kLineCapacity];

void WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(fd, p, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // write errors are ignored
        p += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

bool Open(const char* path) {
    if (path == nullptr || !path[0]) return false;
    // The report holds memory contents and paths: for the owner's eyes only,
    // also when an older report was readable by others.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    // Held by another process writing its own report: as a file opened without
    // sharing, ours is left out.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    g_reportFile = fd;
    return true;
}

void Close() {
    if (g_reportFile < 0) return;
    fsync(g_reportFile);  // written through before the process goes
    close(g_reportFile);
    g_reportFile = -1;
}

int Handle() { return g_reportFile; }

int Line(const WCHAR* format, ...) {
    std::va_list args;
    va_start(args, format);
    int length = crash_text::FormatV(g_line, kLineCapacity, format, args);
    va_end(args);
    if (g_reportFile < 0) return 0;
    WriteAll(g_reportFile, g_line, static_cast<std::size_t>(length) * sizeof(WCHAR));
    return length;
}

}  // namespace crash_report
