// The registry and service tools, run as programs against this test's machine root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "reg_test_util.h"

using namespace regtest;

namespace {

struct Result {
    int code = -1;
    std::string out;  // standard output and standard error together
};

// Runs bin/<tool> with args, feeding input to its standard input.
Result run_tool(const std::string& tool, const std::vector<std::string>& args,
                const std::string& input = "") {
    Result r;
    const char* dir = std::getenv("VX_BIN_DIR");
    if (!dir) {
        ADD_FAILURE() << "VX_BIN_DIR is not set";
        return r;
    }
    std::string exe = std::string(dir) + "/" + tool;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc == 0 && !input.empty()) {
        [[maybe_unused]] auto n = write(in[1], input.data(), input.size());
    }
    close(in[1]);
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
    close(out[0]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << exe;
        return r;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        {{"query", "HKXX\\SOFTWARE"}, "", 1, "ERROR: Invalid syntax.", nullptr},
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
        Result r = run_tool("vxreg", s.args, s.input);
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

    Result qc = run_tool("vxsc", {"qc", "Vellicor"});
    EXPECT_EQ(qc.code, 0) << qc.out;
    for (const char* line :
         {"SERVICE_NAME: Vellicor\n", "        TYPE               : 10  WIN32_OWN_PROCESS\n",
          "        START_TYPE         : 3   DEMAND_START\n",
          "        BINARY_PATH_NAME   : \"/opt/vellicor/Vellicor\"\n",
          "        DEPENDENCIES       : RPCSS\n"}) {
        EXPECT_NE(qc.out.find(line), std::string::npos) << line << qc.out;
    }
    Result query = run_tool("vxsc", {"query"});
    EXPECT_EQ(query.code, 0);
    EXPECT_NE(query.out.find("SERVICE_NAME: Vellicor\nDISPLAY_NAME: Vellicor\n"), std::string::npos)
        << query.out;
    Result missing = run_tool("vxsc", {"qc", "Nope"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.out.find("[SC] OpenService FAILED 1060:"), std::string::npos) << missing.out;
}

}  // namespace
