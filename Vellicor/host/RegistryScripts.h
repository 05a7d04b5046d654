// The registry scripts of the COM server: the AppID and the class of CVellicor, with
// the registrar's rules for applying and removing them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

// One key of a script, with its default value, named string values and children.
struct ScriptKey {
    enum class Removal {
        Normal,       // removed on unregistration when no subkey remains
        NoRemove,     // never removed; only its children are processed
        ForceRemove,  // replaced on registration, removed whole on unregistration
    };
    std::u16string name;
    Removal removal = Removal::Normal;
    bool hasDefault = false;
    std::u16string defaultValue;
    std::vector<std::pair<std::u16string, std::u16string>> values;
    std::vector<ScriptKey> children;
};
using RegistryScript = std::vector<ScriptKey>;

// Writes (doRegister) or removes the script's keys below root. Returns S_OK or the
// registry error as an HRESULT.
HRESULT ApplyRegistryScript(HKEY root, const RegistryScript& script, bool doRegister);

// HKEY_CLASSES_ROOT, or the current user's classes for per-user registration. Close
// the key with RegCloseKey when it is not HKEY_CLASSES_ROOT.
HKEY OpenClassesRoot(bool perUser);

// AppID\{AppID} (default "Vellicor") and AppID\Vellicor.EXE ("AppID" = the AppID);
// "AppID" itself is never removed.
RegistryScript AppIdScript();
// ProgIDs and CLSID\{CLSID} of CVellicor with LocalServer32 = quotedModulePath;
// "CLSID" itself is never removed.
RegistryScript ClassScript(const std::u16string& quotedModulePath);
