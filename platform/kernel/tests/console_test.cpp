#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace {

constexpr DWORD kLong = 30000;

// What the handlers saw, in order: their letter and the event.
std::mutex g_lock;
std::vector<std::string> g_calls;
HANDLE g_handled = nullptr;  // set by the handler that returned TRUE

void Record(char who, DWORD type, bool handled) {
    std::lock_guard lock(g_lock);
    g_calls.push_back(std::string(1, who) + std::to_string(type));
    if (handled) SetEvent(g_handled);
}
BOOL Declines(DWORD type) {
    Record('d', type, false);
    return FALSE;
}
BOOL Handles(DWORD type) {
    Record('h', type, true);
    return TRUE;
}

// Raises signal and returns the calls it caused once a handler has taken it.
std::vector<std::string> CallsFor(int signal) {
    {
        std::lock_guard lock(g_lock);
        g_calls.clear();
    }
    ResetEvent(g_handled);
    EXPECT_EQ(raise(signal), 0);
    EXPECT_EQ(WaitForSingleObject(g_handled, kLong), WAIT_OBJECT_0);
    std::lock_guard lock(g_lock);
    return g_calls;
}

bool CaughtByTheLayer(int signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

TEST(ConsoleControl, SignalsReachTheHandlersLastAddedFirst) {
    g_handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(SetConsoleCtrlHandler(&Handles, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(&Declines, TRUE));
    EXPECT_TRUE(CaughtByTheLayer(SIGINT));
    EXPECT_TRUE(CaughtByTheLayer(SIGTERM));
    EXPECT_EQ(CallsFor(SIGINT), (std::vector<std::string>{"d0", "h0"}));
    EXPECT_EQ(CallsFor(SIGTERM), (std::vector<std::string>{"d2", "h2"}));

    // Ctrl-C ignored: the next Ctrl-C reaches nobody, the close after it does.
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    {
        std::lock_guard lock(g_lock);
        g_calls.clear();
    }
    ResetEvent(g_handled);
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(WaitForSingleObject(g_handled, kLong), WAIT_OBJECT_0);
    {
        std::lock_guard lock(g_lock);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"d2", "h2"}));
    }
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));

    ASSERT_TRUE(SetConsoleCtrlHandler(&Declines, FALSE));
    EXPECT_EQ(CallsFor(SIGINT), (std::vector<std::string>{"h0"}));
    SetLastError(0);
    EXPECT_FALSE(SetConsoleCtrlHandler(&Declines, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The last handler gone, the signals have their default action again.
    ASSERT_TRUE(SetConsoleCtrlHandler(&Handles, FALSE));
    EXPECT_FALSE(CaughtByTheLayer(SIGINT));
    EXPECT_FALSE(CaughtByTheLayer(SIGTERM));
    CloseHandle(g_handled);
}

}  // namespace
