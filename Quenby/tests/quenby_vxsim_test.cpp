// Quenby.so against vxsim started as a program: the cradle of another process is found
// at start-up with its cordless scanners, decodes typed on vxsim's standard input reach
// the service window, an attribute is read through the cradle's tunnel, and unplug
// ends in a detach. vxsim's own help and refusals are checked too.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "Attribute.h"
#include "basic_usb_device.h"
#include "decode_data.h"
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

// Falls back to the current directory when VX_BIN_DIR is unset, so Bin("vxsim") then gives
// "./vxsim".
std::string Bin(const char* name) {
    const char* bin = std::getenv("VX_BIN_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/" + name;
}

// The removal of the scanner's interface, as the service forwards it to the plug-in's window.
void PostRemoval(ServiceWindow& window, const std::string& devicePath) {
    // GPTR zeroes the block, so a path cut to the field's size less one byte by strncpy below
    // still ends in a zero. Just the block's address travels in lParam, and a posted message is
    // handled later, so the block must outlive this function and is not freed here.
    auto* removal = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
    removal->sDeviceKind = USB_DEVICE_KIND_REMOVAL;
    removal->sEvent = SCANNER_DETTACHED;
    std::strncpy(removal->szDevicePath, devicePath.c_str(), sizeof removal->szDevicePath - 1);
    // The plug-in's window is found as a child of the service window, so Init must have run before
    // this is called.
    HWND child = nullptr;
    EnumChildWindows(
        window.Handle(),
        [](HWND hwnd, LPARAM found) {
            *reinterpret_cast<HWND*>(found) = hwnd;
            // FALSE ends the enumeration, which keeps the first child found.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&child));
    // A failed ASSERT_TRUE leaves this function alone; the calling test goes on to its own wait
    // for the detach.
    ASSERT_TRUE(PostMessageW(child, WM_VX_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(removal)));
}

TEST(Vxsim, HelpListsEveryKindAndCommand) {
    const Output help = run(program(Bin("vxsim"), {"--help"}));
    EXPECT_EQ(help.code, 0);
    for (const char* text : {"ibm-handheld", "ibm-cradle", "--cordless", "--rsm",
                             "scan <code-type>", "unplug", "plug", "quit", "cordless-scan"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    // Three refusals end with exit code 2: an unknown kind, a cordless count of 9, and --cordless
    // given to a hand-held scanner.
    EXPECT_EQ(run(program(Bin("vxsim"), {"no-such-kind"})).code, 2);
    EXPECT_EQ(run(program(Bin("vxsim"), {"ibm-cradle", "--cordless", "9"})).code, 2);
    EXPECT_EQ(run(program(Bin("vxsim"), {"ibm-handheld", "--cordless", "1"})).code, 2);
}

// A hand-held scanner of another process that is silent through start-up is left out of
// Init's list; once it answers, its attach gives it with the identity it answered and no
// cascaded scanners.
TEST(Vxsim, AScannerSilentThroughStartUpIsAttachedWithItsIdentityOnceItAnswers) {
    Spawn spawn = program(Bin("vxsim"), {"ibm-handheld", "--serial", "VX-LATE"});
    spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
    Child sim(spawn);
    ASSERT_TRUE(sim.started());
    // The stop below must come after the simulator's start, not in the middle of it, so that Init
    // meets a scanner that is there but does not answer.
    ASSERT_TRUE(sim.read_until("ready", 20s));
    ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);

    HMODULE module = LoadLibraryW(plat::to_utf16(Bin("Quenby.so")).c_str());
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<PFN_Init>(GetProcAddress(module, EXPORT_Init));
    ServiceWindow window;
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    // A start value other than 0 lets the check below show that Init itself wrote the count.
    uint64_t count = 99;
    const int started = init(window.Handle(), records.data(), &count, nullptr, 0, 0);
    // The simulator is resumed before Init's result is asserted: a failed assertion returns from
    // the test, and would otherwise leave the child stopped.
    ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(count, 0u);

    // No arrival is posted to the plug-in here; the attach has to come from its own further
    // attempts after start-up.
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto* attach = window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>();
    EXPECT_EQ(attach->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(attach->bIsTopologyChange, 0);
    EXPECT_EQ(FieldText(attach->SerialNumber), "VX-LATE");
    EXPECT_EQ(attach->byDevType, DEVTYPE_CRADLE);  // its management data was read
    EXPECT_EQ(attach->bRSMDataUnavailable, 0);
    EXPECT_EQ(attach->bHasCascadedDevices, 0);
    EXPECT_EQ(attach->pCascadedDevices, nullptr);
    EXPECT_EQ(attach->nDeviceCount, 0);

    // The path is fetched before unplug takes the interface away, because the removal message has
    // to carry it.
    const std::string devicePath = VendorHidPath();
    ASSERT_FALSE(devicePath.empty());
    ASSERT_TRUE(sim.write("unplug\n"));
    PostRemoval(window, devicePath);
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    EXPECT_EQ(window.Of(WM_DEVICE_NOTIFICATION)[1].Block<PnPDeviceInfo>()->nEventType,
              SCANNER_DETTACHED);
    ASSERT_TRUE(sim.write("quit\n"));
    EXPECT_EQ(sim.wait(), 0);
}

TEST(Vxsim, CradleOfAnotherProcessThroughThePlugin) {
    Spawn spawn = program(Bin("vxsim"), {"ibm-cradle", "--cordless", "2", "--serial", "VX-CR"});
    spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
    Child sim(spawn);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.read_until("ready", 20s));

    const std::string path = Bin("Quenby.so");
    HMODULE module = LoadLibraryW(plat::to_utf16(path).c_str());
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<PFN_Init>(GetProcAddress(module, EXPORT_Init));
    auto send = reinterpret_cast<PFN_SendCommand>(GetProcAddress(module, EXPORT_SendCommand));
    ServiceWindow window;
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    uint64_t count = 0;
    ASSERT_EQ(init(window.Handle(), records.data(), &count, nullptr, 0, 0), 0);
    ASSERT_EQ(count, 1u);
    // A reference into the vector, used down to the last handle comparison, so records must not be
    // resized in between.
    const PnPDeviceInfo& cradle = records[0];
    EXPECT_EQ(FieldText(cradle.SerialNumber), "VX-CR");
    ASSERT_TRUE(cradle.bHasCascadedDevices);
    EXPECT_EQ(cradle.nDeviceCount, 2);
    EXPECT_EQ(FieldText(cradle.pCascadedDevices[1].SerialNumber), "VX-CR-C1");
    ASSERT_TRUE(sim.read_until("host: packet 00 06 20 00 04 B0", 20s));

    ASSERT_TRUE(sim.write("scan 3 hello world\n"));
    // The payload is the three bytes 'A', 0 and 'B'. The code type is given in hexadecimal here
    // and in decimal above, so both spellings are exercised.
    ASSERT_TRUE(sim.write("scan 0x03 hex:41 00 42\n"));
    ASSERT_TRUE(sim.write("cordless-scan 1 3 from the slot\n"));
    // The three lines go down one pipe in order, which is why the decodes can be checked by index.
    ASSERT_TRUE(window.WaitForCount(WM_DECODE, 3));
    const auto decodes = window.Of(WM_DECODE);
    auto data = [](const PostedMessage& m) {
        const auto* r = m.Block<DecodeDataRecord>();
        // The length comes from the record and not from a terminator; otherwise the second label
        // would end after its 'A'.
        return std::string(reinterpret_cast<const char*>(r->Data), r->nDataLength);
    };
    EXPECT_EQ(data(decodes[0]), "hello world");
    // The explicit length 3 is needed, as a string made from the bare literal would stop at the
    // zero byte and hold just "A".
    EXPECT_EQ(data(decodes[1]), std::string("A\0B", 3));
    EXPECT_EQ(data(decodes[2]), "from the slot");
    EXPECT_EQ(FieldText(decodes[2].Block<DecodeDataRecord>()->Identity.SerialNumber), "VX-CR-C1");

    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof(CommandRequest));
    request->nOpcode = RSM_ATTR_GET;
    // In synchronous mode the answer is in place when send returns, so the argument list and the
    // result entry can be locals of the test.
    request->byMode = CMD_MODE_SYNC;
    // The handle passed to send is the cradle's; this serial number picks the cordless scanner
    // behind it, which makes the read go through the tunnel.
    CopyFixedString(request->SerialNumber, "VX-CR-C0");
    int16_t numbers[] = {533};
    request->pArgList = numbers;
    request->wArgListCount = 1;
    AttributeEntry item{};
    CommandResponse response{};
    // The result is written into the caller's entry, with room for one attribute, matching the
    // single number asked for.
    response.SetListPointer(&item);
    response.SetListCount(1);
    ASSERT_EQ(send(cradle.hDevice, request.get(), &response), 0);
    EXPECT_EQ(BytesFromBstr(item.vValue.bstrVal), "CS-3000");
    // The entry holds a string allocated for the caller, who has to release it after comparing it.
    VariantClear(&item.vValue);

    // The service forwards the removal of the device's interface to the plug-in's window.
    const std::string devicePath = VendorHidPath();
    ASSERT_FALSE(devicePath.empty());
    ASSERT_TRUE(sim.write("unplug\n"));
    // Commands are read in order, so the complaint about this unknown one shows that the unplug
    // before it has been taken. The removal is posted after that, when the device has really gone.
    ASSERT_TRUE(sim.write("no-such-command\n"));
    ASSERT_TRUE(sim.read_until("unknown command no-such-command", 20s));
    PostRemoval(window, devicePath);
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    const auto detach = window.Of(WM_DEVICE_NOTIFICATION)[0];
    EXPECT_EQ(detach.Block<PnPDeviceInfo>()->nEventType, SCANNER_DETTACHED);
    // The detach carries the handle that Init gave out, which lets the service match it to the
    // cradle it knows.
    EXPECT_EQ(static_cast<uint64_t>(detach.lParam), cradle.hDevice);
    ASSERT_TRUE(sim.write("quit\n"));
    EXPECT_EQ(sim.wait(), 0);
}

}  // namespace
