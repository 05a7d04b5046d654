// The transfers of a WinUSB handle over a scripted channel: data the device sent for a
// cancelled read reaches the next read in order, a flush drops it, and a write that had
// gone ends as sent.
#include "../pipe_io.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/kernel.h"

namespace {

using plat::devices::PipeInfo;
using plat::devices::PipeIo;
using plat::devices::TransferSink;
using Bytes = std::vector<std::uint8_t>;

constexpr UCHAR kIn = 0x81;
constexpr UCHAR kOut = 0x02;

// A channel whose device the test plays.
class ScriptedChannel final : public plat::devices::TransferChannel {
public:
    struct Transfer {
        std::uint8_t pipe;
        Bytes data;
        std::size_t length;
    };

    void start(TransferSink& sink) override { sink_ = &sink; }
    std::vector<PipeInfo> pipes() override { return {{kIn, 2, 512, 0}, {kOut, 2, 512, 0}}; }
    DWORD transfer(std::uint8_t pipe, Bytes data, std::size_t length, std::uint64_t tag) override {
        std::lock_guard lock(mutex_);
        if (DWORD e = std::exchange(refuse_, 0)) return e;
        pending_[tag] = {pipe, std::move(data), length};
        return ERROR_IO_PENDING;
    }
    // The next transfer is refused with error, as a channel whose device just went does.
    void refuse_next(DWORD error) {
        std::lock_guard lock(mutex_);
        refuse_ = error;
    }
    plat::devices::Withdrawn withdraw(std::uint64_t tag) override {
        std::lock_guard lock(mutex_);
        withdrawn_.push_back(tag);
        auto it = pending_.find(tag);
        if (gone_.count(tag) || it == pending_.end()) return plat::devices::Withdrawn::no;
        bool read = it->second.pipe & 0x80;
        pending_.erase(it);
        return read ? plat::devices::Withdrawn::told_device : plat::devices::Withdrawn::never_sent;
    }
    void close() override {}

    TransferSink& sink() { return *sink_; }
    // The tag of the latest transfer on the pipe that is still pending.
    std::optional<std::uint64_t> latest(std::uint8_t pipe) {
        std::lock_guard lock(mutex_);
        std::optional<std::uint64_t> tag;
        for (auto& [t, x] : pending_)
            if (x.pipe == pipe) tag = t;
        return tag;
    }
    void mark_gone(std::uint64_t tag) {
        std::lock_guard lock(mutex_);
        gone_[tag] = true;
    }
    void forget(std::uint64_t tag) {
        std::lock_guard lock(mutex_);
        pending_.erase(tag);
    }
    std::size_t transfers() {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    std::vector<std::uint64_t> withdrawn() {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }

private:
    TransferSink* sink_ = nullptr;
    std::mutex mutex_;
    std::map<std::uint64_t, Transfer> pending_;
    std::map<std::uint64_t, bool> gone_;
    std::vector<std::uint64_t> withdrawn_;
    DWORD refuse_ = 0;
};

struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(ov.hEvent); }
    // The result of an ended operation: bytes, or the error as a negative number.
    long result() {
        DWORD n = 0;
        if (!HasOverlappedIoCompleted(&ov)) return -1;
        return GetOverlappedResult(nullptr, &ov, &n, FALSE) ? static_cast<long>(n)
                                                            : -static_cast<long>(GetLastError());
    }
};

class PipeIoTest : public testing::Test {
protected:
    PipeIoTest() {
        auto channel = std::make_unique<ScriptedChannel>();
        channel_ = channel.get();
        io_ = std::make_unique<PipeIo>(std::move(channel));
    }
    // The device's answer to a read, as the channel reports it.
    void answer(std::uint64_t tag, const Bytes& data) {
        channel_->sink().transfer_done(tag, 0, data);
    }

    ScriptedChannel* channel_;
    std::unique_ptr<PipeIo> io_;
};

TEST_F(PipeIoTest, DataOfACancelledReadGoesToTheNextReadsInOrder) {
    Bytes a(8), b(8), c(8);
    Overlapped oa, ob, oc;
    ULONG n = 0;
    ASSERT_FALSE(io_->read(1, kIn, a.data(), 8, &n, &oa.ov));
    auto first = channel_->latest(kIn);
    ASSERT_TRUE(first);
    ASSERT_EQ(io_->cancel(&oa.ov, 0), 1u);
    EXPECT_EQ(oa.result(), -static_cast<long>(ERROR_OPERATION_ABORTED));

    // B waits at the device when the data of A's read comes late: B takes it at once and
    // is withdrawn; what the device sends for B comes later and waits for C.
    ASSERT_FALSE(io_->read(1, kIn, b.data(), 8, &n, &ob.ov));
    auto second = channel_->latest(kIn);
    ASSERT_TRUE(second);
    answer(*first, {1, 2, 3});
    EXPECT_EQ(ob.result(), 3);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(channel_->withdrawn().back(), *second);
    answer(*first, {7, 7});  // a read ends once: a second answer is nothing
    answer(*second, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    ASSERT_TRUE(io_->read(1, kIn, c.data(), 8, &n, &oc.ov));  // from what the host holds
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(c, (Bytes{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(channel_->transfers(), 0u);

    // A flush drops the rest; the next read goes to the device.
    ASSERT_TRUE(io_->flush_pipe(kIn));
    Overlapped od;
    EXPECT_FALSE(io_->read(1, kIn, c.data(), 8, &n, &od.ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    auto third = channel_->latest(kIn);
    ASSERT_TRUE(third);
    channel_->forget(*third);
    channel_->sink().transfer_done(*third, 0, Bytes{9, 9});
    EXPECT_EQ(od.result(), 2);
}

TEST_F(PipeIoTest, AWriteThatWentEndsAsSentAndAReadOfAnotherHandleStays) {
    Bytes data{1, 2, 3, 4};
    Overlapped ow, orr;
    ULONG n = 0;
    ASSERT_FALSE(io_->write(1, kOut, data.data(), 4, &n, &ow.ov));
    auto tag = channel_->latest(kOut);
    ASSERT_TRUE(tag);
    Bytes buffer(4);
    ASSERT_FALSE(io_->read(2, kIn, buffer.data(), 4, &n, &orr.ov));
    channel_->mark_gone(*tag);
    io_->release(1);  // WinUsb_Free of handle 1: its write had gone
    EXPECT_EQ(ow.result(), -1);
    EXPECT_EQ(orr.result(), -1);
    channel_->forget(*tag);
    channel_->sink().transfer_done(*tag, 0, {});
    EXPECT_EQ(ow.result(), 4);
    // Closing ends the rest before it returns.
    io_->close();
    EXPECT_EQ(orr.result(), -static_cast<long>(ERROR_OPERATION_ABORTED));
}

// A transfer the channel refuses ends before the call returns, with the channel's error
// and nothing moved, however it was asked for.
TEST_F(PipeIoTest, ATransferTheChannelRefusesEndsAtOnceWithNothingMoved) {
    struct Case {
        const char* what;
        bool write;
        bool overlapped;
    };
    const Case cases[] = {{"read", false, true},
                          {"blocking read", false, false},
                          {"write", true, true},
                          {"blocking write", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b(4, 1);
        Overlapped o;
        ULONG n = 77;
        channel_->refuse_next(ERROR_DEVICE_NOT_CONNECTED);
        OVERLAPPED* ov = c.overlapped ? &o.ov : nullptr;
        EXPECT_FALSE(c.write ? io_->write(1, kOut, b.data(), 4, &n, ov)
                             : io_->read(1, kIn, b.data(), 4, &n, ov));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(n, 0u);
        if (c.overlapped) {
            ASSERT_TRUE(HasOverlappedIoCompleted(&o.ov));
            DWORD got = 77;
            EXPECT_FALSE(GetOverlappedResult(nullptr, &o.ov, &got, FALSE));
            EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(got, 0u);
        }
    }
    EXPECT_EQ(channel_->transfers(), 0u);
}

TEST_F(PipeIoTest, PipesAndDirectionsAreChecked) {
    Bytes b(4);
    ULONG n = 0;
    Overlapped o;
    EXPECT_FALSE(io_->read(1, kOut, b.data(), 4, &n, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(io_->write(1, kIn, b.data(), 4, &n, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(io_->abort_pipe(0x85));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(channel_->transfers(), 0u);
}

}  // namespace
