// Arrival and removal notifications on windows, for devices served in this process and by
// other processes, also when those die.
#include <csignal>

#include "devices_test_support.h"

namespace {

namespace bus = sim::devicebus;
using devtest::ChildDevice;
using devtest::filter_for;
using devtest::NoticeWindow;
using devtest::scanner;

// Played by a ChildDevice: serves one scanner until standard input closes.
VX_CHILD_ROLE(DeviceServer) {
    // The serial number comes from the environment, so whoever starts this role must set the
    // variable first.
    const char* serial = std::getenv("VX_DEVICE_SERIAL");
    ASSERT_NE(serial, nullptr);
    bus::Device dev(bus::hid_device(scanner(serial)));
    // The line is written only after the device object exists, so a reader of it can rely on the
    // device having been put on the bus.
    ASSERT_EQ(::write(1, "ready\n", 6), 6);
    char c;
    // Input bytes are discarded. End of file (0) or a read error (-1) ends the loop, and leaving
    // the scope destroys the device.
    while (::read(0, &c, 1) > 0) {
    }
}

// This accepts only notices of the HID class, so those for a keyboard interface have to be checked
// member by member.
void expect_notice(const devtest::Notice& n, WPARAM code, const std::string& path,
                   bool wide = true) {
    EXPECT_EQ(n.code, code);
    EXPECT_EQ(n.devicetype, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(n.interface_class, GUID_DEVINTERFACE_HID);
    EXPECT_EQ(n.name, path);
    // The name counts with its terminator, after 28 bytes of three 4-byte members and a 16-byte
    // GUID. A path of 10 characters gives 28 + 22 = 50 wide and 28 + 11 = 39 narrow. Using
    // path.size() for the wide form holds as long as paths are ASCII.
    std::size_t name_bytes = wide ? (path.size() + 1) * 2 : path.size() + 1;
    EXPECT_EQ(n.size, 28 + name_bytes);
}

bool listed_present(const std::string& path) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_HID, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    bool found = false;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The index grows until the enumeration call returns false, which also covers an empty set.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_HID, i, &data);
         ++i) {
        char buf[600];
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf);
        // This is the size of the structure's fixed part, not of the buffer: a 4-byte DWORD and
        // one char, padded to 8. The buffer size is passed separately in the call.
        detail->cbSize = 8;
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buf, nullptr, nullptr) &&
            path == detail->DevicePath)
            found = true;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

class DeviceNotify : public devtest::FreshBus {};

TEST_F(DeviceNotify, ArrivalAndRemovalOfADeviceOfThisProcess) {
    bus::Device before(bus::hid_device(scanner("B0")));  // present already: not announced
    NoticeWindow w;
    auto filter = filter_for(GUID_DEVINTERFACE_HID);
    // Registration comes after B0 and before B1, so the first notice must be for B1; one for B0
    // would fail the path check below.
    HDEVNOTIFY reg = RegisterDeviceNotificationW(w.hwnd(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(reg, nullptr) << GetLastError();

    auto dev = std::make_unique<bus::Device>(bus::hid_device(scanner("B1")));
    // The path is copied because the removal is checked after the device object is gone.
    std::string path = dev->path();
    ASSERT_TRUE(w.wait_for(1));
    expect_notice(w.notices()[0], DBT_DEVICEARRIVAL, path);

    // A change of the entry is no arrival.
    auto changed = dev->entry();
    changed.product = "Other";
    // If the update were announced, its notice would take index 1, where the removal is expected.
    dev->update(changed);
    dev.reset();
    ASSERT_TRUE(w.wait_for(2));
    expect_notice(w.notices()[1], DBT_DEVICEREMOVECOMPLETE, path);
    EXPECT_EQ(w.notices().size(), 2u);
    EXPECT_TRUE(UnregisterDeviceNotification(reg));
}

TEST_F(DeviceNotify, ClassFiltersAndNarrowRecords) {
    NoticeWindow hid_only;
    NoticeWindow all_classes;
    NoticeWindow narrow(false);
    auto hid = filter_for(GUID_DEVINTERFACE_HID);
    auto any = filter_for(GUID_NULL);
    HDEVNOTIFY r1 = RegisterDeviceNotificationW(hid_only.hwnd(), &hid, 0);
    // The null class goes together with the flag that asks for all interface classes, so this
    // window must hear of the keyboard as well as the HID device.
    HDEVNOTIFY r2 =
        RegisterDeviceNotificationW(all_classes.hwnd(), &any, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    // The narrow registration takes the A form of the filter, and its record must carry the name
    // in single bytes, as the size check with wide set to false confirms.
    DEV_BROADCAST_DEVICEINTERFACE_A hid_a{};
    hid_a.dbcc_size = sizeof hid_a;
    hid_a.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    hid_a.dbcc_classguid = GUID_DEVINTERFACE_HID;
    HDEVNOTIFY r3 = RegisterDeviceNotificationA(narrow.hwnd(), &hid_a, 0);
    ASSERT_TRUE(r1 && r2 && r3);

    auto keyboard = bus::hid_device(scanner("K1"));
    keyboard.interface_class = GUID_DEVINTERFACE_KEYBOARD;
    keyboard.interface_path =
        "\\\\?\\hid#vid_05e0&pid_1300#7&k1&0&0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}\\kbd";
    // The keyboard is served before the HID device, so a class filter that let it through would
    // put it first in the other two windows.
    bus::Device kbd(keyboard);
    bus::Device dev(bus::hid_device(scanner("K2")));

    ASSERT_TRUE(all_classes.wait_for(2));
    EXPECT_EQ(all_classes.notices()[0].interface_class, GUID_DEVINTERFACE_KEYBOARD);
    EXPECT_EQ(all_classes.notices()[0].name, kbd.path());
    expect_notice(all_classes.notices()[1], DBT_DEVICEARRIVAL, dev.path());
    ASSERT_TRUE(narrow.wait_for(1));
    expect_notice(narrow.notices()[0], DBT_DEVICEARRIVAL, dev.path(), false);
    ASSERT_TRUE(hid_only.wait_for(1));
    // The count matters as much as the content: the keyboard's arrival came earlier and must not
    // have been delivered here.
    EXPECT_EQ(hid_only.notices().size(), 1u);
    expect_notice(hid_only.notices()[0], DBT_DEVICEARRIVAL, dev.path());
    for (HDEVNOTIFY r : {r1, r2, r3}) EXPECT_TRUE(UnregisterDeviceNotification(r));
}

TEST_F(DeviceNotify, AQuickReturnIsARemovalAndAnArrival) {
    NoticeWindow w;
    auto filter = filter_for(GUID_DEVINTERFACE_HID);
    HDEVNOTIFY reg = RegisterDeviceNotificationW(w.hwnd(), &filter, 0);
    ASSERT_NE(reg, nullptr);
    auto dev = std::make_unique<bus::Device>(bus::hid_device(scanner("Q1")));
    std::string path = dev->path();
    // Nothing waits between removal and return, so all three changes happen before the notices are
    // first looked at. They must stay separate and in order, not merge into one arrival because
    // the device is present at both ends.
    dev->remove();
    dev = std::make_unique<bus::Device>(bus::hid_device(scanner("Q1")));
    ASSERT_TRUE(w.wait_for(3));
    expect_notice(w.notices()[0], DBT_DEVICEARRIVAL, path);
    expect_notice(w.notices()[1], DBT_DEVICEREMOVECOMPLETE, path);
    expect_notice(w.notices()[2], DBT_DEVICEARRIVAL, path);
    EXPECT_TRUE(UnregisterDeviceNotification(reg));
}

TEST_F(DeviceNotify, UnregisteredWindowsHearNothingMore) {
    NoticeWindow quiet;
    // Silence can't be waited for. This second window shows when the arrival of U1 has been
    // delivered, and only then is the quiet window pumped and found empty.
    NoticeWindow sentinel;
    auto filter = filter_for(GUID_DEVINTERFACE_HID);
    HDEVNOTIFY r1 = RegisterDeviceNotificationW(quiet.hwnd(), &filter, 0);
    HDEVNOTIFY r2 = RegisterDeviceNotificationW(sentinel.hwnd(), &filter, 0);
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(UnregisterDeviceNotification(r1));
    // The first call ended the registration, so its handle is no longer valid for a second one.
    EXPECT_FALSE(UnregisterDeviceNotification(r1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    bus::Device dev(bus::hid_device(scanner("U1")));
    ASSERT_TRUE(sentinel.wait_for(1));
    quiet.pump();
    EXPECT_TRUE(quiet.notices().empty());
    EXPECT_TRUE(UnregisterDeviceNotification(r2));

    // Registering again starts over.
    NoticeWindow again;
    HDEVNOTIFY r3 = RegisterDeviceNotificationW(again.hwnd(), &filter, 0);
    ASSERT_NE(r3, nullptr);
    bus::Device next(bus::hid_device(scanner("U2")));
    ASSERT_TRUE(again.wait_for(1));
    // U1 is still present when this window registers, yet the first notice is for U2: a new
    // registration doesn't replay devices already there.
    EXPECT_EQ(again.notices()[0].name, next.path());
    EXPECT_TRUE(CloseHandle(r3));  // closing the handle unregisters too
}

TEST_F(DeviceNotify, DevicesOfAnotherProcessComeAndGo) {
    NoticeWindow w;
    auto filter = filter_for(GUID_DEVINTERFACE_HID);
    HDEVNOTIFY reg = RegisterDeviceNotificationW(w.hwnd(), &filter, 0);
    ASSERT_NE(reg, nullptr);
    // No device is served here; only the entry is built to learn its path. This needs the same
    // serial number to give the same path in both processes.
    std::string path = bus::hid_device(scanner("CHILD1")).interface_path;

    ChildDevice child("CHILD1");
    ASSERT_TRUE(child.ready());
    ASSERT_TRUE(w.wait_for(1));
    expect_notice(w.notices()[0], DBT_DEVICEARRIVAL, path);

    // Seen through enumeration and the HID calls as any device.
    EXPECT_TRUE(listed_present(path));
    // The handle is opened while the child serves the device and kept past its exit, to check that
    // a removal in another process disconnects it as a local one does.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES a{};
    EXPECT_TRUE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(a.VendorID, 0x05E0);
    WCHAR serial[128];
    EXPECT_TRUE(HidD_GetSerialNumberString(h, serial, sizeof serial));
    EXPECT_EQ(std::u16string(serial), u"CHILD1");
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(h, &data));
    HIDP_CAPS caps{};
    EXPECT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.Usage, 0x4B00);
    HidD_FreePreparsedData(data);

    EXPECT_EQ(child.finish(), 0);
    // The removal notice is awaited before the handle is tried, so the check below doesn't race
    // with the child's exit.
    ASSERT_TRUE(w.wait_for(2));
    expect_notice(w.notices()[1], DBT_DEVICEREMOVECOMPLETE, path);
    EXPECT_FALSE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
    EXPECT_TRUE(UnregisterDeviceNotification(reg));
}

TEST_F(DeviceNotify, ACrashedSimulatorTakesItsDevicesAlong) {
    NoticeWindow w;
    auto filter = filter_for(GUID_DEVINTERFACE_HID);
    HDEVNOTIFY reg = RegisterDeviceNotificationW(w.hwnd(), &filter, 0);
    ASSERT_NE(reg, nullptr);
    std::string path = bus::hid_device(scanner("CRASH1")).interface_path;

    ChildDevice child("CRASH1");
    ASSERT_TRUE(child.ready());
    ASSERT_TRUE(w.wait_for(1));
    expect_notice(w.notices()[0], DBT_DEVICEARRIVAL, path);
    // 128 plus the signal number is the usual way to report death by a signal, here 137 on Linux.
    // SIGKILL can't be caught, so the child's device destructor never runs and the removal has to
    // be announced without its help.
    EXPECT_EQ(child.crash(), 128 + SIGKILL);
    ASSERT_TRUE(w.wait_for(2));
    expect_notice(w.notices()[1], DBT_DEVICEREMOVECOMPLETE, path);
    EXPECT_FALSE(listed_present(path));

    // The device node stays, not present; the device may come back.
    auto entry = plat::devbus::read_file(
        plat::devbus::file_name(bus::hid_device(scanner("CRASH1")).instance_id));
    // The entry must be there before it is dereferenced. Its present flag must be false even
    // though the process that served the device could not clear it.
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->present);
    // The device returns from this process instead of the child and must be announced as a third
    // notice under the same path.
    bus::Device back(bus::hid_device(scanner("CRASH1")));
    ASSERT_TRUE(w.wait_for(3));
    expect_notice(w.notices()[2], DBT_DEVICEARRIVAL, path);
    EXPECT_TRUE(UnregisterDeviceNotification(reg));
}

TEST_F(DeviceNotify, ErrorCodes) {
    NoticeWindow w;
    auto good = filter_for(GUID_DEVINTERFACE_HID);
    auto small = good;
    // 28 bytes end just before the name, so this filter is smaller than the structure it claims to
    // be.
    small.dbcc_size = 28;
    auto wrong_type = good;
    wrong_type.dbcc_devicetype = 3;
    // A filter for a handle is well formed, so it is refused as unsupported, not as invalid data
    // like the malformed ones.
    DEV_BROADCAST_HANDLE handle_filter{};
    handle_filter.dbch_size = sizeof handle_filter;
    handle_filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        const char* what;
        HANDLE recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    // Each row departs from a good registration in one argument only, so the error can be traced
    // to it. The event is a real handle that is no window.
    const Case cases[] = {
        {"nowindow", event, &good, 0, ERROR_INVALID_WINDOW_HANDLE},
        {"nullwindow", nullptr, &good, 0, ERROR_INVALID_WINDOW_HANDLE},
        {"nofilter", w.hwnd(), nullptr, 0, ERROR_INVALID_DATA},
        {"smallfilter", w.hwnd(), &small, 0, ERROR_INVALID_DATA},
        {"wrongtype", w.hwnd(), &wrong_type, 0, ERROR_INVALID_DATA},
        {"handlefilter", w.hwnd(), &handle_filter, 0, ERROR_NOT_SUPPORTED},
        {"service", w.hwnd(), &good, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_NOT_SUPPORTED},
        {"badflags", w.hwnd(), &good, 0x10, ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        // Neighbouring rows expect the same code, such as the three with ERROR_INVALID_DATA, so a
        // leftover error could otherwise pass for a new one.
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Null and a live handle that is no registration must fail alike. The event is closed only
    // after this loop, so it is still valid when tried.
    for (HDEVNOTIFY h : {static_cast<HDEVNOTIFY>(nullptr), static_cast<HDEVNOTIFY>(event)}) {
        EXPECT_FALSE(UnregisterDeviceNotification(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
}

}  // namespace
