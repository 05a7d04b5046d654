// Opening a scanner: one whose reader thread cannot be started fails and keeps no device
// handle, and start-up leaves it out; an opened one keeps every report of a long label
// while its reader is held up, and a reader held up past the handling bound is reported
// and fails its case. This program stands in for pthread_create, so that a test can make
// the next starts of CreateThread fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HIDScanner.h"
#include "IbmProfiles.h"
#include "Transport.h"
#include "decode_data.h"
#include "ibmhid/scanner.h"
#include "platform/base.h"
#include "platform/hid.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

// Starts of CreateThread still to refuse.
std::atomic<int> g_refusedStarts{0};
// Starts of CreateThread so far.
std::atomic<int> g_threadStarts{0};

// Whether the entry is that of CreateThread's threads (the platform's own, in its
// module), not that of another kind of thread.
bool StartedByCreateThread(void* (*start)(void*)) {
    Dl_info entry{};
    Dl_info platform{};
    return dladdr(reinterpret_cast<void*>(start), &entry) != 0 &&
           dladdr(reinterpret_cast<void*>(&CreateThread), &platform) != 0 &&
           entry.dli_fbase == platform.dli_fbase;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (StartedByCreateThread(start)) ++g_threadStarts;
    int left = g_refusedStarts.load();
    while (left > 0 && StartedByCreateThread(start)) {
        if (g_refusedStarts.compare_exchange_weak(left, left - 1)) return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

namespace {

// The handles emptied so far, each with the count of CreateThread's starts before it.
std::mutex g_flushLock;
std::vector<std::pair<HANDLE, int>> g_flushed;

}  // namespace

// Stands in for the layer's HidD_FlushQueue (its C++ name), to tell which handle was
// emptied and when.
BOOLEAN HidD_FlushQueue(HANDLE device) {
    using Flush = BOOLEAN (*)(HANDLE);
    static const auto next = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "_Z15HidD_FlushQueuePv"));
    {
        std::lock_guard lock(g_flushLock);
        g_flushed.emplace_back(device, g_threadStarts.load());
    }
    return next(device);
}

namespace {

using namespace vxtest;

class OpenWithoutReader : public ::testing::Test {
protected:
    void TearDown() override { g_refusedStarts = 0; }

    ServiceWindow window;
    sim::ibm::SimulatedScanner device{MakeNode("T-NOREAD", "HH-1000", sim::ibm::kClassHandheld),
                                      {}};
};

TEST_F(OpenWithoutReader, FailsAndClosesTheDevice) {
    CTransport transport(kIbmHandheldProfile);
    ScannerPtr scanner = transport.NewScanner(device.Path().c_str(), 0x1300, 0x05E0, "T-NOREAD");
    const std::size_t handles = plat::live_handle_count();
    g_refusedStarts = 1;
    EXPECT_EQ(scanner->Open(false), TL_FAILURE);
    EXPECT_EQ(g_refusedStarts.load(), 0);  // the reader's start was the one refused
    EXPECT_FALSE(scanner->IsReaderRunning());
    EXPECT_FALSE(scanner->IsDeviceOpen());
    EXPECT_EQ(plat::live_handle_count(), handles);  // the device handle is closed
    scanner->CloseDevice();                         // a later removal closes nothing twice
    EXPECT_EQ(plat::live_handle_count(), handles);
}

// A closed device stays closed: a later removal finds nothing more to close and warns of
// nothing, and a report written after the close is refused before anything is written.
TEST_F(OpenWithoutReader, AClosedDeviceTakesNoWriteAndNoSecondClose) {
    auto log = CaptureLog();
    CTransport transport(kIbmHandheldProfile);
    ScannerPtr scanner = transport.NewScanner(device.Path().c_str(), 0x1300, 0x05E0, "T-NOREAD");
    g_refusedStarts = 1;
    ASSERT_EQ(scanner->Open(false), TL_FAILURE);  // its device is closed
    scanner->CloseDevice();
    const uint8_t report[] = {0x0D, 0x40, 0x00, 0x00};
    EXPECT_FALSE(scanner->WriteReport(report, sizeof report, 1000));
    EXPECT_EQ(log->Count("Writing packet to hid channel STARTING..."), 0u);
    for (const vxtest::Line& line : log->Lines())
        EXPECT_EQ(line.text.find("Closing device handle failed"), std::string::npos) << line.text;
}

TEST_F(OpenWithoutReader, StartUpLeavesTheScannerOut) {
    // The first start refused is that of the scanner's preparation thread, which Init then
    // runs on its own thread; the second, its reader's.
    struct Case {
        int refused;
        uint64_t listed;
    };
    for (const Case c : {Case{1, 1}, Case{2, 0}}) {
        SCOPED_TRACE(c.refused);
        CTransport transport(kIbmHandheldProfile);
        std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
        uint64_t count = 99;
        g_refusedStarts = c.refused;
        ASSERT_EQ(transport.Init(window.Handle(), records.data(), &count), TL_SUCCESS);
        EXPECT_EQ(g_refusedStarts.load(), 0);
        EXPECT_EQ(count, c.listed);
        EXPECT_EQ(transport.Scanners().size(), c.listed);
        if (c.listed == 1) {
            EXPECT_STREQ(records[0].GUID, "T-NOREAD");
        }
        window.Pump();
        window.Clear();
    }
}

// Start-up waits for its scanners' preparation only until the last is prepared: its bound
// (5 s) is for a scanner that does not answer.
TEST_F(OpenWithoutReader, StartUpEndsOnceItsLastScannerIsPrepared) {
    CTransport transport(kIbmHandheldProfile);
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    uint64_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(transport.Init(window.Handle(), records.data(), &count), TL_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(count, 1u);
    window.Pump();
    window.Clear();
}

// The reader posts a label's decode under the scanner's cascade lock: held here, it
// stops at the end of a first label while a 3,000-byte one (53 reports) arrives, and
// every report of that one is still read once the lock goes.
class HeldUpReader : public ::testing::Test {
protected:
    ServiceWindow window;
    sim::ibm::SimulatedScanner device{MakeNode("T-LATE", "HH-1000", sim::ibm::kClassHandheld), {}};
};

TEST_F(HeldUpReader, LosesNoReportOfALongLabel) {
    CTransport transport(kIbmHandheldProfile);
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    uint64_t count = 0;
    ASSERT_EQ(transport.Init(window.Handle(), records.data(), &count), TL_SUCCESS);
    ASSERT_EQ(count, 1u);
    const ScannerPtr scanner = transport.Scanners().at(0);
    const std::string label(3000, 'L');
    std::string error;
    {
        std::lock_guard hold(scanner->m_crsCascadedDevices);
        ASSERT_TRUE(device.Scan(0x03, Bytes{'1'}, &error)) << error;
        ASSERT_TRUE(device.Scan(0x03, Bytes(label.begin(), label.end()), &error)) << error;
    }
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 2));
    const auto decodes = window.Of(WM_DECODE);
    const auto* record = decodes[1].Block<DecodeDataRecord>();
    const std::string got(reinterpret_cast<const char*>(record->Data), record->nDataLength);
    EXPECT_TRUE(got == label) << got.size() << " bytes of " << label.size();
}

std::atomic<int> g_slowReports{0};
void count_report(const char*) {
    ++g_slowReports;
}

// Played by this program run again for it (below): the reader waits for the cascade lock,
// which a command takes for the scanner's tree, past the handling bound. The lock is held
// again for each label until the reader was seen held up by it.
TEST_F(HeldUpReader, DISABLED_PastTheHandlingBound) {
    CTransport transport(kIbmHandheldProfile);
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    uint64_t count = 0;
    ASSERT_EQ(transport.Init(window.Handle(), records.data(), &count), TL_SUCCESS);
    ASSERT_EQ(count, 1u);
    const ScannerPtr scanner = transport.Scanners().at(0);
    plat::set_slow_handling_reporter(&count_report);
    std::size_t labels = 0;
    while (g_slowReports == 0 && labels < 20) {
        std::string error;
        {
            std::lock_guard hold(scanner->m_crsCascadedDevices);
            ASSERT_TRUE(device.Scan(0x03, Bytes{'1'}, &error)) << error;
            // The time is what is simulated: a command that keeps the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        ASSERT_TRUE(window.WaitForCount(WM_DECODE, ++labels));
    }
    plat::set_slow_handling_reporter(nullptr);
    EXPECT_GT(g_slowReports.load(), 0);
}

TEST(ReaderHandlingBound, AReaderHeldUpPastTheBoundIsReportedAndFailsTheCase) {
    vxtest::Spawn spawn = vxtest::program(
        vxtest::self_exe(),
        {"--gtest_filter=HeldUpReader.DISABLED_*", "--gtest_also_run_disabled_tests"});
    spawn.pipe_out = spawn.pipe_err = true;
    const vxtest::Output out = vxtest::run(spawn);
    EXPECT_NE(out.code, 0) << out.out;
    EXPECT_NE(out.out.find("Slow handling on a scanner's reader thread: the data it read took "),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("[  FAILED  ] HeldUpReader.DISABLED_PastTheHandlingBound ("),
              std::string::npos)
        << out.out;
}

// What the scanner sent before the host opened it is not read: an open empties its
// handle's reports before its reader starts, on every open of the device.
TEST_F(HeldUpReader, AnOpenEmptiesItsHandleBeforeItsReaderStarts) {
    CTransport transport(kIbmHandheldProfile);
    for (const bool afterAttach : {false, true}) {
        SCOPED_TRACE(afterAttach);
        ScannerPtr scanner = transport.NewScanner(device.Path().c_str(), 0x1300, 0x05E0, "T-LATE");
        {
            std::lock_guard lock(g_flushLock);
            g_flushed.clear();
        }
        const int before = g_threadStarts.load();
        ASSERT_EQ(scanner->Open(afterAttach), TL_SUCCESS);
        EXPECT_TRUE(scanner->IsReaderRunning());
        {
            std::lock_guard lock(g_flushLock);
            ASSERT_EQ(g_flushed.size(), 1u);
            EXPECT_EQ(g_flushed[0].first, scanner->GetDeviceHandle());
            EXPECT_EQ(g_flushed[0].second, before);  // the reader started after it
        }
        EXPECT_GT(g_threadStarts.load(), before);
        scanner->Close();
        scanner->CloseDevice();
    }
}

}  // namespace
