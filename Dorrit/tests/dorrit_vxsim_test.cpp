// Dorrit.so and Quenby.so side by side, as the service loads them, against vxsim hidkb
// started as a program: the keyboard-mode scanner is listed by Dorrit with its asset
// identity and answers GET_EX_ASSET_INFO; a host-mode switch to IBM hand-held mode makes
// it leave the bus and come back in that mode, so that, with the service's device
// changes forwarded to both plug-ins' windows, Dorrit detaches it and Quenby attaches it
// and takes its decodes. vxsim's help and refusals of the kind are checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "basic_usb_device.h"
#include "decode_data.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/text.h"
#include "platform/user.h"
#include "plugin_interface.h"
#include "support/child_process.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

using namespace vxtest;
using namespace std::chrono_literals;

std::string Bin(const char* name) {
    const char* bin = std::getenv("VX_BIN_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/" + name;
}

// The interface paths of the vendor's present HID devices.
std::vector<std::string> VendorPaths() {
    GUID hid{};
    HidD_GetHidGuid(&hid);
    // DIGCF_PRESENT leaves out the interfaces of devices that have gone, which is what lets the
    // switch test expect a single path both before and after the change.
    HDEVINFO set =
        SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    std::vector<std::string> paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data); ++i) {
        DWORD needed = 0;
        // This call passes no buffer and is expected to fail; it is made for the size it puts in
        // needed.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // cbSize takes the size of the fixed structure, not of the buffer with the path behind it;
        // SetupAPI refuses the call on another value.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // The search is case-sensitive, so it depends on the paths spelling the vendor id in lower
        // case.
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr) &&
            std::string(detail->DevicePath).find("vid_05e0") != std::string::npos)
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// A plug-in as the service binds it: loaded once and initialised once, so a case has a
// plug-in of its own, unloaded (the process detach, which stops its threads) once the
// case's window is gone.
struct Plugin {
    // A failed load leaves all four pointers null and throws nothing, and an export that is not
    // found leaves its own pointer null, so a case has to check init before calling it.
    explicit Plugin(const char* file) {
        module = LoadLibraryW(plat::to_utf16(Bin(file)).c_str());
        if (module == nullptr) return;
        init = reinterpret_cast<PFN_Init>(GetProcAddress(module, EXPORT_Init));
        send = reinterpret_cast<PFN_SendCommand>(GetProcAddress(module, EXPORT_SendCommand));
        configs =
            reinterpret_cast<PFN_SetGlobalConfigs>(GetProcAddress(module, EXPORT_SetGlobalConfigs));
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin() {
        if (module != nullptr) FreeLibrary(module);
    }
    HMODULE module = nullptr;
    PFN_Init init = nullptr;
    PFN_SendCommand send = nullptr;
    PFN_SetGlobalConfigs configs = nullptr;
};

// The service's WM_VX_DEVICE_CHANGE, one copy to each plug-in window.
void Forward(HWND service, int16_t kind, int16_t event, const std::string& path) {
    std::vector<HWND> children;
    // The callback must be a plain function pointer and so has no captures; the vector travels in
    // the LPARAM. Returning TRUE keeps the enumeration going.
    EnumChildWindows(
        service,
        [](HWND hwnd, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    for (HWND child : children) {
        // A block for each window, since only the pointer is posted and two receivers would
        // otherwise share one. GPTR zeroes the memory, so copying at most size - 1 characters
        // leaves the path terminated.
        auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
        block->sDeviceKind = kind;
        block->sEvent = event;
        std::strncpy(block->szDevicePath, path.c_str(), sizeof block->szDevicePath - 1);
        // Posting returns before the plug-in has handled the message, so a caller has to wait for
        // the resulting notification and cannot expect it on return.
        PostMessageW(child, WM_VX_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(block));
    }
}

TEST(VxsimHidkb, HelpAndRefusedOptions) {
    const Output help = run(program(Bin("vxsim"), {"--help"}));
    EXPECT_EQ(help.code, 0);
    for (const char* text : {"hidkb", "--host-modes", "--install-polls", "--refused-queries",
                             "--dom", "command: mode"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    EXPECT_EQ(run(program(Bin("vxsim"), {"hidkb", "--host-modes", "0x40"})).code, 2);
    EXPECT_EQ(run(program(Bin("vxsim"), {"hidkb", "--install-polls", "x"})).code, 2);
    EXPECT_EQ(run(program(Bin("vxsim"), {"hidkb", "--cordless", "1"})).code, 2);
    // The commands arrive on standard input. A scan in keyboard mode is not an error: vxsim
    // reports that no decode results, goes on to the next command and still ends with 0.
    const Output keyboard = run(program(Bin("vxsim"), {"hidkb"}), "scan 3 typed\nmode\nquit\n");
    EXPECT_EQ(keyboard.code, 0);
    EXPECT_NE(keyboard.out.find("the host gets no decode"), std::string::npos);
    EXPECT_NE(keyboard.out.find("mode keyboard"), std::string::npos);
}

TEST(VxsimHidkb, SwitchedToIbmHandheldModeItComesBackManagedByQuenby) {
    plat::set_time_scale(0.05);
    Spawn spawn = program(Bin("vxsim"), {"hidkb", "--serial", "VXKB0001", "--model", "KB-9000",
                                         "--firmware", "PAAAKS99-001-R01", "--dom", "05May25"});
    spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
    Child sim(spawn);
    ASSERT_TRUE(sim.started());
    // The device must be on the bus before the enumeration and the plug-ins' Init, which would
    // otherwise find nothing.
    ASSERT_TRUE(sim.read_until("ready", 20s));
    const auto keyboardPaths = VendorPaths();
    ASSERT_EQ(keyboardPaths.size(), 1u);

    Plugin dorrit("Dorrit.so");
    Plugin quenby("Quenby.so");
    ASSERT_NE(dorrit.init, nullptr);
    ASSERT_NE(quenby.init, nullptr);
    const CVXConfigurator config;
    quenby.configs(0, 0, reinterpret_cast<const uint8_t*>(&config));
    // Declared after the plug-ins, so it is destroyed before them and they are unloaded with the
    // window already gone.
    ServiceWindow window;
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    uint64_t count = 0;
    // Both Inits write to the same records and count. Quenby goes first and must report 0 devices
    // while the scanner is in keyboard mode; Dorrit then fills records[0].
    ASSERT_EQ(quenby.init(window.Handle(), records.data(), &count, nullptr, 0, 0), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(dorrit.init(window.Handle(), records.data(), &count, nullptr, 0, 0), 0);
    ASSERT_EQ(count, 1u);
    const PnPDeviceInfo keyboard = records[0];
    EXPECT_EQ(FieldText(keyboard.SerialNumber), "VXKB0001");
    EXPECT_EQ(FieldText(keyboard.ModelNumber), "KB-9000");
    EXPECT_EQ(FieldText(keyboard.Firmware), "PAAAKS99-001-R01");
    EXPECT_EQ(FieldText(keyboard.DoM), "05May25");
    EXPECT_EQ(keyboard.bIdentityValid, 1);
    EXPECT_EQ(keyboard.nScannerType, SCANNER_TYPES_HIDKB);

    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof(CommandRequest));
    request->nOpcode = GET_EX_ASSET_INFO;
    request->byMode = CMD_MODE_SYNC;
    auto response = std::make_unique<CommandResponse>();
    ASSERT_EQ(dorrit.send(keyboard.hDevice, request.get(), response.get()), 0);
    EXPECT_EQ(FieldText(response->AssetInfo().modelnumber), "KB-9000");
    EXPECT_EQ(response->nLength, sizeof(ExAssetInfo));

    // Code 1 with both flags set becomes the report 00 80 01 01 01 awaited below: report id 0,
    // 0x80, the mode's bit 0x01, then the silent and the permanent flag.
    request->nOpcode = DEVICE_SWITCH_HOST_MODE;
    request->nArgIntList[HOST_MODE_ARG_CODE] = 1;
    request->nArgIntList[HOST_MODE_ARG_SILENT] = 1;
    request->nArgIntList[HOST_MODE_ARG_PERMANENT] = 1;
    ASSERT_EQ(dorrit.send(keyboard.hDevice, request.get(), response.get()), 0);
    ASSERT_TRUE(sim.read_until("set feature 00 80 01 01 01", 20s));
    ASSERT_TRUE(sim.read_until("host mode 1: leaving the bus", 20s));
    // The new paths may be read only after this line; before it the device can still be off the
    // bus and the list empty.
    ASSERT_TRUE(sim.read_until("vxsim: host mode 1: now ibm-handheld", 20s));

    // The service's device changes: the keyboard's interface went, the hand-held one came.
    const auto handheldPaths = VendorPaths();
    ASSERT_EQ(handheldPaths.size(), 1u);
    ASSERT_NE(handheldPaths[0], keyboardPaths[0]);
    Forward(window.Handle(), USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, keyboardPaths[0]);
    Forward(window.Handle(), SCANNER_TYPES_IBMHID, SCANNER_ATTACHED, handheldPaths[0]);
    // Two changes to two plug-in windows make four messages, yet just two notices are expected:
    // each plug-in has to ignore the change that is not its own. The detach comes first because
    // the removal was forwarded first.
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    const auto notices = window.Of(WM_DEVICE_NOTIFICATION);
    ASSERT_EQ(notices.size(), 2u);
    const auto* detach = notices[0].Block<PnPDeviceInfo>();
    EXPECT_EQ(detach->nEventType, SCANNER_DETTACHED);
    EXPECT_EQ(static_cast<uint64_t>(notices[0].lParam), keyboard.hDevice);
    const auto* attach = notices[1].Block<PnPDeviceInfo>();
    EXPECT_EQ(attach->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(attach->nScannerType, SCANNER_TYPES_IBMHID);
    EXPECT_EQ(FieldText(attach->SerialNumber), "VXKB0001");
    EXPECT_EQ(FieldText(attach->ModelNumber), "KB-9000");
    // The serial number is the same but the handle is a new one, so a handle kept from before the
    // switch does not reach the scanner through Quenby.
    EXPECT_NE(static_cast<uint64_t>(notices[1].lParam), keyboard.hDevice);

    // Quenby now takes the scanner's decodes; Dorrit knows it no more.
    ASSERT_TRUE(sim.write("scan 3 after the switch\n"));
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 1));
    const auto* decode = window.Of(WM_DECODE)[0].Block<DecodeDataRecord>();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decode->Data), decode->nDataLength),
              "after the switch");
    // The request is reused and only the opcode changes. The handle is the one Dorrit gave out
    // before the detach, so the command that succeeded earlier must now fail.
    request->nOpcode = GET_EX_ASSET_INFO;
    EXPECT_EQ(dorrit.send(keyboard.hDevice, request.get(), response.get()), TL_ERR_CMD_FAILED);
    ASSERT_TRUE(sim.write("quit\n"));
    EXPECT_EQ(sim.wait(), 0);
    plat::set_time_scale(1);
}

}  // namespace
