/*
 * Turns a service request into the 32 bytes of one scanner command, without sending anything.
 * BuildDirectCommand clears the buffer, picks two leading bytes by opcode and, where the opcode
 * carries data, appends little-endian 16-bit fields from offset 2. Parameter reads go through
 * BuildParameterRead, which the caller can also use for later groups of numbers. Parameter values
 * pass ParameterWord first, so a value that does not fit 16 bits stops the build. The functions
 * share no state; the result is in the caller's buffer and the return code.
 */
#include "DirectCommands.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "opcodes.h"

namespace {

// Low byte first: 0x1234 at offset 2 puts 0x34 in byte 2 and 0x12 in byte 3. The caller keeps at +
// 1 below 32, as the array index is not checked.
void Put16(MerakCommand* c, std::size_t at, uint16_t value) {
    (*c)[at] = static_cast<uint8_t>(value & 0xFF);
    (*c)[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A negative count is taken as zero, so the conversion to an unsigned size cannot turn it into a
// huge number.
std::size_t ItemCount(const CommandRequest& request) {
    return request.nItemCount > 0 ? static_cast<std::size_t>(request.nItemCount) : 0;
}

// A text that is a whole number: an optional minus and decimal digits, nothing else.
bool WholeNumberText(const VARIANT& from, int64_t* number) {
    const BSTR text = from.bstrVal;
    const std::size_t n = text != nullptr ? SysStringLen(text) : 0;
    std::size_t at = n > 0 && text[0] == u'-' ? 1 : 0;
    // An empty text, a null one and a lone minus all end here, before text[0] is looked at again
    // below. Six digits at most keep the sum small: "70000" passes here and is refused by the
    // range test in ParameterWord, while "0000012" is already too long.
    if (at == n || n - at > 6) return false;
    int64_t value = 0;
    for (; at < n; ++at) {
        if (text[at] < u'0' || text[at] > u'9') return false;
        value = value * 10 + (text[at] - u'0');
    }
    *number = text[0] == u'-' ? -value : value;
    return true;
}

// The 16 bits of a parameter value: a whole number from -32768 to 65535, or nothing. A
// fraction, or a text with anything but the number, is nothing (no rounding, no trimming).
bool ParameterWord(const VARIANT& from, uint16_t* word) {
    int64_t number = 0;
    if (from.vt == VT_BSTR) {
        if (!WholeNumberText(from, &number)) return false;
    } else {
        VARIANT value{};
        VariantInit(&value);
        const bool converted = SUCCEEDED(VariantChangeType(&value, &from, 0, VT_R8));
        const double d = value.dblVal;
        VariantClear(&value);
        // The range is tested before the cast, because casting a double outside int64_t is
        // undefined. The negated form also refuses NaN, for which both comparisons are false. 2.5
        // is in range but differs from its cast, 2, and is refused.
        if (!converted || !(d >= INT16_MIN && d <= UINT16_MAX) || d != static_cast<int64_t>(d))
            return false;
        number = static_cast<int64_t>(d);
    }
    // Negative numbers keep their two's complement bits: -1 becomes 0xFFFF, the same word as
    // 65535.
    if (number < INT16_MIN || number > UINT16_MAX) return false;
    *word = static_cast<uint16_t>(number & 0xFFFF);
    return true;
}

}  // namespace

bool IsMerakDirectOnlyOpcode(int32_t opcode) {
    switch (opcode) {
        case DEVICE_ABORT_MACROPDF:
        case DEVICE_AIM_OFF:
        case DEVICE_AIM_ON:
        case DEVICE_FLUSH_MACROPDF:
        case DEVICE_GET_PARAMETERS:
        case DEVICE_SET_PARAMETER_DEFAULTS:
        case DEVICE_SET_PARAMETERS:
        case DEVICE_SET_PARAMETER_PERSISTANCE:
        case DEVICE_CAPTURE_IMAGE:
        case DEVICE_CAPTURE_BARCODE:
        case DEVICE_CAPTURE_VIDEO:
            return true;
        default:
            return false;
    }
}

DirectBuild BuildDirectCommand(const CommandRequest& request, MerakCommand* command) {
    MerakCommand& c = *command;
    // Bytes that a command does not set go out as zero, whatever the buffer held before.
    c.fill(0);
    auto two = [&](uint8_t a, uint8_t b) {
        c[0] = a;
        c[1] = b;
        return DirectBuild::Built;
    };
    switch (request.nOpcode) {
        case DEVICE_ABORT_MACROPDF:
            return two(0x08, 0x01);
        case DEVICE_AIM_OFF:
            return two(0x02, 0x00);
        case DEVICE_AIM_ON:
            return two(0x02, 0x01);
        case DEVICE_FLUSH_MACROPDF:
            return two(0x08, 0x00);
        case DEVICE_PULL_TRIGGER:
            return two(0x0A, 0x01);
        case DEVICE_RELEASE_TRIGGER:
            return two(0x0A, 0x00);
        case DEVICE_SCAN_DISABLE:
            return two(0x06, 0x00);
        case DEVICE_SCAN_ENABLE:
            return two(0x06, 0x01);
        case DEVICE_SET_PARAMETER_DEFAULTS:
            return two(0x09, 0x00);
        case DEVICE_CAPTURE_IMAGE:
            return two(0x03, 0x01);
        case DEVICE_CAPTURE_MODE_3:
            return two(0x03, 0x03);
        case DEVICE_CAPTURE_MODE_4:
            return two(0x03, 0x04);
        case DEVICE_CAPTURE_BARCODE:
            return two(0x03, 0x00);
        case DEVICE_CAPTURE_VIDEO:
            return two(0x03, 0x02);
        case MERAK_INTERNAL_CAPTURE_MODE:
            return two(0x03, static_cast<uint8_t>(request.nArgInt & 0xFF));
        case MERAK_INTERNAL_DIRECT_COMMAND:
            two(0x0E, static_cast<uint8_t>(request.nArgIntList[0] & 0xFF));
            Put16(command, 2, static_cast<uint16_t>(request.nArgIntList[1] & 0xFFFF));
            return DirectBuild::Built;
        case DEVICE_GET_PARAMETERS: {
            const std::size_t n = ItemCount(request);
            // More than seven numbers are accepted although this command asks for the first seven
            // at most; the caller fetches the rest with further reads.
            if (n > kMaxParameterNumbers) return DirectBuild::TooManyItems;
            BuildParameterRead(request, 0, std::min(n, kParametersPerRead), command);
            return DirectBuild::Built;
        }
        case DEVICE_SET_PARAMETERS:
        case DEVICE_SET_PARAMETER_PERSISTANCE: {
            // The attribute items are in pArgList, nItemCount of them.
            const std::size_t n = ItemCount(request);
            if (n > kMaxParameterItems || (n > 0 && request.pArgList == nullptr))
                return DirectBuild::TooManyItems;
            two(0x0B, request.nOpcode == DEVICE_SET_PARAMETERS ? 0x01 : 0x81);
            // The count is in 16-bit words, two for each item (number and value): three items give
            // 6.
            Put16(command, 2, static_cast<uint16_t>(2 * n));
            for (std::size_t i = 0; i < n; ++i) {
                const AttributeEntry& item = request.ArgEntries()[i];
                uint16_t word = 0;
                // Items before the bad one are already in the buffer, so the bytes are of use only
                // after Built.
                if (!ParameterWord(item.vValue, &word)) return DirectBuild::BadValue;
                // Item i takes four bytes from 4 + 4 * i; the seventh starts at 28 and ends at
                // byte 31, the last of the report.
                Put16(command, 4 + 4 * i, static_cast<uint16_t>(item.wAttribNum));
                Put16(command, 6 + 4 * i, word);
            }
            return DirectBuild::Built;
        }
        default:
            return DirectBuild::NotDirect;
    }
}

void BuildParameterRead(const CommandRequest& request, std::size_t first, std::size_t count,
                        MerakCommand* command) {
    MerakCommand& c = *command;
    c.fill(0);
    c[0] = 0x0C;
    c[1] = 0x01;
    Put16(command, 2, static_cast<uint16_t>(count));
    // The service leaves the parameter numbers in ArgData as 16-bit numbers.
    for (std::size_t i = 0; i < count; ++i) {
        int16_t number = 0;
        // The numbers are copied bytewise, so ArgData needs no 16-bit alignment. With first = 7
        // the copy begins at byte 14.
        std::memcpy(&number, request.ArgData + 2 * (first + i), sizeof number);
        Put16(command, 4 + 2 * i, static_cast<uint16_t>(number));
    }
}
