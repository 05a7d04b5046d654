// The command line's switches and the registrar's rules for the server's scripts.
#include <gtest/gtest.h>

#include <string>

#include "RegistryScripts.h"
#include "VellicorIds.h"
#include "VellicorModule.h"
#include "platform/registry.h"

namespace {

TEST(CommandLine, FindsTheSwitch) {
    const std::pair<const char16_t*, CommandSwitch> cases[] = {
        {u"", CommandSwitch::None},
        {u"RegServer", CommandSwitch::None},
        {u"-RegServer", CommandSwitch::RegServer},
        {u"/regserver", CommandSwitch::RegServer},
        {u"-REGSERVER", CommandSwitch::RegServer},
        {u"-RegServerX", CommandSwitch::None},
        {u"- RegServer", CommandSwitch::None},
        {u"-UnregServer", CommandSwitch::UnregServer},
        {u"-RegServerPerUser", CommandSwitch::RegServerPerUser},
        {u"/unregserverperuser", CommandSwitch::UnregServerPerUser},
        {u"-Service", CommandSwitch::Service},
        {u"/SERVICE", CommandSwitch::Service},
        {u"-Services", CommandSwitch::None},
        // The four registration switches are searched for before "Service".
        {u"-Service -UnregServer", CommandSwitch::UnregServer},
        {u"/Service\t/RegServerPerUser", CommandSwitch::RegServerPerUser},
        // Among them, the first on the line ends the search.
        {u"-RegServer -UnregServer", CommandSwitch::RegServer},
        {u"-UnregServer /RegServer", CommandSwitch::UnregServer},
        // A switch may follow other text of the same word.
        {u"path/RegServer", CommandSwitch::RegServer},
        {u"-x -y /Service", CommandSwitch::Service},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(std::string(line, line + std::char_traits<char16_t>::length(line)));
        EXPECT_EQ(ParseCommandLine(line), expected);
    }
}

bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void CreateKey(const std::u16string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t value[] = u"x";
    ASSERT_EQ(RegSetValueExW(key, u"Foreign", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(RegistryScripts, RemovalKeepsWhatOthersAddedExceptUnderForceRemovedKeys) {
    const std::u16string clsidKey = std::u16string(u"CLSID\\") + kClsidText;
    const std::u16string appIdKey = std::u16string(u"AppID\\") + kAppIdText;
    // A stale class key with a foreign subkey is replaced on registration.
    CreateKey(clsidKey + u"\\Stale");
    ASSERT_EQ(ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), true), S_OK);
    ASSERT_EQ(ApplyRegistryScript(HKEY_CLASSES_ROOT, ClassScript(u"\"/opt/Vellicor\""), true),
              S_OK);
    EXPECT_FALSE(KeyExists(clsidKey + u"\\Stale"));
    EXPECT_TRUE(KeyExists(clsidKey + u"\\LocalServer32"));

    CreateKey(u"Vellicor.Vellicor\\Other");  // keeps its parent
    CreateKey(clsidKey + u"\\Other");        // removed with the class key
    CreateKey(appIdKey);                     // a foreign value does not keep a key
    CreateKey(u"CLSID\\{00000000-0000-0000-0000-000000000001}");

    EXPECT_EQ(ApplyRegistryScript(HKEY_CLASSES_ROOT, ClassScript(u"\"/opt/Vellicor\""), false),
              S_OK);
    EXPECT_EQ(ApplyRegistryScript(HKEY_CLASSES_ROOT, AppIdScript(), false), S_OK);

    EXPECT_FALSE(KeyExists(clsidKey));
    EXPECT_FALSE(KeyExists(u"Vellicor.Vellicor.1"));
    EXPECT_TRUE(KeyExists(u"Vellicor.Vellicor\\Other"));
    EXPECT_FALSE(KeyExists(u"Vellicor.Vellicor\\CLSID"));
    EXPECT_FALSE(KeyExists(u"Vellicor.Vellicor\\CurVer"));
    EXPECT_FALSE(KeyExists(appIdKey));
    EXPECT_FALSE(KeyExists(u"AppID\\Vellicor.EXE"));
    EXPECT_TRUE(KeyExists(u"AppID"));
    EXPECT_TRUE(KeyExists(u"CLSID\\{00000000-0000-0000-0000-000000000001}"));

    // Removing what is not there is no error.
    EXPECT_EQ(ApplyRegistryScript(HKEY_CLASSES_ROOT, ClassScript(u"\"/opt/Vellicor\""), false),
              S_OK);
}

}  // namespace
