// The command entry against a simulated scanner: the management packet of each action
// opcode, attribute commands with the packet-size retry, refusals that are failures,
// the scale reading, queued commands answered with WM_RSM, and commands that cannot be
// carried out. Every case runs with the hand-held and the table-top identity alike.
#include <gtest/gtest.h>

#include <thread>

#include "Attribute.h"
#include "CommandHandler.h"
#include "IbmProfiles.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "transport_fixture.h"
#include "window_messages.h"

namespace {

using namespace vxtest;

// One simulated scanner is plugged in before each test, and the tests then send requests through
// the transport and look at three things: the return code, the response, and the packets the
// scanner received. The test parameter is a pointer to a profile, which Profile() hands to the
// base fixture, so a test body must hold for both identities or branch on GetParam() itself.
class CommandEntry : public TransportFixture,
                     public ::testing::WithParamInterface<const TransportProfile*> {
protected:
    const TransportProfile& Profile() const override { return *GetParam(); }
    void SetUp() override {
        TransportFixture::SetUp();
        // "H1" and "HAND-1" come back later as the texts of attributes 534 and 533, and as the
        // serial and model number in the response's identity. Changing them here breaks those
        // expectations.
        scanner = AddRoot(MakeNode("H1", "HAND-1", sim::ibm::kClassHandheld), "USB-H1");
        handle = scanner->DeviceHandleValue();
    }
    std::shared_ptr<EngineScanner> scanner;
    // The scanner's real handle once SetUp() has run. No scanner has handle 0, which lets a case
    // table use 0 for "this test's own scanner".
    uint64_t handle = 0;
};

// Each packet can be read by position: byte 1 is the total length (9), byte 2 the opcode (05,
// set), byte 3 the status, bytes 4 and 5 the attribute number with the high byte first, byte 6 the
// type letter (58 is 'X') and byte 7 the value. So 17 70 is attribute 6000 and 17 74 is 6004. The
// opcodes run with argument -1 send a fixed value, whereas the first two put the argument itself
// in byte 7.
TEST_P(CommandEntry, ActionOpcodesSetTheirAttribute) {
    struct Case {
        int32_t opcode;
        int32_t argument;
        const char* packet;
    };
    // The first case passes more than a byte: of 0x1234 only the low byte 34 reaches the packet.
    const Case cases[] = {
        {DEVICE_BEEP_CONTROL, 0x1234, "00 09 05 00 17 70 58 34 00"},
        {SET_ACTION, 0x07, "00 09 05 00 17 70 58 07 00"},
        {DEVICE_PULL_TRIGGER, -1, "00 09 05 00 17 75 58 01 00"},
        {DEVICE_RELEASE_TRIGGER, -1, "00 09 05 00 17 75 58 00 00"},
        {REBOOT_SCANNER, -1, "00 09 05 00 17 74 58 01 00"},
        {ERASE_DECODE_TONE, -1, "00 09 05 00 17 88 58 01 00"},
        {ERASE_ELECTRIC_FENCE_TONE, -1, "00 09 05 00 17 9E 58 01 00"},
        {SCALE_COMMAND_7002, -1, "00 09 05 00 17 82 58 01 00"},
        {SCALE_COMMAND_7015, -1, "00 09 05 00 17 83 58 01 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " argument " << c.argument);
        // Requests add up over the life of the scanner, so they are dropped before each case;
        // otherwise the count of one below would fail from the second case on.
        scanner->ClearRequests();
        auto request = Request(c.opcode, "H1");
        request->nArgInt = c.argument;
        CommandResponse response{};
        EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
        ASSERT_EQ(scanner->Requests().size(), 1u);
        EXPECT_EQ(scanner->Requests()[0], HexBytes(c.packet));
    }
}

// Both rules write attribute 6000 and differ only in the character. The hand-held maps the "on"
// and "off" characters of one LED onto each other, so LED_OFF with '-' sends '.', and LED_ON with
// '.' sends '-'. The table-top keeps a character only if it belongs to the opcode's own three, and
// otherwise sends '*' for off and '+' for on.
TEST_P(CommandEntry, LedCharacterFollowsTheTransportsRule) {
    struct Case {
        int32_t opcode;
        int32_t argument;
        uint8_t byLed;   // the argument picks the LED (hand-held)
        uint8_t ownSet;  // only the opcode's own characters count (table-top, MERAK)
    };
    // The last row shows how wide the comparison is. 0x12D is not '-' (0x2D) as a whole number, so
    // the hand-held falls back to '+', while the table-top looks at the low byte alone and sends
    // '-'.
    const Case cases[] = {
        {DEVICE_LED_OFF, '.', '.', '.'},  {DEVICE_LED_OFF, '0', '0', '0'},
        {DEVICE_LED_OFF, '*', '*', '*'},  {DEVICE_LED_OFF, '-', '.', '*'},
        {DEVICE_LED_OFF, '/', '0', '*'},  {DEVICE_LED_OFF, '+', '*', '*'},
        {DEVICE_LED_OFF, 2, '.', '*'},    {DEVICE_LED_OFF, 4, '0', '*'},
        {DEVICE_LED_ON, '/', '/', '/'},   {DEVICE_LED_ON, '-', '-', '-'},
        {DEVICE_LED_ON, '.', '-', '+'},   {DEVICE_LED_ON, '0', '/', '+'},
        {DEVICE_LED_ON, '*', '+', '+'},   {DEVICE_LED_ON, 7, '+', '+'},
        {DEVICE_LED_ON, 0x12D, '+', '-'},  // '-' in the low byte
    };
    // Profiles are told apart by address, which works because the suite is instantiated with
    // pointers to these same objects.
    const bool ownSet = GetParam() != &kIbmHandheldProfile;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " argument " << c.argument);
        scanner->ClearRequests();
        auto request = Request(c.opcode, "H1");
        request->nArgInt = c.argument;
        CommandResponse response{};
        EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
        ASSERT_EQ(scanner->Requests().size(), 1u);
        Bytes expected = HexBytes("00 09 05 00 17 70 58 00 00");
        expected[7] = ownSet ? c.ownSet : c.byLed;
        EXPECT_EQ(scanner->Requests()[0], expected);
    }
}

// Failure must come before any traffic: whatever the return code, the scanner has to see no
// packet. The detach case is the exception among the codes, since it reports 0 even though nobody
// owns handle 777.
TEST_P(CommandEntry, CommandsThatCannotBeCarriedOut) {
    struct Case {
        const char* what;
        uint64_t handle;
        int32_t opcode;
        int rc;
    };
    const Case cases[] = {
        {"unknown opcode", 0, 4242, TL_FAILURE},
        {"unknown handle", 777, DEVICE_BEEP_CONTROL, TL_FAILURE},
        {"emulated detach for an unknown handle", 777, DETACHE_DEVICE_RESPONSE, 0},
        {"firmware download (not served here)", 0, DEVICE_UPDATE_FIRMWARE, TL_FAILURE},
        {"host-mode switch (not served here)", 0, DEVICE_SWITCH_HOST_MODE, TL_FAILURE},
        {"extended asset information of a scanner without it", 0, GET_EX_ASSET_INFO,
         TL_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scanner->ClearRequests();
        auto request = Request(c.opcode, "H1");
        CommandResponse response{};
        EXPECT_EQ(
            transport->SendCommand(c.handle != 0 ? c.handle : handle, request.get(), &response),
            c.rc);
        EXPECT_TRUE(scanner->Requests().empty());
    }
    // Missing arguments are reported ahead of the unknown handle: the same 777 gives TL_FAILURE
    // with null pointers, but TL_ERR_BAD_ARG once a request and a response are supplied.
    EXPECT_EQ(transport->SendCommand_Device(777, nullptr, nullptr), TL_FAILURE);
    RMDRequest rmd{};
    CommandResponse response{};
    EXPECT_EQ(transport->SendCommand_Device(777, &rmd, &response), TL_ERR_BAD_ARG);
    EXPECT_EQ(transport->DeviceEnable(777, true), TL_ERR_BAD_ARG);
}

TEST_P(CommandEntry, AttributeReadIsRetriedOnceAfterAPacketSizeRefresh) {
    // The simulated scanner answers one read as if no packet size were known, then behaves
    // normally. That single refusal is what sets off the refresh and the second read.
    scanner->engine.noPacketSizeReplies = 1;
    auto request = Request(RSM_ATTR_GET, "H1");
    // The results must keep the order asked for, here 534 before 533, as the checks on items[0]
    // and items[1] rely on it.
    int16_t numbers[] = {534, 533};
    request->pArgList = numbers;
    request->wArgListCount = 2;
    AttributeEntry items[2] = {};
    // For a direct read the caller supplies the room: the response is given the array and its
    // capacity before the call, and its count afterwards is the number of entries filled.
    CommandResponse response{};
    response.SetListPointer(items);
    response.SetListCount(2);
    ASSERT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
    // Read (02), packet-size exchange (20), read again (02). A fourth entry would mean a further
    // retry.
    EXPECT_EQ(Opcodes(scanner->Requests()), (Bytes{0x02, 0x20, 0x02}));
    EXPECT_EQ(response.ListCount(), 2);
    EXPECT_EQ(BytesFromBstr(items[0].vValue.bstrVal), "H1");
    EXPECT_EQ(BytesFromBstr(items[1].vValue.bstrVal), "HAND-1");
    EXPECT_EQ(FieldText(response.Identity.SerialNumber), "H1");
    // The texts are BSTRs that now belong to the caller, so each variant is cleared, or they would
    // leak.
    for (auto& item : items) VariantClear(&item.vValue);
}

TEST_P(CommandEntry, RefusalByTheScannerIsAFailure) {
    AttributeEntry item{};
    // The entry is built through CAttribute to get its number and type filled in; only the value
    // is then replaced by hand with a 16-bit 7. The variant is cleared first so that nothing it
    // held is lost.
    CAttribute(8, 'W', 0, int32_t{0}).ToEntry(&item);
    VariantClear(&item.vValue);
    item.vValue.vt = VT_UI2;
    item.vValue.uiVal = 7;
    for (int32_t opcode : {RSM_ATTR_SET, RSM_ATTR_STORE}) {
        auto request = Request(opcode, "H1");
        request->pArgList = &item;
        request->wArgListCount = 1;
        CommandResponse response{};
        scanner->engine.setStatus = 1;
        EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), TL_ERR_CMD_FAILED);
        // The return code alone would not show that a refused write left the stored value
        // untouched, so the simulator's own table is checked as well.
        EXPECT_EQ(scanner->engine.Root()->attributes[8].number, 1000);
        scanner->engine.setStatus = 0;
        EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
        EXPECT_EQ(scanner->engine.Root()->attributes[8].number, 7);
        // The start value is put back so that RSM_ATTR_STORE begins from 1000, as RSM_ATTR_SET
        // did.
        scanner->engine.Root()->attributes[8].number = 1000;
    }
    // An action the scanner refuses is no success either.
    scanner->engine.Root()->attributes.erase(6004);
    // Attribute 6004 is the one REBOOT_SCANNER sets (17 74 in its packet). With it gone, the
    // scanner itself refuses the write.
    auto reboot = Request(REBOOT_SCANNER, "H1");
    CommandResponse response{};
    EXPECT_EQ(transport->SendCommand(handle, reboot.get(), &response), TL_ERR_CMD_FAILED);
}

// Three states of attribute 6017 are tried in turn: absent, six bytes long, and three bytes long.
// Only the six-byte value counts as a reading; a short one gives the same error as a missing one.
// The response is reused, so after the last call the return code is what tells the caller that no
// new reading arrived.
TEST_P(CommandEntry, ScaleReadingReturnsSixBytes) {
    auto request = Request(SCALE_READ_WEIGHT, "H1");
    CommandResponse response{};
    EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), TL_ERR_SCALE_READ);
    scanner->engine.Root()->attributes[6017] = sim::ibm::Value::Array({1, 2, 3, 4, 5, 6});
    ASSERT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
    EXPECT_EQ(response.ScaleForm(), 1u);
    EXPECT_EQ(Bytes(response.ScaleBytes(), response.ScaleBytes() + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(response.nLength, 6u);
    scanner->engine.Root()->attributes[6017] = sim::ibm::Value::Array({1, 2, 3});
    EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), TL_ERR_SCALE_READ);
}

TEST_P(CommandEntry, GetAllAndGetNextAnswerInTheResponse) {
    auto all = Request(RSM_ATTR_GETALL, "H1");
    CommandResponse response{};
    ASSERT_EQ(transport->SendCommand(handle, all.get(), &response), 0);
    // Here the transport allocates the list and hands it over, unlike a direct read into the
    // caller's array. The caller must release it with GlobalFree.
    auto* numbers = response.ListPointer<uint16_t>();
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(numbers[0], 1);
    EXPECT_GT(response.ListCount(), 20);
    GlobalFree(numbers);

    auto next = Request(RSM_ATTR_GETNEXT, "H1");
    // For this opcode the field is no count: it holds the attribute number to start after.
    // Starting after 3 gives 8, the next one this scanner has.
    next->wArgListCount = 3;
    CommandResponse nextResponse{};
    ASSERT_EQ(transport->SendCommand(handle, next.get(), &nextResponse), 0);
    AttributeEntry item = nextResponse.InlineEntry();
    EXPECT_EQ(item.wAttribNum, 8);
    EXPECT_EQ(item.vValue.uiVal, 1000);
}

// A value that came back with a refusing status fails the command and is freed by it: the
// caller gets no value to free, and none is left behind (the fixture counts what lives).
TEST_P(CommandEntry, AGetNextThatFailsLeavesNoValueBehind) {
    // Only requests with opcode 03 are altered; for the rest, nullopt lets the simulated scanner
    // answer as usual. The real answer is built first and just its status byte is overwritten, so
    // the refusal still carries a complete value to be parsed and freed.
    scanner->script = [this](const Bytes& r) -> std::optional<Bytes> {
        if (r.size() < 3 || r[2] != 0x03) return std::nullopt;
        Bytes answer = scanner->engine.Handle(r);
        if (answer.size() > 3) answer[3] = 1;  // refused, though a value came with it
        return answer;
    };
    // The text case matters most, because a string value owns memory while a number does not.
    for (uint16_t before : {uint16_t{533}, uint16_t{3}}) {  // a text next, then a number
        SCOPED_TRACE(before);
        auto next = Request(RSM_ATTR_GETNEXT, "H1");
        next->wArgListCount = before;
        CommandResponse response{};
        EXPECT_EQ(transport->SendCommand(handle, next.get(), &response), TL_ERR_CMD_FAILED);
    }
}

TEST_P(CommandEntry, QueuedCommandIsAnsweredWithWmRsm) {
    auto request = Request(RSM_ATTR_GET, "H1", CMD_MODE_ASYNC);
    // A queued command outlives this call's arguments, so its list must be a GlobalAlloc block,
    // not a local array. Once SendCommand returns 0 the list belongs to the transport, and the
    // test must not free it.
    auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, 2 * sizeof(int16_t)));
    numbers[0] = 534;
    numbers[1] = 8;
    request->pArgList = numbers;
    request->wArgListCount = 2;
    CommandResponse response{};
    // Zero means only that the command was queued. Its outcome arrives later in nStatus of the
    // posted reply.
    ASSERT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
    ASSERT_TRUE(window.WaitForCount(WM_RSM, 1));
    const auto message = window.Of(WM_RSM)[0];
    EXPECT_EQ(static_cast<uint64_t>(message.lParam), handle);
    const auto* reply = message.Block<CommandResponse>();
    EXPECT_EQ(reply->nReplyCode, REPLY_ATTRIBUTE_VALUES);
    EXPECT_EQ(reply->nStatus, 0);
    ASSERT_EQ(reply->ListCount(), 2);
    const auto* items = reply->ListPointer<AttributeEntry>();
    EXPECT_EQ(BytesFromBstr(items[0].vValue.bstrVal), "H1");
    EXPECT_EQ(items[1].vValue.uiVal, 1000);
    EXPECT_EQ(FieldText(reply->Identity.SerialNumber), "H1");
    EXPECT_EQ(FieldText(reply->Identity.ModelNumber), "HAND-1");
}

// Ownership on the failing path: the list was accepted into the queue, so it has to be freed there
// even though no reply is ever posted. Comparing live blocks before and after shows it.
TEST_P(CommandEntry, QueuedCommandThatFailsPostsNothingAndFreesItsData) {
    for (const char* refusal : {"00 04 50 00", "00 04 02 01"}) {  // MGMT_ERROR; a status
        SCOPED_TRACE(refusal);
        // Reads fail; writes go through.
        scanner->script = [refusal](const Bytes& r) -> std::optional<Bytes> {
            if (r[2] == 0x02) return HexBytes(refusal);
            return std::nullopt;
        };
        const auto before = plat::global_alloc_stats().live_blocks;
        auto request = Request(RSM_ATTR_GET, "H1", CMD_MODE_ASYNC);
        auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
        numbers[0] = 534;
        request->pArgList = numbers;
        request->wArgListCount = 1;
        CommandResponse response{};
        ASSERT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
        // A command queued after it is still answered: the failed one posted nothing.
        auto beep = Request(DEVICE_BEEP_CONTROL, "H1", CMD_MODE_ASYNC);
        beep->nArgInt = 1;
        ASSERT_EQ(transport->SendCommand(handle, beep.get(), &response), 0);
        ASSERT_TRUE(window.WaitForCount(WM_RSM, 1));
        // The worker answers in order: the first answer is the beep's.
        const auto* answer = window.Of(WM_RSM)[0].Block<CommandResponse>();
        EXPECT_NE(answer->nReplyCode, REPLY_ATTRIBUTE_VALUES);
        EXPECT_EQ(answer->nStatus, MGMT_SUCCESSFUL);
        // Waiting for one message would not notice a second, so the window is pumped once more
        // before the total is checked.
        window.Pump();
        EXPECT_EQ(window.Of(WM_RSM).size(), 1u);
        // Without this the second refusal would still find the first round's answer, and its wait
        // for one message would end at once.
        window.Clear();
        EXPECT_EQ(plat::global_alloc_stats().live_blocks, before);
    }
}

// The opposite ownership rule to a queued command: when SendCommand reports failure, the list was
// not taken over, and the caller frees it exactly once.
TEST_P(CommandEntry, CommandThatCannotBeQueuedFailsAndLeavesTheListToItsCaller) {
    const auto before = plat::global_alloc_stats().live_blocks;
    auto request = Request(RSM_ATTR_GET, "H1", CMD_MODE_ASYNC);
    auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
    numbers[0] = 534;
    request->pArgList = numbers;
    request->wArgListCount = 1;
    CommandResponse response{};
    EXPECT_EQ(transport->SendCommand(0, request.get(), &response), TL_FAILURE);  // no scanner 0
    GlobalFree(numbers);
    // Handle 0 is never queued.
    CCommandHandler& worker = *transport->CommandHandler();
    RMDRequest rmd{};
    // The worker is asked directly here, so its own refusal of handle 0 is tested apart from the
    // handle check in SendCommand.
    EXPECT_FALSE(worker.StoreData(0, rmd));
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before);

    // A plug-in whose worker does not run refuses to queue; the list stays the caller's,
    // which frees it once.
    CTransport idle(Profile());
    auto other =
        std::make_shared<EngineScanner>(idle, MakeNode("I1", "M", "Handheld Imager"), "USB-I1");
    idle.AddScanner(other);
    // The request still points at the list freed above, so it needs a new one before it can be
    // sent again.
    numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
    request->pArgList = numbers;
    EXPECT_EQ(idle.SendCommand(other->DeviceHandleValue(), request.get(), &response), TL_FAILURE);
    // One block more than at the start is the list itself, still alive after the refusal. Had the
    // transport freed it, the count would equal the start value and the GlobalFree below would be
    // a double free.
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before + 1);
    EXPECT_EQ(GlobalFree(numbers), nullptr);
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before);
}

// The scanner is still listed and open; the removal flag alone must stop the command before a
// packet goes out.
TEST_P(CommandEntry, ScannerLeavingForAnotherHostModeTakesNoCommand) {
    scanner->m_bDeviceRemovalInProgress = true;
    auto request = Request(DEVICE_BEEP_CONTROL, "H1");
    CommandResponse response{};
    EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), TL_FAILURE);
    EXPECT_TRUE(scanner->Requests().empty());
}

// The list is sent as one set packet per entry, each writing attribute 6000 with the action as its
// value: 0x31, 0x32 and 0x33 make three packets, in list order. When the scanner refuses, the
// sequence as a whole reports the failure.
TEST_P(CommandEntry, ActionSequenceReportsAFailedAction) {
    auto request = Request(SET_ACTION_SEQUENCE, "H1");
    int16_t actions[] = {0x31, 0x32, 0x33};
    request->pArgList = actions;
    request->wArgListCount = 3;
    request->nArgInt = 0;
    CommandResponse response{};
    EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
    EXPECT_EQ(OfOpcode(scanner->Requests(), 0x05).size(), 3u);
    EXPECT_EQ(scanner->Requests()[2], HexBytes("00 09 05 00 17 70 58 33 00"));
    scanner->engine.setStatus = 1;
    EXPECT_EQ(transport->SendCommand(handle, request.get(), &response), TL_ERR_CMD_FAILED);
}

// Direct and queued commands to a closed scanner differ in how they fail. The direct ones return
// TL_ERR_DEVICE_REMOVED, while the queued one is accepted with 0 and then dropped by the worker
// without a reply.
TEST_P(CommandEntry, ClosedScannerStillListedIsSentNothingAndAnswersFailure) {
    // A second scanner answers a queued command, so the worker's pass is seen to end.
    auto other = AddRoot(MakeNode("H2", "HAND-2", sim::ibm::kClassHandheld), "USB-H2");
    scanner->Close();  // closed, as by a removal that has not unlinked it yet
    auto get = Request(RSM_ATTR_GET, "H1");
    int16_t numbers[] = {533, 534};
    get->pArgList = numbers;
    get->wArgListCount = 2;
    AttributeEntry items[2] = {};
    CommandResponse response{};
    response.SetListPointer(items);
    response.SetListCount(2);
    EXPECT_EQ(transport->SendCommand(handle, get.get(), &response), TL_ERR_DEVICE_REMOVED);
    auto beep = Request(DEVICE_BEEP_CONTROL, "H1");
    beep->nArgInt = 1;
    EXPECT_EQ(transport->SendCommand(handle, beep.get(), &response), TL_ERR_DEVICE_REMOVED);
    auto queued = Request(DEVICE_BEEP_CONTROL, "H1", CMD_MODE_ASYNC);
    queued->nArgInt = 1;
    ASSERT_EQ(transport->SendCommand(handle, queued.get(), &response), 0);
    // Queued after the command for the closed scanner, so once its answer is in, the worker has
    // already dealt with that one. The handle in lParam shows whose answer it is.
    auto answered = Request(DEVICE_BEEP_CONTROL, "H2", CMD_MODE_ASYNC);
    answered->nArgInt = 1;
    ASSERT_EQ(transport->SendCommand(other->DeviceHandleValue(), answered.get(), &response), 0);
    ASSERT_TRUE(window.WaitForCount(WM_RSM, 1));
    window.Pump();
    ASSERT_EQ(window.Of(WM_RSM).size(), 1u);
    EXPECT_EQ(static_cast<uint64_t>(window.Of(WM_RSM)[0].lParam), other->DeviceHandleValue());
    EXPECT_TRUE(scanner->Requests().empty());
}

// Commands to one scanner must succeed while another, earlier in the list, is in the middle of
// opening on a second thread.
TEST_P(CommandEntry, CommandsWhileAnotherScannerOpens) {
    const ScannerPtr arriving =
        transport->NewScanner("\\\\?\\hid#vid_05e0&pid_1300#gone#0", 0x1300, 0x05E0, "USB-A1");
    transport->AddScanner(arriving);
    // Listed after the arriving one: every lookup of it passes the arriving scanner.
    auto later = AddRoot(MakeNode("H2", "HAND-2", sim::ibm::kClassHandheld), "USB-H2");
    std::thread open([&] { arriving->Open(false); });  // no such device: it fails
    for (int i = 0; i < 5; ++i) {
        auto beep = Request(DEVICE_BEEP_CONTROL, "H2");
        beep->nArgInt = 1;
        CommandResponse response{};
        // EXPECT rather than ASSERT matters here: an ASSERT would return from the test with the
        // thread still joinable, and destroying such a thread ends the whole program.
        EXPECT_EQ(transport->SendCommand(later->DeviceHandleValue(), beep.get(), &response), 0);
    }
    // The thread uses the arriving scanner through a reference to a local, so it must have
    // finished before the scanner is unlinked and the local goes away.
    open.join();
    transport->UnlinkScanner(arriving);
    EXPECT_EQ(OfOpcode(later->Requests(), 0x05).size(), 5u);
}

// The plug-in name becomes part of the test name, so it must be unique per profile and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(IbmModes, CommandEntry,
                         ::testing::Values(&kIbmHandheldProfile, &kIbmTableTopProfile),
                         [](const auto& info) { return std::string(info.param->szPlugInName); });

}  // namespace
