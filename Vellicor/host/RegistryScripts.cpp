#include "RegistryScripts.h"

#include "VellicorIds.h"

namespace {

using plat::ScriptKey;

ScriptKey Key(std::u16string name, ScriptKey::Removal removal = ScriptKey::Removal::Normal) {
    return plat::script_key(std::move(name), removal);
}

ScriptKey KeyWithDefault(std::u16string name, std::u16string value,
                         ScriptKey::Removal removal = ScriptKey::Removal::Normal) {
    return plat::script_key(std::move(name), std::move(value), removal);
}

}  // namespace

RegistryScript AppIdScript() {
    ScriptKey appIdRoot = Key(u"AppID", ScriptKey::Removal::NoRemove);
    appIdRoot.children.push_back(KeyWithDefault(kAppIdText, u"Vellicor"));
    ScriptKey exe = Key(u"Vellicor.EXE");
    exe.values.emplace_back(u"AppID", kAppIdText);
    appIdRoot.children.push_back(std::move(exe));
    return {std::move(appIdRoot)};
}

RegistryScript ClassScript(const std::u16string& quotedModulePath) {
    const std::u16string friendly = u"CVellicor Object";

    ScriptKey progId = KeyWithDefault(kProgId, friendly);
    progId.children.push_back(KeyWithDefault(u"CLSID", kClsidText));

    ScriptKey versionIndependent = KeyWithDefault(kVersionIndependentProgId, friendly);
    versionIndependent.children.push_back(KeyWithDefault(u"CLSID", kClsidText));
    versionIndependent.children.push_back(KeyWithDefault(u"CurVer", kProgId));

    ScriptKey cls = KeyWithDefault(kClsidText, friendly, ScriptKey::Removal::ForceRemove);
    cls.children.push_back(KeyWithDefault(u"ProgID", kProgId));
    cls.children.push_back(KeyWithDefault(u"VersionIndependentProgID", kVersionIndependentProgId));
    cls.children.push_back(Key(u"Programmable", ScriptKey::Removal::ForceRemove));
    ScriptKey server = KeyWithDefault(u"LocalServer32", quotedModulePath);
    server.values.emplace_back(u"ThreadingModel", u"free");
    cls.children.push_back(std::move(server));
    cls.values.emplace_back(u"AppID", kAppIdText);
    cls.children.push_back(KeyWithDefault(u"TypeLib", kLibIdText));

    ScriptKey clsidRoot = Key(u"CLSID", ScriptKey::Removal::NoRemove);
    clsidRoot.children.push_back(std::move(cls));
    return {std::move(progId), std::move(versionIndependent), std::move(clsidRoot)};
}
