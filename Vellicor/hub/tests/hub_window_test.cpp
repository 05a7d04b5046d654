// Init registers the hidden window for HID interface notices: arrivals and removals on
// the device bus reach it as WM_DEVICECHANGE.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "EventHandler.h"
#include "devicebus/devicebus.h"
#include "hub_test_support.h"
#include "platform/devices.h"
#include "platform/user.h"

namespace {

constexpr UINT kWake = WM_APP + 1;
// Kind of notice and device path, in order of arrival. The window procedure fills it and
// WaitForNotice reads it on the same thread, so there is no lock.
std::vector<std::pair<WPARAM, std::string>> g_notices;

LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Some device changes come without data; lParam is then 0 and there is no header to read.
    if (msg == WM_DEVICECHANGE && lParam != 0) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
            const std::u16string name(device->dbcc_name);
            g_notices.emplace_back(wParam, std::string(name.begin(), name.end()));
            // Device notices are sent, not posted, so GetMessageW runs this procedure without
            // returning. The posted message makes it return, and the loop tests the list again.
            PostMessageW(hwnd, kWake, 0, 0);  // lets the pump look again
        }
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

struct TestWindow final : IMessageWindow {
    HWND Create(CEventHandler*) override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowProc;
        wc.lpszClassName = u"HubTestWindow";
        RegisterClassExW(&wc);
        // Without WS_VISIBLE the window stays hidden, yet as a top-level window it can still
        // receive notices.
        return CreateWindowExW(0, u"HubTestWindow", u"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, nullptr, nullptr);
    }
};

// Serves the thread's messages until a notice of this kind for path has come, or a
// generous bound has passed.
bool WaitForNotice(WPARAM kind, const std::string& path) {
    const auto seen = [&] {
        for (const auto& notice : g_notices) {
            if (notice.first == kind && notice.second == path) return true;
        }
        return false;
    };
    // GetMessageW blocks while the queue is empty, so the timer is what ends a fruitless wait,
    // after 20 seconds. With no window, its messages go to the thread's queue under the id
    // returned here.
    const UINT_PTR timer = SetTimer(nullptr, 0, 20000, nullptr);
    MSG msg{};
    // The list is tested before blocking, so a notice that came earlier counts at once.
    while (!seen() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.wParam == timer) break;
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, timer);
    return seen();
}

TEST(HubWindow, InitRegistersTheWindowForHidInterfaceNotices) {
    // Declared before the hub so that it outlives it; the hub gets only a pointer.
    TestWindow window;
    VellicorSeams seams;
    seams.messageWindow = &window;
    auto hub = hubtest::MakeHub(hubtest::MakeFolder("program"), seams);
    hub->m_CommLibManager.SetPluginFolder(hubtest::MakeFolder("noplugins"));
    hub->Init();
    ASSERT_NE(hub->m_hWnd, nullptr);
    ASSERT_NE(hub->m_hDevNotify, nullptr);
    EXPECT_EQ(hub->m_CommLibManager.GetWindowHandle(), hub->m_hWnd);

    // The device is plugged in after Init, since a registration reports only later arrivals.
    sim::devicebus::HidInfo desc;
    desc.vendor_id = SCANNER_VENDOR_ID;
    desc.product_id = 0x1300;
    desc.usage = HID_USAGE_IBMHID;
    desc.serial_number = "W1";
    sim::devicebus::Device device(sim::devicebus::hid_device(desc));
    // Kept in a variable because the removal notice is matched against the same path after the
    // device is gone.
    const std::string path = device.path();
    EXPECT_TRUE(WaitForNotice(DBT_DEVICEARRIVAL, path));

    device.remove();
    EXPECT_TRUE(WaitForNotice(DBT_DEVICEREMOVECOMPLETE, path));
}

// The default seams supply no window. Init must still return normally, with both handles null; the
// library list is empty because the folder holds no plug-ins.
TEST(HubWindow, WithoutAWindowTheRegistrationFailsAndLoadingGoesOn) {
    auto hub = hubtest::MakeHub();
    hub->m_CommLibManager.SetPluginFolder(hubtest::MakeFolder("noplugins"));
    hub->Init();
    EXPECT_EQ(hub->m_hWnd, nullptr);
    EXPECT_EQ(hub->m_hDevNotify, nullptr);
    EXPECT_TRUE(hub->m_lstCommLibs.empty());
}

}  // namespace
