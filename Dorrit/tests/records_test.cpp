// The records Dorrit hands to the service: the extended asset information read from a
// scanner's USB strings, the record completed from it, the copy of a record, and the GUID
// of a serial number.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "DeviceDiscovery.h"
#include "Dorrit.h"
#include "Text.h"
#include "dorrit_test_support.h"
#include "platform/io.h"
#include "platform/kernel.h"

namespace {

using namespace dorrittest;
namespace bus = sim::devicebus;

constexpr char kProduct[] = "Tessel Bar Code Scanner::EA";

// The field of an asset block a tag selects.
std::string_view Field(const ExAssetInfo& block, char tag) {
    switch (tag) {
        case 'A':
            return FieldText(block.modelnumber);
        case 'B':
            return FieldText(block.product_rel_name);
        case 'C':
            return FieldText(block.combined_img_rel_name);
        case 'D':
            return FieldText(block.supported_interfaces);
        case 'E':
            return FieldText(block.DoM);
        case 'F':
            return FieldText(block.device_class);
        case 'G':
            return FieldText(block.rsm_version);
        case 'H':
            return FieldText(block.serialnumber);
        case 'I':
            return FieldText(block.config_code);
        default:
            return FieldText(block.permanent_host);
    }
}

// Offset and width of a tag's field.
std::pair<std::size_t, std::size_t> Span(char tag) {
    static const std::pair<std::size_t, std::size_t> spans[] = {
        {0, 33},   {33, 33}, {66, 33},   {99, 6},   {105, 10},
        {115, 22}, {137, 6}, {143, 255}, {398, 12}, {410, 6}};
    return spans[tag - 'A'];
}

// A device on the bus with these strings, opened as the plug-in opens it.
class StringDevice {
public:
    StringDevice(const std::string& serial, std::optional<std::string> product,
                 std::optional<std::string> info1, std::optional<std::string> info2) {
        auto info = KeyboardInfo(serial);
        info.product = std::move(product);
        if (info1) info.indexed_strings[11] = *info1;
        if (info2) info.indexed_strings[12] = *info2;
        m_device.emplace(bus::hid_device(info));
        m_handle = CreateFileA(m_device->path().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~StringDevice() {
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    HANDLE Handle() const { return m_handle; }

private:
    std::optional<bus::Device> m_device;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

struct AssetCase {
    const char* name;
    std::optional<std::string> product;
    std::optional<std::string> info1;
    std::optional<std::string> info2;
    int result;
    // The fields written, by tag; every other byte of the block is as handed over.
    std::vector<std::pair<char, std::string>> fields;
    // A line the reading logs (text), at its level; empty: not checked.
    std::string logged = {};
    spdlog::level::level_enum level = spdlog::level::info;
};

TEST(AssetInfo, LinesOfTheTwoStringsFillTheFieldsOfTheirTags) {
    const std::string long40(40, 'm');
    const std::string value124(124, 's');
    const AssetCase cases[] = {
        {"tags of both strings",
         kProduct,
         "A:MODEL\r\nH:S123",
         "J:1",
         0,
         {{'A', "MODEL"}, {'H', "S123"}, {'J', "1"}},
         "Get USB_STRING_INDEX_ASSET_INFO1 return TRUE.\nUSB_STRING_INDEX_ASSET_INFO1 = "
         "A:MODEL\r\nH:S123"},
        {"only A and E named",
         kProduct,
         "A:M1",
         "E:01Feb25",
         0,
         {{'A', "M1"}, {'E', "01Feb25"}},
         "Get USB_STRING_INDEX_ASSET_INFO2 return TRUE. USB_STRING_INDEX_ASSET_INFO2 = E:01Feb25"},
        {"four and eight lines: ten taken",
         kProduct,
         "A:1\r\nB:2\r\nC:3\r\nD:4",
         "E:5\r\nF:6\r\nG:7\r\nH:8\r\nI:9\r\nJ:10\r\nA:11\r\nB:12",
         0,
         {{'A', "1"},
          {'B', "2"},
          {'C', "3"},
          {'D', "4"},
          {'E', "5"},
          {'F', "6"},
          {'G', "7"},
          {'H', "8"},
          {'I', "9"},
          {'J', "10"}}},
        {"ten lines in string 11: none of 12",
         kProduct,
         "A:a\rB:b\nC:c\r\nD:d\n\nE:e\r\rF:f\nG:g\nH:h\nI:i\nJ:j\nA:late",
         "A:twelve",
         0,
         {{'A', "a"},
          {'B', "b"},
          {'C', "c"},
          {'D', "d"},
          {'E', "e"},
          {'F', "f"},
          {'G', "g"},
          {'H', "h"},
          {'I', "i"},
          {'J', "j"}}},
        {"ten lines in string 11 and 12 empty",
         kProduct,
         "A:a\nB:b\nC:c\nD:d\nE:e\nF:f\nG:g",
         "",
         -1,
         {},
         "Get USB_STRING_INDEX_ASSET_INFO2 return TRUE. But wcAssetInfo2 is null.",
         spdlog::level::warn},
        {"any separator character", kProduct, "A=x", "BQy", 0, {{'A', "x"}, {'B', "y"}}},
        {"a tag alone or with its separator", kProduct, "A", "B:", 0, {{'A', ""}, {'B', ""}}},
        {"other first characters are skipped",
         kProduct,
         "a:x\r\nK:k\r\n1:one\r\n C:c",
         "D:d",
         0,
         {{'D', "d"}}},
        {"values are not trimmed", kProduct, "A: x ", "J:1", 0, {{'A', " x "}, {'J', "1"}}},
        {"the later line of a tag wins", kProduct, "H:first", "H:second", 0, {{'H', "second"}}},
        {"runs of separators and blank ends",
         kProduct,
         "\r\n\r\nA:x\n\n",
         "\rE:01Jan24\r",
         0,
         {{'A', "x"}, {'E', "01Jan24"}}},
        {"a unit above 255 gives no lines",
         kProduct,
         "A:\u20ACuro\r\nB:b",
         "E:e",
         0,
         {{'E', "e"}},
         "Get USB_STRING_INDEX_ASSET_INFO1 return TRUE.\nUSB_STRING_INDEX_ASSET_INFO1 = "},
        {"values cut to their fields",
         kProduct,
         "D:123456789\r\nA:" + long40,
         "J:12345678",
         0,
         {{'D', "12345"}, {'A', long40.substr(0, 32)}, {'J', "12345"}}},
        {"a whole string of 126 characters",
         kProduct,
         "H:" + value124,
         "J:1",
         0,
         {{'H', value124}, {'J', "1"}}},
        {"product string longer",
         std::string(kProduct) + "X",
         "A:x",
         "B:y",
         -1,
         {},
         "Product string is not Korvo Bar Code Scanner::EX-ASSET"},
        {"product string in another case", "tessel bar code scanner::ea", "A:x", "B:y", -1, {}},
        {"no product string",
         std::nullopt,
         "A:x",
         "B:y",
         -1,
         {},
         "Get Product string return FALSE. Last Error = 87"},
        {"string 11 missing",
         kProduct,
         std::nullopt,
         "B:y",
         -1,
         {},
         "Get USB_STRING_INDEX_ASSET_INFO1 return FALSE. Last Error = 87",
         spdlog::level::warn},
        {"string 11 empty",
         kProduct,
         "",
         "B:y",
         -1,
         {},
         "Get USB_STRING_INDEX_ASSET_INFO1 return TRUE. But wcAssetInfo is null.",
         spdlog::level::warn},
        {"string 12 missing after 11 was read",
         kProduct,
         "A:x",
         std::nullopt,
         -1,
         {},
         "Get USB_STRING_INDEX_ASSET_INFO2 return FALSE. Last Error = 87",
         spdlog::level::warn},
    };
    int n = 0;
    for (const AssetCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = CaptureLog(spdlog::level::debug);
        StringDevice device("ASSET" + std::to_string(++n), c.product, c.info1, c.info2);
        ASSERT_NE(device.Handle(), INVALID_HANDLE_VALUE);
        ExAssetInfo before;
        std::memset(&before, 'x', sizeof before);
        ExAssetInfo block = before;
        EXPECT_EQ(PopulateExAssetInfo(device.Handle(), &block), c.result);
        // Every byte outside the written fields is as it was; each written field holds its
        // text, terminated, with zeros behind.
        std::vector<bool> written(sizeof block, false);
        for (const auto& [tag, text] : c.fields) {
            SCOPED_TRACE(std::string(1, tag));
            EXPECT_EQ(Field(block, tag), text);
            const auto [offset, width] = Span(tag);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&block) + offset;
            for (std::size_t i = text.size(); i < width; ++i) EXPECT_EQ(bytes[i], 0) << i;
            for (std::size_t i = 0; i < width; ++i) written[offset + i] = true;
        }
        const auto* now = reinterpret_cast<const uint8_t*>(&block);
        const auto* was = reinterpret_cast<const uint8_t*>(&before);
        for (std::size_t i = 0; i < sizeof block; ++i)
            if (!written[i]) {
                ASSERT_EQ(now[i], was[i]) << "byte " << i;
            }
        if (!c.logged.empty()) {
            const std::vector<Line> lines = log->Lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                Line{c.level, "PopulateExAssetInfo", c.logged}),
                      lines.end())
                << c.logged;
        }
    }
}

TEST(AssetInfo, EveryLineTakenIsLoggedAsContentOfString11) {
    auto log = CaptureLog(spdlog::level::info);
    StringDevice device("CONTENT1", kProduct, "A:x\r\nK:k", "J:1");
    ExAssetInfo block{};
    ASSERT_EQ(PopulateExAssetInfo(device.Handle(), &block), 0);
    std::vector<std::string> contents;
    for (const Line& line : log->Lines())
        if (line.text.rfind("Get USB_STRING_INDEX_ASSET_INFO1 content = ", 0) == 0)
            contents.push_back(line.text.substr(43));
    EXPECT_EQ(contents, (std::vector<std::string>{"A:x", "K:k", "J:1"}));
}

TEST(AssetInfo, AHandleThatIsNotOpenFailsOnTheProductString) {
    auto log = CaptureLog(spdlog::level::info);
    ExAssetInfo block{};
    EXPECT_EQ(PopulateExAssetInfo(INVALID_HANDLE_VALUE, &block), -1);
    EXPECT_EQ(log->Texts(),
              std::vector<std::string>{"Get Product string return FALSE. Last Error = 6"});
}

// A record as a scanner's m_DevInfo holds it before its identity is read.
PnPDeviceInfo Marked() {
    PnPDeviceInfo record;
    std::memset(&record, 0x5A, sizeof record);
    CopyFixedString(record.SerialNumber, "USB-SERIAL");
    CopyFixedString(record.GUID, "USB-SERIAL");
    record.pCascadedDevices = reinterpret_cast<PnPDeviceInfo*>(&record);  // not released
    return record;
}

TEST(PopulateRSMData, IdentityFromTheAssetInformationMarkedValid) {
    const std::string serial100(100, '7');
    StringDevice device("RSM1", kProduct,
                        "A:" + std::string(32, 'M') + "\r\nB:" + std::string(19, 'F') +
                            "\r\nE:" + std::string(9, 'D'),
                        "H:" + serial100);
    PnPDeviceInfo record = Marked();
    const PnPDeviceInfo before = record;
    ASSERT_EQ(PopulateRSMData(&record, device.Handle()), 0);
    EXPECT_EQ(FieldText(record.ModelNumber), std::string(32, 'M'));
    EXPECT_EQ(FieldText(record.Firmware), std::string(19, 'F'));
    EXPECT_EQ(FieldText(record.DoM), std::string(9, 'D'));
    EXPECT_EQ(FieldText(record.SerialNumber), serial100);
    EXPECT_EQ(FieldText(record.AssetInfo.serialnumber), serial100);
    EXPECT_EQ(FieldText(record.AssetInfo.device_class), "");  // fields no line names are empty
    EXPECT_EQ(record.bRSMDataUnavailable, 1);
    EXPECT_EQ(record.bIdentityValid, 1);
    EXPECT_EQ(record.byDevType, DEVTYPE_DIRECT);
    EXPECT_EQ(record.bPresent, 1);
    EXPECT_EQ(record.bHasCascadedDevices, 0);
    EXPECT_EQ(record.pCascadedDevices, nullptr);
    EXPECT_EQ(record.nDeviceCount, 0);
    EXPECT_EQ(record.byRSMVersion, RSM_VERSION_NONE);
    // What it does not write.
    EXPECT_EQ(std::memcmp(record.GUID, before.GUID, sizeof record.GUID), 0);
    EXPECT_EQ(record.byInterface, before.byInterface);
    EXPECT_EQ(record.wVID, before.wVID);
    EXPECT_EQ(record.wPID, before.wPID);
    EXPECT_EQ(record.hDevice, before.hDevice);
    EXPECT_EQ(record.nEventType, before.nEventType);
    EXPECT_EQ(record.nScannerType, before.nScannerType);
    EXPECT_EQ(record.bIsTopologyChange, before.bIsTopologyChange);
}

TEST(PopulateRSMData, AFirmwareNameLongerThanItsFieldIsCut) {
    StringDevice device("RSM2", kProduct, "B:" + std::string(25, 'F'), "J:1");
    PnPDeviceInfo record = Marked();
    ASSERT_EQ(PopulateRSMData(&record, device.Handle()), 0);
    EXPECT_EQ(FieldText(record.Firmware), std::string(19, 'F'));
    EXPECT_EQ(FieldText(record.ModelNumber), "");
}

TEST(PopulateRSMData, AFailedReadKeepsIdentityAndAssetBlock) {
    StringDevice device("RSM3", std::string(kProduct) + " and more", "A:x", "B:y");
    PnPDeviceInfo record = Marked();
    const PnPDeviceInfo before = record;
    EXPECT_EQ(PopulateRSMData(&record, device.Handle()), -1);
    EXPECT_EQ(record.bIdentityValid, 0);
    EXPECT_EQ(record.bRSMDataUnavailable, 1);
    EXPECT_EQ(record.byDevType, DEVTYPE_DIRECT);
    EXPECT_EQ(record.pCascadedDevices, nullptr);
    EXPECT_EQ(std::memcmp(&record.AssetInfo, &before.AssetInfo, sizeof record.AssetInfo), 0);
    EXPECT_EQ(std::memcmp(record.SerialNumber, before.SerialNumber, 255), 0);
    EXPECT_EQ(std::memcmp(record.ModelNumber, before.ModelNumber, 33), 0);
    EXPECT_EQ(std::memcmp(record.DoM, before.DoM, 10), 0);
    EXPECT_EQ(std::memcmp(record.Firmware, before.Firmware, 20), 0);
}

TEST(CopyDevice, CopiesIdentityStateAndAssetBlockOnly) {
    PnPDeviceInfo source;
    std::memset(&source, 0, sizeof source);
    CopyFixedString(source.SerialNumber, std::string(254, 'S'));
    CopyFixedString(source.ModelNumber, "MODEL");
    CopyFixedString(source.GUID, "GUID");
    CopyFixedString(source.DoM, "01Jan24");
    CopyFixedString(source.Firmware, "FW");
    source.hDevice = 0x1234;
    source.byDevType = DEVTYPE_DIRECT;
    source.nScannerType = 8;
    source.nDeviceCount = 3;
    source.bRSMDataUnavailable = 1;
    source.byRSMVersion = 1;
    source.bPresent = 1;
    source.bHasCascadedDevices = 1;
    source.bIdentityValid = 1;
    std::memset(&source.AssetInfo, 0, sizeof source.AssetInfo);
    std::memcpy(source.AssetInfo.modelnumber, "M\0behind", 8);  // bytes behind a terminator

    PnPDeviceInfo dst;
    std::memset(&dst, 0x77, sizeof dst);
    const PnPDeviceInfo before = dst;
    EXPECT_EQ(CopyDevice(&dst, &source), 0);
    EXPECT_EQ(FieldText(dst.SerialNumber), std::string(254, 'S'));
    EXPECT_EQ(FieldText(dst.ModelNumber), "MODEL");
    EXPECT_EQ(FieldText(dst.GUID), "GUID");
    EXPECT_EQ(FieldText(dst.DoM), "01Jan24");
    EXPECT_EQ(FieldText(dst.Firmware), "FW");
    EXPECT_EQ(dst.hDevice, 0x1234u);
    EXPECT_EQ(dst.byDevType, DEVTYPE_DIRECT);
    EXPECT_EQ(dst.nScannerType, 8);
    EXPECT_EQ(dst.nDeviceCount, 3);
    EXPECT_EQ(dst.bRSMDataUnavailable, 1);
    EXPECT_EQ(dst.byRSMVersion, 1);
    EXPECT_EQ(dst.bPresent, 1);
    EXPECT_EQ(dst.bHasCascadedDevices, 0);
    EXPECT_EQ(dst.bIdentityValid, 1);
    EXPECT_EQ(std::memcmp(&dst.AssetInfo, &source.AssetInfo, sizeof dst.AssetInfo), 0);
    // Never copied: kind, vendor, product, the other transports' fields, the event, the
    // topology flag, the bytes at 481 and 482, and the children pointer.
    EXPECT_EQ(dst.byInterface, before.byInterface);
    EXPECT_EQ(dst.wVID, before.wVID);
    EXPECT_EQ(dst.wPID, before.wPID);
    EXPECT_EQ(std::memcmp(dst.BTAddress, before.BTAddress, sizeof dst.BTAddress), 0);
    EXPECT_EQ(std::memcmp(dst.IPAddress, before.IPAddress, sizeof dst.IPAddress), 0);
    EXPECT_EQ(dst.nComPort, before.nComPort);
    EXPECT_EQ(dst.nBaudRate, before.nBaudRate);
    EXPECT_EQ(dst.nEventType, before.nEventType);
    EXPECT_EQ(dst.bIsTopologyChange, before.bIsTopologyChange);
    EXPECT_EQ(dst.bFWUpdateInterrupted, before.bFWUpdateInterrupted);
    EXPECT_EQ(dst.reserved6, before.reserved6);
    EXPECT_EQ(dst.pCascadedDevices, before.pCascadedDevices);

    // A source that is not present gives only its presence and type.
    PnPDeviceInfo absent{};
    absent.bPresent = 0;
    absent.byDevType = 3;
    PnPDeviceInfo other = before;
    EXPECT_EQ(CopyDevice(&other, &absent), 0);
    EXPECT_EQ(other.bPresent, 0);
    EXPECT_EQ(other.byDevType, 3);
    EXPECT_EQ(other.bHasCascadedDevices, 0);
    EXPECT_EQ(std::memcmp(other.SerialNumber, before.SerialNumber, 255), 0);
}

TEST(Guid, FromTheSerialNumber) {
    const std::string hex32 = "0123456789ABCDEF0123456789ABCDEF";
    const std::string forty = "1234567890:2345678901234567890123456789";
    struct Case {
        std::string serial;
        std::string guid;
    };
    const Case cases[] = {
        {"ABCD" + hex32, hex32},                              // 36: its last 32
        {"ABCD" + hex32.substr(0, 30), hex32.substr(0, 30)},  // 34: its last 30
        {"WXYZ" + hex32.substr(0, 29), hex32.substr(0, 29)},  // 33
        {hex32, hex32},                                       // exactly 32 without ':'
        {"0123456789:AB", "0123456789"},
        {"1234:XYZ", "1234"},
        {"XYZ", "XYZ"},
        {"ABCD" + forty, forty.substr(0, 32)},  // 44: 5th to 36th, ':' kept
        {"", ""},
        {":ABC", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(GuidFromSerial(c.serial), c.guid);
        PnPDeviceInfo record{};
        CopyFixedString(record.GUID, GuidFromSerial(c.serial));
        EXPECT_EQ(FieldText(record.GUID), c.guid);
    }
}

}  // namespace
