// Serial ports served by a simulator: opening, line settings, timed reads, purging and the
// device going.
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "devicebus/bluetooth.h"
#include "devices_test_support.h"
#include "platform/comm.h"

namespace {

namespace bus = sim::devicebus;
using devtest::kLong;

// Plays the device end of COM5 for the tests. When the port is opened, the server's callback
// stores the device's descriptor in device_ and signals connected_. open() waits for that signal,
// so device_says() and device_hears() have a live descriptor once it returns.
class SerialPort : public devtest::FreshBus {
protected:
    void SetUp() override {
        FreshBus::SetUp();
        // Auto-reset, so the wait in open() uses the signal up and a later open waits for its own
        // connection. It is created before the server, whose callback signals it.
        connected_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        server_ = bus::StreamServer::serial(bus::serial_port("COM5"), [this](int fd) {
            std::lock_guard lock(mu_);
            // The fixture owns the descriptor it is given. A reopened port brings a new one, so
            // the old one is closed here and TearDown has a single one left to close.
            if (device_ >= 0) ::close(device_);
            device_ = fd;
            // Signalled after device_ is set; the other way round, a test could get past open()
            // and still use the old descriptor.
            SetEvent(connected_);
        });
    }
    void TearDown() override {
        // The server goes first because its callback uses the descriptor and the event that are
        // closed next.
        server_.reset();
        if (device_ >= 0) ::close(device_);
        CloseHandle(connected_);
    }

    // Opens the port unshared and waits until the device end is connected. A refused open returns
    // at once, because waiting for a connection that will not come would cost the whole of kLong.
    HANDLE open(const char* name, DWORD flags = FILE_FLAG_OVERLAPPED) {
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(WaitForSingleObject(connected_, kLong), WAIT_OBJECT_0);
        }
        return h;
    }
    void device_says(const std::string& bytes) {
        std::lock_guard lock(mu_);
        // A short write counts as a failure too. The assertion leaves this helper and not the test
        // that called it.
        ASSERT_EQ(::write(device_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Collects up to n bytes from the device end. It returns fewer when a wait runs out, the
    // stream ends or a read fails, so callers compare the whole string.
    std::string device_hears(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{device_, POLLIN, 0};
            // The time-out covers one wait for data, not the whole collection.
            if (::poll(&p, 1, static_cast<int>(kLong)) != 1) break;
            char buf[64];
            // Bounded by what is still missing, so bytes past n stay in the stream: with n = 4 and
            // 3 bytes held, it asks for 1.
            ssize_t got = ::read(device_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

    std::unique_ptr<bus::StreamServer> server_;
    HANDLE connected_ = nullptr;
    // Guards device_ between the server's callback and the test.
    std::mutex mu_;
    // Negative until the first connection; TearDown then has nothing to close.
    int device_ = -1;
};

TEST_F(SerialPort, OpensByEitherNameOnceAtATime) {
    HANDLE h = open("COM5");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Not shared: a second open fails while the first holds the port.
    EXPECT_EQ(CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));
    // Once the device has seen the close, the port opens again.
    ASSERT_TRUE(server_->wait_free(kLong));
    // The prefix and lower case together still find COM5.
    HANDLE again = open("\\\\.\\com5");
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(again);
    // No server stands behind COM9, so the name is not found, unlike the port above that is found
    // but busy.
    EXPECT_EQ(CreateFileA("COM9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Settings must read back exactly as they were set, and a refused change must leave the earlier
// ones in force.
TEST_F(SerialPort, LineSettingsAreKeptAndChecked) {
    HANDLE h = open("COM5");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fBinary, 1u);
    dcb.BaudRate = 115200;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutX = 1;
    dcb.XonLim = 100;
    ASSERT_TRUE(SetCommState(h, &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    // Compares the whole structure, so the flow-control bits and XonLim are covered without a
    // check for each.
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
    DCB bad = dcb;
    bad.ByteSize = 9;
    EXPECT_FALSE(SetCommState(h, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Starts again from the good settings, so the wrong length is the one reason for refusal.
    bad = dcb;
    bad.DCBlength = 12;
    EXPECT_FALSE(SetCommState(h, &bad));
    // Both refused calls must have left the speed at 115200.
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.BaudRate, 115200u);
    // Each setting at the ends of its range, and one step past them.
    struct Edge {
        const char* what;
        void (*set)(DCB&);
        bool taken;
    };
    const Edge edges[] = {
        {"no speed", [](DCB& d) { d.BaudRate = 0; }, false},
        {"4 bits", [](DCB& d) { d.ByteSize = 4; }, false},
        {"5 bits", [](DCB& d) { d.ByteSize = 5; }, true},
        {"8 bits", [](DCB& d) { d.ByteSize = 8; }, true},
        {"space parity", [](DCB& d) { d.Parity = SPACEPARITY; }, true},
        {"past space parity", [](DCB& d) { d.Parity = SPACEPARITY + 1; }, false},
        {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, true},
        {"past two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS + 1; }, false},
    };
    // A case changes one field of the accepted settings. After "4 bits" is refused the port must
    // still report dcb with its 8 bits; after "5 bits" is taken it must report the changed copy.
    // Setting dcb again at the end keeps the cases independent.
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.what);
        DCB asked = dcb;
        e.set(asked);
        SetLastError(0);
        EXPECT_EQ(SetCommState(h, &asked), e.taken ? TRUE : FALSE);
        if (!e.taken) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(std::memcmp(&back, e.taken ? &asked : &dcb, sizeof dcb), 0);
        ASSERT_TRUE(SetCommState(h, &dcb));
    }
    EXPECT_TRUE(SetCommMask(h, EV_RXCHAR | EV_TXEMPTY));
    DWORD mask = 0;
    EXPECT_TRUE(GetCommMask(h, &mask));
    EXPECT_EQ(mask, EV_RXCHAR | EV_TXEMPTY);
    // An event is a valid handle but not a serial port, so the call must look at the kind of
    // handle too.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetCommState(event, &back));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    CloseHandle(h);
}

struct ReadCase {
    const char* what;
    // In order: read interval, read multiplier, read constant, write multiplier, write constant.
    COMMTIMEOUTS timeouts;
    DWORD asked;
    std::string sent_before;  // by the device before the read starts
    std::string sent_after;   // after the read is pending (when it is)
    bool pending;             // the read waits
    std::string result;
};

TEST_F(SerialPort, ReadsFollowTheTimeouts) {
    HANDLE h = open("COM5");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // In the last case the read's total time is 0 * 8 + 30 = 30 ms. Two of the eight bytes are
    // there, so it ends successfully with "XY" and not with an error.
    const ReadCase cases[] = {
        {"at once, nothing there", {MAXDWORD, 0, 0, 0, 0}, 8, "", "", false, ""},
        {"at once, what is there", {MAXDWORD, 0, 0, 0, 0}, 8, "AB", "", false, "AB"},
        {"whole count", {0, 0, 0, 0, 0}, 4, "AB", "CD", true, "ABCD"},
        {"first byte", {MAXDWORD, MAXDWORD, 60000, 0, 0}, 8, "", "Z", true, "Z"},
        {"total time-out ends with what came", {0, 0, 30, 0, 0}, 8, "XY", "", true, "XY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call takes a pointer to non-const, and the case is const.
        COMMTIMEOUTS t = c.timeouts;
        ASSERT_TRUE(SetCommTimeouts(h, &t));
        if (!c.sent_before.empty()) {
            device_says(c.sent_before);
            // A local stream has the bytes once the device's write returned.
            COMSTAT st{};
            // Starts at 1 so that the 0 checked below must have been written by the call.
            DWORD errors = 1;
            ASSERT_TRUE(ClearCommError(h, &errors, &st));
            EXPECT_EQ(errors, 0u);
            // With the bytes known to be queued, the cases that must return at once do not depend
            // on timing.
            ASSERT_EQ(st.cbInQue, c.sent_before.size());
        }
        char buf[16] = {};
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        BOOL ok = ReadFile(h, buf, c.asked, &got, &ov);
        // A case not marked pending must succeed within ReadFile itself. A marked one that returns
        // TRUE goes to the other branch as well and is judged by its bytes.
        if (c.pending && !ok) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            if (!c.sent_after.empty()) device_says(c.sent_after);
            // Waits for the end of the read, which comes from the bytes just sent or, when
            // sent_after is empty, from the time-out.
            ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
        } else {
            ASSERT_TRUE(ok) << GetLastError();
        }
        EXPECT_EQ(std::string(buf, got), c.result);
        CloseHandle(ov.hEvent);
    }
    CloseHandle(h);
}

TEST_F(SerialPort, WritesReachTheDeviceAndPurgeAbortsAndDiscards) {
    HANDLE h = open("COM5");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // All zero means no time-outs, so the read below can end only through the purge.
    COMMTIMEOUTS t{0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = WriteFile(h, "\x04\x10\x04\x00", 4, &n, &ov);
    // The write may end within the call or later; both are accepted, and n holds the count either
    // way.
    if (!ok) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    }
    EXPECT_EQ(n, 4u);
    // The data ends in a zero byte, so the expected string is built with its length; without it
    // the string would stop at three bytes.
    EXPECT_EQ(device_hears(4), std::string("\x04\x10\x04\x00", 4));

    char buf[8];
    // The OVERLAPPED can be used again because the write it served has ended.
    ASSERT_FALSE(ReadFile(h, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // PURGE_RXABORT ends the waiting read, which then reports ERROR_OPERATION_ABORTED.
    ASSERT_TRUE(PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    device_says("old");
    COMSTAT st{};
    ClearCommError(h, nullptr, &st);
    ASSERT_EQ(st.cbInQue, 3u);
    // With no read waiting, PURGE_RXCLEAR alone must drop the three unread bytes.
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    ClearCommError(h, nullptr, &st);
    EXPECT_EQ(st.cbInQue, 0u);
    // The bit 0x10 lies outside the PURGE_ flags, so the call is refused.
    EXPECT_FALSE(PurgeComm(h, 0x10));
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(SerialPort, TheDeviceGoingEndsAWaitingRead) {
    HANDLE h = open("COM5");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[8];
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(h, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The device goes while the read is known to be pending, so the wait below ends with the
    // device's error and does not hang.
    server_->release();
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // A read begun after the device went fails with the same error as the one it interrupted.
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

}  // namespace
