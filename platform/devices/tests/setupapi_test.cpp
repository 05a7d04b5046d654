// Device information sets, interfaces, properties and device-node status over the bus.
#include <cstring>
#include <memory>
#include <thread>

#include "devices_test_support.h"
#include "platform/registry.h"

namespace {

namespace bus = sim::devicebus;
using devtest::scanner;
using devtest::u16;

// A COM port with no HID interface, as a Bluetooth serial link shows it.
plat::devbus::DeviceEntry com_port(std::string instance, std::string friendly) {
    // Sets identity, class and names and leaves the other fields at their defaults. The selection
    // test relies on such an entry having no interface: it is counted among all devices but not
    // among those with interfaces.
    plat::devbus::DeviceEntry e;
    e.instance_id = std::move(instance);
    e.setup_class = GUID_DEVCLASS_PORTS;
    e.hardware_ids = {"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}"};
    e.description = "Standard Serial over Bluetooth link";
    e.friendly_name = std::move(friendly);
    return e;
}

// Interface paths of a set as the transports read them: size query, then the A
// detail with cbSize 8.
std::vector<std::string> interface_paths_a(HDEVINFO set, const GUID& cls) {
    std::vector<std::string> paths;
    // The loop has no bound of its own. It ends when enumeration fails, and the check inside makes
    // sure that the failure was the end of the list and not another error.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        DWORD size = 0;
        // The size query fails by design: with no buffer the call reports
        // ERROR_INSUFFICIENT_BUFFER and writes the needed size.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        auto buf = std::make_unique<char[]>(size);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.get());
        // Names the fixed structure, not the buffer; the buffer's length is passed as its own
        // argument.
        detail->cbSize = 8;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
        // The path starts after the 4-byte cbSize and ends with a terminator, so a path of 50
        // characters needs 4 + 50 + 1 = 55 bytes.
        EXPECT_EQ(size, 4 + std::strlen(detail->DevicePath) + 1);
        paths.emplace_back(detail->DevicePath);
    }
    return paths;
}

// Adds nothing to FreshBus and gives the suite its name. The tests find devices by index and count
// them, so other devices on the bus would break them.
class SetupApi : public devtest::FreshBus {};

// Lists HID interfaces while a port without one and a removed scanner are also known to the bus;
// neither may appear, and the remaining two keep the order in which they were added.
TEST_F(SetupApi, PresentHidInterfacesInArrivalOrder) {
    bus::Device first(bus::hid_device(scanner("H1")));
    bus::Device port(com_port("BTHENUM\\X&1", "Standard Serial over Bluetooth link (COM5)"));
    bus::Device second(bus::hid_device(scanner("H2", 0x0E00)));
    bus::Device gone(bus::hid_device(scanner("H3")));
    // Removed before the set is made, so DIGCF_PRESENT must leave it out.
    gone.remove();

    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_HID, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(interface_paths_a(set, GUID_DEVINTERFACE_HID),
              (std::vector<std::string>{first.path(), second.path()}));
    // Asked for another interface class, the same set has none.
    EXPECT_TRUE(interface_paths_a(set, GUID_DEVINTERFACE_KEYBOARD).empty());

    // The wide detail, with the device record of the interface.
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Index 1 is the second scanner, since the port added between the two has no HID interface to
    // count.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_HID, 1, &data));
    EXPECT_EQ(data.InterfaceClassGuid, GUID_DEVINTERFACE_HID);
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr));
    // Wide characters take two bytes but the cbSize field stays at 4: a path of 50 characters
    // needs 4 + 51 * 2 = 106 bytes.
    EXPECT_EQ(size, 4 + (second.path().size() + 1) * 2);
    auto buf = std::make_unique<std::uint8_t[]>(size);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.get());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    // The last argument also returns the device that owns the interface, which saves a separate
    // search for it.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, &info));
    EXPECT_EQ(std::u16string(detail->DevicePath), u16(second.path()));
    // This is the setup class of the device, a different GUID from the interface class that
    // selected the set.
    EXPECT_EQ(info.ClassGuid, GUID_DEVCLASS_HIDCLASS);
    EXPECT_NE(info.DevInst, 0u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    // The present devices of a setup class, without interfaces.
    set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(info.ClassGuid, GUID_DEVCLASS_PORTS);
    // One port was added, so index 1 is already past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// Follows three devices through their node numbers: one present, one removed and one that reports
// a problem.
TEST_F(SetupApi, DevicesThatWentStayAsDeviceNodesThatAreNotPresent) {
    bus::Device here(bus::hid_device(scanner("N1")));
    bus::Device gone(bus::hid_device(scanner("N2")));
    auto troubled_entry = bus::hid_device(scanner("N3"));
    // Set on the entry before the device is made from it, so the problem is there from the start.
    troubled_entry.problem = 10;
    bus::Device troubled(troubled_entry);
    gone.remove();

    // Without DIGCF_PRESENT the removed device is listed as well.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    struct Expect {
        CONFIGRET result;
        ULONG status;
        ULONG problem;
    };
    // Rows follow the order in which the devices were added. The zeros of the removed device are
    // not compared, because status and problem are checked on success only.
    const Expect expected[] = {{CR_SUCCESS, plat::devices::kDefaultStatus, 0},
                               {CR_NO_SUCH_DEVNODE, 0, 0},
                               {CR_SUCCESS, plat::devices::kDefaultStatus | DN_HAS_PROBLEM, 10}};
    // Keeps the node numbers for use after the set is destroyed.
    std::vector<DEVINST> nodes;
    for (DWORD i = 0; i < 3; ++i) {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, i, &info));
        ULONG status = 0, problem = 0;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0), expected[i].result);
        if (expected[i].result == CR_SUCCESS) {
            EXPECT_EQ(status, expected[i].status);
            EXPECT_EQ(problem, expected[i].problem);
        }
        nodes.push_back(info.DevInst);
    }
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 3, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // The interface of a device that went is listed, not active.
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Index 1 is the removed scanner; its interface is still found, but without SPINT_ACTIVE.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_HID, 1, &data));
    EXPECT_EQ(data.Flags, 0u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    // Device-node numbers stay valid beyond their set and follow the device.
    ULONG status = 0, problem = 0;
    // The set is gone by now, so the changed answer for the same number must come from the bus.
    here.remove();
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, nodes[0], 0), CR_NO_SUCH_DEVNODE);
    // A device with the same identity takes up its old node, so the number taken while it was
    // absent succeeds again.
    bus::Device back(bus::hid_device(scanner("N2")));
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, nodes[1], 0), CR_SUCCESS);
    // Numbers that name no node give CR_INVALID_DEVNODE, whereas a known node whose device is
    // absent gives CR_NO_SUCH_DEVNODE.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0x7FFFFFFF, 0), CR_INVALID_DEVNODE);
    // The node is valid and present here, so the nonzero flags alone cause the refusal, as the
    // null pointer does in the next call.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, nodes[1], 1), CR_INVALID_FLAG);
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &problem, nodes[1], 0), CR_INVALID_POINTER);
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_OBJECT_0);
}

// Removal through the class installer is for absent devices: a present one is refused as busy, and
// an absent one disappears from later sets.
TEST_F(SetupApi, TheClassInstallerRemovesDeviceNodesThatAreNotPresent) {
    bus::Device here(bus::hid_device(scanner("R1")));
    bus::Device gone(bus::hid_device(scanner("R2")));
    gone.remove();

    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA present{}, absent{};
    // Both records need their size before they are handed to the enumeration.
    present.cbSize = absent.cbSize = sizeof(SP_DEVINFO_DATA);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &present));
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &absent));

    // The order of the rows matters. The third removes the absent device, and the fourth repeats
    // the call to show that the same record no longer names a device.
    const struct {
        DI_FUNCTION function;
        SP_DEVINFO_DATA* device;
        BOOL result;
        DWORD error;
    } cases[] = {
        {DIF_REMOVE, &present, FALSE, ERROR_BUSY},
        {0x0001, &absent, FALSE, ERROR_NOT_SUPPORTED},
        {DIF_REMOVE, &absent, TRUE, 0},
        {DIF_REMOVE, &absent, FALSE, ERROR_NO_SUCH_DEVINST},  // removed already
    };
    for (const auto& c : cases) {
        // Clears the last error so that a value left by an earlier row cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(SetupDiCallClassInstaller(c.function, set, c.device), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // DIF_REMOVE needs a device; a set alone is not enough.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    // Later sets list only the present device.
    set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    // The present device is now the first and last entry, so the refused removal left it alone.
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// Reads properties in wide and narrow form, with the size query, a buffer one byte short, values
// the device lacks and a property number out of range.
TEST_F(SetupApi, RegistryPropertiesOfADevice) {
    bus::Device dev(bus::hid_device(scanner("Q1")));
    // The enumerator is given in lower case and must still match the USB device.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_HIDCLASS, u"usb", nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));

    // A list of strings ends with an empty one. The written \0 closes the second string and the
    // literal's own terminator adds the empty one, so sizeof ids is the exact size expected.
    const char16_t ids[] = u"USB\\VID_05E0&PID_1300&REV_0100\0USB\\VID_05E0&PID_1300\0";
    DWORD type = 0, size = 0;
    // Even without a buffer the call reports the type and the needed size.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(size, sizeof ids);
    std::vector<std::uint8_t> buf(size);
    // One byte too few must be refused as a whole; size is written again and serves the next call.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type, buf.data(),
                                                   size - 1, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type, buf.data(),
                                                  size, nullptr));
    EXPECT_EQ(std::memcmp(buf.data(), ids, sizeof ids), 0);

    const char narrow[] = "USB\\VID_05E0&PID_1300&REV_0100\0USB\\VID_05E0&PID_1300\0";
    char text[200];
    // The narrow form counts one byte for each character, so its size is that of the narrow
    // literal, half of the wide one.
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(
        set, &info, SPDRP_HARDWAREID, &type, reinterpret_cast<PBYTE>(text), sizeof text, &size));
    EXPECT_EQ(size, sizeof narrow);
    EXPECT_EQ(std::memcmp(text, narrow, sizeof narrow), 0);

    struct Single {
        DWORD property;
        const char* value;  // null: the device has none
    };
    const Single singles[] = {{SPDRP_DEVICEDESC, "USB Input Device"},
                              {SPDRP_CLASSGUID, "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}"},
                              {SPDRP_ENUMERATOR_NAME, "USB"},
                              {SPDRP_FRIENDLYNAME, nullptr},
                              {0x0004, nullptr}};
    for (auto& s : singles) {
        // A row that expects ERROR_INVALID_DATA must not pass on an error left from before.
        SetLastError(0);
        BOOL ok = SetupDiGetDeviceRegistryPropertyA(
            set, &info, s.property, &type, reinterpret_cast<PBYTE>(text), sizeof text, nullptr);
        // A property the device lacks fails with ERROR_INVALID_DATA, so callers can tell it from
        // an empty string.
        if (s.value) {
            EXPECT_TRUE(ok) << s.property;
            EXPECT_EQ(type, REG_SZ);
            EXPECT_STREQ(text, s.value);
        } else {
            EXPECT_FALSE(ok) << s.property;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << s.property;
        }
    }
    // A number outside the range of properties has its own error, distinct from a property that
    // merely has no value here.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_MAXIMUM_PROPERTY, &type,
                                                   reinterpret_cast<PBYTE>(text), sizeof text,
                                                   nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_REG_PROPERTY);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// Three devices, a present scanner, a present port and a removed scanner, are counted under
// different filters.
TEST_F(SetupApi, SetsSelectByClassEnumeratorAndPresence) {
    bus::Device hid(bus::hid_device(scanner("C1")));
    bus::Device port(com_port("BTHENUM\\X&2", "Port (COM7)"));
    bus::Device gone(bus::hid_device(scanner("C2")));
    gone.remove();

    struct Case {
        const char* what;
        const GUID* cls;
        const char* enumerator;
        DWORD flags;
        std::size_t members;
    };
    // With interfaces asked for, the port drops out and both scanners stay, giving 2. A setup
    // class taken as an interface class matches nothing. An enumerator must match in full, so
    // "BTH" does not find BTHENUM. With DIGCF_DEVICEINTERFACE the same argument can be a whole
    // instance ID, which picks one scanner.
    const Case cases[] = {
        {"all", nullptr, nullptr, DIGCF_ALLCLASSES, 3},
        {"allpresent", nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT, 2},
        {"allinterfaces", nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE, 2},
        {"hidclass", &GUID_DEVCLASS_HIDCLASS, nullptr, 0, 2},
        {"hidclasspresent", &GUID_DEVCLASS_HIDCLASS, nullptr, DIGCF_PRESENT, 1},
        {"hidclassasinterface", &GUID_DEVCLASS_HIDCLASS, nullptr, DIGCF_DEVICEINTERFACE, 0},
        {"ports", &GUID_DEVCLASS_PORTS, nullptr, DIGCF_PRESENT, 1},
        {"enumeratorusb", nullptr, "USB", DIGCF_ALLCLASSES, 2},
        {"enumeratorbthenum", nullptr, "bthenum", DIGCF_ALLCLASSES, 1},
        {"enumeratorprefixonly", nullptr, "BTH", DIGCF_ALLCLASSES, 0},
        {"instanceasenumerator", &GUID_DEVINTERFACE_HID, "USB\\VID_05E0&PID_1300\\C1",
         DIGCF_DEVICEINTERFACE, 1},
    };
    for (auto& c : cases) {
        HDEVINFO set = SetupDiGetClassDevsA(c.cls, c.enumerator, nullptr, c.flags);
        ASSERT_NE(set, INVALID_HANDLE_VALUE) << c.what;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        // Serves as the index asked for and as the count: when index 2 fails, two members were
        // found.
        std::size_t n = 0;
        while (SetupDiEnumDeviceInfo(set, static_cast<DWORD>(n), &info)) ++n;
        EXPECT_EQ(n, c.members) << c.what;
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    }
}

// Goes through the ways a call can be refused. Each wrong argument stands beside otherwise good
// ones where possible, so the error code points to it.
TEST_F(SetupApi, ErrorCodes) {
    bus::Device dev(bus::hid_device(scanner("X1")));
    SetLastError(0);
    // With no class given, DIGCF_ALLCLASSES is required.
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_HID, nullptr, nullptr, 0x100),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);

    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_HID, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // A second set with the same contents, used to show that records belong to the set that made
    // them and not to the device alone.
    HDEVINFO other = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_HID, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    // Not the size of the record, so it must be refused before the call fills anything in.
    data.cbSize = 28;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_HID, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = sizeof data;
    // The size is right now, and the missing interface class is what gets refused.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_HID, 0, &data));

    // Aligned for the structure it is cast to, and long enough that the wrong cbSize values below
    // are the reason for the refusals.
    alignas(8) std::uint8_t buf[600];
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf);
    DWORD size = 0;
    const DWORD bad_sizes[] = {0, 4, 6, 16};
    for (DWORD cb : bad_sizes) {
        detail->cbSize = cb;
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buf, &size, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << cb;
    }
    // With the accepted cbSize, a length of 10 is too short for the path, and the call still
    // reports the full size needed.
    detail->cbSize = 8;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 10, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 4 + (dev.path().size() + 1) * 2);
    // A null buffer is a size query only when its length is 0; with a length of 10 it is a bad
    // buffer.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 10, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // A record of another set names nothing here.
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(other, &data, detail, sizeof buf, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    // Taken from one set and then passed with the other, where it must be refused although both
    // list the same device.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(other, &info, SPDRP_HARDWAREID, nullptr, nullptr,
                                                   0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The record was accepted a moment ago, so the changed size alone causes the refusal.
    info.cbSize = 24;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
    // A destroyed set, null and INVALID_HANDLE_VALUE must all be refused alike, which also covers
    // destroying a set twice. The cast gives the list a single element type.
    for (HDEVINFO h : {set, static_cast<HDEVINFO>(nullptr), INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(h, nullptr, &GUID_DEVINTERFACE_HID, 0, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// Holds an installation mark that never runs out until standard input closes.
VX_CHILD_ROLE(HoldInstallMark) {
    // Lives until the function returns, so the mark is held while the loop below waits.
    bus::InstallPending mark;
    // Written after the mark exists, so a parent that has read it can poll without racing the
    // child.
    ASSERT_EQ(::write(1, "ready\n", 6), 6);
    char c;
    // Blocks until input ends; bytes that arrive are ignored.
    while (::read(0, &c, 1) > 0) {
    }
}

// Checks that a pending installation is reported by count, by the life of the mark and across
// processes, and that it ends in each of these ways.
TEST_F(SetupApi, InstallationPendingWhileAMarkLasts) {
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_OBJECT_0);

    // A counted mark answers "pending" to as many polls, then no more.
    {
        bus::InstallPending counted(3);
        EXPECT_EQ(counted.remaining(), 3u);
        // A poll uses up one count, 3 to 2 to 1 to 0, so the fourth finds nothing pending.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_TIMEOUT);
        EXPECT_EQ(counted.remaining(), 0u);
        EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_OBJECT_0);
    }

    // A mark without a count holds until it goes; a wait with a time-out ends then.
    auto held = std::make_unique<bus::InstallPending>();
    // No count is told apart from a count of 0, which would mean used up.
    EXPECT_EQ(held->remaining(), std::nullopt);
    // More polls than the counted mark allowed, to show that asking does not use this one up.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_TIMEOUT);
    // Applies to the finite wait alone and is set back to 1 before the waiter starts.
    plat::set_time_scale(0.01);
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(2000), WAIT_TIMEOUT);
    plat::set_time_scale(1);
    // Starts with a failure value, so the check below passes only if the wait wrote its result.
    DWORD waited = WAIT_FAILED;
    // The wait has no time-out, so it can end only when the mark goes. Whether the thread begins
    // waiting before or after the reset, the result must be WAIT_OBJECT_0.
    std::thread waiter([&] { waited = CMP_WaitNoPendingInstallEvents(INFINITE); });
    held.reset();
    // The join also makes it safe to read waited from this thread.
    waiter.join();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_OBJECT_0);

    // The mark of an owner that died does not count.
    vxtest::Spawn s = vxtest::child("HoldInstallMark");
    // The output pipe carries "ready", and the open input pipe keeps the child in its read loop.
    s.pipe_in = s.pipe_out = true;
    vxtest::Child child(s);
    ASSERT_TRUE(child.read_until("ready\n", std::chrono::milliseconds(devtest::kLong)));
    // The mark of another process counts while that process lives; without this check the last one
    // could pass with no mark at all.
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_TIMEOUT);
    // Ends the child while its input is still open, so it does not leave its loop and release the
    // mark in the normal way.
    child.kill();
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_OBJECT_0);
}

}  // namespace
