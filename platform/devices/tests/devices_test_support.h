// Helpers shared by the device tests: scanner-like HID entries, a window that records
// device-change messages, and a child process that serves a device.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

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

// This test program run again in the same machine root as DevicesChild.Serve, serving a
// scanner with the given serial number until its standard input closes.
class ChildDevice {
public:
    explicit ChildDevice(const std::string& serial) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "VX_DEVICES_CHILD=", 17) &&
                std::strncmp(*e, "VX_TEST_INHERIT_ROOT=", 21))
                env.emplace_back(*e);
        }
        env.push_back("VX_DEVICES_CHILD=" + serial);
        env.push_back("VX_TEST_INHERIT_ROOT=1");
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=DevicesChild.Serve";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~ChildDevice() {
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // True once the child reports its device on the bus.
    bool ready() {
        std::string seen;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
        while (seen.find("ready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{from_child_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[256];
            ssize_t n = ::read(from_child_, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Lets the child take its device off the bus and end; its exit status.
    int finish() {
        ::close(to_child_);
        to_child_ = -1;
        return reap();
    }
    // Kills the child as a crash would; its exit status.
    int crash() {
        ::kill(pid_, SIGKILL);
        return reap();
    }
    pid_t pid() const { return pid_; }

private:
    int reap() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

}  // namespace devtest
