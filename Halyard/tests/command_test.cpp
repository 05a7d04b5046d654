// The command path of the plug-in through its exports, against the simulated scanner
// over a socket pair: the simple SSI commands' packets, the frame's results and its
// lock balance, the management attribute commands (the asynchronous SET with its own
// copy of the values), the fixed attributes, the weight reading, the exchange export
// and the topology-event switch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Attribute.h"
#include "CloseExport.h"
#include "HalyardGlobals.h"
#include "HalyardTestSupport.h"
#include "ManagementOps.h"
#include "SSIPacket.h"
#include "ScannerRemoval.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "plugin_exports.h"
#include "status_codes.h"
#include "transport_results.h"
#include "window_messages.h"

namespace halyardtest {
namespace {

constexpr char kSerial[] = "S1234567890";

// True when another thread can take the command lock at once: no path kept it.
bool CommandLockIsFree() {
    return std::async(std::launch::async,
                      [] {
                          const bool taken = m_crsCommandLock.try_lock();
                          if (taken) m_crsCommandLock.unlock();
                          return taken;
                      })
        .get();
}

std::unique_ptr<CommandRequest> Request(int32_t opcode, uint8_t mode = CMD_MODE_SYNC,
                                        const char* target = kSerial) {
    auto r = std::make_unique<CommandRequest>();
    std::memset(r.get(), 0, sizeof *r);
    r->nOpcode = opcode;
    r->nScannerID = -1;
    r->byMode = mode;
    CopyFixedString(r->SerialNumber, target);
    r->nArgInt = -1;
    for (int32_t& v : r->nArgIntList) v = -1;
    return r;
}

class Commands : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        sim = &StartSim();
        CSSIScanner& s = Scanner();
        s.m_hPlugInWnd = window_.plugInWindow();
        ASSERT_EQ(s.Open(), 0);
        CopyFixedString(s.m_DevInfo.SerialNumber, kSerial);
        CopyFixedString(s.m_DevInfo.ModelNumber, "SSI-BT-9");
        CopyFixedString(s.m_DevInfo.GUID, "001122334455");
        s.m_DevInfo.byDevType = DEVTYPE_DIRECT;
        s.SetDeviceReady();
        gScannerList.Add(&s);
        handle = s.DeviceHandleValue();
        StartCommandHandler();
    }
    void TearDown() override {
        StopCommandHandler();
        ScannerTest::TearDown();
    }
    // Host packets with this SSI opcode since the first skip.
    std::size_t CountOpcode(uint8_t opcode, std::size_t skip = 0) {
        const auto all = sim->Received();
        std::size_t n = 0;
        for (std::size_t i = skip; i < all.size(); ++i)
            if (all[i].size() > 1 && all[i][1] == opcode) ++n;
        return n;
    }
    ssisim::SsiScanner* sim = nullptr;
    uint64_t handle = 0;
};

TEST_F(Commands, SimpleSSICommandsPutTheirPacketOnTheWire) {
    struct Case {
        int32_t opcode;
        int32_t arg;
        const char* packet;
    };
    const Case cases[] = {
        {DEVICE_ABORT_MACROPDF, -1, "04 11 04 00 FF E7"},
        {DEVICE_AIM_OFF, -1, "04 C4 04 00 FF 34"},
        {DEVICE_AIM_ON, -1, "04 C5 04 00 FF 33"},
        {DEVICE_FLUSH_MACROPDF, -1, "04 10 04 00 FF E8"},
        {DEVICE_PULL_TRIGGER, -1, "04 E4 04 00 FF 14"},
        {DEVICE_RELEASE_TRIGGER, -1, "04 E5 04 00 FF 13"},
        {DEVICE_SCAN_DISABLE, -1, "04 EA 04 08 FF 06"},
        {DEVICE_SCAN_ENABLE, -1, "04 E9 04 08 FF 07"},
        {DEVICE_LED_OFF, 42, "05 E8 04 80 01 FE 8E"},
        {DEVICE_LED_OFF, 46, "05 E8 04 80 02 FE 8D"},
        {DEVICE_LED_OFF, 48, "05 E8 04 80 04 FE 8B"},
        {DEVICE_LED_ON, 43, "05 E7 04 80 01 FE 8F"},
        {DEVICE_LED_ON, 45, "05 E7 04 80 02 FE 8E"},
        {DEVICE_LED_ON, 47, "05 E7 04 80 04 FE 8C"},
        {DEVICE_BEEP_CONTROL, 0, "05 E6 04 80 00 FE 91"},
        {DEVICE_BEEP_CONTROL, 258, "05 E6 04 80 02 FE 8F"},
        {DEVICE_CAPTURE_IMAGE, -1, "05 F7 04 00 01 FE FF"},
        {DEVICE_CAPTURE_BARCODE, -1, "05 F7 04 00 00 FF 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.opcode << " " << c.arg);
        const std::size_t before = sim->Received().size();
        auto request = Request(c.opcode);
        request->nArgInt = c.arg;
        CommandResponse response{};
        EXPECT_EQ(SendCommand(handle, request.get(), &response), 0);
        ASSERT_TRUE(sim->WaitForPackets(before + 1, kBound));
        EXPECT_EQ(Hex(sim->Received()[before]), c.packet);
        EXPECT_EQ(response.nLength, 0u);
        EXPECT_TRUE(CommandLockIsFree());
    }
    // The trigger goes to the scanner itself also when the serial number differs in case.
    const std::size_t before = sim->Received().size();
    auto trigger = Request(DEVICE_PULL_TRIGGER, CMD_MODE_SYNC, "s1234567890");
    EXPECT_EQ(SendCommand(handle, trigger.get(), nullptr), 0);
    EXPECT_EQ(Hex(*sim->WaitForOpcode(0xE4, kBound, before)), "04 E4 04 00 FF 14");
}

TEST_F(Commands, CommandsWithoutAnSSIPacketAreRefusedWithNothingSent) {
    struct Case {
        int32_t opcode;
        int32_t arg;
        int result;
    };
    const Case cases[] = {
        {DEVICE_GET_PARAMETERS, -1, TL_ERR_NOT_SUPPORTED},
        {DEVICE_SET_PARAMETER_DEFAULTS, -1, TL_ERR_NOT_SUPPORTED},
        {DEVICE_SET_PARAMETERS, -1, TL_ERR_NOT_SUPPORTED},
        {DEVICE_SET_PARAMETER_PERSISTANCE, -1, TL_ERR_NOT_SUPPORTED},
        {DEVICE_LED_ON, 46, TL_ERR_BAD_ARG},
        {DEVICE_LED_ON, 42, TL_ERR_BAD_ARG},
        {DEVICE_LED_ON, 299, TL_ERR_BAD_ARG},
        {DEVICE_LED_OFF, 43, TL_ERR_BAD_ARG},
        {DEVICE_LED_OFF, 44, TL_ERR_BAD_ARG},
    };
    const std::size_t before = sim->Received().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.opcode << " " << c.arg);
        auto request = Request(c.opcode);
        request->nArgInt = c.arg;
        EXPECT_EQ(SendCommand(handle, request.get(), nullptr), c.result);
        EXPECT_TRUE(CommandLockIsFree());
    }
    // No request at all: refused, its line naming no opcode.
    EXPECT_EQ(SendCommand(handle, nullptr, nullptr), TL_ERR_BAD_ARG);
    EXPECT_TRUE(log_.Contains("Received a SendCommand call OPCODE = 0")) << log_.Text();
    EXPECT_TRUE(CommandLockIsFree());
    // A beep afterwards is the first packet the scanner sees.
    auto beep = Request(DEVICE_BEEP_CONTROL);
    beep->nArgInt = 1;
    EXPECT_EQ(SendCommand(handle, beep.get(), nullptr), 0);
    ASSERT_TRUE(sim->WaitForPackets(before + 1, kBound));
    EXPECT_EQ(sim->Received()[before][1], 0xE6);
}

TEST_F(Commands, UnacknowledgedCommandIsTriedThreeTimes) {
    sim->SetCommandAnswer(ssisim::SsiScanner::Answer::kNak);
    const std::size_t before = sim->Received().size();
    auto request = Request(DEVICE_AIM_ON);
    EXPECT_EQ(SendCommand(handle, request.get(), nullptr), -10);
    ASSERT_TRUE(sim->WaitForPackets(before + 3, kBound));
    EXPECT_EQ(CountOpcode(0xC5, before), 3u);
    EXPECT_TRUE(CommandLockIsFree());
}

TEST_F(Commands, FrameResultsAndTheLockBalance) {
    struct Case {
        const char* name;
        uint64_t handle;  // 0: the scanner's
        int32_t opcode;
        uint8_t mode;
        const char* target;
        int result;
        const char* log;
    };
    const Case cases[] = {
        {"unknown handle", 0xDEAD, DEVICE_AIM_ON, CMD_MODE_SYNC, kSerial, TL_FAILURE, nullptr},
        {"video", 0, DEVICE_CAPTURE_VIDEO, CMD_MODE_SYNC, kSerial, TL_ERR_NOT_SUPPORTED, nullptr},
        {"getoffset", 0, RSM_ATTR_GETOFFSET, CMD_MODE_SYNC, kSerial, TL_FAILURE,
         "Invalid Op-Code received"},
        {"7001", 0, SCALE_COMMAND_7001, CMD_MODE_SYNC, kSerial, TL_FAILURE,
         "Invalid Op-Code received"},
        {"detach response", 0, DETACHE_DEVICE_RESPONSE, CMD_MODE_SYNC, kSerial, TL_SUCCESS,
         nullptr},
        {"pairing barcode without a protocol", 0, GET_PAIRING_BARCODE, 0, "", ERROR_INVALID_ARG,
         "GET_PAIRING_BARCODE returning"},
        {"cascaded target", 0, RSM_ATTR_GETALL, CMD_MODE_SYNC, "OTHER-1", TL_FAILURE,
         "Tunneling FAILED to S/N OTHER-1"},
        {"mode 0", 0, SET_ACTION, 0, kSerial, TL_ERR_BAD_ARG, nullptr},
        {"topology refresh", 0, REFRESH_TOPOLOGY, CMD_MODE_SYNC, kSerial, TL_ERR_BAD_ARG, nullptr},
    };
    CSSIScanner& s = Scanner();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = sim->Received().size();
        auto request = Request(c.opcode, c.mode, c.target);
        request->nArgInt = 1;
        CommandResponse response{};
        response.nStatus = 77;
        EXPECT_EQ(SendCommand(c.handle != 0 ? c.handle : handle, request.get(), &response),
                  c.result);
        if (c.log != nullptr) {
            EXPECT_TRUE(log_.Contains(c.log));
        }
        EXPECT_EQ(response.nStatus, 77);  // never written
        EXPECT_EQ(sim->Received().size(), before);
        EXPECT_TRUE(CommandLockIsFree());
        // The scanner's link is free again.
        EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    }
    // A scanner leaving for another host mode gets nothing more, and says so.
    s.m_bRemovalInProgress = true;
    auto aim = Request(DEVICE_AIM_ON);
    EXPECT_EQ(SendCommand(handle, aim.get(), nullptr), TL_ERR_DEVICE_REMOVED);
    EXPECT_TRUE(log_.Contains("Device Removal is in Progress. Skip calling other commands"));
    EXPECT_TRUE(CommandLockIsFree());
    s.m_bRemovalInProgress = false;
}

TEST_F(Commands, DirectCommandNeverReleasesALinkItDidNotTake) {
    // A serial cascade root: its commands take the link; a held link makes them wait and
    // fail, and leaves it held for its owner.
    CSSIScanner& s = Scanner();
    s.m_DevInfo.byDevType = DEVTYPE_RS232;
    plat::set_time_scale(0.001);
    ResetEvent(s.m_bIsTunneledForCommand);
    auto get = Request(RSM_ATTR_GETALL);
    CommandResponse response{};
    EXPECT_EQ(SendCommand(handle, get.get(), &response), TL_FAILURE);
    EXPECT_TRUE(log_.Contains("Timeout waiting m_bIsTunneledForCommand"));
    // A trigger release (as the service sends when the last client leaves) neither.
    auto release = Request(DEVICE_RELEASE_TRIGGER);
    SendCommand(handle, release.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CommandLockIsFree());
    SetEvent(s.m_bIsTunneledForCommand);
    plat::set_time_scale(1.0);
    EXPECT_EQ(SendCommand(handle, get.get(), &response), 0);
    FreeResponseList(&response, ATTR_GETALL);
    EXPECT_EQ(WaitForSingleObject(s.m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
}

TEST_F(Commands, AttributeGetSetAndGetNext) {
    // GET of three attributes into the service's list, in place.
    auto get = Request(RSM_ATTR_GET);
    auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, 3 * sizeof(int16_t)));
    numbers[0] = 3;
    numbers[1] = 8;
    numbers[2] = 140;
    get->pArgList = numbers;
    get->wArgListCount = 3;
    CommandResponse response{};
    auto* items = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, 3 * sizeof(AttributeEntry)));
    response.SetListPointer(items);
    ASSERT_EQ(SendCommand(handle, get.get(), &response), 0);
    EXPECT_EQ(response.nReplyCode, REPLY_ATTRIBUTE_VALUES);
    EXPECT_EQ(response.ListCount(), 3);
    EXPECT_EQ(response.ListPointer<AttributeEntry>(), items);
    EXPECT_EQ(items[0].wAttribNum, 3);
    EXPECT_EQ(items[0].vValue.bVal, 0x10);
    EXPECT_EQ(items[1].vValue.uiVal, 1000);
    EXPECT_EQ(BytesFromBstr(items[2].vValue.bstrVal).size(), 300u);  // read whole
    EXPECT_STREQ(response.Identity.SerialNumber, kSerial);
    FreeResponseList(&response, ATTR_GET);
    GlobalFree(numbers);

    // SET of one value, then GETNEXT from the attribute before it.
    auto set = Request(RSM_ATTR_SET);
    auto* entries = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, sizeof(AttributeEntry)));
    CAttribute(8, 'W', 0, int32_t{4321}).ToEntry(entries);
    entries[0].vValue.vt = VT_UI2;
    entries[0].vValue.uiVal = 4321;
    set->pArgList = entries;
    set->wArgListCount = 1;
    CommandResponse setReply{};
    ASSERT_EQ(SendCommand(handle, set.get(), &setReply), 0);
    VariantClear(&entries[0].vValue);
    GlobalFree(entries);
    EXPECT_EQ(sim->Engine().Root()->attributes.at(8).number, 4321);

    auto next = Request(RSM_ATTR_GETNEXT);
    next->wArgListCount = 3;
    CommandResponse nextReply{};
    ASSERT_EQ(SendCommand(handle, next.get(), &nextReply), 0);
    EXPECT_EQ(nextReply.InlineEntry().wAttribNum, 8);
    EXPECT_EQ(nextReply.InlineEntry().vValue.uiVal, 4321);
    FreeResponseList(&nextReply, ATTR_GETNEXT);

    // A refused SET: a failure, the caller's block untouched, the copy freed.
    sim->Engine().setStatus = 1;
    auto refused = Request(RSM_ATTR_STORE);
    auto* one = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, sizeof(AttributeEntry)));
    CAttribute(140, 'S', 0, "written").ToEntry(one);
    refused->pArgList = one;
    refused->wArgListCount = 1;
    CommandResponse untouched{};
    untouched.nStatus = 77;
    EXPECT_NE(SendCommand(handle, refused.get(), &untouched), 0);
    EXPECT_EQ(untouched.nStatus, 77);
    EXPECT_TRUE(log_.Contains("Command failed in device"));
    VariantClear(&one->vValue);
    GlobalFree(one);
    EXPECT_TRUE(CommandLockIsFree());
}

// A reply the scanner sends with a non-zero status is a command not done: its result is
// a failure and the caller's block stays as it was, whatever the command; the service
// reads no status in the block, so a 0 would report the refused work as done.
TEST_F(Commands, AReplyOfANonZeroStatusIsAFailureAndLeavesTheCallersBlock) {
    struct Case {
        const char* name;
        int32_t opcode;
        bool refusedSet;  // the scanner refuses its SETs, else every other request
    };
    const Case cases[] = {
        {"SET", RSM_ATTR_SET, true},
        {"STORE", RSM_ATTR_STORE, true},
        {"SET_ACTION", SET_ACTION, true},
        {"REBOOT_SCANNER", REBOOT_SCANNER, true},
        {"scale 7002", SCALE_COMMAND_7002, true},
        {"scale 7015", SCALE_COMMAND_7015, true},
        {"GET", RSM_ATTR_GET, false},
        {"GETNEXT", RSM_ATTR_GETNEXT, false},
        {"GETALL", RSM_ATTR_GETALL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = vxtest::Live();
        sim->Engine().setStatus = c.refusedSet ? 1 : 0;
        if (!c.refusedSet) {
            sim->SetManagementHandler([](const Bytes& request) {
                return Bytes{0x00, 0x04, request.size() > 2 ? request[2] : uint8_t{0}, 0x01};
            });
        }
        auto request = Request(c.opcode);
        request->nArgInt = 0x0207;
        auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
        numbers[0] = 140;
        auto* entries = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, sizeof(AttributeEntry)));
        CommandResponse response{};
        if (c.opcode == RSM_ATTR_SET || c.opcode == RSM_ATTR_STORE) {
            CAttribute(140, 'S', 0, "refused").ToEntry(entries);
            request->pArgList = entries;
            request->wArgListCount = 1;
        } else if (c.opcode == RSM_ATTR_GET) {
            request->pArgList = numbers;
            request->wArgListCount = 1;
            response.SetListPointer(entries);
        } else if (c.opcode == RSM_ATTR_GETNEXT) {
            request->wArgListCount = 3;
        }
        response.nStatus = 77;
        response.nReplyCode = 55;
        const int result = SendCommand(handle, request.get(), &response);
        EXPECT_NE(result, 0);
        if (c.refusedSet) {
            EXPECT_EQ(result, TL_ERR_CMD_FAILED);
        }
        EXPECT_EQ(response.nStatus, 77);
        EXPECT_EQ(response.nReplyCode, 55);
        EXPECT_TRUE(CommandLockIsFree());
        VariantClear(&entries[0].vValue);
        GlobalFree(entries);
        GlobalFree(numbers);
        sim->SetManagementHandler(nullptr);
        EXPECT_EQ(vxtest::Live(), before);
    }
    sim->Engine().setStatus = 0;
}

TEST_F(Commands, AsynchronousSetCarriesItsOwnCopyOfTheValues) {
    const auto before = vxtest::Live();
    auto set = Request(RSM_ATTR_SET, CMD_MODE_ASYNC);
    auto* entries = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, 2 * sizeof(AttributeEntry)));
    CAttribute(140, 'S', 0, "QUEUED-TEXT").ToEntry(&entries[0]);
    {
        CAttribute a(141, 'A', 0, CAttribute::ElementType{'B'});
        for (uint8_t b : {9, 8, 7}) a.AddArrayElement(b);
        a.ToEntry(&entries[1]);
    }
    set->pArgList = entries;
    set->wArgListCount = 2;
    CommandResponse response{};
    response.nStatus = 77;
    // The worker holds off until the service has released its items.
    std::unique_lock hold(m_crsCommandLock);
    ASSERT_EQ(SendCommand(handle, set.get(), &response), 0);
    EXPECT_EQ(response.nStatus, 77);
    // The service clears its values and frees the list, as it does on return.
    VariantClear(&entries[0].vValue);
    VariantClear(&entries[1].vValue);
    std::memset(entries, 0xCD, 2 * sizeof(AttributeEntry));
    GlobalFree(entries);
    hold.unlock();
    ASSERT_TRUE(window_.WaitFor(WM_RSM, 1));
    const auto& node = *sim->Engine().Root();
    EXPECT_EQ(node.attributes.at(140).text, "QUEUED-TEXT");
    EXPECT_EQ(node.attributes.at(141).bytes, (Bytes{9, 8, 7}));
    EXPECT_TRUE(log_.Contains("New command added to async execution list"));
    window_.Release();
    EXPECT_EQ(vxtest::Live(), before);
}

TEST_F(Commands, AsynchronousGetIsAnsweredByTheWorker) {
    auto get = Request(RSM_ATTR_GET, CMD_MODE_ASYNC);
    auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
    numbers[0] = 10;
    get->pArgList = numbers;
    get->wArgListCount = 1;
    ASSERT_EQ(SendCommand(handle, get.get(), nullptr), 0);
    // The list is the worker's now (it frees it).
    ASSERT_TRUE(window_.WaitFor(WM_RSM, 1));
    const auto posted = window_.Of(WM_RSM);
    EXPECT_EQ(posted[0].lParam, static_cast<LPARAM>(handle));
    window_.Release();
}

// A synchronous command without a block for its reply is refused before anything goes
// out, and the copy of its values is freed with it.
TEST_F(Commands, SynchronousCommandWithoutAReplyBlockIsRefusedAndKeepsNothing) {
    const auto live = vxtest::Live();
    const std::size_t before = sim->Received().size();
    for (int32_t opcode : {RSM_ATTR_SET, RSM_ATTR_STORE, SET_ACTION}) {
        SCOPED_TRACE(opcode);
        auto request = Request(opcode);
        request->nArgInt = 0x0207;
        AttributeEntry entries[2]{};
        CAttribute(140, 'S', 0, "NOT-KEPT").ToEntry(&entries[0]);
        {
            CAttribute a(141, 'A', 0, CAttribute::ElementType{'B'});
            for (uint8_t b : {1, 2, 3}) a.AddArrayElement(b);
            a.ToEntry(&entries[1]);
        }
        request->pArgList = entries;
        request->wArgListCount = 2;
        EXPECT_EQ(SendCommand(handle, request.get(), nullptr), TL_ERR_BAD_ARG);
        for (AttributeEntry& e : entries) VariantClear(&e.vValue);
        EXPECT_TRUE(CommandLockIsFree());
    }
    EXPECT_EQ(sim->Received().size(), before);
    EXPECT_EQ(vxtest::Live(), live);
    EXPECT_EQ(sim->Engine().Root()->attributes.at(140).text.find("NOT-KEPT"), std::string::npos);
}

TEST_F(Commands, FixedAttributesAndTheWeight) {
    struct Case {
        int32_t opcode;
        int32_t arg;
        uint8_t mode;
        int result;
    };
    const Case cases[] = {
        {SET_ACTION, 0x0207, CMD_MODE_SYNC, 0},
        {ERASE_DECODE_TONE, -1, CMD_MODE_SYNC, 0},
        {ERASE_ELECTRIC_FENCE_TONE, -1, CMD_MODE_SYNC, 0},
        {REBOOT_SCANNER, -1, CMD_MODE_SYNC, 0},
        {SCALE_COMMAND_7002, -1, CMD_MODE_ASYNC, 0},
        {SCALE_COMMAND_7015, -1, CMD_MODE_SYNC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        auto request = Request(c.opcode, c.mode);
        request->nArgInt = c.arg;
        CommandResponse response{};
        EXPECT_EQ(SendCommand(handle, request.get(), &response), c.result);
        EXPECT_TRUE(CommandLockIsFree());
    }
    // A silent scanner: the SET fails and the command says so.
    sim->Engine().silent = true;
    plat::set_time_scale(0.01);
    auto zero = Request(SCALE_COMMAND_7002);
    EXPECT_NE(SendCommand(handle, zero.get(), nullptr), 0);
    plat::set_time_scale(1.0);
    sim->Engine().silent = false;

    // The weight: without the attribute 800, with it its six bytes.
    auto weight = Request(SCALE_READ_WEIGHT);
    CommandResponse response{};
    response.nStatus = 77;
    EXPECT_EQ(SendCommand(handle, weight.get(), &response), TL_ERR_SCALE_READ);
    EXPECT_EQ(response.nStatus, 77);
    sim->Engine().Root()->attributes[6017] =
        sim::ibm::Value::Array({0x00, 0x01, 0x00, 0x00, 0x30, 0x39});
    ASSERT_EQ(SendCommand(handle, weight.get(), &response), 0);
    EXPECT_EQ(response.nLength, 6u);
    EXPECT_EQ(response.ScaleForm(), 1u);
    EXPECT_EQ(Hex(Bytes(response.ScaleBytes(), response.ScaleBytes() + 6)), "00 01 00 00 30 39");
    EXPECT_TRUE(CommandLockIsFree());
}

TEST_F(Commands, CloseConnectionEndsTheReaderAndKeepsTheScannerListed) {
    auto request = Request(DEVICE_CLOSE_CONNECTION);
    EXPECT_EQ(SendCommand(handle, request.get(), nullptr), 0);
    // The reader sees the end of the connection and reports it to the plug-in's window.
    ASSERT_TRUE(sim->WaitForHostClose(kBound));
    EXPECT_EQ(gScannerList.Find(handle), &Scanner());
    EXPECT_TRUE(CommandLockIsFree());
}

TEST_F(Commands, ManagementExchangeExport) {
    RMDRequest size{};
    size.nCommand = RMD_GET_PCKTSIZE;
    CommandResponse reply{};
    EXPECT_EQ(SendCommand_Device(handle, &size, nullptr), TL_FAILURE);
    EXPECT_EQ(SendCommand_Device(0xDEAD, &size, &reply), TL_ERR_BAD_ARG);
    // A reply that says the packet size is unknown: one refresh, one retry.
    sim->Engine().noPacketSizeReplies = 1;
    {
        OneAttributeGet get(3);
        EXPECT_EQ(SendCommand_Device(handle, &get.request, &get.reply), 0);
        EXPECT_EQ(get.reply.nStatus, 0);
        EXPECT_EQ(get.item.vValue.bVal, 0x10);
    }
    EXPECT_TRUE(CommandLockIsFree());

    // The topology-event switch: one SET of attribute 964, whatever the code.
    for (uint16_t code : {0, 5000, 65535}) {
        sim->Engine().Root()->attributes[964].number = 0;
        EXPECT_EQ(SendHIDScannerCommand(handle, code), 0);
        EXPECT_EQ(sim->Engine().Root()->attributes.at(964).number, 1);
    }
    // A refused SET gives the scanner's reply status, as it is.
    sim->Engine().setStatus = 1;
    EXPECT_EQ(SendHIDScannerCommand(handle, 5000), 1);
    sim->Engine().setStatus = 0;
    EXPECT_EQ(SendHIDScannerCommand(0xDEAD, 0), TL_ERR_BAD_ARG);
    EXPECT_TRUE(CommandLockIsFree());

    // Scanning switched through DeviceEnable.
    const std::size_t before = sim->Received().size();
    EXPECT_EQ(DeviceEnable(handle, true), 0);
    EXPECT_EQ(Hex(*sim->WaitForOpcode(0xE9, kBound, before)), "04 E9 04 08 FF 07");
    EXPECT_EQ(DeviceEnable(0xDEAD, true), TL_ERR_BAD_ARG);
}

// A reply of MGMT_ERROR or with status MGMT_NO_PACKETSIZE has the export ask the packet
// sizes and send the request once more; the second answer is handed back as it is.
TEST_F(Commands, ExportSendsOnceMoreAfterAnErrorOrUnknownSizeReply) {
    constexpr char kRetry[] = "Retry send command on MGMT_NO_PACKETSIZE or MGMT_ERROR";
    struct Case {
        const char* name;
        Bytes odd;          // the reply to the first `count` GETs
        int count;          // GETs answered so
        int result;         // of the export
        std::size_t gets;   // GETs sent
        int32_t replyCode;  // the response's afterwards
        bool value;         // the item holds the attribute
    };
    const Bytes error{0x00, 0x04, 0x50, 0x00};
    const Bytes noSize{0x00, 0x04, 0x02, MGMT_NO_PACKETSIZE};
    const Case cases[] = {
        {"plain answer", {}, 0, 0, 1, 0x02, true},
        {"error reply", error, 1, 0, 2, 0x02, true},
        {"two error replies", error, 2, -1, 2, 0x50, false},
        {"packet size unknown", noSize, 1, 0, 2, 0x02, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gets = std::make_shared<std::atomic<int>>(0);
        sim->SetManagementHandler([this, c, gets](const Bytes& request) {
            if (request.size() >= 3 && request[2] == 0x02 && ++*gets <= c.count) return c.odd;
            return sim->Engine().Handle(request);
        });
        const std::size_t before = sim->Received().size();
        const std::size_t retries = log_.Count(kRetry);
        OneItemReply get(3);
        EXPECT_EQ(SendCommand_Device(handle, &get.request, &get.response), c.result);
        EXPECT_EQ(gets->load(), static_cast<int>(c.gets));
        EXPECT_EQ(get.response.nReplyCode, c.replyCode);
        const AttributeEntry& item = get.item;
        EXPECT_EQ(item.wAttribNum == 3 && item.vValue.vt == VT_UI1 && item.vValue.bVal == 0x10,
                  c.value);
        // One packet-size query before the second GET, none without one.
        std::size_t queries = 0;
        const auto sent = sim->Received();
        for (std::size_t i = before; i < sent.size(); ++i)
            queries += sent[i].size() > 6 && sent[i][1] == 0x80 && sent[i][6] == 0x20;
        EXPECT_EQ(queries, c.gets - 1);
        EXPECT_EQ(log_.Count(kRetry), retries + c.gets - 1);
        EXPECT_TRUE(CommandLockIsFree());
    }
}

TEST_F(Commands, DisconnectInTheMiddleOfACommandEndsItAtOnce) {
    sim->Engine().silent = true;
    const std::size_t before = sim->Received().size();
    auto get = Request(RSM_ATTR_GETALL);
    auto pending = std::async(std::launch::async, [&] {
        CommandResponse response{};
        const int rc = SendCommand(handle, get.get(), &response);
        FreeResponseList(&response, ATTR_GETALL);
        return rc;
    });
    ASSERT_TRUE(sim->WaitForOpcode(0x80, kBound, before));
    sim->Disconnect();
    // Well before the reply's own time-out of 10 s.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(pending.get(), 0);
    EXPECT_TRUE(CommandLockIsFree());
    ASSERT_TRUE(window_.WaitFor(WM_BT_DEVICE_DETACHED, 1));
    // Later commands fail at once instead of waiting.
    auto aim = Request(DEVICE_AIM_ON);
    EXPECT_NE(SendCommand(handle, aim.get(), nullptr), 0);
    EXPECT_TRUE(CommandLockIsFree());
}

// A wait for the device ends when the scanner's connection does, not after its whole
// bound: while another thread holds the device, a command, the control report and a
// prepared packet each end with a failure once the reader has ended.
TEST_F(Commands, AWaitForTheDeviceEndsWhenTheConnectionDoes) {
    CSSIScanner& s = Scanner();
    uint8_t packet[ssi::kMaxPacket] = {0x04, 0xE6, 0x04, 0x00};
    const struct {
        const char* name;
        std::function<int()> exchange;
        int failure;
    } cases[] = {
        {"command",
         [&] {
             CommandResponse response{};
             return s.SendCommand(RMDRequest{}, &response);
         },
         TL_ERR_DEVICE_REMOVED},
        {"control report", [&] { return s.SendControlReport(); }, TL_ERR_DEVICE_REMOVED},
        {"prepared packet", [&] { return s.ProcessMERAKCmd(packet); }, TL_ERR_CMD_FAILED},
    };
    plat::set_time_scale(100.0);  // each wait 1,000 s, were it waited out
    ASSERT_EQ(WaitForSingleObject(s.m_hDevAccessMutex, 0), WAIT_OBJECT_0);
    std::vector<std::future<int>> results;
    for (const auto& c : cases) results.push_back(std::async(std::launch::async, c.exchange));
    sim->Disconnect();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<bool> ended;
    for (auto& result : results)
        ended.push_back(result.wait_until(bound) == std::future_status::ready);
    ReleaseMutex(s.m_hDevAccessMutex);  // frees a wait that went on
    for (auto& result : results) result.wait();
    plat::set_time_scale(1.0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(ended[i]) << cases[i].name << " waited on after the connection ended";
        EXPECT_EQ(results[i].get(), cases[i].failure) << cases[i].name;
    }
    ASSERT_TRUE(window_.WaitFor(WM_BT_DEVICE_DETACHED, 1));
}

TEST_F(Commands, CloseExportClosesAndFreesTheScannerByItsHandle) {
    EXPECT_EQ(Close(0xDEAD), TL_ERR_NOT_OPEN);
    static_cast<void>(scanner_.release());  // the export frees it
    EXPECT_EQ(Close(handle), 0);
    EXPECT_EQ(gScannerList.Find(handle), nullptr);
    EXPECT_TRUE(sim->WaitForHostClose(kBound));
    EXPECT_EQ(Close(handle), TL_ERR_NOT_OPEN);
    EXPECT_TRUE(CommandLockIsFree());
}

// ---- Management features -----------------------------------------------------------------

class Features : public Commands {
protected:
    sim::ibm::Node& Root() { return *sim->Engine().Root(); }
    Bytes Cable() { return Root().attributes[135].bytes; }
    uint8_t Supervisor() { return static_cast<uint8_t>(Root().attributes[20010].number); }
};

TEST_F(Features, HostModeSwitchEditsTheCableConfiguration) {
    auto entry = [](Bytes code, uint8_t mode) {
        Bytes e = code;
        e.insert(e.end(), {0x00, 0x0D, mode, 0, 0, 0, 0, 0, 0});
        return e;
    };
    auto buffer = [](uint8_t count, std::vector<Bytes> entries) {
        Bytes b{count, 0};
        for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
        b.resize(80, 0);
        return b;
    };
    struct Case {
        const char* name;
        Bytes before;
        int32_t mode, silent, permanent;
        int result;
        Bytes after;  // empty: as before
        bool leaving;
        const char* log;
        bool silentRefused = false;  // the scanner answers the silent flag with a status
    };
    const Bytes six = buffer(
        6, {entry({'Q', 'R', 'S'}, 1), entry({'T', 'U', 'V'}, 2), entry({'A', 'B', 'C'}, 3),
            entry({'D', 'E', 'F'}, 4), entry({'G', 'H', 'I'}, 5), entry({'J', 'K', 'L'}, 6)});
    // An entry whose last byte is an 'X', before an "XUA" entry: the search goes on behind
    // the second 'X', so that "XUA" is not found.
    Bytes endsInX = entry({'Q', 'R', 'S'}, 9);
    endsInX.back() = 'X';
    const Case cases[] = {
        {"no entries", Bytes(80, 0), 2, 0, 0, 0, buffer(1, {entry({'X', 'U', 'A'}, 2)}), true,
         "SwitchScannerHostMode: Returning TL_SUCCESS"},
        {"XUA behind an X", buffer(2, {endsInX, entry({'X', 'U', 'A'}, 5)}), 3, 0, 0, 0,
         buffer(3, {entry({'X', 'U', 'A'}, 3), endsInX, entry({'X', 'U', 'A'}, 5)}), true,
         "SwitchScannerHostMode: XUA entry NOT found"},
        {"silent flag answered with a status", buffer(1, {entry({'X', 'U', 'A'}, 1)}), 8, 1, 0, 0,
         buffer(1, {entry({'X', 'U', 'A'}, 8)}), true,
         "SwitchScannerHostMode: Setting silent switching flag", true},
        {"XUA in any case", buffer(2, {entry({'Q', 'R', 'S'}, 9), entry({'x', 'U', 'a'}, 5)}), 1, 0,
         0, 0, buffer(2, {entry({'Q', 'R', 'S'}, 9), entry({'x', 'U', 'a'}, 1)}), false,
         "SwitchScannerHostMode: XUA entry found"},
        {"new entry first", buffer(1, {entry({'Q', 'R', 'S'}, 9)}), 3, 1, 1, 0,
         buffer(2, {entry({'X', 'U', 'A'}, 3), entry({'Q', 'R', 'S'}, 9)}), true,
         "SwitchScannerHostMode: Permanant option selected. Use ATTR_STORE. "},
        {"no room for the entry",
         six,
         3,
         0,
         0,
         TL_ERR_CMD_FAILED,
         {},
         false,
         "SwitchScannerHostMode: Cannot create new trammel."},
    };
    CSSIScanner& s = Scanner();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Root().attributes[135].bytes = c.before;
        Root().attributes[6003].property = c.silentRefused ? 0 : sim::ibm::kWrite;
        s.m_bRemovalInProgress = false;
        auto request = Request(DEVICE_SWITCH_HOST_MODE);
        request->nArgIntList[HOST_MODE_ARG_CODE] = c.mode;
        request->nArgIntList[HOST_MODE_ARG_RESERVED] = 0;
        request->nArgIntList[HOST_MODE_ARG_SILENT] = c.silent;
        request->nArgIntList[HOST_MODE_ARG_PERMANENT] = c.permanent;
        EXPECT_EQ(SendCommand(handle, request.get(), nullptr), c.result);
        EXPECT_EQ(Cable(), c.after.empty() ? c.before : c.after);
        EXPECT_EQ(s.m_bRemovalInProgress.load(), c.leaving);
        EXPECT_EQ(Supervisor(), 1);  // left on, on every way out
        EXPECT_TRUE(log_.Contains(c.log));
        EXPECT_TRUE(CommandLockIsFree());
    }
    // A scanner that went to another mode is served no more.
    s.m_bRemovalInProgress = true;
    auto aim = Request(DEVICE_AIM_ON);
    EXPECT_EQ(SendCommand(handle, aim.get(), nullptr), TL_ERR_DEVICE_REMOVED);
    s.m_bRemovalInProgress = false;
}

// A wave file with its checksum after it, as the service sends a tone.
Bytes Tone(std::size_t size, bool goodChecksum = true) {
    Bytes tone{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E'};
    tone.resize(size, 0x11);
    uint16_t sum = 0;
    for (uint8_t b : tone) sum = static_cast<uint16_t>(sum + b);
    const auto checksum = static_cast<uint16_t>(0x10000 - sum + (goodChecksum ? 0 : 1));
    tone.push_back(static_cast<uint8_t>(checksum >> 8));
    tone.push_back(static_cast<uint8_t>(checksum));
    return tone;
}

TEST_F(Features, ToneIsStoredCheckedAndNamed) {
    struct Case {
        const char* name;
        int32_t opcode;
        Bytes tone;
        int result;
        int64_t status;     // the tone status afterwards
        const char* named;  // the tone name afterwards
        std::u16string path = u"C:\\tones\\chime.wav";
    };
    const Case cases[] = {
        {"decode tone", UPDATE_DECODE_TONE, Tone(40), 0, 0x01, "chime"},
        {"long decode tone", UPDATE_DECODE_TONE, Tone(700), 0, 0x01, "chime"},
        {"bad checksum", UPDATE_DECODE_TONE, Tone(40, false), TL_ERR_CMD_FAILED, 0x03, "default"},
        {"no wave file", UPDATE_DECODE_TONE, Bytes(16, 0), TL_ERR_CMD_FAILED, 0x03, "default"},
        {"fence tone", UPDATE_ELECTRIC_FENCE_TONE, Tone(64), 0, 0x01, "chime"},
        {"no name", UPDATE_DECODE_TONE, Tone(40), 0, 0x01, "", u"/tones/.wav"},
        {"dotted name", UPDATE_DECODE_TONE, Tone(40), 0, 0x01, "door.bell", u"door.bell.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool decode = c.opcode == UPDATE_DECODE_TONE;
        const uint16_t dataAttr = decode ? 5016 : 5026;
        const uint16_t statusAttr = decode ? 5017 : 5027, nameAttr = decode ? 5018 : 5028;
        Root().attributes[statusAttr] = sim::ibm::Value::Scalar('B', 0x01, 0x01);
        Root().attributes[nameAttr] = sim::ibm::Value::Text("default");
        auto request = Request(c.opcode);
        std::copy(c.path.begin(), c.path.end(), request->wszArgString);
        AttributeEntry item{};
        item.wAttribNum = static_cast<int16_t>(dataAttr);
        item.cType = 'A';
        item.cElemType = 'B';
        item.vValue.vt = VT_ARRAY | VT_UI1;
        item.vValue.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(c.tone.size()));
        void* data = nullptr;
        ASSERT_TRUE(SUCCEEDED(SafeArrayAccessData(item.vValue.parray, &data)));
        std::memcpy(data, c.tone.data(), c.tone.size());
        SafeArrayUnaccessData(item.vValue.parray);
        request->wArgListCount = 1;
        request->pArgList = &item;
        EXPECT_EQ(SendCommand(handle, request.get(), nullptr), c.result);
        EXPECT_EQ(Root().attributes[dataAttr].bytes, c.tone);  // the whole tone arrived
        EXPECT_EQ(Root().attributes[statusAttr].number, c.status);
        EXPECT_EQ(Root().attributes[nameAttr].text, c.named);
        EXPECT_EQ(item.vValue.vt, VT_ARRAY | VT_UI1);  // the request's value is the caller's
        VariantClear(&item.vValue);
        EXPECT_TRUE(CommandLockIsFree());
    }
    // A store the scanner refuses fails the command before the status is read.
    sim->Engine().setStatus = 1;
    const std::size_t refusedFrom = sim->Received().size();
    auto refused = Request(UPDATE_DECODE_TONE);
    AttributeEntry tone{};
    CAttribute(5016, 'S', 0, "x").ToEntry(&tone);
    refused->wArgListCount = 1;
    refused->pArgList = &tone;
    EXPECT_EQ(SendCommand(handle, refused.get(), nullptr), TL_ERR_CMD_FAILED);
    EXPECT_EQ(sim->Received().size(), refusedFrom + 1);
    EXPECT_TRUE(log_.Contains("UpdateTone: ATTR_STORE command Failed"));
    sim->Engine().setStatus = 0;
    VariantClear(&tone.vValue);
    // No tone in the request: nothing is sent.
    const std::size_t before = sim->Received().size();
    auto empty = Request(UPDATE_DECODE_TONE);
    EXPECT_EQ(SendCommand(handle, empty.get(), nullptr), TL_ERR_CMD_FAILED);
    EXPECT_EQ(sim->Received().size(), before);
}

TEST_F(Features, ActionSequenceIsSentAndBounded) {
    uint16_t actions[3] = {1, 257, 2};
    auto request = Request(SET_ACTION_SEQUENCE);
    request->nArgInt = 0x10000;  // delay: the low 16 bits
    request->wArgListCount = 3;
    request->pArgList = actions;
    const std::size_t before = sim->Received().size();
    EXPECT_EQ(SendCommand(handle, request.get(), nullptr), 0);
    EXPECT_EQ(log_.Count("SetActionSequence: Device is available sending command."), 3u);
    EXPECT_TRUE(log_.Contains("SetActionSequence: Setting 1 to 6000."));
    EXPECT_EQ(log_.Count("SetActionSequence: Setting 1 to 6000."), 2u);  // 257 sends 1
    EXPECT_EQ(sim->Received().size(), before + 3);
    EXPECT_TRUE(CommandLockIsFree());

    // A sequence that would keep the scanner busy past the bound is refused unsent.
    request->nArgInt = 30001;
    EXPECT_EQ(SendCommand(handle, request.get(), nullptr), TL_ERR_BAD_ARG);
    EXPECT_EQ(sim->Received().size(), before + 3);

    // The scanner going away ends the sequence at the pause after the action under way.
    request->nArgInt = 0;
    SetEvent(Scanner().m_hDevRemoved);
    EXPECT_EQ(SendCommand(handle, request.get(), nullptr), TL_ERR_CMD_FAILED);
    EXPECT_EQ(sim->Received().size(), before + 4);
    EXPECT_TRUE(log_.Contains("SetActionSequence: Device removed. Quiting SetActionSequence."));
    EXPECT_TRUE(CommandLockIsFree());
}

TEST_F(Features, EventSetUpNeedsAnAnsweredContextAddress) {
    struct Case {
        const char* name;
        bool hasContext;
        bool errorReplies;
        int result;
        int64_t topology;  // attribute 964 afterwards
        const char* log;
    };
    const Case cases[] = {
        {"event-capable", true, false, 0, 1, "Enabling topology changes SUCCESS"},
        {"no context address", false, false, TL_ERR_CMD_FAILED, 0,
         "Context address not available in the scanner"},
        // Every exchange answered with MGMT_ERROR: no answer on the context address, so
        // the set-up goes on; the scanner takes neither setting.
        {"error replies", true, true, 0, 0,
         "Context address is available in the scanner. So set the context address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Root().attributes[964] = sim::ibm::Value::Scalar('F', 0);
        if (c.hasContext)
            Root().attributes[5005] = sim::ibm::Value::Text("0");
        else
            Root().attributes.erase(5005);
        sim->Engine().errorReplies = c.errorReplies;
        EXPECT_EQ(Scanner().SetupScannerForEvents(), c.result);
        sim->Engine().errorReplies = false;
        EXPECT_EQ(Root().attributes[964].number, c.topology);
        if (c.hasContext && !c.errorReplies) {
            EXPECT_EQ(Root().attributes[5005].text, "1");
        }
        EXPECT_EQ(Supervisor(), 0);
        EXPECT_TRUE(log_.Contains(c.log));
    }
    // Supervisor mode goes through the export: a MGMT_ERROR reply to it is sent again
    // after a packet-size query; the scanner's own exchanges are not.
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 0);
    Root().attributes[5005] = sim::ibm::Value::Text("0");
    auto supervisorSets = std::make_shared<std::atomic<int>>(0);
    sim->SetManagementHandler([this, supervisorSets](const Bytes& request) {
        // ATTR_SET of 20010 (0x4E2A).
        if (request.size() >= 6 && request[2] == 0x05 && request[4] == 0x4E && request[5] == 0x2A &&
            ++*supervisorSets == 1)
            return Bytes{0x00, 0x04, 0x50, 0x00};
        return sim->Engine().Handle(request);
    });
    const std::size_t before = sim->Received().size();
    EXPECT_EQ(Scanner().SetupScannerForEvents(), 0);
    // On (twice, with the query between), the GET and SET of 5005, 964 on, off.
    std::string sent;
    const auto packets = sim->Received();
    for (std::size_t i = before; i < packets.size(); ++i)
        if (packets[i].size() > 6 && packets[i][1] == 0x80)
            sent += (sent.empty() ? "" : " ") + std::to_string(packets[i][6]);
    EXPECT_EQ(sent, "5 32 5 2 5 5 5");
    EXPECT_EQ(supervisorSets->load(), 3);
    EXPECT_EQ(Root().attributes[964].number, 1);
    EXPECT_EQ(Supervisor(), 0);
    sim->SetManagementHandler(nullptr);

    // A scanner that refuses topology events is still set up: the refusal is only logged.
    const std::size_t refusals = log_.Count("Enabling topology changes FAILED");
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 0, 0x01);
    Root().attributes[5005] = sim::ibm::Value::Text("0");
    EXPECT_EQ(Scanner().SetupScannerForEvents(), 0);
    EXPECT_EQ(log_.Count("Enabling topology changes FAILED"), refusals + 1);
    EXPECT_EQ(Root().attributes[5005].text, "1");
    EXPECT_EQ(Supervisor(), 0);

    // A GET of the context address answered with MGMT_ERROR is no refusal: the address is
    // set and events are switched on.
    Root().attributes[964] = sim::ibm::Value::Scalar('F', 0);
    Root().attributes[5005] = sim::ibm::Value::Text("0");
    sim->SetManagementHandler([this](const Bytes& request) {
        // ATTR_GET of 5005 (0x138D).
        if (request.size() >= 6 && request[2] == 0x02 && request[4] == 0x13 && request[5] == 0x8D)
            return Bytes{0x00, 0x04, 0x50, 0x00};
        return sim->Engine().Handle(request);
    });
    EXPECT_EQ(Scanner().SetupScannerForEvents(), 0);
    sim->SetManagementHandler(nullptr);
    EXPECT_EQ(Root().attributes[5005].text, "1");
    EXPECT_EQ(Root().attributes[964].number, 1);
    EXPECT_EQ(Supervisor(), 0);
}

}  // namespace
}  // namespace halyardtest
