// The plug-in loader against the test plug-ins of tests/plugins.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "CommLib.h"
#include "EventHandler.h"
#include "hub_test_plugin.h"
#include "hub_test_support.h"
#include "platform/io.h"

namespace {

using hubtest::Record;
using hubtest::RecordSpec;

// Taken for each append and for the clear in Load, since the plug-ins call Journal from whatever
// thread the hub uses to call them.
std::mutex g_journalLock;
// Entries read "plugin:call" and stand in call order across all the plug-ins. Load empties the
// list, so a test compares only the calls its own hub caused.
std::vector<std::string> g_journal;

// Handed to the plug-ins as a plain function pointer, which is why the journal is a global and not
// a fixture member.
void Journal(const char* plugin, const char* call) {
    std::lock_guard lock(g_journalLock);
    g_journal.push_back(std::string(plugin) + ":" + call);
}

// A test plug-in loaded by the test first, so that it can be configured and read
// back; the loader later gets the same instance.
struct TestPlugin {
    // The path is built from the folder that Load gives the loader. Opening the same file twice in
    // one process yields one module with one set of globals, and the whole scheme of configuring
    // first and reading back later rests on that.
    explicit TestPlugin(const char* file) {
        const std::string path = std::string(HUB_TEST_PLUGIN_DIR) + "/" + file;
        module = LoadLibraryA(path.c_str());
        EXPECT_NE(module, nullptr) << path;
        configure = reinterpret_cast<PFN_HubTestPlugin_Configure>(
            GetProcAddress(module, "HubTestPlugin_Configure"));
        state = reinterpret_cast<PFN_HubTestPlugin_State>(
            GetProcAddress(module, "HubTestPlugin_State"));
    }
    // The config is taken by value, so filling in the default journal does not change the caller's
    // copy. A test that sets its own journal keeps it.
    void Configure(HubTestPluginConfig config) {
        if (config.journal == nullptr) config.journal = &Journal;
        configure(&config);
    }
    // Refers to the plug-in's live state and not to a snapshot. What is read through it changes
    // with the next Configure, which resets it.
    const HubTestPluginState& State() const { return *state(); }

    HMODULE module = nullptr;
    PFN_HubTestPlugin_Configure configure = nullptr;
    PFN_HubTestPlugin_State state = nullptr;
};

// Loads the test plug-ins into a hub. Only the plug-in "a" reports devices.
struct LoaderFixture : ::testing::Test {
    // Hub settings that a test wants the plug-ins to see must be made before this call, because
    // Init loads and initialises them. The plug-ins are configured before Init for the same
    // reason.
    void Load(const HubTestPluginConfig& configA) {
        {
            std::lock_guard lock(g_journalLock);
            g_journal.clear();
        }
        // The plug-in keeps the devices pointer without copying the records, so the array behind
        // it must live until Load returns.
        a.Configure(configA);
        // The libraries stay loaded between tests, so the others are reset as well. The default
        // config reports no devices and succeeds, which leaves all ids in a test to the plug-in
        // "a".
        for (TestPlugin* other : {&b, &c, &d, &e, &f}) other->Configure({});
        hub->m_CommLibManager.SetPluginFolder(HUB_TEST_PLUGIN_DIR);
        hub->Init();
    }
    // Copies the list so that tests can index it. The pointers lead to the hub's own Device
    // objects.
    std::vector<Device*> Roots() const {
        return std::vector<Device*>(hub->m_lstDevices.begin(), hub->m_lstDevices.end());
    }

    // The letter in each file name fixes the load order the journal is compared with. Declared
    // before the hub, the plug-ins are loaded before it is built and outlive it.
    TestPlugin a{"hub_a_first.so"}, b{"hub_b_second.so"}, c{"hub_c_nameless.so"},
        d{"hub_d_noinit.so"}, e{"hub_e_unknown.so"}, f{"hub_f_plain.so"};
    std::unique_ptr<CEventHandler> hub = hubtest::MakeHub();
};

// The journal is compared as a whole, so an extra call, a missing one or a swapped pair fails the
// test. For a plug-in with every export the order is global settings, name, logging, Init.
TEST_F(LoaderFixture, LoadsInFolderOrderAndBindsInTheContractOrder) {
    CVXConfigurator config;
    // The values set here differ from what a fresh HubTestPluginState holds, so finding them in
    // the plug-in proves that they were passed on.
    config.bSSDevDisable = 1;
    config.nMerakFlashRspTimeout = 1234;
    hub->SetConfigurator(&config);
    hub->SetUnsolicitedEvents(1);
    hub->SetDevInitDelay(250);

    Load({});

    // The plug-in journals under its configured name, so that name already appears on
    // SetGlobalConfigs, before the hub has asked for it. The last plug-in exports neither of the
    // two optional settings calls and leaves just two entries.
    const std::vector<std::string> expected = {
        "USBIBMHID:SetGlobalConfigs", "USBIBMHID:GetPlugInName",
        "USBIBMHID:SetLoggingConfiguration", "USBIBMHID:Init", "MERAK:SetGlobalConfigs",
        "MERAK:GetPlugInName", "MERAK:SetLoggingConfiguration", "MERAK:Init",
        // The library without GetPlugInName is freed again; USBHIDKB has no Init,
        // NOSUCHHOST is no host type: neither is initialised.
        "USBHIDKB:SetGlobalConfigs", "USBHIDKB:GetPlugInName", "USBHIDKB:SetLoggingConfiguration",
        "NOSUCHHOST:SetGlobalConfigs", "NOSUCHHOST:GetPlugInName",
        "NOSUCHHOST:SetLoggingConfiguration", "USBIBMTT:GetPlugInName", "USBIBMTT:Init"};
    EXPECT_EQ(g_journal, expected);

    std::vector<std::string> names;
    for (CommLib* lib : hub->m_lstCommLibs) names.emplace_back(lib->m_szPlugInName);
    // Five of the six libraries remain. Missing Init or having an unknown name does not remove a
    // plug-in from the list; missing GetPlugInName does.
    EXPECT_EQ(names, (std::vector<std::string>{"USBIBMHID", "MERAK", "USBHIDKB", "NOSUCHHOST",
                                               "USBIBMTT"}));
    for (CommLib* lib : hub->m_lstCommLibs) {
        // Init and SendCommand are bound as a pair. The test plug-in exports SendCommand in every
        // build, yet USBHIDKB must end up with both pointers null because its Init is absent.
        const bool serves = std::string_view(lib->m_szPlugInName) != "USBHIDKB" &&
                            std::string_view(lib->m_szPlugInName) != "NOSUCHHOST";
        EXPECT_EQ(lib->m_pfnInit != nullptr, serves) << lib->m_szPlugInName;
        EXPECT_EQ(lib->m_pfnSendCommand != nullptr, serves) << lib->m_szPlugInName;
        EXPECT_EQ(lib->m_strFriendlyName, lib->m_szPlugInName);
    }

    // What the plug-in was handed.
    const HubTestPluginState& s = a.State();
    EXPECT_EQ(s.unsolicitedEvents, 1);
    EXPECT_EQ(s.deviceInitDelay, 250);
    // Compares the whole object and not just the two fields set above, so a field lost on the way
    // through the raw block and FromBlock shows as well.
    EXPECT_EQ(std::memcmp(&s.config, &config, sizeof config), 0);
    EXPECT_EQ(s.loggingCalls, 1);
    // True when the plug-in saw a logger with more than one owner, meaning it was given a share in
    // an existing logger.
    EXPECT_TRUE(s.loggerShared);
    EXPECT_EQ(s.window, hub->m_hWnd);
    // A fresh state holds -1 ports and an IP value of -99, so the two zeros can only come from the
    // Init call.
    EXPECT_EQ(s.portCount, 0);
    EXPECT_EQ(s.ipCount, 0);
    EXPECT_EQ(e.State().initCalls, 0);
    EXPECT_TRUE(hub->m_lstDevices.empty());

    using spdlog::level::err;
    using spdlog::level::info;
    // Until GetPlugInName has answered, the lines carry the file name, and after that the
    // plug-in's own name. The total of 5 is the six files less the nameless one.
    const struct {
        spdlog::level::level_enum level;
        const char* text;
    } lines[] = {
        {info, "Loading COM Lib hub_a_first.so"},
        {info, "Retrieving the address of GetPlugInName in hub_a_first.so"},
        {info, "Setting Configurations of hub_a_first.so bSSDevDisable = 1 bDSDevDisable = 0"},
        {info, "Calling GetPlugInName in hub_a_first.so"},
        {info, "Loaded COM Lib friendly name is  USBIBMHID"},
        {info, "Retrieving the address of SendCommand in USBIBMHID"},
        {info, "Calling Init function in USBIBMHID"},
        {info, "Initialization of USBIBMHID completed. Number of devices = 0"},
        {info, "hub_c_nameless.so is not a valid COM Lib"},
        {err, "Retrieving the address of SendCommand or Init Failed in USBHIDKB"},
        {info, "COM Libs loaded. Number of COM Libs = 5"},
    };
    // Checks that each line is present, not the order in which they were logged.
    for (const auto& line : lines) {
        EXPECT_TRUE(hubtest::Log().Has(line.level, line.text)) << line.text;
    }
    // An unknown name is never bound.
    EXPECT_FALSE(hubtest::Log().Contains("SendCommand in NOSUCHHOST"));
}

// GetPlugInName is not told the buffer's size: a longer name is cut to the field and
// writes nowhere it should not.
TEST_F(LoaderFixture, APluginNameLongerThanItsFieldIsCut) {
    // GetPlugInName copies 301 bytes here, the 300 letters and the terminator, so the buffer the
    // loader passes must be larger than the name field itself.
    const std::string name(300, 'N');
    Load({.name = name.c_str()});
    ASSERT_FALSE(hub->m_lstCommLibs.empty());
    const CommLib& lib = *hub->m_lstCommLibs.front();
    // One place of the field goes to the terminator, hence PLUGIN_NAME_SIZE - 1 letters.
    EXPECT_EQ(lib.m_strFriendlyName, std::string(PLUGIN_NAME_SIZE - 1, 'N'));
    EXPECT_EQ(lib.m_pfnInit, nullptr);  // no host type of that name
}

// Serial roots take at most the ids up to 254, counted from where the counter stands.
TEST_F(LoaderFixture, SerialRecordsStopBelowTheLastId) {
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i] =
            Record({.devType = DEVTYPE_DIRECT, .serial = "S", .model = "M", .handle = i + 1});
        // The port number equals the record's index, so the port name of a root later tells which
        // record it came from.
        records[i].nComPort = static_cast<int32_t>(i);
    }
    // The counter holds the id given last, so the first root gets 11. It has to be set before
    // Load, which gives out the ids.
    hub->m_nNextDeviceId = 10;
    Load({.name = "SSI",
          .devices = records.data(),
          .deviceCount = records.size(),
          .reportedCount = 300});
    // Ids 11 to 254 make 254 - 11 + 1 = 244 roots. The last of them is record 243, which explains
    // "COM243" below.
    ASSERT_EQ(hub->m_lstDevices.size(), 244u);
    EXPECT_EQ(hub->m_lstDevices.front()->m_wScannerID, 11);
    EXPECT_EQ(hub->m_lstDevices.back()->m_wScannerID, 254);
    EXPECT_EQ(hub->m_lstDevices.back()->m_strPort, "COM243");
    EXPECT_EQ(g_DeviceList.GetCount(), 244);
}

// Ids run depth first: the direct scanner gets 1, the cradle 2, its children 3 and 4, and the last
// root 5. Neither empty slots nor the stray cordless record use up an id.
TEST_F(LoaderFixture, CradleWithChildrenInSlotsOneAndFive) {
    // Zeroed first, because the slots that are not filled must read as empty.
    PnPDeviceInfo children[CASCADE_SLOTS] = {};
    children[1] = Record({.devType = 3, .serial = "C1", .model = "CORDLESS", .handle = 0x20});
    children[5] = Record({.devType = 3, .serial = "C5", .model = "CORDLESS", .handle = 0x20});
    // This covers the unused slots too, so a slot with a scanner type and nothing else still has
    // to count as empty.
    for (PnPDeviceInfo& child : children) child.nScannerType = SCANNER_TYPES_IBMHID;

    PnPDeviceInfo records[4] = {
        Record({.devType = DEVTYPE_DIRECT,
                .serial = "hidden",
                .model = "hidden",
                .guid = "G1",
                .handle = 0x10,
                .rsmUnavailable = 1}),
        Record({.devType = DEVTYPE_CRADLE,
                .serial = "CR",
                .model = "CRADLE",
                .guid = "G2",
                .handle = 0x20}),
        Record({.devType = 3, .serial = "stray", .model = "CORDLESS", .handle = 0x30}),
        Record({.devType = DEVTYPE_CRADLE,
                .serial = "OP",
                .model = "OPOS",
                .guid = "G4",
                .handle = 0x40,
                .scannerType = SCANNER_TYPES_OPOS}),
    };
    records[0].wVID = 0x05E0;
    records[0].wPID = 0x1300;
    records[1].bHasCascadedDevices = 1;
    // Init copies the record but not the slots it points to, so the children array must stay alive
    // until Load returns.
    records[1].pCascadedDevices = children;
    records[1].nDeviceCount = 2;

    Load({.devices = records, .deviceCount = 4, .reportedCount = 4});

    const std::vector<Device*> roots = Roots();
    ASSERT_EQ(roots.size(), 3u);  // the cordless record is reached through its cradle only
    EXPECT_EQ(g_DeviceList.GetCount(), 3);

    const Device& direct = *roots[0];
    EXPECT_EQ(direct.m_wScannerID, 1);
    EXPECT_STREQ(direct.m_szSerialNumber, "");  // no management data: no identity
    // Missing management data blanks the serial number but not the GUID, nor the vendor and
    // product ids checked next.
    EXPECT_STREQ(direct.m_szGUID, "G1");
    EXPECT_EQ(direct.m_wVID, 0x05E0);
    EXPECT_EQ(direct.m_wPID, 0x1300);
    EXPECT_EQ(direct.m_nParentID, PARENT_ID_ROOT);
    EXPECT_STREQ(direct.m_szHostType, "USBIBMHID");

    const Device& cradle = *roots[1];
    EXPECT_EQ(cradle.m_wScannerID, 2);
    EXPECT_EQ(cradle.m_nParentID, PARENT_ID_CASCADE_ROOT);
    EXPECT_EQ(cradle.m_nCascadedCount, 2);
    ASSERT_NE(cradle.GetCascadedDevice(0), nullptr);
    ASSERT_NE(cradle.GetCascadedDevice(1), nullptr);
    // Children are indexed by position and not by slot: slots 1 and 5 become indices 0 and 1, and
    // index 2 is already past the end.
    EXPECT_EQ(cradle.GetCascadedDevice(2), nullptr);
    const Device& first = *cradle.GetCascadedDevice(0);
    const Device& second = *cradle.GetCascadedDevice(1);
    EXPECT_STREQ(first.m_szSerialNumber, "C1");
    EXPECT_STREQ(second.m_szSerialNumber, "C5");
    EXPECT_EQ(first.m_wScannerID, 3);
    EXPECT_EQ(second.m_wScannerID, 4);
    // The parent is named by its scanner id, here the cradle's 2, and not by its handle 0x20.
    EXPECT_EQ(first.m_nParentID, 2);
    EXPECT_EQ(first.m_hDevice, 0x20u);
    EXPECT_STREQ(first.m_szGUID, "");

    const Device& opos = *roots[2];
    EXPECT_EQ(opos.m_wScannerID, 5);
    // The host type follows the record's scanner type, not the name of the plug-in that sent it.
    EXPECT_STREQ(opos.m_szHostType, "USBOPOS");
    EXPECT_EQ(opos.m_strHostType, "USBOPOS");
    // Although no plug-in is named USBOPOS, the lookup must lead back to the one that reported the
    // device.
    EXPECT_EQ(hub->FindCommLib(opos.m_szHostType), hub->m_lstCommLibs.front());
}

// Records a plug-in should not send: each is clamped, and nothing is read or written
// past a record.
TEST_F(LoaderFixture, ClampsWhatDoesNotFit) {
    // Every slot is used, so the claimed count of 12 below can only be cut to the number of slots.
    PnPDeviceInfo full[CASCADE_SLOTS] = {};
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        full[i] = Record({.devType = 3, .serial = "F", .model = "M", .handle = 0x20});
    }
    // Used slots 0 and 3 leave a gap, so counting must go on past the first empty slot.
    PnPDeviceInfo sparse[CASCADE_SLOTS] = {};
    sparse[0] = Record({.devType = 3, .serial = "S0", .model = "M", .handle = 0x30});
    sparse[3] = Record({.devType = 3, .serial = "S3", .model = "M", .handle = 0x30});

    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i] =
            Record({.devType = DEVTYPE_DIRECT, .serial = "x", .model = "y", .handle = 0x100 + i});
    }
    // More than 8 children claimed, all 8 slots used.
    records[0] = Record({.serial = "A", .model = "CR", .handle = 0x20});
    records[0].bHasCascadedDevices = 1;
    records[0].pCascadedDevices = full;
    records[0].nDeviceCount = 12;
    // A child count that does not match the used slots.
    records[1] = Record({.serial = "B", .model = "CR", .handle = 0x30});
    records[1].bHasCascadedDevices = 1;
    records[1].pCascadedDevices = sparse;
    records[1].nDeviceCount = 5;
    // Strings that fill their arrays, without terminators.
    std::memset(records[2].SerialNumber, 'S', sizeof records[2].SerialNumber);
    std::memset(records[2].ModelNumber, 'M', sizeof records[2].ModelNumber);
    std::memset(records[2].GUID, 'G', sizeof records[2].GUID);
    std::memset(records[2].Firmware, 'F', sizeof records[2].Firmware);
    // Identity strings are dropped from a record without management data, so the flag must be 0
    // for the cutting of the strings to be seen at all.
    records[2].bRSMDataUnavailable = 0;

    // 300 reported, 255 written.
    Load({.devices = records.data(), .deviceCount = records.size(), .reportedCount = 300});

    const std::vector<Device*> roots = Roots();
    ASSERT_FALSE(roots.empty());
    // The first cradle takes id 1 and its eight children 2 to 9. The second cradle therefore gets
    // 10, the number its log line names below, and its two children 11 and 12.
    EXPECT_EQ(roots[0]->m_nCascadedCount, 8);
    EXPECT_EQ(roots[1]->m_nCascadedCount, 2);
    // Slot 3 ends up at index 1, right after slot 0.
    EXPECT_STREQ(roots[1]->GetCascadedDevice(1)->m_szSerialNumber, "S3");
    // The last place of each full array is given up for the terminator.
    EXPECT_EQ(std::string(roots[2]->m_szSerialNumber), std::string(SERIAL_NUMBER_SIZE - 1, 'S'));
    EXPECT_EQ(roots[2]->m_strModelNumber, std::string(MODEL_NUMBER_SIZE - 1, 'M'));
    EXPECT_EQ(roots[2]->m_strGUID, std::string(GUID_STRING_SIZE - 1, 'G'));
    EXPECT_EQ(std::string(roots[2]->m_szFirmware), std::string(19, 'F'));

    // The 10 children take ids too: the ids run out before the last 10 roots, which
    // are refused rather than listed without an id.
    EXPECT_EQ(hub->m_nNextDeviceId, MAX_NUM_DEVICES);
    // Every id goes either to a root or to one of the 8 + 2 children, so the roots number ten
    // fewer than the ids.
    EXPECT_EQ(roots.size(), static_cast<std::size_t>(MAX_NUM_DEVICES - 10));
    // Guards against a root that was listed although no id was left for it.
    for (Device* root : roots) {
        EXPECT_GE(root->m_wScannerID, 1);
        EXPECT_LE(root->m_wScannerID, MAX_NUM_DEVICES);
    }

    // Each clamp is logged.
    for (const char* text : {"USBIBMHID reported 300 devices; the first 255 are taken",
                             "USBIBMHID reports 12 cascaded devices under scanner 1 but 8 slots",
                             "USBIBMHID reports 5 cascaded devices under scanner 10 but 2 slots",
                             "Serial number of a device of USBIBMHID fills its field",
                             "Assigning Device ID: ID exceeding MAX_NUM_DEVICES"}) {
        EXPECT_TRUE(hubtest::Log().Contains(text)) << text;
    }
}

// The plug-in fills in its record and reports a count of 1 even though it returns a failure. The
// hub has to go by the result and leave the record alone, while the library stays listed with
// SendCommand bound.
TEST_F(LoaderFixture, FailedInitRegistersNothingButKeepsThePlugin) {
    PnPDeviceInfo record = Record({.serial = "A", .model = "B", .guid = "G", .handle = 1});
    Load({.initResult = TL_FAILURE, .devices = &record, .deviceCount = 1, .reportedCount = 1});
    EXPECT_TRUE(hub->m_lstDevices.empty());
    ASSERT_NE(hub->FindCommLib("USBIBMHID"), nullptr);
    EXPECT_NE(hub->FindCommLib("USBIBMHID")->m_pfnSendCommand, nullptr);
}

// A library that another user could have placed or changed is not loaded.
TEST(LoaderTrust, LibrariesWritableByOthersAreNotLoaded) {
    // Built without LoaderFixture, because the folder must hold this one library and nothing else:
    // LoadPlugins then returns either 0 or 1.
    auto hub = hubtest::MakeHub();
    const std::string folder = hubtest::MakeFolder("plugins");
    const std::filesystem::path file = std::filesystem::path(folder) / "hub_a_first.so";
    // A copy an earlier run of the case loaded is unlinked, not written over.
    std::filesystem::remove(file);
    // Works on a copy so that the changes of permission do not touch the folder the other tests
    // load from. Without options, copy_file fails if the target exists, so the removal above has
    // to come first.
    std::filesystem::copy_file(std::string(HUB_TEST_PLUGIN_DIR) + "/hub_a_first.so", file);
    hub->m_CommLibManager.SetPluginFolder(folder);
    using std::filesystem::perms;

    // The two conditions are tried one at a time. Here the file is writable by others while the
    // folder is not.
    std::filesystem::permissions(file, perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(hub->m_CommLibManager.LoadPlugins(hub.get()), 0);
    EXPECT_TRUE(hubtest::Log().Has(spdlog::level::err, "Loading COM Lib hub_a_first.so Failed"));
    // The file's bit is cleared before the folder's is set, so the second refusal can only be due
    // to the folder.
    std::filesystem::permissions(file, perms::others_write, std::filesystem::perm_options::remove);
    std::filesystem::permissions(folder, perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(hub->m_CommLibManager.LoadPlugins(hub.get()), 0);
    std::filesystem::permissions(folder, perms::others_write,
                                 std::filesystem::perm_options::remove);
    // With both bits cleared the same copy loads, which shows that the two zeros above came from
    // the permissions and not from a bad copy.
    EXPECT_EQ(hub->m_CommLibManager.LoadPlugins(hub.get()), 1);
}

// Serial and IP plug-ins get the configured ports or the IP value; their records
// become serial roots of the plug-in's own host type, with the identity of those that
// have management data.
struct InitArgumentsCase {
    // The name that plug-in "a" answers with, which decides the arguments it gets. It also becomes
    // the suffix of the test's name.
    const char* name;
    // The scanner type expected on the resulting root; it differs from the type in the records
    // except in the USBIBMHID case.
    int32_t code;
    int32_t portCount;
    int32_t ipCount;
};

// GoogleTest finds this by argument-dependent lookup and would otherwise print the parameter as
// raw bytes.
void PrintTo(const InitArgumentsCase& c, std::ostream* os) {
    *os << c.name;
}

class LoaderInitArguments : public LoaderFixture,
                            public ::testing::WithParamInterface<InitArgumentsCase> {};

// Three ports are configured under two host types, and each plug-in must get only the ports of its
// own name. For "SSI" these are 3 and 5, closed up to indices 0 and 1.
TEST_P(LoaderInitArguments, ByPluginName) {
    const InitArgumentsCase& param = GetParam();
    hub->AddPort(3);
    hub->SetPortBaud(3, 9600);
    hub->SetPortHostType(3, "SSI");
    // Port 4 gets its host type before its baud rate, port 3 the other way round; either order has
    // to work once the port is added.
    hub->AddPort(4);
    hub->SetPortHostType(4, "SSI_BT");
    hub->SetPortBaud(4, 115200);
    hub->AddPort(5);
    hub->SetPortHostType(5, "SSI");
    hub->SetIPDeviceCount(4);

    PnPDeviceInfo records[2] = {
        Record({.devType = DEVTYPE_RS232,
                .serial = "R",
                .model = "RS",
                .handle = 9,
                .scannerType = SCANNER_TYPES_IBMHID}),
        // Without management data a record's identity is not taken.
        Record({.devType = DEVTYPE_DIRECT,
                .serial = "hidden",
                .model = "hidden",
                .handle = 10,
                .rsmUnavailable = 1,
                .scannerType = SCANNER_TYPES_IBMHID}),
    };
    PnPDeviceInfo& root = records[0];
    CopyFixedString(root.DoM, "01JAN24");
    CopyFixedString(root.Firmware, "FW-0042-R00");
    CopyFixedString(records[1].DoM, "hidden");
    CopyFixedString(records[1].Firmware, "hidden");
    // Neither 7 nor 38400 is among the configured values, so finding them on the device proves
    // that they came from the record.
    root.nComPort = 7;
    root.nBaudRate = 38400;
    Load({.name = param.name, .devices = records, .deviceCount = 2, .reportedCount = 2});

    const HubTestPluginState& s = a.State();
    EXPECT_EQ(s.portCount, param.portCount);
    EXPECT_EQ(s.ipCount, param.ipCount);
    // The remaining names get no ports, so for them the count above is the whole check.
    if (param.code == SCANNER_TYPES_SSI) {
        EXPECT_EQ(s.ports[0].nComPort, 3);
        EXPECT_EQ(s.ports[0].nBaudRate, 9600);
        EXPECT_EQ(s.ports[1].nComPort, 5);
    } else if (param.code == SCANNER_TYPES_SSI_BT) {
        EXPECT_EQ(s.ports[0].nComPort, 4);
        EXPECT_EQ(s.ports[0].nBaudRate, 115200);
    }

    // Both records become roots, in the order in which they were reported.
    ASSERT_EQ(hub->m_lstDevices.size(), 2u);
    const Device& device = *hub->m_lstDevices.front();
    EXPECT_STREQ(device.m_szSerialNumber, "R");
    EXPECT_STREQ(device.m_szModelNumber, "RS");
    EXPECT_STREQ(device.m_szDoM, "01JAN24");
    EXPECT_STREQ(device.m_szFirmware, "FW-0042-R00");
    const Device& hidden = *hub->m_lstDevices.back();
    EXPECT_EQ(hidden.m_bRSMDataUnavailable, 1);
    for (const char* field :
         {hidden.m_szSerialNumber, hidden.m_szModelNumber, hidden.m_szDoM, hidden.m_szFirmware})
        EXPECT_STREQ(field, "");
    EXPECT_EQ(device.m_nScannerType, param.code);
    EXPECT_STREQ(device.m_szHostType, param.name);
    // Every name in the suite but USBIBMHID makes serial roots. In that one case the port stays
    // empty and the baud rate 0, although the record carries 7 and 38400.
    const bool serial = param.code != SCANNER_TYPES_IBMHID;
    EXPECT_EQ(device.m_bSerialRoot, serial ? 1 : 0);
    EXPECT_EQ(device.m_strPort, serial ? "COM7" : "");
    EXPECT_EQ(device.m_nBaudRate, serial ? 38400 : 0);
    EXPECT_EQ(device.m_nParentID, serial ? PARENT_ID_CASCADE_ROOT : PARENT_ID_ROOT);
}

// The last two numbers are the expected port count and IP value. The IP value of 4 reaches SSI_IP
// alone, and NIXMODB gets neither ports nor an IP value.
INSTANTIATE_TEST_SUITE_P(
    Names, LoaderInitArguments,
    ::testing::Values(InitArgumentsCase{"SSI", SCANNER_TYPES_SSI, 2, 0},
                      InitArgumentsCase{"SSI_BT", SCANNER_TYPES_SSI_BT, 1, 0},
                      InitArgumentsCase{"NIXMODB", SCANNER_TYPES_NIXMODB, 0, 0},
                      InitArgumentsCase{"SSI_IP", SCANNER_TYPES_SSI_IP, 0, 4},
                      InitArgumentsCase{"USBIBMHID", SCANNER_TYPES_IBMHID, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// "Config.xml" beside the program gives the serial and IP plug-ins their arguments.
constexpr char kConfig[] = R"(<?xml version="1.0" encoding="utf-8"?>
<config>
  <keyboard_emulation><LOCALE>1033</LOCALE></keyboard_emulation>
  <serial_mode_settings>
    <port id="3" baud="9600" name="SSI"/>
    <port name="SSI_BT" id="4" baud="115200"/>
    <port id="5" baud="19200" name="SSI"/>
  </serial_mode_settings>
  <ip_device_settings>
    <port>4</port>
  </ip_device_settings>
</config>)";

struct ConfigCase {
    const char* name;
    // The ports Init should receive, in the order of the file.
    std::vector<SerialPortSetting> ports;
    int32_t ipCount;
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class LoaderConfig : public LoaderFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(LoaderConfig, InitArgumentsFromConfigXml) {
    const ConfigCase& param = GetParam();
    const std::string folder = hubtest::MakeFolder("program");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the hub is made.
    std::ofstream(folder + "/Config.xml") << kConfig;
    // Replaces the fixture's hub, which was made without this folder. The file has to exist by
    // now, since making the hub reads it.
    hub = hubtest::MakeHub(folder);

    Load({.name = param.name});
    const HubTestPluginState& s = a.State();
    // Fatal on a mismatch, so the loop does not go on to compare ports that were never handed
    // over.
    ASSERT_EQ(s.portCount, static_cast<int32_t>(param.ports.size()));
    for (std::size_t i = 0; i < param.ports.size(); ++i) {
        EXPECT_EQ(s.ports[i].nComPort, param.ports[i].nComPort);
        EXPECT_EQ(s.ports[i].nBaudRate, param.ports[i].nBaudRate);
    }
    EXPECT_EQ(s.ipCount, param.ipCount);
}

// SSI gets ports 3 and 5 with the rates of the file, and SSI_IP gets the 4 from the port element
// under ip_device_settings.
INSTANTIATE_TEST_SUITE_P(
    Names, LoaderConfig,
    ::testing::Values(ConfigCase{"SSI", {{3, 9600}, {5, 19200}}, 0},
                      // The name before the id names no entry: port 4 keeps type 0.
                      ConfigCase{"SSI_BT", {}, 0}, ConfigCase{"SSI_IP", {}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// No plug-in is loaded here: the counts are read from the hub directly after it is made. An IP
// value of -1 is what stays when the file supplies none.
TEST(LoaderConfigFaults, ABadFileKeepsWhatWasReadBeforeTheFault) {
    const struct {
        std::string text;
        int32_t ports;
        int32_t ip;
    } cases[] = {
        // An id above 50: the entries before it stay.
        {R"(<config><serial_mode_settings><port id="3" baud="9600" name="SSI"/>)"
         R"(<port id="51" baud="9600" name="SSI"/></serial_mode_settings></config>)",
         1, -1},
        // Too long: nothing is taken.
        {R"(<config><serial_mode_settings><port id="3" baud="9600" name="SSI"/>)"
         R"(</serial_mode_settings><!--)" +
             std::string(2000, 'x') + "--></config>",
         0, -1},
        // Not the end the file must have.
        {R"(<config><serial_mode_settings><port id="3" baud="9600" name="SSI"/>)"
         R"(</serial_mode_settings></other>)",
         0, -1},
    };
    // Gives each case a folder of its own, so no case can read the file of the one before.
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = hubtest::MakeFolder("program" + std::to_string(n++));
        std::ofstream(folder + "/Config.xml") << c.text;
        auto hub = hubtest::MakeHub(folder);
        // The text is cut for the message because one case is more than 2000 characters long.
        EXPECT_EQ(hub->GetPortCount(), c.ports) << c.text.substr(0, 80);
        EXPECT_EQ(hub->GetIPDeviceCount(), c.ip);
        // The path in the platform's form, as the other lines give paths.
        const std::string path = plat::to_win_path_utf8(folder) + "\\Config.xml";
        // Both lines are expected in every case, even the first, where part of the file is kept.
        EXPECT_TRUE(hubtest::Log().Has(spdlog::level::info, "Config file path " + path));
        EXPECT_TRUE(
            hubtest::Log().Has(spdlog::level::err, "Configuration file is invalid. " + path));
    }
}

}  // namespace
