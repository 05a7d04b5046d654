// Overlapped results as the records carry them, and the cancel calls on handles.
#include <gtest/gtest.h>

#include <thread>

#include "platform/io.h"
#include "platform/kernel.h"

namespace {

struct Case {
    DWORD error;
    DWORD internal;  // the NTSTATUS the record carries
};
// Each error travels through the record and comes back unchanged.
const Case kCases[] = {
    {0, 0x00000000},
    {ERROR_OPERATION_ABORTED, 0xC0000120},
    {ERROR_DEVICE_NOT_CONNECTED, 0xC000009D},
    {ERROR_INVALID_USER_BUFFER, 0xC0000206},
    {ERROR_GEN_FAILURE, 0xC0000001},
    {ERROR_SEM_TIMEOUT, 0xC00000B5},
    {ERROR_BROKEN_PIPE, 0xC007006D},  // any other: the Win32 facility
};

// Each case takes one record through start, an early poll and completion. In the last row the
// error 109, which is 0x6D, goes into the low half under 0xC007, giving 0xC007006D, and
// GetOverlappedResult must turn it back into 109.
TEST(Overlapped, RecordCarriesStateAndResult) {
    for (const auto& c : kCases) {
        // Starts signaled, so the reset by begin_overlapped can be seen, and is manual-reset, so
        // the zero-time wait after completion doesn't use up the signal before GetOverlappedResult
        // waits.
        HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        OVERLAPPED o{};
        o.hEvent = event;
        plat::begin_overlapped(&o);
        EXPECT_EQ(o.Internal, STATUS_PENDING);
        EXPECT_FALSE(HasOverlappedIoCompleted(&o));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // reset at the start
        DWORD n = 99;
        SetLastError(0);
        // Must not wait here: the record is completed further down on this same thread, so TRUE
        // would block for good.
        EXPECT_FALSE(GetOverlappedResult(nullptr, &o, &n, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

        plat::complete_overlapped(&o, c.error, c.error ? 0 : 12);
        EXPECT_EQ(o.Internal, c.internal) << c.error;
        EXPECT_TRUE(HasOverlappedIoCompleted(&o));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        SetLastError(0);
        BOOL ok = GetOverlappedResult(nullptr, &o, &n, TRUE);
        EXPECT_EQ(ok, c.error == 0) << c.error;
        EXPECT_EQ(n, c.error ? 0u : 12u);
        EXPECT_EQ(ok ? 0 : GetLastError(), c.error);
        CloseHandle(event);
    }
}

TEST(Overlapped, WaitingCallerWakesAtTheEndWithAndWithoutEvent) {
    for (bool with_event : {true, false}) {
        HANDLE event = with_event ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
        OVERLAPPED o{};
        o.hEvent = event;
        plat::begin_overlapped(&o);
        // May complete the record before or after the wait below begins; either order must give 64
        // bytes.
        std::thread completer([&] { plat::complete_overlapped(&o, 0, 64); });
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(nullptr, &o, &n, TRUE));
        EXPECT_EQ(n, 64u);
        // The record lives on this stack, and the completer may still be using it or the event
        // after the waiter wakes, so both outlast the thread.
        completer.join();
        if (event) CloseHandle(event);
    }
}

TEST(Overlapped, CancelCallsCheckTheHandle) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    // A live handle of the wrong kind is refused like a null one.
    EXPECT_FALSE(CancelIo(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CancelIoEx(nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);

    // A file with nothing running: CancelIo succeeds, CancelIoEx finds nothing.
    WCHAR dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    std::u16string name = std::u16string(dir) + u"cancel.bin";
    HANDLE f = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CancelIo(f));
    OVERLAPPED o{};
    EXPECT_FALSE(CancelIoEx(f, &o));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // The file was opened with no sharing, so the handle goes before the file is deleted.
    CloseHandle(f);
    DeleteFileW(name.c_str());
}

}  // namespace
