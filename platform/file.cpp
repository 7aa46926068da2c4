// POSIX files behind the UTF-16 file interface.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/text.h"

namespace {

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A renamed file survives a crash only once its folder entry is on disk too.
void SyncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

ReadableFile ReadableFile::OpenAlways(const WCHAR* path) {
    ReadableFile file;
    if (!path || !*path) return file;
    const std::string utf8 = Utf16ToUtf8(path);
    do {
        file.m_fd = open(utf8.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    } while (file.m_fd < 0 && errno == EINTR);
    return file;
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

bool ReadableFile::Read(void* buffer, DWORD size, DWORD* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (m_fd < 0 || (size > 0 && !buffer)) return false;
    DWORD total = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (total < size) {
        const ssize_t got = read(m_fd, bytes + total, size - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (bytesRead) *bytesRead = total;
            return false;
        }
        if (got == 0) break;
        total += static_cast<DWORD>(got);
    }
    if (bytesRead) *bytesRead = total;
    return true;
}

void ReadableFile::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

AtomicFileWriter::AtomicFileWriter(const WCHAR* target)
    : AtomicFileWriter(target && *target ? Utf16ToUtf8(target) : std::string()) {}

AtomicFileWriter::AtomicFileWriter(std::string targetUtf8) : m_target(std::move(targetUtf8)) {
    if (m_target.empty() || m_target.back() == '/') {
        m_error = EINVAL;
        return;
    }
    std::string pattern = m_target + ".new-XXXXXX";
    // mkostemp creates the file with mode 0600 and a name nobody else holds.
    m_fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    m_temporary = std::move(pattern);
    if (fchmod(m_fd, 0600) != 0) m_error = errno;
    KeepOwner();
}

void AtomicFileWriter::KeepOwner() {
    // Root editing the service's file must leave it the service's, or the
    // service could no longer read it; only root can give a file away, and
    // anyone else replacing a file of another owner keeps the new file theirs.
    struct stat old {};
    if (m_error != 0 || stat(m_target.c_str(), &old) != 0) return;
    if (old.st_uid == geteuid() && old.st_gid == getegid()) return;
    if (geteuid() == 0 && fchown(m_fd, old.st_uid, old.st_gid) != 0) m_error = errno;
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!m_committed) Discard();
}

bool AtomicFileWriter::Write(const void* data, std::size_t size) {
    if (m_fd < 0 || m_error != 0) return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(m_fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool AtomicFileWriter::Commit() {
    if (m_fd < 0 || m_error != 0 || m_committed) return false;
    if (fsync(m_fd) != 0) m_error = errno;
    if (close(m_fd) != 0 && m_error == 0) m_error = errno;
    m_fd = -1;
    if (m_error == 0 && rename(m_temporary.c_str(), m_target.c_str()) != 0) m_error = errno;
    if (m_error != 0) {
        Discard();
        return false;
    }
    m_committed = true;
    SyncFolder(FolderOf(m_target));
    return true;
}

void AtomicFileWriter::Discard() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.empty()) {
        unlink(m_temporary.c_str());
        m_temporary.clear();
    }
}

bool DeleteFileW(const WCHAR* path) {
    if (!path || !*path) return false;
    return unlink(Utf16ToUtf8(path).c_str()) == 0;
}
