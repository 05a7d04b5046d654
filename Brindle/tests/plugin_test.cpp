// Brindle.so loaded through the plug-in interface as the service loads it, against
// vxsim merak in its own process: its name, Init pairing the scanner's HID and WinUSB
// interfaces into one scanner (an image reaches the service), decodes, ISO/IEC 15434
// records, attribute GET and SET, and removal and arrival with the imaging interface
// joined again; against vxsim merak-cradle of management version 3.0, a download
// tunnelled to a cordless scanner names it and outlives another scanner's leaving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_data.h"
#include "host_types.h"
#include "image_records.h"
#include "notification.h"
#include "platform/base.h"
#include "platform/text.h"
#include "plugin_fixture.h"
#include "support/child_process.h"

namespace {

using namespace vxtest;
using namespace std::chrono_literals;

constexpr char kSerial[] = "MRK-PLUG-1";

// Brindle.so with a vxsim device of the given arguments on the bus.
class SimulatedMerak : public PluginFixture {
protected:
    SimulatedMerak(std::vector<std::string> args, int unsolicitedEvents)
        : PluginFixture("Brindle", unsolicitedEvents), args_(std::move(args)) {}
    void SetUp() override {
        PluginFixture::SetUp();
        if (HasFatalFailure()) return;
        Spawn spawn = program(std::string(std::getenv("VX_BIN_DIR")) + "/vxsim", args_);
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        sim_ = std::make_unique<Child>(spawn);
        ASSERT_TRUE(sim_->started());
        ASSERT_TRUE(sim_->read_until("ready", 20s));
    }
    // The plug-in stays loaded for the next test, as in a service: its scanner leaves with
    // the simulator, as the service would announce it.
    void TearDown() override {
        const std::string path = VendorHidPath();
        if (sim_) {
            sim_->write("quit\n");
            EXPECT_EQ(sim_->wait(), 0);
        }
        if (!path.empty()) {
            const std::size_t before = window.Of(WM_DEVICE_NOTIFICATION).size();
            DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, path);
            EXPECT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, before + 1));
        }
        PluginFixture::TearDown();
    }
    std::vector<std::string> args_;
    std::unique_ptr<Child> sim_;
};

class BrindlePlugin : public SimulatedMerak {
protected:
    BrindlePlugin() : SimulatedMerak({"merak", "--serial", kSerial, "--model", "MV4000-SR"}, 0) {}
    std::vector<uint8_t> ImageBytes(const PostedMessage& m) {
        const auto* r = m.Block<ImageEventRecord>();
        return {r->pData, r->pData + r->nDataLength};
    }
};

TEST_F(BrindlePlugin, InitPairsTheInterfacesAndServesThem) {
    ExpectNameAndRefusedInit("MERAK");
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const PnPDeviceInfo& scanner = records[0];
    EXPECT_EQ(FieldText(scanner.SerialNumber), kSerial);
    EXPECT_EQ(FieldText(scanner.ModelNumber), "MV4000-SR");
    EXPECT_EQ(scanner.nScannerType, SCANNER_TYPES_MERAK);
    EXPECT_EQ(scanner.wVID, 0x05E0);

    ASSERT_TRUE(sim_->write("scan 3 hello merak\n"));
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 1));
    const auto* decode = window.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decode->Data), decode->nDataLength),
              "hello merak");
    EXPECT_EQ(FieldText(decode->Identity.SerialNumber), kSerial);

    // The image comes over the WinUSB interface: it was joined at Init.
    ASSERT_TRUE(sim_->write("image jpeg\n"));
    ASSERT_TRUE(window.WaitForCount(WM_IMAGE, 1));
    const auto image = window.Of(WM_IMAGE)[0];
    EXPECT_EQ(image.Block<ImageEventRecord>()->wFormat, IMAGE_FORMAT_JPEG);
    EXPECT_EQ(static_cast<uint64_t>(image.lParam), scanner.hDevice);
    const auto bytes = ImageBytes(image);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);

    ASSERT_TRUE(sim_->write("iso15434 [)>RS06GS\n"));
    ASSERT_TRUE(window.WaitForCount(WM_ISO15434, 1));
    EXPECT_EQ(window.Of(WM_ISO15434)[0].Block<ImageEventRecord>()->wFormat, 0xB5);
}

TEST_F(BrindlePlugin, AttributeGetAndSet) {
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const uint64_t handle = records[0].hDevice;
    Read model = Get(handle, kSerial, {533});
    ASSERT_EQ(model.rc, 0);
    EXPECT_EQ(Text(model.items[0]), "MV4000-SR") << model.items[0].vValue.vt;
    Clear(model);

    // A byte setting of the scanner (BeeperVolume), set and read back.
    auto set = Request(RSM_ATTR_SET, kSerial);
    auto* items = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, sizeof(AttributeEntry)));
    CAttribute(140, 'B', 0, uint8_t{7}).ToEntry(items);
    set->pArgList = items;
    set->wArgListCount = 1;
    CommandResponse reply{};
    EXPECT_EQ(plugin.SendCommand(handle, set.get(), &reply), 0);
    VariantClear(&items[0].vValue);
    GlobalFree(items);
    Read back = Get(handle, kSerial, {140});
    ASSERT_EQ(back.rc, 0);
    VARIANT value;
    VariantInit(&value);
    ASSERT_TRUE(SUCCEEDED(VariantChangeType(&value, &back.items[0].vValue, 0, VT_I4)));
    EXPECT_EQ(value.lVal, 7);
    Clear(back);
}

TEST_F(BrindlePlugin, RemovalAndArrivalJoinTheImagingInterfaceAgain) {
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const std::string path = VendorHidPath();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(sim_->write("unplug\n"));
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, path);
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_EQ(window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>()->nEventType,
              SCANNER_DETTACHED);

    ASSERT_TRUE(sim_->write("plug\n"));
    // Commands run in order: once this one is refused, the device is back on the bus.
    ASSERT_TRUE(sim_->write("sync-after-plug\n"));
    ASSERT_TRUE(sim_->read_until("unknown command sync-after-plug", 20s));
    const std::string again = VendorHidPath();
    ASSERT_FALSE(again.empty());
    DeviceChange(static_cast<int16_t>(SCANNER_TYPES_MERAK), SCANNER_ATTACHED, again);
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    const auto attach = window.Of(WM_DEVICE_NOTIFICATION)[1];
    EXPECT_EQ(attach.Block<PnPDeviceInfo>()->nEventType, SCANNER_ATTACHED);
    ASSERT_TRUE(sim_->write("image bmp\n"));
    ASSERT_TRUE(window.WaitForCount(WM_IMAGE, 1));
    EXPECT_EQ(static_cast<uint64_t>(window.Of(WM_IMAGE)[0].lParam),
              attach.Block<PnPDeviceInfo>()->hDevice);
}

// A MERAK cradle of management version 3.0 with two cordless scanners, in event mode.
class BrindleCradlePlugin : public SimulatedMerak {
protected:
    BrindleCradlePlugin()
        : SimulatedMerak({"merak-cradle", "--serial", "MRK-CR3", "--cordless", "2", "--rsm", "3"},
                         1) {}
    int Send(uint64_t handle, int32_t opcode, const std::string& target,
             const std::string& path = {}) {
        auto request = Request(opcode, target);
        const std::u16string wide = plat::to_utf16(path);
        std::copy(wide.begin(), wide.end(), request->wszArgString);
        if (opcode == DEVICE_BEEP_CONTROL) request->nArgInt = 1;
        CommandResponse response{};
        return plugin.SendCommand(handle, request.get(), &response);
    }
};

// A download tunnelled to a cordless scanner (a direct command made the cradle the current
// target first) gives notifications that name that scanner, and runs to its end though the
// other cordless scanner leaves while a record's answer waits in the cradle.
TEST_F(BrindleCradlePlugin, ATunnelledDownloadNamesItsScannerAndOutlivesAnotherLeaving) {
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].byRSMVersion, RSM_VERSION_3);
    const uint64_t handle = records[0].hDevice;
    const std::string dat = (plat::machine_path("plugin-fw") / "fw.dat").string();
    ASSERT_EQ(
        run(program(std::string(std::getenv("VX_BIN_DIR")) + "/vxsim", {"make-dat", dat, "40"}))
            .code,
        0);
    ASSERT_EQ(Send(handle, DEVICE_BEEP_CONTROL, "MRK-CR3"), 0);

    ASSERT_TRUE(sim_->write("hold-record\n"));
    ASSERT_EQ(Send(handle, UPDATE_FIRMWARE_TUNNELED, "MRK-CR3-C0", dat), 0);
    ASSERT_TRUE(sim_->write("wait-held\n"));
    ASSERT_TRUE(sim_->read_until("held", 60s));
    ASSERT_TRUE(sim_->write("leave 1\n"));
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto* left = window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>();
    ASSERT_EQ(left->bIsTopologyChange, 1);
    ASSERT_NE(left->pCascadedDevices, nullptr);
    EXPECT_EQ(FieldText(left->pCascadedDevices[0].SerialNumber), "MRK-CR3-C1");
    EXPECT_EQ(left->pCascadedDevices[0].bFWUpdateInterrupted, 0);
    ASSERT_TRUE(sim_->write("release\n"));
    auto ended = [](const std::vector<PostedMessage>& all) {
        for (const auto& m : all)
            if (m.message == WM_FU_END &&
                m.Block<NotificationRecord>()->wEventCode == SCANNER_UF_SESS_END)
                return true;
        return false;
    };
    ASSERT_TRUE(window.WaitFor(ended, 60s));
    std::vector<const NotificationRecord*> notes;
    for (const auto& m : window.All())
        if (m.message == WM_FU_STARTED || m.message == WM_FU_PROGRESS || m.message == WM_FU_END)
            notes.push_back(m.Block<NotificationRecord>());
    ASSERT_GE(notes.size(), 4u);
    for (const NotificationRecord* n : notes) {
        EXPECT_EQ(FieldText(n->Identity.SerialNumber), "MRK-CR3-C0") << n->wEventCode;
        EXPECT_EQ(FieldText(n->Identity.ModelNumber), "MC-3300") << n->wEventCode;
        EXPECT_EQ(n->Identity.byDevType, DEVTYPE_CORDLESS) << n->wEventCode;
        EXPECT_NE(n->wEventCode, SCANNER_UF_DL_ERROR) << n->nStatus;
    }
}

}  // namespace
