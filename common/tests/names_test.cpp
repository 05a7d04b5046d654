// Names that log lines print for opcodes and statuses, and the host-type table.
#include <gtest/gtest.h>

#include <string>

#include "host_types.h"
#include "opcodes.h"
#include "status_codes.h"

namespace {

// The tables put the code first even where the text is the input, as in the host-type test.
struct NameCase {
    int32_t code;
    const char* text;
};

// Having a constant does not mean having a printed name: GET_PAIRING_BARCODE comes out as "1005".
// The fallback is the plain signed decimal number, so -1 prints as "-1". Giving such an opcode a
// name changes the log text, and its row here must change with it.
TEST(OpcodeNames, NamedOpcodesPrintTheirNameOthersTheirNumber) {
    const NameCase cases[] = {
        {GET_VERSION, "GET_VERSION"},
        {REGISTER_FOR_EVENTS, "REGISTER_FOR_EVENTS"},
        {CLAIM_DEVICE, "CLAIM_DEVICE"},
        {DEVICE_ENTER_LOW_POWER_MODE, "DEVICE_ENTER_LOW_POWER_MODE"},
        {DEVICE_GET_SCANNER_CAPABILITIES, "DEVICE_GET_SCANNER_CAPABILITIES"},
        {DEVICE_SET_PARAMETER_PERSISTANCE, "DEVICE_SET_PARAMETER_PERSISTANCE"},
        {REBOOT_SCANNER, "REBOOT_SCANNER"},
        {DEVICE_ABORT_IMAGE_XFER, "DEVICE_ABORT_IMAGE_XFER"},
        {DEVICE_CAPTURE_VIDEO, "DEVICE_CAPTURE_VIDEO"},
        {RSM_ATTR_GETALL, "RSM_ATTR_GETALL"},
        {RSM_ATTR_GETOFFSET, "RSM_ATTR_GETOFFSET"},
        {REFRESH_TOPOLOGY, "REFRESH_TOPOLOGY"},
        {RSM_GET_PCKTSIZE, "RSM_GET_PCKTSIZE"},
        {UPDATE_FIRMWARE_FROM_PLUGIN, "UPDATE_FIRMWARE_FROM_PLUGIN"},
        {UPDATE_FIRMWARE_TUNNELED, "UPDATE_FIRMWARE_TUNNELED"},
        {ERASE_DECODE_TONE, "ERASE_DECODE_TONE"},
        {DEVICE_SET_SERIAL_PORT_SETTINGS, "DEVICE_SET_SERIAL_PORT_SETTINGS"},
        {SWITCH_CDC_DEVICES, "SWITCH_CDC_DEVICES"},
        {KEYBOARD_EMULATOR_GET_CONFIG, "KEYBOARD_EMULATOR_GET_CONFIG"},
        {DETACHE_DEVICE_RESPONSE, "DETACHE_DEVICE_RESPONSE"},
        // Names the service does not spell itself print as numbers.
        {GET_PAIRING_BARCODE, "1005"},
        {UPDATE_ATTRIB_META_FILE, "5015"},
        {GET_EX_ASSET_INFO, "5019"},
        {UPDATE_ELECTRIC_FENCE_TONE, "5052"},
        // Opcodes without a name in the table.
        {GET_SCANNER_TYPE, "2020"},
        {GET_CASCADED_DEVICE_COUNT, "2021"},
        {DEVICE_CLOSE_CONNECTION, "2023"},
        {MERAK_INTERNAL_DIRECT_COMMAND, "2100"},
        {MERAK_INTERNAL_FEATURE_TEXT, "2101"},
        {DEVICE_CAPTURE_MODE_3, "3002"},
        {MERAK_INTERNAL_CAPTURE_MODE, "3100"},
        {REMOVE_PHANTOM_DEVICES, "5010"},
        {ERASE_ELECTRIC_FENCE_TONE, "5053"},
        {MERAK_INTERNAL_RAW_PACKET, "5101"},
        {ASSIGN_FORMATTING_SCRIPT, "6400"},
        {REMOVE_FORMATTING_SCRIPT, "6401"},
        {SCALE_READ_WEIGHT, "7000"},
        {SCALE_COMMAND_7015, "7015"},
        {GET_SERIAL_SCANNER_LIST, "7018"},
        {GET_PAIRED_BT_SCANNER_LIST, "7040"},
        // Not in the table at all.
        {2006, "2006"},
        {0, "0"},
        {-1, "-1"},
    };
    for (const NameCase& c : cases) {
        // The code is added to the failure message because the row itself is not named there.
        EXPECT_EQ(GetOpcodeName(c.code), c.text) << c.code;
    }
}

// The printed names are narrower than the set of status constants. Code 115 has a name, while 116
// prints as "116" although a constant exists for it. Statuses that come from elsewhere, such as
// 4319 or -4, must keep their number and sign in the log.
TEST(StatusNames, LogTablePrintsNamesForItsRangesOnly) {
    const NameCase cases[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_LOCKED, "STATUS_LOCKED"},
        {ERROR_INVALID_APPHANDLE, "ERROR_INVALID_APPHANDLE"},
        {ERROR_INVALID_SCANNERID, "ERROR_INVALID_SCANNERID"},
        {ERROR_ASYNC_NOT_SUPPORTED, "ERROR_ASYNC_NOT_SUPPORTED"},
        {ERROR_REQUEST_FAILED, "ERROR_REQUEST_FAILED"},
        {ERROR_ALREADY_OPENED, "ERROR_ALREADY_OPENED"},
        {ERROR_CLOSED, "ERROR_CLOSED"},
        {ERROR_INVALID_INXML, "ERROR_INVALID_INXML"},
        {ERROR_XML_EXCEED_BUFFER_LENGTH, "ERROR_XML_EXCEED_BUFFER_LENGTH"},
        {ERROR_NULL_POINTER, "ERROR_NULL_POINTER"},
        {ERROR_DUPLICATE_CLIENT, "ERROR_DUPLICATE_CLIENT"},
        // Named codes the log table prints as numbers.
        {ERROR_OPERATION_NOT_SUPPORTED, "116"},
        {ERROR_COMMAND_FAILED, "117"},
        {ERROR_OPERATION_NOT_SUPPORTED_FOR_AUXILIARY_SCANNERS, "119"},
        {ERROR_DEVICE_LOCKED, "120"},
        {ERROR_FW_UPDATE_INPROGRESS, "503"},
        {ERROR_FW_UPDATE_NOT_INPROGRESS, "504"},
        // Unknown statuses and plug-in results passed through.
        {156, "156"},
        {4319, "4319"},
        {-4, "-4"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(GetStatusName(c.code), c.text) << c.code;
    }
}

TEST(StatusNames, EveryCodeOfTheNamedRangesHasAName) {
    // Both ends of each range are included. StatusLogName signals a code without a name by null,
    // unlike GetStatusName, which supplies the number instead. The loops catch a gap inside a
    // range that the sample rows above would miss.
    for (int32_t s = 100; s <= 115; ++s) EXPECT_NE(StatusLogName(s), nullptr) << s;
    for (int32_t s = 200; s <= 202; ++s) EXPECT_NE(StatusLogName(s), nullptr) << s;
    for (int32_t s = 300; s <= 311; ++s) EXPECT_NE(StatusLogName(s), nullptr) << s;
}

// Matching covers the whole text and respects case. "merak" and "MERAK " both miss, and "SSI_" is
// a useful probe: it begins with "SSI" and is itself the start of "SSI_BT", so a prefix comparison
// in either direction would wrongly find a type.
TEST(HostTypes, NamesCompareExactlyAndWhole) {
    const NameCase cases[] = {
        {SCANNER_TYPES_MERAK, "MERAK"},           {SCANNER_TYPES_SSI, "SSI"},
        {SCANNER_TYPES_IBMHID, "USBIBMHID"},      {SCANNER_TYPES_NIXMODB, "NIXMODB"},
        {SCANNER_TYPES_HIDKB, "USBHIDKB"},        {SCANNER_TYPES_IBMTT, "USBIBMTT"},
        {SCANNER_TYPES_IBMSCALE, "USBIBMSCALE"},  {SCANNER_TYPES_SSI_BT, "SSI_BT"},
        {SCANNER_TYPES_VIRTUAL, "VIRTUAL"},       {SCANNER_TYPES_OPOS, "USBOPOS"},
        {SCANNER_TYPES_UVC_CAMERA, "UVC_CAMERA"}, {SCANNER_TYPES_SSI_IP, "SSI_IP"},
        {SCANNER_TYPES_UNKNOWN, "merak"},         {SCANNER_TYPES_UNKNOWN, "MERAK "},
        {SCANNER_TYPES_UNKNOWN, "SSI_"},          {SCANNER_TYPES_UNKNOWN, ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(HostTypeCodeFromName(c.text), c.code) << '"' << c.text << '"';
        // Rows for unknown texts have no way back, since several texts share that one code; known
        // types must survive the round trip from name to code and back.
        if (c.code != SCANNER_TYPES_UNKNOWN) {
            EXPECT_STREQ(HostTypeNameFromCode(c.code), c.text);
        }
    }
    // A null name is treated like an unrecognised one, so callers may pass an absent value
    // straight through.
    EXPECT_EQ(HostTypeCodeFromName(nullptr), SCANNER_TYPES_UNKNOWN);
    // Codes without a single host type behind them give null rather than an empty or numeric text.
    // SCANNER_TYPES_ALL is among them, so a caller has to test the result before using it as a
    // string.
    for (int32_t code : {SCANNER_TYPES_ALL, 4, 5, 16, -1}) {
        EXPECT_EQ(HostTypeNameFromCode(code), nullptr) << code;
    }
}

}  // namespace
