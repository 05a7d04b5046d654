// The Bluetooth fixture of the plug-in's tests: a radio on the device bus, the plug-in
// initialised on it with its listener waiting, and simulated scanners that connect.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>

#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "PlugInInit.h"
#include "devicebus/devicebus.h"
#include "devices/btbus.h"
#include "platform/bluetooth.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "plugin_exports.h"
#include "ssisim/SsiScanner.h"
#include "support/log_gate.h"

namespace halyardtest {

inline constexpr uint64_t kRadio = 0x00A0F8112233ULL;
inline constexpr uint64_t kPeer = 0x001122AABBCCULL;

// Writes the plug-in's address list (REG_MULTI_SZ, list holding its terminators).
inline void WriteAddressList(const std::u16string& list) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const LSTATUS written = RegSetValueExW(key, u"BluetoothAddrList", 0, REG_MULTI_SZ,
                                           reinterpret_cast<const BYTE*>(list.data()),
                                           static_cast<DWORD>(list.size() * sizeof(char16_t)));
    RegCloseKey(key);
    ASSERT_EQ(written, ERROR_SUCCESS);
}

inline plat::devices::DeviceEntry RadioEntry() {
    plat::devices::DeviceEntry e;
    e.instance_id = "USB\\VID_0A12&PID_0001\\RADIO1";
    e.setup_class = GUID_DEVCLASS_BLUETOOTH;
    e.interface_class = GUID_BTHPORT_DEVICE_INTERFACE;
    e.interface_path = "\\\\?\\usb#vid_0a12&pid_0001#radio1#{0850302a-b344-4fda-9be9-90576b8d46f0}";
    e.friendly_name = "HOST-RADIO";
    e.io = plat::devices::IoKind::radio;
    e.bt_address = kRadio;
    return e;
}

// A gate on a line (vxtest::GateSink) beside the fixture's log capture, for as long as it
// lives. Whatever happens meanwhile, at its end the gate opens, the plug-in's threads end
// when endPlugIn (so that none logs to the gate afterwards), and only then the gate goes.
class GatedLogger {
public:
    GatedLogger(const std::string& line, bool endPlugIn)
        : gate_(std::make_shared<vxtest::GateSink>(line)), endPlugIn_(endPlugIn) {
        SetLogGate(gate_);
    }
    ~GatedLogger() {
        gate_->Open();
        if (endPlugIn_) ShutdownPlugIn();
        SetLogGate(nullptr);
    }
    GatedLogger(const GatedLogger&) = delete;
    GatedLogger& operator=(const GatedLogger&) = delete;
    vxtest::GateSink* operator->() const { return gate_.get(); }

private:
    std::shared_ptr<vxtest::GateSink> gate_;
    bool endPlugIn_;
};

class Bluetooth : public ::testing::Test {
protected:
    void SetUp() override {
        live_before_ = vxtest::Live();
        radio_.emplace(RadioEntry());
        gDWRegSSIWriteTimeout = 5000;
        ASSERT_EQ(Init(window_.hwnd(), records_, &count_, nullptr, 0, 0), 0);
        EXPECT_EQ(count_, 0u);
        ASSERT_TRUE(WaitForListener());
    }
    void TearDown() override {
        peer_.reset();
        ShutdownPlugIn();
        // Nothing of a case stays behind for the next, also when it failed half-way.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT");
        plat::btbus::remove_pairing(kPeer);
        radio_.reset();
        window_.Release();
        EXPECT_EQ(vxtest::Live(), live_before_);
        // The plug-in keeps the pairings of scanners still connected at its shutdown, as
        // a host keeps its pairings: the case's own go with it.
        for (const auto& d : plat::btbus::paired_devices()) plat::btbus::remove_pairing(d.address);
    }
    // The channel the plug-in's serial-port service record names.
    std::optional<int> ListenerChannel() {
        for (const auto& r : plat::btbus::services(kRadio)) return r.channel;
        return std::nullopt;
    }
    // The listener has published its record once it waits for a connection; the log says
    // when.
    bool WaitForListener() { return log_.WaitFor(kListening, ++listens_); }
    // Initialises the plug-in again, after ShutdownPlugIn, and waits for its new listener. A
    // listener logs its wait again after each connection it took, so the new one's line is
    // counted from what the log holds before it starts.
    bool InitAgain() {
        listens_ = log_.Count(kListening);
        return Init(window_.hwnd(), records_, &count_, nullptr, 0, 0) == 0 && WaitForListener();
    }
    static constexpr const char* kListening = "Waiting to accept incomming connection requests";
    std::size_t listens_ = 0;
    // A simulated scanner (paired first unless told otherwise) connected to the listener.
    ssisim::SsiScanner& Connect(uint64_t address = kPeer, bool paired = true) {
        if (paired) plat::btbus::record_pairing({address, "SSI Scanner", 0x0580}, std::nullopt);
        const auto channel = ListenerChannel();
        EXPECT_TRUE(channel.has_value());
        const int fd = plat::btbus::connect_channel(address, kRadio, channel.value_or(1), 10000);
        EXPECT_GE(fd, 0);
        peer_ = std::make_unique<ssisim::SsiScanner>(fd);
        return *peer_;
    }

    ServiceWindowRecorder window_;
    LogCapture log_;
    std::optional<sim::devicebus::Device> radio_;
    PnPDeviceInfo records_[4]{};
    uint64_t count_ = 99;
    std::unique_ptr<ssisim::SsiScanner> peer_;
    vxtest::LiveCounts live_before_{};
};

}  // namespace halyardtest
