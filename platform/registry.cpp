// The registry functions over the HKEY_CLASSES_ROOT store: a tree in memory,
// loaded from its text file when the file changed, and written whole after an edit.
#include "platform/registry.h"

#include <cstring>
#include <mutex>

#include "platform/registry_internal.h"

struct RegKeyObject {
    std::u16string path;  // relative to HKEY_CLASSES_ROOT, as it was asked for
    REGSAM access;
};

using namespace registry_internal;

namespace {

RegKeyObject g_classesRoot{std::u16string(), KEY_ALL_ACCESS};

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
