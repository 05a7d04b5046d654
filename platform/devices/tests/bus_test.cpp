// The bus entry format, entry validation, and putting devices on and off the bus.
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "devices_test_support.h"

namespace {

namespace bus = sim::devicebus;
namespace devbus = plat::devbus;
using devtest::scanner;

// An entry whose values are awkward to store as lines of text, used by both format tests. The
// damage test searches its encoded form for exact text, so changing a value here can break rows
// there.
devbus::DeviceEntry full_entry() {
    auto e = bus::hid_device(scanner("S1"));
    // The percent sign, tab and newline must be escaped, or they would be taken for an escape or
    // end the line early.
    e.friendly_name = "Scanner %1 with\ttab\nand newline";
    e.status = 0x1234;
    // Written as hexadecimal in eight digits: 28 becomes 0000001c, the text that the damage test
    // replaces.
    e.problem = 28;
    // Covers characters outside ASCII and text that looks like an escape: "%41" must come back as
    // three characters and not as "A".
    e.indexed_strings = {{11, "Größe 10 €"}, {12, "%41 not an escape"}};
    // A string that is empty and one that is absent are different states, and the round trip must
    // keep them apart.
    e.manufacturer = "";
    e.product = std::nullopt;
    e.input_interval = 8;
    return e;
}

TEST(DeviceBusFormat, EntryRoundTripsWithEveryField) {
    auto e = full_entry();
    const devbus::Stamp stamp{77, 3, 4242, devbus::new_channel_name()};
    auto d = devbus::decode(devbus::encode(e, stamp));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->entry, e);
    EXPECT_EQ(d->stamp, stamp);
}

TEST(DeviceBusFormat, DamagedTextIsRefused) {
    // A fixed channel name instead of a new one, so that the rows below can find and replace it.
    std::string good = devbus::encode(full_entry(), {1, 1, 1, "io-12-3-0badcafe.sock"});
    // The undamaged text must decode, or the refusals below would prove nothing.
    EXPECT_TRUE(devbus::decode(good));
    // Gives a copy of the good text with the first match changed. The check names the text if the
    // encoding no longer contains it, so a row cannot pass without having been damaged.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Each text departs from the good one in one way, so each row tests one rule. The second swaps
    // just the first line, and the one with the long tail is over the size limit.
    const std::string damaged[] = {
        "",
        "vxdev 2\n" + good.substr(good.find('\n') + 1),
        good.substr(0, good.size() - 1),   // cut inside the last line
        replace("vid=05e0", "vid=10000"),  // above 16 bits
        replace("vid=05e0", "vid=-5e0"),
        replace("vid=05e0", "vid05e0"),              // no '='
        replace("problem=0000001c", "problem=%G1"),  // bad escape
        replace("problem=0000001c", "problem=%4"),   // escape cut short
        replace("io=hid", "io=floppy"),
        replace("setup_class={", "setup_class={x"),
        replace("instance=USB", "instance=U SB"),  // not a valid entry
        replace("string=11:", "string=x:"),
        replace("arrivals=1", "arrivals=0"),
        good + std::string(devbus::kMaxEntryFile, 'x'),
        // A channel names a socket of the bus folder and nothing else.
        replace("channel=io-12-3-0badcafe.sock", "channel=../io-1.sock"),
        replace("channel=io-12-3-0badcafe.sock", "channel=io-1.sock/x.sock"),
        replace("channel=io-12-3-0badcafe.sock", "channel=io-.sock"),
        replace("channel=io-12-3-0badcafe.sock", "channel=io-12-3-0BADCAFE.sock"),
        replace("channel=io-12-3-0badcafe.sock", "channel=io-1" + std::string(60, '0') + ".sock"),
    };
    // The message is cut to 200 characters because one of the texts is longer than the largest
    // entry file.
    for (auto& text : damaged) EXPECT_FALSE(devbus::decode(text)) << text.substr(0, 200);
    // Fields of a later version are passed over.
    EXPECT_TRUE(devbus::decode(good + "colour=blue\n"));
}

// One change to an otherwise valid entry and whether the result may go on the bus.
struct ValidityCase {
    // Becomes part of the test's name, so it must be unique and hold letters and digits alone.
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(devbus::DeviceEntry&);
    bool valid;
};

// Limits are tested from both sides. With the 4 characters of "USB\\", an instance id of 199 is
// accepted and one of 200 refused. A USB string may have 126 units, since a descriptor is at most
// 255 bytes long and 2 + 126 * 2 is 254.
const ValidityCase kValidity[] = {
    {"scanner", [](devbus::DeviceEntry&) {}, true},
    {"emptyinstance", [](devbus::DeviceEntry& e) { e.instance_id.clear(); }, false},
    {"blankininstance", [](devbus::DeviceEntry& e) { e.instance_id = "USB\\A B"; }, false},
    {"commaininstance", [](devbus::DeviceEntry& e) { e.instance_id = "USB\\A,B"; }, false},
    {"longinstance",
     [](devbus::DeviceEntry& e) { e.instance_id = "USB\\" + std::string(196, 'A'); }, false},
    {"longestinstance",
     [](devbus::DeviceEntry& e) { e.instance_id = "USB\\" + std::string(195, 'A'); }, true},
    {"pathwithoutprefix",
     [](devbus::DeviceEntry& e) { e.interface_path = e.interface_path.substr(4); }, false},
    {"unknownenumerator",
     [](devbus::DeviceEntry& e) { e.interface_path = "\\\\?\\pci#ven_1&dev_2#3#{x}"; }, false},
    {"enumeratorinuppercase",
     [](devbus::DeviceEntry& e) { e.interface_path = "\\\\?\\HID#VID_1&PID_2#3#{x}"; }, true},
    {"pathwithoutclass", [](devbus::DeviceEntry& e) { e.interface_class = GUID_NULL; }, false},
    {"nointerface",
     [](devbus::DeviceEntry& e) {
         // Class, path and I/O kind are cleared together: a device may have no interface at all,
         // but a path without a class is refused by the row above.
         e.interface_class = GUID_NULL;
         e.interface_path.clear();
         e.io = devbus::IoKind::none;
     },
     true},
    {"usbstringof126", [](devbus::DeviceEntry& e) { e.serial_number = std::string(126, 'x'); },
     true},
    {"usbstringof127", [](devbus::DeviceEntry& e) { e.product = std::string(127, 'x'); }, false},
    {"usbstringwithnul", [](devbus::DeviceEntry& e) { e.product = std::string("a\0b", 3); }, false},
    {"usbstringnotutf8", [](devbus::DeviceEntry& e) { e.manufacturer = "\xC3"; }, false},
    {"stringindex0", [](devbus::DeviceEntry& e) { e.indexed_strings[0] = "x"; }, false},
    {"stringindex256", [](devbus::DeviceEntry& e) { e.indexed_strings[256] = "x"; }, false},
    {"manyhardwareids",
     [](devbus::DeviceEntry& e) { e.hardware_ids.assign(devbus::kMaxIds + 1, "USB\\X"); }, false},
    {"emptyhardwareid", [](devbus::DeviceEntry& e) { e.hardware_ids.push_back(""); }, false},
    {"longdescription", [](devbus::DeviceEntry& e) { e.description = std::string(256, 'd'); },
     false},
    {"firstport", [](devbus::DeviceEntry& e) { e.port_name = "COM1"; }, true},
    {"lastport", [](devbus::DeviceEntry& e) { e.port_name = "com255"; }, true},
    {"portbeyond255", [](devbus::DeviceEntry& e) { e.port_name = "COM256"; }, false},
    {"portnotcom", [](devbus::DeviceEntry& e) { e.port_name = "LPT1"; }, false},
    {"portwithoutnumber", [](devbus::DeviceEntry& e) { e.port_name = "COM"; }, false},
};

// Each case gets a fresh bus, so the instance V1 is free again every time.
class DeviceBusValidity : public devtest::FreshBus,
                          public testing::WithParamInterface<ValidityCase> {};

TEST_P(DeviceBusValidity, ValidateAndDeviceAgree) {
    auto e = bus::hid_device(scanner("V1"));
    GetParam().change(e);
    // validate gives a description of the problem, and an empty one means the entry is valid. The
    // text is printed if the expectation fails.
    EXPECT_EQ(devbus::validate(e).empty(), GetParam().valid) << devbus::validate(e);
    if (GetParam().valid) {
        bus::Device d(e);
        EXPECT_TRUE(d.present());
    } else {
        // The braces matter: with parentheses the statement would declare a variable called e
        // instead of constructing a device from it.
        EXPECT_THROW(bus::Device{e}, std::invalid_argument);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceBusValidity, testing::ValuesIn(kValidity),
                         [](const auto& info) { return std::string(info.param.what); });

class DeviceBus : public devtest::FreshBus {};

TEST_F(DeviceBus, InstanceIdsAreOneDeviceWhateverTheirCase) {
    EXPECT_EQ(devbus::file_name("USB\\VID_05E0&PID_1300\\abc"),
              devbus::file_name("usb\\vid_05e0&pid_1300\\ABC"));
    // The backslash becomes #, the slash is escaped as %2F and dots inside the name stay, so an id
    // always gives a single file name and never a path.
    EXPECT_EQ(devbus::file_name("USB\\A/B..\\C"), "USB#A%2FB..#C.dev");
    // A dot at the start is escaped, which keeps the entry from becoming a hidden file.
    EXPECT_EQ(devbus::file_name(".hidden").front(), '%');
}

TEST_F(DeviceBus, ALiveDeviceHoldsItsInstanceAndPath) {
    bus::Device first(bus::hid_device(scanner("A1")));
    auto same_instance = bus::hid_device(scanner("A1"));
    // The path is made different so that the instance id is the one thing in conflict; the second
    // entry does the reverse.
    same_instance.interface_path += "x";
    auto same_path = bus::hid_device(scanner("A2"));
    same_path.interface_path = first.path();
    for (auto& clash : {same_instance, same_path}) {
        try {
            bus::Device second(clash);
            ADD_FAILURE() << "second device accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
        }
    }
    // Kept from before the removal, to be compared with the number that the returning device gets.
    std::uint64_t arrival = first.arrival();
    first.remove();
    EXPECT_FALSE(first.present());
    // Removing the first device frees its instance and path, so the same entry is now accepted.
    bus::Device again(bus::hid_device(scanner("A1")));
    EXPECT_GT(again.arrival(), arrival);
    auto seen = devbus::read_file(devbus::file_name(again.entry().instance_id));
    ASSERT_TRUE(seen);
    // The count carries on across the removal. The two refused devices did not add to it.
    EXPECT_EQ(seen->stamp.arrivals, 2u);
}

TEST_F(DeviceBus, UpdateKeepsTheArrivalAndRemoveLeavesADeviceNode) {
    bus::Device d(bus::hid_device(scanner("U1")));
    auto changed = d.entry();
    changed.product = "Renamed";
    d.update(changed);
    auto seen = devbus::read_file(devbus::file_name(changed.instance_id));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->present);
    // An update rewrites the entry in place and must not look like the device having left and come
    // back.
    EXPECT_EQ(seen->stamp.arrival, d.arrival());
    EXPECT_EQ(seen->entry.product, "Renamed");
    EXPECT_EQ(seen->stamp.owner_pid, ::getpid());

    auto moved = changed;
    moved.interface_path += "2";
    // The interface path is part of what a live device holds, so it cannot be changed by an
    // update.
    EXPECT_THROW(d.update(moved), std::invalid_argument);

    d.remove();
    seen = devbus::read_file(devbus::file_name(changed.instance_id));
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->present);
    // The removed device's file keeps the last accepted entry, so the refused update left no trace
    // in it. With no process holding the device, the owner is 0.
    EXPECT_EQ(seen->entry, changed);
    EXPECT_EQ(seen->stamp.owner_pid, 0);
}

TEST_F(DeviceBus, OnlyADeviceNodeThatIsNotPresentCanBeForgotten) {
    bus::Device d(bus::hid_device(scanner("F1")));
    std::string instance = d.entry().instance_id;
    // A device that is still present is not forgotten, and false is the answer, not an exception.
    EXPECT_FALSE(bus::forget(instance));
    d.remove();
    EXPECT_TRUE(bus::forget(instance));
    EXPECT_FALSE(devbus::read_file(devbus::file_name(instance)));
    // The first call deleted the file, so there is nothing left to forget.
    EXPECT_FALSE(bus::forget(instance));
}

TEST_F(DeviceBus, ReadingSkipsFilesThatAreNotEntries) {
    bus::Device a(bus::hid_device(scanner("R1")));
    bus::Device b(bus::hid_device(scanner("R2")));
    // Written straight into the bus folder, past the encoder. The temporary stream closes at the
    // end of the statement, so the file is complete before it is read.
    std::ofstream(devbus::folder() / "garbage.dev") << "not an entry\n";
    // A valid entry under a file name that is not its own is not believed either.
    std::ofstream(devbus::folder() / "USB#OTHER.dev") << devbus::encode(a.entry(), {5, 1, 1, {}});
    auto all = devbus::read_all();
    // The two real devices and nothing else: bad files are passed over and do not make the whole
    // reading fail.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].entry.serial_number, "R1");  // in arrival order
    EXPECT_EQ(all[1].entry.serial_number, "R2");
    EXPECT_TRUE(all[0].present && all[1].present);
}

}  // namespace
