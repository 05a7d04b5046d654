// Classification of HID interfaces on the device bus by vendor and top-level usage.
#include <gtest/gtest.h>

#include "EventHandler.h"
#include "devicebus/devicebus.h"
#include "hub_test_support.h"

namespace {

// A refused interface has an expected kind too: kUntouched, which shows that the record was left
// alone.
struct ClassifyCase {
    const char* name;
    USHORT vendor;
    USHORT usagePage;
    USHORT usage;
    bool known;
    int16_t kind;      // the record's kind afterwards
    const char* line;  // the line that tells the outcome
};

void PrintTo(const ClassifyCase& c, std::ostream* os) {
    *os << c.name;
}

// Written into the record before the call, so that a kind that was not set can be told from one
// that was.
constexpr int16_t kUntouched = -7;

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, ByVendorAndUsage) {
    const ClassifyCase& c = GetParam();
    sim::devicebus::HidInfo desc;
    desc.vendor_id = c.vendor;
    desc.product_id = 0x1300;
    desc.usage_page = c.usagePage;
    desc.usage = c.usage;
    desc.serial_number = "S123";
    // The interface is on the simulated bus only while this object lives, so it must outlast the
    // call that looks it up by path.
    sim::devicebus::Device device(sim::devicebus::hid_device(desc));

    auto hub = hubtest::MakeHub();
    BasicUSBDevice usb{};
    usb.sDeviceKind = kUntouched;
    EXPECT_EQ(hub->GetUSBDeviceType(device.path().c_str(), &usb), c.known);
    EXPECT_EQ(usb.sDeviceKind, c.kind);
    EXPECT_TRUE(hubtest::Log().Has(spdlog::level::info, c.line)) << c.line;
}

// The vendor is checked before the usage: 0x4B00 means a hand-held scanner for vendor 0x05E0 on
// either usage page, but is refused for 0x046D. The log gives the vendor in decimal, 0x046D being
// 4 * 256 + 6 * 16 + 13 = 1133.
INSTANTIATE_TEST_SUITE_P(
    Devices, Classify,
    ::testing::Values(
        ClassifyCase{"Keyboard", 0x05E0, 0x0001, 0x0006, true, SCANNER_TYPES_HIDKB,
                     "GetUSBDeviceType: This is a Tessel HID Keyboard Device."},
        ClassifyCase{"Merak", 0x05E0, 0xFF00, 0x0E00, true, SCANNER_TYPES_MERAK,
                     "GetUSBDeviceType: This is a Tessel MERAK Device."},
        ClassifyCase{"TableTop", 0x05E0, 0xFF45, 0x4A00, true, SCANNER_TYPES_IBMTT,
                     "GetUSBDeviceType: This is a Tessel IBM Table Top Device."},
        ClassifyCase{"HandHeld", 0x05E0, 0xFF45, 0x4B00, true, SCANNER_TYPES_IBMHID,
                     "GetUSBDeviceType: This is a Tessel IBM Hand-held Device."},
        // The usage decides, not the usage page.
        ClassifyCase{"HandHeldOnAnyPage", 0x05E0, 0x0001, 0x4B00, true, SCANNER_TYPES_IBMHID,
                     "GetUSBDeviceType: This is a Tessel IBM Hand-held Device."},
        ClassifyCase{"Mouse", 0x05E0, 0x0001, 0x0002, false, kUntouched,
                     "GetUSBDeviceType: This is a Tessel Unknown Device. Usage = 2."},
        ClassifyCase{"OtherVendor", 0x046D, 0x0001, 0x0006, false, kUntouched,
                     "GetUSBDeviceType: This is a Not a Tessel Device. Vendor ID = 1133"},
        ClassifyCase{"OtherVendorScannerUsage", 0x046D, 0xFF45, 0x4B00, false, kUntouched,
                     "GetUSBDeviceType: This is a Not a Tessel Device. Vendor ID = 1133"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyPath, AnInterfaceThatIsGoneIsNoScanner) {
    std::string path;
    {
        sim::devicebus::HidInfo desc;
        desc.vendor_id = 0x05E0;
        // With this vendor and usage the interface would be recognised if it were still there, so
        // the refusal below comes from its absence.
        desc.usage = 0x4B00;
        sim::devicebus::Device device(sim::devicebus::hid_device(desc));
        // Copies the path, which is needed after the device has left the bus at the end of this
        // block.
        path = device.path();
    }
    auto hub = hubtest::MakeHub();
    BasicUSBDevice usb{};
    usb.sDeviceKind = kUntouched;
    EXPECT_FALSE(hub->GetUSBDeviceType(path.c_str(), &usb));
    EXPECT_FALSE(hub->GetUSBDeviceType("\\\\?\\hid#vid_05e0&pid_0000#none", &usb));
    // Covers both calls: neither the removed interface nor the path that never had one may change
    // the record.
    EXPECT_EQ(usb.sDeviceKind, kUntouched);
}

}  // namespace
