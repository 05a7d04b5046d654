#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel.h"

namespace {

constexpr DWORD kLong = 30000;

TEST(CompletionPort, DeliversInPostOrder) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    OVERLAPPED records[50]{};
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(PostQueuedCompletionStatus(port, 100 + i, i, &records[i]));
    });
    for (int i = 0; i < 50; ++i) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, kLong));
        // Bytes, key and record all derive from i, so a swapped packet shows up: the eighth (i =
        // 7) must give 107, 7 and &records[7].
        EXPECT_EQ(bytes, 100u + i);
        EXPECT_EQ(key, static_cast<ULONG_PTR>(i));
        EXPECT_EQ(ov, &records[i]);
    }
    producer.join();

    DWORD bytes = 0;
    ULONG_PTR key = 0;
    // Starts non-null, so the null check below proves that the timed-out call cleared it.
    OVERLAPPED* ov = &records[0];
    SetLastError(0);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
    EXPECT_EQ(ov, nullptr);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_FALSE(PostQueuedCompletionStatus(port, 1, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CompletionPort, ClosingWakesWaiters) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // These start at the opposite of what is expected. The waiter writes them without a lock, so
    // read them only after the join.
    BOOL result = TRUE;
    DWORD error = 0;
    OVERLAPPED marker{};
    OVERLAPPED* ov = &marker;
    std::thread waiter([&] {
        SetEvent(waiting);
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        result = GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
        // The last error is kept per thread, so it has to be read here and not after the join.
        error = GetLastError();
    });
    ASSERT_EQ(WaitForSingleObject(waiting, kLong), WAIT_OBJECT_0);
    CloseHandle(port);
    waiter.join();  // returns: a waiter is never left behind on a closed port
    EXPECT_FALSE(result);
    EXPECT_EQ(ov, nullptr);
    // Closed while waiting, or just before the call looked the port up.
    EXPECT_TRUE(error == ERROR_ABANDONED_WAIT_0 || error == ERROR_INVALID_HANDLE) << error;
    CloseHandle(waiting);
}

// An object that completes its I/O on a port, as a file handle would.
class FakeDevice : public plat::KernelObject, public plat::CompletionAssociable {
public:
    bool associate(std::shared_ptr<plat::CompletionPort> p, ULONG_PTR k) override {
        port = std::move(p);
        key = k;
        return true;
    }
    // Shared ownership keeps the port object alive after its handle is closed, so the late post at
    // the end of the test fails cleanly.
    std::shared_ptr<plat::CompletionPort> port;
    ULONG_PTR key = 0;
};

TEST(CompletionPort, AssociatesHandlesThatCompleteIo) {
    auto device = std::make_shared<FakeDevice>();
    HANDLE file = plat::make_handle(device);
    // With no existing port given, one call both makes the port and hands it to the device with
    // key 77.
    HANDLE port = CreateIoCompletionPort(file, nullptr, 77, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(device->port);
    EXPECT_EQ(device->key, 77u);
    OVERLAPPED ov{};
    EXPECT_TRUE(device->port->post(5, device->key, &ov));
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* got = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, kLong));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(key, 77u);
    EXPECT_EQ(got, &ov);
    // Associating with an existing port returns that port.
    EXPECT_EQ(CreateIoCompletionPort(file, port, 78, 0), port);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_EQ(CreateIoCompletionPort(event, nullptr, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(event);
    CloseHandle(port);
    EXPECT_FALSE(device->port->post(1, 1, nullptr));  // closed
    CloseHandle(file);
}

}  // namespace
