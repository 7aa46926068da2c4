#include "config/config_file.h"

#include <algorithm>

#include "res/server_ids.h"
#include "platform/guid.h"

namespace {

constexpr std::size_t kRecordTextOffsets[3] = {0, kConfigTextBytes, 2 * kConfigTextBytes};

void DecodeText(const BYTE* bytes, NameBuffer& text) {
    std::size_t length = 0;
    for (; length + 1 < kNameCapacity; ++length) {
        const WCHAR unit = static_cast<WCHAR>(bytes[2 * length] | (bytes[2 * length + 1] << 8));
        if (unit == 0) break;
        text[length] = unit;
    }
    std::fill(text + length, text + kNameCapacity, WCHAR{0});
}

void EncodeText(const NameBuffer& text, BYTE* bytes) {
    for (std::size_t i = 0; i + 1 < kNameCapacity && text[i] != 0; ++i) {
        bytes[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
}

}  // namespace

std::array<BYTE, kConfigSignatureSize> ConfigSignature() {
    return GuidToBytes(CLSID_DAServer);
}

void DecodeConfigRecord(const ConfigRecordBytes& bytes, DBRecord& record) {
    DecodeText(bytes.data() + kRecordTextOffsets[0], record.name);
    DecodeText(bytes.data() + kRecordTextOffsets[1], record.login);
    DecodeText(bytes.data() + kRecordTextOffsets[2], record.password);
}

ConfigRecordBytes EncodeConfigRecord(const DBRecord& record) {
    ConfigRecordBytes bytes{};
    EncodeText(record.name, bytes.data() + kRecordTextOffsets[0]);
    EncodeText(record.login, bytes.data() + kRecordTextOffsets[1]);
    EncodeText(record.password, bytes.data() + kRecordTextOffsets[2]);
    return bytes;
}

std::optional<ConfigFileReader> ConfigFileReader::Open(const WCHAR* path) {
    ReadableFile file = ReadableFile::OpenAlways(path);
    if (!file.IsOpen()) return std::nullopt;
    return ConfigFileReader(std::move(file));
}

DWORD ConfigFileReader::ReadUpTo(void* buffer, DWORD size) {
    if (m_atEnd) return 0;
    DWORD got = 0;
    if (!m_file.Read(buffer, size, &got)) got = 0;
    if (got < size) m_atEnd = true;
    return got;
}

bool ConfigFileReader::ReadHeader() {
    BYTE signature[kConfigSignatureSize];
    return ReadUpTo(signature, sizeof signature) == sizeof signature;
}

DWORD ConfigFileReader::ReadCount() {
    BYTE count[kConfigCountSize] = {};
    ReadUpTo(count, sizeof count);
    return static_cast<DWORD>(count[0]) | static_cast<DWORD>(count[1]) << 8 |
           static_cast<DWORD>(count[2]) << 16 | static_cast<DWORD>(count[3]) << 24;
}

void ConfigFileReader::ReadRecord(DBRecord& record) {
    ConfigRecordBytes bytes{};
    ReadUpTo(bytes.data(), static_cast<DWORD>(bytes.size()));
    DecodeConfigRecord(bytes, record);
}

bool WriteConfigFile(const WCHAR* path, const std::vector<DBRecord>& records) {
    AtomicFileWriter writer(path);
    if (!writer.IsOpen()) return false;

    const auto signature = ConfigSignature();
    const DWORD count = static_cast<DWORD>(records.size());
    const BYTE countBytes[kConfigCountSize] = {static_cast<BYTE>(count), static_cast<BYTE>(count >> 8),
                                               static_cast<BYTE>(count >> 16),
                                               static_cast<BYTE>(count >> 24)};
    bool written =
        writer.Write(signature.data(), signature.size()) && writer.Write(countBytes, sizeof countBytes);
    for (std::size_t i = 0; written && i < records.size(); ++i) {
        const auto bytes = EncodeConfigRecord(records[i]);
        written = writer.Write(bytes.data(), bytes.size());
    }
    return written && writer.Commit();
}

bool ReadConfigRecords(const WCHAR* path, std::vector<DBRecord>& records) {
    records.clear();
    auto reader = ConfigFileReader::Open(path);
    if (!reader) return false;
    if (!reader->ReadHeader()) return true;  // an empty (new) file holds no records
    const DWORD count = reader->ReadCount();
    for (DWORD i = 0; i < count; ++i) {
        DBRecord record;
        reader->ReadRecord(record);
        if (record.name[0] == 0) break;
        records.push_back(std::move(record));
    }
    return true;
}
