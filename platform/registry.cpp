// The HKEY_CLASSES_ROOT store: a tree in memory, loaded from its text file when
// the file changed, and written whole (temporary file and rename) after an edit.
//
// File format (UTF-8, one record a line, fields separated by tabs, '%', tab,
// CR, LF and other control characters written as %XX of their UTF-8 bytes):
//   orvet-registry 1
//   key    <path>
//   value  <path>  <name>  sz|expand_sz  <text without its terminator>
//   value  <path>  <name>  hex:<type>    <data as hex digits>
// An empty value name is the default value; an empty value path is the root.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file.h"
#include "platform/text.h"

struct RegKeyObject {
    std::u16string path;  // relative to HKEY_CLASSES_ROOT, as it was asked for
    REGSAM access;
};

namespace {

RegKeyObject g_classesRoot{std::u16string(), KEY_ALL_ACCESS};

constexpr std::string_view kHeader = "orvet-registry 1";

// ---------------------------------------------------------------- names and paths

// Registry names compare case-insensitively; ASCII and Cyrillic letters fold.
std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) c = FoldCase(c);
    return folded;
}

bool IsWellFormedUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Splits a key path into its names; false when a name is empty or malformed.
bool SplitPath(std::u16string_view path, std::vector<std::u16string>& names) {
    names.clear();
    if (path.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(u'\\', start);
        const std::u16string_view name = path.substr(start, end - start);
        if (name.empty() || !IsWellFormedUtf16(name)) return false;
        names.emplace_back(name);
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

std::u16string JoinPath(std::u16string_view base, const WCHAR* subKey) {
    std::u16string path(base);
    if (subKey && *subKey) {
        if (!path.empty()) path += u'\\';
        path += subKey;
    }
    return path;
}

// ---------------------------------------------------------------- the tree

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Node {
    std::u16string name;
    std::map<std::u16string, Value> values;                    // by folded name
    std::map<std::u16string, std::unique_ptr<Node>> children;  // by folded name

    std::unique_ptr<Node> Clone() const {
        auto copy = std::make_unique<Node>();
        copy->name = name;
        copy->values = values;
        for (const auto& [key, child] : children) copy->children.emplace(key, child->Clone());
        return copy;
    }
};

class MemoryTree : public RegistryTree {
public:
    MemoryTree() : m_root(std::make_unique<Node>()) {}
    explicit MemoryTree(std::unique_ptr<Node> root) : m_root(std::move(root)) {}

    MemoryTree Clone() const { return MemoryTree(m_root->Clone()); }
    const Node& Root() const { return *m_root; }

    const Node* Find(std::u16string_view path) const {
        std::vector<std::u16string> names;
        if (!SplitPath(path, names)) return nullptr;
        const Node* node = m_root.get();
        for (const auto& name : names) {
            auto it = node->children.find(FoldName(name));
            if (it == node->children.end()) return nullptr;
            node = it->second.get();
        }
        return node;
    }
    Node* Find(std::u16string_view path) {
        return const_cast<Node*>(static_cast<const MemoryTree*>(this)->Find(path));
    }

    // Creates the key and its parents; null for a malformed path.
    Node* Create(std::u16string_view path, bool* created) {
        std::vector<std::u16string> names;
        if (created) *created = false;
        if (!SplitPath(path, names)) return nullptr;
        Node* node = m_root.get();
        for (const auto& name : names) {
            auto& slot = node->children[FoldName(name)];
            if (!slot) {
                slot = std::make_unique<Node>();
                slot->name = name;
                if (created) *created = true;
            }
            node = slot.get();
        }
        return node;
    }

    bool KeyExists(std::u16string_view path) const override { return Find(path) != nullptr; }

    bool KeyIsEmpty(std::u16string_view path) const override {
        const Node* node = Find(path);
        return node && node->children.empty() && node->values.empty();
    }

    bool CreateKey(std::u16string_view path) override { return Create(path, nullptr) != nullptr; }

    bool DeleteTree(std::u16string_view path) override {
        std::vector<std::u16string> names;
        if (!SplitPath(path, names) || names.empty()) return false;
        const std::u16string last = names.back();
        names.pop_back();
        Node* parent = m_root.get();
        for (const auto& name : names) {
            auto it = parent->children.find(FoldName(name));
            if (it == parent->children.end()) return false;
            parent = it->second.get();
        }
        return parent->children.erase(FoldName(last)) > 0;
    }

    bool SetValue(std::u16string_view path, std::u16string_view name, DWORD type,
                  std::vector<BYTE> data) override {
        Node* node = Find(path);
        if (!node || !IsWellFormedUtf16(name)) return false;
        Value& value = node->values[FoldName(name)];
        value.name = name;
        value.type = type;
        value.data = std::move(data);
        return true;
    }

    bool DeleteValue(std::u16string_view path, std::u16string_view name) override {
        Node* node = Find(path);
        return node && node->values.erase(FoldName(name)) > 0;
    }

private:
    std::unique_ptr<Node> m_root;
};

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

std::string Serialize(const MemoryTree& tree) {
    std::string out(kHeader);
    out += '\n';
    SerializeNode(tree.Root(), std::u16string(), out);
    return out;
}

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

// Parses a store file; on failure *reason tells what is wrong and where.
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

// ---------------------------------------------------------------- files

struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity Of(const struct stat& info) {
        return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }
    bool operator==(const FileIdentity& other) const {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// Creates the missing folders of path's parent, each private to the user.
bool MakeParentFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The store's cross-process lock, held for the span of one edit.
class StoreLock {
public:
    explicit StoreLock(const std::string& storePath) {
        m_fd = open((storePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~StoreLock() {
        if (m_fd >= 0) close(m_fd);  // closing drops the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

// ---------------------------------------------------------------- the store

enum class LoadState { kMissing, kGood, kCorrupt, kUnreadable };

class Store {
public:
    std::mutex mutex;

    // Brings the tree up to the file as it is now (caller holds mutex).
    void Refresh() {
        const std::string path = RegistryStorePath();
        FileIdentity identity;
        std::string content;
        std::string problem;
        if (!path.empty()) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (errno != ENOENT) problem = std::strerror(errno);
            } else {
                struct stat info {};
                if (fstat(fd, &info) == 0) identity = FileIdentity::Of(info);
                const bool unchanged = m_loaded && path == m_path && identity == m_identity;
                if (!unchanged && !ReadAll(fd, content)) problem = std::strerror(errno);
                close(fd);
                if (unchanged) return;
            }
        }
        if (!identity.exists && m_loaded && path == m_path && !m_identity.exists &&
            problem.empty() == (m_state != LoadState::kUnreadable))
            return;
        Load(path, identity, std::move(content), problem);
    }

    const MemoryTree& Tree() const { return m_tree; }

    LONG Edit(const std::function<LONG(MemoryTree&)>& edit) {
        const std::string path = RegistryStorePath();
        std::optional<StoreLock> lock;
        if (!path.empty() && access(FolderOf(path).c_str(), F_OK) == 0) lock.emplace(path);
        Refresh();
        MemoryTree draft = m_tree.Clone();
        if (const LONG result = edit(draft); result != static_cast<LONG>(ERROR_SUCCESS)) return result;
        std::string serialized = Serialize(draft);
        if (serialized == m_serialized) return ERROR_SUCCESS;
        if (!Write(serialized)) return ERROR_CANTWRITE;
        m_tree = std::move(draft);
        m_serialized = std::move(serialized);
        return ERROR_SUCCESS;
    }

private:
    void Load(const std::string& path, const FileIdentity& identity, std::string content,
              const std::string& problem) {
        m_path = path;
        m_identity = identity;
        m_loaded = true;
        m_corruptBytes.clear();
        MemoryTree tree;
        if (!problem.empty()) {
            m_state = LoadState::kUnreadable;
            Report(problem);
        } else if (!identity.exists) {
            m_state = LoadState::kMissing;
        } else if (std::string reason; !Parse(content, tree, &reason)) {
            m_state = LoadState::kCorrupt;
            m_corruptBytes = std::move(content);
            tree = MemoryTree();
            Report(reason);
        } else {
            m_state = LoadState::kGood;
        }
        m_tree = std::move(tree);
        m_serialized = Serialize(m_tree);
    }

    static std::string FolderOf(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }

    static bool ReadAll(int fd, std::string& content) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (got == 0) return true;
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void Report(const std::string& reason) const {
        std::fprintf(stderr, "registry store %s is unreadable, treated as empty: %s\n", m_path.c_str(),
                     reason.c_str());
        std::fflush(stderr);
    }

    bool Write(const std::string& serialized) {
        if (m_path.empty() || m_state == LoadState::kUnreadable)
            return false;  // never over what we could not read
        if (!MakeParentFolders(m_path)) return false;
        if (m_state == LoadState::kCorrupt) {
            // The damaged file is kept beside the new one, for whoever wants to mend it.
            AtomicFileWriter backup(m_path + ".corrupt");
            if (!backup.Write(m_corruptBytes) || !backup.Commit()) return false;
        }
        AtomicFileWriter writer(m_path);
        if (!writer.Write(serialized) || !writer.Commit()) return false;
        struct stat info {};
        m_identity = stat(m_path.c_str(), &info) == 0 ? FileIdentity::Of(info) : FileIdentity();
        m_state = LoadState::kGood;
        m_corruptBytes.clear();
        return true;
    }

    bool m_loaded = false;
    std::string m_path;
    FileIdentity m_identity;
    LoadState m_state = LoadState::kMissing;
    std::string m_corruptBytes;
    MemoryTree m_tree;
    std::string m_serialized;
};

Store& TheStore() {
    static auto* store = new Store;  // never destroyed: keys may be used during static teardown
    return *store;
}

// ---------------------------------------------------------------- handle helpers

LONG EditStore(const std::function<LONG(MemoryTree&)>& edit) {
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    return store.Edit(edit);
}

LONG Result(DWORD code) {
    return static_cast<LONG>(code);
}

// The handle's key must still exist (caller holds the store mutex, refreshed).
LONG CheckHandle(const Store& store, HKEY key) {
    if (!key) return Result(ERROR_INVALID_HANDLE);
    if (key != HKEY_CLASSES_ROOT && !store.Tree().KeyExists(key->path)) return Result(ERROR_KEY_DELETED);
    return Result(ERROR_SUCCESS);
}

std::u16string_view ValueName(const WCHAR* name) {
    return name ? std::u16string_view(name) : std::u16string_view();
}

bool PathIsWellFormed(std::u16string_view path) {
    std::vector<std::u16string> names;
    return SplitPath(path, names);
}

}  // namespace

RegKeyObject* const HKEY_CLASSES_ROOT = &g_classesRoot;

std::string RegistryStorePath() {
    if (const char* file = std::getenv("ORVET_REGISTRY_FILE"); file && *file) return file;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/orvet/registry.txt";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config/orvet/registry.txt";
}

LONG EditRegistry(const std::function<LONG(RegistryTree&)>& edit) {
    return EditStore([&](MemoryTree& tree) { return edit(tree); });
}

LONG RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD, REGSAM sam, HKEY* result) {
    if (!result) return Result(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    store.Refresh();
    if (const LONG check = CheckHandle(store, key); check != Result(ERROR_SUCCESS)) return check;
    std::u16string path = JoinPath(key->path, subKey);
    if (!PathIsWellFormed(path)) return Result(ERROR_FILE_NOT_FOUND);
    if (!store.Tree().KeyExists(path)) return Result(ERROR_FILE_NOT_FOUND);
    *result = new RegKeyObject{std::move(path), sam};
    return Result(ERROR_SUCCESS);
}

LONG RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD, WCHAR*, DWORD, REGSAM sam, const void*,
                     HKEY* result, DWORD* disposition) {
    if (!result || !subKey) return Result(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    if (!key) return Result(ERROR_INVALID_HANDLE);
    std::u16string path = JoinPath(key->path, subKey);
    if (!PathIsWellFormed(path)) return Result(ERROR_INVALID_PARAMETER);
    bool created = false;
    const LONG status = EditStore([&](MemoryTree& tree) -> LONG {
        if (key != HKEY_CLASSES_ROOT && !tree.KeyExists(key->path)) return Result(ERROR_KEY_DELETED);
        if (tree.KeyExists(path)) return Result(ERROR_SUCCESS);
        if ((key->access & KEY_CREATE_SUB_KEY) == 0) return Result(ERROR_ACCESS_DENIED);
        created = tree.CreateKey(path);
        return created ? Result(ERROR_SUCCESS) : Result(ERROR_INVALID_PARAMETER);
    });
    if (status != Result(ERROR_SUCCESS)) return status;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new RegKeyObject{std::move(path), sam};
    return Result(ERROR_SUCCESS);
}

LONG RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData) {
    if (reserved || (data && !cbData)) return Result(ERROR_INVALID_PARAMETER);
    Store& store = TheStore();
    std::lock_guard lock(store.mutex);
    store.Refresh();
    if (const LONG check = CheckHandle(store, key); check != Result(ERROR_SUCCESS)) return check;
    if ((key->access & KEY_QUERY_VALUE) == 0) return Result(ERROR_ACCESS_DENIED);
    const Node* node = store.Tree().Find(key->path);
    const auto it = node->values.find(FoldName(ValueName(valueName)));
    if (it == node->values.end()) return Result(ERROR_FILE_NOT_FOUND);
    const Value& value = it->second;
    if (type) *type = value.type;
    if (!cbData) return Result(ERROR_SUCCESS);
    const auto size = static_cast<DWORD>(value.data.size());
    if (data && *cbData < size) {
        *cbData = size;
        return Result(ERROR_MORE_DATA);
    }
    if (data && size > 0) std::memcpy(data, value.data.data(), size);
    *cbData = size;
    return Result(ERROR_SUCCESS);
}

LONG RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
    if (!key) return Result(ERROR_INVALID_HANDLE);
    if (!data && cbData > 0) return Result(ERROR_INVALID_PARAMETER);
    if (!IsWellFormedUtf16(ValueName(valueName))) return Result(ERROR_INVALID_PARAMETER);
    if ((key->access & KEY_SET_VALUE) == 0) return Result(ERROR_ACCESS_DENIED);
    std::vector<BYTE> bytes(data, data + cbData);
    return EditStore([&](MemoryTree& tree) -> LONG {
        return tree.SetValue(key->path, ValueName(valueName), type, std::move(bytes))
                   ? Result(ERROR_SUCCESS)
                   : Result(ERROR_KEY_DELETED);
    });
}

LONG RegDeleteKeyW(HKEY key, const WCHAR* subKey) {
    if (!key) return Result(ERROR_INVALID_HANDLE);
    if (!subKey) return Result(ERROR_INVALID_PARAMETER);
    const std::u16string path = JoinPath(key->path, subKey);
    if (path.empty()) return Result(ERROR_ACCESS_DENIED);
    return EditStore([&](MemoryTree& tree) -> LONG {
        if (key != HKEY_CLASSES_ROOT && !tree.KeyExists(key->path)) return Result(ERROR_KEY_DELETED);
        if (!PathIsWellFormed(path) || !tree.KeyExists(path)) return Result(ERROR_FILE_NOT_FOUND);
        if (!tree.Find(path)->children.empty()) return Result(ERROR_ACCESS_DENIED);
        tree.DeleteTree(path);
        return Result(ERROR_SUCCESS);
    });
}

LONG RegDeleteTreeW(HKEY key, const WCHAR* subKey) {
    if (!key) return Result(ERROR_INVALID_HANDLE);
    const std::u16string path = JoinPath(key->path, subKey);
    return EditStore([&](MemoryTree& tree) -> LONG {
        if (key != HKEY_CLASSES_ROOT && !tree.KeyExists(key->path)) return Result(ERROR_KEY_DELETED);
        if (!PathIsWellFormed(path)) return Result(ERROR_FILE_NOT_FOUND);
        if (subKey && *subKey)
            return tree.DeleteTree(path) ? Result(ERROR_SUCCESS) : Result(ERROR_FILE_NOT_FOUND);
        Node* node = tree.Find(path);
        node->children.clear();
        node->values.clear();
        return Result(ERROR_SUCCESS);
    });
}

LONG RegDeleteValueW(HKEY key, const WCHAR* valueName) {
    if (!key) return Result(ERROR_INVALID_HANDLE);
    if ((key->access & KEY_SET_VALUE) == 0) return Result(ERROR_ACCESS_DENIED);
    return EditStore([&](MemoryTree& tree) -> LONG {
        if (key != HKEY_CLASSES_ROOT && !tree.KeyExists(key->path)) return Result(ERROR_KEY_DELETED);
        return tree.DeleteValue(key->path, ValueName(valueName)) ? Result(ERROR_SUCCESS)
                                                                 : Result(ERROR_FILE_NOT_FOUND);
    });
}

LONG RegCloseKey(HKEY key) {
    if (!key) return Result(ERROR_INVALID_HANDLE);
    if (key != HKEY_CLASSES_ROOT) delete key;
    return Result(ERROR_SUCCESS);
}
