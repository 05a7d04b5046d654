// Host types, the serial-port table, the device of an event and the registry flag.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EventHandler.h"
#include "hub_test_support.h"
#include "platform/io.h"
#include "platform/registry.h"

namespace {

// A name that is not in the table gives -1. Lower case or a single trailing blank is enough to
// miss, and an empty or null name is answered the same way.
TEST(HubSettings, HostTypeNamesCompareExactly) {
    const struct {
        const char* name;
        int32_t code;
    } cases[] = {{"MERAK", 2},   {"merak", -1},  {"MERAK ", -1},   {"USBOPOS", 13}, {"SSI", 3},
                 {"SSI_BT", 11}, {"SSI_IP", 15}, {"USBIBMHID", 6}, {"", -1},        {nullptr, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(CEventHandler::GetScannerTypeFromName(c.name), c.code)
            << (c.name ? c.name : "null");
    }
}

// "before" is a marker that shows whether the call wrote at all. A code without a name
// (SCANNER_TYPES_NIXMODB, 99) must leave the device's earlier name in place, not clear it.
TEST(HubSettings, HostTypeNameOfACode) {
    auto hub = hubtest::MakeHub();
    Device device;
    device.SetHostType("before");
    hub->SetHostTypeName(SCANNER_TYPES_NIXMODB, &device);
    EXPECT_STREQ(device.m_szHostType, "before");
    hub->SetHostTypeName(99, &device);
    EXPECT_STREQ(device.m_szHostType, "before");
    hub->SetHostTypeName(SCANNER_TYPES_OPOS, &device);
    // The device holds the name twice, as a character array and as a string, and one call has to
    // set both.
    EXPECT_STREQ(device.m_szHostType, "USBOPOS");
    EXPECT_EQ(device.m_strHostType, "USBOPOS");
}

TEST(HubSettings, PortTableWriters) {
    auto hub = hubtest::MakeHub();
    EXPECT_EQ(hub->GetPortCount(), 0);
    // The two counts start differently: no ports is 0, while the IP device count starts at -1.
    EXPECT_EQ(hub->GetIPDeviceCount(), -1);

    // A name or baud written before the element's id changes nothing.
    hub->SetPortHostType(-1, "SSI");
    hub->AddPort(3);
    hub->SetPortBaud(3, 9600);
    // Two entries of port 5: the second element's values go to the first entry.
    hub->AddPort(5);
    hub->SetPortBaud(5, 1200);
    hub->SetPortHostType(5, "SSI_BT");
    // A repeated port number appends another entry and is not merged. The setters look the port up
    // from the front, so 4800 and SSI replace 1200 and SSI_BT in entry 1, and entry 2 keeps its
    // zeros.
    hub->AddPort(5);
    hub->SetPortBaud(5, 4800);
    hub->SetPortHostType(5, "SSI");
    hub->SetPortHostType(7, "SSI");  // no such entry

    ASSERT_EQ(hub->GetPortCount(), 3);
    EXPECT_EQ(hub->GetPortEntry(0).nBaud, 9600);
    // Still 0, since the "SSI" written while the table was empty was not kept for port 3.
    EXPECT_EQ(hub->GetPortEntry(0).nHostType, 0);
    EXPECT_EQ(hub->GetPortEntry(1).nBaud, 4800);
    EXPECT_EQ(hub->GetPortEntry(1).nHostType, SCANNER_TYPES_SSI);
    EXPECT_EQ(hub->GetPortEntry(2).nBaud, 0);
    EXPECT_EQ(hub->GetPortEntry(2).nHostType, 0);

    SerialPortSetting ports[MAX_SERIAL_PORTS] = {};
    // The result is the number of entries with this host type, and the matches are packed from
    // index 0: port 5 is entry 1 of the table but lands in ports[0].
    ASSERT_EQ(hub->GetSerialPortSettings(SCANNER_TYPES_SSI, ports), 1);
    EXPECT_EQ(ports[0].nComPort, 5);
    EXPECT_EQ(ports[0].nBaudRate, 4800);
    EXPECT_EQ(hub->GetSerialPortSettings(SCANNER_TYPES_SSI_BT, ports), 0);

    // Three entries are in already, so 47 of these 60 fit and the last 13 are dropped without
    // disturbing the count.
    for (int i = 0; i < 60; ++i) hub->AddPort(i);  // the table holds 50
    EXPECT_EQ(hub->GetPortCount(), static_cast<int32_t>(MAX_PORT_ENTRIES));
}

TEST(HubSettings, ConfigFileMissingOrPresent) {
    auto hub = hubtest::MakeHub(hubtest::MakeFolder("empty"));
    EXPECT_FALSE(hub->UpdatePortInfo());

    const std::string folder = hubtest::MakeFolder("withconfig");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the hub reads it.
    std::ofstream(folder + "/Config.xml") << std::string(5000, 'x');
    auto other = hubtest::MakeHub(folder);
    // True tells only that the file was there, not that any setting came out of it.
    EXPECT_TRUE(other->UpdatePortInfo());
    EXPECT_EQ(other->GetPortCount(), 0);  // far too long: nothing taken
    EXPECT_EQ(other->GetIPDeviceCount(), -1);
}

// ---- The device of an event --------------------------------------------------------

struct GetDeviceFixture : ::testing::Test {
    // The hub is ready here although it is declared further down, because member initializers run
    // before the constructor body. Only the root gets a handle; the child is reached through it.
    GetDeviceFixture() {
        root = new Device;
        root->m_hDevice = 0x10;
        root->SetGUID("GUIDROOT");
        root->SetSerialNumber("RS");
        root->SetModelNumber("RM");
        child = new Device;
        child->SetSerialNumber("CS");
        child->SetModelNumber("CM");
        root->AddCascadedDevice(child);
        hub->AppendRootDevice(root);
    }
    // Builds the identity an event would carry, zeroed first so that fields not passed stay empty,
    // and holds the device list lock during the lookup.
    Device* Find(uint64_t handle, uint8_t devType, std::string_view serial, std::string_view model,
                 std::string_view guid = "") {
        DeviceIdentity identity{};
        CopyFixedString(identity.SerialNumber, serial);
        CopyFixedString(identity.ModelNumber, model);
        CopyFixedString(identity.GUID, guid);
        identity.byDevType = devType;
        std::lock_guard lock(hub->m_crsDeviceList);
        return hub->GetDevice(handle, &identity);
    }

    std::unique_ptr<CEventHandler> hub = hubtest::MakeHub();
    Device* root = nullptr;
    Device* child = nullptr;
};

TEST_F(GetDeviceFixture, ByHandleThenIdentity) {
    // A cradle is found by its GUID; the wrong serial and model numbers do not matter.
    EXPECT_EQ(Find(0x10, DEVTYPE_CRADLE, "x", "y", "GUIDROOT"), root);
    EXPECT_EQ(Find(0x10, DEVTYPE_DIRECT, "RS", "RM"), root);
    EXPECT_EQ(Find(0x10, DEVTYPE_CORDLESS, "CS", "CM"), child);
    // The model alone is not enough, and a cordless event does not fall back to the root as a
    // serial one does.
    EXPECT_EQ(Find(0x10, DEVTYPE_CORDLESS, "??", "CM"), nullptr);
    // The handle is tested first: a fitting identity under another handle finds nothing.
    EXPECT_EQ(Find(0x11, DEVTYPE_DIRECT, "RS", "RM"), nullptr);
    // A serial cascade root stands for an event that none of its children matches.
    EXPECT_EQ(Find(0x10, DEVTYPE_RS232, "RS", "RM"), root);
    EXPECT_EQ(Find(0x10, DEVTYPE_RS232, "CS", "CM"), child);
    EXPECT_EQ(Find(0x10, DEVTYPE_RS232, "??", "??"), root);
    // Device types outside the handled ones find nothing, even with the root's own numbers.
    EXPECT_EQ(Find(0x10, 0, "RS", "RM"), nullptr);
    EXPECT_EQ(Find(0x10, 5, "RS", "RM"), nullptr);
}

// ---- Registry flag and temp folder ------------------------------------------------

struct FilterCase {
    const char* name;
    bool present;
    // Written to the registry only when present is true.
    DWORD value;
    uint8_t flag;
    const char* line;
};

class NonDecodeFilter : public ::testing::TestWithParam<FilterCase> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FilterCase; without it a failing case is printed as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(NonDecodeFilter, IsOnUnlessTheValueIsZero) {
    const FilterCase& c = GetParam();
    HKEY key = nullptr;
    const std::string path = VELLICOR_REGISTRY_KEY;
    // Widening char by char is right only while the key path is plain ASCII.
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (c.present) {
        ASSERT_EQ(RegSetValueExW(key, u"NonDecodeEventFilter", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&c.value), sizeof c.value),
                  ERROR_SUCCESS);
    } else {
        // The registry is the process's: a value an earlier case set is taken away.
        const LSTATUS deleted = RegDeleteValueW(key, u"NonDecodeEventFilter");
        ASSERT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << deleted;
    }
    RegCloseKey(key);

    auto hub = hubtest::MakeHub();
    // The flag is on before the registry is read, so only the zero case sees it change.
    EXPECT_EQ(hub->m_bNonDecodeEventFilter, 1);
    hub->GetNonDecodeEventFilterRegistry();
    EXPECT_EQ(hub->m_bNonDecodeEventFilter, c.flag);
    EXPECT_TRUE(hubtest::Log().Has(spdlog::level::info, c.line)) << c.line;
}

// Absent and Zero both carry the value 0 but expect opposite flags, as only Zero stores it. Five
// shows that a non-zero value is reduced to 1.
INSTANTIATE_TEST_SUITE_P(
    Values, NonDecodeFilter,
    ::testing::Values(
        FilterCase{"Absent", false, 0, 1, "Enable ScanAvoidanceAsNotificationEventReg = 1 "},
        FilterCase{"Zero", true, 0, 0, "Enable ScanAvoidanceAsNotificationEventReg = 0 "},
        FilterCase{"Five", true, 5, 1, "Enable ScanAvoidanceAsNotificationEventReg = 1 "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubSettings, TempFolderExists) {
    auto hub = hubtest::MakeHub();
    // In the service's private temporary folder, not in the shared one.
    const std::string folder = plat::private_temp_path() + "Vellicor";
    // An empty temporary path would leave a bare relative name.
    ASSERT_NE(folder, "Vellicor");
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    // Must come before the directory test: the failure value has every bit set, so it would pass
    // as a directory.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // A folder that is there already is no error: the line says 183.
    auto again = hubtest::MakeHub();
    EXPECT_TRUE(hubtest::Log().Has(
        spdlog::level::info, "Creating Vellicor temp directory in " + folder + " returns 183"));
}

}  // namespace
