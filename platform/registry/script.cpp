/*
 * Writes a tree of script keys with string values into the registry, or takes it out again.
 * ApplyRegistryScript hands the top-level keys to RegisterKey, which creates parents before
 * children and stops at the first failure, or to UnregisterKey, which works from the leaves up and
 * carries on past failures. Nothing is rolled back, so a failed registration leaves behind what it
 * had already written.
 */
#include "platform/regscript.h"

namespace plat {
namespace {

// Win32 codes become failure HRESULTs, so FAILED() works on them: 5 (access denied) turns into
// 0x80070005.
HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    // The size is in bytes and includes the terminating null: "abc" gives (3 + 1) * 2 = 8. A null
    // name sets the key's default value.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

bool HasSubKeys(HKEY key) {
    DWORD subKeys = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return true;
    // A failed query above answers true, so a key whose contents are unknown is not deleted.
    return subKeys != 0;
}

HRESULT RegisterKey(HKEY parent, const ScriptKey& k) {
    // These two kinds start from an empty key; a tree that isn't there yet is no error.
    if (k.removal == ScriptKey::Removal::ForceRemove || k.removal == ScriptKey::Removal::Replace) {
        LSTATUS status = RegDeleteTreeW(parent, k.name.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return FromStatus(status);
    if (k.hasDefault) status = SetString(key, nullptr, k.defaultValue);
    for (const auto& [name, value] : k.values) {
        // Also catches a failure of the default value, so the first error is the one reported.
        if (status != ERROR_SUCCESS) break;
        status = SetString(key, name.c_str(), value);
    }
    HRESULT hr = FromStatus(status);
    for (const ScriptKey& child : k.children) {
        if (FAILED(hr)) break;
        hr = RegisterKey(key, child);
    }
    RegCloseKey(key);
    return hr;
}

HRESULT UnregisterKey(HKEY parent, const ScriptKey& k) {
    // Drops the whole subtree, including keys and values the script doesn't name.
    if (k.removal == ScriptKey::Removal::ForceRemove) {
        LSTATUS status = RegDeleteTreeW(parent, k.name.c_str());
        return status == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(status);
    }
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return FromStatus(status);
    HRESULT hr = S_OK;
    for (const ScriptKey& child : k.children) {
        HRESULT childHr = UnregisterKey(key, child);
        // Keeps the first error while the remaining children still get their turn.
        if (FAILED(childHr) && SUCCEEDED(hr)) hr = childHr;
    }
    // Other removal kinds leave this key and its values in place, though their children were still
    // processed above.
    const bool removable =
        k.removal == ScriptKey::Removal::Normal || k.removal == ScriptKey::Removal::Replace;
    if (removable) {
        for (const auto& value : k.values) RegDeleteValueW(key, value.first.c_str());
    }
    // Asked after the children are gone and while the handle is open. A subkey left over, such as
    // one added by another program, keeps this key alive.
    bool remove = removable && !HasSubKeys(key);
    RegCloseKey(key);
    if (remove) {
        status = RegDeleteKeyW(parent, k.name.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr))
            hr = FromStatus(status);
    }
    return hr;
}

}  // namespace

ScriptKey script_key(std::u16string name, ScriptKey::Removal removal) {
    ScriptKey k;
    k.name = std::move(name);
    k.removal = removal;
    return k;
}

ScriptKey script_key(std::u16string name, std::u16string defaultValue, ScriptKey::Removal removal) {
    ScriptKey k = script_key(std::move(name), removal);
    // RegisterKey writes defaultValue only when this flag is set.
    k.hasDefault = true;
    k.defaultValue = std::move(defaultValue);
    return k;
}

HRESULT ApplyRegistryScript(HKEY root, const RegistryScript& script, bool doRegister) {
    HRESULT result = S_OK;
    for (const ScriptKey& k : script) {
        HRESULT hr = doRegister ? RegisterKey(root, k) : UnregisterKey(root, k);
        if (doRegister && FAILED(hr)) return hr;
        // If keys 1 and 3 of three fail to unregister, all three are tried and key 1's error is
        // returned.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

// Returns null on failure. The per-user key is created if missing, and its handle is a newly
// opened one for the caller to close, unlike the predefined HKEY_CLASSES_ROOT.
HKEY OpenClassesRoot(bool perUser) {
    if (!perUser) return HKEY_CLASSES_ROOT;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

}  // namespace plat
