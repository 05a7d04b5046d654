// Terminal sessions: the source, its changes from another process (the session tool),
// the notices delivered to registered windows, and the user's token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/user.h"
#include "platform/wtsapi.h"
#include "support/child_process.h"

namespace {

using Notices = std::vector<std::pair<WPARAM, LPARAM>>;

std::string CurrentUser() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

std::string Tool() {
    const char* bin = std::getenv("VX_BIN_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/vxsession";
}

vxtest::Output RunTool(std::vector<std::string> args) {
    return vxtest::run(vxtest::program(Tool(), std::move(args)));
}

// A window that records the session notices it receives.
class Listener {
public:
    Listener() {
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &Listener::Proc;
            wc.lpszClassName = u"SessionListener";
            RegisterClassExW(&wc);
            registered = true;
        }
        window_ = CreateWindowExW(0, u"SessionListener", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Listener() {
        WTSUnRegisterSessionNotification(window_);
        DestroyWindow(window_);
    }

    HWND window() const { return window_; }
    const Notices& notices() const { return notices_; }

private:
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_WTSSESSION_CHANGE) {
            auto* self = reinterpret_cast<Listener*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self != nullptr) self->notices_.push_back({wParam, lParam});
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    HWND window_ = nullptr;
    Notices notices_;
};

// Serves this thread's messages until done() holds (bounded); true when it does.
template <class Done>
bool PumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MSG msg;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return true;
}

// Each case starts on a fresh machine's sessions and leaves them so, with the process in
// the session it was in.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* id = std::getenv("PLATFORM_SESSION_ID")) saved_session_ = id;
    }
    void TearDown() override {
        if (saved_session_)
            setenv("PLATFORM_SESSION_ID", saved_session_->c_str(), 1);
        else
            unsetenv("PLATFORM_SESSION_ID");
        std::error_code ec;
        std::filesystem::remove_all(plat::machine_root() / "sessions", ec);
        EXPECT_FALSE(ec) << ec.message();
    }

private:
    std::optional<std::string> saved_session_;
};

TEST_F(Sessions, AFreshMachineHasTheServicesSessionAndNoConsole) {
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(info[0].SessionId, 0u);
    EXPECT_EQ(info[0].State, WTSDisconnected);
    EXPECT_EQ(std::u16string(info[0].pWinStationName), u"Services");
    WTSFreeMemory(info);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), WTS_NO_CONSOLE_SESSION);

    HANDLE token = nullptr;
    EXPECT_FALSE(WTSQueryUserToken(0, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    EXPECT_FALSE(WTSQueryUserToken(5, &token));
    EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
}

TEST_F(Sessions, ChangesByTheToolReachRegisteredWindowsInOrder) {
    Listener listener;
    ASSERT_TRUE(WTSRegisterSessionNotification(listener.window(), NOTIFY_FOR_ALL_SESSIONS));

    const std::string user = CurrentUser();
    EXPECT_EQ(RunTool({"logon", "1", user}).code, 0);
    EXPECT_EQ(RunTool({"connect", "1"}).code, 0);
    EXPECT_EQ(RunTool({"connect", "2"}).code, 0);
    ASSERT_TRUE(PumpUntil([&] { return listener.notices().size() >= 4; }));
    EXPECT_EQ(listener.notices(), (Notices{{WTS_SESSION_LOGON, 1},
                                           {WTS_CONSOLE_CONNECT, 1},
                                           {WTS_CONSOLE_DISCONNECT, 1},
                                           {WTS_CONSOLE_CONNECT, 2}}));

    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(info[1].SessionId, 1u);
    EXPECT_EQ(info[1].State, WTSDisconnected);
    EXPECT_EQ(info[2].SessionId, 2u);
    EXPECT_EQ(info[2].State, WTSConnected);
    EXPECT_EQ(std::u16string(info[2].pWinStationName), u"Console");
    WTSFreeMemory(info);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);

    vxtest::Output listed = RunTool({"list"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.out, "0 disconnected\n1 disconnected " + user + "\n2 connected console\n");

    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    EXPECT_EQ(plat::token_user(token), user);
    CloseHandle(token);
    EXPECT_FALSE(WTSQueryUserToken(2, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

    EXPECT_EQ(RunTool({"logoff", "1"}).code, 0);
    ASSERT_TRUE(PumpUntil([&] { return listener.notices().size() >= 5; }));
    EXPECT_EQ(listener.notices().back(), (std::pair<WPARAM, LPARAM>{WTS_SESSION_LOGOFF, 1}));
    EXPECT_EQ(RunTool({"list"}).out, "0 disconnected\n2 connected console\n");
    EXPECT_TRUE(WTSUnRegisterSessionNotification(listener.window()));
}

TEST_F(Sessions, TheToolRefusesWhatNoSessionCanDo) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"logon", "0"}, 1},                       // the services session
        {{"logon", "1", "no-such-user-here"}, 1},  // unknown user
        {{"logoff", "4"}, 1},                      // no such session
        {{"disconnect", "3"}, 1},                  // no such session
        {{"connect", "x"}, 2},                     // not an id
        {{"reboot"}, 2},                           // no such command
    };
    for (const Case& c : cases) EXPECT_EQ(RunTool(c.args).code, c.code) << c.args[0];
    EXPECT_EQ(RunTool({"connect", "3"}).code, 0);
    EXPECT_EQ(RunTool({"logoff", "3"}).code, 1);  // nobody logged on in it
    EXPECT_EQ(RunTool({"disconnect", "3"}).code, 0);
    EXPECT_EQ(RunTool({"list"}).out, "0 disconnected\n3 disconnected\n");
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), WTS_NO_CONSOLE_SESSION);
}

TEST_F(Sessions, ThisSessionsNoticesOnlyAndNoneAfterUnregistering) {
    // The process runs in session 2.
    setenv("PLATFORM_SESSION_ID", "2", 1);
    Listener own;
    Listener all;
    Listener gone;
    ASSERT_TRUE(WTSRegisterSessionNotification(own.window(), NOTIFY_FOR_THIS_SESSION));
    ASSERT_TRUE(WTSRegisterSessionNotification(gone.window(), NOTIFY_FOR_ALL_SESSIONS));
    ASSERT_TRUE(WTSRegisterSessionNotification(all.window(), NOTIFY_FOR_ALL_SESSIONS));
    ASSERT_TRUE(WTSUnRegisterSessionNotification(gone.window()));
    EXPECT_FALSE(WTSUnRegisterSessionNotification(gone.window()));

    const std::string user = CurrentUser();
    ASSERT_EQ(plat::sessions::logon(1, user), ERROR_SUCCESS);
    ASSERT_EQ(plat::sessions::logon(2, user), ERROR_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return all.notices().size() >= 2 && !own.notices().empty(); }));
    EXPECT_EQ(all.notices(), (Notices{{WTS_SESSION_LOGON, 1}, {WTS_SESSION_LOGON, 2}}));
    EXPECT_EQ(own.notices(), (Notices{{WTS_SESSION_LOGON, 2}}));
    EXPECT_TRUE(gone.notices().empty());

    // A destroyed window is dropped; the others go on hearing.
    {
        Listener brief;
        ASSERT_TRUE(WTSRegisterSessionNotification(brief.window(), NOTIFY_FOR_ALL_SESSIONS));
    }
    ASSERT_EQ(plat::sessions::logoff(1), ERROR_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return all.notices().size() >= 3; }));
    EXPECT_EQ(all.notices().back(), (std::pair<WPARAM, LPARAM>{WTS_SESSION_LOGOFF, 1}));
    EXPECT_EQ(own.notices().size(), 1u);
}

// The lock of changes is its owner's alone: flock needs only read access, and another
// user holding it would hold up every change.
TEST_F(Sessions, NoOtherUserHoldsTheLockOfChanges) {
    ASSERT_EQ(plat::sessions::logon(1, CurrentUser()), ERROR_SUCCESS);
    const auto lock = plat::machine_root() / "sessions" / "lock";
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (::geteuid() == 0) {
        std::filesystem::permissions(plat::machine_root(), std::filesystem::perms(0755));
        const vxtest::Output other = vxtest::run(vxtest::program(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
             "flock -n -s '" + lock.string() + "' true 2>/dev/null && echo held; echo done"}));
        EXPECT_EQ(other.out, "done\n");
    }
    EXPECT_EQ(plat::sessions::logoff(1), ERROR_SUCCESS);
}

TEST_F(Sessions, RegistrationNeedsALiveWindowAndKnownFlags) {
    EXPECT_FALSE(WTSRegisterSessionNotification(nullptr, NOTIFY_FOR_ALL_SESSIONS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    Listener listener;
    EXPECT_FALSE(WTSRegisterSessionNotification(listener.window(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// With no descriptor left for the watch, a registration fails and says so, and leaves
// nothing registered; once there are descriptors again, the next one is served.
VX_CHILD_ROLE(RegistersWithoutDescriptors) {
    Listener listener;
    ASSERT_NE(listener.window(), nullptr);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    SetLastError(0);
    const BOOL registered =
        WTSRegisterSessionNotification(listener.window(), NOTIFY_FOR_ALL_SESSIONS);
    const DWORD error = GetLastError();
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(registered);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(WTSUnRegisterSessionNotification(listener.window()));

    ASSERT_TRUE(WTSRegisterSessionNotification(listener.window(), NOTIFY_FOR_ALL_SESSIONS));
    ASSERT_EQ(plat::sessions::connect_console(4), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(PumpUntil([&] { return !listener.notices().empty(); }));
    EXPECT_EQ(listener.notices(), (Notices{{WTS_CONSOLE_CONNECT, 4}}));
}

TEST_F(Sessions, ARegistrationThatCannotWatchFails) {
    EXPECT_EQ(vxtest::Child(vxtest::child("RegistersWithoutDescriptors")).wait(), 0);
}

}  // namespace
