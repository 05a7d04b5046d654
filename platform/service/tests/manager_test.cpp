/*
 * Drives the Win32 service calls against stub services that run as real processes, and checks what
 * the calls leave in the registry, in the files under the machine root, in /proc and in the event
 * log. The Services fixture holds the manager handle, and its install() notes each name so that
 * teardown can kill and delete what a case leaves behind, even after a failed ASSERT. A case
 * follows a started service with wait_service_state and reads the stub's own account of its run
 * with events_of. The last case plays its part in a child process, as it needs certain descriptor
 * numbers to be free.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "../../kernel/heap_tuning.h"
#include "service_test_support.h"
#include "support/child_process.h"

namespace {

using svctest::events_of;
using svctest::kLong;
using svctest::process_ends;
using svctest::Services;
using svctest::status_of;
using svctest::stub_image;

std::string utf8(const std::u16string& s) {
    return plat::to_utf8(s);
}

// Every value of a key as type and bytes.
std::map<std::u16string, std::pair<DWORD, std::vector<BYTE>>> values_of(const std::u16string& key) {
    std::map<std::u16string, std::pair<DWORD, std::vector<BYTE>>> out;
    HKEY k = nullptr;
    // A key that is absent or can't be opened gives an empty map, the same result as a key without
    // values.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // Both sizes are in and out: the call replaces them with the lengths it found, so they
        // start afresh in each round at 256 characters and 4096 bytes.
        DWORD cch = 256, type = 0, size = 4096;
        std::vector<BYTE> data(size);
        if (RegEnumValueW(k, i, name, &cch, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            break;
        data.resize(size);
        // cch comes back without the terminating null, so the map's key is the bare name, while
        // the data keeps the nulls stored in it.
        out[std::u16string(name, cch)] = {type, data};
    }
    RegCloseKey(k);
    return out;
}

// Adds no terminator: string values are stored with their null, so callers append one.
// u"LocalSystem" with its null is 12 units and gives 24 bytes.
std::vector<BYTE> bytes(std::u16string_view s) {
    auto* p = reinterpret_cast<const BYTE*>(s.data());
    return std::vector<BYTE>(p, p + s.size() * 2);
}
std::vector<BYTE> dword(DWORD v) {
    auto* p = reinterpret_cast<const BYTE*>(&v);
    return std::vector<BYTE>(p, p + 4);
}

TEST_F(Services, CreateRecordsExactlyTheConfiguredValues) {
    // The null written in the literal and the one that ends any literal together form the double
    // null that closes a dependency list.
    SC_HANDLE h = install(u"vxt-record", u"RPCSS\0");
    ASSERT_NE(h, nullptr) << GetLastError();
    using Value = std::pair<DWORD, std::vector<BYTE>>;
    // The whole map is compared, so a value too many fails the case just like a missing or
    // different one. The count 7 in DependOnService is the five letters of RPCSS, its null and the
    // null that ends the list; without the count the string would stop at the first null.
    std::map<std::u16string, Value> expected = {
        {u"Type", {REG_DWORD, dword(SERVICE_WIN32_OWN_PROCESS)}},
        {u"Start", {REG_DWORD, dword(SERVICE_DEMAND_START)}},
        {u"ErrorControl", {REG_DWORD, dword(SERVICE_ERROR_NORMAL)}},
        {u"ImagePath", {REG_EXPAND_SZ, bytes(stub_image() + u'\0')}},
        {u"DisplayName", {REG_SZ, bytes(std::u16string(u"vxt-record") + u'\0')}},
        {u"DependOnService", {REG_MULTI_SZ, bytes(std::u16string(u"RPCSS\0\0", 7))}},
        {u"ObjectName", {REG_SZ, bytes(std::u16string(u"LocalSystem") + u'\0')}},
    };
    EXPECT_EQ(values_of(u"SYSTEM\\CurrentControlSet\\Services\\vxt-record"), expected);

    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    // With room for the structure but not for its strings the call must fail and report the full
    // size in needed, which the next call then passes.
    EXPECT_FALSE(QueryServiceConfigW(h, qc, sizeof(QUERY_SERVICE_CONFIGW), &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(QueryServiceConfigW(h, qc, needed, &needed));
    EXPECT_EQ(qc->dwStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(std::u16string(qc->lpBinaryPathName), stub_image());
    EXPECT_EQ(std::u16string(qc->lpDependencies), u"RPCSS");
    // Index 5 is the null after RPCSS; a null at index 6 is the empty string that ends the list.
    EXPECT_EQ(qc->lpDependencies[6], u'\0');
    EXPECT_EQ(std::u16string(qc->lpServiceStartName), u"LocalSystem");

    SERVICE_STATUS_PROCESS st = status_of(h);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);

    // An empty dependency list clears the dependencies, whereas nullptr leaves a field as it is;
    // the registry value has to vanish, not turn empty.
    ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, u"\0", nullptr, nullptr,
                                     u"Record test"));
    auto changed = values_of(u"SYSTEM\\CurrentControlSet\\Services\\vxt-record");
    EXPECT_EQ(changed[u"Start"].second, dword(SERVICE_AUTO_START));
    // What the call leaves as it was keeps its value.
    EXPECT_EQ(changed[u"Type"], expected[u"Type"]);
    EXPECT_EQ(changed[u"ErrorControl"], expected[u"ErrorControl"]);
    EXPECT_EQ(changed[u"ImagePath"], expected[u"ImagePath"]);
    // Asked with count, since operator[] would insert the very entry that must be absent.
    EXPECT_EQ(changed.count(u"DependOnService"), 0u);
    EXPECT_EQ(changed[u"DisplayName"].second, bytes(std::u16string(u"Record test") + u'\0'));

    // Each value a call names is written, and the manager reads it back.
    const std::u16string image = stub_image() + u" -x";
    ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_WIN32_SHARE_PROCESS, SERVICE_NO_CHANGE,
                                     SERVICE_ERROR_SEVERE, image.c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr));
    changed = values_of(u"SYSTEM\\CurrentControlSet\\Services\\vxt-record");
    EXPECT_EQ(changed[u"Type"].second, dword(SERVICE_WIN32_SHARE_PROCESS));
    EXPECT_EQ(changed[u"Start"].second, dword(SERVICE_AUTO_START));
    EXPECT_EQ(changed[u"ErrorControl"].second, dword(SERVICE_ERROR_SEVERE));
    EXPECT_EQ(changed[u"ImagePath"].second, bytes(image + u'\0'));
    ASSERT_TRUE(QueryServiceConfigW(h, qc, static_cast<DWORD>(buf.size()), &needed));
    EXPECT_EQ(qc->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_SHARE_PROCESS));
    EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(qc->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_SEVERE));
    EXPECT_EQ(std::u16string(qc->lpBinaryPathName), image);
    CloseServiceHandle(h);
}

TEST_F(Services, ManagerCallsFailAsThePlatformDoes) {
    SC_HANDLE h = install(u"vxt-errors");
    ASSERT_NE(h, nullptr);
    SC_HANDLE query_only = OpenServiceW(scm_, u"VXT-ERRORS", SERVICE_QUERY_STATUS);  // any case
    ASSERT_NE(query_only, nullptr);
    SERVICE_STATUS_PROCESS st{};
    // SERVICE_STATUS has the same leading members as SERVICE_STATUS_PROCESS, so one buffer serves
    // both kinds of call.
    auto* status = reinterpret_cast<LPSERVICE_STATUS>(&st);
    DWORD needed = 0;
    struct Case {
        const char* what;
        std::function<bool()> call;  // true when the call succeeded
        DWORD error;
    };
    const Case cases[] = {
        {"create twice", [&] { return install(u"vxt-errors") != nullptr; }, ERROR_SERVICE_EXISTS},
        {"display name taken",
         [&] {
             // Called directly, because install() uses one string for both names; here the service
             // name is new and only the display name collides.
             return CreateServiceW(scm_, u"vxt-other", u"vxt-errors", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, stub_image().c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr) != nullptr;
         },
         ERROR_DUPLICATE_SERVICE_NAME},
        {"bad name", [&] { return install(u"vxt\\bad") != nullptr; }, ERROR_INVALID_NAME},
        {"open missing",
         [&] { return OpenServiceW(scm_, u"vxt-missing", SERVICE_ALL_ACCESS) != nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"other machine",
         [] { return OpenSCManagerW(u"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT) != nullptr; },
         RPC_S_SERVER_UNAVAILABLE},
        {"other database",
         [] { return OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT) != nullptr; },
         ERROR_DATABASE_DOES_NOT_EXIST},
        {"short buffer",
         [&] {
             // The structure is nine DWORDs, 36 bytes, so 20 are too few; needed is checked after
             // the loop.
             return QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                         20, &needed) != FALSE;
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"no start right", [&] { return StartServiceW(query_only, 0, nullptr) != FALSE; },
         ERROR_ACCESS_DENIED},
        {"stop a stopped service",
         [&] { return ControlService(h, SERVICE_CONTROL_STOP, status) != FALSE; },
         ERROR_SERVICE_NOT_ACTIVE},
        {"the last system control, to a stopped service",
         [&] { return ControlService(h, SERVICE_CONTROL_NETBINDDISABLE, status) != FALSE; },
         ERROR_SERVICE_NOT_ACTIVE},
        {"reserved control", [&] { return ControlService(h, 50, status) != FALSE; },
         ERROR_INVALID_PARAMETER},
        {"the reserved control after the system ones",
         [&] { return ControlService(h, SERVICE_CONTROL_NETBINDDISABLE + 1, status) != FALSE; },
         ERROR_INVALID_PARAMETER},
        {"close a bad handle", [] { return CloseServiceHandle(nullptr) != FALSE; },
         ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Clears the code of the case before, which could otherwise pass for this one's: some
        // neighbouring cases expect the same error.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
    // st began as zeros and SERVICE_STOPPED is 1, so this shows that a refused call still filled
    // in the status.
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    CloseServiceHandle(query_only);
    CloseServiceHandle(h);
}

TEST_F(Services, StartRunStopWithControlsOnTheDispatcherThread) {
    SC_HANDLE h = install(u"vxt-run", u"RPCSS\0");  // RPCSS: a system service, running
    ASSERT_NE(h, nullptr);
    // Of several settings the C library leaves only the first in a process's environment, so
    // the case starts its server without settings of its own (the environment comes back
    // after the case).
    ASSERT_EQ(unsetenv("GLIBC_TUNABLES"), 0);
    LPCWSTR args[] = {u"alpha", u"beta gamma"};
    // The starter's standard input a pipe: the service must not get it.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int saved_input = dup(0);
    ASSERT_GE(saved_input, 0);
    ASSERT_EQ(dup2(input[0], 0), 0);
    // Descriptor 0 is the pipe only around this call. The result and error are kept and asserted
    // after standard input is back, so a failed start does not leave the test process reading from
    // the pipe, and the calls in between can't disturb the error.
    const BOOL started = StartServiceW(h, 2, args);
    const DWORD start_error = GetLastError();
    ASSERT_EQ(dup2(saved_input, 0), 0);
    for (int fd : {saved_input, input[0], input[1]}) close(fd);
    ASSERT_TRUE(started) << start_error;
    SERVICE_STATUS_PROCESS st{};
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    const DWORD pid = st.dwProcessId;
    EXPECT_GT(pid, 0u);
    EXPECT_NE(pid, static_cast<DWORD>(getpid()));
    // It runs in a session of its own, apart from the terminal and signals of its starter.
    EXPECT_NE(getsid(static_cast<pid_t>(pid)), getsid(0));
    // Its standard input is nothing.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec),
              std::filesystem::path("/dev/null"))
        << ec.message();
    // A service starts with the C heap's caches of a server.
    EXPECT_EQ(vxtest::environment_of(static_cast<int>(pid), "GLIBC_TUNABLES"),
              plat::kernel::server_heap_tunables(nullptr));
    EXPECT_EQ(st.dwControlsAccepted,
              SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN);

    EXPECT_FALSE(StartServiceW(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    // A state_after of 0 means the state isn't checked, as no service state has that value; error
    // counts only when ok is FALSE.
    struct Control {
        DWORD code;
        BOOL ok;
        DWORD error;
        DWORD state_after;
    };
    const Control controls[] = {
        {130, TRUE, 0, SERVICE_RUNNING},  // a user code the service handles
        {200, FALSE, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},  // one it does not
        {SERVICE_CONTROL_PARAMCHANGE, FALSE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_RUNNING},
        {SERVICE_CONTROL_PAUSE, TRUE, 0, SERVICE_PAUSED},
        {SERVICE_CONTROL_INTERROGATE, TRUE, 0, SERVICE_PAUSED},
        {SERVICE_CONTROL_CONTINUE, TRUE, 0, SERVICE_RUNNING},
        {SERVICE_CONTROL_STOP, TRUE, 0, 0},  // STOP_PENDING, or STOPPED already
    };
    for (const Control& c : controls) {
        SERVICE_STATUS s{};
        SetLastError(0);
        EXPECT_EQ(ControlService(h, c.code, &s), c.ok) << c.code;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.code;
        }
        if (c.state_after) {
            EXPECT_EQ(s.dwCurrentState, c.state_after) << c.code;
        }
    }
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(st.dwProcessId, 0u);
    EXPECT_TRUE(process_ends(pid));
    SERVICE_STATUS s{};
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // Shows which controls reached the handler, and in what order: 130, 200, pause (2),
    // interrogate (4), continue (3), stop (1). Control 200 was turned down by the service itself
    // and so is listed; SERVICE_CONTROL_PARAMCHANGE (6) isn't in the accepted mask and leaves no
    // line, nor does the stop sent after the service had ended.
    const std::vector<std::string> expected = {
        "started args=alpha beta gamma",    "control 130 on dispatcher thread",
        "control 200 on dispatcher thread", "control 2 on dispatcher thread",
        "control 4 on dispatcher thread",   "control 3 on dispatcher thread",
        "control 1 on dispatcher thread"};
    // The fixture's events_of reads only entries added since SetUp, and this check has to come
    // before the second run adds its own.
    EXPECT_EQ(events_of("vxt-run"), expected);

    // Stopped, it starts again in a new process.
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    EXPECT_NE(st.dwProcessId, pid);
    ASSERT_TRUE(ControlService(h, 191, &s));  // stops with a service-specific code
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    // This code tells the reader to look for the service's own one in dwServiceSpecificExitCode.
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 191u);
    CloseServiceHandle(h);
}

// The manager's lock, a service's status and lock are the administrator's alone: flock
// needs only read access, and another user holding one would hold up the manager; what
// the service prints is readable by nobody else.
TEST_F(Services, NoOtherUserHoldsTheManagersLocksOrReadsAServicesOutput) {
    SC_HANDLE h = install(u"vxt-files");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS st{};
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    // The directory carries the service's name in capitals: vxt-files is kept under VXT-FILES.
    const auto dir = plat::machine_root() / "services";
    struct Case {
        std::filesystem::path path;
        bool lock;
    };
    const Case cases[] = {{dir / ".lock", true},
                          {dir / "VXT-FILES" / "status", true},
                          {dir / "VXT-FILES" / "lock", true},
                          {dir / "VXT-FILES" / "output.log", false}};
    std::string script;
    for (const Case& c : cases) {
        struct stat file {};
        ASSERT_EQ(::stat(c.path.c_str(), &file), 0) << c.path;
        // Others have no right on any of the four files; those marked lock must also have exactly
        // mode 0600, while output.log may have group bits.
        EXPECT_EQ(file.st_mode & 0007, 0u) << c.path;
        if (c.lock) {
            EXPECT_EQ(file.st_mode & 07777, 0600u) << c.path;
        }
        // Each probe prints only when it succeeds: -s asks for a shared lock, and -n gives up at
        // once instead of waiting for a holder. With all of them refused the output is just the
        // final done, which also proves that the script ran to its end.
        script += "flock -n -s '" + c.path.string() + "' true 2>/dev/null && echo held;";
        script += "cat '" + c.path.string() + "' >/dev/null 2>&1 && echo read;";
    }
    // Taking on another user needs root, so the probes are skipped otherwise. The machine root is
    // opened to all first, so that a refusal comes from what lies below it and not from the root
    // directory itself.
    if (::geteuid() == 0) {
        std::filesystem::permissions(plat::machine_root(), std::filesystem::perms(0755));
        const vxtest::Output other = vxtest::run(
            vxtest::program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 "/bin/sh", "-c", script + "echo done"}));
        EXPECT_EQ(other.out, "done\n");
    }
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    CloseServiceHandle(h);
}

TEST_F(Services, KilledProcessIsSeenStoppedAndLeavesNothingBehind) {
    SC_HANDLE h = install(u"vxt-killed");
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS st{};
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    // A waiter in another thread sees the end without any status report.
    std::thread killer([pid = st.dwProcessId] { kill(static_cast<pid_t>(pid), SIGKILL); });
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    killer.join();
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(st.dwProcessId, 0u);
    SERVICE_STATUS s{};
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // A second run shows that nothing of the killed one blocks a start, and its orderly stop
    // replaces the aborted exit code with NO_ERROR.
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    CloseServiceHandle(h);
}

TEST_F(Services, DeleteWhileRunningRemovesTheServiceOnceStopped) {
    SC_HANDLE h = install(u"vxt-delete");
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS st{};
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    // While the process runs, deletion is just a mark: DeleteFlag becomes 1, the key stays, the
    // name stays taken and the service runs on.
    ASSERT_TRUE(DeleteService(h));
    EXPECT_FALSE(DeleteService(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(install(u"vxt-delete"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(status_of(h).dwCurrentState, SERVICE_RUNNING);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\vxt-delete",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(plat::reg_query_dword(key, u"DeleteFlag"), std::optional<DWORD>(1));
    RegCloseKey(key);

    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    // h is still open, yet the key is gone: removal waits for the service to stop, not for the
    // last handle.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\vxt-delete",
                            0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenServiceW(scm_, u"vxt-delete", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // By name the service no longer exists, but the old handle still knows it as deleted, hence
    // the different error.
    EXPECT_FALSE(StartServiceW(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(h);

    // A stopped service goes at once.
    h = install(u"vxt-delete");
    ASSERT_NE(h, nullptr) << GetLastError();
    ASSERT_TRUE(DeleteService(h));
    EXPECT_EQ(OpenServiceW(scm_, u"vxt-delete", SERVICE_ALL_ACCESS), nullptr);
    CloseServiceHandle(h);
}

TEST_F(Services, DependenciesStartFirst) {
    SC_HANDLE base = install(u"vxt-base");
    SC_HANDLE top = install(u"vxt-top", u"RPCSS\0vxt-base\0");
    SC_HANDLE off = install(u"vxt-off", nullptr, SERVICE_DISABLED);
    SC_HANDLE needs_off = install(u"vxt-needs-off", u"vxt-off\0");
    SC_HANDLE loop_a = install(u"vxt-loop-a", u"vxt-loop-b\0");
    SC_HANDLE loop_b = install(u"vxt-loop-b", u"vxt-loop-a\0");
    for (SC_HANDLE h : {base, top, off, needs_off, loop_a, loop_b}) ASSERT_NE(h, nullptr);

    ASSERT_TRUE(StartServiceW(top, 0, nullptr)) << GetLastError();
    // Read before any wait on top, so base must already be running when StartServiceW returns.
    EXPECT_EQ(status_of(base).dwCurrentState, SERVICE_RUNNING);  // running before top started
    ASSERT_TRUE(plat::wait_service_state(top, SERVICE_RUNNING, kLong));

    struct Case {
        SC_HANDLE h;
        DWORD error;
    };
    // needs_off is itself startable; its disabled dependency makes it fail, with
    // ERROR_SERVICE_DEPENDENCY_FAIL and not ERROR_SERVICE_DISABLED. loop_a and loop_b name each
    // other, so neither could come first.
    for (Case c :
         {Case{off, ERROR_SERVICE_DISABLED}, Case{needs_off, ERROR_SERVICE_DEPENDENCY_FAIL},
          Case{loop_a, ERROR_CIRCULAR_DEPENDENCY}}) {
        EXPECT_FALSE(StartServiceW(c.h, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    SERVICE_STATUS s{};
    // Dependents first: top relies on base, and Win32 refuses to stop a service that a running one
    // depends on.
    for (SC_HANDLE h : {top, base}) {
        ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
        ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong));
    }
    for (SC_HANDLE h : {base, top, off, needs_off, loop_a, loop_b}) CloseServiceHandle(h);
}

TEST_F(Services, ProgramsThatAreNoServicesFailToStart) {
    struct Case {
        std::u16string name;
        std::u16string image;
        DWORD error;
    };
    // /bin/true ends without connecting and /bin/sleep stays without connecting; both count as a
    // time-out, while a program that can't be found is reported as such.
    const Case cases[] = {
        {u"vxt-missing-program", u"\"/nonexistent/program\"", ERROR_FILE_NOT_FOUND},
        {u"vxt-ends-at-once", u"/bin/true", ERROR_SERVICE_REQUEST_TIMEOUT},
        {u"vxt-never-connects", u"/bin/sleep 600", ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    for (const Case& c : cases) {
        SC_HANDLE h = install(c.name, nullptr, SERVICE_DEMAND_START, c.image);
        ASSERT_NE(h, nullptr);
        // At a scale of 0.01 the wait takes about 0.3 s.
        plat::set_time_scale(0.01);  // the 30 s wait for the dispatcher
        EXPECT_FALSE(StartServiceW(h, 0, nullptr)) << utf8(c.name);
        EXPECT_EQ(GetLastError(), c.error) << utf8(c.name);
        plat::set_time_scale(1);  // the end of the process is no time-out under test
        // A failed start must also end as stopped. sleep 600 would last ten minutes and kLong is
        // 30 s, so the service can't get there by the program ending on its own.
        EXPECT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong)) << utf8(c.name);
        CloseServiceHandle(h);
    }
}

TEST(ServiceProcess, DispatcherFailsWhenNotStartedByTheManager) {
    // Static, so that the lambda can set it without a capture; one with a capture would not
    // convert to the plain function pointer the table holds.
    static bool main_ran = false;
    WCHAR name[] = u"vxt-hand";
    SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) { main_ran = true; }},
                                    {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_FALSE(main_ran);
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(
                  name, [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);

    // The stub run by hand, even with a channel's variables set, says the same.
    vxtest::Spawn stub = vxtest::program(svctest::bin_dir() + "/vxstubsvc");
    stub.env = {"VX_SERVICE_NAME=vxt-hand", "VX_SERVICE_LOCK_FD=5", "VX_SERVICE_CONTROL_FD=6",
                "VX_SERVICE_INSTANCE=1"};
    stub.pipe_err = true;
    vxtest::Child child(stub);
    ASSERT_TRUE(child.started());
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    std::string text = child.read_all();
    EXPECT_EQ(child.wait(), 1);
    // 1063 is ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, the code checked above in this process.
    EXPECT_NE(text.find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos) << text;
}

// A service's status file that was opened to others (by hand, or by an older manager) is
// the manager's alone again at the next report.
TEST_F(Services, AStatusFileOpenedToOthersIsClosedAgainAtTheNextReport) {
    SC_HANDLE h = install(u"vxt-status");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS st{};
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    const auto status = plat::machine_root() / "services" / "VXT-STATUS" / "status";
    // Done once the service has reported running, so the report that follows is the one from the
    // stop.
    ASSERT_EQ(::chmod(status.c_str(), 0644), 0);
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    struct stat file {};
    ASSERT_EQ(::stat(status.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    CloseServiceHandle(h);
}

// Played by a child of the test below, which installed vxt-low: starts it with descriptor 0
// and 3 free, so that the manager's lock takes 0 and the service's own lock 3, and checks
// that the service keeps its lock from every program it runs.
VX_CHILD_ROLE(StartsAServiceWithItsLockOnDescriptorThree) {
    // Nothing of the process holds descriptor 3 yet; one the test runner left open to us
    // is replaced.
    const int reserved = 3;
    // open gives the lowest free number. With 0 to 2 in use that is 3, or higher if 3 was left
    // open, and dup3 then puts /dev/null over it. The two numbers must differ for dup3, which
    // fails on equal ones.
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, reserved);
    if (opened != reserved) {
        ASSERT_EQ(::dup3(opened, reserved, O_CLOEXEC), reserved);
        ::close(opened);
    }
    // Both handles are opened while 0 and 3 are still taken, so no descriptor opened on the way
    // lands there.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE h = OpenServiceW(scm, u"vxt-low", SERVICE_ALL_ACCESS);
    ASSERT_NE(h, nullptr);
    ::close(0);
    ::close(reserved);
    // Nothing may open a descriptor between the two closes and this call, or it would take one of
    // the freed numbers.
    const BOOL started = StartServiceW(h, 0, nullptr);
    const DWORD start_error = GetLastError();
    ASSERT_TRUE(started) << start_error;
    SERVICE_STATUS_PROCESS st{};
    ASSERT_TRUE(plat::wait_service_state(h, SERVICE_RUNNING, kLong, &st));
    const std::string fd = "/proc/" + std::to_string(st.dwProcessId) + "/fd";
    std::error_code ec;
    // Makes sure that descriptor 3 is the lock; otherwise the flag read next would say nothing
    // about it.
    EXPECT_EQ(std::filesystem::read_symlink(fd + "/3", ec).filename(), "lock") << ec.message();
    std::ifstream info("/proc/" + std::to_string(st.dwProcessId) + "/fdinfo/3");
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
        // The kernel prints the flags in octal, hence base 8; substr(6) skips the label and stoul
        // the tab after it. If the line is not found, flags stays 0 and the check below fails.
        if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "the service's lock passes to its programs";
    SERVICE_STATUS s{};
    EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
    EXPECT_TRUE(plat::wait_service_state(h, SERVICE_STOPPED, kLong, &st));
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
}

TEST_F(Services, AServiceStartedByAStarterWithoutStandardInputKeepsItsLockToItself) {
    SC_HANDLE h = install(u"vxt-low");
    ASSERT_NE(h, nullptr);
    // The child opens the service by name, so just the record has to remain; teardown also finds
    // it by name.
    CloseServiceHandle(h);
    // Runs in a process of its own, since closing descriptor 0 here would take standard input from
    // the whole test program; exit code 0 means that the child's checks held.
    EXPECT_EQ(vxtest::Child(vxtest::child("StartsAServiceWithItsLockOnDescriptorThree")).wait(), 0);
}

}  // namespace
