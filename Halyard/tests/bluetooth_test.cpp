// The Bluetooth side through the plug-in's exports: a radio on the device bus, a
// simulated scanner that connects to the plug-in's listener over RFCOMM, its attach with
// the initialisation exchange, decodes held back until it is announced, the detach when
// the connection ends, refused peers, and the radio going off and on.
#include "platform/bluetooth.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "BluetoothAuth.h"
#include "BluetoothFixture.h"
#include "BluetoothListener.h"
#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "PairingBarcode.h"
#include "PlugInInit.h"
#include "ScannerRemoval.h"
#include "devicebus/devicebus.h"
#include "devices/btbus.h"
#include "opcodes.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "plugin_exports.h"
#include "ssisim/LinkedScanner.h"
#include "support/log_gate.h"
#include "transport_results.h"
#include "window_messages.h"

namespace halyardtest {
namespace {

TEST_F(Bluetooth, ScannerConnectsIsInitialisedAnnouncedAndDetachedWhenItGoes) {
    ssisim::SsiScanner& sim = Connect();
    // The initialisation request, byte for byte.
    const auto init = sim.WaitForOpcode(0x90, kBound);
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(Hex(*init), "0C 90 04 00 00 26 00 1E FF 00 00 08 FE 15");
    // Two decodes before the announcement come after it, in order.
    sim.SendDecode(0x03, ssisim::SsiScanner::BarcodeItem("FIRST"));
    sim.SendDecode(0x03, ssisim::SsiScanner::BarcodeItem("SECOND"));
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 2));
    const auto all = window_.All();
    std::size_t attach = all.size(), first = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].msg == WM_DEVICE_NOTIFICATION && attach == all.size()) attach = i;
        if (all[i].msg == WM_DECODE && first == all.size()) first = i;
    }
    EXPECT_LT(attach, first);
    const Posted announced = window_.Of(WM_DEVICE_NOTIFICATION).at(0);
    const PnPDeviceInfo& d = announced.device;
    EXPECT_EQ(d.byInterface, 2);
    EXPECT_STREQ(d.GUID, "001122AABBCC");
    EXPECT_STREQ(d.BTAddress, "001122AABBCC");
    EXPECT_EQ(d.nScannerType, 11);
    EXPECT_EQ(d.nEventType, SCANNER_ATTACHED);
    // A scanner with management data is the root of its cascade.
    EXPECT_EQ(d.byDevType, DEVTYPE_RS232);
    // Its management identity, read at attach.
    EXPECT_STREQ(d.SerialNumber, "S1234567890");
    EXPECT_STREQ(d.ModelNumber, "SSI-BT-9");
    EXPECT_EQ(d.bRSMDataUnavailable, 0);
    EXPECT_EQ(static_cast<uint64_t>(announced.lParam), d.hDevice);
    // The attach thread ends with its two lines.
    EXPECT_TRUE(log_.WaitFor("-- Closing m_hMsgPostThrdHdl", 1));
    const auto decodes = window_.Of(WM_DECODE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decodes[0].decode->Data),
                          decodes[0].decode->nDataLength),
              "FIRST");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decodes[1].decode->Data),
                          decodes[1].decode->nDataLength),
              "SECOND");
    // A command reaches it by its handle.
    CommandRequest request;
    std::memset(&request, 0, sizeof request);
    request.nOpcode = DEVICE_AIM_ON;
    request.byMode = CMD_MODE_SYNC;
    EXPECT_EQ(SendCommand(d.hDevice, &request, nullptr), 0);

    // The scanner goes: detached once, its pairing removed, the object gone.
    sim.Disconnect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    const Posted detached = window_.Of(WM_DEVICE_NOTIFICATION).at(1);
    EXPECT_EQ(detached.device.nEventType, SCANNER_DETTACHED);
    EXPECT_EQ(detached.device.nScannerType, 11);
    EXPECT_EQ(static_cast<uint64_t>(detached.lParam), d.hDevice);
    // It names the scanner alone: no change of a tree, no cascade.
    EXPECT_EQ(detached.device.bIsTopologyChange, 0);
    EXPECT_EQ(detached.device.bHasCascadedDevices, 0);
    EXPECT_EQ(detached.device.nDeviceCount, 0);
    EXPECT_EQ(detached.cascadeBytes, 0u);
    EXPECT_EQ(gScannerList.Find(d.hDevice), nullptr);
    FinishRemovals();  // the pairing goes on the removal thread
    EXPECT_FALSE(plat::btbus::is_paired(kPeer));
    EXPECT_EQ(SendCommand(d.hDevice, &request, nullptr), TL_FAILURE);
    // A late report of the same connection changes nothing.
    EXPECT_FALSE(HandleBTDeviceRemove(d.hDevice, true));
}

// A device-handle notification of the radio: an HCI event (address, connected) or another
// Bluetooth event, of the given size.
struct HandleEvent {
    alignas(DEV_BROADCAST_HANDLE)
        uint8_t bytes[offsetof(DEV_BROADCAST_HANDLE, dbch_data) + sizeof(BTH_HCI_EVENT_INFO)]{};
    HandleEvent(const GUID& guid, uint64_t address, UCHAR connected, DWORD size = sizeof bytes) {
        DEV_BROADCAST_HANDLE head{};
        head.dbch_size = size;
        head.dbch_devicetype = DBT_DEVTYP_HANDLE;
        head.dbch_eventguid = guid;
        std::memcpy(bytes, &head, offsetof(DEV_BROADCAST_HANDLE, dbch_data));
        BTH_HCI_EVENT_INFO info{};
        info.bthAddress = address;
        info.connected = connected;
        std::memcpy(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_data), &info, sizeof info);
    }
    LRESULT SendTo(HWND window) {
        return SendMessageW(window, WM_DEVICECHANGE, DBT_CUSTOMEVENT,
                            reinterpret_cast<LPARAM>(bytes));
    }
};

// The radio's report that a connection ended detaches the scanner of that address and
// keeps its pairing; a connection being made, another address, a record too short and the
// other Bluetooth events change nothing; a later report of the same end finds nothing.
TEST_F(Bluetooth, AConnectionEndedByTheRadioDetachesItsScannerAndKeepsThePairing) {
    Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const uint64_t device = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
    ASSERT_NE(gScannerList.Find(device), nullptr);

    EXPECT_EQ(HandleEvent(GUID_BLUETOOTH_HCI_EVENT, kPeer, 1).SendTo(ghPnPHandlerWnd), 0);
    EXPECT_TRUE(log_.Contains("PBTH_HCI_EVENT_INFO - Connection is beign initiated..."));
    HandleEvent(GUID_BLUETOOTH_L2CAP_EVENT, kPeer, 0).SendTo(ghPnPHandlerWnd);
    EXPECT_TRUE(log_.Contains("GUID_BLUETOOTH_L2CAP_EVENT"));
    HandleEvent(GUID_BLUETOOTH_HCI_EVENT, kPeer, 0, offsetof(DEV_BROADCAST_HANDLE, dbch_data))
        .SendTo(ghPnPHandlerWnd);
    HandleEvent(GUID_BLUETOOTH_HCI_EVENT, kPeer + 1, 0).SendTo(ghPnPHandlerWnd);
    EXPECT_EQ(log_.Count("Matching Device for removal NOT found in the list"), 1u);
    EXPECT_NE(gScannerList.Find(device), nullptr);
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).size(), 1u);

    EXPECT_EQ(HandleEvent(GUID_BLUETOOTH_HCI_EVENT, kPeer, 0).SendTo(ghPnPHandlerWnd), 0);
    EXPECT_EQ(gScannerList.Find(device), nullptr);
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    const Posted detached = window_.Of(WM_DEVICE_NOTIFICATION).at(1);
    EXPECT_EQ(detached.device.nEventType, SCANNER_DETTACHED);
    EXPECT_EQ(static_cast<uint64_t>(detached.lParam), device);
    EXPECT_TRUE(log_.Contains("Matching Device for removal found in the list"));
    EXPECT_TRUE(plat::btbus::is_paired(kPeer));
    EXPECT_FALSE(HandleBTDeviceRemove(device, true));
    EXPECT_TRUE(plat::btbus::is_paired(kPeer));
}

// The radio reports the end of a connection whose link still carries bytes while a
// command waits for the scanner's management reply: the command ends with a failure as
// the scanner is detached, not at the reply's own time-out.
TEST_F(Bluetooth, ACommandWaitingForAReplyEndsWhenTheRadioReportsTheConnectionsEnd) {
    ssisim::SsiScanner& sim = Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    ASSERT_TRUE(log_.WaitFor("-- Closing m_hMsgPostThrdHdl", 1));
    const uint64_t handle = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
    sim.WithEngine([](sim::ibm::ManagementEngine& e) { e.silent = true; });
    const std::size_t before = sim.Received().size();
    auto pending = std::async(std::launch::async, [handle] {
        OneAttributeGet get(533);
        return SendCommand_Device(handle, &get.request, &get.reply);
    });
    ASSERT_TRUE(sim.WaitForOpcode(0x80, kBound, before).has_value());
    EXPECT_EQ(HandleEvent(GUID_BLUETOOTH_HCI_EVENT, kPeer, 0).SendTo(ghPnPHandlerWnd), 0);
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    // Generous: the reply's own time-out and the resend would take twice as long.
    ASSERT_EQ(pending.wait_for(3 * kBound), std::future_status::ready);
    EXPECT_NE(pending.get(), 0);
    EXPECT_FALSE(log_.Contains("Get DIO RESPONSE TIMED OUT")) << "it waited for the time-out";
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).at(1).device.nEventType, SCANNER_DETTACHED);
}

// Every scanner that leaves is released in turn, not the first alone: the pairing of each
// goes on the removal thread.
TEST_F(Bluetooth, EveryScannerThatLeavesIsReleasedAndUnpaired) {
    for (uint64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint64_t address = kPeer + k;
        ssisim::SsiScanner& sim = Connect(address);
        ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2 * k + 1));
        sim.Disconnect();
        ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2 * k + 2));
    }
    EXPECT_TRUE(gScannerList.Snapshot().empty());
    FinishRemovals();  // what was queued is released first
    for (uint64_t k = 0; k < 3; ++k) EXPECT_FALSE(plat::btbus::is_paired(kPeer + k)) << k;
}

// A scanner that goes while an action sequence holds the command lock ends the sequence at
// its next pause: the window takes the scanner out of the list and signals its removal
// without waiting for the command.
TEST_F(Bluetooth, RemovalEndsAnActionSequenceAtItsNextPause) {
    ssisim::SsiScanner& sim = Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const uint64_t handle = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
    uint16_t actions[3] = {1, 2, 3};
    CommandRequest request;
    std::memset(&request, 0, sizeof request);
    request.nOpcode = SET_ACTION_SEQUENCE;
    request.byMode = CMD_MODE_SYNC;
    CopyFixedString(request.SerialNumber, "S1234567890");
    request.nArgInt = 20000;  // ms after each action: a minute in all
    request.wArgListCount = 3;
    request.pArgList = actions;
    constexpr char kSending[] = "SetActionSequence: Device is available sending command.";
    auto sequence =
        std::async(std::launch::async, [&] { return SendCommand(handle, &request, nullptr); });
    ASSERT_TRUE(log_.WaitFor(kSending, 1));
    sim.Disconnect();
    EXPECT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    ASSERT_EQ(sequence.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(sequence.get(), TL_ERR_CMD_FAILED);
    EXPECT_TRUE(log_.Contains("SetActionSequence: Device removed. Quiting SetActionSequence."));
    EXPECT_EQ(log_.Count(kSending), 1u);
}

// The hidden window's end closes every listed scanner whose connection is open: its reader
// stops, so nothing it sends reaches the service any more.
TEST_F(Bluetooth, WindowEndClosesTheOpenScanners) {
    ssisim::SsiScanner& sim = Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const uint64_t handle = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
    CSSIScanner* scanner = gScannerList.Find(handle);
    ASSERT_NE(scanner, nullptr);
    ASSERT_TRUE(scanner->IsReaderRunning());
    ASSERT_TRUE(scanner->IsDeviceOpen());
    // Handled on the window's thread, which is this one.
    EXPECT_EQ(SendMessageW(ghPnPHandlerWnd, WM_DESTROY, 0, 0), 0);
    EXPECT_FALSE(scanner->IsReaderRunning());
    EXPECT_FALSE(scanner->IsDeviceOpen());
    // Still listed: the unload frees it.
    EXPECT_EQ(gScannerList.Find(handle), scanner);
    (void)sim;
}

// Decodes that come while the scanner is being attached wait for its announcement and
// follow it in order, with the identity read at attach. The scanner sends them before it
// answers the attach's first management request, so they always come before the
// announcement.
TEST_F(Bluetooth, DecodesDuringTheAttachFollowTheAnnouncementInOrder) {
    ssisim::BtScannerOptions options;
    options.address = kPeer;
    auto sent = std::make_shared<std::atomic<bool>>(false);
    options.configure = [sent](ssisim::SsiScanner& sim) {
        ssisim::SsiScanner* s = &sim;
        sim.SetManagementHandler([s, sent](const Bytes& request) {
            if (!sent->exchange(true)) {
                s->SendDecode(0x03, ssisim::SsiScanner::BarcodeItem("FIRST"));
                s->SendDecode(0x03, ssisim::SsiScanner::BarcodeItem("SECOND"));
            }
            return s->Engine().Handle(request);
        });
    };
    ssisim::BtScanner scanner(options);
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 2));
    ASSERT_TRUE(sent->load());
    EXPECT_TRUE(log_.Contains("There are pending decode data events in the queue"));
    const auto all = window_.All();
    std::vector<std::size_t> attach, decode;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].msg == WM_DEVICE_NOTIFICATION) attach.push_back(i);
        if (all[i].msg == WM_DECODE) decode.push_back(i);
    }
    ASSERT_EQ(attach.size(), 1u);
    ASSERT_EQ(decode.size(), 2u);
    EXPECT_LT(attach[0], decode[0]);
    const uint64_t handle = all[attach[0]].device.hDevice;
    const char* texts[] = {"FIRST", "SECOND"};
    for (std::size_t k = 0; k < 2; ++k) {
        const Posted& p = all[decode[k]];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.decode->Data), p.decode->nDataLength),
                  texts[k]);
        EXPECT_STREQ(p.decode->Identity.SerialNumber, "S1234567890");
        EXPECT_STREQ(p.decode->Identity.ModelNumber, "SSI-BT-9");
        EXPECT_EQ(static_cast<uint64_t>(p.lParam), handle);
    }
    scanner.Unplug();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
}

// A connection that ends right after the scanner opened, before the listener lists it:
// its end report finds nothing to remove, so the listener must not list it either.
TEST_F(Bluetooth, ConnectionEndedBeforeTheScannerIsListedLeavesNoScanner) {
    const GatedLogger gate("Open:Device added into the list", true);
    ssisim::SsiScanner& sim = Connect();
    // The listener has opened the scanner and stands before listing it.
    ASSERT_TRUE(gate->WaitHeld());
    sim.Disconnect();
    EXPECT_TRUE(window_.ServeUntil(
        [&] { return gate->Logged("Matching Device for removal NOT found in the list"); }));
    const char* waiting = "Waiting to accept incomming connection requests";
    const std::size_t accepts = gate->Count(waiting);
    gate->Open();
    // Back in accept: whatever it did with the scanner is done.
    EXPECT_TRUE(gate->WaitCount(waiting, accepts + 1));
    EXPECT_TRUE(gScannerList.Snapshot().empty());
    EXPECT_TRUE(window_.Of(WM_DEVICE_NOTIFICATION).empty());
}

// The detach runs on the service's main thread: it never waits for a command, however
// long that command holds the plug-in's command lock. The scanner is freed once the
// command has let go.
TEST_F(Bluetooth, DetachDoesNotWaitForACommandInProgress) {
    ssisim::SsiScanner& sim = Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const uint64_t handle = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;
    std::promise<void> held, release;
    bool waitedOut = false;
    std::thread command([&] {
        std::lock_guard lock(m_crsCommandLock);
        held.set_value();
        waitedOut =
            release.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::timeout;
    });
    held.get_future().wait();
    sim.Disconnect();
    const bool detached = window_.WaitFor(WM_DEVICE_NOTIFICATION, 2);
    release.set_value();
    command.join();
    EXPECT_TRUE(detached);
    EXPECT_FALSE(waitedOut) << "the detach waited for the command lock";
    EXPECT_EQ(gScannerList.Find(handle), nullptr);
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).at(1).device.nEventType, SCANNER_DETTACHED);
}

TEST_F(Bluetooth, UnpairedOrFilteredPeerIsClosedWithoutAnAttach) {
    // A device that never paired does not get a connection at all.
    EXPECT_LT(plat::btbus::connect_channel(0x665544332211ULL, kRadio, *ListenerChannel(), 10000),
              0);
    // A paired device that the address filter refuses is closed without an attach.
    ASSERT_NO_FATAL_FAILURE(WriteAddressList(std::u16string(u"00:A0:F8\0\0", 10)));
    // The list is read when the plug-in is initialised.
    ShutdownPlugIn();
    ASSERT_TRUE(InitAgain());
    ssisim::SsiScanner& sim = Connect();
    ASSERT_TRUE(sim.WaitForHostClose(kBound));
    EXPECT_TRUE(log_.Contains("Connection from 001122AABBCC refused"));
    EXPECT_TRUE(gScannerList.Snapshot().empty());
    EXPECT_TRUE(window_.Of(WM_DEVICE_NOTIFICATION).empty());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT");
    plat::btbus::remove_pairing(kPeer);
}

// The address list is read by Init alone: one written afterwards leaves the connections
// of the running plug-in alone.
TEST_F(Bluetooth, AddressListWrittenAfterInitIsNotRead) {
    // Not the peer's maker.
    ASSERT_NO_FATAL_FAILURE(WriteAddressList(std::u16string(u"00:A0:F8\0\0", 10)));
    Connect();
    EXPECT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.nEventType, SCANNER_ATTACHED);
    EXPECT_FALSE(log_.Contains("Connection from 001122AABBCC refused"));
    EXPECT_FALSE(log_.Contains("Registry key present : BluetoothAddrList"));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT");
}

TEST_F(Bluetooth, RadioOffAndOnAreReportedAndTheListenerFollows) {
    radio_.reset();
    ASSERT_TRUE(window_.WaitFor(WM_VX_BT_PAIRING, 1));
    EXPECT_EQ(window_.Of(WM_VX_BT_PAIRING).at(0).pairingType, BLUETOOTH_ADAPTER_OFF);
    EXPECT_TRUE(log_.WaitFor(
        "HandleDeviceInterfaceChange:: BLUETOOTH_ADAPTER_OFF event created and sent to Vellicor.",
        1));
    EXPECT_TRUE(log_.Contains("Bluetooth adapter dettached"));
    radio_.emplace(RadioEntry());
    ASSERT_TRUE(window_.WaitFor(WM_VX_BT_PAIRING, 2));
    EXPECT_EQ(window_.Of(WM_VX_BT_PAIRING).at(1).pairingType, BLUETOOTH_ADAPTER_ON);
    EXPECT_TRUE(log_.WaitFor(
        "HandleDeviceInterfaceChange:: BLUETOOTH_ADAPTER_ON event created and sent to Vellicor.",
        1));
    ASSERT_TRUE(WaitForListener());
    Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
}

std::string Text(BSTR b) {
    std::string out;
    for (UINT i = 0; b != nullptr && i < SysStringLen(b); ++i) out += static_cast<char>(b[i]);
    return out;
}

TEST_F(Bluetooth, PairedScannerListWithItsComPortAndReconnection) {
    CommandRequest request;
    std::memset(&request, 0, sizeof request);
    request.nOpcode = GET_PAIRED_BT_SCANNER_LIST;
    // Nothing paired: 156, a count of 0 and no list.
    CommandResponse empty{};
    EXPECT_EQ(SendCommand(0, &request, &empty), 156);
    ASSERT_NE(empty.DeviceCountCell(), nullptr);
    EXPECT_EQ(*empty.DeviceCountCell(), 0);
    EXPECT_EQ(empty.DeviceList(), nullptr);
    delete empty.DeviceCountCell();

    // A scanner pairs through the plug-in's answer (legacy PIN) and connects.
    ssisim::BtScannerOptions options;
    ssisim::BtScanner scanner(options);
    ASSERT_TRUE(scanner.WaitConnected(10000));
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    const uint64_t first = window_.Of(WM_DEVICE_NOTIFICATION).at(0).device.hDevice;

    CommandResponse response{};
    ASSERT_EQ(SendCommand(0, &request, &response), 0);
    ASSERT_NE(response.DeviceCountCell(), nullptr);
    ASSERT_EQ(*response.DeviceCountCell(), 1);
    PairedBTDeviceInfo& e = response.DeviceList()[0];
    EXPECT_EQ(Text(e.friendly_name), "SSI Scanner");
    EXPECT_EQ(Text(e.com_port).rfind("COM", 0), 0u);
    EXPECT_EQ(Text(e.bluetoothAddress), "001122AABBCC");
    EXPECT_EQ(Text(e.type), "SSI_BT");
    EXPECT_EQ(e.modelnumber, nullptr);
    for (BSTR b : {e.friendly_name, e.com_port, e.bluetoothAddress, e.type}) SysFreeString(b);
    delete[] response.DeviceList();
    delete response.DeviceCountCell();

    // Unplugged: detached; plugged again: attached anew under a handle of its own.
    scanner.Unplug();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).at(1).device.nEventType, SCANNER_DETTACHED);
    scanner.Plug();
    ASSERT_TRUE(scanner.WaitConnected(10000));
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 3));
    const PnPDeviceInfo again = window_.Of(WM_DEVICE_NOTIFICATION).at(2).device;
    EXPECT_EQ(again.nEventType, SCANNER_ATTACHED);
    EXPECT_STREQ(again.GUID, "001122AABBCC");
    EXPECT_NE(again.hDevice, first);
}

TEST_F(Bluetooth, RadioOffUnderAConnectedScannerDetachesItOnce) {
    ssisim::SsiScanner& sim = Connect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    // The radio goes, and with it the link.
    radio_.reset();
    sim.Disconnect();
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 2));
    ASSERT_TRUE(window_.WaitFor(WM_VX_BT_PAIRING, 1));
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).at(1).device.nEventType, SCANNER_DETTACHED);
    EXPECT_TRUE(gScannerList.Snapshot().empty());
    EXPECT_EQ(window_.Of(WM_DEVICE_NOTIFICATION).size(), 2u);
    EXPECT_EQ(window_.Of(WM_VX_BT_PAIRING).at(0).pairingType, BLUETOOTH_ADAPTER_OFF);
}

TEST_F(Bluetooth, MalformedPortNamesAreNotListed) {
    CommandRequest request;
    std::memset(&request, 0, sizeof request);
    request.nOpcode = GET_PAIRED_BT_SCANNER_LIST;
    for (const char* port : {"COM7X", "LPT1", "COM123456789012345678"}) {
        SCOPED_TRACE(port);
        ASSERT_TRUE(plat::btbus::record_pairing({kPeer, "SSI Scanner", 0x0580}, std::string(port)));
        CommandResponse response{};
        EXPECT_EQ(SendCommand(0, &request, &response), 156);
        delete response.DeviceCountCell();
        plat::btbus::remove_pairing(kPeer);
    }
}

// The scanner's port is the present port whose friendly name ends in "(<port>)", the
// whole name included.
TEST_F(Bluetooth, APortIsFoundByTheEndOfItsFriendlyName) {
    CommandRequest request;
    std::memset(&request, 0, sizeof request);
    request.nOpcode = GET_PAIRED_BT_SCANNER_LIST;
    struct Case {
        const char* friendly;
        int status;
    };
    const Case cases[] = {
        {"Standard Serial over Bluetooth link (COM9)", 0},
        {"(COM9)", 0},
        {"COM9)", 156},
        {"Standard Serial over Bluetooth link (COM19)", 156},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.friendly);
        ASSERT_TRUE(plat::btbus::record_pairing({kPeer, "SSI Scanner", 0x0580}, "COM9"));
        sim::devicebus::DeviceEntry entry =
            sim::devicebus::bt_serial_port(kPeer, "COM9", "SSI Scanner Serial");
        entry.friendly_name = c.friendly;
        std::optional<sim::devicebus::Device> port(std::in_place, entry);
        CommandResponse response{};
        EXPECT_EQ(SendCommand(0, &request, &response), c.status);
        if (response.DeviceCountCell() != nullptr && *response.DeviceCountCell() == 1) {
            PairedBTDeviceInfo& e = response.DeviceList()[0];
            EXPECT_EQ(Text(e.com_port), "COM9");
            for (BSTR b : {e.friendly_name, e.com_port, e.bluetoothAddress, e.type})
                SysFreeString(b);
        }
        delete[] response.DeviceList();
        delete response.DeviceCountCell();
        port.reset();
        plat::btbus::remove_pairing(kPeer);
    }
}

TEST(HalyardInit, DisabledByAnyNonZeroValueOfFourBytes) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<uint8_t> data;
        int result;
    };
    // Whatever the type, up to four bytes read as a number.
    const Case cases[] = {
        {"dword 1", REG_DWORD, {1, 0, 0, 0}, TL_FAILURE},
        {"dword all ones", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, TL_FAILURE},
        {"dword 0", REG_DWORD, {0, 0, 0, 0}, TL_SUCCESS},
        // Any of the four bytes counts, not the low one alone.
        {"dword 0x100", REG_DWORD, {0, 1, 0, 0}, TL_FAILURE},
        {"dword 0x80000000", REG_DWORD, {0, 0, 0, 0x80}, TL_FAILURE},
        {"text 0", REG_SZ, {'0', 0, 0, 0}, TL_FAILURE},
        {"empty text", REG_SZ, {0, 0}, TL_SUCCESS},
        {"binary", REG_BINARY, {1, 0, 0, 0}, TL_FAILURE},
        {"one byte", REG_BINARY, {2}, TL_FAILURE},
        {"long dword", REG_BINARY, {1, 0, 0, 0, 0}, TL_SUCCESS},
    };
    ServiceWindowRecorder window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Disabled", 0, c.type, c.data.data(),
                                 static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        uint64_t count = 7;
        EXPECT_EQ(Init(window.hwnd(), nullptr, &count, nullptr, 0, 0), c.result);
        EXPECT_EQ(count, c.result == TL_SUCCESS ? 0u : 7u);
        ShutdownPlugIn();
    }
    // No window: refused after the filter was read.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT");
    uint64_t count = 7;
    EXPECT_EQ(Init(nullptr, nullptr, &count, nullptr, 0, 0), TL_ERR_BAD_ARG);
    EXPECT_EQ(count, 0u);
    window.Release();
}

// A list that gives no entry turns the address filter off: every pairing request of a
// scanner's class is answered.
TEST(HalyardInit, AnAddressListWithoutEntriesTurnsTheFilterOff) {
    struct Case {
        const char* name;
        std::u16string list;
        bool filtered;
    };
    const Case cases[] = {
        {"no usable entry", std::u16string(u"AB-CD-EF\0AB:CD\0\0", 16), false},
        {"empty first string", std::u16string(u"\0AB:CD:EF\0\0", 12), false},
        {"one entry", std::u16string(u"AB:CD:EF\0\0", 10), true},
    };
    const char* empty =
        "Bluetooth address look up table created from registry is empty. Disable filtering. "
        "gbIsBtAddrsFilterEnabled = false";
    ServiceWindowRecorder window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ASSERT_NO_FATAL_FAILURE(WriteAddressList(c.list));
        ASSERT_EQ(Init(window.hwnd(), nullptr, nullptr, nullptr, 0, 0), TL_SUCCESS);
        EXPECT_EQ(log.LevelOf("gbIsBtAddrsFilterEnabled = true"), spdlog::level::info);
        EXPECT_EQ(log.Count(empty), c.filtered ? 0u : 1u);
        if (!c.filtered) {
            EXPECT_EQ(log.LevelOf(empty), spdlog::level::info);
        }
        EXPECT_EQ(PairingFilter().enabled, c.filtered);
        // A scanner of another maker asks to pair.
        BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS request;
        std::memset(&request, 0, sizeof request);
        request.deviceInfo.Address.ullLong = 0x112233445566ULL;
        request.deviceInfo.ulClassofDevice = 0x0580;
        request.authenticationMethod = BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON;
        EXPECT_EQ(BuildAuthenticationResponse(request, PairingFilter(), "7905").has_value(),
                  !c.filtered);
        ShutdownPlugIn();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT");
    }
    window.Release();
}

// A stop that comes while the listener is still starting (a radio removed right after it
// arrived, an unload right after Init) ends it; the next start works.
TEST(HalyardListener, StopDuringItsStartEndsIt) {
    std::optional<sim::devicebus::Device> radio;
    radio.emplace(RadioEntry());
    ServiceWindowRecorder window;
    LogCapture log;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        uint64_t count = 0;
        ASSERT_EQ(Init(window.hwnd(), nullptr, &count, nullptr, 0, 0), 0);
        auto stopped = std::async(std::launch::async, [] { StopBluetoothListener(); });
        if (stopped.wait_for(kBound) != std::future_status::ready) {
            // Left to hang rather than joined: the failure is reported.
            new std::future<void>(std::move(stopped));
            FAIL() << "the stop of the listener did not return";
        }
        ShutdownPlugIn();
    }
    // After all that, a listener that starts normally takes connections.
    const char* waiting = "Waiting to accept incomming connection requests";
    const std::size_t before = log.Count(waiting);
    ASSERT_EQ(Init(window.hwnd(), nullptr, nullptr, nullptr, 0, 0), 0);
    EXPECT_TRUE(log.WaitFor(waiting, before + 1));
    ShutdownPlugIn();
    window.Release();
}

// A scanner that refuses every management request is announced without management data:
// a direct scanner, known by its address alone; its barcodes carry no serial number.
TEST_F(Bluetooth, ScannerWithoutManagementDataIsAnnouncedAsADirectScanner) {
    ssisim::BtScannerOptions options;
    options.address = kPeer;
    options.configure = [](ssisim::SsiScanner& sim) {
        sim.SetManagementHandler([](const Bytes& request) {
            return Bytes{0x00, 0x04, request.size() > 2 ? request[2] : uint8_t{0}, 0x01};
        });
    };
    ssisim::BtScanner scanner(options);
    ASSERT_TRUE(window_.WaitFor(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_TRUE(log_.Contains("Populating RSM data failed. Marking as non RSM device."));
    const Posted announced = window_.Of(WM_DEVICE_NOTIFICATION).at(0);
    const PnPDeviceInfo& d = announced.device;
    EXPECT_EQ(d.byDevType, DEVTYPE_DIRECT);
    EXPECT_EQ(d.bRSMDataUnavailable, 1);
    EXPECT_STREQ(d.SerialNumber, "");
    EXPECT_STREQ(d.ModelNumber, "");
    EXPECT_STREQ(d.GUID, "001122AABBCC");
    std::string error;
    ASSERT_TRUE(scanner.Scan(0x03, {'N', 'O', 'D', 'A', 'T', 'A'}, &error)) << error;
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, 1));
    const DecodeDataRecord& rec = *window_.Of(WM_DECODE).at(0).decode;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.Data), rec.nDataLength), "NODATA");
    EXPECT_STREQ(rec.Identity.SerialNumber, "");
    EXPECT_EQ(rec.Identity.byDevType, DEVTYPE_DIRECT);
    scanner.Unplug();
}

TEST(BluetoothAddress, TextIsSixBytesMostSignificantFirst) {
    EXPECT_EQ(FormatBluetoothAddress(0x001122AABBCCULL), "001122AABBCC");
    EXPECT_EQ(FormatBluetoothAddress(0x0000000000FFULL), "0000000000FF");
}

TEST_F(Bluetooth, RadioInformationOfTheFirstRadio) {
    BLUETOOTH_RADIO_INFO info{};
    ASSERT_EQ(GetBluetoothRadioInfo(&info), 1);
    EXPECT_EQ(info.dwSize, sizeof(BLUETOOTH_RADIO_INFO));
    EXPECT_EQ(info.address.ullLong, kRadio);
    EXPECT_TRUE(log_.Contains("GetBluetoothRadioInfo::Getting radio info successful"));
    EXPECT_EQ(PairingBarcodeContent(info.address, 1, 1), "B00A0F8112233");
    // Without a radio the record stays as it was.
    ShutdownPlugIn();
    radio_.reset();
    BLUETOOTH_RADIO_INFO untouched{};
    untouched.dwSize = 7;
    EXPECT_EQ(GetBluetoothRadioInfo(&untouched), 0);
    EXPECT_EQ(untouched.dwSize, 7u);
    EXPECT_TRUE(log_.Contains("GetBluetoothRadioInfo::BluetoothFindFirstRadio returns NULL."));
    radio_.emplace(RadioEntry());
    ASSERT_TRUE(InitAgain());
}

}  // namespace
}  // namespace halyardtest
