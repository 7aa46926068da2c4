// The HDA class's keys under HKEY_CLASSES_ROOT: the ProgID keys and the class key
// with its ProgIDs, local server path and the OPC HDA server category.
#include <optional>
#include <string>
#include <vector>

#include "kits/hda/hda_kit.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// CATID_OPCHDAServer10.
constexpr std::u16string_view kHDAServerCategory = u"{7DE5B060-E089-11d2-A5E6-000086339399}";

std::u16string ClassKeyPath(const CLSID& clsid, std::u16string* clsidText) {
    WCHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    *clsidText = text;
    return u"CLSID\\" + *clsidText;
}

// A ProgID names one key directly under HKEY_CLASSES_ROOT, nothing deeper.
bool IsProgID(const WCHAR* progId) {
    if (progId == nullptr || *progId == 0) return false;
    for (const WCHAR* c = progId; *c != 0; ++c)
        if (*c == u'\\') return false;
    return true;
}

std::vector<BYTE> StringData(std::u16string_view text) {
    std::vector<BYTE> data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

bool SetText(RegistryTree& tree, const std::u16string& path, std::u16string_view name,
             std::u16string_view text) {
    return tree.CreateKey(path) && tree.SetValue(path, name, REG_SZ, StringData(text));
}

// The default value of a key, when it is a text.
std::optional<std::u16string> ReadDefaultText(const std::u16string& path) {
    ScopedHKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    WCHAR buffer[MAX_PATH] = {};
    DWORD type = REG_NONE, size = sizeof buffer - sizeof(WCHAR);
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    return std::u16string(buffer);
}

// A ProgID key is ours to remove only when it names our class.
bool ProgIDNamesClass(const std::u16string& progId, const std::u16string& clsidText) {
    const std::optional<std::u16string> named = ReadDefaultText(progId + u"\\CLSID");
    return named && TextEqualsNoCase(named->c_str(), clsidText.c_str());
}

}  // namespace

BOOL HDAUpdateRegistry(CLSID clsid, const WCHAR* progId, const WCHAR* versionIndependentProgId,
                       const WCHAR* modulePath) {
    if (!IsProgID(progId) || modulePath == nullptr || *modulePath == 0) return FALSE;
    const std::u16string versioned(progId);
    const std::u16string independent =
        IsProgID(versionIndependentProgId) ? std::u16string(versionIndependentProgId) : versioned;
    const bool separateIndependent = !TextEqualsNoCase(independent.c_str(), versioned.c_str());
    std::u16string clsidText;
    const std::u16string classKey = ClassKeyPath(clsid, &clsidText);

    const LONG result = EditRegistry([&](RegistryTree& tree) -> LONG {
        bool ok =
            SetText(tree, versioned, u"", versioned) && SetText(tree, versioned + u"\\CLSID", u"", clsidText);
        if (separateIndependent)
            ok = ok && SetText(tree, independent, u"", independent) &&
                 SetText(tree, independent + u"\\CLSID", u"", clsidText) &&
                 SetText(tree, independent + u"\\CurVer", u"", versioned);
        ok = ok && SetText(tree, classKey, u"", versioned) &&
             SetText(tree, classKey + u"\\ProgID", u"", versioned) &&
             SetText(tree, classKey + u"\\VersionIndependentProgID", u"", independent) &&
             SetText(tree, classKey + u"\\LocalServer32", u"", modulePath) &&
             tree.CreateKey(classKey + u"\\Implemented Categories\\" + std::u16string(kHDAServerCategory));
        return ok ? ERROR_SUCCESS : ERROR_CANTWRITE;
    });
    return result == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL UnregisterHDAServer(CLSID clsid, const WCHAR* progId) {
    if (!IsProgID(progId)) return FALSE;
    std::u16string clsidText;
    const std::u16string classKey = ClassKeyPath(clsid, &clsidText);
    const std::u16string versioned(progId);
    // The version-independent ProgID is known from the class key that registration wrote.
    std::u16string independent;
    if (auto named = ReadDefaultText(classKey + u"\\VersionIndependentProgID");
        named && IsProgID(named->c_str()))
        independent = *named;

    std::vector<std::u16string> doomed;
    if (ProgIDNamesClass(versioned, clsidText)) doomed.push_back(versioned);
    if (!independent.empty() && !TextEqualsNoCase(independent.c_str(), versioned.c_str()) &&
        ProgIDNamesClass(independent, clsidText))
        doomed.push_back(independent);
    doomed.push_back(classKey);

    const LONG result = EditRegistry([&](RegistryTree& tree) -> LONG {
        for (const std::u16string& key : doomed)
            if (tree.KeyExists(key)) tree.DeleteTree(key);
        return ERROR_SUCCESS;
    });
    return result == ERROR_SUCCESS ? TRUE : FALSE;
}
