// Replies to commands a plug-in answered (attribute lists, parameters, scale, asset
// information, the internal replies), the choice of reply by opcode, the release of a
// command's lists, and the barcode event's text byte for byte.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Device.h"
#include "EventHandler.h"
#include "XMLProcessor.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"
#include "support/xml_tree.h"

namespace {

// The tree inside <response>, or the whole tree when there is none.
std::string Response(const std::string& text) {
    // The replies in this file share the same identity, so it is cut off here and the tests
    // compare just the part that differs.
    std::string tree = vxtest::xml_tree(text);
    const std::string head = "outArgs(scannerID[7] arg-xml(modelnumber[M] serialnumber[S] GUID[G] ";
    // A document with another start is returned whole, so a wrong scanner or identity shows up in
    // the failure message instead of being trimmed away.
    if (tree.rfind(head, 0) != 0) return tree;
    // The 2 removes the parentheses that close arg-xml and outArgs. A tree ending in GUID[G]
    // value[0x01 ])) becomes value[0x01 ].
    return tree.substr(head.size(), tree.size() - head.size() - 2);
}

// The device belongs to the fixture and is not in the hub's registry: a reply is written from the
// device pointer it is given, without a lookup by id.
struct Fixture : testing::Test {
    void SetUp() override {
        hub = std::make_unique<CEventHandler>(plat::machine_path("program").string());
        device.reset(new Device);
        device->SetHostType(HOST_TYPE_IBMHID);
        device->m_nScannerType = SCANNER_TYPES_IBMHID;
        device->m_wScannerID = 7;
        device->SetSerialNumber("S");
        device->SetModelNumber("M");
        device->SetGUID("G");
        // The response is a plain block without a constructor that the tests rely on. Tests that
        // move on to another kind of reply clear it again, so that no bytes of the previous one
        // are read as data.
        std::memset(&response, 0, sizeof response);
    }
    std::unique_ptr<CEventHandler> hub;
    std::unique_ptr<Device> device;
    CommandResponse response;
    std::string text;
};

// The number is signed here but printed unsigned, so -1 comes out as 65535. The value is copied
// bit for bit, and with it passes the duty to release its string or array.
AttributeEntry Entry(int16_t number, char type, VARIANT value, uint8_t property = 0,
                     char elem = 0) {
    AttributeEntry e{};
    e.wAttribNum = number;
    e.cType = type;
    e.byProperty = property;
    e.vValue = value;
    e.cElemType = elem;
    return e;
}

// Stores all 64 bits whatever the type. A reader takes the width that vt names, so 0xFFFF read as
// VT_I2 is -1, and 0xFFFFFFFF read as VT_I4 is -1 as well.
VARIANT Var(VARTYPE vt, LONGLONG bits) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.llVal = bits;
    return v;
}

// Allocates a BSTR that the variant then owns. The tests compare the number of live strings before
// and after to prove that someone released it.
VARIANT Str(std::u16string_view s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = plat::alloc_bstr(s);
    return v;
}

// Makes a one-dimensional array with lower bound 0, and a variant that owns it.
VARIANT Bytes(VARTYPE element, std::vector<uint32_t> values) {
    SAFEARRAY* a = SafeArrayCreateVector(element, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        // SafeArrayPutElement copies as many bytes as one element has from the given address. On a
        // little-endian machine these are the low bytes, so the same 32-bit variable serves both
        // byte and word arrays.
        uint32_t v = values[i];
        SafeArrayPutElement(a, &i, &v);
    }
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_ARRAY | element;
    out.parray = a;
    return out;
}

// A list block as a plug-in allocates it.
template <class T>
T* List(std::vector<T> items) {
    // Without GMEM_MOVEABLE the handle is itself the address of the memory, so it can be used as a
    // pointer at once and later be passed to GlobalFree.
    auto* list = static_cast<T*>(GlobalAlloc(GMEM_ZEROINIT, items.size() * sizeof(T)));
    // A bitwise copy moves the strings and arrays into the block: VARIANT has no destructor, so
    // the vector leaves them alone when it goes. The block then holds the one reference that has
    // to be cleared.
    std::memcpy(static_cast<void*>(list), items.data(), items.size() * sizeof(T));
    return list;
}

// Covers each value type once and the entries that cannot be written. Thirteen go in and eleven
// come out: number 4 has an unknown type and number 5 a null value. Number 3, a flag that holds an
// integer, keeps its element but has an empty value.
TEST_F(Fixture, AttributeValues) {
    const auto strings = plat::bstr_stats().live;
    // The property number is read as bits: 1 gives R, 2 gives W and 4 gives P, so 7 prints RWP and
    // 5 prints RP. An array prints its element type after the A when that is W, but not when it is
    // B.
    auto* entries = List<AttributeEntry>({
        Entry(1, 'S', Str(u"a<b\x01\u00e9\"&")),
        Entry(2, 'F', Var(VT_BOOL, VARIANT_TRUE), 1),
        Entry(3, 'F', Var(VT_I2, 1), 2),
        Entry(4, 'Z', Str(u"unknown type")),
        Entry(5, 'B', Var(VT_NULL, 0)),
        Entry(6, 'A', Bytes(VT_UI1, {1, 10, 255}), 7, 'B'),
        Entry(7, 'A', Bytes(VT_UI2, {0x1234, 0x00AB}), 5, 'W'),
        Entry(8, 'C', Var(VT_I1, '<'), 3),
        Entry(9, 'D', Var(VT_UI4, 4294967295LL)),
        Entry(10, 'I', Var(VT_I2, 0xFFFF)),
        Entry(11, 'L', Var(VT_I4, 0xFFFFFFFFLL)),
        Entry(12, 'W', Var(VT_UI2, 65535)),
        Entry(-1, 'X', Var(VT_UI1, 200)),
    });
    response.nReplyCode = REPLY_ATTRIBUTE_VALUES;
    response.nLength = 13;
    response.SetListCount(13);
    response.SetListPointer(entries);
    ASSERT_TRUE(hub->CreateOutXml_CommandResponse(RSM_ATTR_GET, device.get(), &response, text));
    auto attribute = [](int id, const char* type, const char* permission, const char* value) {
        return "attribute(id[" + std::to_string(id) + "] name[] datatype[" + type +
               "] permission[" + permission + "] value[" + value + "])";
    };
    // Word arrays print the low byte of each element, so 0x1234 appears as 0x34. The control
    // character in the first string is dropped, as XML 1.0 cannot hold it.
    EXPECT_EQ(Response(text),
              "response(opcode[5001] attrib_list(" + attribute(1, "S", "", "a<b\xC3\xA9\"&") + " " +
                  attribute(2, "F", "R", "True") + " " + attribute(3, "F", "W", "") + " " +
                  attribute(6, "A", "RWP", "0x01 0x0a 0xff") + " " +
                  attribute(7, "AW", "RP", "0x34 0xab") + " " + attribute(8, "C", "RW", "<") + " " +
                  attribute(9, "D", "", "4294967295") + " " + attribute(10, "I", "", "-1") + " " +
                  attribute(11, "L", "", "-1") + " " + attribute(12, "W", "", "65535") + " " +
                  attribute(65535, "X", "", "200") + "))");
    // Every value was released by the writer, also the ones it left out.
    EXPECT_EQ(plat::bstr_stats().live, strings);
    // Reads the list through the plug-in's own pointer, so it has to come before FreeGlobalBuffers
    // gives the block back. VT_EMPTY also means that clearing the same entries again there
    // releases nothing twice.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(entries[i].vValue.vt, VT_EMPTY) << i;
    hub->FreeGlobalBuffers(RSM_ATTR_GET, &response, nullptr);
    // The pointer is reset together with the block, so a later look at the response cannot reach
    // freed memory.
    EXPECT_EQ(response.ListPointer<void>(), nullptr);
}

TEST_F(Fixture, AttributeNumbersAndEmptyLists) {
    // Taken before the list is allocated, so the comparison at the end covers the list, the work
    // block and whatever the hub allocates for itself.
    const auto blocks = plat::global_alloc_stats().live_blocks;
    response.nReplyCode = REPLY_ALL_ATTRIBUTE_NUMBERS;
    // The length covers the two 16-bit numbers, 4 bytes in all; the list count gives the number of
    // entries.
    response.nLength = 4;
    response.SetListCount(2);
    response.SetListPointer(List<uint16_t>({1, 2}));
    ASSERT_TRUE(hub->CreateOutXml_CommandResponse(RSM_ATTR_GETALL, device.get(), &response, text));
    EXPECT_EQ(Response(text),
              "response(opcode[5000] attrib_list(attribute{name=}[1] attribute{name=}[2]))");
    // The processor derives the opcode from the reply code and returns it here. The start value of
    // -1 shows that it was really written.
    int32_t slot = -1;
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    EXPECT_EQ(hub->m_XMLProcessor.CreateOutXml_Response(block, text, XML_REPLY_ATTRIBUTES,
                                                        device.get(), &response, &slot),
              0);
    EXPECT_EQ(slot, RSM_ATTR_GETALL);
    // The count is zero but the list pointer stays set. No reply can be written, yet the block is
    // still there to be released at the end.
    response.SetListCount(0);
    EXPECT_EQ(hub->m_XMLProcessor.CreateOutXml_Response(block, text, XML_REPLY_ATTRIBUTES,
                                                        device.get(), &response, &slot),
              ERROR_XML_WRITE_FAIL);
    // The hub turns the processor's error into false and an empty string, so the previous reply
    // cannot be sent again by mistake.
    EXPECT_FALSE(hub->CreateOutXml_CommandResponse(RSM_ATTR_GETALL, device.get(), &response, text));
    EXPECT_EQ(text, "");
    response.nReplyCode = 9;
    EXPECT_EQ(hub->m_XMLProcessor.CreateOutXml_Response(block, text, XML_REPLY_ATTRIBUTES,
                                                        device.get(), &response, &slot),
              ERROR_XML_WRITE_FAIL);
    // An unknown reply code maps to no opcode, and the slot is set to 0 instead of keeping the
    // value from the call before.
    EXPECT_EQ(slot, 0);
    GlobalFree(block);
    response.nLength = 0;
    EXPECT_FALSE(hub->CreateOutXml_CommandResponse(RSM_ATTR_GETALL, device.get(), &response, text));
    // The list must be released even though its count and length are now zero; a release that
    // relied on either would leave the block counted as live.
    hub->FreeGlobalBuffers(RSM_ATTR_GETALL, &response, nullptr);
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks);
}

// A single attribute travels inside the response itself, so there is no list to allocate or free,
// but its string still has to be released.
TEST_F(Fixture, NextAttributeInline) {
    response.nReplyCode = REPLY_NEXT_ATTRIBUTE;
    response.nLength = 1;
    response.SetInlineEntry(Entry(20, 'S', Str(u"x&y")));
    int32_t slot = 0;
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    ASSERT_EQ(hub->m_XMLProcessor.CreateOutXml_Response(block, text, XML_REPLY_ATTRIBUTES,
                                                        device.get(), &response, &slot),
              0);
    // The work block can go before the checks because the finished document has been placed in the
    // string.
    GlobalFree(block);
    EXPECT_EQ(slot, RSM_ATTR_GETNEXT);
    EXPECT_EQ(Response(text),
              "response(opcode[5002] attrib_list(attribute(id[20] name[] datatype[S] "
              "permission[] value[x&y])))");
    // The writer clears an inline value just as it clears list entries, so the response no longer
    // owns the string.
    EXPECT_EQ(response.InlineEntry().vValue.vt, VT_EMPTY);
}

// A string value is escaped first and then cut to 327,675 characters, never inside an
// escape or a surrogate pair; the reply is written whatever the value holds.
TEST_F(Fixture, LongStringValuesAreCutAfterEscaping) {
    const std::u16string smile = u"\U0001F600";
    struct Case {
        const char* what;
        std::u16string value;
        std::string written;  // the value as a reader of the reply gets it
    };
    // An ampersand takes five characters once escaped, so 327,675 / 5 = 65,535 of them fit
    // exactly. With one plain letter in front, 65,534 escapes end at 327,671 and the next needs
    // five where four are left, so it is dropped whole. A pair that starts after 327,674
    // characters would need one too many and goes; after 327,673 it just fits, and the y behind it
    // is cut.
    const Case cases[] = {
        {"ampersands only", std::u16string(400000, u'&'), std::string(65535, '&')},
        {"cut inside an escape", u"a" + std::u16string(400000, u'&'),
         "a" + std::string(65534, '&')},
        {"longest plain value", std::u16string(327675, u'x'), std::string(327675, 'x')},
        {"plain value one longer", std::u16string(327676, u'x'), std::string(327675, 'x')},
        {"cut inside a surrogate pair", std::u16string(327674, u'x') + smile,
         std::string(327674, 'x')},
        {"pair before the cut", std::u16string(327673, u'x') + smile + u"y",
         std::string(327673, 'x') + "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to every failure inside the loop, which the texts of several
        // hundred thousand characters would not reveal.
        SCOPED_TRACE(c.what);
        const auto strings = plat::bstr_stats().live;
        std::memset(&response, 0, sizeof response);
        response.nReplyCode = REPLY_ATTRIBUTE_VALUES;
        response.nLength = 1;
        response.SetListCount(1);
        response.SetListPointer(List<AttributeEntry>({Entry(1, 'S', Str(c.value))}));
        ASSERT_TRUE(hub->CreateOutXml_CommandResponse(RSM_ATTR_GET, device.get(), &response, text));
        const std::string tree = Response(text);
        const std::string head =
            "response(opcode[5001] attrib_list(attribute(id[1] name[] datatype[S] permission[] "
            "value[";
        // Prints just the first 200 characters on failure, since the whole tree can be very long.
        // The check has to stop the test, because the next line cuts the tree at this length.
        ASSERT_EQ(tree.rfind(head, 0), 0u) << tree.substr(0, 200);
        EXPECT_EQ(tree.substr(head.size()), c.written + "])))");
        hub->FreeGlobalBuffers(RSM_ATTR_GET, &response, nullptr);
        EXPECT_EQ(plat::bstr_stats().live, strings);
    }
}

// An inline entry whose reply was never written (no data) is still released.
TEST_F(Fixture, FreeGlobalBuffersClearsTheInlineValueOfAnUnwrittenReply) {
    const auto strings = plat::bstr_stats().live;
    response.nReplyCode = REPLY_NEXT_ATTRIBUTE;
    // A length of zero means that the command brought no data, so the writer stops before it
    // reaches the entry and does not release its value.
    response.nLength = 0;
    response.SetInlineEntry(Entry(20, 'S', Str(u"never written")));
    EXPECT_FALSE(
        hub->CreateOutXml_CommandResponse(RSM_ATTR_GETNEXT, device.get(), &response, text));
    // Makes sure the string is still alive at this point; otherwise the check after the release
    // would prove nothing.
    EXPECT_GT(plat::bstr_stats().live, strings);
    hub->FreeGlobalBuffers(RSM_ATTR_GETNEXT, &response, nullptr);
    EXPECT_EQ(plat::bstr_stats().live, strings);
    EXPECT_EQ(response.InlineEntry().vValue.vt, VT_EMPTY);
}

TEST_F(Fixture, ParametersAssetScaleAndInternalReplies) {
    response.nLength = 8;
    response.SetListCount(2);
    response.SetParameter(0, 140, -1);
    // The id is unsigned and the value signed: 65535 stays 65535 here, while -1 in the first
    // parameter stays -1.
    response.SetParameter(1, 65535, 300);
    ASSERT_TRUE(
        hub->CreateOutXml_CommandResponse(DEVICE_GET_PARAMETERS, device.get(), &response, text));
    EXPECT_EQ(Response(text),
              "response(opcode[2007] param_list(parameter(param_id[140] param_value[-1]) "
              "parameter(param_id[65535] param_value[300])))");
    // Many more than the response can hold. The reply is still written, from the entries that lie
    // inside the block.
    response.SetListCount(60000);  // never read past the block
    ASSERT_TRUE(
        hub->CreateOutXml_CommandResponse(DEVICE_GET_PARAMETERS, device.get(), &response, text));

    std::memset(&response, 0, sizeof response);
    // Starts with all fields empty and fills three of them. The other elements are still written,
    // so a reader finds the full set in a fixed order.
    ExAssetInfo asset{};
    CopyFixedString(asset.modelnumber, "MOD");
    CopyFixedString(asset.serialnumber, "SER<1>");
    CopyFixedString(asset.permanent_host, "HIDKB");
    response.SetAssetInfo(asset);
    response.nLength = sizeof asset;
    ASSERT_TRUE(
        hub->CreateOutXml_CommandResponse(GET_EX_ASSET_INFO, device.get(), &response, text));
    EXPECT_EQ(Response(text),
              "response(opcode[5019] asset_info(modelnumber[MOD] product_rel_name[] "
              "combined_img_rel_name[] supported_interfaces[] DoM[] device_class[] "
              "rsm_version[] serialnumber[SER<1>] config_code[] permanent_host[HIDKB]))");

    std::memset(&response, 0, sizeof response);
    response.SetScaleForm(1);
    // The last two bytes form 0x04E2, which is 1250, and the reply writes this with three decimals
    // as 1.250.
    const uint8_t weight[] = {0x00, 0x00, 0x00, 0x00, 0x04, 0xE2};
    std::memcpy(response.ScaleBytes(), weight, sizeof weight);
    response.nLength = sizeof weight;
    ASSERT_TRUE(
        hub->CreateOutXml_CommandResponse(SCALE_READ_WEIGHT, device.get(), &response, text));
    EXPECT_EQ(Response(text),
              "response(opcode[7000] weight[1.250] weight_mode[Metric] status[0] "
              "rawdata[0x00 0x00 0x00 0x00 0x04 0xe2 ])");
    response.SetScaleForm(0);
    // In this form the weight comes as one digit per byte. The last five bytes are 0, 1, 2, 5 and
    // 0, which gives 01.250 with its leading zero kept and a digit count of 5.
    const uint8_t digits[] = {0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0x05, 0x00};
    std::memcpy(response.ScaleBytes(), digits, sizeof digits);
    // Longer than the weight data. The raw bytes stop after 19 and not after 40: the eight set
    // above and eleven zeros.
    response.nLength = 40;
    ASSERT_TRUE(
        hub->CreateOutXml_CommandResponse(SCALE_READ_WEIGHT, device.get(), &response, text));
    EXPECT_EQ(Response(text),
              "response(opcode[7000] weight[01.250] weight_mode[English] weight_digits[5] "
              "rawdata[0x00 0x02 0x00 0x00 0x01 0x02 0x05 0x00 0x00 0x00 0x00 0x00 0x00 0x00 "
              "0x00 0x00 0x00 0x00 0x00 ])");
    // This opcode gets the raw bytes without a decoded weight. They are the first two of the
    // digits still in the response, and the length decides how many are written.
    response.nLength = 2;
    ASSERT_TRUE(
        hub->CreateOutXml_CommandResponse(SCALE_COMMAND_7002 + 1, device.get(), &response, text));
    EXPECT_EQ(Response(text), "response(opcode[7003] rawdata[0x00 0x02 ])");

    std::memset(&response, 0, sizeof response);
    std::strcpy(response.ReplyText(), "feature <text>");
    // The number of characters in the text without its terminator.
    response.nLength = 14;
    ASSERT_TRUE(hub->CreateOutXml_CommandResponse(MERAK_INTERNAL_FEATURE_TEXT, device.get(),
                                                  &response, text));
    EXPECT_EQ(Response(text), "arg-string[feature <text>]");

    std::memset(&response, 0, sizeof response);
    response.RawReply()[0] = 0x01;
    response.RawReply()[1] = 0x02;
    response.nLength = 2;
    ASSERT_TRUE(hub->CreateOutXml_CommandResponse(MERAK_INTERNAL_RAW_PACKET, device.get(),
                                                  &response, text));
    // Each byte is followed by a space here, the last one too. The barcode event further down puts
    // spaces just between the bytes.
    EXPECT_EQ(Response(text), "value[0x01 0x02 ]");
    response.nLength = 1u << 20;  // never past the block
    ASSERT_TRUE(hub->CreateOutXml_CommandResponse(MERAK_INTERNAL_RAW_PACKET, device.get(),
                                                  &response, text));
    // The length claims a megabyte but 740 bytes are written, at five characters each: 0x, two
    // digits and a space.
    EXPECT_EQ(Response(text).size(), std::string("value[]").size() + 740 * 5);
    // An opcode without a reply document gives false and an empty text, even though the response
    // still holds data from the step before.
    EXPECT_FALSE(
        hub->CreateOutXml_CommandResponse(DEVICE_BEEP_CONTROL, device.get(), &response, text));
    EXPECT_EQ(text, "");
}

// Every reply names its scanner: without one there is no reply, whatever the response holds.
TEST_F(Fixture, NoReplyIsWrittenWithoutItsScanner) {
    std::strcpy(response.ReplyText(), "text");
    response.nLength = 4;
    for (int32_t opcode :
         {RSM_ATTR_GET, DEVICE_GET_PARAMETERS, GET_EX_ASSET_INFO, SCALE_READ_WEIGHT,
          MERAK_INTERNAL_FEATURE_TEXT, MERAK_INTERNAL_RAW_PACKET}) {
        // Set again in each round, so that every opcode has to clear the string itself.
        text = "left over";
        EXPECT_FALSE(hub->CreateOutXml_CommandResponse(opcode, nullptr, &response, text)) << opcode;
        EXPECT_EQ(text, "") << opcode;
    }
}

TEST_F(Fixture, FreeGlobalBuffersClearsAndLogs) {
    std::ostringstream lines;
    // Sends the log into a string so that the exact lines can be compared. The pattern keeps the
    // message alone, without time or level, and the debug level lets every line through.
    auto logger = std::make_shared<spdlog::logger>(
        "xml-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%v");
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    const auto blocks = plat::global_alloc_stats().live_blocks;
    const auto strings = plat::bstr_stats().live;
    CommandRequest request{};
    // The middle entry owns no string, yet it is cleared and logged like the others.
    request.pArgList = List<AttributeEntry>(
        {Entry(1, 'S', Str(u"a")), Entry(2, 'B', Var(VT_UI1, 1)), Entry(3, 'S', Str(u"c"))});
    request.wArgListCount = 3;
    // The response may be null, as it is here, and the request may be too, as in the earlier
    // tests; each list is released on its own.
    hub->FreeGlobalBuffers(RSM_ATTR_SET, nullptr, &request);
    EXPECT_EQ(request.pArgList, nullptr);
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks);
    EXPECT_EQ(plat::bstr_stats().live, strings);
    EXPECT_EQ(lines.str(),
              "The variant clear is SUCCESS on opcode = 5004 for attribute id = 1\n"
              "The variant clear is SUCCESS on opcode = 5004 for attribute id = 2\n"
              "The variant clear is SUCCESS on opcode = 5004 for attribute id = 3\n");

    // These lists hold plain numbers and not attribute entries. Their blocks must be freed without
    // clearing variants in them, so the opcode decides how a list is treated.
    request.pArgList = List<int16_t>({5, 6});
    response.SetListPointer(List<uint16_t>({1}));
    hub->FreeGlobalBuffers(SET_ACTION_SEQUENCE, &response, &request);
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks);
    // Put back before the test ends, because the capturing logger writes to a local stream and the
    // default logger is shared by the whole process.
    spdlog::set_default_logger(previous);
}

// ---- The barcode event -------------------------------------------------------------------

// A formatting engine for the tests: rewrites the data as the test says.
struct Formatter final : IFormattingEngine {
    bool registered = true;
    int32_t status = FORMAT_STATUS_DONE;
    std::string output;
    // A negative number reports the true length. Any other value is reported in its place, which
    // lets a test claim more data than the buffer holds.
    int32_t reportedLength = -1;
    int32_t lastProtocol = -1;
    void Load() override {}
    bool IsRegistered(const GUID*) override { return registered; }
    bool AssignScript(const GUID*, std::u16string_view) override { return false; }
    FormatResult Execute(const GUID*, uint8_t* data, int32_t length, int32_t capacity, int32_t,
                         int32_t protocol, uint64_t) override {
        // Kept so that the test can check which scanner type the hub passed on.
        lastProtocol = protocol;
        // The hub must offer the full capacity of its data buffer, not the length of the barcode,
        // because a script may make the data longer.
        EXPECT_EQ(capacity, 8192);
        // The data is rewritten just when the script is said to have finished; with any other
        // status the bytes stay as they were handed in.
        if (status == FORMAT_STATUS_DONE && !output.empty()) {
            std::memcpy(data, output.data(), std::min<std::size_t>(output.size(), capacity));
            length = static_cast<int32_t>(output.size());
        }
        return {data, reportedLength >= 0 ? reportedLength : length, status, {}};
    }
};

// A client that filters nothing and refreshes nothing, so the one thing that varies between
// barcode tests is whether it has a script.
struct Script final : IXmlClient {
    GUID id{1, 2, 3, {4}};
    bool has = false;
    int IsScannerTypeExcluded(const std::string&, uint8_t) override { return 0; }
    int GetCascadScanners(Device*) override { return 0; }
    const GUID* GetFormattingGuid() const override { return has ? &id : nullptr; }
};

// The complete event text with its tabs and CRLF line ends. The scanner id, model, GUID and code
// type are fixed to what the fixtures set; the serial number is inserted as given, so a test must
// pass it already escaped.
std::u16string Template(const char16_t* serial, const char16_t* label, const char16_t* raw) {
    return std::u16string(
               u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
               u"<outArgs>\r\n"
               u"\t<scannerID>7</scannerID>\r\n"
               u"\t<arg-xml>\r\n"
               u"\t\t<scandata>\r\n"
               u"\t\t\t<modelnumber>M</modelnumber>\r\n"
               u"\t\t\t<serialnumber>") +
           serial +
           u"</serialnumber>\r\n"
           u"\t\t\t<GUID>G</GUID>\r\n"
           u"\t\t\t<datatype>8</datatype>\r\n"
           u"\t\t\t<datalabel>" +
           label +
           u"</datalabel>\r\n"
           u"\t\t\t<rawdata>" +
           raw +
           u"</rawdata>\r\n"
           u"\t\t</scandata>\r\n"
           u"\t</arg-xml>\r\n"
           u"</outArgs>\r\n";
}

struct Barcode : Fixture {
    void SetUp() override {
        // The base set-up has to run first, since it makes the hub and the device that the event
        // is written from.
        Fixture::SetUp();
        // Kept on the heap because the record contains its data buffers, with 8192 bytes each for
        // the label and the raw data.
        record = std::make_unique<DecodeDataRecord>();
        std::memset(record.get(), 0, sizeof *record);
        record->wCodeType = 8;
        record->nDataLength = 3;
        std::memcpy(record->Data, "ABC", 3);
        record->nRawLength = 5;
        // The literal is split after the first byte because a hex escape takes as many hex digits
        // as follow it, and A, B and C would be read as part of it. The length of 5 leaves out the
        // terminator.
        std::memcpy(record->RawData,
                    "\x02"
                    "ABC\x03",
                    5);
    }
    std::unique_ptr<DecodeDataRecord> record;
    std::u16string event;
    Script client;
};

TEST_F(Barcode, TemplateByteForByte) {
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    EXPECT_EQ(event, Template(u"S", u"0x41 0x42 0x43", u"0x02 0x41 0x42 0x43 0x03"));
    // A length of zero leaves an empty element in place, although the old bytes are still in the
    // record: the length decides, not the content.
    record->nRawLength = 0;
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    EXPECT_EQ(event, Template(u"S", u"0x41 0x42 0x43", u""));
    record->nDataLength = 0;
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    EXPECT_EQ(event, Template(u"S", u"", u""));
}

// The markup characters and the quotation mark become escapes, the control character disappears,
// and the two UTF-8 bytes become one UTF-16 character.
TEST_F(Barcode, ScannerTextIsEscaped) {
    device->SetSerialNumber("<&\"\x01\xC3\xA9");
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    EXPECT_EQ(event,
              Template(u"&lt;&amp;&quot;\u00e9", u"0x41 0x42 0x43", u"0x02 0x41 0x42 0x43 0x03"));
}

TEST_F(Barcode, LengthsStayInsideTheRecord) {
    record->nDataLength = 100000;
    record->nRawLength = 0xFFFFFFFF;
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    // Both lengths are cut to 8192. Each byte takes four characters plus a space between
    // neighbours, so one field has 8192 * 5 - 1 = 40,959 characters and the two add twice that to
    // the empty template.
    EXPECT_EQ(event.size(), Template(u"S", u"", u"").size() + 2 * (8192 * 5 - 1));
}

TEST_F(Barcode, FormattingScripts) {
    Formatter formatter;
    formatter.output = "XY";
    // Not bound: the data goes out as it came.
    client.has = true;
    // The client has a script, but the hub from the fixture was made without an engine.
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    EXPECT_EQ(event, Template(u"S", u"0x41 0x42 0x43", u"0x02 0x41 0x42 0x43 0x03"));

    // Bound: a hub made with the engine.
    VellicorSeams seams;
    seams.formatting = &formatter;
    hub = std::make_unique<CEventHandler>(plat::machine_path("program").string(), seams);
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    // The label shows the engine's X and Y, while the raw data stays as the scanner sent it: a
    // script changes the label alone.
    EXPECT_EQ(event, Template(u"S", u"0x58 0x59", u"0x02 0x41 0x42 0x43 0x03"));
    EXPECT_EQ(formatter.lastProtocol, SCANNER_TYPES_IBMHID);

    formatter.status = 0;  // a rule without actions stopped the program
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    // A stopped script yields an empty label and not the original one, so the client does not get
    // data that its script held back.
    EXPECT_EQ(event, Template(u"S", u"", u"0x02 0x41 0x42 0x43 0x03"));

    Script plain;  // another client of the same barcode, without a script
    // Gets the original label from the same record, so formatting for one client must work on a
    // copy and leave the record as it was.
    hub->CreateOutXml_BarcodeEvent(record.get(), &plain, device.get(), event);
    EXPECT_EQ(event, Template(u"S", u"0x41 0x42 0x43", u"0x02 0x41 0x42 0x43 0x03"));

    formatter.status = FORMAT_STATUS_DONE;
    // The buffer holds 8192 bytes, so a reported 9000 would run past its end. The label is left
    // empty instead of being read that far or cut.
    formatter.reportedLength = 9000;  // longer than the buffer: not used
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    EXPECT_EQ(event, Template(u"S", u"", u"0x02 0x41 0x42 0x43 0x03"));

    formatter.reportedLength = -1;
    formatter.status = FORMAT_STATUS_NOT_RUN;  // the script did not run in time
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    // Unlike a script that stopped, one that did not run leaves the barcode as it came, so the
    // scan is not lost to the client.
    EXPECT_EQ(event, Template(u"S", u"0x41 0x42 0x43", u"0x02 0x41 0x42 0x43 0x03"));

    formatter.registered = false;
    hub->CreateOutXml_BarcodeEvent(record.get(), &client, device.get(), event);
    EXPECT_EQ(event, Template(u"S", u"0x41 0x42 0x43", u"0x02 0x41 0x42 0x43 0x03"));
}

}  // namespace
