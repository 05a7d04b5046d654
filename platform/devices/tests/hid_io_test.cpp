// HID report I/O between handles of this process and simulated devices on the bus:
// overlapped and blocking reads and writes, cancelling, closing, the device going, report
// requests, the input ring, and a device served by another process.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "../bus/channel_io.h"
#include "devicebus/hid_server.h"
#include "devices_test_support.h"

namespace {

namespace bus = sim::devicebus;
using devtest::kLong;
using devtest::scanner;
using devtest::u16;
using Report = std::vector<std::uint8_t>;

// A report of id 0 whose bytes tell its seed apart from every other seed.
Report pattern(std::size_t length, std::uint32_t seed) {
    Report r(length);
    for (std::size_t k = 1; k < length; ++k)
        r[k] = static_cast<std::uint8_t>(k <= 4 ? seed >> (8 * (k - 1)) : (k * 31) ^ seed);
    return r;
}

// A simulated device that records what the host sends it. Feature reports are answered
// from a table; hold() makes it stop taking output reports after the next one.
class SimHid {
public:
    explicit SimHid(const bus::HidInfo& info) : server_(bus::hid_device(info), handlers()) {}
    ~SimHid() { release(); }

    bus::HidDeviceServer& server() { return server_; }
    const std::string& path() const { return server_.path(); }

    // The next output report the device took; nullopt when none came within kLong.
    std::optional<Report> next_output() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(kLong),
                               [&] { return !outputs_.empty(); }))
            return std::nullopt;
        Report r = std::move(outputs_.front());
        outputs_.pop_front();
        return r;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    void set_feature_answer(std::uint8_t id, Report r) {
        std::lock_guard lock(mutex_);
        features_[id] = std::move(r);
    }
    std::vector<Report> set_features() {
        std::lock_guard lock(mutex_);
        return set_features_;
    }
    std::vector<Report> output_reports_set() {
        std::lock_guard lock(mutex_);
        return output_reports_set_;
    }

private:
    bus::HidDeviceServer::Handlers handlers() {
        bus::HidDeviceServer::Handlers h;
        h.output = [this](std::span<const std::uint8_t> r) {
            std::unique_lock lock(mutex_);
            outputs_.emplace_back(r.begin(), r.end());
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return !held_; });
        };
        h.set_feature = [this](std::span<const std::uint8_t> r) {
            std::lock_guard lock(mutex_);
            set_features_.emplace_back(r.begin(), r.end());
            return r[0] != 0xFF;  // id 0xFF is refused
        };
        h.get_feature = [this](std::uint8_t id) -> std::optional<Report> {
            std::lock_guard lock(mutex_);
            auto it = features_.find(id);
            if (it == features_.end()) return std::nullopt;
            return it->second;
        };
        h.set_output_report = [this](std::span<const std::uint8_t> r) {
            std::lock_guard lock(mutex_);
            output_reports_set_.emplace_back(r.begin(), r.end());
            return true;
        };
        h.get_input_report = [](std::uint8_t id) -> std::optional<Report> {
            return Report{id, 'I', 'N'};
        };
        return h;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Report> outputs_;
    bool held_ = false;
    std::map<std::uint8_t, Report> features_;
    std::vector<Report> set_features_;
    std::vector<Report> output_reports_set_;
    bus::HidDeviceServer server_;  // last: stops before what its handlers use goes
};

// Every handle a case opened, closed at its end on whatever path it left by (a second close
// of a handle fails harmlessly: handles are never reused).
std::vector<HANDLE>& opened() {
    static std::vector<HANDLE> handles;
    return handles;
}

HANDLE open(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE,
            bool overlapped = true) {
    HANDLE h = CreateFileW(u16(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) opened().push_back(h);
    return h;
}

// An OVERLAPPED record with a manual-reset event of its own.
struct Pending {
    Pending() { o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() { CloseHandle(o.hEvent); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    bool ended(DWORD ms = kLong) { return WaitForSingleObject(o.hEvent, ms) == WAIT_OBJECT_0; }
    // The error of the ended operation (0: success) and its bytes.
    std::pair<DWORD, DWORD> result(HANDLE h) {
        DWORD n = 12345;
        SetLastError(0);
        BOOL ok = GetOverlappedResult(h, &o, &n, TRUE);
        return {ok ? 0 : GetLastError(), n};
    }
    OVERLAPPED o{};
};

// Starts a read that must pend.
void start_read(HANDLE h, void* buffer, DWORD size, Pending& p) {
    DWORD n = 77;
    EXPECT_FALSE(ReadFile(h, buffer, size, &n, &p.o));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(HasOverlappedIoCompleted(&p.o));
}

// Writes distinct reports until one pends, because the device has stopped taking them;
// the number that went at once.
std::uint32_t write_until_pending(HANDLE h, Pending& p, std::size_t length) {
    for (std::uint32_t i = 0; i < 100000; ++i) {
        Report r = pattern(length, i);
        DWORD n = 0;
        if (WriteFile(h, r.data(), static_cast<DWORD>(length), &n, &p.o)) continue;
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        return i;
    }
    ADD_FAILURE() << "no write pended";
    return 0;
}

// Waits until every input report the device sent before has reached the handle: the
// device answers a request only after the reports it sent earlier on the same channel.
void settle(HANDLE h) {
    std::uint8_t buf[8] = {0x01};
    ASSERT_TRUE(HidD_GetInputReport(h, buf, sizeof buf));
}

class HidIo : public devtest::FreshBus {
protected:
    void TearDown() override {
        for (HANDLE h : opened()) CloseHandle(h);
        opened().clear();
    }
};

TEST_F(HidIo, OverlappedReadEndsWhenTheDeviceSends) {
    SimHid dev(scanner("IO1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    Pending p;
    std::uint8_t buf[64] = {};
    start_read(h, buf, sizeof buf, p);
    EXPECT_FALSE(p.ended(0));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &p.o, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    Report sent = pattern(64, 1);
    EXPECT_EQ(dev.server().send_input(sent), 1u);
    ASSERT_TRUE(p.ended());
    EXPECT_EQ(p.result(h), std::make_pair(DWORD{0}, DWORD{64}));
    EXPECT_EQ(Report(buf, buf + 64), sent);

    // A report that is already there ends the read at once, with its event set too.
    dev.server().send_input(pattern(64, 2));
    settle(h);
    Pending q;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, &q.o));
    EXPECT_EQ(n, 64u);
    EXPECT_TRUE(q.ended(0));
    EXPECT_EQ(q.result(h), std::make_pair(DWORD{0}, DWORD{64}));
    EXPECT_EQ(Report(buf, buf + 64), pattern(64, 2));
    EXPECT_TRUE(CloseHandle(h));
}

struct LengthCase {
    const char* what;
    USHORT length;
};
const LengthCase kLengths[] = {{"Short12", 12}, {"Usual64", 64}, {"Long257", 257}};

class ReportLengths : public devtest::FreshBus, public testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLengths, EveryReportKeepsItsBoundaries) {
    const std::size_t len = GetParam().length;
    auto info = scanner("LEN" + std::to_string(len));
    info.input_report_length = info.output_report_length = GetParam().length;
    SimHid dev(info);
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Host to device: each write is one whole report.
    for (std::uint32_t i = 0; i < 3; ++i) {
        Pending p;
        Report r = pattern(len, 10 + i);
        DWORD n = 0;
        if (!WriteFile(h, r.data(), static_cast<DWORD>(len), &n, &p.o)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            ASSERT_TRUE(p.ended());
        }
        EXPECT_EQ(p.result(h), std::make_pair(DWORD{0}, static_cast<DWORD>(len)));
    }
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(dev.next_output(), pattern(len, 10 + i));

    // Device to host: reports sent back to back are read one by one, even into a buffer
    // that could hold two; a shorter report comes padded to the report length.
    Report shorter = pattern(len / 2, 21);
    dev.server().send_input(pattern(len, 20));
    dev.server().send_input(shorter);
    dev.server().send_input(pattern(len, 22));
    settle(h);
    Report padded = shorter;
    padded.resize(len, 0);
    for (const Report& want : {pattern(len, 20), padded, pattern(len, 22)}) {
        Report buf(2 * len, 0xEE);
        Pending p;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, &p.o));
        EXPECT_EQ(n, len);
        EXPECT_EQ(Report(buf.begin(), buf.begin() + len), want);
        EXPECT_EQ(buf[len], 0xEE);
    }
    // A longer report is no report of this device.
    EXPECT_THROW(dev.server().send_input(pattern(len + 1, 0)), std::invalid_argument);
    CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportLengths, testing::ValuesIn(kLengths),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(HidIo, BuffersOfTheWrongSizeAreRefusedUntouched) {
    SimHid dev(scanner("SHORT1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Report buf(64, 0xAB);
    Pending p;
    DWORD n = 5;
    EXPECT_FALSE(ReadFile(h, buf.data(), 63, &n, &p.o));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_FALSE(p.ended(0));  // refused before it started: no event
    for (DWORD size : {63u, 65u, 0u}) {
        Report r = pattern(65, size);
        EXPECT_FALSE(WriteFile(h, r.data(), size, &n, &p.o)) << size;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << size;
    }
    // Nothing reached the device: the next report it takes is the next good one.
    Report good = pattern(64, 7);
    if (!WriteFile(h, good.data(), 64, &n, &p.o)) {
        ASSERT_TRUE(p.ended());
    }
    EXPECT_EQ(dev.next_output(), good);
    EXPECT_EQ(buf, Report(64, 0xAB));

    // A feature report longer than the caller's buffer.
    dev.set_feature_answer(0x05, {0x05, 1, 2, 3, 4});
    std::uint8_t small[4] = {0x05, 0xCC, 0xCC, 0xCC};
    EXPECT_FALSE(HidD_GetFeature(h, small, sizeof small));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(small[1], 0xCC);
    CloseHandle(h);
}

TEST_F(HidIo, CancelledReadEndsBeforeItsBufferIsReused) {
    SimHid dev(scanner("CANCEL1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Report buf(64, 0xAA);
    Pending p;
    start_read(h, buf.data(), 64, p);
    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(p.result(h), std::make_pair(ERROR_OPERATION_ABORTED, DWORD{0}));

    // The buffer is the caller's again: a report arriving now stays in the ring.
    std::fill(buf.begin(), buf.end(), 0xBB);
    dev.server().send_input(pattern(64, 3));
    settle(h);
    EXPECT_EQ(buf, Report(64, 0xBB));
    Pending q;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf.data(), 64, &n, &q.o));
    EXPECT_EQ(buf, pattern(64, 3));

    // CancelIo touches only the calling thread's operations; CancelIoEx any one.
    Pending r;
    start_read(h, buf.data(), 64, r);
    std::thread([h] { EXPECT_TRUE(CancelIo(h)); }).join();
    EXPECT_FALSE(r.ended(0));
    std::thread([&] { EXPECT_TRUE(CancelIoEx(h, &r.o)); }).join();
    EXPECT_EQ(r.result(h), std::make_pair(ERROR_OPERATION_ABORTED, DWORD{0}));
    EXPECT_FALSE(CancelIoEx(h, &r.o));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(h);
}

TEST_F(HidIo, CancelledWriteNeverReachesTheDevice) {
    SimHid dev(scanner("CANCEL2"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    dev.hold();
    Pending p;
    std::uint32_t went = write_until_pending(h, p, 64);
    ASSERT_GT(went, 0u);
    EXPECT_TRUE(CancelIoEx(h, &p.o));
    EXPECT_EQ(p.result(h), std::make_pair(ERROR_OPERATION_ABORTED, DWORD{0}));

    dev.release();
    Pending marker;
    Report last = pattern(64, 999999);
    DWORD n = 0;
    if (!WriteFile(h, last.data(), 64, &n, &marker.o)) {
        ASSERT_TRUE(marker.ended());
    }
    EXPECT_EQ(marker.result(h).first, 0u);
    for (std::uint32_t i = 0; i < went; ++i) ASSERT_EQ(dev.next_output(), pattern(64, i));
    EXPECT_EQ(dev.next_output(), last);  // and not the cancelled one
    CloseHandle(h);
}

// A write held up while the device takes no reports ends once it takes them again, and
// the device gets every report whole and in the order written.
TEST_F(HidIo, AHeldUpWriteEndsWhenTheDeviceTakesReportsAgain) {
    SimHid dev(scanner("HELD1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    dev.hold();
    Pending p;
    std::uint32_t went = write_until_pending(h, p, 64);
    ASSERT_GT(went, 0u);
    EXPECT_FALSE(HasOverlappedIoCompleted(&p.o));
    dev.release();
    EXPECT_EQ(p.result(h), std::make_pair(DWORD{0}, DWORD{64}));
    for (std::uint32_t i = 0; i <= went; ++i) ASSERT_EQ(dev.next_output(), pattern(64, i)) << i;
    // The handle still writes.
    Pending after;
    Report last = pattern(64, 999999);
    DWORD n = 0;
    if (!WriteFile(h, last.data(), 64, &n, &after.o)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    EXPECT_EQ(after.result(h), std::make_pair(DWORD{0}, DWORD{64}));
    EXPECT_EQ(dev.next_output(), last);
    CloseHandle(h);
}

TEST_F(HidIo, ClosingTheHandleEndsItsPendingOperations) {
    SimHid dev(scanner("CLOSE1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    dev.hold();
    Pending w;
    write_until_pending(h, w, 64);
    Pending r;
    Report buf(64, 0x11);
    start_read(h, buf.data(), 64, r);
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_TRUE(r.ended(0));
    ASSERT_TRUE(w.ended(0));
    EXPECT_EQ(r.result(h), std::make_pair(ERROR_OPERATION_ABORTED, DWORD{0}));
    EXPECT_EQ(w.result(h), std::make_pair(ERROR_OPERATION_ABORTED, DWORD{0}));
    dev.server().send_input(pattern(64, 5));
    EXPECT_EQ(buf, Report(64, 0x11));
    DWORD n;
    EXPECT_FALSE(ReadFile(h, buf.data(), 64, &n, &r.o));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(HidIo, UnplugEndsPendingAndLaterIo) {
    SimHid dev(scanner("GONE1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    dev.hold();
    Pending w;
    write_until_pending(h, w, 64);
    Pending r;
    Report buf(64);
    start_read(h, buf.data(), 64, r);
    dev.server().unplug();
    ASSERT_TRUE(r.ended());
    ASSERT_TRUE(w.ended());
    EXPECT_EQ(r.result(h), std::make_pair(ERROR_DEVICE_NOT_CONNECTED, DWORD{0}));
    EXPECT_EQ(w.result(h), std::make_pair(ERROR_DEVICE_NOT_CONNECTED, DWORD{0}));
    dev.release();

    // Later calls fail at once.
    Pending later;
    DWORD n;
    EXPECT_FALSE(ReadFile(h, buf.data(), 64, &n, &later.o));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WriteFile(h, buf.data(), 64, &n, &later.o));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    std::uint8_t feature[8] = {0x01};
    EXPECT_FALSE(HidD_GetFeature(h, feature, sizeof feature));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(HidD_FlushQueue(h));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    // Plugged in again it is a new arrival: the old handle stays dead, a new one works.
    dev.server().plug();
    EXPECT_FALSE(ReadFile(h, buf.data(), 64, &n, &later.o));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    HANDLE again = open(dev.path());
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    Report hello = pattern(64, 42);
    Pending p;
    if (!WriteFile(again, hello.data(), 64, &n, &p.o)) {
        ASSERT_TRUE(p.ended());
    }
    // Of the reports sent before the unplug, only the one the device was taking when it
    // stopped may have reached it; the rest went with the connection.
    auto first = dev.next_output();
    if (first == pattern(64, 0)) first = dev.next_output();
    EXPECT_EQ(first, hello);
    CloseHandle(again);
    CloseHandle(h);
}

TEST_F(HidIo, FeatureAndControlReportsBothWaysOnAQueryHandle) {
    SimHid dev(scanner("FEAT1"));
    dev.set_feature_answer(0x05, {0x05, 1, 2, 3});
    HANDLE q = open(dev.path(), 0);  // no read or write access
    ASSERT_NE(q, INVALID_HANDLE_VALUE);

    std::uint8_t set[4] = {0x06, 9, 8, 7};
    EXPECT_TRUE(HidD_SetFeature(q, set, sizeof set));
    EXPECT_EQ(dev.set_features(), std::vector<Report>{Report(set, set + 4)});
    std::uint8_t get[8] = {0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    EXPECT_TRUE(HidD_GetFeature(q, get, sizeof get));
    EXPECT_EQ(Report(get, get + 8), (Report{5, 1, 2, 3, 0, 0, 0, 0}));

    struct Refusal {
        const char* what;
        BOOLEAN (*call)(HANDLE, PVOID, ULONG);
        std::uint8_t id;
        ULONG length;
        DWORD error;
    };
    const Refusal refusals[] = {
        {"unknown feature", HidD_GetFeature, 0x07, 8, ERROR_GEN_FAILURE},
        {"refused set", HidD_SetFeature, 0xFF, 4, ERROR_GEN_FAILURE},
        {"empty get", HidD_GetFeature, 0x05, 0, ERROR_INVALID_PARAMETER},
        {"empty set", HidD_SetFeature, 0x05, 0, ERROR_INVALID_PARAMETER},
    };
    for (auto& c : refusals) {
        std::uint8_t buf[8] = {c.id};
        SetLastError(0);
        EXPECT_FALSE(c.call(q, buf, c.length)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_FALSE(HidD_GetFeature(q, nullptr, 8));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The control pipe's reports, beside the interrupt reports of ReadFile/WriteFile.
    std::uint8_t out[3] = {0x02, 0x40, 0x41};
    EXPECT_TRUE(HidD_SetOutputReport(q, out, sizeof out));
    EXPECT_EQ(dev.output_reports_set(), std::vector<Report>{Report(out, out + 3)});
    std::uint8_t in[5] = {0x03, 0xCC, 0xCC, 0xCC, 0xCC};
    EXPECT_TRUE(HidD_GetInputReport(q, in, sizeof in));
    EXPECT_EQ(Report(in, in + 5), (Report{3, 'I', 'N', 0, 0}));

    // Not a device handle; a device whose simulator serves no reports.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(HidD_GetFeature(event, get, sizeof get));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    bus::Device silent(bus::hid_device(scanner("FEAT2")));
    HANDLE s = open(silent.path());
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(HidD_GetFeature(s, get, sizeof get));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // No transfer of it can be pending: a cancel finds none.
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(s, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(s);
    CloseHandle(q);
}

// A device that leaves the bus when a feature report tells it to (as one that changes
// its USB mode does) acknowledges that report first.
TEST_F(HidIo, ADeviceThatLeavesOnAFeatureReportAcknowledgesItFirst) {
    std::atomic<bus::HidDeviceServer*> self{nullptr};
    bus::HidDeviceServer::Handlers h;
    h.set_feature = [&self](std::span<const std::uint8_t>) {
        self.load()->unplug();
        return true;
    };
    bus::HidDeviceServer server(bus::hid_device(scanner("LEAVE1")), h);
    self = &server;
    HANDLE q = open(server.path(), 0);
    ASSERT_NE(q, INVALID_HANDLE_VALUE);
    std::uint8_t report[5] = {0x00, 0x80, 0x01, 0, 0};
    EXPECT_TRUE(HidD_SetFeature(q, report, sizeof report)) << GetLastError();
    EXPECT_FALSE(server.plugged());
    EXPECT_FALSE(HidD_SetFeature(q, report, sizeof report));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(q);
}

TEST_F(HidIo, FlushEmptiesTheRingOfThirtyTwo) {
    SimHid dev(scanner("FLUSH1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (std::uint32_t i = 0; i < 3; ++i) dev.server().send_input(pattern(64, i));
    settle(h);
    EXPECT_TRUE(HidD_FlushQueue(h));
    Report buf(64);
    Pending p;
    start_read(h, buf.data(), 64, p);
    dev.server().send_input(pattern(64, 100));
    ASSERT_TRUE(p.ended());
    EXPECT_EQ(buf, pattern(64, 100));

    // The ring keeps the newest 32.
    for (std::uint32_t i = 0; i < 40; ++i) dev.server().send_input(pattern(64, 200 + i));
    settle(h);
    for (std::uint32_t i = 8; i < 40; ++i) {
        Pending q;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, buf.data(), 64, &n, &q.o)) << i;
        EXPECT_EQ(buf, pattern(64, 200 + i));
    }
    Pending empty;
    start_read(h, buf.data(), 64, empty);
    CloseHandle(h);
    EXPECT_EQ(empty.result(h).first, ERROR_OPERATION_ABORTED);
}

// The handle's ring holds 2 to 512 reports as set: the newest of that many are kept, and
// a smaller ring drops its oldest at once.
TEST_F(HidIo, TheRingHoldsAsManyReportsAsTheHandleSets) {
    SimHid dev(scanner("RING1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ULONG count = 0;
    ASSERT_TRUE(HidD_GetNumInputBuffers(h, &count));
    EXPECT_EQ(count, 32u);
    for (ULONG refused : {0u, 1u, 513u}) {
        EXPECT_FALSE(HidD_SetNumInputBuffers(h, refused)) << refused;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << refused;
    }
    ASSERT_TRUE(HidD_SetNumInputBuffers(h, 100));
    for (std::uint32_t i = 0; i < 110; ++i) dev.server().send_input(pattern(64, i));
    settle(h);
    ASSERT_TRUE(HidD_SetNumInputBuffers(h, 60));
    ASSERT_TRUE(HidD_GetNumInputBuffers(h, &count));
    EXPECT_EQ(count, 60u);
    Report buf(64);
    for (std::uint32_t i = 50; i < 110; ++i) {
        Pending q;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, buf.data(), 64, &n, &q.o)) << i;
        EXPECT_EQ(buf, pattern(64, i));
    }
    Pending empty;
    start_read(h, buf.data(), 64, empty);
    CloseHandle(h);
    EXPECT_EQ(empty.result(h).first, ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(HidD_SetNumInputBuffers(h, 64));
}

// A device that hands the bus a burst of reports reaches a reader that takes them one by
// one whole, however late the reader is, while the ring holds the burst.
TEST_F(HidIo, ABurstOfReportsReachesAReaderWhole) {
    SimHid dev(scanner("BURST1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr std::uint32_t kReports = 300;
    ASSERT_TRUE(HidD_SetNumInputBuffers(h, 512));
    std::jthread device([&] {  // joined on every way out of the case
        for (std::uint32_t i = 0; i < kReports; ++i) dev.server().send_input(pattern(64, i));
    });
    for (std::uint32_t i = 0; i < kReports; ++i) {
        Report buf(64);
        Pending p;
        DWORD n = 0;
        if (!ReadFile(h, buf.data(), 64, &n, &p.o)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            ASSERT_TRUE(p.ended()) << i;
        }
        ASSERT_EQ(buf, pattern(64, i)) << i;
    }
    device.join();
    CloseHandle(h);
}

// Reports go no faster than one per interval of the endpoint's descriptor.
TEST_F(HidIo, ReportsLeaveAtTheEndpointsInterval) {
    auto info = scanner("PACE1");
    info.input_interval = 4;
    SimHid dev(info);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 6; ++i) dev.server().send_input(pattern(64, i));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(HidIo, EveryReadingHandleGetsEveryInputReport) {
    SimHid dev(scanner("TWO1"));
    HANDLE a = open(dev.path());
    HANDLE b = open(dev.path(), GENERIC_READ);
    HANDLE writer = open(dev.path(), GENERIC_WRITE);  // reads no input reports
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(dev.server().handles(), 3u);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(dev.server().send_input(pattern(64, i)), 2u);
    for (HANDLE h : {a, b}) {
        for (std::uint32_t i = 0; i < 5; ++i) {
            Report buf(64);
            Pending p;
            DWORD n = 0;
            if (!ReadFile(h, buf.data(), 64, &n, &p.o)) {
                ASSERT_TRUE(p.ended());
            }
            EXPECT_EQ(buf, pattern(64, i));
        }
    }
    Report buf(64);
    DWORD n;
    Pending p;
    EXPECT_FALSE(ReadFile(writer, buf.data(), 64, &n, &p.o));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WriteFile(b, buf.data(), 64, &n, &p.o));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    for (HANDLE h : {a, b, writer}) CloseHandle(h);
}

// An open exchanges nothing with its device: it returns while the device's thread is held
// up, and an input report the device sends after it returned reaches the handle.
TEST_F(HidIo, AnOpenDoesNotWaitForTheDevice) {
    SimHid dev(scanner("OPEN1"));
    HANDLE a = open(dev.path());
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    dev.hold();
    const Report out = pattern(64, 7);
    DWORD n = 0;
    Pending w;
    if (!WriteFile(a, out.data(), 64, &n, &w.o)) {
        ASSERT_TRUE(w.ended());
    }
    ASSERT_EQ(dev.next_output(), out);  // the device's thread now waits in its handler

    HANDLE b = open(dev.path(), GENERIC_READ);
    ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(dev.server().send_input(pattern(64, 8)), 2u);
    EXPECT_EQ(dev.server().handles(), 2u);
    Report buf(64);
    Pending r;
    if (!ReadFile(b, buf.data(), 64, &n, &r.o)) {
        ASSERT_TRUE(r.ended());
    }
    EXPECT_EQ(buf, pattern(64, 8));
    dev.release();
    for (HANDLE h : {a, b}) CloseHandle(h);
}

TEST_F(HidIo, WaitForMultipleObjectsOnTheRecordsEvents) {
    SimHid dev(scanner("WAIT1"));
    HANDLE a = open(dev.path());
    HANDLE b = open(dev.path());
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    Report ra(64), rb(64);
    Pending pa, pb;
    start_read(a, ra.data(), 64, pa);
    Report w = pattern(64, 1);
    DWORD n = 0;
    if (WriteFile(b, w.data(), 64, &n, &pb.o)) {
        EXPECT_TRUE(pb.ended(0));
    }
    HANDLE events[2] = {pa.o.hEvent, pb.o.hEvent};
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, kLong), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(pb.result(b).first, 0u);

    start_read(b, rb.data(), 64, pb);
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_TIMEOUT);
    dev.server().send_input(pattern(64, 2));
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(ra, pattern(64, 2));
    EXPECT_EQ(rb, pattern(64, 2));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(HidIo, BlockingReadAndWriteOnAPlainHandle) {
    SimHid dev(scanner("BLOCK1"));
    HANDLE h = open(dev.path(), GENERIC_READ | GENERIC_WRITE, false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Report got(64);
    DWORD n = 0;
    std::jthread reader([&] { EXPECT_TRUE(ReadFile(h, got.data(), 64, &n, nullptr)); });
    dev.server().send_input(pattern(64, 9));
    reader.join();
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(got, pattern(64, 9));

    Report w = pattern(64, 10);
    EXPECT_TRUE(WriteFile(h, w.data(), 64, &n, nullptr));
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(dev.next_output(), w);
    CloseHandle(h);

    // An overlapped handle needs its record.
    HANDLE o = open(dev.path());
    EXPECT_FALSE(ReadFile(o, got.data(), 64, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WriteFile(o, w.data(), 64, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(o);
}

// Played by a child: serves a device that echoes every output report as an input
// report, until standard input closes.
VX_CHILD_ROLE(HidEchoServer) {
    const char* serial = std::getenv("VX_DEVICE_SERIAL");
    ASSERT_NE(serial, nullptr);
    std::atomic<bus::HidDeviceServer*> self{nullptr};
    bus::HidDeviceServer::Handlers h;
    h.output = [&self](std::span<const std::uint8_t> r) {
        if (auto* server = self.load()) server->send_input(r);
    };
    bus::HidDeviceServer server(bus::hid_device(scanner(serial)), h);
    self = &server;
    ASSERT_EQ(::write(1, "ready\n", 6), 6);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

TEST_F(HidIo, ADeviceServedByAnotherProcessThatDies) {
    vxtest::Spawn s = vxtest::child("HidEchoServer", {"VX_DEVICE_SERIAL=XPROC1"});
    s.pipe_in = s.pipe_out = true;
    vxtest::Child child(s);
    ASSERT_TRUE(child.read_until("ready\n", std::chrono::milliseconds(kLong)));
    HANDLE h = open(bus::hid_device(scanner("XPROC1")).interface_path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

    Report sent = pattern(64, 77), echo(64);
    Pending r, w;
    start_read(h, echo.data(), 64, r);
    DWORD n = 0;
    if (!WriteFile(h, sent.data(), 64, &n, &w.o)) {
        ASSERT_TRUE(w.ended());
    }
    ASSERT_TRUE(r.ended());
    EXPECT_EQ(echo, sent);

    Pending orphan;
    start_read(h, echo.data(), 64, orphan);
    child.kill();
    ASSERT_TRUE(orphan.ended());
    EXPECT_EQ(orphan.result(h), std::make_pair(ERROR_DEVICE_NOT_CONNECTED, DWORD{0}));
    EXPECT_FALSE(ReadFile(h, echo.data(), 64, &n, &r.o));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    HIDD_ATTRIBUTES a{};
    EXPECT_FALSE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
}

// ---- A waiting thread reads the device's socket itself ----------------------------

using plat::devbus::ChannelIo;

// Waits (bounded) until a count of ChannelIo::stats() differs from what it was.
bool counted_since(std::uint64_t ChannelIo::Stats::*count, std::uint64_t was) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (ChannelIo::stats().*count == was) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits (bounded) until a waiter has claimed a channel's socket since claims were counted.
bool claimed_since(std::uint64_t claims) {
    return counted_since(&ChannelIo::Stats::claims, claims);
}

// A thread of its own that waits for any of some objects, as a device's reader does.
class Waiter {
public:
    explicit Waiter(std::vector<HANDLE> objects, DWORD ms = kLong)
        : thread_([this, ms, objects = std::move(objects)] {
              result_ = WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.data(),
                                               FALSE, ms);
              done_.set_value();
          }) {}
    ~Waiter() { join(); }
    bool ended(DWORD ms) {
        return ended_.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    DWORD join() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    DWORD result_ = WAIT_FAILED;
    std::promise<void> done_;
    std::future<void> ended_ = done_.get_future();
    std::thread thread_;
};

TEST_F(HidIo, AWaiterTakesItsReportFromTheDeviceAndWakesOnItsOtherObjects) {
    SimHid dev(scanner("PUMP1"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (std::uint32_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Pending p;
        Report buf(64);
        start_read(h, buf.data(), 64, p);
        const auto before = ChannelIo::stats();
        Waiter waiter({stop, p.o.hEvent});
        ASSERT_TRUE(claimed_since(before.claims));
        // Only the waiter asks for the socket's input now.
        EXPECT_EQ(dev.server().send_input(pattern(64, i)), 1u);
        EXPECT_EQ(waiter.join(), WAIT_OBJECT_0 + 1);
        EXPECT_GT(ChannelIo::stats().waiter_reads, before.waiter_reads);
        EXPECT_EQ(p.result(h), std::make_pair(DWORD{0}, DWORD{64}));
        EXPECT_EQ(buf, pattern(64, i));
    }

    // Another object of the wait wakes it while it sleeps on the socket; the read stays
    // pending and the I/O thread takes its report.
    Pending p;
    Report buf(64);
    start_read(h, buf.data(), 64, p);
    const auto before = ChannelIo::stats();
    Waiter waiter({stop, p.o.hEvent}, INFINITE);
    ASSERT_TRUE(claimed_since(before.claims));
    ASSERT_TRUE(SetEvent(stop));
    const bool woken = waiter.ended(kLong);
    EXPECT_TRUE(woken);
    EXPECT_FALSE(HasOverlappedIoCompleted(&p.o));
    dev.server().send_input(pattern(64, 99));
    EXPECT_EQ(waiter.join(), WAIT_OBJECT_0);
    ASSERT_TRUE(p.ended());
    EXPECT_EQ(buf, pattern(64, 99));
    CloseHandle(stop);
    CloseHandle(h);
}

TEST_F(HidIo, ASecondWaiterOnTheHandleSleepsOnItsEventAndGetsItsReport) {
    SimHid dev(scanner("PUMP2"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Pending first, second;
    Report a(64), b(64);
    start_read(h, a.data(), 64, first);
    const auto before = ChannelIo::stats();
    Waiter one({first.o.hEvent});
    ASSERT_TRUE(claimed_since(before.claims));
    // The socket is taken: this waiter sleeps on its event until a report ends its read.
    start_read(h, b.data(), 64, second);
    const std::uint64_t refused = ChannelIo::stats().refused;
    Waiter two({second.o.hEvent});
    ASSERT_TRUE(counted_since(&ChannelIo::Stats::refused, refused));
    EXPECT_EQ(dev.server().send_input(pattern(64, 1)), 1u);
    EXPECT_EQ(dev.server().send_input(pattern(64, 2)), 1u);
    EXPECT_EQ(one.join(), WAIT_OBJECT_0);
    EXPECT_EQ(two.join(), WAIT_OBJECT_0);
    EXPECT_EQ(a, pattern(64, 1));
    EXPECT_EQ(b, pattern(64, 2));
    CloseHandle(h);
}

enum class Ending { closed, unplugged };
class WaiterOnTheSocket : public HidIo, public testing::WithParamInterface<Ending> {};

TEST_P(WaiterOnTheSocket, EndsWithTheHandleOrTheDevice) {
    SimHid dev(scanner(GetParam() == Ending::closed ? "PUMPC" : "PUMPU"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Pending p;
    Report buf(64, 0x11);
    start_read(h, buf.data(), 64, p);
    const auto before = ChannelIo::stats();
    Waiter waiter({p.o.hEvent});
    ASSERT_TRUE(claimed_since(before.claims));
    if (GetParam() == Ending::closed)
        EXPECT_TRUE(CloseHandle(h));
    else
        dev.server().unplug();
    EXPECT_EQ(waiter.join(), WAIT_OBJECT_0);
    EXPECT_EQ(p.result(h).first,
              GetParam() == Ending::closed ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(buf, Report(64, 0x11));
    if (GetParam() == Ending::unplugged) CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Endings, WaiterOnTheSocket,
                         testing::Values(Ending::closed, Ending::unplugged));

TEST_F(HidIo, ClosingTheHandleWakesAWaiterOnItsSocketThatWaitsForSomethingElse) {
    SimHid dev(scanner("PUMPS"));
    HANDLE h = open(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The event still names the channel after its read ended.
    Pending p;
    Report buf(64);
    start_read(h, buf.data(), 64, p);
    dev.server().send_input(pattern(64, 3));
    ASSERT_TRUE(p.ended());
    ASSERT_TRUE(ResetEvent(p.o.hEvent));
    const auto before = ChannelIo::stats();
    Waiter waiter({p.o.hEvent});
    ASSERT_TRUE(claimed_since(before.claims));
    // The close takes the socket back from the waiter, which sleeps on until its event.
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_TRUE(SetEvent(p.o.hEvent));
    EXPECT_EQ(waiter.join(), WAIT_OBJECT_0);
}

}  // namespace
