// The identity group that several records end in, and the device types it carries.
// Strings are narrow and NUL-terminated in fixed arrays; a string that fills its
// array is cut to the array length minus one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline constexpr std::size_t SERIAL_NUMBER_SIZE = 255;
inline constexpr std::size_t MODEL_NUMBER_SIZE = 33;
inline constexpr std::size_t GUID_STRING_SIZE = 33;

// Copies text into a fixed string field: cut to the field's size minus one, always
// terminated, the rest of the field cleared.
template <std::size_t N>
void CopyFixedString(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) std::memcpy(field, text.data(), n);  // an empty view may hold no pointer
    std::memset(field + n, 0, N - n);
}

// byDevType values.
inline constexpr uint8_t DEVTYPE_DIRECT = 1;    // direct; management data could not be read
inline constexpr uint8_t DEVTYPE_CRADLE = 2;    // management data read, not cordless; cascade root
inline constexpr uint8_t DEVTYPE_CORDLESS = 3;  // cordless scanner behind a cradle; never a root
inline constexpr uint8_t DEVTYPE_RS232 = 4;     // root scanner on a serial port

struct DeviceIdentity {
    char SerialNumber[SERIAL_NUMBER_SIZE];
    char ModelNumber[MODEL_NUMBER_SIZE];
    char GUID[GUID_STRING_SIZE];
    uint8_t byDevType;
};
static_assert(sizeof(DeviceIdentity) == 322 && alignof(DeviceIdentity) == 1);
static_assert(offsetof(DeviceIdentity, SerialNumber) == 0);
static_assert(offsetof(DeviceIdentity, ModelNumber) == 255);
static_assert(offsetof(DeviceIdentity, GUID) == 288);
static_assert(offsetof(DeviceIdentity, byDevType) == 321);
