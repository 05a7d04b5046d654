// The registry scripts of the COM server: the AppID and the class of CVellicor, with
// the registrar's rules for applying and removing them.
#pragma once

#include <string>

#include "platform/regscript.h"

using plat::ApplyRegistryScript;
using plat::OpenClassesRoot;
using plat::RegistryScript;
using plat::ScriptKey;

// AppID\{AppID} (default "Vellicor") and AppID\Vellicor.EXE ("AppID" = the AppID);
// "AppID" itself is never removed.
RegistryScript AppIdScript();
// ProgIDs and CLSID\{CLSID} of CVellicor with LocalServer32 = quotedModulePath;
// "CLSID" itself is never removed.
RegistryScript ClassScript(const std::u16string& quotedModulePath);
