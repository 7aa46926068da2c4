// The store's text format (UTF-8, one record a line, fields separated by tabs,
// '%', tab, CR, LF and other control characters written as %XX of their UTF-8
// bytes):
//   orvet-registry 1
//   key    <path>
//   value  <path>  <name>  sz|expand_sz  <text without its terminator>
//   value  <path>  <name>  hex:<type>    <data as hex digits>
// An empty value name is the default value; an empty value path is the root.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/registry_internal.h"
#include "platform/text.h"

namespace registry_internal {

namespace {

constexpr std::string_view kHeader = "orvet-registry 1";

// ---------------------------------------------------------------- the text format

void AppendEscaped(std::string& out, std::u16string_view text) {
    for (const char c : Utf16ToUtf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == '%') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", byte);
            out += code;
        } else {
            out += c;
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Strict UTF-8 to UTF-16: a malformed sequence fails instead of being replaced.
bool DecodeUtf8(std::string_view utf8, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length;
        char32_t code;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > utf8.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return true;
}

bool Unescape(std::string_view field, std::u16string& out) {
    std::string bytes;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            bytes += field[i];
            continue;
        }
        if (i + 2 >= field.size()) return false;
        const int high = HexDigit(field[i + 1]);
        const int low = HexDigit(field[i + 2]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return DecodeUtf8(bytes, out);
}

// A string value is kept as text when it is one terminated, well-formed string.
std::optional<std::u16string> AsText(const Value& value) {
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return std::nullopt;
    if (value.data.size() < 2 || value.data.size() % 2 != 0) return std::nullopt;
    std::u16string text(value.data.size() / 2, u'\0');
    std::memcpy(text.data(), value.data.data(), value.data.size());
    if (text.back() != 0) return std::nullopt;
    text.pop_back();
    if (text.find(u'\0') != std::u16string::npos || !IsWellFormedUtf16(text)) return std::nullopt;
    return text;
}

void SerializeNode(const Node& node, const std::u16string& path, std::string& out) {
    if (!path.empty()) {
        out += "key\t";
        AppendEscaped(out, path);
        out += '\n';
    }
    for (const auto& [key, value] : node.values) {
        out += "value\t";
        AppendEscaped(out, path);
        out += '\t';
        AppendEscaped(out, value.name);
        if (auto text = AsText(value)) {
            out += value.type == REG_SZ ? "\tsz\t" : "\texpand_sz\t";
            AppendEscaped(out, *text);
        } else {
            out += "\thex:" + std::to_string(value.type) + "\t";
            static constexpr char kDigits[] = "0123456789abcdef";
            for (const BYTE byte : value.data) {
                out += kDigits[byte >> 4];
                out += kDigits[byte & 0xF];
            }
        }
        out += '\n';
    }
    for (const auto& [key, child] : node.children)
        SerializeNode(*child, path.empty() ? child->name : path + u'\\' + child->name, out);
}

}  // namespace

std::string Serialize(const MemoryTree& tree) {
    std::string out(kHeader);
    out += '\n';
    SerializeNode(tree.Root(), std::u16string(), out);
    return out;
}

namespace {

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find('\t', start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

bool ParseValueData(std::string_view kind, std::string_view field, Value& value) {
    if (kind == "sz" || kind == "expand_sz") {
        std::u16string text;
        if (!Unescape(field, text)) return false;
        text += u'\0';
        value.type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
        value.data.resize(text.size() * 2);
        std::memcpy(value.data.data(), text.data(), value.data.size());
        return true;
    }
    if (kind.substr(0, 4) != "hex:" || kind.size() == 4 || kind.size() > 14 || field.size() % 2 != 0)
        return false;
    unsigned long long type = 0;
    for (const char c : kind.substr(4)) {
        if (c < '0' || c > '9') return false;
        type = type * 10 + static_cast<unsigned>(c - '0');
    }
    if (type > 0xFFFFFFFFull) return false;
    value.type = static_cast<DWORD>(type);
    value.data.clear();
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int high = HexDigit(field[i]);
        const int low = HexDigit(field[i + 1]);
        if (high < 0 || low < 0) return false;
        value.data.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return true;
}

}  // namespace

bool Parse(std::string_view text, MemoryTree& tree, std::string* reason) {
    tree = MemoryTree();
    if (text.empty()) return true;
    std::size_t lineNumber = 0;
    auto fail = [&](const char* what) {
        *reason = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (lineNumber == 1) {
            if (line != kHeader) return fail("not an orvet-registry 1 store");
            continue;
        }
        if (line.empty()) continue;
        const auto fields = SplitFields(line);
        std::u16string path;
        if (fields[0] == "key") {
            if (fields.size() != 2) return fail("a key needs exactly one path");
            if (!Unescape(fields[1], path) || path.empty() || !tree.CreateKey(path))
                return fail("bad key path");
        } else if (fields[0] == "value") {
            if (fields.size() != 5) return fail("a value needs path, name, type and data");
            Value value;
            if (!Unescape(fields[1], path)) return fail("bad key path");
            if (!Unescape(fields[2], value.name)) return fail("bad value name");
            if (!ParseValueData(fields[3], fields[4], value)) return fail("bad value data");
            if (!tree.CreateKey(path) || !tree.SetValue(path, value.name, value.type, std::move(value.data)))
                return fail("bad value");
        } else {
            return fail("unknown record");
        }
    }
    return true;
}

}  // namespace registry_internal
