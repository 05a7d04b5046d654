// Statuses of the client interface (the status out-parameter of every IVellicor
// method) and their names as log lines print them.
#pragma once

#include <cstdint>
#include <string>

// Gives every result a client call can report in its status out-parameter a fixed number, and
// turns such a number into text for a log line. StatusLogName maps a value to a literal name or
// null, and GetStatusName wraps it and falls back to the decimal number, so a log line gets text
// for any int32_t. Neither function keeps state. A new status needs a constant here, and also a
// case in the switch if the log is to show its name.
inline constexpr int32_t STATUS_SUCCESS = 0;
// Nonzero although its name lacks the ERROR_ prefix, so a plain test for nonzero treats it like
// the errors.
inline constexpr int32_t STATUS_LOCKED = 10;
// The numbers themselves reach clients in other processes through status, so changing one would
// mislead a client built with the earlier value.
inline constexpr int32_t ERROR_INVALID_APPHANDLE = 100;
inline constexpr int32_t ERROR_COMMLIB_UNAVAILABLE = 101;
inline constexpr int32_t ERROR_NULL_BUFFER_POINTER = 102;
inline constexpr int32_t ERROR_INVALID_BUFFER_POINTER = 103;
inline constexpr int32_t ERROR_INCORRECT_BUFFER_SIZE = 104;
inline constexpr int32_t ERROR_DUPLICATE_TYPES = 105;
inline constexpr int32_t ERROR_INCORRECT_NUMBER_OF_TYPES = 106;
inline constexpr int32_t ERROR_INVALID_ARG = 107;
inline constexpr int32_t ERROR_INVALID_SCANNERID = 108;
inline constexpr int32_t ERROR_INCORRECT_NUMBER_OF_EVENTS = 109;
inline constexpr int32_t ERROR_DUPLICATE_EVENTID = 110;
inline constexpr int32_t ERROR_INVALID_EVENTID = 111;
inline constexpr int32_t ERROR_DEVICE_UNAVAILABLE = 112;
inline constexpr int32_t ERROR_INVALID_OPCODE = 113;
inline constexpr int32_t ERROR_INVALID_TYPE = 114;
inline constexpr int32_t ERROR_ASYNC_NOT_SUPPORTED = 115;
inline constexpr int32_t ERROR_OPERATION_NOT_SUPPORTED = 116;
inline constexpr int32_t ERROR_COMMAND_FAILED = 117;
inline constexpr int32_t ERROR_REQUEST_FAILED = 118;
inline constexpr int32_t ERROR_OPERATION_NOT_SUPPORTED_FOR_AUXILIARY_SCANNERS = 119;
inline constexpr int32_t ERROR_DEVICE_LOCKED = 120;
inline constexpr int32_t ERROR_ALREADY_OPENED = 200;
inline constexpr int32_t ERROR_ALREADY_CLOSED = 201;
inline constexpr int32_t ERROR_CLOSED = 202;
// 300 to 311 are the XML statuses, numbered without a gap.
inline constexpr int32_t ERROR_INVALID_INXML = 300;
inline constexpr int32_t ERROR_XMLREADER_NOT_CREATED = 301;
inline constexpr int32_t ERROR_XMLREADER_INPUT_NOT_SET = 302;
inline constexpr int32_t ERROR_XMLREADER_PROPERTY_NOT_SET = 303;
inline constexpr int32_t ERROR_XMLWRITER_NOT_CREATED = 304;
inline constexpr int32_t ERROR_XMLWRITER_OUTPUT_NOT_SET = 305;
inline constexpr int32_t ERROR_XMLWRITER_PROPERTY_NOT_SET = 306;
inline constexpr int32_t ERROR_XML_ELEMENT_CANT_READ = 307;
inline constexpr int32_t ERROR_XML_INVALID_ARG = 308;
inline constexpr int32_t ERROR_XML_WRITE_FAIL = 309;
inline constexpr int32_t ERROR_XML_INXML_EXCEED_LENGTH = 310;
inline constexpr int32_t ERROR_XML_EXCEED_BUFFER_LENGTH = 311;
inline constexpr int32_t ERROR_NULL_POINTER = 400;
inline constexpr int32_t ERROR_DUPLICATE_CLIENT = 401;
// This and the next value have no case in StatusLogName, so 503 is logged as "503".
inline constexpr int32_t ERROR_FW_UPDATE_INPROGRESS = 503;
inline constexpr int32_t ERROR_FW_UPDATE_NOT_INPROGRESS = 504;

// The name that log lines print for a status, or null when the log prints the
// number (116, 117, 119, 120, 503, 504 and every status not in the table).
constexpr const char* StatusLogName(int32_t status) {
    // Two cases with the same value do not compile, so a constant that reuses a listed number is
    // caught here once it gets its own case. The names returned are string literals: they stay
    // valid for the whole run and the caller must not free them.
    switch (status) {
        case STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case STATUS_LOCKED:
            return "STATUS_LOCKED";
        case ERROR_INVALID_APPHANDLE:
            return "ERROR_INVALID_APPHANDLE";
        case ERROR_COMMLIB_UNAVAILABLE:
            return "ERROR_COMMLIB_UNAVAILABLE";
        case ERROR_NULL_BUFFER_POINTER:
            return "ERROR_NULL_BUFFER_POINTER";
        case ERROR_INVALID_BUFFER_POINTER:
            return "ERROR_INVALID_BUFFER_POINTER";
        case ERROR_INCORRECT_BUFFER_SIZE:
            return "ERROR_INCORRECT_BUFFER_SIZE";
        case ERROR_DUPLICATE_TYPES:
            return "ERROR_DUPLICATE_TYPES";
        case ERROR_INCORRECT_NUMBER_OF_TYPES:
            return "ERROR_INCORRECT_NUMBER_OF_TYPES";
        case ERROR_INVALID_ARG:
            return "ERROR_INVALID_ARG";
        case ERROR_INVALID_SCANNERID:
            return "ERROR_INVALID_SCANNERID";
        case ERROR_INCORRECT_NUMBER_OF_EVENTS:
            return "ERROR_INCORRECT_NUMBER_OF_EVENTS";
        case ERROR_DUPLICATE_EVENTID:
            return "ERROR_DUPLICATE_EVENTID";
        case ERROR_INVALID_EVENTID:
            return "ERROR_INVALID_EVENTID";
        case ERROR_DEVICE_UNAVAILABLE:
            return "ERROR_DEVICE_UNAVAILABLE";
        case ERROR_INVALID_OPCODE:
            return "ERROR_INVALID_OPCODE";
        case ERROR_INVALID_TYPE:
            return "ERROR_INVALID_TYPE";
        case ERROR_ASYNC_NOT_SUPPORTED:
            return "ERROR_ASYNC_NOT_SUPPORTED";
        // The case before this one is 115: 116 and 117 are absent and reach the default. Adding a
        // case for them would change the logged text from the number to the name.
        case ERROR_REQUEST_FAILED:
            return "ERROR_REQUEST_FAILED";
        case ERROR_ALREADY_OPENED:
            return "ERROR_ALREADY_OPENED";
        case ERROR_ALREADY_CLOSED:
            return "ERROR_ALREADY_CLOSED";
        case ERROR_CLOSED:
            return "ERROR_CLOSED";
        case ERROR_INVALID_INXML:
            return "ERROR_INVALID_INXML";
        case ERROR_XMLREADER_NOT_CREATED:
            return "ERROR_XMLREADER_NOT_CREATED";
        case ERROR_XMLREADER_INPUT_NOT_SET:
            return "ERROR_XMLREADER_INPUT_NOT_SET";
        case ERROR_XMLREADER_PROPERTY_NOT_SET:
            return "ERROR_XMLREADER_PROPERTY_NOT_SET";
        case ERROR_XMLWRITER_NOT_CREATED:
            return "ERROR_XMLWRITER_NOT_CREATED";
        case ERROR_XMLWRITER_OUTPUT_NOT_SET:
            return "ERROR_XMLWRITER_OUTPUT_NOT_SET";
        case ERROR_XMLWRITER_PROPERTY_NOT_SET:
            return "ERROR_XMLWRITER_PROPERTY_NOT_SET";
        case ERROR_XML_ELEMENT_CANT_READ:
            return "ERROR_XML_ELEMENT_CANT_READ";
        case ERROR_XML_INVALID_ARG:
            return "ERROR_XML_INVALID_ARG";
        case ERROR_XML_WRITE_FAIL:
            return "ERROR_XML_WRITE_FAIL";
        case ERROR_XML_INXML_EXCEED_LENGTH:
            return "ERROR_XML_INXML_EXCEED_LENGTH";
        case ERROR_XML_EXCEED_BUFFER_LENGTH:
            return "ERROR_XML_EXCEED_BUFFER_LENGTH";
        case ERROR_NULL_POINTER:
            return "ERROR_NULL_POINTER";
        case ERROR_DUPLICATE_CLIENT:
            return "ERROR_DUPLICATE_CLIENT";
        default:
            // Null means that no name is listed, which is not an error. A direct caller must test
            // for it, because building a std::string from a null pointer is undefined behaviour.
            return nullptr;
    }
}

// The status for a log line: its name, or the number in decimal.
inline std::string GetStatusName(int32_t status) {
    // For 112 this is "ERROR_DEVICE_UNAVAILABLE" and the number is not used; for 117 it is null
    // and the result becomes "117". A negative value keeps its sign, so -1 gives "-1".
    const char* name = StatusLogName(status);
    // The null test has to come before the std::string is built from name. The result is a string
    // of its own that the caller may keep or change.
    return name != nullptr ? std::string(name) : std::to_string(status);
}
