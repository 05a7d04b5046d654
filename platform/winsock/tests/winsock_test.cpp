/*
 * Tests overlapped socket calls against a connected stream pair, with the test playing the peer
 * through a plain descriptor. The fixture holds one socket, one OVERLAPPED and its event, so a
 * test has one transfer pending at a time. Cases start a transfer, make it finish through the
 * peer, a shutdown, a close or a cancel, and then compare the event, the status and the byte
 * count. Tests that close the socket or the peer themselves must reset s_ or peer_, because
 * TearDown closes whatever is still set and then checks for leaked handles. The last test needs no
 * socket and checks the counting of startup and cleanup.
 */
#include "platform/winsock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kBound = 10000;  // generous bound for events that must come

// A connected pair: the socket under test and the peer's descriptor, with one
// overlapped record and its event; everything released at the end.
class WinsockPair : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the pair and the event exist, so TearDown expects the same number once
        // both are closed.
        handles_before_ = plat::live_handle_count();
        ASSERT_TRUE(plat::winsock::make_stream_pair(&s_, &peer_));
        ov_.hEvent = WSACreateEvent();
        ASSERT_NE(ov_.hEvent, nullptr);
    }
    void TearDown() override {
        if (s_ != INVALID_SOCKET) {
            EXPECT_EQ(closesocket(s_), 0);
        }
        if (peer_ >= 0) ::close(peer_);
        EXPECT_TRUE(WSACloseEvent(ov_.hEvent));
        EXPECT_EQ(plat::live_handle_count(), handles_before_);
    }

    // The WSABUF and the flags end with this call; a receive left pending still needs buf and ov_,
    // which the test must keep alive.
    int recv_into(char* buf, ULONG len, DWORD* got) {
        WSABUF b{len, buf};
        DWORD flags = 0;
        return WSARecv(s_, &b, 1, got, &flags, &ov_, nullptr);
    }
    int send_from(const char* buf, ULONG len, DWORD* sent) {
        // WSABUF has only a non-const pointer; a send just reads from it.
        WSABUF b{len, const_cast<char*>(buf)};
        return WSASend(s_, &b, 1, sent, 0, &ov_, nullptr);
    }
    void peer_write(const std::string& text) {
        // A failed ASSERT leaves only this helper; the calling test runs on and fails at its own
        // checks.
        ASSERT_EQ(::write(peer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Fills the connection until a send has to wait; the peer reads nothing meanwhile.
    void fill_until_pending(std::vector<char>& chunk) {
        for (int i = 0; i < 10000; ++i) {
            DWORD sent = 0;
            if (send_from(chunk.data(), static_cast<ULONG>(chunk.size()), &sent) != 0) {
                ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
                return;
            }
            // A send that completed at once has set the event; without the reset, a later wait
            // could take that for the end of the pending send.
            ASSERT_TRUE(WSAResetEvent(ov_.hEvent));
        }
        FAIL() << "the connection never filled";
    }

    SOCKET s_ = INVALID_SOCKET;
    int peer_ = -1;
    WSAOVERLAPPED ov_{};
    std::size_t handles_before_ = 0;
};

TEST_F(WinsockPair, ReceiveOfDataAlreadyThereCompletesAtOnce) {
    peer_write("HELLO");
    char buf[257] = {};
    DWORD got = 0;
    ASSERT_EQ(recv_into(buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buf, got), "HELLO");
    // The event is set even though the call finished at once, so callers may wait on it in both
    // cases.
    EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 0), WAIT_OBJECT_0);
    // flags starts as 7 so that the 0 below proves it was written.
    DWORD n = 0, flags = 7;
    EXPECT_TRUE(WSAGetOverlappedResult(s_, &ov_, &n, FALSE, &flags));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(flags, 0u);
}

TEST_F(WinsockPair, WaitingReceiveCompletesWhenDataArrives) {
    char buf[257] = {};
    DWORD got = 99;
    ASSERT_EQ(recv_into(buf, sizeof buf, &got), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 0), WAIT_TIMEOUT);
    DWORD n = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(s_, &ov_, &n, FALSE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);

    peer_write("0123456789");
    // The first event is never set, so the result must be index 1: the wait names the event that
    // fired, not just that one did.
    WSAEVENT events[2] = {WSACreateEvent(), ov_.hEvent};
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, kBound, FALSE), WSA_WAIT_EVENT_0 + 1);
    EXPECT_TRUE(WSACloseEvent(events[0]));
    ASSERT_TRUE(WSAGetOverlappedResult(s_, &ov_, &n, FALSE, nullptr));
    EXPECT_EQ(std::string(buf, n), "0123456789");
}

TEST_F(WinsockPair, ReceiveTakesAtMostItsBufferAndLeavesTheRest) {
    peer_write("ABCDEFGH");
    char buf[3] = {};
    DWORD got = 0;
    ASSERT_EQ(recv_into(buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "ABC");
    char rest[16] = {};
    // Eight bytes were written and three taken, so the second receive gets the remaining five
    // without waiting.
    ASSERT_EQ(recv_into(rest, sizeof rest, &got), 0);
    EXPECT_EQ(std::string(rest, got), "DEFGH");
}

// The three ways a waiting receive ends without data: the peer closes, the socket is
// shut down from another thread, or it is closed from another thread.
TEST_F(WinsockPair, WaitingReceiveEndsOnPeerCloseShutdownAndClose) {
    struct Case {
        const char* name;
        int how;  // 0 peer closes, 1 shutdown, 2 closesocket
        BOOL ok;
        int error;
    };
    const Case cases[] = {{"peer close", 0, TRUE, 0},
                          {"shutdown", 1, TRUE, 0},
                          {"closesocket", 2, FALSE, WSA_OPERATION_ABORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round uses the pair from SetUp. Each round ends with both ends closed and
        // reset, so the later ones make their own.
        if (s_ == INVALID_SOCKET) {
            ASSERT_TRUE(plat::winsock::make_stream_pair(&s_, &peer_));
        }
        // The event is still set from the round before, which would satisfy the wait below too
        // early.
        ASSERT_TRUE(WSAResetEvent(ov_.hEvent));
        char buf[16] = {};
        DWORD got = 0;
        ASSERT_EQ(recv_into(buf, sizeof buf, &got), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        SOCKET s = s_;
        std::thread other([&] {
            if (c.how == 0) ::close(peer_);
            if (c.how == 1) {
                EXPECT_EQ(shutdown(s, SD_BOTH), 0);
            }
            if (c.how == 2) {
                EXPECT_EQ(closesocket(s), 0);
            }
        });
        // Joined before peer_ and s_ are changed, since the thread reads peer_ and this keeps the
        // two from racing.
        other.join();
        if (c.how == 0) peer_ = -1;
        ASSERT_EQ(WaitForSingleObject(ov_.hEvent, kBound), WAIT_OBJECT_0);
        if (c.how == 2) {
            // The socket is gone; its record holds the outcome.
            DWORD n = 77;
            // With the socket closed there is no handle to ask, so the result is read from the
            // OVERLAPPED alone. The 77 in n shows that the count of 0 is really stored.
            EXPECT_FALSE(GetOverlappedResult(nullptr, &ov_, &n, FALSE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSA_OPERATION_ABORTED));
            EXPECT_EQ(n, 0u);
            s_ = INVALID_SOCKET;
        } else {
            DWORD n = 77;
            // A shutdown of the own socket ends the receive just like a peer's close: success with
            // 0 bytes.
            EXPECT_EQ(WSAGetOverlappedResult(s_, &ov_, &n, TRUE, nullptr), c.ok);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(closesocket(s_), 0);
            s_ = INVALID_SOCKET;
        }
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }
}

TEST_F(WinsockPair, CancelledReceiveNeverTouchesItsBufferAgain) {
    char buf[8];
    // The dots are a pattern that received data would overwrite; the last check looks for all
    // eight of them.
    std::memset(buf, '.', sizeof buf);
    DWORD got = 0;
    ASSERT_EQ(recv_into(buf, sizeof buf, &got), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov_));
    DWORD n = 5;
    EXPECT_FALSE(WSAGetOverlappedResult(s_, &ov_, &n, TRUE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
    EXPECT_EQ(n, 0u);
    // The first cancel removed the only pending transfer, so a second one finds nothing, and that
    // is reported as an error.
    EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov_));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    peer_write("data");
    char fresh[8] = {};
    ASSERT_TRUE(WSAResetEvent(ov_.hEvent));
    // The data goes to the new buffer, which shows that the cancelled receive no longer stands in
    // the queue ahead of this one.
    ASSERT_EQ(recv_into(fresh, sizeof fresh, &got), 0);
    EXPECT_EQ(std::string(fresh, got), "data");
    EXPECT_EQ(std::string(buf, sizeof buf), "........");
}

TEST_F(WinsockPair, SendCompletesWithWhatTheConnectionTookAtOnce) {
    // 8 MiB is meant to be more than the connection buffers while the peer reads nothing, so the
    // send must report a partial count instead of waiting for the rest.
    std::vector<char> big(8 << 20, 'x');
    DWORD sent = 0;
    ASSERT_EQ(send_from(big.data(), static_cast<ULONG>(big.size()), &sent), 0);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
}

TEST_F(WinsockPair, WaitingSendCompletesWhenThePeerReads) {
    std::vector<char> chunk(64 * 1024, 'y');
    fill_until_pending(chunk);
    EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 0), WAIT_TIMEOUT);
    // Reading makes room for the pending send. The loop ends only when read() returns 0 or fails,
    // so the shutdown below has to come before the join.
    std::thread reader([&] {
        std::vector<char> sink(1 << 20);
        while (::read(peer_, sink.data(), sink.size()) > 0) {
        }
    });
    ASSERT_EQ(WaitForSingleObject(ov_.hEvent, kBound), WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(WSAGetOverlappedResult(s_, &ov_, &n, FALSE, nullptr));
    EXPECT_GT(n, 0u);
    // The pending send may finish with part of its chunk: any count from 1 to 65536 is right.
    EXPECT_LE(n, chunk.size());
    EXPECT_EQ(shutdown(s_, SD_BOTH), 0);
    reader.join();
}

TEST_F(WinsockPair, StalledSendTimesOutAndIsCancelled) {
    std::vector<char> chunk(64 * 1024, 'z');
    fill_until_pending(chunk);
    WSAEVENT ev = ov_.hEvent;
    // A wait that times out leaves the send pending, which is why the cancel below still finds it.
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &ev, TRUE, 50, FALSE), WSA_WAIT_TIMEOUT);
    // A null OVERLAPPED cancels whatever is pending on the socket, not one chosen transfer. It
    // also has to happen before chunk goes out of scope.
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(s_), nullptr));
    DWORD n = 1;
    EXPECT_FALSE(WSAGetOverlappedResult(s_, &ov_, &n, TRUE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
    EXPECT_EQ(n, 0u);
}

TEST_F(WinsockPair, ReadFileAndWriteFileServeASocket) {
    char buf[8] = {};
    DWORD n = 0;
    std::thread writer([&] { peer_write("abc"); });
    // Without an OVERLAPPED the read blocks until data comes, so the order in which the two
    // threads run doesn't matter. It returns with 3 bytes and doesn't wait to fill all 8.
    ASSERT_TRUE(ReadFile(reinterpret_cast<HANDLE>(s_), buf, sizeof buf, &n, nullptr));
    writer.join();
    EXPECT_EQ(std::string(buf, n), "abc");
    // Passing an OVERLAPPED doesn't force a pending result: three bytes fit at once, so the call
    // succeeds directly.
    ASSERT_TRUE(WriteFile(reinterpret_cast<HANDLE>(s_), "xyz", 3, &n, &ov_));
    EXPECT_EQ(n, 3u);
    char back[4] = {};
    EXPECT_EQ(::read(peer_, back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "xyz");
}

TEST_F(WinsockPair, SendFailures) {
    DWORD sent = 0;
    // To a peer that has gone.
    ::close(peer_);
    peer_ = -1;
    ASSERT_EQ(send_from("abc", 3, &sent), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    // After the socket's own send side was shut.
    ASSERT_EQ(shutdown(s_, SD_SEND), 0);
    ASSERT_EQ(send_from("abc", 3, &sent), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    // 7 is none of SD_RECEIVE, SD_SEND and SD_BOTH, which are 0 to 2.
    EXPECT_EQ(shutdown(s_, 7), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockPair, CallsOnSomethingThatIsNoSocket) {
    char buf[4];
    WSABUF b{4, buf};
    DWORD n = 0;
    // The third value is a live handle of another kind, so being a valid handle is not enough to
    // pass as a socket.
    const SOCKET bad[] = {0, INVALID_SOCKET, reinterpret_cast<SOCKET>(ov_.hEvent)};
    for (SOCKET s : bad) {
        // The flags pointer is null as well, but the bad socket is what gets reported.
        EXPECT_EQ(WSARecv(s, &b, 1, &n, nullptr, &ov_, nullptr), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(WSASend(s, &b, 1, &n, 0, &ov_, nullptr), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(closesocket(s), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_FALSE(WSAGetOverlappedResult(s, &ov_, &n, FALSE, nullptr));
    }
    // Without an OVERLAPPED, or with a completion routine: not served.
    EXPECT_EQ(WSARecv(s_, &b, 1, &n, nullptr, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // A lambda without captures converts to the plain function pointer the parameter needs.
    auto routine = [](DWORD, DWORD, LPWSAOVERLAPPED, DWORD) {};
    EXPECT_EQ(WSASend(s_, &b, 1, &n, 0, &ov_, routine), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    // A closed socket's value stays dead.
    SOCKET old = s_;
    EXPECT_EQ(closesocket(old), 0);
    s_ = INVALID_SOCKET;
    EXPECT_EQ(closesocket(old), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Winsock, StartupVersionsAndCleanup) {
    WSADATA data{};
    // Expects that nothing in the process has a startup outstanding; the fixture above makes none
    // itself.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSAStartup(MAKEWORD(3, 0), &data), WSAVERNOTSUPPORTED);
    // MAKEWORD takes the major version first, so this asks for 2.3, just above the highest version
    // reported below.
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 3), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    // An older version is accepted too and counts as a second startup. Two cleanups therefore
    // succeed and the third fails, which also shows that the refused startups above were not
    // counted.
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

}  // namespace
