// The real Vellicor program in the test's machine root: registration, the single
// instance, the service's life under the service manager and as a local server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VellicorIds.h"
#include "platform/base.h"
#include "platform/combase.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/pipes.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

// The longest wait for a program to end. It is kept in milliseconds so that count() gives 60000,
// the unit that poll() takes.
constexpr std::chrono::milliseconds kBound = std::chrono::seconds(60);

// ---- The program in a folder of its own --------------------------------------------
// A copy of the program in <root>/<name>/bin with the platform library reachable as
// from the build's bin/, so that its logs, configuration and plug-in folder are the
// test's own.
struct Install {
    fs::path bin;
    fs::path exe;
    // The program's path in Windows form and without quotes. Callers that compare it with a
    // registered command line add the quotes themselves.
    std::string WinExe() const { return plat::to_win_path_utf8(exe); }
};

// Logs every line with its level and function into Vellicor.log beside the program.
constexpr const char* kTestLogConfig = R"(<?xml version="1.0"?>
<log_configuration>
  <sinks>
    <sink type="rotating_logger_mt">
      <property key="log_path" value="."/>
      <property key="log_pattern" value="%l %! %v"/>
      <property key="max_file_size" value="4096"/>
      <property key="log_level" value="0"/>
    </sink>
  </sinks>
</log_configuration>
)";

// Builds a fresh install and returns its paths. A null logConfig copies the build's own log
// configuration instead of the test's. The checks here are EXPECT, because the ASSERT macros need
// a function that returns void.
Install MakeInstall(const char* name, const char* logConfig = kTestLogConfig) {
    const char* binDir = std::getenv("VX_BIN_DIR");
    EXPECT_NE(binDir, nullptr);
    Install install;
    // A folder of its own each time: the tests of one process share the machine root.
    static int installs = 0;
    // The counter gives names such as "reg-1" and "peruser-2", so two installs made in one process
    // cannot share a folder, whatever name they ask for.
    fs::path base = plat::machine_path(name + std::string("-") + std::to_string(++installs));
    install.bin = base / "bin";
    install.exe = install.bin / "Vellicor";
    fs::create_directories(install.bin);
    fs::copy_file(fs::path(binDir) / "Vellicor", install.exe);
    // A relative link target would be looked up from the new folder, not from the working
    // directory. canonical() makes it absolute, so the link also holds when VX_BIN_DIR is
    // relative.
    fs::create_directory_symlink(fs::canonical(fs::path(binDir) / ".." / "lib"), base / "lib");
    if (logConfig != nullptr) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any program can read it.
        std::ofstream(install.bin / "vxlog_config.xml") << logConfig;
    } else {
        fs::copy_file(fs::path(binDir) / "vxlog_config.xml", install.bin / "vxlog_config.xml");
    }
    return install;
}

// Runs the program to its end and gives its exit code. A process hands back just the low eight
// bits of that code, so a test that expects a larger Win32 error has to mask it with 0xFF.
int RunProgram(const Install& install, std::vector<std::string> args) {
    return vxtest::Child(vxtest::program(install.exe.string(), std::move(args))).wait(kBound);
}

// ---- Registry ------------------------------------------------------------------------
using Values = std::map<std::string, std::string>;  // name ("" default) -> REG_SZ text
using Tree = std::map<std::string, Values>;         // key path below the root -> values

// Records one key and then calls itself for each subkey, so the tree ends up with the full path of
// every key below the start. It returns void so that the ASSERT below can be used.
void DumpKey(HKEY key, const std::string& path, Tree& tree) {
    // Indexing the map creates the entry even when the key has no values. Keys such as "AppID"
    // thus appear with an empty set, and the expected trees must list them. The reference stays
    // valid while the recursion adds more entries.
    Values& values = tree[path];
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Both lengths are set again for each value, because the call replaces them with the
        // lengths it found; a short name would otherwise leave too little room for the next one.
        DWORD nameLen = 256;
        BYTE data[2048];
        DWORD size = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        // Data that is not text is shown by its type number, for example "<type 4>" for a
        // REG_DWORD, so a value stored with the wrong type still makes the trees differ.
        std::string text = "<type " + std::to_string(type) + ">";
        // The length in bytes includes the terminator: "Vellicor" takes 18 bytes, and 18 / 2 - 1
        // gives its 8 characters. The test for two bytes keeps the subtraction from wrapping round
        // on empty data.
        if (type == REG_SZ && size >= 2)
            text = plat::to_utf8(
                std::u16string_view(reinterpret_cast<const char16_t*>(data), size / 2 - 1));
        values[plat::to_utf8(std::u16string_view(name, nameLen))] = text;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD nameLen = 256;
        if (RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::string child = plat::to_utf8(std::u16string_view(name, nameLen));
        HKEY sub = nullptr;
        ASSERT_EQ(RegOpenKeyExW(key, std::u16string(name, nameLen).c_str(), 0, KEY_READ, &sub),
                  ERROR_SUCCESS);
        // A first-level key gets its bare name and deeper ones are joined with a backslash, so no
        // path starts with a separator.
        DumpKey(sub, path.empty() ? child : path + "\\" + child, tree);
        RegCloseKey(sub);
    }
}

// Every key and value below root\path (the key itself as "").
Tree Dump(HKEY root, const char16_t* path) {
    Tree tree;
    HKEY key = nullptr;
    // A key that cannot be opened gives an empty tree and not a failure, so tests can state that
    // nothing was registered by comparing with Tree{}.
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return tree;
    DumpKey(key, "", tree);
    RegCloseKey(key);
    // The start key's own entry is dropped, and its own values with it. An existing key with
    // nothing below it therefore gives the same empty tree as a missing one.
    tree.erase("");
    return tree;
}

// The identifiers are compared as text, so braces and upper case count. This one is expected both
// as the AppID and as the value of the TypeLib key.
const std::string kAppId = "{DB07B9FC-18B0-4B55-9A44-31D2C2F87875}";
const std::string kClsid = "{9F8D4F16-0F61-4A38-98B3-1F6F80F11C87}";

// The full tree expected after a registration. The two kinds differ in one value: a service
// registration adds LocalService to the AppID key, while LocalServer32 is expected in both. Any
// extra key or value in the registry makes the comparison fail.
Tree RegisteredClasses(const Install& install, bool service) {
    Values appId{{"", "Vellicor"}};
    if (service) appId["LocalService"] = "Vellicor";
    return {
        {"AppID", {}},
        {"AppID\\" + kAppId, appId},
        {"AppID\\Vellicor.EXE", {{"AppID", kAppId}}},
        {"CLSID", {}},
        {"CLSID\\" + kClsid, {{"", "CVellicor Object"}, {"AppID", kAppId}}},
        {"CLSID\\" + kClsid + "\\LocalServer32",
         {{"", "\"" + install.WinExe() + "\""}, {"ThreadingModel", "free"}}},
        {"CLSID\\" + kClsid + "\\ProgID", {{"", "Vellicor.Vellicor.1"}}},
        {"CLSID\\" + kClsid + "\\Programmable", {}},
        {"CLSID\\" + kClsid + "\\TypeLib", {{"", kAppId}}},
        {"CLSID\\" + kClsid + "\\VersionIndependentProgID", {{"", "Vellicor.Vellicor"}}},
        {"Vellicor.Vellicor", {{"", "CVellicor Object"}}},
        {"Vellicor.Vellicor\\CLSID", {{"", kClsid}}},
        {"Vellicor.Vellicor\\CurVer", {{"", "Vellicor.Vellicor.1"}}},
        {"Vellicor.Vellicor.1", {{"", "CVellicor Object"}}},
        {"Vellicor.Vellicor.1\\CLSID", {{"", kClsid}}},
    };
}

// Unregistering removes the program's keys but leaves the two parent keys, now empty. That differs
// from Tree{}, which is what a root holds when nothing was ever registered in it.
const Tree kUnregistered = {{"AppID", {}}, {"CLSID", {}}};

constexpr const char16_t* kMachineClasses = u"SOFTWARE\\Classes";
constexpr const char16_t* kUserClasses = u"Software\\Classes";

// Keeps the test's report readable when trees differ.
std::string Show(const Tree& tree) {
    // Both levels are sorted maps, so equal trees give equal text whatever order the registry
    // listed them in.
    std::ostringstream out;
    for (const auto& [key, values] : tree) {
        out << key << "\n";
        for (const auto& [name, value] : values) out << "    " << name << " = " << value << "\n";
    }
    return out.str();
}

// Compares the printed form, so that GoogleTest can show the differing lines instead of two nested
// maps.
#define EXPECT_TREE(actual, expected) EXPECT_EQ(Show(actual), Show(expected))

// ---- Services ---------------------------------------------------------------------
bool ServiceInstalled(const char16_t* name) {
    // True when the service can be opened. Any failure to open it, including a service manager
    // that cannot be reached, counts as not installed.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
    bool installed = service != nullptr;
    if (service != nullptr) CloseServiceHandle(service);
    if (scm != nullptr) CloseServiceHandle(scm);
    return installed;
}

// Gives the strings of one source in log order. A record with several strings adds several lines,
// so the borders between records are lost.
std::vector<std::string> EventLogOf(const std::string& source) {
    std::vector<std::string> lines;
    for (const plat::EventRecord& r : plat::read_event_log())
        if (r.source == source)
            for (const std::string& s : r.strings) lines.push_back(s);
    return lines;
}

// A file that is missing gives no lines, so the caller's check on the content fails rather than
// the read.
std::vector<std::string> ReadLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// True when `wanted` appear in `lines` in this order (other lines between them).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // The search goes on from the last match and steps past it, so a line that is wanted twice
    // must be there twice. With the lines A, B, C, the wanted pair A, C is found and C, A is not.
    // Lines must match whole.
    auto at = lines.begin();
    for (const std::string& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) return false;
        ++at;
    }
    return true;
}

// Each test starts from what a fresh machine root holds: no classes, product settings or
// services registered, an empty event log. The programs of earlier tests have ended.
class HostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClasses);
        RegDeleteTreeW(HKEY_CURRENT_USER, kUserClasses);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo");
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // The second name is the Bluetooth service that the LocalServer tests create. If it were
        // left behind, creating it again would fail and the ServiceStop tests would not find it
        // missing, as they expect.
        for (const char16_t* name : {kServiceName, u"bthserv"}) {
            if (SC_HANDLE service = OpenServiceW(scm, name, DELETE)) {
                DeleteService(service);
                CloseServiceHandle(service);
            }
        }
        if (scm != nullptr) CloseServiceHandle(scm);
        // With an error code, remove() does not throw. A file that is not there is no problem at
        // this point.
        std::error_code ec;
        fs::remove(plat::event_log_path(), ec);
        // Appends to the file name itself, without a separator, to reach the log's second file.
        fs::remove(fs::path(plat::event_log_path()) += ".1", ec);
    }
};

// ---- Registration ----------------------------------------------------------------------
TEST_F(HostProgram, RegServerWritesTheScriptsAndUnregServerRemovesThem) {
    Install install = MakeInstall("reg");
    // The switch may start with a dash or a slash and is read without regard to case. The
    // registration is not undone between the passes, so this also shows that registering again
    // over an existing registration gives the same tree.
    for (const char* sw : {"-RegServer", "/regserver", "-REGSERVER"}) {
        SCOPED_TRACE(sw);
        ASSERT_EQ(RunProgram(install, {sw}), 0);
        EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), RegisteredClasses(install, false));
        EXPECT_TREE(Dump(HKEY_CURRENT_USER, kUserClasses), Tree{});
        EXPECT_FALSE(ServiceInstalled(kServiceName));
    }
    // The first of the four switches on the line wins over "Service".
    ASSERT_EQ(RunProgram(install, {"-Service", "/UnregServer"}), 0);
    EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), kUnregistered);
    EXPECT_FALSE(ServiceInstalled(kServiceName));
    // Unregistering when nothing is registered still succeeds and changes nothing.
    ASSERT_EQ(RunProgram(install, {"-unregserver"}), 0);
    EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), kUnregistered);
}

TEST_F(HostProgram, PerUserRegistrationGoesToTheUsersClasses) {
    Install install = MakeInstall("peruser");
    ASSERT_EQ(RunProgram(install, {"/RegServerPerUser"}), 0);
    EXPECT_TREE(Dump(HKEY_CURRENT_USER, kUserClasses), RegisteredClasses(install, false));
    // Not even the empty parent keys may appear for the machine, hence Tree{} and not
    // kUnregistered.
    EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), Tree{});
    ASSERT_EQ(RunProgram(install, {"-UnregServerPerUser"}), 0);
    EXPECT_TREE(Dump(HKEY_CURRENT_USER, kUserClasses), kUnregistered);
}

TEST_F(HostProgram, ServiceSwitchInstallsTheServiceAndRegServerRemovesIt) {
    Install install = MakeInstall("svcreg");
    ASSERT_EQ(RunProgram(install, {"-Service"}), 0);
    EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), RegisteredClasses(install, true));

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    // The call writes the structure at the start of the buffer and the strings behind it, and the
    // structure's pointers lead into that same memory. The buffer must therefore be aligned for
    // pointers and stay alive while config is read.
    alignas(8) BYTE buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(service, config, sizeof buffer, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(plat::to_utf8(config->lpBinaryPathName), "\"" + install.WinExe() + "\"");
    EXPECT_EQ(plat::to_utf8(config->lpDisplayName), "Vellicor");
    // Double-terminated list: "RPCSS" alone.
    EXPECT_EQ(std::u16string(config->lpDependencies), u"RPCSS");
    EXPECT_EQ(config->lpDependencies[6], u'\0');
    CloseServiceHandle(service);
    CloseServiceHandle(scm);

    // Registering as a plain local server over a service install must take the service away and
    // drop the LocalService value as well; otherwise activation would still look for a service.
    ASSERT_EQ(RunProgram(install, {"-RegServer"}), 0);
    EXPECT_FALSE(ServiceInstalled(kServiceName));
    EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), RegisteredClasses(install, false));

    ASSERT_EQ(RunProgram(install, {"/service"}), 0);
    EXPECT_TRUE(ServiceInstalled(kServiceName));
    ASSERT_EQ(RunProgram(install, {"-UnregServer"}), 0);
    EXPECT_FALSE(ServiceInstalled(kServiceName));
    EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), kUnregistered);
}

// ---- Start without a switch ------------------------------------------------------------
TEST_F(HostProgram, WithoutTheAppIdTheProgramEndsWithTheRegistryError) {
    Install install = MakeInstall("noappid");
    // The error is 2, which fits in an exit code unchanged. SetUp removed the classes, so the
    // AppID key that the program needs is not there.
    EXPECT_EQ(RunProgram(install, {}), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

TEST_F(HostProgram, StartedByHandAsAServiceEndsWithTheDispatchersError) {
    Install install = MakeInstall("byhand");
    // The service registration makes the program take the service path at the next start. Started
    // by hand it has no service manager to connect to, which is error 1063; its low eight bits,
    // 39, are what the exit code can carry.
    ASSERT_EQ(RunProgram(install, {"-Service"}), 0);
    EXPECT_EQ(RunProgram(install, {}),
              static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
    ASSERT_EQ(RunProgram(install, {"-UnregServer"}), 0);
}

TEST_F(HostProgram, SecondInstanceExitsWithOneAndPublishesNothing) {
    Install install = MakeInstall("second");
    ASSERT_EQ(RunProgram(install, {"-RegServer"}), 0);
    Tree registered = Dump(HKEY_LOCAL_MACHINE, kMachineClasses);

    // The guard of a running instance, and its published video port.
    HANDLE guard =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, u"Vellicor");
    // The test holds this named mapping itself, and that is enough for the program to believe that
    // another instance runs. No second process is needed.
    ASSERT_NE(guard, nullptr);
    HANDLE video = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32,
                                      u"SCANNER VIDEO QUEUE");
    ASSERT_NE(video, nullptr);
    // The number stored through this view takes the place of a running instance's port. A second
    // instance that got as far as publishing its own would overwrite it.
    auto* view = static_cast<std::uint64_t*>(MapViewOfFile(video, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    *view = 0x1234;

    EXPECT_EQ(RunProgram(install, {}), 1);
    // The guard is tested before the registration switches too, so a running instance cannot have
    // its registration removed; the tree comparison below confirms it.
    EXPECT_EQ(RunProgram(install, {"-UnregServer"}), 1);
    EXPECT_EQ(*view, 0x1234u);
    EXPECT_TREE(Dump(HKEY_LOCAL_MACHINE, kMachineClasses), registered);

    UnmapViewOfFile(view);
    CloseHandle(video);
    // The guard has to be closed before the last run, which would otherwise exit with 1 like the
    // others. Its success shows that the guard alone held the program back.
    CloseHandle(guard);
    EXPECT_EQ(RunProgram(install, {"-UnregServer"}), 0);
}

// ---- Running -------------------------------------------------------------------------
struct ScHandles {
    SC_HANDLE scm = nullptr;
    SC_HANDLE service = nullptr;
    // Closes the service before the manager it was opened from and skips a handle that is null, so
    // a test may return at any step of opening them.
    ~ScHandles() {
        if (service != nullptr) CloseServiceHandle(service);
        if (scm != nullptr) CloseServiceHandle(scm);
    }
};

// Waits for the end of a process that is not the test's child.
void WaitProcessEnd(DWORD pid) {
    // waitpid() works for children alone, and this process was started by the service manager or
    // by activation. A pid descriptor can be polled for any process and becomes readable when that
    // process ends.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return;  // already gone
    pollfd p{fd, POLLIN, 0};
    // poll() returns 1 when the process has ended and 0 when the 60 seconds run out, so a process
    // that hangs fails the test instead of blocking it.
    EXPECT_EQ(poll(&p, 1, static_cast<int>(kBound.count())), 1);
    close(fd);
}

// The lines expected in Vellicor.log, each as level, function and message, as kTestLogConfig sets
// the pattern. They hold for a start without USEvents and DevInitDelay in the registry, since both
// are expected as 0; a test that stores these values has to check lines of its own.
std::vector<std::string> StartUpLines(const Install& install) {
    return {
        "debug CVellicorModule::Run Initializing Logging from Service Start returns 0",
        "debug CVellicorModule::printTestSpdLogEntries his is a test log entry : DEBUG",
        "info CVellicorModule::printTestSpdLogEntries This is a test log entry : INFO",
        "warning CVellicorModule::printTestSpdLogEntries This is a test log entry : WARNING",
        "error CVellicorModule::printTestSpdLogEntries This is a test log entry : ERROR",
        "critical CVellicorModule::printTestSpdLogEntries This is a test log entry : CRITICAL",
        "debug CVellicorModule::LoadXMLLite Loading " + plat::to_win_path_utf8(install.bin) +
            "\\xmllite.dll has failed",
        "info CVellicorModule::Run Initializing Vellicor Starting",
        "info CVellicorModule::InitVellicor Unsolicited Events registry value is 0",
        "debug CVellicorModule::InitVellicor Dev Init Delay is 0",
        "info CVellicorModule::Run Initializing Vellicor Completed",
        "info CVellicorModule::DumpSystemInforToLog Vellicor System information is logged to a "
        "separate file at the same location.",
    };
}

// Checks the report that start-up writes beside the program. Call it after the server has ended,
// when the file is complete.
void ExpectSystemInformation(const Install& install) {
    std::vector<std::string> lines = ReadLines(install.bin / "VellicorSystemInfo.log");
    // A fatal check, because the lines below are read by fixed index.
    ASSERT_EQ(lines.size(), 9u);
    // The search for the colon starts at column 40, so colons earlier in the line are passed over.
    // What follows it is the value, with any spaces kept.
    auto value = [&](std::size_t i) { return lines[i].substr(lines[i].find(":", 40) + 1); };
    EXPECT_NE(lines[1].find("System Information"), std::string::npos);
    EXPECT_NE(lines[4].find("Operating System Name"), std::string::npos);
    EXPECT_FALSE(value(4).empty());
    EXPECT_NE(lines[6].find("Processor Architecture"), std::string::npos);
    // The whole rest of the line must equal the number of processors online, so a space after the
    // colon would fail here.
    EXPECT_EQ(value(7), std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_NE(lines[8].find("] " + std::string(104, '=')), std::string::npos);  // closing rule
}

// The parameter tells whether the test itself serves the emulator's control pipe while the service
// is stopped.
class ServiceStop : public HostProgram, public ::testing::WithParamInterface<bool> {};

// A STOP tells only the emulator the service launched to quit (the keyboard-emulation
// tests show that): a pipe served by another process gets nothing.
TEST_P(ServiceStop, ReachesRunningAndStoppedAndTellsNoOtherPipeServerToQuit) {
    const bool pipeListens = GetParam();
    Install install = MakeInstall(pipeListens ? "svcpipe" : "svcnopipe");
    ASSERT_EQ(RunProgram(install, {"-Service"}), 0);

    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::string received;
    std::thread reader;
    if (pipeListens) {
        // The pipe is created before the service starts and allows one instance, so it is the
        // test's own pipe that the service meets when it stops.
        pipe = CreateNamedPipeW(u"\\\\.\\pipe\\RAVELINCTRLPIPE", PIPE_ACCESS_INBOUND,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 512, 512,
                                0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        reader = std::thread([&] {
            // A client may connect between the creation of the pipe and this call. The call then
            // fails with ERROR_PIPE_CONNECTED although the connection stands, so that error counts
            // as success.
            if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            char buffer[64];
            DWORD n = 0;
            // The text is stored just when a read succeeds. A client that connects and closes
            // without writing leaves it empty, which is the result expected below.
            if (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) received.assign(buffer, n);
        });
    }

    ScHandles h;
    h.scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    h.service = OpenServiceW(h.scm, kServiceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(h.service, nullptr);
    ASSERT_TRUE(StartServiceW(h.service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(plat::wait_service_state(h.service, SERVICE_RUNNING, 60000, &status));
    // The pid is kept now because the wait for the stopped state writes into the same structure.
    const DWORD pid = status.dwProcessId;

    // A second instance while the service runs.
    EXPECT_EQ(RunProgram(install, {}), 1);
    // Controls other than STOP: INTERROGATE does nothing, an unknown one is logged.
    SERVICE_STATUS controlStatus{};
    EXPECT_TRUE(ControlService(h.service, SERVICE_CONTROL_INTERROGATE, &controlStatus));
    // Codes from 128 to 255 are free for a service's own use, so the manager passes 200 on. The
    // service must keep running and write "Bad service request" to the event log.
    EXPECT_TRUE(ControlService(h.service, 200, &controlStatus));
    EXPECT_EQ(controlStatus.dwCurrentState, SERVICE_RUNNING);

    SERVICE_STATUS stopStatus{};
    ASSERT_TRUE(ControlService(h.service, SERVICE_CONTROL_STOP, &stopStatus)) << GetLastError();
    ASSERT_TRUE(plat::wait_service_state(h.service, SERVICE_STOPPED, 60000, &status));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    // The stopped state can be reported while the process is still closing down. Its log files are
    // read after it has really ended.
    WaitProcessEnd(pid);
    if (pipeListens) {
        // The service connected, found another program serving the pipe and wrote
        // nothing.
        reader.join();
        CloseHandle(pipe);
        EXPECT_EQ(received, "");
    }

    // The whole list is compared, not just searched: INTERROGATE must leave no entry, and the
    // unknown control exactly one.
    const std::vector<std::string> events = EventLogOf("Vellicor");
    EXPECT_EQ(events, (std::vector<std::string>{"Service started with Automation Cache = ON",
                                                "Service started", "Bad service request",
                                                "Service stopped"}));
    std::vector<std::string> log = ReadLines(install.bin / "Vellicor.log");
    EXPECT_TRUE(InOrder(log, StartUpLines(install))) << ::testing::PrintToString(log);
    // Error 1060 means that the service does not exist, which is so because SetUp deleted the
    // Bluetooth service. The line is searched for by itself, so its place among the start-up lines
    // is left open.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "debug CVellicorModule::DoStartSvc OpenService failed (1060)"),
              log.end());
    ExpectSystemInformation(install);

    ASSERT_EQ(RunProgram(install, {"-UnregServer"}), 0);
    EXPECT_FALSE(ServiceInstalled(kServiceName));
}

INSTANTIATE_TEST_SUITE_P(HostProgram, ServiceStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PipeListens" : "NoPipe"; });

TEST_F(HostProgram, ClientActivationStartsTheService) {
    Install install = MakeInstall("svcclient");
    ASSERT_EQ(RunProgram(install, {"-Service"}), 0);

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IUnknown* object = nullptr;
    // Nothing here starts the service by hand. Its registration carries LocalService, so the
    // activation has to go through the service manager.
    EXPECT_EQ(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    ASSERT_NE(object, nullptr);
    object->Release();
    CoUninitialize();

    ScHandles h;
    h.scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    h.service = OpenServiceW(h.scm, kServiceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(h.service, nullptr);
    SERVICE_STATUS_PROCESS status{};
    // The client has let go of its object by now, and the service must still be running. It takes
    // a STOP to end it, unlike the local server, which ends with its last lock.
    ASSERT_TRUE(plat::wait_service_state(h.service, SERVICE_RUNNING, 60000, &status));
    const DWORD pid = status.dwProcessId;
    SERVICE_STATUS stopStatus{};
    ASSERT_TRUE(ControlService(h.service, SERVICE_CONTROL_STOP, &stopStatus)) << GetLastError();
    ASSERT_TRUE(plat::wait_service_state(h.service, SERVICE_STOPPED, 60000, &status));
    WaitProcessEnd(pid);

    std::vector<std::string> log = ReadLines(install.bin / "Vellicor.log");
    EXPECT_TRUE(InOrder(log, StartUpLines(install))) << ::testing::PrintToString(log);
}

// The server's pid, from its "Service started" line in the event log; 0 when none.
DWORD ServerPid() {
    // The loop does not stop at the first match, so with several starts in the log the newest one
    // gives the pid.
    DWORD pid = 0;
    for (const plat::EventRecord& r : plat::read_event_log())
        if (r.source == "Vellicor" && !r.strings.empty() && r.strings[0] == "Service started")
            pid = r.process_id;
    return pid;
}

// A client's object starts the local server from its registration (it answers once
// start-up is over) and keeps it running until SIGTERM ends it.
void StartTheLocalServerAndEndItOnSigterm() {
    // Returns void so that ASSERT can be used. A fatal failure here ends this function but not the
    // test that called it, which goes on to its log checks.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    ASSERT_NE(object, nullptr);
    // Creating the object returned after start-up was over, so the "Service started" line is
    // already in the event log.
    const DWORD pid = ServerPid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    WaitProcessEnd(pid);
    // The object is released after the server has gone. Releasing it earlier could let the server
    // end by itself, and the signal would then prove nothing.
    object->Release();
    CoUninitialize();
}

TEST_F(HostProgram, LocalServerEndsWhenTheLastLockIsReleased) {
    Install install = MakeInstall("lastlock");
    ASSERT_EQ(RunProgram(install, {"-RegServer"}), 0);
    // Settings that start-up reads and logs.
    HKEY product = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &product, nullptr),
              ERROR_SUCCESS);
    const DWORD usEvents = 1, delay = 250;
    const char16_t installed[] = u"any";
    RegSetValueExW(product, u"USEvents", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&usEvents), 4);
    RegSetValueExW(product, u"DevInitDelay", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&delay),
                   4);
    // The size takes in the terminator: three characters and a zero make 8 bytes. The program logs
    // that the value is present, whatever its text is.
    RegSetValueExW(product, u"RavelinInstalled", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(installed), sizeof installed);
    RegCloseKey(product);

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_Vellicor, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    const DWORD pid = ServerPid();
    ASSERT_NE(pid, 0u);
    // The lock count goes up and back to none while the factory is still held, so the server has a
    // reason to end once the factory is released too.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    CoUninitialize();

    // No signal: the release of the last lock ends the server.
    WaitProcessEnd(pid);
    // The log is read after the process has ended. The lines wanted below show that the stored 1
    // and 250 reached start-up, where the other tests see 0.
    std::vector<std::string> log = ReadLines(install.bin / "Vellicor.log");
    EXPECT_TRUE(
        InOrder(log, {"info CVellicorModule::InitVellicor Unsolicited Events registry value is 1",
                      "debug CVellicorModule::InitVellicor Dev Init Delay is 250",
                      "info CVellicorModule::IsRavelinInstalled Registry key open success",
                      "info CVellicorModule::IsRavelinInstalled Registry key present: "
                      "RavelinInstalled"}))
        << ::testing::PrintToString(log);
}

// A server whose session window cannot be registered for session notices (their folder
// can not be watched: it names nothing) says so in the emulator's event log.
TEST_F(HostProgram, ASessionWindowWithoutNoticesIsReported) {
    Install install = MakeInstall("nonotices");
    ASSERT_EQ(RunProgram(install, {"-RegServer"}), 0);
    // This folder is shared by the whole machine root, so what is done to it must be undone before
    // another test runs.
    const fs::path sessions = plat::machine_root() / "sessions";
    struct Unwatchable {
        fs::path path;
        // Takes the link away when the test leaves its scope, also after a failed ASSERT.
        // Otherwise later servers would find their session folder unwatchable as well.
        ~Unwatchable() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } unwatchable{sessions};
    std::error_code ec;
    // The link cannot be made while something with that name exists, so the folder goes first.
    fs::remove_all(sessions, ec);
    fs::create_symlink(sessions.string() + ".nowhere", sessions, ec);
    // is_symlink() looks at the link itself. A test for existence would follow it to the missing
    // target and say no.
    ASSERT_TRUE(fs::is_symlink(sessions)) << ec.message();

    StartTheLocalServerAndEndItOnSigterm();

    const std::vector<std::string> events = EventLogOf("DER-ER AVAV");
    // Exactly one report is expected. The leading line breaks belong to the string, as EventLogOf
    // does not split what it reads.
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "\r\n\r\nCOULD NOT REGISTER FOR SESSION EVENTS SUCCESSFULLY."),
              1)
        << ::testing::PrintToString(events);
}

// The Bluetooth support service as start-up finds it, and the lines of DoStartSvc.
struct BluetoothCase {
    const char* name;
    // What the test sets up before the server starts: a service whose program file does not exist,
    // one that is installed but idle, or one that already runs.
    enum { NoProgram, Stopped, Running } state;
    std::vector<std::string> lines;   // in this order
    // InOrder accepts other lines in between, so lines that would show the wrong branch have to be
    // ruled out separately.
    std::vector<std::string> absent;  // lines that must not be there
};

void PrintTo(const BluetoothCase& c, std::ostream* out) {
    *out << c.name;
}

// Each state takes DoStartSvc down another path. Without a program the start fails with error 2,
// file not found, and no pending line may follow; a service that already runs must not be started
// again.
const BluetoothCase kBluetoothCases[] = {
    {"NoProgram",
     BluetoothCase::NoProgram,
     {"debug CVellicorModule::DoStartSvc StartService failed (2)"},
     {"debug CVellicorModule::DoStartSvc Service start pending..."}},
    {"Stopped",
     BluetoothCase::Stopped,
     {"debug CVellicorModule::DoStartSvc Service start pending...",
      "debug CVellicorModule::DoStartSvc Service started successfully."},
     {"debug CVellicorModule::DoStartSvc Service not started."}},
    {"Running",
     BluetoothCase::Running,
     {"debug CVellicorModule::DoStartSvc Cannot start the service because it is already running"},
     {"debug CVellicorModule::DoStartSvc Service start pending..."}},
};

class LocalServer : public HostProgram, public ::testing::WithParamInterface<BluetoothCase> {};

TEST_P(LocalServer, StartsForAClientStartsBluetoothAndEndsOnSigterm) {
    const BluetoothCase& c = GetParam();
    Install install = MakeInstall("local");
    ASSERT_EQ(RunProgram(install, {"-RegServer"}), 0);

    // Stopped at the end, also when the test fails: its program must not outlive it.
    struct Bluetooth : ScHandles {
        ~Bluetooth() {
            SERVICE_STATUS status{};
            // Stopping a service that does not run fails, so the wait is skipped for one that
            // never started. This body runs before the base class closes the handles, which is why
            // they can still be used here.
            if (service != nullptr && ControlService(service, SERVICE_CONTROL_STOP, &status)) {
                EXPECT_TRUE(plat::wait_service_state(service, SERVICE_STOPPED, 60000));
            }
        }
    } bluetooth;
    bluetooth.scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The first path leads nowhere, so the service can be created but not started. The other is
    // quoted, as a service's command line needs when the path holds spaces.
    const std::string program =
        c.state == BluetoothCase::NoProgram
            ? "\\nonexistent\\bthserv"
            : "\"" + plat::to_win_path_utf8(fs::path(std::getenv("VX_BIN_DIR")) / "vxstubsvc") +
                  "\"";
    bluetooth.service = CreateServiceW(bluetooth.scm, u"bthserv", u"bthserv", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, plat::to_utf16(program).c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bluetooth.service, nullptr) << GetLastError();
    if (c.state == BluetoothCase::Running) {
        ASSERT_TRUE(StartServiceW(bluetooth.service, 0, nullptr)) << GetLastError();
        // The server must find the service fully running; a start still under way could send
        // DoStartSvc down another path.
        ASSERT_TRUE(plat::wait_service_state(bluetooth.service, SERVICE_RUNNING, 60000));
    }

    StartTheLocalServerAndEndItOnSigterm();

    std::vector<std::string> log = ReadLines(install.bin / "Vellicor.log");
    EXPECT_TRUE(InOrder(log, StartUpLines(install))) << ::testing::PrintToString(log);
    // Checked apart from the start-up lines, so the two groups may be mixed in the log in any way
    // as long as each keeps its own order.
    EXPECT_TRUE(InOrder(log, c.lines)) << ::testing::PrintToString(log);
    for (const std::string& line : c.absent)
        EXPECT_EQ(std::find(log.begin(), log.end(), line), log.end()) << line;
    ExpectSystemInformation(install);
}

INSTANTIATE_TEST_SUITE_P(HostProgram, LocalServer, ::testing::ValuesIn(kBluetoothCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
