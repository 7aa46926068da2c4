#include "app/install_dir.h"

#include <cstring>

#include "res/server_ids.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Keeps the path up to and including its last separator. A path without one
// keeps its first character, as the server always has. Both "\" and "/" count,
// since registered paths are POSIX paths here.
void CutAfterLastSeparator(WCHAR* path) {
    const std::size_t length = TextLength(path);
    for (std::size_t i = length; i > 0; --i) {
        if (path[i - 1] == u'\\' || path[i - 1] == u'/') {
            path[i] = 0;
            return;
        }
    }
    if (length > 0) path[1] = 0;
}

}  // namespace

void GetInstallDir(WCHAR* pszDir, DWORD* pcchDir) {
    if (pcchDir == nullptr) return;
    WCHAR clsidText[40] = {};
    StringFromGUID2(CLSID_HDAServer, clsidText, 40);
    WCHAR keyName[MAX_PATH] = {};
    FormatText(keyName, u"CLSID\\%s\\LocalServer32", clsidText);

    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        *pcchDir = 0;
        return;
    }
    // A path of up to 259 characters and its terminator; the spare unit keeps
    // a value that fills the whole 260 units terminated.
    WCHAR path[MAX_PATH + 1] = {};
    DWORD bytes = MAX_PATH * sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes) !=
        ERROR_SUCCESS) {
        *pcchDir = 0;
        RegCloseKey(key);
        return;
    }
    CutAfterLastSeparator(path);
    const DWORD length = static_cast<DWORD>(TextLength(path));
    if (*pcchDir > length && pszDir != nullptr && length > 0)
        std::memcpy(pszDir, path, (length + 1) * sizeof(WCHAR));
    *pcchDir = length;
    RegCloseKey(key);
}

void BuildConfigPath(WCHAR (&path)[MAX_PATH]) {
    std::memset(path, 0, sizeof(path));
    DWORD capacity = MAX_PATH;
    GetInstallDir(path, &capacity);
    std::u16string full = std::u16string(path) + kConfigFileName;
    CopyText(path, full.c_str());
}
