// Helpers shared by the device tests: scanner-like HID entries, a window that records
// device-change messages, and a child process that serves a device.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devicebus/devicebus.h"
#include "platform/devices.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "support/child_process.h"

namespace devtest {

namespace bus = sim::devicebus;

// Bound of every wait for something another thread or process does.
constexpr DWORD kLong = 30000;

inline bus::HidInfo scanner(std::string serial, USHORT usage = 0x4B00) {
    bus::HidInfo s;
    s.vendor_id = 0x05E0;
    s.product_id = 0x1300;
    s.usage_page = 0xFF45;
    s.usage = usage;
    s.input_report_length = 64;
    s.output_report_length = 64;
    s.feature_report_length = 0;
    s.serial_number = std::move(serial);
    s.product = "Hand-held Scanner";
    s.manufacturer = "Scanner Maker";
    return s;
}

// Each test starts on a bus without the device nodes earlier tests left.
class FreshBus : public testing::Test {
protected:
    void SetUp() override {
        for (auto& b : plat::devbus::read_all()) {
            if (!b.present) bus::forget(b.entry.instance_id);
        }
    }
};

inline std::u16string u16(std::string_view s) {
    return plat::to_utf16(s);
}

// One WM_DEVICECHANGE as the window procedure saw it.
struct Notice {
    WPARAM code = 0;
    DWORD size = 0;
    DWORD devicetype = 0;
    GUID interface_class{};
    std::string name;  // UTF-8
};

// A message-only window of the calling thread that records device-change messages.
class NoticeWindow {
public:
    explicit NoticeWindow(bool wide_records = true) : wide_(wide_records) {
        static const ATOM atom = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &NoticeWindow::proc;
            wc.lpszClassName = u"DeviceNoticeWindow";
            return RegisterClassExW(&wc);
        }();
        EXPECT_NE(atom, 0);
        hwnd_ = CreateWindowExW(0, u"DeviceNoticeWindow", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
        EXPECT_NE(hwnd_, nullptr);
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~NoticeWindow() { DestroyWindow(hwnd_); }
    NoticeWindow(const NoticeWindow&) = delete;
    NoticeWindow& operator=(const NoticeWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    const std::vector<Notice>& notices() const { return notices_; }

    // Serves the thread's messages until count notices were recorded or kLong passed.
    bool wait_for(std::size_t count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
        for (;;) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            if (notices_.size() >= count) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                      QS_ALLINPUT);
        }
    }
    // Serves what is already there, without waiting.
    void pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }

private:
    static LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<NoticeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (msg == WM_DEVICECHANGE && self && lParam) {
            Notice n;
            n.code = wParam;
            auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            n.size = hdr->dbch_size;
            n.devicetype = hdr->dbch_devicetype;
            if (self->wide_) {
                auto* rec = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
                n.interface_class = rec->dbcc_classguid;
                n.name = plat::to_utf8(rec->dbcc_name);
            } else {
                auto* rec = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
                n.interface_class = rec->dbcc_classguid;
                n.name = rec->dbcc_name;
            }
            self->notices_.push_back(n);
            return TRUE;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    bool wide_;
    HWND hwnd_ = nullptr;
    std::vector<Notice> notices_;
};

// A filter for one interface class.
inline DEV_BROADCAST_DEVICEINTERFACE_W filter_for(const GUID& cls) {
    DEV_BROADCAST_DEVICEINTERFACE_W f{};
    f.dbcc_size = sizeof f;
    f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    f.dbcc_classguid = cls;
    return f;
}

// This test program as a child in the same machine root (the role DeviceServer), serving
// a scanner with the given serial number until its standard input closes.
class ChildDevice {
public:
    explicit ChildDevice(const std::string& serial) : child_(spawn(serial)) {}

    // True once the child reports its device on the bus.
    bool ready() { return child_.read_until("ready\n", std::chrono::milliseconds(kLong)); }
    // Lets the child take its device off the bus and end; its exit status.
    int finish() {
        child_.close_in();
        return child_.wait();
    }
    // Kills the child as a crash would; its exit status.
    int crash() { return child_.kill(); }
    pid_t pid() const { return child_.pid(); }

private:
    static vxtest::Spawn spawn(const std::string& serial) {
        vxtest::Spawn s = vxtest::child("DeviceServer", {"VX_DEVICE_SERIAL=" + serial});
        s.pipe_in = s.pipe_out = true;
        return s;
    }

    vxtest::Child child_;
};

}  // namespace devtest
