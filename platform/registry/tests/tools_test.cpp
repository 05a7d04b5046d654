// The registry and service tools, run as programs against this test's machine root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "reg_test_util.h"
#include "support/child_process.h"

using namespace regtest;

namespace {

// Runs bin/<tool> with args, feeding input to its standard input.
vxtest::Output run_tool(const std::string& tool, std::vector<std::string> args,
                        const std::string& input = "") {
    const char* dir = std::getenv("VX_BIN_DIR");
    if (!dir) {
        ADD_FAILURE() << "VX_BIN_DIR is not set";
        return {};
    }
    vxtest::Output r =
        vxtest::run(vxtest::program(std::string(dir) + "/" + tool, std::move(args)), input);
    if (r.code < 0) ADD_FAILURE() << "cannot run " << tool;
    return r;
}

const std::string kKey = "HKLM\\SOFTWARE\\Tool Test\\Vellicor";
const char16_t* kKeyW = u"SOFTWARE\\Tool Test\\Vellicor";

LONG query(const char16_t* name, std::vector<BYTE>& data, DWORD& type) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyW, 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS) return rc;
    rc = get(k, name, data, &type);
    RegCloseKey(k);
    return rc;
}

TEST(VxReg, AddQueryAndDeleteEndToEnd) {
    struct Step {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string output;           // expected in the output
        std::function<void()> check;  // what the registry holds afterwards
    };
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKeyW);
    std::vector<BYTE> data;
    DWORD type = 0;
    const Step steps[] = {
        {{"add", kKey, "/v", "USEvents", "/t", "REG_DWORD", "/d", "0x10", "/f"},
         "",
         0,
         "The operation completed successfully.",
         [&] {
             ASSERT_EQ(query(u"USEvents", data, type), ERROR_SUCCESS);
             EXPECT_EQ(type, REG_DWORD);
             EXPECT_EQ(data, (std::vector<BYTE>{0x10, 0, 0, 0}));
         }},
        {{"add", "hklm\\software\\tool test\\vellicor", "/v", "Name", "/d", "caf\xC3\xA9"},
         "",
         0,
         "completed successfully",
         [&] {
             ASSERT_EQ(query(u"Name", data, type), ERROR_SUCCESS);
             EXPECT_EQ(text_of(data), std::u16string(u"caf\u00e9\0", 5));
         }},
        {{"add", kKey + "\\BT", "/v", "BluetoothAddrList", "/t", "REG_MULTI_SZ", "/d",
          "00A0F8\\0001122"},
         "",
         0,
         "completed successfully",
         nullptr},
        {{"add", kKey, "/ve", "/t", "REG_BINARY", "/d", "01ff"},
         "",
         0,
         "completed successfully",
         [&] {
             ASSERT_EQ(query(nullptr, data, type), ERROR_SUCCESS);
             EXPECT_EQ(data, (std::vector<BYTE>{0x01, 0xFF}));
         }},
        {{"add", kKey, "/v", "USEvents", "/t", "REG_DWORD", "/d", "2"},
         "no\n",
         1,
         "overwrite(Yes/No)?",
         [&] {
             ASSERT_EQ(query(u"USEvents", data, type), ERROR_SUCCESS);
             EXPECT_EQ(data[0], 0x10);
         }},
        {{"add", kKey, "/v", "USEvents", "/t", "REG_DWORD", "/d", "2"},
         "yes\n",
         0,
         "completed successfully",
         [&] {
             ASSERT_EQ(query(u"USEvents", data, type), ERROR_SUCCESS);
             EXPECT_EQ(data[0], 2);
         }},
        {{"query", kKey},
         "",
         0,
         "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tool Test\\Vellicor\n"
         "    USEvents    REG_DWORD    0x2\n"
         "    Name    REG_SZ    caf\xC3\xA9\n"
         "    (Default)    REG_BINARY    01FF\n"
         "\n"
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tool Test\\Vellicor\\BT\n",
         nullptr},
        {{"query", kKey, "/s"},
         "",
         0,
         "    BluetoothAddrList    REG_MULTI_SZ    00A0F8\\0001122\n",
         nullptr},
        {{"query", kKey, "/v", "Missing"},
         "",
         1,
         "ERROR: The system was unable to find the specified registry key or value.",
         nullptr},
        {{"query", "HKLM\\SOFTWARE\\Nowhere"}, "", 1, "unable to find", nullptr},
        {{"query", "HKXX\\SOFTWARE"},
         "",
         2,
         "ERROR: Invalid syntax: \"HKXX\\SOFTWARE\" is no key name",
         nullptr},
        {{"add", kKey, "/v", "Bad", "/t", "REG_DWORD", "/d", "ten", "/f"},
         "",
         1,
         "ERROR:",
         [&] { EXPECT_EQ(query(u"Bad", data, type), ERROR_FILE_NOT_FOUND); }},
        {{"delete", kKey, "/v", "Name", "/f"},
         "",
         0,
         "completed successfully",
         [&] { EXPECT_EQ(query(u"Name", data, type), ERROR_FILE_NOT_FOUND); }},
        {{"delete", kKey, "/va", "/f"},
         "",
         0,
         "completed successfully",
         [&] { EXPECT_EQ(query(u"USEvents", data, type), ERROR_FILE_NOT_FOUND); }},
        {{"delete", kKey},
         "n\n",
         1,
         "Permanently delete the registry key",
         [&] { EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, kKeyW)); }},
        {{"delete", kKey, "/f"},
         "",
         0,
         "completed successfully",
         [&] { EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kKeyW)); }},
    };
    for (const auto& s : steps) {
        std::string cmd;
        for (const auto& a : s.args) cmd += a + " ";
        SCOPED_TRACE(cmd);
        vxtest::Output r = run_tool("vxreg", s.args, s.input);
        EXPECT_EQ(r.code, s.code) << r.out;
        EXPECT_NE(r.out.find(s.output), std::string::npos) << r.out;
        if (s.check) s.check();
    }
}

TEST(VxSc, ShowsTheServicesRecordedInTheRegistry) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Vellicor");
    ASSERT_EQ(set_dword(k, u"Type", 0x10), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"Start", 3), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"ErrorControl", 1), ERROR_SUCCESS);
    auto path = bytes_of(u"\"/opt/vellicor/Vellicor\"");
    ASSERT_EQ(RegSetValueExW(k, u"ImagePath", 0, REG_EXPAND_SZ, path.data(),
                             static_cast<DWORD>(path.size())),
              ERROR_SUCCESS);
    auto deps = bytes_of(std::u16string(u"RPCSS\0", 6));
    ASSERT_EQ(RegSetValueExW(k, u"DependOnService", 0, REG_MULTI_SZ, deps.data(),
                             static_cast<DWORD>(deps.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);

    vxtest::Output qc = run_tool("vxsc", {"qc", "Vellicor"});
    EXPECT_EQ(qc.code, 0) << qc.out;
    for (const char* line :
         {"SERVICE_NAME: Vellicor\n", "        TYPE               : 10  WIN32_OWN_PROCESS\n",
          "        START_TYPE         : 3   DEMAND_START\n",
          "        BINARY_PATH_NAME   : \"/opt/vellicor/Vellicor\"\n",
          "        DEPENDENCIES       : RPCSS\n"}) {
        EXPECT_NE(qc.out.find(line), std::string::npos) << line << qc.out;
    }
    vxtest::Output query = run_tool("vxsc", {"query"});
    EXPECT_EQ(query.code, 0);
    EXPECT_NE(query.out.find("SERVICE_NAME: Vellicor\nDISPLAY_NAME: Vellicor\n"), std::string::npos)
        << query.out;
    vxtest::Output missing = run_tool("vxsc", {"qc", "Nope"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.out.find("[SC] OpenService FAILED 1060:"), std::string::npos) << missing.out;
}

}  // namespace
