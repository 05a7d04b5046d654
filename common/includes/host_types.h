// Host types: the name under which a plug-in serves one kind of connection (its
// GetPlugInName) and the scanner-type code that stands for it.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr int32_t SCANNER_TYPES_ALL = 1;  // a client's Open: every type
inline constexpr int32_t SCANNER_TYPES_MERAK = 2;
inline constexpr int32_t SCANNER_TYPES_SSI = 3;
inline constexpr int32_t SCANNER_TYPES_IBMHID = 6;
inline constexpr int32_t SCANNER_TYPES_NIXMODB = 7;
inline constexpr int32_t SCANNER_TYPES_HIDKB = 8;
inline constexpr int32_t SCANNER_TYPES_IBMTT = 9;
inline constexpr int32_t SCANNER_TYPES_IBMSCALE = 10;
inline constexpr int32_t SCANNER_TYPES_SSI_BT = 11;
inline constexpr int32_t SCANNER_TYPES_VIRTUAL = 12;
inline constexpr int32_t SCANNER_TYPES_OPOS = 13;
inline constexpr int32_t SCANNER_TYPES_UVC_CAMERA = 14;
inline constexpr int32_t SCANNER_TYPES_SSI_IP = 15;
// A name that is not a host type.
inline constexpr int32_t SCANNER_TYPES_UNKNOWN = -1;

inline constexpr char HOST_TYPE_MERAK[] = "MERAK";
inline constexpr char HOST_TYPE_SSI[] = "SSI";
inline constexpr char HOST_TYPE_IBMHID[] = "USBIBMHID";
inline constexpr char HOST_TYPE_NIXMODB[] = "NIXMODB";
inline constexpr char HOST_TYPE_HIDKB[] = "USBHIDKB";
inline constexpr char HOST_TYPE_IBMTT[] = "USBIBMTT";
inline constexpr char HOST_TYPE_IBMSCALE[] = "USBIBMSCALE";
inline constexpr char HOST_TYPE_SSI_BT[] = "SSI_BT";
inline constexpr char HOST_TYPE_VIRTUAL[] = "VIRTUAL";
inline constexpr char HOST_TYPE_OPOS[] = "USBOPOS";
inline constexpr char HOST_TYPE_UVC_CAMERA[] = "UVC_CAMERA";
inline constexpr char HOST_TYPE_SSI_IP[] = "SSI_IP";

struct HostType {
    int32_t nCode;
    const char* szName;
};

inline constexpr HostType kHostTypes[] = {
    {SCANNER_TYPES_MERAK, HOST_TYPE_MERAK},           {SCANNER_TYPES_SSI, HOST_TYPE_SSI},
    {SCANNER_TYPES_IBMHID, HOST_TYPE_IBMHID},         {SCANNER_TYPES_NIXMODB, HOST_TYPE_NIXMODB},
    {SCANNER_TYPES_HIDKB, HOST_TYPE_HIDKB},           {SCANNER_TYPES_IBMTT, HOST_TYPE_IBMTT},
    {SCANNER_TYPES_IBMSCALE, HOST_TYPE_IBMSCALE},     {SCANNER_TYPES_SSI_BT, HOST_TYPE_SSI_BT},
    {SCANNER_TYPES_VIRTUAL, HOST_TYPE_VIRTUAL},       {SCANNER_TYPES_OPOS, HOST_TYPE_OPOS},
    {SCANNER_TYPES_UVC_CAMERA, HOST_TYPE_UVC_CAMERA}, {SCANNER_TYPES_SSI_IP, HOST_TYPE_SSI_IP},
};

// The code of a host-type name: exact, case-sensitive, whole-string comparison;
// SCANNER_TYPES_UNKNOWN for a null pointer or a name not in the table.
constexpr int32_t HostTypeCodeFromName(const char* name) {
    if (name == nullptr) return SCANNER_TYPES_UNKNOWN;
    const std::string_view wanted(name);
    for (const HostType& t : kHostTypes) {
        if (wanted == t.szName) return t.nCode;
    }
    return SCANNER_TYPES_UNKNOWN;
}

// The name of a host-type code, or null for a code not in the table.
constexpr const char* HostTypeNameFromCode(int32_t code) {
    for (const HostType& t : kHostTypes) {
        if (t.nCode == code) return t.szName;
    }
    return nullptr;
}

// USB vendor of the scanners, and the usages of the top-level HID collection that
// announce a known kind of scanner (the usage, not the usage page).
inline constexpr uint16_t SCANNER_VENDOR_ID = 0x05E0;
inline constexpr uint16_t HID_USAGE_HIDKB = 0x0006;
inline constexpr uint16_t HID_USAGE_MERAK = 0x0E00;
inline constexpr uint16_t HID_USAGE_IBMTT = 0x4A00;
inline constexpr uint16_t HID_USAGE_IBMHID = 0x4B00;
