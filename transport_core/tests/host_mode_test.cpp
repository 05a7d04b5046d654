// Host-mode switching: the edits of the cable-configuration buffer, the exchanges of a
// switch in order, the failures that write nothing and leave supervisor mode on, and
// a scanner that is about to leave the bus after a switch to another mode.
#include <gtest/gtest.h>

#include "HostMode.h"
#include "transport_fixture.h"

namespace {

using namespace vxtest;

// An 80-byte buffer starting with bytes.
Bytes Buffer(std::initializer_list<uint8_t> bytes, std::size_t size = 80) {
    Bytes b(bytes);
    b.resize(size, 0);
    return b;
}

TEST(TrammelBuffer, EditsForAHostMode) {
    const Bytes xua{'X', 'U', 'A', 0x00, 0x0D};
    // Two entries, the second one "xua" in lower case with mode 1.
    Bytes twoEntries = Buffer({2, 0,   'A', 'B', 'C', 1,    2, 3, 4, 5, 6, 7, 8,
                               9, 'x', 'u', 'a', 0,   0x0D, 1, 0, 0, 0, 0, 0, 0});
    Bytes twoEntriesEdited = twoEntries;
    twoEntriesEdited[19] = 8;
    // One entry of another code: the new entry first, the old one after it.
    Bytes otherEntry = Buffer({1, 0, 'Q', 'R', 'S', 1, 2, 3, 4, 5, 6, 7, 8, 9});
    Bytes inserted = Buffer({2, 0,   'X', 'U', 'A', 0, 0x0D, 8, 0, 0, 0, 0, 0,
                             0, 'Q', 'R', 'S', 1,   2, 3,    4, 5, 6, 7, 8, 9});
    // Byte 1 of the new buffer is the new entry's (0), whatever the old one held.
    Bytes otherEntryMarked = otherEntry;
    otherEntryMarked[1] = 7;
    // An entry of another code ending in "UA" is no XUA entry.
    Bytes otherUa = otherEntry;
    otherUa[2] = 'Y';
    otherUa[3] = 'U';
    otherUa[4] = 'A';
    Bytes otherUaInserted = inserted;
    otherUaInserted[14] = 'Y';
    otherUaInserted[15] = 'U';
    otherUaInserted[16] = 'A';
    // Entries up to byte 66 still fit behind a new one; one more byte would be lost.
    Bytes full = Buffer({5, 0});
    for (std::size_t i = 2; i <= 66; ++i) full[i] = 'q';
    Bytes fullInserted = Buffer({6, 0, 'X', 'U', 'A', 0, 0x0D, 8});
    for (std::size_t i = 14; i <= 78; ++i) fullInserted[i] = 'q';
    Bytes overfull = full;
    overfull[67] = 'q';
    // "XUA" whose mode byte would lie beyond the 80 bytes is no entry.
    Bytes atTheEnd = Buffer({1, 0});
    atTheEnd[76] = 'X';
    atTheEnd[77] = 'U';
    atTheEnd[78] = 'A';
    // A partial match does not hide the entry that follows it.
    Bytes partial = Buffer({1, 0, 'X', 'X', 'U', 'A', 0, 0x0D, 1});
    Bytes partialEdited = partial;
    partialEdited[8] = 8;
    struct Case {
        const char* what;
        Bytes buffer;
        std::optional<Bytes> result;
    };
    const Case cases[] = {
        {"no entries", Buffer({}), Buffer({1, 0, 'X', 'U', 'A', 0, 0x0D, 8})},
        {"no entries, stray bytes", Buffer({0, 0, 9, 9}),
         Buffer({1, 0, 'X', 'U', 'A', 0, 0x0D, 8})},
        {"the second entry in lower case", twoEntries, twoEntriesEdited},
        {"one entry of another code", otherEntry, inserted},
        {"one entry of another code, byte 1 set", otherEntryMarked, inserted},
        {"one entry of another code ending in UA", otherUa, otherUaInserted},
        {"entries up to byte 66", full, fullInserted},
        {"an entry reaching byte 67", overfull, std::nullopt},
        {"XUA at bytes 76 to 78", atTheEnd, std::nullopt},
        {"a partial match first", partial, partialEdited},
        {"an empty buffer", Bytes{}, std::nullopt},
        {"255 entries and no XUA", Buffer({255, 0}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EditTrammelBuffer(c.buffer, 8), c.result);
    }
    EXPECT_EQ(FindXuaEntry(twoEntries), std::optional<std::size_t>(16));
    EXPECT_EQ(FindXuaEntry(atTheEnd), std::nullopt);
    // Resumed behind the byte that broke a match, a byte that failed as 'U' or 'A' starts
    // no match of its own.
    const Bytes xuxua = Buffer({1, 0, 'X', 'U', 'X', 'U', 'A', 0, 0x0D, 1});
    EXPECT_EQ(FindXuaEntry(xuxua), std::optional<std::size_t>(6));
    EXPECT_EQ(FindXuaEntry(xuxua, true), std::nullopt);
    EXPECT_EQ(FindXuaEntry(partial, true), std::nullopt);
    EXPECT_EQ(FindXuaEntry(twoEntries, true), std::optional<std::size_t>(16));
    EXPECT_EQ(FindXuaEntry(Buffer({1, 0, 'X', 'A', 'X', 'u', 'a', 0, 0x0D}), true),
              std::optional<std::size_t>(6));
    EXPECT_EQ(EditTrammelBuffer(partial, 8, true),
              Buffer({2, 0, 'X', 'U', 'A', 0,   0x0D, 8, 0,    0, 0,
                      0, 0, 0,   'X', 'X', 'U', 'A',  0, 0x0D, 1}));
}

TEST(TrammelBuffer, ScannerTypeOfATree) {
    PnPDeviceInfo root{};
    root.bPresent = 1;
    root.nScannerType = 6;
    std::vector<PnPDeviceInfo> slots(CASCADE_SLOTS);
    slots[2].bPresent = 1;
    slots[2].nScannerType = 6;
    slots[3].nScannerType = 6;  // not present: left alone
    root.pCascadedDevices = slots.data();
    root.bHasCascadedDevices = 1;
    ChangeScannerType(&root, 13);
    EXPECT_EQ(root.nScannerType, 13);
    EXPECT_EQ(slots[2].nScannerType, 13);
    EXPECT_EQ(slots[3].nScannerType, 6);
}

class HostMode : public TransportFixture {
protected:
    HostMode() { seams.hostModes = &switcher; }

    int Switch(EngineScanner& scanner, int mode, bool silent, bool permanent) {
        auto request = Request(DEVICE_SWITCH_HOST_MODE,
                               std::string(FieldText(scanner.m_DevInfo.SerialNumber)));
        request->nArgIntList[HOST_MODE_ARG_CODE] = mode;
        request->nArgIntList[HOST_MODE_ARG_RESERVED] = 0;
        request->nArgIntList[HOST_MODE_ARG_SILENT] = silent ? 1 : 0;
        request->nArgIntList[HOST_MODE_ARG_PERMANENT] = permanent ? 1 : 0;
        CommandResponse response{};
        return transport->SendCommand(scanner.DeviceHandleValue(), request.get(), &response);
    }
    // The SET/STORE packets of attribute 135 (opcode 5 or 6, number 00 87).
    static std::vector<Bytes> CableWrites(const std::vector<Bytes>& requests) {
        std::vector<Bytes> out;
        for (const auto& r : requests)
            if (r.size() > 6 && (r[2] == 0x05 || r[2] == 0x06) && r[4] == 0x00 && r[5] == 0x87)
                out.push_back(r);
        return out;
    }
    // The values written to the supervisor attribute 20010 (4E 2A), in order.
    static std::vector<int> Supervisor(const std::vector<Bytes>& requests) {
        std::vector<int> out;
        for (const auto& r : requests)
            if (r.size() >= 9 && r[2] == 0x05 && r[4] == 0x4E && r[5] == 0x2A) out.push_back(r[8]);
        return out;
    }

    CHostModeSwitch switcher;
};

TEST_F(HostMode, SwitchWritesTheEditedBufferAndSupervisorModeStaysOn) {
    struct Case {
        const char* what;
        bool silent, permanent;
        uint8_t opcode;
        std::vector<uint8_t> sequence;  // opcodes on the wire
    };
    const Case cases[] = {
        {"plain", false, false, 0x05, {0x20, 0x05, 0x02, 0x05}},
        {"permanent", false, true, 0x06, {0x20, 0x05, 0x02, 0x06}},
        {"silent", true, false, 0x05, {0x20, 0x05, 0x05, 0x02, 0x05}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto root = MakeNode("HM-" + std::to_string(n), "HH-1000", sim::ibm::kClassHandheld);
        auto scanner = AddRoot(root, "USB-HM-" + std::to_string(n++));
        EXPECT_EQ(Switch(*scanner, 8, c.silent, c.permanent), 0);
        const auto requests = scanner->Requests();
        EXPECT_EQ(Opcodes(requests), c.sequence);
        // The cable configuration is read alone.
        EXPECT_EQ(OfOpcode(requests, 0x02), std::vector<Bytes>{HexBytes("00 06 02 00 00 87")});
        const auto writes = CableWrites(requests);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0][2], c.opcode);
        EXPECT_EQ(Supervisor(requests), (std::vector<int>{1}));
        EXPECT_EQ(root->attributes.at(135).bytes, Buffer({1, 0, 'X', 'U', 'A', 0, 0x0D, 8}));
        if (c.silent) {
            EXPECT_EQ(OfOpcode(requests, 0x05)[1], HexBytes("00 09 05 00 17 73 58 01 00"));
        }
        // Leaving for OPOS: every later command is skipped and reaches nothing.
        scanner->ClearRequests();
        EXPECT_EQ(Switch(*scanner, 1, false, false), TL_FAILURE);
        EXPECT_TRUE(scanner->Requests().empty());
    }
}

TEST_F(HostMode, SwitchToTheHandHeldModeLeavesTheScannerUsable) {
    auto root = MakeNode("HM-U", "HH-1000", sim::ibm::kClassHandheld);
    root->attributes.at(135).bytes = Buffer({1, 0, 'X', 'U', 'A', 0, 0x0D, 8});
    auto scanner = AddRoot(root, "USB-HM-U");
    EXPECT_EQ(Switch(*scanner, 1, false, false), 0);
    EXPECT_EQ(root->attributes.at(135).bytes, Buffer({1, 0, 'X', 'U', 'A', 0, 0x0D, 1}));
    scanner->ClearRequests();
    EXPECT_EQ(Switch(*scanner, 1, false, false), 0);
    EXPECT_FALSE(scanner->Requests().empty());
}

TEST_F(HostMode, FailuresWriteNothingAndSupervisorModeStaysAsTheyLeftIt) {
    struct Case {
        const char* what;
        std::function<void(sim::ibm::Node&, EngineScanner&)> prepare;
        std::vector<int> supervisor;
    };
    Bytes overfull = Buffer({5, 0});
    for (std::size_t i = 2; i <= 67; ++i) overfull[i] = 'q';
    const Case cases[] = {
        {"no management data (version 1)",
         [](sim::ibm::Node&, EngineScanner& s) {
             std::lock_guard lock(s.m_crsCascadedDevices);
             s.m_DevInfo.byRSMVersion = RSM_VERSION_NONE;
         },
         {}},
        {"no cable configuration",
         [](sim::ibm::Node& n, EngineScanner&) { n.attributes.erase(135); },
         {1}},
        {"an edit that would drop an entry",
         [overfull](sim::ibm::Node& n, EngineScanner&) { n.attributes.at(135).bytes = overfull; },
         {1}},
        {"the write refused",
         [](sim::ibm::Node& n, EngineScanner&) { n.attributes.at(135).property = sim::ibm::kRead; },
         {1}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto root = MakeNode("HM-F" + std::to_string(n), "HH-1000", sim::ibm::kClassHandheld);
        auto scanner = AddRoot(root, "USB-HM-F" + std::to_string(n++));
        c.prepare(*root, *scanner);
        const Bytes before = root->attributes.count(135) ? root->attributes.at(135).bytes : Bytes{};
        EXPECT_EQ(Switch(*scanner, 8, false, true), TL_ERR_CMD_FAILED);
        const auto requests = scanner->Requests();
        EXPECT_EQ(Supervisor(requests), c.supervisor);
        if (c.supervisor.empty()) {
            EXPECT_EQ(Opcodes(requests), Bytes{0x20});
        }
        if (root->attributes.count(135)) {
            EXPECT_EQ(root->attributes.at(135).bytes, before);
        }
        EXPECT_FALSE(scanner->m_bDeviceRemovalInProgress.load());
    }
}

}  // namespace
