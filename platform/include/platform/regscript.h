// Registry scripts: the keys a COM server writes at registration and removes at
// unregistration, with the registrar's marks, applied to the registry.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace plat {

// One key of a script, with its default value, named string values and children.
struct ScriptKey {
    enum class Removal {
        Normal,       // removed on unregistration when no subkey remains
        NoRemove,     // never removed; only its children are processed
        ForceRemove,  // replaced on registration, removed whole on unregistration
        Replace,      // replaced on registration, removed as Normal on unregistration
    };
    std::u16string name;
    Removal removal = Removal::Normal;
    bool hasDefault = false;
    std::u16string defaultValue;
    std::vector<std::pair<std::u16string, std::u16string>> values;
    std::vector<ScriptKey> children;
};
using RegistryScript = std::vector<ScriptKey>;

// A key of a script, without or with a default value.
ScriptKey script_key(std::u16string name, ScriptKey::Removal removal = ScriptKey::Removal::Normal);
ScriptKey script_key(std::u16string name, std::u16string defaultValue,
                     ScriptKey::Removal removal = ScriptKey::Removal::Normal);

// Writes (doRegister) or removes the script's keys below root. Registration stops at the
// first failure; removal passes over missing keys and values and goes on after a failure.
// S_OK or the first registry error as an HRESULT.
HRESULT ApplyRegistryScript(HKEY root, const RegistryScript& script, bool doRegister);

// HKEY_CLASSES_ROOT, or the current user's classes for per-user registration. Close
// the key with RegCloseKey when it is not HKEY_CLASSES_ROOT.
HKEY OpenClassesRoot(bool perUser);

}  // namespace plat
