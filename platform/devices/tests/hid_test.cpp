// HID attributes, capabilities and strings through device handles on bus entries.
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "devices_test_support.h"

namespace {

namespace bus = sim::devicebus;
using devtest::scanner;
using devtest::u16;

// Access 0 asks for no read or write right. Attributes, strings and preparsed data are still
// available on such a handle, while ReadFile on it fails with ERROR_ACCESS_DENIED. A failed open
// gives INVALID_HANDLE_VALUE with the reason in GetLastError, and the caller closes a good handle.
HANDLE open_query(const std::string& path) {
    return CreateFileW(u16(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// The rows below fill this by position, so a reordered or inserted member shifts every value after
// it. The text in what becomes part of a test name, so it must be unique and made of letters,
// digits or underscores.
struct AttributeCase {
    const char* what;
    USHORT vid, pid, version, usage_page, usage, input, output, feature;
};

// HidKeyboard has three different report lengths (9, 2, 10), so swapped input, output and feature
// lengths show up there, which equal lengths as in IbmHandHeld would hide. The last two rows take
// each 16-bit value to its limits.
const AttributeCase kAttributeCases[] = {
    {"IbmHandHeld", 0x05E0, 0x1300, 0x0100, 0xFF45, 0x4B00, 64, 64, 0},
    {"IbmTableTop", 0x05E0, 0x1301, 0x0203, 0xFF45, 0x4A00, 64, 64, 0},
    {"Merak", 0x05E0, 0x1900, 0x0001, 0xFF45, 0x0E00, 33, 33, 32},
    {"HidKeyboard", 0x05E0, 0x1200, 0x0150, 0x0001, 0x0006, 9, 2, 10},
    {"OtherVendorMouse", 0x046D, 0xC077, 0x7200, 0x0001, 0x0002, 5, 0, 0},
    {"AllOnes", 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {"AllZero", 0, 0, 0, 0, 0, 0, 0, 0},
};

class HidAttributes : public devtest::FreshBus,
                      public testing::WithParamInterface<AttributeCase> {};

TEST_P(HidAttributes, AttributesAndCapabilitiesOfAQueryHandle) {
    const auto& c = GetParam();
    bus::HidInfo s;
    s.vendor_id = c.vid;
    s.product_id = c.pid;
    s.version = c.version;
    s.usage_page = c.usage_page;
    s.usage = c.usage;
    s.input_report_length = c.input;
    s.output_report_length = c.output;
    s.feature_report_length = c.feature;
    bus::Device dev(bus::hid_device(s));

    HANDLE h = open_query(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Size starts at zero, so the 12 expected below must come from the call: a 4-byte ULONG and
    // three 2-byte USHORTs make 10, padded to 12.
    HIDD_ATTRIBUTES a{};
    ASSERT_TRUE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(a.Size, 12u);
    EXPECT_EQ(a.VendorID, c.vid);
    EXPECT_EQ(a.ProductID, c.pid);
    EXPECT_EQ(a.VersionNumber, c.version);

    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(h, &data));
    HIDP_CAPS caps;
    // The fill makes a member that HidP_GetCaps leaves unwritten read as 0xCCCC. With zeroed
    // memory, the checks for 0 below and the whole AllZero case would pass without any write.
    std::memset(&caps, 0xCC, sizeof caps);
    ASSERT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.Usage, c.usage);
    EXPECT_EQ(caps.UsagePage, c.usage_page);
    EXPECT_EQ(caps.InputReportByteLength, c.input);
    EXPECT_EQ(caps.OutputReportByteLength, c.output);
    EXPECT_EQ(caps.FeatureReportByteLength, c.feature);
    // The counts don't follow from the report lengths: Merak has a feature report of 32 bytes, and
    // still no feature data indices are expected.
    EXPECT_EQ(caps.NumberLinkCollectionNodes, 1);
    EXPECT_EQ(caps.NumberInputButtonCaps, 0);
    EXPECT_EQ(caps.NumberFeatureDataIndices, 0);
    EXPECT_TRUE(HidD_FreePreparsedData(data));

    // A freed block is refused, never read.
    EXPECT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    // Clearing the last error first shows that ERROR_INVALID_PARAMETER comes from the second free.
    // HidP_GetCaps above needs no such step, as it reports through its return value.
    SetLastError(0);
    EXPECT_FALSE(HidD_FreePreparsedData(data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
}

// The generator turns a row into a readable name, such as
// Cases/HidAttributes.AttributesAndCapabilitiesOfAQueryHandle/Merak, in place of an index.
INSTANTIATE_TEST_SUITE_P(Cases, HidAttributes, testing::ValuesIn(kAttributeCases),
                         [](const auto& info) { return std::string(info.param.what); });

class Hid : public devtest::FreshBus {};

TEST_F(Hid, HidGuidIsTheHidInterfaceClass) {
    GUID g{};
    HidD_GetHidGuid(&g);
    EXPECT_EQ(g, GUID_DEVINTERFACE_HID);
    // Spelling the value out pins it independently of the constant; the comparison above would
    // also pass if call and constant shared a wrong value.
    EXPECT_EQ(plat::guid_to_string(g), "{4D1E55B2-F16F-11CF-88CB-001111000030}");
}

TEST_F(Hid, PathsOpenIgnoringCaseWithAnyAccessAndBothCharacterSets) {
    bus::Device dev(bus::hid_device(scanner("P1")));
    std::string upper = dev.path();
    // std::toupper is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const DWORD accesses[] = {0, GENERIC_READ, GENERIC_READ | GENERIC_WRITE};
    for (DWORD access : accesses) {
        HANDLE w = CreateFileW(u16(upper).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        // The narrow open uses the path as served and no overlapped flag, while the wide one uses
        // upper case and overlapped. The first handle is still open here, so both exist on one
        // device at once.
        HANDLE a = CreateFileA(dev.path().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        for (HANDLE h : {w, a}) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << access;
            HIDD_ATTRIBUTES attr{};
            EXPECT_TRUE(HidD_GetAttributes(h, &attr));
            EXPECT_EQ(attr.ProductID, 0x1300);
            CloseHandle(h);
        }
    }
    HANDLE h = open_query(dev.path());
    // A nonzero start value proves that the failing ReadFile itself sets the count to 0.
    DWORD done = 7;
    char buf[64];
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(done, 0u);
    CloseHandle(h);
}

TEST_F(Hid, StringsFitWithTheirTerminatorOrNotAtAll) {
    auto info = scanner("SN-000123");
    // This text is 11 bytes in UTF-8 but 7 units in UTF-16, so copying it byte by byte instead of
    // converting it would fail the comparison.
    info.product = "Größe €";
    // Index 12 holds an empty string, which must be told apart from an index with no string. Index
    // 3 has a text of its own, which must come back instead of the serial number.
    info.indexed_strings = {{11, "Line eleven"}, {12, ""}, {3, "Serial by index"}};
    bus::Device dev(bus::hid_device(info));
    HANDLE h = open_query(dev.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    std::array<WCHAR, 128> buf{};
    // The length is in bytes, not characters: 128 units of 2 bytes are 256.
    ASSERT_TRUE(HidD_GetSerialNumberString(h, buf.data(), 256));
    EXPECT_EQ(std::u16string(buf.data()), u"SN-000123");
    ASSERT_TRUE(HidD_GetProductString(h, buf.data(), 256));
    EXPECT_EQ(std::u16string(buf.data()), u"Größe €");
    ASSERT_TRUE(HidD_GetManufacturerString(h, buf.data(), 256));
    EXPECT_EQ(std::u16string(buf.data()), u"Scanner Maker");

    struct Indexed {
        ULONG index;
        const char16_t* text;  // null: no such string
    };
    // Indexes 1 and 2 are not in indexed_strings, yet they answer with the manufacturer and
    // product texts. Indexes 0, 4 and 13 have no string and must fail.
    const Indexed indexed[] = {{1, u"Scanner Maker"}, {2, u"Größe €"}, {3, u"Serial by index"},
                               {11, u"Line eleven"},  {12, u""},       {0, nullptr},
                               {4, nullptr},          {13, nullptr}};
    for (auto& i : indexed) {
        // Refilling in each round keeps the text of the previous index from passing as the answer
        // to this one.
        buf.fill(u'?');
        SetLastError(0);
        BOOLEAN ok = HidD_GetIndexedString(h, i.index, buf.data(), 256);
        if (i.text) {
            EXPECT_TRUE(ok) << i.index;
            EXPECT_EQ(std::u16string(buf.data()), i.text) << i.index;
        } else {
            EXPECT_FALSE(ok) << i.index;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << i.index;
        }
    }

    // "SN-000123" takes 10 units with its terminator: 20 bytes fit, 19 do not.
    buf.fill(u'?');
    EXPECT_FALSE(HidD_GetSerialNumberString(h, buf.data(), 19));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The refused call must not leave a truncated start of the serial number behind.
    EXPECT_EQ(buf[0], u'?');
    EXPECT_TRUE(HidD_GetSerialNumberString(h, buf.data(), 20));
    // Unit 9 is the tenth and last one that fits. It held '?' before, so the terminator was
    // written by the call.
    EXPECT_EQ(buf[9], u'\0');
    EXPECT_FALSE(HidD_GetSerialNumberString(h, nullptr, 256));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Strings are read from the device each time.
    auto changed = dev.entry();
    changed.product = "New name";
    // An absent serial number differs from an empty one: the empty string at index 12 was read
    // with success, while this one must fail.
    changed.serial_number = std::nullopt;
    // The handle stays open across the update, so the new values must reach handles opened
    // earlier.
    dev.update(changed);
    ASSERT_TRUE(HidD_GetProductString(h, buf.data(), 256));
    EXPECT_EQ(std::u16string(buf.data()), u"New name");
    EXPECT_FALSE(HidD_GetSerialNumberString(h, buf.data(), 256));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

TEST_F(Hid, ErrorCodes) {
    const std::string missing =
        "\\\\?\\hid#vid_05e0&pid_9999#7&0&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    SetLastError(0);
    EXPECT_EQ(open_query(missing), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileA(missing.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    bus::Device dev(bus::hid_device(scanner("E1")));
    // The path exists, so the refusal is due to CREATE_ALWAYS alone.
    EXPECT_EQ(CreateFileW(u16(dev.path()).c_str(), 0, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Not a device handle.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HIDD_ATTRIBUTES a{};
    PHIDP_PREPARSED_DATA data = nullptr;
    WCHAR text[64];
    // The three are a real handle of another kind, null and the invalid marker. The cast gives the
    // list one element type, which a bare nullptr would prevent.
    for (HANDLE h : {event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(HidD_GetAttributes(h, &a));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(HidD_GetPreparsedData(h, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(HidD_GetProductString(h, text, sizeof text));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
    // Both pointers are null, and the status expected is the one for the preparsed data.
    EXPECT_EQ(HidP_GetCaps(nullptr, nullptr), HIDP_STATUS_INVALID_PREPARSED_DATA);

    // A device interface of another class is no HID collection.
    auto keyboard = bus::hid_device(scanner("E2"));
    // The class is also part of the path, as the GUID after the last '#', so both are changed
    // together to keep the entry consistent.
    keyboard.interface_class = GUID_DEVINTERFACE_KEYBOARD;
    keyboard.interface_path =
        "\\\\?\\hid#vid_05e0&pid_1300#7&e2&0&0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}\\kbd";
    bus::Device kbd(keyboard);
    HANDLE k = open_query(kbd.path());
    // The open itself succeeds. Only the HID call fails, with ERROR_INVALID_FUNCTION rather than
    // the ERROR_INVALID_HANDLE given for something that is no device.
    ASSERT_NE(k, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(HidD_GetAttributes(k, &a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(k);
}

TEST_F(Hid, AHandleOutlivesItsDeviceOnlyAsAnError) {
    bus::Device dev(bus::hid_device(scanner("G1")));
    std::string path = dev.path();
    HANDLE h = open_query(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The device goes while h is open. From here the old handle reports
    // ERROR_DEVICE_NOT_CONNECTED, whereas a new open of the path reports ERROR_FILE_NOT_FOUND.
    dev.remove();

    HIDD_ATTRIBUTES a{};
    PHIDP_PREPARSED_DATA data = nullptr;
    WCHAR text[64];
    EXPECT_FALSE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(HidD_GetPreparsedData(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(HidD_GetSerialNumberString(h, text, sizeof text));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(open_query(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // The same device back again is a new arrival: the old handle stays dead.
    bus::Device back(bus::hid_device(scanner("G1")));
    // The rest depends on an equal path: only then does the failure of h show that a handle
    // belongs to one arrival and not to whatever has the path.
    ASSERT_EQ(back.path(), path);
    EXPECT_FALSE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    HANDLE fresh = open_query(path);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(HidD_GetAttributes(fresh, &a));
    CloseHandle(fresh);
    CloseHandle(h);
}

// An open finds the device that has the path now: after another device took the path
// over, after the device went, and for each of many devices opened in turn.
TEST_F(Hid, APathOpensTheDeviceThatHasItNow) {
    // Each call opens the path afresh, since a kept handle would bypass the lookup under test.
    // Failures become text too, so one comparison covers a serial number, a failed open and a
    // failed read.
    auto serial_of = [](const std::string& path) {
        HANDLE h = open_query(path);
        if (h == INVALID_HANDLE_VALUE)
            return std::string("error ") + std::to_string(GetLastError());
        WCHAR text[64]{};
        const bool got = HidD_GetSerialNumberString(h, text, sizeof text);
        CloseHandle(h);
        return got ? plat::to_utf8(std::u16string_view(text)) : std::string("no serial");
    };
    const std::string path =
        "\\\\?\\hid#vid_05e0&pid_1300#7&5e1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    auto first = bus::hid_device(scanner("P1"));
    first.interface_path = path;
    auto second = bus::hid_device(scanner("P2"));
    second.interface_path = path;
    // The two entries share a path but must be different devices; with equal instance ids this
    // would only be one device returning.
    ASSERT_NE(first.instance_id, second.instance_id);

    // The optional lets one device end before the next takes the path: reset() destroys the first,
    // and emplace() then serves the second. P1, an error, P2 and P1 again must follow in that
    // order.
    std::optional<bus::Device> dev(std::in_place, first);
    EXPECT_EQ(serial_of(path), "P1");
    dev.reset();
    EXPECT_EQ(serial_of(path), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
    dev.emplace(second);
    EXPECT_EQ(serial_of(path), "P2");
    dev.reset();
    dev.emplace(first);
    EXPECT_EQ(serial_of(path), "P1");

    // Growth of the vector relocates its elements, so a device must stay served when its object
    // moves.
    std::vector<bus::Device> many;
    for (int i = 0; i < 8; ++i)
        many.emplace_back(bus::hid_device(scanner("Q" + std::to_string(i))));
    // Opening starts only after all eight are served, so each path has to be picked out among the
    // others.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(serial_of(many[i].path()), "Q" + std::to_string(i));
    EXPECT_EQ(serial_of(path), "P1");
}

}  // namespace
