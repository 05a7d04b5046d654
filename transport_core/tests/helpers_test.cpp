// The small pieces of the framework: the work thread, the attribute holder, the GUID of a serial
// number, tree copies, tone names, the extended asset block read from a simulated scanner's USB
// strings, and the helpers built on single attribute exchanges.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "Attribute.h"
#include "DeviceDiscovery.h"
#include "DroppedDecode.h"
#include "HIDScanner.h"
#include "IbmProfiles.h"
#include "WorkThread.h"
#include "devicebus/pipe_server.h"
#include "ibmhid/scanner.h"
#include "platform/handle_faults.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "transport_fixture.h"
#include "window_messages.h"

namespace {

using namespace vxtest;

// The transport's work thread runs each job handed to it, and between jobs it waits for
// the next one: an idle worker is blocked, never spinning.
TEST(WorkThread, RunsEachJobAndWaitsBetweenJobs) {
    CWorkThread work;
    // The job runs on the worker while the test thread reads these two, so both are atomic. Zero
    // stands for "no job has run yet", which the check after the wait relies on.
    std::atomic<pid_t> worker{0};
    std::atomic<int> ran{0};
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The lambda captures the test's locals by reference, so the job must be finished before
        // they go out of scope; WaitIdle below makes sure of that before the values are read.
        work.Hand([&] {
            // The kernel's thread id is taken here, not the C++ one, because thread_state looks
            // the thread up by a pid_t.
            worker = static_cast<pid_t>(syscall(SYS_gettid));
            ++ran;
        });
        ASSERT_TRUE(work.WaitIdle(20000));
        // The count equals the round: 1 after the first job, 2 after the second. A job run twice,
        // or a worker that ended after its first job, would break this.
        EXPECT_EQ(ran.load(), round);
        ASSERT_NE(worker.load(), 0);
        // Idle is set just before the worker goes back to its wait: looked at until it
        // is there, within a bound.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // 'S' is the Linux state letter of a thread in an interruptible sleep. A spinning worker
        // would show 'R' until the ten seconds are over and fail the check after the loop.
        char state = thread_state(worker);
        while (state != 'S' && std::chrono::steady_clock::now() < bound) {
            std::this_thread::yield();
            state = thread_state(worker);
        }
        EXPECT_EQ(state, 'S');
    }
}

// Sizes and conversions of the attribute holder: scalars by type letter, then texts, arrays and
// flags, with the inputs each of them refuses.
TEST(AttributeHolder, RecordSizesByTypeLetter) {
    struct Case {
        char letter;
        std::size_t size;
    };
    // The sizes 5, 6 and 8 fit four fixed bytes plus a value of one, two or four bytes. 'Q' is a
    // letter without a size and gives 0, so a size of zero marks a type that cannot be serialized.
    const Case cases[] = {{'B', 5}, {'C', 5}, {'F', 5}, {'c', 5}, {'X', 5}, {'D', 8},
                          {'L', 8}, {'l', 8}, {'I', 6}, {'W', 6}, {'i', 6}, {'Q', 0}};
    for (const Case& c : cases) {
        CAttribute attribute(1, c.letter, 0, uint8_t{1});
        EXPECT_EQ(attribute.GetSerializedSize(), c.size) << c.letter;
    }
    CAttribute text(2, 'S', 0, "hello");
    EXPECT_EQ(text.GetSerializedSize(), 15u);
    text.AppendString(" world");
    EXPECT_EQ(BytesFromBstr(text.Value().bstrVal), "hello world");
    CAttribute array(3, 'A', 0, CAttribute::ElementType{'W'});
    EXPECT_EQ(array.Value().vt, VT_ARRAY | VT_UI2);
    // Both additions return 0, so the result is a success code and not the index of the new
    // element. A holder without an array answers -1, as the 'Z' case further down shows.
    EXPECT_EQ(array.AddArrayElement(uint32_t{0x12345}), 0);
    EXPECT_EQ(array.AddArrayElement(uint16_t{7}), 0);
    EXPECT_EQ(array.ElementCount(), 2);
    EXPECT_EQ(array.GetSerializedSize(), 11u);
    uint16_t* data = nullptr;
    // The access call locks the array and hands out a pointer to its first element; the pointer is
    // good only until the matching SafeArrayUnaccessData, so both elements are compared in
    // between.
    SafeArrayAccessData(array.Value().parray, reinterpret_cast<void**>(&data));
    EXPECT_EQ(data[0], 0x2345);  // cut to the element's width
    EXPECT_EQ(data[1], 7);
    SafeArrayUnaccessData(array.Value().parray);
    // Made from a value, an array counts the elements it holds, from its lower bound on.
    VARIANT held;
    VariantInit(&held);
    held.vt = VT_ARRAY | VT_UI1;
    // Five elements from lower bound 1 have the indexes 1 to 5. A count taken as upper bound plus
    // one would give 6, and the test expects 5.
    held.parray = SafeArrayCreateVector(VT_UI1, 1, 5);
    CAttribute copied(6, 'A', 0, &held);
    // The source is cleared before the holder is read, which destroys the source's array. The
    // checks that follow hold only if the holder made an array of its own.
    VariantClear(&held);
    EXPECT_EQ(copied.ElementCount(), 5);
    EXPECT_EQ(copied.GetSerializedSize(), 14u);
    // An element letter the holder does not know leaves the value empty instead of failing the
    // construction; the error shows only when an element is added.
    CAttribute none(4, 'A', 0, CAttribute::ElementType{'Z'});
    EXPECT_EQ(none.Value().vt, VT_EMPTY);
    EXPECT_EQ(none.AddArrayElement(uint8_t{1}), -1);
    // The 9 is not kept as a number: a flag is normalised to VARIANT_TRUE, which COM defines as
    // -1, so comparing the stored value with 1 or with 9 would fail.
    CAttribute flag(5, 'F', 0, uint8_t{9});
    EXPECT_EQ(flag.Value().vt, VT_BOOL);
    EXPECT_EQ(flag.Value().boolVal, VARIANT_TRUE);
    // Only a text takes an appended text, and no text appends nothing.
    flag.AppendString("more");
    EXPECT_EQ(flag.Value().vt, VT_BOOL);
    EXPECT_EQ(flag.Value().boolVal, VARIANT_TRUE);
    text.AppendString(nullptr);
    EXPECT_EQ(BytesFromBstr(text.Value().bstrVal), "hello world");
}

// A colon ends the GUID, and the colon and what follows are dropped. Without one, up to 32
// characters are taken whole; a longer serial loses its first four characters and gives at most 32
// of the rest.
TEST(Transport, GuidOfASerialNumber) {
    struct Case {
        const char* serial;
        const char* guid;
    };
    // The table below keeps bare pointers into these strings, so they are named locals that live
    // as long as the table.
    const std::string forty = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    const std::string thirtyTwo = forty.substr(0, 32);
    const std::string thirtyThree = forty.substr(0, 33);
    // Of the 40 characters, those at index 4 to 35 are taken, which is 32. Of the 33 characters
    // only 29 remain behind the first four, so the result is shorter than that of the 32-character
    // serial.
    const Case cases[] = {
        {"ABC:12", "ABC"},
        {":12", ""},
        {"ABCDEF", "ABCDEF"},
        {forty.c_str(), "456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {thirtyTwo.c_str(), thirtyTwo.c_str()},
        {thirtyThree.c_str(), "456789ABCDEFGHIJKLMNOPQRSTUVW"},  // bounded by the serial
    };
    for (const Case& c : cases) EXPECT_EQ(GuidFromSerial(c.serial), c.guid) << c.serial;
}

// A block the service's window no longer takes is freed by its poster.
TEST(Transport, ABlockThatCannotBePostedIsFreedByItsPoster) {
    // The handle is kept beyond the window's life on purpose: once the inner scope ends it names a
    // window that no longer exists, and posting to it fails.
    HWND gone;
    {
        const ServiceWindow window;
        gone = window.Handle();
    }
    // The counts are taken after the window is gone, so its own resources do not enter the
    // comparison and a difference can only come from the two posts.
    const LiveCounts before = Live();
    // The block belongs to PostServiceBlock from the call on, and the test keeps no pointer to
    // free it with. Both message kinds are tried, and GPTR zeroes the memory, so the device record
    // holds no pointer to cascaded slots.
    PostServiceBlock(gone, WM_DECODE, GlobalAlloc(GPTR, 64), 7);
    PostServiceBlock(gone, WM_DEVICE_NOTIFICATION, GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)), 7);
    EXPECT_EQ(Live(), before);
}

// The name is what stands behind the last slash or backslash, without its last extension. Only
// that extension goes, so "tone.x.wav" gives "tone.x", and a path with neither separator nor dot
// is returned whole.
TEST(Transport, ToneNameFromTheFilePath) {
    struct Case {
        const char16_t* path;
        const char* name;
    };
    const Case cases[] = {
        {u"C:\\tones\\beep.wav", "beep"}, {u"/a/b/tone.x.wav", "tone.x"}, {u"tone", "tone"}};
    for (const Case& c : cases) {
        auto request = std::make_unique<CommandRequest>();
        // The zeroed request also ends the path: std::copy below writes the characters without a
        // terminator, so the zero behind them has to be there already.
        std::memset(request.get(), 0, sizeof(CommandRequest));
        std::u16string path(c.path);
        std::copy(path.begin(), path.end(), request->wszArgString);
        EXPECT_EQ(CHIDScanner::ToneNameFromPath(request.get()), c.name);
    }
}

// The line of a decode no client gets: its place level by level from the scanner down, or
// the scanner's own; the scanner by serial number, or by address without one.
TEST(DroppedDecode, TheLineNamesThePlaceAndTheScanner) {
    struct Case {
        std::vector<uint8_t> slots;
        std::string serial;
        const char* line;
    };
    // Slots count from 0 in the data and from 1 in the line: {0, 1} is printed as 1/2 and {7} as
    // 8. An empty list means the scanner itself, and then the place is left out altogether.
    const Case cases[] = {
        {{0, 1},
         "CR1",
         "Decode data of 5 bytes read at 1/2 behind the scanner S/N CR1 is dropped: why"},
        {{7},
         "",
         "Decode data of 5 bytes read at 8 behind the scanner at USB-ADDR is dropped: why"},
        {{}, "CR1", "Decode data of 5 bytes of the scanner S/N CR1 is dropped: why"},
    };
    for (const Case& c : cases) {
        // The capture starts anew for each case, so the whole log can be compared with a single
        // expected line and an extra line would fail the test.
        const auto log = CaptureLog();
        LogDroppedDecode("Test", 5, c.slots, DroppedDecodeScanner(c.serial, "USB-ADDR"), "why");
        const std::vector<Line> expected{{spdlog::level::warn, "Test", c.line}};
        EXPECT_EQ(log->Lines(), expected);
    }
}

TEST(CascadeTree, CopiesAreDeepAndReleasedOnce) {
    PnPDeviceInfo root{};
    root.bPresent = 1;
    CopyFixedString(root.SerialNumber, "ROOT");
    root.byDevType = DEVTYPE_CRADLE;
    root.bHasCascadedDevices = 1;
    // The two slot arrays have different owners. This one comes from calloc and is given up
    // through ClearCascadedDevices; the posted copy made below is GlobalAlloc memory and goes back
    // through GlobalFree. Mixing the two would hand a block to the wrong heap.
    root.pCascadedDevices =
        static_cast<PnPDeviceInfo*>(std::calloc(CASCADE_SLOTS, sizeof(PnPDeviceInfo)));
    root.pCascadedDevices[3].bPresent = 1;
    CopyFixedString(root.pCascadedDevices[3].SerialNumber, "SLOT3");
    CopyFixedString(root.AssetInfo.modelnumber, "ASSET");
    // An absent slot with an old serial number still in it: the copy has to go by the presence
    // flag and must not carry the text along.
    root.pCascadedDevices[5].bPresent = 0;
    CopyFixedString(root.pCascadedDevices[5].SerialNumber, "GONE");

    const auto blocks = plat::global_alloc_stats().live_blocks;
    PnPDeviceInfo posted{};
    ASSERT_TRUE(CopyDevice(&posted, &root, true));
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks + 1);  // the slots in GlobalAlloc
    EXPECT_NE(posted.pCascadedDevices, root.pCascadedDevices);
    EXPECT_EQ(FieldText(posted.pCascadedDevices[3].SerialNumber), "SLOT3");
    EXPECT_EQ(posted.pCascadedDevices[5].SerialNumber[0], '\0');  // absent slots stay empty
    EXPECT_EQ(FieldText(posted.AssetInfo.modelnumber), "ASSET");
    GlobalFree(posted.pCascadedDevices);

    // The slot is found though the case differs: "slot3" matches "SLOT3". The slot is only marked
    // as absent, and the array stays in place until the clearing below.
    EXPECT_TRUE(MakeCascadedDeviceNotAvailable(&root, "slot3"));
    EXPECT_EQ(root.pCascadedDevices[3].bPresent, 0);
    ClearCascadedDevices(&root);
    EXPECT_EQ(root.pCascadedDevices, nullptr);
    EXPECT_EQ(root.bHasCascadedDevices, 0);
    // The first call set the pointer to null, and that is what makes a second one harmless;
    // without it the same array would be freed twice.
    ClearCascadedDevices(&root);  // nothing left to release
}

// Runs PopulateExAssetInfo against a scanner that answers with the USB strings a test chooses,
// keyed by string index. String 2 is the product; 11 and 12 carry the asset lines.
class AssetInfo : public TransportFixture {
protected:
    // Builds a new simulated scanner for the call, opens its path, fills the block and returns the
    // transport's result, 0 or -1 in these tests. The scanner is a local, so it is there until the
    // handle has been closed.
    int Read(const std::map<ULONG, std::string>& strings, ExAssetInfo* block) {
        sim::ibm::ScannerOptions options;
        options.strings = strings;
        sim::ibm::SimulatedScanner scanner(MakeNode("A1", "M", sim::ibm::kClassHandheld), options);
        HANDLE device = CreateFileW(plat::to_utf16(scanner.Path()).c_str(), 0, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        // An EXPECT, not an ASSERT: gtest's fatal checks return without a value and so cannot be
        // used in a function that returns an int.
        EXPECT_NE(device, INVALID_HANDLE_VALUE);
        const int rc = transport->PopulateExAssetInfo(reinterpret_cast<uint64_t>(device), block);
        CloseHandle(device);
        return rc;
    }
};

TEST_F(AssetInfo, TaggedLinesFillTheBlock) {
    ExAssetInfo block;
    // The filler tells apart "set to empty" and "not touched". After a successful read a field
    // without a line is empty, so the old 0x55 bytes must have been cleared.
    std::memset(&block, 0x55, sizeof block);
    const std::string forty(40, 'm');
    // String 11 is taken before string 12, so A becomes forty m's first and then "MODEL". Lines
    // may end in CR LF or in LF alone, and the blank line, the bare "x" and the unknown tag Q are
    // passed over without ending the read.
    ASSERT_EQ(Read({{2, sim::ibm::kAssetProduct},
                    {11, "A:" + forty + "\r\nH:S123\r\n\r\nx\r\nQ:ignored"},
                    {12, "J:1\nA:MODEL"}},
                   &block),
              0);
    EXPECT_EQ(FieldText(block.modelnumber), "MODEL");  // the later line wins
    EXPECT_EQ(FieldText(block.serialnumber), "S123");
    EXPECT_EQ(FieldText(block.permanent_host), "1");
    EXPECT_EQ(block.DoM[0], '\0');  // no line names it

    ASSERT_EQ(Read({{2, sim::ibm::kAssetProduct}, {11, "A:" + forty}, {12, "J:1"}}, &block), 0);
    // A value longer than its field is cut, not refused: of the 40 characters the first 32 remain
    // and the read still returns 0.
    EXPECT_EQ(FieldText(block.modelnumber), forty.substr(0, 32));

    // Eleven lines: the eleventh is not taken.
    std::string ten;
    // The ten lines fill string 11, so the E line in string 12 is the eleventh. This shows that
    // the limit counts over both strings together and does not start again with the second.
    for (int i = 0; i < 10; ++i) ten += "B:line" + std::to_string(i) + "\r\n";
    ASSERT_EQ(Read({{2, sim::ibm::kAssetProduct}, {11, ten}, {12, "E:01Jan24"}}, &block), 0);
    EXPECT_EQ(FieldText(block.product_rel_name), "line9");
    EXPECT_EQ(block.DoM[0], '\0');

    // A tagged line of one or two characters empties its field.
    ASSERT_EQ(
        Read({{2, sim::ibm::kAssetProduct}, {11, "A:MODEL\r\nH:S123"}, {12, "A\nH:"}}, &block), 0);
    // "A" has no colon and "H:" has no value, yet both count as lines of their tag. As string 12
    // comes later, they replace the "MODEL" and "S123" that string 11 had set.
    EXPECT_EQ(block.modelnumber[0], '\0');
    EXPECT_EQ(block.serialnumber[0], '\0');
}

TEST_F(AssetInfo, FailuresLeaveTheBlockAsItWas) {
    struct Case {
        const char* what;
        std::map<ULONG, std::string> strings;
    };
    // The product must match exactly, in letter case and in length, and both asset strings must be
    // there and not empty. The last two cases have the right product, so it is the asset string
    // that fails them.
    const Case cases[] = {
        {"product in other letter case",
         {{2, "tessel bar code scanner::ea"}, {11, "A:X"}, {12, "J:1"}}},
        {"product longer than expected",
         {{2, "Tessel Bar Code Scanner::EAX"}, {11, "A:X"}, {12, "J:1"}}},
        {"no first asset string", {{2, sim::ibm::kAssetProduct}, {12, "J:1"}}},
        {"empty second asset string", {{2, sim::ibm::kAssetProduct}, {11, "A:X"}, {12, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExAssetInfo block;
        std::memset(&block, 0x55, sizeof block);
        EXPECT_EQ(Read(c.strings, &block), -1);
        // A failed read leaves even the filler in place, while a successful one clears it; a
        // caller can therefore keep using the values it had before.
        EXPECT_EQ(static_cast<uint8_t>(block.modelnumber[0]), 0x55);
    }
}

// Gives each test one hand-held scanner with the serial number H9. Tests change the attributes of
// its simulated engine directly and then look at results, stored values or the packets sent.
class Helpers : public TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        scanner = AddRoot(MakeNode("H9", "HH", sim::ibm::kClassHandheld), "USB-H9");
    }
    std::shared_ptr<EngineScanner> scanner;
};

// A device closed while an exchange still holds it keeps its handle, with a line saying so:
// the exchange's write is not pulled from under it.
TEST_F(Helpers, ADeviceClosedDuringAnExchangeIsLeftOpen) {
    auto log = CaptureLog();
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, letGo = false;
    // Holds the exchange open from within: it reports that the request has arrived and then blocks
    // until the test lets go, so the close below is sure to meet a running exchange.
    scanner->onRequest = [&](const Bytes&) {
        std::unique_lock held(lock);
        inside = true;
        changed.notify_all();
        changed.wait(held, [&] { return letGo; });
    };
    // The exchange needs a thread of its own, because this one has to call CloseDevice while the
    // request is still blocked.
    std::thread exchange([&] { scanner->CheckToneStatus(5017); });
    bool held;
    {
        std::unique_lock wait(lock);
        held = changed.wait_for(wait, std::chrono::seconds(20), [&] { return inside; });
    }
    // Not an ASSERT: returning here would destroy a thread that has not been joined, which ends
    // the whole process. The test goes on, skips the close and still releases the exchange.
    EXPECT_TRUE(held);
    // The value is read before the close, since it is needed afterwards to find out whether the
    // handle still exists.
    const auto device = reinterpret_cast<HANDLE>(scanner->DeviceHandleValue());
    plat::set_time_scale(0.01);
    if (held) scanner->CloseDevice();
    plat::set_time_scale(1.0);
    // Waiting on a closed handle gives WAIT_FAILED, so any other result shows it is still open.
    // The zero timeout makes this a mere look at the state.
    EXPECT_NE(WaitForSingleObject(device, 0), WAIT_FAILED) << "the handle was closed";
    EXPECT_EQ(log->Count("Device handle of " + scanner->GetDevicePath() +
                         " left open: an exchange still holds the device"),
              1u);
    {
        std::lock_guard release(lock);
        // Set under the mutex that the blocked callback waits with; otherwise the change could
        // fall between its check and its sleep, and the wake-up would be lost.
        letGo = true;
    }
    changed.notify_all();
    exchange.join();
    // The callback refers to locals of this test, so it is taken off before they go, and only
    // after the join, when no exchange can be inside it.
    scanner->onRequest = nullptr;
}

// The status counts as good only as a 'B' value of 0 or 1. A 2 or 3, a value of 1 in another type
// and a missing attribute all end in the same -4.
TEST_F(Helpers, ToneStatusAfterADownload) {
    struct Case {
        char type;
        int64_t value;
        int rc;
    };
    const Case cases[] = {{'B', 1, 0}, {'B', 0, 0}, {'B', 2, -4}, {'B', 3, -4}, {'W', 1, -4}};
    for (const Case& c : cases) {
        scanner->engine.Root()->attributes[5017] = sim::ibm::Value::Scalar(c.type, c.value);
        EXPECT_EQ(scanner->CheckToneStatus(5017), c.rc) << c.type << c.value;
    }
    scanner->engine.Root()->attributes.erase(5017);
    EXPECT_EQ(scanner->CheckToneStatus(5017), -4);
}

TEST_F(Helpers, EventModeNeedsAContextAddressAndAlwaysLeavesSupervisorMode) {
    EXPECT_EQ(scanner->SetupScannerForEvents(true), 0);
    EXPECT_EQ(scanner->engine.Root()->attributes[5005].text, "1");
    EXPECT_EQ(scanner->engine.Root()->attributes[964].number, 1);
    EXPECT_EQ(scanner->engine.Root()->attributes[20010].number, 0);

    scanner->engine.Root()->attributes.erase(5005);
    scanner->engine.Root()->attributes[964].number = 0;
    // Drops the packets of the successful set-up, so the list below holds those of the failing
    // call alone.
    scanner->ClearRequests();
    EXPECT_EQ(scanner->SetupScannerForEvents(true), -4);
    EXPECT_EQ(scanner->engine.Root()->attributes[20010].number, 0);  // revoked again
    const auto sets = OfOpcode(scanner->Requests(), 0x05);
    // Exactly two writes, both to 20010: supervisor mode is switched on and off again, and
    // attribute 964 is not written once the context address 5005 is missing.
    ASSERT_EQ(sets.size(), 2u);
    // The packet read byte by byte: 00 09 is the length of nine, 05 the opcode, 4E 2A the number
    // 20010 (0x4E2A), 42 the letter 'B', and the last byte the value.
    EXPECT_EQ(sets[0], HexBytes("00 09 05 00 4E 2A 42 00 01"));  // 20010 = 1
    EXPECT_EQ(sets[1], HexBytes("00 09 05 00 4E 2A 42 00 00"));  // 20010 = 0
    EXPECT_EQ(scanner->SetupScannerForEvents(false), -4);
}

TEST_F(Helpers, EventModeIsSetUpWhenTheScannerRefusesTopologyEvents) {
    // The refusal is only logged: the set-up stands and supervisor mode is left.
    scanner->engine.Root()->attributes[964] = sim::ibm::Value::Scalar('F', 0, 0x01);
    EXPECT_EQ(scanner->SetupScannerForEvents(true), 0);
    EXPECT_EQ(scanner->engine.Root()->attributes[5005].text, "1");
    EXPECT_EQ(scanner->engine.Root()->attributes[964].number, 0);
    EXPECT_EQ(scanner->engine.Root()->attributes[20010].number, 0);
}

TEST_F(Helpers, FriendlyNameAndContextAddressNeedAnAnswer) {
    EXPECT_FALSE(scanner->IsBluetoothFriendlyNameAvailable());  // a corded scanner has none
    EXPECT_EQ(scanner->IsContextAddressAvailable(), 1);
    // A scanner that does not answer is reported like one without the attribute: the context
    // address that was available just before now gives 0.
    scanner->engine.silent = true;  // no answer is no attribute
    EXPECT_FALSE(scanner->IsBluetoothFriendlyNameAvailable());
    EXPECT_EQ(scanner->IsContextAddressAvailable(), 0);
}

TEST_F(Helpers, ToneUpdateStoresNameAfterAGoodStatus) {
    auto request = Request(UPDATE_DECODE_TONE, "H9");
    AttributeEntry item{};
    // ToEntry puts a text into the entry's variant, which the test then owns and frees with
    // VariantClear at the end. The request only points to the entry, so the entry must outlive
    // both commands.
    CAttribute(5018, 'S', 0, "data").ToEntry(&item);
    request->pArgList = &item;
    request->wArgListCount = 1;
    const std::u16string path = u"/tones/beep.wav";
    std::copy(path.begin(), path.end(), request->wszArgString);
    CommandResponse response{};
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response), 0);
    // The "data" sent as 5018 is gone: after the good status the name taken from the path, "beep",
    // is written to the same attribute.
    EXPECT_EQ(scanner->engine.Root()->attributes[5018].text, "beep");
    // The same request now fails, because a status of 2 makes the check return -4 and the command
    // passes that on as its own error.
    scanner->engine.Root()->attributes[5017].number = 2;  // the scanner says the download failed
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response),
              TL_ERR_CMD_FAILED);
    VariantClear(&item.vValue);
}

using ToneCheckLine = LoggedTransport<TransportFixture>;

// The check after a tone download starts with the transport's own line, whether the
// command or the scanner runs it.
TEST_P(ToneCheckLine, StartsWithTheTransportsLine) {
    auto scanner = AddRoot(MakeNode("H9", "HH", sim::ibm::kClassHandheld), "USB-H9");
    auto request = Request(UPDATE_DECODE_TONE, "H9");
    AttributeEntry item{};
    CAttribute(5018, 'S', 0, "data").ToEntry(&item);
    request->pArgList = &item;
    request->wArgListCount = 1;
    CommandResponse response{};
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response), 0);
    VariantClear(&item.vValue);
    // The check has already run once inside the command; this direct call is the second run, which
    // is why two starting lines are expected.
    EXPECT_EQ(scanner->CheckToneStatus(5017), 0);
    std::vector<Line> starts;
    // The filter uses the ending both transports' lines share, so a line with the other
    // transport's beginning is caught as well and then fails the comparison of the whole text.
    for (const Line& line : log->Lines())
        if (line.text.find("ToneStatus: Starting") != std::string::npos) starts.push_back(line);
    ASSERT_EQ(starts.size(), 2u);
    for (const Line& line : starts) {
        EXPECT_EQ(line.text, GetParam().line);
        EXPECT_EQ(line.level, spdlog::level::debug);
    }
}

// One case of a probe whose close fails, shared by two suites. The name becomes the end of the
// test's name, and line is the full text expected in the log.
struct ProbeCloseCase {
    const char* name;
    const TransportProfile* profile;
    bool arrival;  // the arrival form of discovery, else the enumeration form
    const char* line;
};
// gtest finds this by argument-dependent lookup and prints the name for a failing case; without it
// the struct would be shown as raw bytes.
void PrintTo(const ProbeCloseCase& c, std::ostream* out) {
    *out << c.name;
}

using ProbeCloseLine = LoggedTransport<TransportFixture, ProbeCloseCase>;

// A probe handle that does not close is logged with the transport's text, and the
// scanner it found is listed all the same.
TEST_P(ProbeCloseLine, IsLoggedWithTheTransportsText) {
    const ProbeCloseCase& c = GetParam();
    sim::ibm::ScannerOptions options;
    // The simulated device reports the usage the profile looks for, so discovery accepts it and
    // the failing close is the only thing out of order.
    options.usage = c.profile->wUsage;
    sim::ibm::SimulatedScanner device(MakeNode("PC1", "HH", sim::ibm::kClassHandheld), options);
    // The probe's close is the first of this thread from here on.
    plat::fail_close_after(0);
    // The arrival form gets the path alone, while the enumeration form also gets the vendor id and
    // the usage to look for. Both run on this thread, which the armed close failure depends on.
    const bool added =
        c.arrival ? transport->RegisterTesselDevice(device.Path().c_str())
                  : transport->RegisterTesselDevice(nullptr, device.Path().c_str(),
                                                    c.profile->wVendorId, c.profile->wUsage);
    EXPECT_EQ(plat::fail_close_after(-1), -1);  // the failure has happened
    EXPECT_TRUE(added);
    std::vector<Line> failed;
    for (const Line& line : log->Lines())
        if (line.text.find("GetLastError() = ") != std::string::npos) failed.push_back(line);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, c.line);
    EXPECT_EQ(failed[0].level, spdlog::level::err);
}

// A transport that logs each step of its enumeration.
inline constexpr TransportProfile kStepLoggingProfile = [] {
    // Only one flag differs from the hand-held profile, so a different result can only come from
    // it. The object has static storage, which lets the test cases keep a pointer to it.
    TransportProfile p = kIbmHandheldProfile;
    p.bEnumerationLogsEachStep = true;
    return p;
}();

using NonHidProbe = LoggedTransport<TransportFixture, ProbeCloseCase>;

// An interface under the vendor's id that opens but is no HID device is refused at its
// attributes: nothing is listed, its probe is closed with the probe's own failure text,
// and it is never taken for a device of another vendor.
TEST_P(NonHidProbe, IsRefusedAtItsAttributes) {
    const ProbeCloseCase& c = GetParam();
    sim::devicebus::WinUsbInfo info;
    // The vendor id is the right one, so the refusal cannot come from a vendor mismatch; it has to
    // come from the attribute query, which a device that is not HID cannot answer.
    info.vendor_id = c.profile->wVendorId;
    info.product_id = 0x1300;
    info.serial_number = "NOT-HID";
    info.interface_class = {
        0x6A1F0C42, 0x2B7D, 0x4E19, {0x9C, 0x31, 0x5D, 0x72, 0x0E, 0xA4, 0x18, 0x63}};
    info.pipes = {{.id = 0x81}, {.id = 0x02}};
    sim::devicebus::PipeDeviceServer device(sim::devicebus::winusb_device(info), {});
    plat::fail_close_after(0);
    const bool added = transport->RegisterTesselDevice(nullptr, device.path().c_str(),
                                                       c.profile->wVendorId, c.profile->wUsage);
    EXPECT_EQ(plat::fail_close_after(-1), -1);  // the probe was opened and its close failed
    EXPECT_FALSE(added);
    EXPECT_TRUE(transport->Scanners().empty());
    EXPECT_EQ(log->Count("HidD_GetAttributes returned FALSE"), 1u);
    std::vector<std::string> closes, others;
    for (const std::string& text : log->Texts()) {
        if (text.find("GetLastError() = ") != std::string::npos) closes.push_back(text);
        if (text.find("not a MERAK device") != std::string::npos) others.push_back(text);
    }
    // Comparing whole lists checks number and text at once: one close failure and no other. The
    // hand-held text differs from the one in ProbeCloseLine, where the same profile accepts the
    // device.
    EXPECT_EQ(closes, std::vector<std::string>{c.line});
    EXPECT_TRUE(others.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, NonHidProbe,
    ::testing::Values(ProbeCloseCase{"HandHeld", &kIbmHandheldProfile, false,
                                     "CloseHandle failure : GetLastError() = 6"},
                      ProbeCloseCase{"StepLogging", &kStepLoggingProfile, false,
                                     "CloseHandle failure : GetLastError() = 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// The hand-held transport words the failure differently for enumeration and arrival, while the
// table-top transport uses one text for both, so each form needs its own case.
INSTANTIATE_TEST_SUITE_P(
    Transports, ProbeCloseLine,
    ::testing::Values(ProbeCloseCase{"HandHeldEnumeration", &kIbmHandheldProfile, false,
                                     "CloseHandle() failed. GetLastError() = 6"},
                      ProbeCloseCase{"HandHeldArrival", &kIbmHandheldProfile, true,
                                     "CloseHanled() failed. GetLastError() = 6"},
                      ProbeCloseCase{"TableTopEnumeration", &kIbmTableTopProfile, false,
                                     "CloseHandle failure : GetLastError() = 6"},
                      ProbeCloseCase{"TableTopArrival", &kIbmTableTopProfile, true,
                                     "CloseHandle failure : GetLastError() = 6"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Transports, ToneCheckLine,
                         ::testing::Values(TransportLineCase{"HandHeld", &kIbmHandheldProfile,
                                                             "CheckDecodeToneStatus: Starting"},
                                           TransportLineCase{"TableTop", &kIbmTableTopProfile,
                                                             "CheckToneStatus: Starting"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Parts bound into the seams, recording what the framework asks of them.
struct TopologyRecord : ITopologyThreads {
    int started = 0, stopped = 0;
    void Start(CTransport&, const std::shared_ptr<CHIDScanner>&) override { ++started; }
    void Release(CHIDScanner&) override {}
    void Stop(CHIDScanner&) override { ++stopped; }
};
// Records the opcodes it is given. The second part of its outcome is true only for a tunnelled
// update and asks the framework to leave the tunnel open after the command.
struct FirmwareRecord : IFirmwareDownload {
    std::vector<int32_t> opcodes;
    int stopped = 0;
    Outcome Command(CTransport&, const std::shared_ptr<CHIDScanner>&, const CommandRequest* request,
                    CommandResponse*) override {
        opcodes.push_back(request->nOpcode);
        return {0, request->nOpcode == UPDATE_FIRMWARE_TUNNELED};
    }
    void SignalRemoved(CHIDScanner&) override {}
    void Stop(CHIDScanner&) override { ++stopped; }
};
struct HostModesRecord : IHostModes {
    int switched = 0;
    std::vector<std::string> detected;
    int Switch(CTransport&, const std::shared_ptr<CHIDScanner>&, const CommandRequest*,
               CommandResponse*) override {
        ++switched;
        return 0;
    }
    void DetectScannerType(CTransport&, PnPDeviceInfo* record) override {
        detected.emplace_back(FieldText(record->SerialNumber));
    }
};

TEST(Seams, BoundPartsAreCalledWhereTheFrameworkWaitsForThem) {
    // The parts are declared outside the inner scope because the transport holds pointers to them
    // and calls Stop while it is being destroyed.
    TopologyRecord topology;
    FirmwareRecord firmware;
    HostModesRecord hostModes;
    ServiceWindow window;
    {
        CTransport transport(kTestProfile, {&topology, &firmware, &hostModes});
        PnPDeviceInfo none[1];
        uint64_t count = 0;
        ASSERT_EQ(transport.Init(window.Handle(), none, &count), 0);
        auto root = MakeNode("SEAM", "CR", sim::ibm::kClassCradle);
        root->slots[0] = MakeNode("SEAM-C0", "CS", sim::ibm::kClassCordless);
        auto scanner = std::make_shared<EngineScanner>(transport, root, "USB-SEAM");
        transport.AddScanner(scanner);
        PnPDeviceInfo record{};
        // Preparing the scanner is what starts its topology thread and asks for its scanner type,
        // once each; the cordless scanner in slot 0 gets no detection of its own.
        transport.PrepareScanner(scanner, &record);
        EXPECT_EQ(topology.started, 1);
        EXPECT_EQ(hostModes.detected, std::vector<std::string>{"SEAM"});

        auto command = [&](int32_t opcode, const char* target) {
            auto request = std::make_unique<CommandRequest>();
            std::memset(request.get(), 0, sizeof(CommandRequest));
            request->nOpcode = opcode;
            request->byMode = CMD_MODE_SYNC;
            CopyFixedString(request->SerialNumber, target);
            CommandResponse response{};
            return transport.SendCommand(scanner->DeviceHandleValue(), request.get(), &response);
        };
        EXPECT_EQ(command(DEVICE_UPDATE_FIRMWARE, "SEAM"), 0);
        // The event is signalled while no tunnel is in use, so after an ordinary update the wait
        // succeeds at once; after the tunnelled one below the same look times out.
        EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
        // A tunnelled update keeps the tunnel to its cordless scanner.
        EXPECT_EQ(command(UPDATE_FIRMWARE_TUNNELED, "SEAM-C0"), 0);
        EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0),
                  static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(scanner->engine.Context(), (Bytes{1, 1}));
        // The recording part does nothing on the wire, so the test ends the update itself: first
        // the engine leaves the tunnel, then the event is signalled, before the next command goes
        // to the root.
        scanner->engine.Handle(HexBytes("00 06 13 00 01 01 01"));  // the update ends
        SetEvent(scanner->m_bIsTunneledForCommand);
        EXPECT_EQ(command(DEVICE_SWITCH_HOST_MODE, "SEAM"), 0);
        // The host-mode switch is missing from this list although it was sent through the same
        // path, so it went to the other part and not to the download.
        EXPECT_EQ(firmware.opcodes,
                  (std::vector<int32_t>{DEVICE_UPDATE_FIRMWARE, UPDATE_FIRMWARE_TUNNELED}));
        EXPECT_EQ(hostModes.switched, 1);
    }
    // Unload stops what the parts run.
    EXPECT_EQ(topology.stopped, 1);
    EXPECT_EQ(firmware.stopped, 1);
}

TEST_F(Helpers, AReadErrorOfAnyKindEndsTheReaderAndTellsTheExchanges) {
    plat::set_time_scale(0.01);
    // Input reports longer than the reader's buffer: every read fails at once.
    sim::ibm::ScannerOptions options;
    options.inputReportLength = 300;
    sim::ibm::SimulatedScanner device(MakeNode("RE1", "M", sim::ibm::kClassHandheld), options);
    // The scanner is made but not added to the transport, so the test itself opens it, ends its
    // reader and closes its device.
    const ScannerPtr reader = transport->NewScanner(device.Path().c_str(), 0x1300, 0x05E0, "RE1");
    reader->Open(false);
    reader->Close();  // the reader has ended once this returns
    EXPECT_TRUE(reader->m_bReadExited.load());
    // Ending the reader and closing the device are separate steps, in this order: the handle goes
    // only after the thread that reads from it has ended.
    reader->CloseDevice();
    plat::set_time_scale(1.0);
}

}  // namespace
