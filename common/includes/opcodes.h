// Command numbers (opcodes) of the client interface and of SendCommand, and their
// names as log lines print them.
#pragma once

#include <cstdint>
#include <string>

// ---- Service ---------------------------------------------------------------
inline constexpr int32_t GET_VERSION = 1000;
inline constexpr int32_t REGISTER_FOR_EVENTS = 1001;
inline constexpr int32_t UNREGISTER_FOR_EVENTS = 1002;
inline constexpr int32_t REBOOT_ALL_DEVICES = 1003;
inline constexpr int32_t GET_LAST_SCANNER_ID = 1004;
inline constexpr int32_t GET_PAIRING_BARCODE = 1005;  // handle 0, plug-in "SSI_BT"
inline constexpr int32_t CLAIM_DEVICE = 1500;
inline constexpr int32_t RELEASE_DEVICE = 1501;

// ---- Scanner control -------------------------------------------------------
inline constexpr int32_t DEVICE_ABORT_MACROPDF = 2000;
inline constexpr int32_t DEVICE_ABORT_UPDATE_FIRMWARE = 2001;
inline constexpr int32_t DEVICE_AIM_OFF = 2002;
inline constexpr int32_t DEVICE_AIM_ON = 2003;
inline constexpr int32_t DEVICE_ENTER_LOW_POWER_MODE = 2004;  // named, not served
inline constexpr int32_t DEVICE_FLUSH_MACROPDF = 2005;
inline constexpr int32_t DEVICE_GET_PARAMETERS = 2007;
inline constexpr int32_t DEVICE_GET_SCANNER_CAPABILITIES = 2008;  // always refused
inline constexpr int32_t DEVICE_LED_OFF = 2009;
inline constexpr int32_t DEVICE_LED_ON = 2010;
inline constexpr int32_t DEVICE_PULL_TRIGGER = 2011;
inline constexpr int32_t DEVICE_RELEASE_TRIGGER = 2012;
inline constexpr int32_t DEVICE_SCAN_DISABLE = 2013;
inline constexpr int32_t DEVICE_SCAN_ENABLE = 2014;
inline constexpr int32_t DEVICE_SET_PARAMETER_DEFAULTS = 2015;
inline constexpr int32_t DEVICE_SET_PARAMETERS = 2016;
inline constexpr int32_t DEVICE_SET_PARAMETER_PERSISTANCE = 2017;
inline constexpr int32_t DEVICE_BEEP_CONTROL = 2018;
inline constexpr int32_t REBOOT_SCANNER = 2019;
inline constexpr int32_t GET_SCANNER_TYPE = 2020;           // scanner-type code as reply XML
inline constexpr int32_t GET_CASCADED_DEVICE_COUNT = 2021;  // cascaded scanners below one
inline constexpr int32_t DEVICE_CLOSE_CONNECTION = 2023;    // Bluetooth transport
inline constexpr int32_t MERAK_INTERNAL_DIRECT_COMMAND = 2100;
inline constexpr int32_t MERAK_INTERNAL_FEATURE_TEXT = 2101;  // reply text

// ---- Capture modes ---------------------------------------------------------
inline constexpr int32_t DEVICE_CAPTURE_IMAGE = 3000;
inline constexpr int32_t DEVICE_ABORT_IMAGE_XFER = 3001;
inline constexpr int32_t DEVICE_CAPTURE_MODE_3 = 3002;  // MERAK capture mode 3
inline constexpr int32_t DEVICE_CAPTURE_MODE_4 = 3003;  // MERAK capture mode 4
inline constexpr int32_t MERAK_INTERNAL_CAPTURE_MODE = 3100;
inline constexpr int32_t DEVICE_CAPTURE_BARCODE = 3500;
inline constexpr int32_t DEVICE_CAPTURE_VIDEO = 4000;

// ---- Remote management -----------------------------------------------------
inline constexpr int32_t RSM_ATTR_GETALL = 5000;
inline constexpr int32_t RSM_ATTR_GET = 5001;
inline constexpr int32_t RSM_ATTR_GETNEXT = 5002;
inline constexpr int32_t RSM_ATTR_GETOFFSET = 5003;  // named, not served
inline constexpr int32_t RSM_ATTR_SET = 5004;
inline constexpr int32_t RSM_ATTR_STORE = 5005;
inline constexpr int32_t GET_DEVICE_TOPOLOGY = 5006;
inline constexpr int32_t REFRESH_TOPOLOGY = 5007;  // sent by the service itself
inline constexpr int32_t GET_DEVICE_TOPOLOGY_EX = 5008;
inline constexpr int32_t REMOVE_PHANTOM_DEVICES = 5010;  // non-present USB devices
inline constexpr int32_t RSM_GET_PCKTSIZE = 5011;        // named, not served
inline constexpr int32_t START_NEW_FIRMWARE = 5014;
inline constexpr int32_t UPDATE_ATTRIB_META_FILE = 5015;  // sent by the WMI provider
inline constexpr int32_t DEVICE_UPDATE_FIRMWARE = 5016;
inline constexpr int32_t UPDATE_FIRMWARE_FROM_PLUGIN = 5017;
inline constexpr int32_t UPDATE_FIRMWARE_TUNNELED = 5018;  // between framework parts
inline constexpr int32_t GET_EX_ASSET_INFO = 5019;
inline constexpr int32_t UPDATE_DECODE_TONE = 5050;
inline constexpr int32_t ERASE_DECODE_TONE = 5051;
inline constexpr int32_t UPDATE_ELECTRIC_FENCE_TONE = 5052;
inline constexpr int32_t ERASE_ELECTRIC_FENCE_TONE = 5053;
inline constexpr int32_t MERAK_INTERNAL_RAW_PACKET = 5101;  // raw reply bytes

// ---- Actions, host mode, keyboard emulation, formatting ----------------------
inline constexpr int32_t SET_ACTION = 6000;
inline constexpr int32_t SET_ACTION_SEQUENCE = 6001;
inline constexpr int32_t DEVICE_SET_SERIAL_PORT_SETTINGS = 6101;
inline constexpr int32_t DEVICE_SWITCH_HOST_MODE = 6200;
inline constexpr int32_t SWITCH_CDC_DEVICES = 6201;  // handle 0, plug-in "SSI"
inline constexpr int32_t KEYBOARD_EMULATOR_ENABLE = 6300;
inline constexpr int32_t KEYBOARD_EMULATOR_SET_LOCALE = 6301;
inline constexpr int32_t KEYBOARD_EMULATOR_GET_CONFIG = 6302;
inline constexpr int32_t ASSIGN_FORMATTING_SCRIPT = 6400;
inline constexpr int32_t REMOVE_FORMATTING_SCRIPT = 6401;

// ---- Scale, serial, IP and Bluetooth lists ----------------------------------
inline constexpr int32_t SCALE_READ_WEIGHT = 7000;
inline constexpr int32_t SCALE_COMMAND_7001 = 7001;  // not served by the service
inline constexpr int32_t SCALE_COMMAND_7002 = 7002;
inline constexpr int32_t SCALE_COMMAND_7015 = 7015;
// Scale commands 7000..7016; their replies share one payload form.
inline constexpr int32_t SCALE_COMMAND_FIRST = 7000;
inline constexpr int32_t SCALE_COMMAND_LAST = 7016;
inline constexpr int32_t SERIAL_TRANSPORT_COMMAND = 7017;    // handle 0, plug-in "SSI"
inline constexpr int32_t GET_SERIAL_SCANNER_LIST = 7018;     // handle 0, plug-in "SSI"
inline constexpr int32_t IP_TRANSPORT_COMMAND = 7020;        // handle 0, plug-in "SSI_IP"
inline constexpr int32_t GET_PAIRED_BT_SCANNER_LIST = 7040;  // handle 0, plug-in "SSI_BT"

// Emulated detach of a cascaded scanner, sent by the service itself.
inline constexpr int32_t DETACHE_DEVICE_RESPONSE = 9000;

// The name that log lines print for an opcode, or null when the log prints the
// number: the opcodes without a name, and those whose name the service does not
// spell itself (1005, 5015, 5019, 5052).
constexpr const char* OpcodeLogName(int32_t opcode) {
    switch (opcode) {
        case GET_VERSION:
            return "GET_VERSION";
        case REGISTER_FOR_EVENTS:
            return "REGISTER_FOR_EVENTS";
        case UNREGISTER_FOR_EVENTS:
            return "UNREGISTER_FOR_EVENTS";
        case REBOOT_ALL_DEVICES:
            return "REBOOT_ALL_DEVICES";
        case GET_LAST_SCANNER_ID:
            return "GET_LAST_SCANNER_ID";
        case CLAIM_DEVICE:
            return "CLAIM_DEVICE";
        case RELEASE_DEVICE:
            return "RELEASE_DEVICE";
        case DEVICE_ABORT_MACROPDF:
            return "DEVICE_ABORT_MACROPDF";
        case DEVICE_ABORT_UPDATE_FIRMWARE:
            return "DEVICE_ABORT_UPDATE_FIRMWARE";
        case DEVICE_AIM_OFF:
            return "DEVICE_AIM_OFF";
        case DEVICE_AIM_ON:
            return "DEVICE_AIM_ON";
        case DEVICE_ENTER_LOW_POWER_MODE:
            return "DEVICE_ENTER_LOW_POWER_MODE";
        case DEVICE_FLUSH_MACROPDF:
            return "DEVICE_FLUSH_MACROPDF";
        case DEVICE_GET_PARAMETERS:
            return "DEVICE_GET_PARAMETERS";
        case DEVICE_GET_SCANNER_CAPABILITIES:
            return "DEVICE_GET_SCANNER_CAPABILITIES";
        case DEVICE_LED_OFF:
            return "DEVICE_LED_OFF";
        case DEVICE_LED_ON:
            return "DEVICE_LED_ON";
        case DEVICE_PULL_TRIGGER:
            return "DEVICE_PULL_TRIGGER";
        case DEVICE_RELEASE_TRIGGER:
            return "DEVICE_RELEASE_TRIGGER";
        case DEVICE_SCAN_DISABLE:
            return "DEVICE_SCAN_DISABLE";
        case DEVICE_SCAN_ENABLE:
            return "DEVICE_SCAN_ENABLE";
        case DEVICE_SET_PARAMETER_DEFAULTS:
            return "DEVICE_SET_PARAMETER_DEFAULTS";
        case DEVICE_SET_PARAMETERS:
            return "DEVICE_SET_PARAMETERS";
        case DEVICE_SET_PARAMETER_PERSISTANCE:
            return "DEVICE_SET_PARAMETER_PERSISTANCE";
        case DEVICE_BEEP_CONTROL:
            return "DEVICE_BEEP_CONTROL";
        case REBOOT_SCANNER:
            return "REBOOT_SCANNER";
        case DEVICE_CAPTURE_IMAGE:
            return "DEVICE_CAPTURE_IMAGE";
        case DEVICE_ABORT_IMAGE_XFER:
            return "DEVICE_ABORT_IMAGE_XFER";
        case DEVICE_CAPTURE_BARCODE:
            return "DEVICE_CAPTURE_BARCODE";
        case DEVICE_CAPTURE_VIDEO:
            return "DEVICE_CAPTURE_VIDEO";
        case RSM_ATTR_GETALL:
            return "RSM_ATTR_GETALL";
        case RSM_ATTR_GET:
            return "RSM_ATTR_GET";
        case RSM_ATTR_GETNEXT:
            return "RSM_ATTR_GETNEXT";
        case RSM_ATTR_GETOFFSET:
            return "RSM_ATTR_GETOFFSET";
        case RSM_ATTR_SET:
            return "RSM_ATTR_SET";
        case RSM_ATTR_STORE:
            return "RSM_ATTR_STORE";
        case GET_DEVICE_TOPOLOGY:
            return "GET_DEVICE_TOPOLOGY";
        case REFRESH_TOPOLOGY:
            return "REFRESH_TOPOLOGY";
        case GET_DEVICE_TOPOLOGY_EX:
            return "GET_DEVICE_TOPOLOGY_EX";
        case RSM_GET_PCKTSIZE:
            return "RSM_GET_PCKTSIZE";
        case START_NEW_FIRMWARE:
            return "START_NEW_FIRMWARE";
        case DEVICE_UPDATE_FIRMWARE:
            return "DEVICE_UPDATE_FIRMWARE";
        case UPDATE_FIRMWARE_FROM_PLUGIN:
            return "UPDATE_FIRMWARE_FROM_PLUGIN";
        case UPDATE_FIRMWARE_TUNNELED:
            return "UPDATE_FIRMWARE_TUNNELED";
        case UPDATE_DECODE_TONE:
            return "UPDATE_DECODE_TONE";
        case ERASE_DECODE_TONE:
            return "ERASE_DECODE_TONE";
        case SET_ACTION:
            return "SET_ACTION";
        case SET_ACTION_SEQUENCE:
            return "SET_ACTION_SEQUENCE";
        case DEVICE_SET_SERIAL_PORT_SETTINGS:
            return "DEVICE_SET_SERIAL_PORT_SETTINGS";
        case DEVICE_SWITCH_HOST_MODE:
            return "DEVICE_SWITCH_HOST_MODE";
        case SWITCH_CDC_DEVICES:
            return "SWITCH_CDC_DEVICES";
        case KEYBOARD_EMULATOR_ENABLE:
            return "KEYBOARD_EMULATOR_ENABLE";
        case KEYBOARD_EMULATOR_SET_LOCALE:
            return "KEYBOARD_EMULATOR_SET_LOCALE";
        case KEYBOARD_EMULATOR_GET_CONFIG:
            return "KEYBOARD_EMULATOR_GET_CONFIG";
        case DETACHE_DEVICE_RESPONSE:
            return "DETACHE_DEVICE_RESPONSE";
        default:
            return nullptr;
    }
}

// The opcode for a log line: its name, or the number in decimal.
inline std::string GetOpcodeName(int32_t opcode) {
    const char* name = OpcodeLogName(opcode);
    return name != nullptr ? std::string(name) : std::to_string(opcode);
}
