// The payload accessors of CommandResponse and the small helpers of the records:
// each value must land at the byte position the reader on the other side uses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "basic_usb_device.h"
#include "command_blocks.h"
#include "device_identity.h"
#include "global_config.h"
#include "parameter_barcode.h"

namespace {

// Reads by byte position counted from the start of the whole block, not of its payload. The memcpy
// is needed because positions such as 22 are not aligned for a pointer, so dereferencing a cast
// address there would be undefined. The caller keeps offset + sizeof(T) inside the block.
template <class T>
T ReadAt(const CommandResponse& r, std::size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&r) + offset, sizeof value);
    return value;
}

std::unique_ptr<CommandResponse> ZeroedResponse() {
    auto r = std::make_unique<CommandResponse>();
    // Clears padding as well as fields, so a test can read any byte it did not set and expect 0.
    std::memset(r.get(), 0, sizeof(CommandResponse));
    return r;
}

TEST(CommandResponse, AttributeListCountAndUnalignedPointer) {
    auto r = ZeroedResponse();
    std::array<uint16_t, 3> numbers{1, 2, 3};
    r->SetListCount(3);
    r->SetListPointer(numbers.data());
    EXPECT_EQ(ReadAt<uint16_t>(*r, 20), 3);
    // The pointer follows the 16-bit count at 20 without a gap, which puts it at 22 and makes it
    // unaligned.
    EXPECT_EQ(ReadAt<void*>(*r, 22), numbers.data());
    EXPECT_EQ(r->ListCount(), 3);
    EXPECT_EQ(r->ListPointer<uint16_t>(), numbers.data());
    // Nothing outside count and pointer was touched.
    EXPECT_EQ(ReadAt<uint64_t>(*r, 8), 0u);
    EXPECT_EQ(ReadAt<int32_t>(*r, 16), 0);
    // With 8-byte pointers the list pointer covers bytes 22 to 29, so 30 is the first byte behind
    // it.
    EXPECT_EQ(ReadAt<uint8_t>(*r, 30), 0);
}

TEST(CommandResponse, InlineEntryOfGetNext) {
    auto r = ZeroedResponse();
    AttributeEntry entry;
    // Gives the padding a defined value; the memcmp at the end compares padding too.
    std::memset(&entry, 0, sizeof entry);
    entry.wAttribNum = 534;
    entry.cType = 'S';
    entry.byProperty = ATTRIB_PROPERTY_READ | ATTRIB_PROPERTY_PERSIST;
    std::memset(&entry.vValue, 0xA5, sizeof entry.vValue);
    entry.cElemType = 'B';
    r->SetInlineEntry(entry);

    // The entry starts at 20, so the reader finds its value 8 bytes into the entry (28) and its
    // element type 32 bytes in (52).
    EXPECT_EQ(ReadAt<int16_t>(*r, 20), 534);
    EXPECT_EQ(ReadAt<char>(*r, 22), 'S');
    EXPECT_EQ(ReadAt<uint8_t>(*r, 23), 0x05);
    EXPECT_EQ(ReadAt<uint64_t>(*r, 28), 0xA5A5A5A5A5A5A5A5u);  // value at +28
    EXPECT_EQ(ReadAt<char>(*r, 52), 'B');                      // element type at +52

    const AttributeEntry back = r->InlineEntry();
    EXPECT_EQ(std::memcmp(&back, &entry, sizeof entry), 0);
}

TEST(CommandResponse, ParameterPairs) {
    auto r = ZeroedResponse();
    // The highest index is used to prove that the last pair still fits. Pair i has its number at
    // 22 + 4 * i and its value at 24 + 4 * i, so pair 1 would sit at 26 and 28.
    const std::size_t last = CommandResponse::MAX_PARAMETERS - 1;
    r->SetListCount(2);
    r->SetParameter(0, 0x0102, -5);
    // 0xFFFE and -5 check signedness: numbers must come back unsigned, values signed.
    r->SetParameter(last, 0xFFFE, 32767);
    EXPECT_EQ(ReadAt<uint16_t>(*r, 22), 0x0102);
    EXPECT_EQ(ReadAt<int16_t>(*r, 24), -5);
    EXPECT_EQ(ReadAt<uint16_t>(*r, 22 + 4 * last), 0xFFFE);
    EXPECT_EQ(ReadAt<int16_t>(*r, 24 + 4 * last), 32767);
    EXPECT_LE(24 + 4 * last + 2, std::size_t{436});  // stays inside the payload
    EXPECT_EQ(r->ParameterNumber(last), 0xFFFE);
    EXPECT_EQ(r->ParameterValue(0), -5);
}

TEST(CommandResponse, AssetBlockFillsThePayload) {
    auto r = ZeroedResponse();
    ExAssetInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.modelnumber, "MODEL");
    std::strcpy(info.permanent_host, "1");
    r->SetAssetInfo(info);
    EXPECT_STREQ(reinterpret_cast<const char*>(&*r) + 20, "MODEL");
    // The permanent_host field lies 410 bytes into the asset block, so a changed size of any field
    // before it shows up here.
    EXPECT_STREQ(reinterpret_cast<const char*>(&*r) + 20 + 410, "1");
    EXPECT_STREQ(r->AssetInfo().modelnumber, "MODEL");
    // The copied asset block must end before Identity, whose first serial character is still the
    // zero set at the start.
    EXPECT_EQ(r->Identity.SerialNumber[0], '\0');
}

TEST(CommandResponse, ScaleReply) {
    auto r = ZeroedResponse();
    r->SetScaleForm(1);
    // The form word takes bytes 20 to 23, so these six bytes land at 24 to 29; the first and the
    // last are checked.
    const uint8_t bytes[6] = {0x10, 0x02, 0x00, 0x00, 0x30, 0x39};
    std::memcpy(r->ScaleBytes(), bytes, sizeof bytes);
    EXPECT_EQ(ReadAt<uint32_t>(*r, 20), 1u);
    EXPECT_EQ(ReadAt<uint8_t>(*r, 24), 0x10);
    EXPECT_EQ(ReadAt<uint8_t>(*r, 29), 0x39);
}

TEST(CommandResponse, ScannerListPointers) {
    auto r = ZeroedResponse();
    auto count = std::make_unique<int32_t>(2);
    auto entries = std::make_unique<ScannerListEntry[]>(2);
    // The response carries the address of the count, not the count itself. Both allocations stay
    // owned by the unique_ptrs here and must outlive every use of the pointers in the block.
    r->SetDeviceCountCell(count.get());
    r->SetDeviceList(entries.get());
    EXPECT_EQ(ReadAt<int32_t*>(*r, 20), count.get());
    // The first pointer occupies 20 to 27, which places the second at 28.
    EXPECT_EQ(ReadAt<ScannerListEntry*>(*r, 28), entries.get());
    EXPECT_EQ(*r->DeviceCountCell(), 2);
    EXPECT_EQ(r->DeviceList(), entries.get());
}

TEST(CommandResponse, TextAndRawReplies) {
    auto r = ZeroedResponse();
    std::strcpy(r->ReplyText(), "FEATURE");
    EXPECT_STREQ(reinterpret_cast<const char*>(&*r) + 20, "FEATURE");

    // A raw reply may use every byte after the header, up to the end of the block.
    std::memset(r->RawReply(), 0x5A, CommandResponse::MAX_RAW_REPLY);
    EXPECT_EQ(ReadAt<uint8_t>(*r, 20), 0x5A);
    // Byte 759 is filled only if the raw area spans at least 740 bytes from 20; the zero at 16
    // below shows that the fill did not reach back into the header.
    EXPECT_EQ(ReadAt<uint8_t>(*r, 759), 0x5A);
    EXPECT_EQ(ReadAt<int32_t>(*r, 16), 0);
}

TEST(CVXConfigurator, DefaultsAndBlockCopy) {
    // A null block is valid input and yields the defaults instead of an error.
    const CVXConfigurator defaults = CVXConfigurator::FromBlock(nullptr);
    EXPECT_EQ(defaults.bSSDevDisable, 0);
    EXPECT_EQ(defaults.bDSDevDisable, 0);
    EXPECT_EQ(defaults.nSSIWriteTimeout, 5000);
    EXPECT_EQ(defaults.bEnumerateSSICDC, 0);
    EXPECT_EQ(defaults.bEnumerateUSBCDC, 0);
    EXPECT_EQ(defaults.nMerakFlashRspTimeout, 60000);

    // Little-endian block as the service hands it over.
    const uint8_t block[16] = {1, 0, 0, 0, 0x0F, 0x27, 0, 0, 1, 0, 0, 0, 0xC0, 0xD4, 0x01, 0};
    // Bytes 4 and 5, 0F 27, read as 0x270F = 9999; the last four, C0 D4 01 00, read as 0x0001D4C0
    // = 120000.
    const CVXConfigurator c = CVXConfigurator::FromBlock(block);
    EXPECT_EQ(c.bSSDevDisable, 1);
    EXPECT_EQ(c.bDSDevDisable, 0);
    EXPECT_EQ(c.nSSIWriteTimeout, 9999);
    EXPECT_EQ(c.bEnumerateSSICDC, 1);
    EXPECT_EQ(c.nMerakFlashRspTimeout, 120000);
}

TEST(ParameterBarcodeData, OnlyTheLowSixteenBitsOfTheTypeCount) {
    auto block = std::make_unique<ParameterBarcodeData>();
    const struct {
        uint32_t word;
        uint16_t type;
    } cases[] = {
        {PAIRING_BARCODE_BITMAP, PAIRING_BARCODE_BITMAP},
        {0xCDCD0002u, BLUETOOTH_ADAPTER_OFF},
        {0xCDCD0003u, BLUETOOTH_ADAPTER_ON},
    };
    // The upper half of the word is ignored: 0xCDCD0002 must yield 0x0002. Comparing the full 32
    // bits would match none of the prefixed records.
    for (const auto& c : cases) {
        block->dwType = c.word;
        EXPECT_EQ(block->RecordType(), c.type) << std::hex << c.word;
    }
}

TEST(FixedStrings, CutToTheFieldAndTerminated) {
    const struct {
        const char* text;
        const char* stored;
    } cases[] = {
        {"", ""},
        {"MODEL", "MODEL"},
        {"12345678901234567890123456789012", "12345678901234567890123456789012"},   // 32: fits
        {"123456789012345678901234567890123", "12345678901234567890123456789012"},  // 33: cut
        {"1234567890123456789012345678901234567890", "12345678901234567890123456789012"},
    };
    for (const auto& c : cases) {
        DeviceIdentity id;
        // A non-zero fill exposes a missing terminator and any write past the field.
        std::memset(&id, 0x7F, sizeof id);
        CopyFixedString(id.ModelNumber, c.text);
        EXPECT_STREQ(id.ModelNumber, c.stored) << c.text;
        // Holds for short texts too, so the last byte of the field is written even when the text
        // is "". Since 32 characters fit and the 33rd is cut, the field is 33 bytes long.
        EXPECT_EQ(id.ModelNumber[MODEL_NUMBER_SIZE - 1], '\0');
        EXPECT_EQ(id.GUID[0], 0x7F) << "neighbour field overwritten";
    }
    DeviceIdentity id;
    std::memset(&id, 0x7F, sizeof id);
    // Unlike the view of "", this one has a null data pointer with length 0, so the copy must go
    // by the length and not read through the pointer.
    CopyFixedString(id.ModelNumber, std::string_view{});  // a view without a pointer
    EXPECT_STREQ(id.ModelNumber, "");
}

// The rules are ordered: the last upper-case suffix is looked for first, and the lower-case one
// counts only if there is none. So "a\KBDb\kbd" loses the part at index 1 and keeps its ending. A
// match has to start below index 260, though it may extend past that limit.
TEST(BasicUSBDevice, KeyboardSuffixRemovedAsTheServiceForwardsPaths) {
    // Puts the suffix at index 300, well past the searched range.
    const std::string longPrefix(300, 'x');
    struct Case {
        std::string path;
        bool removed;
        std::string cleaned;
    };
    const Case cases[] = {
        {"\\\\?\\hid#vid_05e0&pid_1200#1#{884b}\\KBD", true,
         "\\\\?\\hid#vid_05e0&pid_1200#1#{884b}"},
        {"\\\\?\\hid#a\\kbd", true, "\\\\?\\hid#a"},
        {"\\\\?\\hid#a\\KBD#more", true, "\\\\?\\hid#a#more"},  // the rest moves up
        {"a\\KBD\\KBD", true, "a\\KBD"},                        // the last only
        {"a\\KBDb\\kbd", true, "ab\\kbd"},                      // upper case first
        {"a\\Kbd", false, "a\\Kbd"},                            // other cases stay
        {"\\KB", false, "\\KB"},
        {"", false, ""},
        {longPrefix + "\\KBD", false, longPrefix + "\\KBD"},  // beyond the field
        // Within the first 260 characters: starting at 259, not at 260.
        {std::string(259, 'x') + "\\KBD", true, std::string(259, 'x')},
        {std::string(260, 'x') + "\\KBD", false, std::string(260, 'x') + "\\KBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string cleaned;
        EXPECT_EQ(RemoveKeyboardSuffix(c.path, &cleaned), c.removed);
        // The output is checked for unsuccessful searches as well: it then holds the full path
        // unchanged, not one cut at 260 characters.
        EXPECT_EQ(cleaned, c.cleaned);
    }
}

}  // namespace
