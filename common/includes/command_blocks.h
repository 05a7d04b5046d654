// The two blocks that carry a command across the plug-in boundary: CommandRequest
// (built by the service, read by SendCommand) and CommandResponse (filled by the
// plug-in, read by the service; also the block of WM_RSM), with the attribute item
// and the scanner-list entry they refer to. Layouts are fixed byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "asset_info.h"
#include "device_identity.h"
#include "platform/oleauto.h"
#include "platform/types.h"

// byMode of a CommandRequest.
inline constexpr uint8_t CMD_MODE_SYNC = 1;   // ExecCommand: answered in the response
inline constexpr uint8_t CMD_MODE_ASYNC = 2;  // ExecCommandAsync: queued, answered by WM_RSM

// One attribute in requests and replies. cType letters: 'A' array (a VT_ARRAY of
// VT_UI1, element type in cElemType), 'B'/'X' unsigned 8-bit, 'C'/'c' signed 8-bit,
// 'D' unsigned 32-bit, 'F' boolean, 'I'/'i' signed 16-bit, 'L'/'l' signed 32-bit,
// 'S' string, 'W' unsigned 16-bit.
struct AttributeEntry {
    int16_t wAttribNum;
    char cType;
    uint8_t byProperty;  // permission bits of a value read from a scanner; 0 in requests
    uint8_t reserved1[4];
    VARIANT vValue;
    char cElemType;
    uint8_t reserved2[7];
};
static_assert(sizeof(AttributeEntry) == 40 && alignof(AttributeEntry) == 8);
static_assert(offsetof(AttributeEntry, wAttribNum) == 0);
static_assert(offsetof(AttributeEntry, cType) == 2);
static_assert(offsetof(AttributeEntry, byProperty) == 3);
static_assert(offsetof(AttributeEntry, vValue) == 8);
static_assert(offsetof(AttributeEntry, cElemType) == 32);

// Permission bits of byProperty.
inline constexpr uint8_t ATTRIB_PROPERTY_READ = 0x01;
inline constexpr uint8_t ATTRIB_PROPERTY_WRITE = 0x02;
inline constexpr uint8_t ATTRIB_PROPERTY_PERSIST = 0x04;

// Capacity of an attribute list (request pArgList, reply lists).
inline constexpr std::size_t MAX_ATTRIBUTE_ITEMS = 2048;
inline constexpr std::size_t ARG_LIST_BYTES = MAX_ATTRIBUTE_ITEMS * sizeof(AttributeEntry);
static_assert(ARG_LIST_BYTES == 81920);

struct CommandRequest {
    int32_t nOpcode;
    int32_t nScannerID;        // preset -1
    uint8_t byMode;            // CMD_MODE_SYNC or CMD_MODE_ASYNC
    char SerialNumber[255];    // target scanner; another than the root's means a tunnel
    int32_t nArgInt;           // first arg-int; preset -1
    int32_t nArgIntList[300];  // second arg-int list; preset all -1
    int32_t nArgBoolCount;
    uint8_t bArgBool[2];
    WCHAR wszArgString[260];  // arg-string; a file path for 5016, 5017, 5050, 5052
    uint8_t reserved1[362];
    int32_t nItemCount;  // argument items read; preset -1
    // Reader work fields.
    int16_t wCurAttribNum;
    uint8_t reserved2[6];
    WCHAR* pwszCurValue;  // heap buffer owned by the request
    WCHAR wszCurType[3];
    WCHAR wszCurElemType[3];
    uint8_t ArgData[4096];  // arg-hex-string bytes, or up to 2048 int16 attribute numbers
    uint8_t reserved3[4];
    uint16_t wArgListCount;  // items in pArgList; for 5002 the start attribute number
    uint8_t reserved4[6];
    // GlobalAlloc'd: AttributeEntry items, or for 5001 and 6001 int16 attribute numbers.
    void* pArgList;
    uint8_t reserved5[240];

    AttributeEntry* ArgEntries() const { return static_cast<AttributeEntry*>(pArgList); }
    int16_t* ArgNumbers() const { return static_cast<int16_t*>(pArgList); }
};
static_assert(sizeof(CommandRequest) == 6744 && alignof(CommandRequest) == 8);
static_assert(offsetof(CommandRequest, nOpcode) == 0);
static_assert(offsetof(CommandRequest, nScannerID) == 4);
static_assert(offsetof(CommandRequest, byMode) == 8);
static_assert(offsetof(CommandRequest, SerialNumber) == 9);
static_assert(offsetof(CommandRequest, nArgInt) == 264);
static_assert(offsetof(CommandRequest, nArgIntList) == 268);
static_assert(offsetof(CommandRequest, nArgBoolCount) == 1468);
static_assert(offsetof(CommandRequest, bArgBool) == 1472);
static_assert(offsetof(CommandRequest, wszArgString) == 1474);
static_assert(offsetof(CommandRequest, reserved1) == 1994);
static_assert(offsetof(CommandRequest, nItemCount) == 2356);
static_assert(offsetof(CommandRequest, wCurAttribNum) == 2360);
static_assert(offsetof(CommandRequest, pwszCurValue) == 2368);
static_assert(offsetof(CommandRequest, wszCurType) == 2376);
static_assert(offsetof(CommandRequest, wszCurElemType) == 2382);
static_assert(offsetof(CommandRequest, ArgData) == 2388);
static_assert(offsetof(CommandRequest, wArgListCount) == 6488);
static_assert(offsetof(CommandRequest, pArgList) == 6496);
static_assert(offsetof(CommandRequest, reserved5) == 6504);

// Host-mode overlay of nArgIntList for DEVICE_SWITCH_HOST_MODE and SWITCH_CDC_DEVICES.
inline constexpr int HOST_MODE_ARG_CODE = 0;       // host-mode code
inline constexpr int HOST_MODE_ARG_RESERVED = 1;   // 0
inline constexpr int HOST_MODE_ARG_SILENT = 2;     // 1 for a silent switch
inline constexpr int HOST_MODE_ARG_PERMANENT = 3;  // 1 for a permanent switch

// One entry of the serial (7018) and paired Bluetooth (7040) scanner lists: nine
// BSTR slots; a null slot is an empty text.
struct ScannerListEntry {
    BSTR modelnumber;
    BSTR serialnumber;
    BSTR GUID;
    BSTR VID;
    BSTR PID;
    BSTR friendly_name;
    BSTR com_port;
    BSTR type;
    BSTR bluetoothAddress;
};
static_assert(sizeof(ScannerListEntry) == 72);
static_assert(offsetof(ScannerListEntry, friendly_name) == 40);
static_assert(offsetof(ScannerListEntry, com_port) == 48);
static_assert(offsetof(ScannerListEntry, type) == 56);
static_assert(offsetof(ScannerListEntry, bluetoothAddress) == 64);
using PairedBTDeviceInfo = ScannerListEntry;

// nReplyCode and nStatus of a management reply.
inline constexpr int32_t MGMT_SUCCESSFUL = 0;
inline constexpr int32_t MGMT_NO_PACKETSIZE = 3;  // packet size unknown: refresh and retry
inline constexpr int32_t MGMT_ERROR = 0x50;       // reply opcode 'P'

// Attribute reply kinds in nReplyCode.
inline constexpr int32_t REPLY_ALL_ATTRIBUTE_NUMBERS = 1;
inline constexpr int32_t REPLY_ATTRIBUTE_VALUES = 2;
inline constexpr int32_t REPLY_NEXT_ATTRIBUTE = 3;

// The reply block. The payload at offset 20 depends on the opcode; some of its
// fields are unaligned (a pointer at 22, an AttributeEntry at 20), so it is kept as
// bytes and read and written through the accessors below.
struct CommandResponse {
    static constexpr std::size_t PAYLOAD_OFFSET = 20;
    static constexpr std::size_t PAYLOAD_SIZE = 416;
    // 2007: {uint16 number, int16 value} pairs from +22.
    static constexpr std::size_t MAX_PARAMETERS = (PAYLOAD_SIZE - 2) / 4;
    // Scale replies: bytes from +24.
    static constexpr std::size_t MAX_SCALE_BYTES = PAYLOAD_SIZE - 4;
    // 2101: reply text at +20, as the service reads it.
    static constexpr std::size_t REPLY_TEXT_SIZE = 64;
    // 5101: reply bytes from +20 up to the end of the block (over DeviceIdentity).
    static constexpr std::size_t MAX_RAW_REPLY = 760 - PAYLOAD_OFFSET;

    int32_t nReplyCode;
    uint8_t reserved1[4];
    uint64_t nLength;  // size of the reply payload; 0: nothing to report
    int32_t nStatus;   // MGMT_SUCCESSFUL, MGMT_NO_PACKETSIZE
    uint8_t Payload[PAYLOAD_SIZE];
    // The answering scanner (WM_RSM); for DETACHE_DEVICE_RESPONSE the serial number
    // of the scanner to be marked absent, written by the service.
    DeviceIdentity Identity;
    uint8_t reserved2[2];

    // ---- 5000, 5001, 2007: uint16 count at +20 ------------------------------
    uint16_t ListCount() const { return Load<uint16_t>(0); }
    void SetListCount(uint16_t count) { Store<uint16_t>(0, count); }

    // ---- 5000 (uint16 numbers), 5001 (AttributeEntry items): pointer at +22 ----
    // GlobalAlloc'd; the service GlobalFrees it.
    template <class T>
    T* ListPointer() const {
        return static_cast<T*>(Load<void*>(2));
    }
    void SetListPointer(void* list) { Store<void*>(2, list); }

    // ---- 5002: one AttributeEntry inline at +20 ------------------------------
    // A bitwise copy: the VARIANT's contents stay owned by the response.
    AttributeEntry InlineEntry() const { return Load<AttributeEntry>(0); }
    void SetInlineEntry(const AttributeEntry& entry) { Store<AttributeEntry>(0, entry); }

    // ---- 2007: parameter i at +22 + 4i (number) and +24 + 4i (value) ----------
    uint16_t ParameterNumber(std::size_t i) const { return Load<uint16_t>(2 + 4 * i); }
    int16_t ParameterValue(std::size_t i) const { return Load<int16_t>(4 + 4 * i); }
    void SetParameter(std::size_t i, uint16_t number, int16_t value) {
        Store<uint16_t>(2 + 4 * i, number);
        Store<int16_t>(4 + 4 * i, value);
    }

    // ---- 5019: the extended asset block from +20 ------------------------------
    ExAssetInfo AssetInfo() const { return Load<ExAssetInfo>(0); }
    void SetAssetInfo(const ExAssetInfo& info) { Store<ExAssetInfo>(0, info); }

    // ---- 7000-7016: uint32 form at +20 (1 = binary weight), bytes from +24 -----
    uint32_t ScaleForm() const { return Load<uint32_t>(0); }
    void SetScaleForm(uint32_t form) { Store<uint32_t>(0, form); }
    uint8_t* ScaleBytes() { return Payload + 4; }
    const uint8_t* ScaleBytes() const { return Payload + 4; }

    // ---- 7018, 7040: int32* count at +20, ScannerListEntry* array at +28 --------
    // Both from the heap the service shares (new int32_t / new ScannerListEntry[n]).
    int32_t* DeviceCountCell() const { return Load<int32_t*>(0); }
    void SetDeviceCountCell(int32_t* cell) { Store<int32_t*>(0, cell); }
    ScannerListEntry* DeviceList() const { return Load<ScannerListEntry*>(8); }
    void SetDeviceList(ScannerListEntry* list) { Store<ScannerListEntry*>(8, list); }

    // ---- 2101: reply text at +20 ------------------------------------------------
    char* ReplyText() { return reinterpret_cast<char*>(Payload); }
    const char* ReplyText() const { return reinterpret_cast<const char*>(Payload); }

    // ---- 5101: raw reply bytes from +20, up to MAX_RAW_REPLY ---------------------
    uint8_t* RawReply() { return reinterpret_cast<uint8_t*>(this) + PAYLOAD_OFFSET; }
    const uint8_t* RawReply() const {
        return reinterpret_cast<const uint8_t*>(this) + PAYLOAD_OFFSET;
    }

private:
    template <class T>
    T Load(std::size_t at) const {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(static_cast<void*>(&value), Payload + at, sizeof(T));
        return value;
    }
    template <class T>
    void Store(std::size_t at, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(Payload + at, static_cast<const void*>(&value), sizeof(T));
    }
};
static_assert(sizeof(CommandResponse) == 760 && alignof(CommandResponse) == 8);
static_assert(offsetof(CommandResponse, nReplyCode) == 0);
static_assert(offsetof(CommandResponse, nLength) == 8);
static_assert(offsetof(CommandResponse, nStatus) == 16);
static_assert(offsetof(CommandResponse, Payload) == CommandResponse::PAYLOAD_OFFSET);
static_assert(offsetof(CommandResponse, Identity) == 436);
static_assert(offsetof(CommandResponse, reserved2) == 758);
static_assert(CommandResponse::MAX_PARAMETERS == 103 && CommandResponse::MAX_RAW_REPLY == 740);
