// Files as the configuration needs them: a reader that creates a missing file
// empty (OPEN_ALWAYS), and a writer that replaces a file whole or not at all.
// Paths are UTF-16 here and UTF-8 on disk.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

class ReadableFile {
public:
    // Opens path for reading; a missing file is created, empty, with mode 0600.
    static ReadableFile OpenAlways(const WCHAR* path);

    ReadableFile() = default;
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile() { Close(); }

    bool IsOpen() const { return m_fd >= 0; }
    // Reads up to size bytes from the current position, fewer only at the end of
    // the file; *bytesRead gets the count. False on a read error or a closed file.
    bool Read(void* buffer, DWORD size, DWORD* bytesRead);
    void Close();

private:
    int m_fd = -1;
};

// Writes a new file beside the target (mode 0600, the owner of a target that
// exists kept when root writes it) and renames it into place on
// Commit, after it is on disk. Until then, and whenever anything fails, the old
// file stays whole; an uncommitted new file is removed by the destructor.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const WCHAR* target);
    explicit AtomicFileWriter(std::string targetUtf8);
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    bool IsOpen() const { return m_fd >= 0; }
    // False when the data could not be written; the writer then refuses to commit.
    bool Write(const void* data, std::size_t size);
    bool Write(std::string_view data) { return Write(data.data(), data.size()); }
    // Puts the new file in place of the target; true only when it is there.
    bool Commit();
    // The errno of the first failure, 0 when none.
    int ErrorNumber() const { return m_error; }

private:
    void Discard();
    void KeepOwner();

    std::string m_target;
    std::string m_temporary;
    int m_fd = -1;
    int m_error = 0;
    bool m_committed = false;
};

// Removes a file; false when it could not be removed (a missing one included).
bool DeleteFileW(const WCHAR* path);
