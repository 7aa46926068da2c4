// Orvet.cfg: a 16-byte signature, a little-endian 32-bit record count, then one
// 900-byte record per database: data source name, login and password, each 150
// UTF-16LE units ending with a NUL. Readers take only the units before each NUL
// and never compare the signature.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "model/records.h"
#include "platform/file.h"
#include "platform/types.h"

inline constexpr std::size_t kConfigSignatureSize = 16;
inline constexpr std::size_t kConfigCountSize = 4;
inline constexpr std::size_t kConfigHeaderSize = kConfigSignatureSize + kConfigCountSize;
inline constexpr std::size_t kConfigTextBytes = kNameCapacity * 2;
inline constexpr std::size_t kConfigRecordSize = 3 * kConfigTextBytes;

using ConfigRecordBytes = std::array<BYTE, kConfigRecordSize>;

// The signature written: the DA server class id in its binary layout.
std::array<BYTE, kConfigSignatureSize> ConfigSignature();

// The three texts of one record from its 900 bytes; each text ends at its first
// NUL, and one without a NUL in its 150 units is cut to 149. The points list is
// left as it is.
void DecodeConfigRecord(const ConfigRecordBytes& bytes, DBRecord& record);
// The 900 bytes of a record: every text up to its NUL, zeros after it.
ConfigRecordBytes EncodeConfigRecord(const DBRecord& record);

// Reads the file in its order: header, count, records. Nothing is sized by the
// count, so a count far beyond the file costs nothing until records are read,
// and every record past the end comes back empty at once.
class ConfigFileReader {
public:
    // Opens for reading; a missing file is created empty. nullopt when the file
    // cannot be opened.
    static std::optional<ConfigFileReader> Open(const WCHAR* path);

    // The 16 signature bytes must all be there; their values do not matter.
    bool ReadHeader();
    // The record count, 0 before the read; bytes missing at the end of the file
    // count as zeros, so 17 to 19 bytes give a count of the bytes present.
    DWORD ReadCount();
    // Fills the record's three texts from the next 900 bytes; what the file
    // lacks stays zero, so a record past the end has three empty texts.
    void ReadRecord(DBRecord& record);
    // True once a read has met the end of the file (or a read error): every
    // record from here on is empty.
    bool AtEnd() const { return m_atEnd; }

private:
    explicit ConfigFileReader(ReadableFile file) : m_file(std::move(file)) {}
    // Reads up to size bytes; returns how many arrived.
    DWORD ReadUpTo(void* buffer, DWORD size);

    ReadableFile m_file;
    bool m_atEnd = false;
};

// The records of the file, texts only (no catalogue), in file order. Like the
// window's reader it stops at the first record without a name, which is where
// a count beyond the file ends. A missing file is created empty; false when the
// file cannot be opened.
[[nodiscard]] bool ReadConfigRecords(const WCHAR* path, std::vector<DBRecord>& records);

// Writes the signature, the count and the records' texts to a new file beside
// path (mode 0600) and renames it into place. False when anything failed; the
// old file is then as it was.
bool WriteConfigFile(const WCHAR* path, const std::vector<DBRecord>& records);
