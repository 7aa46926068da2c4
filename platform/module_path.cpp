// The executable path from /proc/self/exe, or the link it was started by.
#include "platform/module_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/text.h"

std::u16string ExecutablePath() {
    std::vector<char> link(4096);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", link.data(), link.size());
        if (length < 0) return {};
        if (static_cast<std::size_t>(length) < link.size())
            return Utf8ToUtf16(std::string_view(link.data(), static_cast<std::size_t>(length)));
        link.resize(link.size() * 2);
    }
}

namespace {

// Set once in main before any other thread runs.
std::u16string g_startPath;

bool SameFile(const char* a, const char* b) {
    struct stat first {};
    struct stat second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

void RememberStartPath(const char* argv0) {
    g_startPath.clear();
    if (argv0 == nullptr || argv0[0] != '/') return;
    if (SameFile(argv0, "/proc/self/exe")) g_startPath = Utf8ToUtf16(argv0);
}

std::u16string ModulePath() {
    return g_startPath.empty() ? ExecutablePath() : g_startPath;
}

DWORD GetModuleFileNameW(HINSTANCE, WCHAR* buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    const std::u16string path = ModulePath();
    if (path.empty()) {
        buffer[0] = 0;
        return 0;
    }
    if (path.size() < size) {
        std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
        buffer[path.size()] = 0;
        return static_cast<DWORD>(path.size());
    }
    std::memcpy(buffer, path.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    return size;
}
