// The device-change window, the enumeration and the announcement of Dorrit, driven
// directly: blocks handed on or freed, a window that never waits for an arriving device
// and a removal during an arrival's registration, open flags cleared at WM_DESTROY, no attach after
// the detach of the same scanner, and attach threads stopped at unload.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "PnPHandler.h"
#include "devicebus/hid_server.h"
#include "dorrit_test_support.h"
#include "host_types.h"
#include "platform/base.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/user.h"
#include "support/log_gate.h"
#include "window_messages.h"

namespace {

using namespace dorrittest;
namespace bus = sim::devicebus;

// A window on the test thread standing for the service's: records the notifications
// posted to it and releases their blocks.
class RecordingWindow {
public:
    RecordingWindow() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &RecordingWindow::Proc;
        wc.lpszClassName = u"DorritRecordingWindow";
        RegisterClassExW(&wc);
        m_hwnd = CreateWindowExW(0, wc.lpszClassName, u"service", 0, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
        Events().clear();
    }
    ~RecordingWindow() {
        Pump();
        DestroyWindow(m_hwnd);
    }
    HWND Handle() const { return m_hwnd; }
    void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    // nEventType of each notification, in order.
    static std::vector<int32_t>& Events() {
        static std::vector<int32_t> events;
        return events;
    }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_DEVICE_NOTIFICATION) {
            auto* record = reinterpret_cast<PnPDeviceInfo*>(wParam);
            Events().push_back(record->nEventType);
            GlobalFree(record);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    HWND m_hwnd = nullptr;
};

BasicUSBDevice* Block(int16_t kind, int16_t event, const std::string& path) {
    auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
    block->sDeviceKind = kind;
    block->sEvent = event;
    std::strncpy(block->szDevicePath, path.c_str(), sizeof block->szDevicePath - 1);
    return block;
}

// A scanner in keyboard mode on the bus that serves its device's handles.
std::unique_ptr<bus::HidDeviceServer> Keyboard(const std::string& serial) {
    return std::make_unique<bus::HidDeviceServer>(bus::hid_device(KeyboardInfo(serial)),
                                                  bus::HidDeviceServer::Handlers{});
}

// A scanner in keyboard mode whose device thread the test holds inside a feature request
// of its own handle: until it is let go, the device answers no other request (a host's
// open returns without waiting for the device, and its attributes and strings are read
// off the bus, so a registration is not held by it).
class HeldKeyboard {
public:
    explicit HeldKeyboard(const std::string& serial)
        : m_device(bus::hid_device(KeyboardInfo(serial)), Handlers()) {
        m_own = CreateFileA(m_device.path().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
        if (m_own != INVALID_HANDLE_VALUE)
            m_holder = std::thread([this] {
                uint8_t report[10] = {};
                HidD_GetFeature(m_own, report, sizeof report);
            });
    }
    ~HeldKeyboard() { LetGo(); }
    HeldKeyboard(const HeldKeyboard&) = delete;
    HeldKeyboard& operator=(const HeldKeyboard&) = delete;

    // The device's thread is held (within 10 s).
    bool Held() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_holding; });
    }
    void LetGo() {
        {
            std::lock_guard lock(m_mutex);
            m_letGo = true;
        }
        m_changed.notify_all();
        if (m_holder.joinable()) m_holder.join();
        if (m_own != INVALID_HANDLE_VALUE) CloseHandle(m_own);
        m_own = INVALID_HANDLE_VALUE;
    }
    const std::string& Path() const { return m_device.path(); }

private:
    bus::HidDeviceServer::Handlers Handlers() {
        bus::HidDeviceServer::Handlers handlers;
        handlers.get_feature = [this](uint8_t) -> std::optional<bus::HidDeviceServer::Report> {
            std::unique_lock lock(m_mutex);
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_letGo; });
            return bus::HidDeviceServer::Report(10, 0);
        };
        return handlers;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_letGo = false;
    bus::HidDeviceServer m_device;  // after what its handler uses
    HANDLE m_own = INVALID_HANDLE_VALUE;
    std::thread m_holder;
};

class PnP : public ::testing::Test {
protected:
    void SetUp() override {
        plat::set_time_scale(0.02);
        log = CaptureLog(spdlog::level::debug);
        g_hServiceWnd.store(window.Handle());
    }
    void TearDown() override {
        // What a case left running or listed goes, as at the unload, so that the next case
        // of the process starts from none (its joins bounded in real time).
        plat::set_time_scale(1);
        ReleaseScanners();
        g_hServiceWnd.store(nullptr);
    }
    static std::size_t LiveBlocks() { return plat::global_alloc_stats().live_blocks; }
    // The changes the window handed on have been handled (within 10 s, whatever the
    // time scale).
    static bool ChangesHandled() {
        return WaitDeviceChangesHandled(static_cast<DWORD>(10000 / plat::time_scale()));
    }

    RecordingWindow window;
    std::shared_ptr<LogCapture> log;
};

TEST_F(PnP, BlocksOfEveryKindAreFreedOnce) {
    struct Case {
        int16_t kind;
        int16_t event;
        std::vector<std::string> lines;
    };
    const std::string notMine =
        "WndProc: Received WM_VX_DEVICE_CHANGE is NOT for a HIDKB Device. Check whether it "
        "should be processed in all COM Libs";
    const Case cases[] = {
        {SCANNER_TYPES_HIDKB,
         5,
         {"WndProc: WM_VX_DEVICE_CHANGE message received",
          "WndProc: WM_VX_DEVICE_CHANGE if for a HIDKB Device. Process it."}},
        {USB_DEVICE_KIND_REMOVAL,
         7,
         {"WndProc: WM_VX_DEVICE_CHANGE message received", notMine,
          "WndProc: Received WM_VX_DEVICE_CHANGE should be processed in all COM Libs"}},
        {USB_DEVICE_KIND_REMOVAL,
         SCANNER_DETTACHED,
         {"WndProc: WM_VX_DEVICE_CHANGE message received", notMine,
          "WndProc: Received WM_VX_DEVICE_CHANGE should be processed in all COM Libs",
          "HandleDeviceInterfaceChange: SCANNER_DETTACHED message",
          "Matching Device for removal NOT found in the list"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind * 100 + c.event);
        log->Clear();
        const std::size_t before = LiveBlocks();
        WndProc(nullptr, WM_VX_DEVICE_CHANGE, 0,
                reinterpret_cast<LPARAM>(Block(c.kind, c.event, "\\\\?\\hid#none")));
        ASSERT_TRUE(ChangesHandled());
        EXPECT_EQ(LiveBlocks(), before);
        EXPECT_EQ(log->Texts(), c.lines);
    }
    for (int16_t kind : {2, 6, 9, 0, -1}) {
        SCOPED_TRACE(kind);
        log->Clear();
        const std::size_t before = LiveBlocks();
        WndProc(nullptr, WM_VX_DEVICE_CHANGE, 0,
                reinterpret_cast<LPARAM>(Block(kind, SCANNER_ATTACHED, "\\\\?\\hid#x")));
        EXPECT_EQ(LiveBlocks(), before);
        EXPECT_EQ(log->Texts(), (std::vector<std::string>{
                                    "WndProc: WM_VX_DEVICE_CHANGE message received", notMine,
                                    "WndProc: Received WM_VX_DEVICE_CHANGE ignores"}));
    }
    window.Pump();
    EXPECT_TRUE(RecordingWindow::Events().empty());
}

// The registration of an arriving keyboard runs off the window thread. Held here at its
// first log line, as a device slow to answer would hold it, it holds the window up in
// nothing: the window hands the arrival on and goes on (were it held, the case would fail on
// the handling bound), and the scanner is announced once the registration goes on.
TEST_F(PnP, TheWindowNeverWaitsForAnArrivingDevice) {
    plat::set_time_scale(1);
    HeldKeyboard device("HELD00001");
    ASSERT_TRUE(device.Held());
    device.LetGo();  // the device answers; the registration is held by its log line
    auto gate = std::make_shared<vxtest::GateSink>("RegisterTesselDevice:: Started for");
    auto logger = std::make_shared<spdlog::logger>("gate", spdlog::sinks_init_list{gate, log});
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    const HWND child = InitPnPHandler(window.Handle());
    ASSERT_NE(child, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool pumped = false;
    // Lets the registration go once the window is done with the arrival; were the window
    // itself held, after a while, so that the case ends (and fails on the handling bound).
    std::thread opener([&] {
        gate->WaitHeld();
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return pumped; });
        }
        gate->Open();
    });
    // The window's handling is timed as the service's is: past the bound, the case fails.
    plat::watch_handling("the test's window thread");
    PostMessageA(
        child, WM_VX_DEVICE_CHANGE, 0,
        reinterpret_cast<LPARAM>(Block(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, device.Path())));
    window.Pump();
    plat::unwatch_handling();
    {
        std::lock_guard lock(mutex);
        pumped = true;
    }
    changed.notify_all();
    opener.join();
    // The attach thread's last line comes after its post.
    EXPECT_TRUE(log->WaitForPrefix("PostMessageAfterDeviceInstall Completed Thread ID = "));
    window.Pump();
    EXPECT_EQ(RecordingWindow::Events(), std::vector<int32_t>{SCANNER_ATTACHED});
    const auto scanners = ListedScanners();
    ASSERT_EQ(scanners.size(), 1u);
    EXPECT_STREQ(scanners[0]->m_szSerialNumber, "HELD00001");
    HandleDeviceInterfaceChange(SCANNER_DETTACHED,
                                Block(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, device.Path()));
    EXPECT_TRUE(ListedScanners().empty());
    DestroyWindow(child);
    // Joined, so that nothing of the arrival still runs (and logs) after the case.
    EXPECT_TRUE(ChangesHandled());
    StopAttachThreads();
}

// The removal comes while the arrival's registration reads the device it has opened (held
// there by its log line, as a device slow to answer would hold it): the scanner that the
// registration lists once it goes on is taken off again, and nothing is announced.
TEST_F(PnP, ARemovalDuringTheRegistrationLeavesNoScanner) {
    plat::set_time_scale(1);
    const auto device = Keyboard("HELD00002");
    auto gate = std::make_shared<vxtest::GateSink>("RegisterTesselDevice:: Handle open success");
    auto logger = std::make_shared<spdlog::logger>("gate", spdlog::sinks_init_list{gate, log});
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    const HWND child = InitPnPHandler(window.Handle());
    ASSERT_NE(child, nullptr);
    PostMessageA(
        child, WM_VX_DEVICE_CHANGE, 0,
        reinterpret_cast<LPARAM>(Block(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, device->path())));
    window.Pump();
    const bool held = gate->WaitHeld();
    if (held) {
        PostMessageA(child, WM_VX_DEVICE_CHANGE, 0,
                     reinterpret_cast<LPARAM>(
                         Block(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, device->path())));
        window.Pump();
    }
    const std::size_t notFound = log->Count("Matching Device for removal NOT found in the list");
    gate->Open();
    ASSERT_TRUE(held) << "the registration did not open the device";
    EXPECT_EQ(notFound, 1u);
    ASSERT_TRUE(ChangesHandled());
    EXPECT_EQ(log->Count("RegisterTesselDevice:: Device not available in our device list. Create "
                         "a new device and add it into the list"),
              1u);
    EXPECT_TRUE(ListedScanners().empty());
    StopAttachThreads();
    window.Pump();
    EXPECT_TRUE(RecordingWindow::Events().empty());
    DestroyWindow(child);
}

TEST_F(PnP, DestroyClearsTheOpenFlagsOfListedScanners) {
    EXPECT_EQ(WndProc(nullptr, WM_DESTROY, 0, 0), 0);  // empty list
    HANDLE given = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto open = std::make_shared<CHIDScanner>("a", 1, 2, "A", given);
    open->SetDevHandle(nullptr);
    auto closed = std::make_shared<CHIDScanner>("b", 1, 2, "B", nullptr);
    {
        std::lock_guard lock(g_crsScannerList);
        listScannerObj.push_back(open);
        listScannerObj.push_back(closed);
    }
    EXPECT_TRUE(open->IsOpen());
    EXPECT_EQ(WndProc(nullptr, WM_DESTROY, 0, 0), 0);
    EXPECT_FALSE(open->IsOpen());
    EXPECT_FALSE(closed->IsOpen());
    EXPECT_EQ(ListedScanners(), (std::vector<ScannerPtr>{open, closed}));
    EXPECT_TRUE(CloseHandle(given));  // not closed by anyone else
    std::lock_guard lock(g_crsScannerList);
    listScannerObj.clear();
}

TEST_F(PnP, EnumerationRegistersOneScannerPerSerialNumber) {
    EXPECT_EQ(EnumerateUSBDevices(nullptr, &GUID_DEVINTERFACE_HID, 0x05E0, 0x1200), 1);
    EXPECT_EQ(log->Texts(),
              std::vector<std::string>{"Enumerating USB devices for VID = 1504 PID = 4608"});

    // Two interfaces of one scanner (one serial number), and a scanner whose serial number
    // differs only in letter case.
    bus::HidInfo first = KeyboardInfo("CaseSerial");
    first.interface_number = 0;
    bus::HidInfo second = KeyboardInfo("CaseSerial");
    second.interface_number = 1;
    bus::HidInfo other = KeyboardInfo("caseserial");
    bus::Device a(bus::hid_device(first));
    bus::Device b(bus::hid_device(second));
    bus::Device c(bus::hid_device(other));
    log->Clear();
    EXPECT_EQ(EnumerateUSBDevices(nullptr, &GUID_DEVINTERFACE_HID, 0x05E0, 0x1200), 1);
    const auto scanners = ListedScanners();
    ASSERT_EQ(scanners.size(), 2u);
    EXPECT_STREQ(scanners[0]->m_szSerialNumber, "CaseSerial");
    EXPECT_STREQ(scanners[0]->GetDevicePath(), a.path().c_str());
    EXPECT_STREQ(scanners[1]->m_szSerialNumber, "caseserial");
    EXPECT_EQ(log->Count("RegisterTesselDevice: Device is already in our list"), 1u);
    EXPECT_EQ(log->Count("chComaptibleDevPath: " + b.path()), 1u);
    for (const auto& s : scanners) EXPECT_EQ(s->GetDevHandle(), nullptr);
    std::lock_guard lock(g_crsScannerList);
    listScannerObj.clear();
}

// A device whose USB serial number cannot be read is not registered, by the arrival and by
// the enumeration alike, and the handle that probed it is closed.
TEST_F(PnP, ADeviceWithoutASerialNumberIsLeftOutAndItsProbeClosed) {
    bus::HidInfo info = KeyboardInfo("unused");
    info.serial_number.reset();
    bus::Device device(bus::hid_device(info));
    ASSERT_TRUE(ChangesHandled());
    for (const bool arrival : {true, false}) {
        SCOPED_TRACE(arrival ? "arrival" : "enumeration");
        const std::size_t before = plat::live_handle_count();
        if (arrival) {
            EXPECT_FALSE(RegisterTesselDevice(device.path().c_str()));
        } else {
            EXPECT_FALSE(RegisterTesselDevice(nullptr, device.path().c_str(), 0x05E0, 0x1200));
        }
        EXPECT_EQ(plat::live_handle_count(), before);
        for (const ScannerPtr& listed : ListedScanners())
            EXPECT_STRNE(listed->GetDevicePath(), device.path().c_str());
    }
}

TEST_F(PnP, NoAttachFollowsTheDetachOfTheSameScanner) {
    const auto device = Keyboard("RACE00001");
    ScannerPtr scanner = RegisterTesselDevice(device->path().c_str());
    ASSERT_TRUE(scanner);
    // The registration's handle is closed: the scanner holds none until the attach opens it.
    EXPECT_EQ(scanner->GetDevHandle(), nullptr);
    // The attach thread gets past its wait and has to wait for the device, while the
    // removal goes through.
    std::unique_lock use(scanner->m_mtxDevice);
    std::thread attach([scanner] { PostMessageAfterDeviceInstall(scanner); });
    HandleDeviceInterfaceChange(SCANNER_DETTACHED,
                                Block(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, device->path()));
    use.unlock();
    attach.join();
    window.Pump();
    EXPECT_EQ(RecordingWindow::Events(), std::vector<int32_t>{SCANNER_DETTACHED});
    EXPECT_TRUE(ListedScanners().empty());
    // Nothing holds the removed scanner any more: it goes with the last reference.
    std::weak_ptr<CHIDScanner> gone = scanner;
    scanner.reset();
    EXPECT_TRUE(gone.expired());
}

// An unload while no arrival thread runs leaves the arrivals open: a device that arrives
// afterwards is registered, as after the first load.
TEST_F(PnP, AnArrivalAfterAnUnloadWithoutArrivalThreadIsRegistered) {
    ReleaseScanners();
    const auto device = Keyboard("AFTER0001");
    const HWND child = InitPnPHandler(window.Handle());
    ASSERT_NE(child, nullptr);
    PostMessageA(
        child, WM_VX_DEVICE_CHANGE, 0,
        reinterpret_cast<LPARAM>(Block(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, device->path())));
    window.Pump();
    ASSERT_TRUE(ChangesHandled());
    const auto scanners = ListedScanners();
    ASSERT_EQ(scanners.size(), 1u);
    EXPECT_STREQ(scanners[0]->m_szSerialNumber, "AFTER0001");
    StopAttachThreads();
    window.Pump();
    DestroyWindow(child);
}

TEST_F(PnP, UnloadStopsAWaitingAttachThread) {
    const auto device = Keyboard("UNLOAD001");
    bus::InstallPending pending;
    HandleDeviceInterfaceChange(SCANNER_ATTACHED,
                                Block(SCANNER_TYPES_HIDKB, SCANNER_ATTACHED, device->path()));
    ASSERT_TRUE(log->WaitForPrefix(
        "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents WAIT_TIMEOUT"));
    StopAttachThreads();
    EXPECT_EQ(log->Count("Device removed while waiting. Exiting PostMessageAfterDeviceInstall "),
              1u);
    window.Pump();
    EXPECT_TRUE(RecordingWindow::Events().empty());
    const auto scanners = ListedScanners();
    ASSERT_EQ(scanners.size(), 1u);
    std::lock_guard lock(scanners[0]->m_mtxAnnounce);
    EXPECT_EQ(scanners[0]->m_hAttachThread, nullptr);
    EXPECT_EQ(scanners[0]->m_dwAttachThreadId, 0u);
}

}  // namespace
