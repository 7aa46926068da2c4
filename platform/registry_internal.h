// The parts of the HKEY_CLASSES_ROOT store shared by its text format, its file
// and the registry functions.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace registry_internal {

// ---------------------------------------------------------------- names and paths

// Registry names compare case-insensitively; ASCII and Cyrillic letters fold.
inline std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) c = FoldCase(c);
    return folded;
}

inline bool IsWellFormedUtf16(std::u16string_view text) {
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
inline bool SplitPath(std::u16string_view path, std::vector<std::u16string>& names) {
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

inline std::u16string JoinPath(std::u16string_view base, const WCHAR* subKey) {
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

std::string Serialize(const MemoryTree& tree);

// Parses a store file; on failure *reason tells what is wrong and where.
bool Parse(std::string_view text, MemoryTree& tree, std::string* reason);

// ---------------------------------------------------------------- the store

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

enum class LoadState { kMissing, kGood, kCorrupt, kUnreadable };

class Store {
public:
    std::mutex mutex;

    // Brings the tree up to the file as it is now (caller holds mutex).
    void Refresh();

    const MemoryTree& Tree() const { return m_tree; }

    LONG Edit(const std::function<LONG(MemoryTree&)>& edit);

private:
    void Load(const std::string& path, const FileIdentity& identity, std::string content,
              const std::string& problem);
    static std::string FolderOf(const std::string& path);
    static bool ReadAll(int fd, std::string& content);
    void Report(const std::string& reason) const;
    bool Write(const std::string& serialized);

    bool m_loaded = false;
    std::string m_path;
    FileIdentity m_identity;
    LoadState m_state = LoadState::kMissing;
    std::string m_corruptBytes;
    MemoryTree m_tree;
    std::string m_serialized;
};

Store& TheStore();

}  // namespace registry_internal
