// The device registry: scanner ids with the backup list, device commands through the
// plug-in of the host type, and the searches in cascade trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommLib.h"
#include "EventHandler.h"
#include "hub_test_support.h"
#include "opcodes.h"

namespace {

// A case names just the fields it depends on; the rest stay empty. The views own no text: a
// temporary such as "G" + std::to_string(i) lives only to the end of the full expression that
// calls MakeDevice, so a DeviceDesc built from one must not be kept.
struct DeviceDesc {
    std::string_view guid = "";
    std::string_view serial = "";
    std::string_view model = "";
    uint8_t rsmUnavailable = 0;
    std::string_view prevGuid = "";
};

// Returns a bare pointer that the caller owns until it puts the device into a list or below a
// parent. Devices that stay outside both, such as the arriving ones and the search patterns, are
// deleted by their tests.
Device* MakeDevice(const DeviceDesc& desc) {
    auto* device = new Device;
    device->SetGUID(desc.guid);
    device->SetSerialNumber(desc.serial);
    device->SetModelNumber(desc.model);
    device->SetPrevGUID(desc.prevGuid);
    device->m_bRSMDataUnavailable = desc.rsmUnavailable;
    return device;
}

// parked waits in the backup list when arriving asks for an id; keepsId tells whether the two must
// be taken for the same scanner.
struct IdCase {
    const char* name;
    DeviceDesc parked;
    DeviceDesc arriving;
    bool keepsId;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the bytes of the struct.
void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

// Cases keep views into this string, so it must live as long as they do. Its length matters: a
// parked GUID of exactly 32 characters is expected to become the previous GUID, a shorter one is
// not.
const std::string kGuid32(32, 'A');

class DeviceIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(DeviceIds, AReturningScannerKeepsItsId) {
    const IdCase& c = GetParam();
    auto hub = hubtest::MakeHub();
    // Held for the whole body, because the test itself writes the id counter and the backup list.
    std::lock_guard lock(hub->m_crsDeviceList);
    // Far from the parked id 17, so the two outcomes cannot be confused: a scanner taken as new
    // gets 41, the counter being advanced before it is used.
    hub->m_nNextDeviceId = 40;
    Device* parked = MakeDevice(c.parked);
    parked->m_wScannerID = 17;
    parked->AddCascadedDevice(MakeDevice({.serial = "child"}));  // parked with its child
    hub->m_lstBackup.push_back(parked);

    Device* arriving = MakeDevice(c.arriving);
    // The call gets the address of the pointer, so the checks below use whatever arriving points
    // to afterwards.
    ASSERT_TRUE(hub->AssignDeviceId(&arriving));
    EXPECT_EQ(arriving->m_wScannerID, c.keepsId ? 17 : 41);
    // A match takes the parked entry out of the backup list; without a match it must stay there
    // for a later return.
    EXPECT_EQ(hub->m_lstBackup.empty(), c.keepsId);
    if (c.keepsId) {
        // ByGuidOf32 expects the 32 letters and not "OLD". ByPreviousGuid has the short GUID "G9",
        // so the parked scanner's own previous GUID "P1" is carried over instead.
        const std::string expectedPrev(c.parked.guid.size() == 32 ? c.parked.guid
                                                                  : c.parked.prevGuid);
        EXPECT_EQ(arriving->m_strPrevGUID, expectedPrev);
        // The previous GUID is held twice, as a string and as a character buffer, and both must
        // agree.
        EXPECT_STREQ(arriving->m_szPrevGUID, expectedPrev.c_str());
    }
    delete arriving;
}

// A serial counts only together with its model: S with M matches under a new GUID, S with N does
// not. Without management data the serial and model of the arriving scanner are not enough
// (SerialRoot); its GUID is what matches, against the parked GUID, the parked serial without
// trailing blanks ("ABC") or the parked previous GUID ("P1"). The names become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeviceIds,
    ::testing::Values(
        IdCase{"ByGuid",
               {.guid = "G1", .serial = "S", .model = "M"},
               {.guid = "G1", .rsmUnavailable = 1},
               true},
        IdCase{"ByGuidOf32", {.guid = kGuid32, .prevGuid = "OLD"}, {.guid = kGuid32}, true},
        IdCase{"BySerialAndModel",
               {.guid = "G1", .serial = "S", .model = "M"},
               {.guid = "G2", .serial = "S", .model = "M"},
               true},
        IdCase{"OtherModel",
               {.serial = "S", .model = "M"},
               {.guid = "G2", .serial = "S", .model = "N"},
               false},
        IdCase{"SerialWithTrailingBlanks",
               {.serial = "ABC \t\r\n", .prevGuid = "P"},
               {.guid = "ABC", .rsmUnavailable = 1},
               true},
        IdCase{"ByPreviousGuid",
               {.guid = "G9", .prevGuid = "P1"},
               {.guid = "P1", .rsmUnavailable = 1},
               true},
        // Serial-port, Bluetooth and IP scanners: no GUID, no management data.
        IdCase{"SerialRoot",
               {.serial = "S", .model = "M"},
               {.serial = "S", .model = "M", .rsmUnavailable = 1},
               false},
        IdCase{"NoManagementDataSameSerial",
               {.serial = "S"},
               {.guid = "X", .serial = "S", .rsmUnavailable = 1},
               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceIdsExhausted, TwoHundredFiftyFiveIdsThenTheOldestParkedOneThenRefusal) {
    auto hub = hubtest::MakeHub();
    std::lock_guard lock(hub->m_crsDeviceList);
    for (int i = 1; i <= MAX_NUM_DEVICES; ++i) {
        Device* device = MakeDevice({.guid = "G" + std::to_string(i)});
        ASSERT_TRUE(hub->AssignDeviceId(&device));
        // Ids count up from 1; 0 is left to mean that a scanner has none.
        ASSERT_EQ(device->m_wScannerID, i);
        hub->AppendRootDevice(device);
    }
    Device* extra = MakeDevice({.guid = "new"});
    // A refusal leaves the device with the caller, which offers the same object again below.
    EXPECT_FALSE(hub->AssignDeviceId(&extra));  // 255 roots listed

    // Two roots leave for the backup list; a newcomer takes the oldest parked id.
    for (int i = 0; i < 2; ++i) {
        Device* leaving = hub->m_lstDevices.front();
        hub->m_lstDevices.pop_front();
        // The root has to leave both m_lstDevices and g_DeviceList before it is parked, here with
        // its handle cleared. The first two roots go, so ids 1 and 2 are parked in that order.
        g_DeviceList.Remove(leaving);
        leaving->m_hDevice = 0;
        hub->m_lstBackup.push_back(leaving);
    }
    EXPECT_TRUE(hub->AssignDeviceId(&extra));
    // The GUID "new" matches neither parked scanner, so id 1 is reused from the oldest entry and
    // is not a scanner coming back.
    EXPECT_EQ(extra->m_wScannerID, 1);
    hub->AppendRootDevice(extra);
    Device* another = MakeDevice({.guid = "another"});
    // This device gets id 2 but is never appended. The list therefore stays at 254 roots, and the
    // next refusal cannot come from the limit on roots.
    EXPECT_TRUE(hub->AssignDeviceId(&another));
    EXPECT_EQ(another->m_wScannerID, 2);

    // 254 roots and nobody parked: no id is left, so the scanner is refused rather
    // than listed with id 0.
    Device* last = MakeDevice({.guid = "last"});
    EXPECT_FALSE(hub->AssignDeviceId(&last));
    EXPECT_EQ(last->m_wScannerID, 0);
    delete another;
    delete last;
}

// ---- Device commands -------------------------------------------------------------

struct Sent {
    uint64_t handle;
    int32_t opcode;
    std::string serial;
    int32_t items;
    // This field and those after it stay 0 for a command without an argument list, such as the
    // reboot.
    int16_t attribute;
    char type;
    VARTYPE vt;
    int value;
};
// Global because RecordCommand is called through a plain function pointer, which carries no state;
// the fixture empties it for each test.
std::vector<Sent> g_sent;

// Serves as the plug-in's send function. It copies what the tests compare out of the request, so
// nothing recorded points into the caller's memory after the call, and it reports success.
int RecordCommand(uint64_t handle, const CommandRequest* request, CommandResponse* response) {
    EXPECT_NE(response, nullptr);
    Sent sent{handle, request->nOpcode, request->SerialNumber, request->nItemCount, 0, 0, 0, 0};
    EXPECT_EQ(request->byMode, CMD_MODE_SYNC);
    if (request->pArgList != nullptr) {
        const AttributeEntry& entry = request->ArgEntries()[0];
        EXPECT_EQ(request->wArgListCount, 1);
        sent.attribute = entry.wAttribNum;
        sent.type = entry.cType;
        sent.vt = entry.vValue.vt;
        // Reads the one-byte member of the VARIANT, which is meaningful for VT_UI1; the test that
        // checks this value checks vt as well.
        sent.value = entry.vValue.bVal;
    }
    g_sent.push_back(sent);
    return TL_SUCCESS;
}

// Gives each test a hub with one plug-in and a listed cradle whose tree is two levels deep.
struct CommandFixture : ::testing::Test {
    CommandFixture() {
        g_sent.clear();
        auto* lib = new CommLib;
        CopyFixedString(lib->m_szPlugInName, "USBIBMHID");
        lib->m_strFriendlyName = "USBIBMHID";
        lib->m_pfnSendCommand = &RecordCommand;
        // The hub member is declared further down, but its initializer has already run when the
        // constructor body starts.
        hub->m_lstCommLibs.push_back(lib);

        // cradle -> (c1 -> g1), c2, (c3 without management data -> g3)
        cradle = Add(nullptr, "cradle", 0);
        Device* c1 = Add(cradle, "c1", 0);
        Add(c1, "g1", 0);
        Add(cradle, "c2", 0);
        // Only c3 lacks management data; its child g3 has it. That shows whether a command passes
        // over the scanner alone or its whole branch.
        Device* c3 = Add(cradle, "c3", 1);
        Add(c3, "g3", 0);
        hub->AppendRootDevice(cradle);
    }
    // The order of the calls fixes the places: c1 is child 0 of the cradle and c3 is child 2. All
    // devices share the handle 0x55, so recorded commands are told apart by serial number. Without
    // a parent the device is a root that the caller still has to list.
    Device* Add(Device* parent, std::string_view serial, uint8_t rsmUnavailable) {
        Device* device =
            MakeDevice({.serial = serial, .model = "M", .rsmUnavailable = rsmUnavailable});
        device->SetHostType("USBOPOS");  // served by the USBIBMHID plug-in
        device->m_hDevice = 0x55;
        if (parent != nullptr) parent->AddCascadedDevice(device);
        return device;
    }
    std::vector<std::string> Serials() const {
        std::vector<std::string> serials;
        for (const Sent& sent : g_sent) serials.push_back(sent.serial);
        return serials;
    }

    std::unique_ptr<CEventHandler> hub = hubtest::MakeHub();
    Device* cradle = nullptr;
};

// Children come before their parent. g3 is missing although it could be managed, because the walk
// does not go below c3; for the same reason a cradle without management data ends with nothing
// sent at all.
TEST_F(CommandFixture, RebootGoesBottomUpAndSkipsScannersWithoutManagement) {
    cradle->RebootBottomToTop();
    EXPECT_EQ(Serials(), (std::vector<std::string>{"g1", "c1", "c2", "cradle"}));
    for (const Sent& sent : g_sent) {
        EXPECT_EQ(sent.opcode, REBOOT_SCANNER);
        EXPECT_EQ(sent.handle, 0x55u);
    }
    g_sent.clear();
    cradle->m_bRSMDataUnavailable = 1;
    cradle->RebootBottomToTop();
    EXPECT_TRUE(g_sent.empty());
}

// Takes the same path through the tree as the reboot, but each command carries one attribute entry
// with the value 1.
TEST_F(CommandFixture, SilentSwitchSetsTheAttributeBottomUp) {
    cradle->SetSilentSwitchOptionBottomToTop();
    EXPECT_EQ(Serials(), (std::vector<std::string>{"g1", "c1", "c2", "cradle"}));
    for (const Sent& sent : g_sent) {
        EXPECT_EQ(sent.opcode, RSM_ATTR_SET);
        EXPECT_EQ(sent.items, 1);
        EXPECT_EQ(sent.attribute, ATTR_SILENT_SWITCH);
        EXPECT_EQ(sent.type, 'X');
        EXPECT_EQ(sent.vt, VT_UI1);
        EXPECT_EQ(sent.value, 1);
    }
}

TEST_F(CommandFixture, NoPluginOfTheHostTypeSendsNothing) {
    // Only the cradle's host type changes, and the one loaded plug-in does not serve it; the
    // command is dropped instead of going to the wrong plug-in.
    cradle->SetHostType("MERAK");
    cradle->SelfReboot();
    EXPECT_TRUE(g_sent.empty());
}

// Unlike the commands, the flags do pass through c3 and reach g3. The firmware-update lock is a
// flag of its own, which neither SetLocked nor SetFWUpdateInProgress sets.
TEST_F(CommandFixture, FlagsReachEveryDescendant) {
    // An address with no object behind it: it may be stored and compared, but not dereferenced.
    auto* owner = reinterpret_cast<CVellicor*>(0x42);
    cradle->SetLocked(1);
    cradle->SetLockOwner(owner);
    cradle->SetFWUpdateInProgress(1);
    Device* g3 = cradle->GetCascadedDevice(2)->GetCascadedDevice(0);
    EXPECT_EQ(g3->m_bIsLocked, 1);
    EXPECT_EQ(g3->m_pLockOwner, owner);
    EXPECT_EQ(g3->m_bIsFWUpdateInProgress, 1);
    EXPECT_EQ(g3->m_bIsFWUpdateLocked, 0);
}

// ---- Searches --------------------------------------------------------------------

TEST_F(CommandFixture, SearchesFindDeepRecordsAndTheirPaths) {
    // The searches leave their results in members of the hub, so the lock has to cover both the
    // search and the reading of its result.
    std::lock_guard lock(hub->m_crsDeviceList);
    Device* c1 = cradle->GetCascadedDevice(0);
    Device* g1 = c1->GetCascadedDevice(0);
    g1->m_wScannerID = 9;

    DeviceIdentity identity{};
    CopyFixedString(identity.SerialNumber, "g1");
    CopyFixedString(identity.ModelNumber, "M");
    ASSERT_TRUE(hub->FindCascadedDevice(cradle, &identity));
    EXPECT_EQ(hub->m_pFoundDevice, g1);
    CopyFixedString(identity.ModelNumber, "other");
    // The serial still fits; the other model alone makes the search fail.
    EXPECT_FALSE(hub->FindCascadedDevice(cradle, &identity));

    Device* duplicate = MakeDevice({.serial = "g1", .model = "M"});
    // 0 means found. The listed scanner's id 9 is copied into the duplicate, and the hub notes the
    // parent, the place below it and the path. The path leaves out the root, so for cradle, c1, g1
    // it holds c1 alone.
    ASSERT_EQ(hub->FindCascadedDuplicates(cradle, duplicate), 0);
    EXPECT_EQ(duplicate->m_wScannerID, 9);
    EXPECT_EQ(hub->m_pDuplicateParent, c1);
    EXPECT_EQ(hub->m_nDuplicateIndex, 0);
    ASSERT_EQ(hub->m_nDuplicatePathDepth, 1);
    EXPECT_EQ(hub->m_apDuplicatePath[0], c1);
    delete duplicate;

    PnPDeviceInfo block = hubtest::Record({.serial = "g1", .model = "M"});
    ASSERT_EQ(hub->FindCascadedParent(cradle, &block), 0);
    // Despite its name, m_pParentDevice is the matching scanner itself, not the one above it.
    EXPECT_EQ(hub->m_pParentDevice, g1);
    ASSERT_EQ(hub->m_nDevicePathDepth, 1);
    EXPECT_EQ(hub->m_apDevicePath[0], c1);
    EXPECT_EQ(hub->FindCascadedParent(g1, &block), -1);  // no children
}

// Lines written on the way down a cascade or by a shared helper name the function that
// was called, as every line does.
TEST_F(CommandFixture, LinesNameTheFunctionCalledNotItsHelpers) {
    Device* c1 = cradle->GetCascadedDevice(0);
    c1->m_wScannerID = 4;
    c1->GetCascadedDevice(0)->m_wScannerID = 9;
    // Drops the lines written while the fixture was set up, so the exact comparisons below see
    // only this test's calls.
    hubtest::Log().Clear();
    c1->SelfReboot();
    c1->SetSilentSwitchOption();
    {
        std::lock_guard lock(hub->m_crsDeviceList);
        DeviceIdentity identity{};
        CopyFixedString(identity.SerialNumber, "g1");
        CopyFixedString(identity.ModelNumber, "M");
        ASSERT_TRUE(hub->FindCascadedDevice(cradle, &identity));
        Device* duplicate = MakeDevice({.serial = "g1", .model = "M"});
        EXPECT_EQ(hub->FindCascadedDuplicates(cradle, duplicate), 0);
        delete duplicate;
    }
    auto& log = hubtest::Log();
    EXPECT_EQ(log.Sites("SelfReboot Call"),
              (std::vector<std::string>{"Device::SelfReboot|SelfReboot Call REBOOT_SCANNER for "
                                        "Scanner ID = 4 through USBIBMHID Com Lib"}));
    EXPECT_EQ(log.Sites("SetSilentSwitchOption Call"),
              (std::vector<std::string>{
                  "Device::SetSilentSwitchOption|SetSilentSwitchOption Call RSM_ATTR_SET for "
                  "Scanner ID = 4 through USBIBMHID Com Lib"}));
    // g1 lies below c1: found by the search's second level.
    EXPECT_EQ(log.Sites("Matching Cascaded device found"),
              (std::vector<std::string>{
                  "CEventHandler::FindCascadedDevice|Matching Cascaded device found"}));
    const std::vector<std::string> compared = log.Sites("Event: S/N = g1");
    // A level is compared completely before the search goes down, and the root is not compared.
    // The match at g1 ends the search, so g3 gets no line.
    ASSERT_EQ(compared.size(), 4u);  // c1, c2, c3, then g1 below c1
    for (const std::string& line : compared)
        EXPECT_EQ(line.substr(0, line.find('|')), "CEventHandler::FindCascadedDevice") << line;
    EXPECT_EQ(compared.back(),
              "CEventHandler::FindCascadedDevice|Event: S/N = g1 Model = M. Cascaded Device: "
              "S/N = g1 Model = M. ");
    EXPECT_EQ(log.Sites("FindCascadedDuplicates:"),
              (std::vector<std::string>{"CEventHandler::FindCascadedDuplicates|"
                                        "FindCascadedDuplicates: Matching Cascaded device "
                                        "found. List Device ID = 9"}));
}

TEST(DeviceSearch, DepthIsBoundedOnAChainDeeperThanEightLevels) {
    auto hub = hubtest::MakeHub();
    std::lock_guard lock(hub->m_crsDeviceList);
    Device* root = MakeDevice({.serial = "level0", .model = "M"});
    // The index equals the level: chain[0] is the root and chain[8] the deepest scanner a search
    // may reach.
    std::vector<Device*> chain{root};
    for (int level = 1; level <= 12; ++level) {
        Device* child = MakeDevice({.serial = "level" + std::to_string(level), .model = "M"});
        chain.back()->AddCascadedDevice(child);
        chain.push_back(child);
    }
    hub->AppendRootDevice(root);
    // The scanner an event names is found on each of the eight levels below the root, and
    // on none deeper.
    for (int level = 1; level <= 12; ++level) {
        SCOPED_TRACE(level);
        DeviceIdentity identity{};
        CopyFixedString(identity.SerialNumber, "level" + std::to_string(level));
        CopyFixedString(identity.ModelNumber, "M");
        // Cleared each round; otherwise the scanner found at level 8 would still stand there when
        // the search for level 9 fails.
        hub->m_pFoundDevice = nullptr;
        const bool reached = level <= static_cast<int>(MAX_SEARCH_DEPTH);
        EXPECT_EQ(hub->FindCascadedDevice(root, &identity), reached);
        EXPECT_EQ(hub->m_pFoundDevice, reached ? chain[static_cast<std::size_t>(level)] : nullptr);
    }
    PnPDeviceInfo block = hubtest::Record({.serial = "level12", .model = "M"});
    EXPECT_EQ(hub->FindCascadedParent(root, &block), -1);
    // The path depth must stay within the limit even after a search that failed on a chain deeper
    // than it.
    EXPECT_LE(hub->m_nDevicePathDepth, static_cast<int32_t>(MAX_SEARCH_DEPTH));
    block = hubtest::Record({.serial = "level8", .model = "M"});
    // Level 8 is the last one within the limit, so this search has the same boundary as
    // FindCascadedDevice.
    EXPECT_EQ(hub->FindCascadedParent(root, &block), 0);
}

}  // namespace
