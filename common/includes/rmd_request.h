// The internal form of one management request of the transports with the
// management framework: passed by pointer to SendCommand_Device and copied by value
// into the asynchronous queue.
#pragma once

#include <cstddef>
#include <cstdint>

// nCommand codes; each equals the management opcode it sends (the low byte).
inline constexpr int32_t ATTR_GETALL = 1;
inline constexpr int32_t ATTR_GET = 2;
inline constexpr int32_t ATTR_GETNEXT = 3;
inline constexpr int32_t RMD_GETOFFSET_CMD = 4;
inline constexpr int32_t ATTR_SET = 5;    // until power-down
inline constexpr int32_t ATTR_STORE = 6;  // permanent
inline constexpr int32_t RMD_REPORT_NEXT_HOP = 16;
inline constexpr int32_t RMD_REPORT_CURRENT_CONTEXT = 17;
inline constexpr int32_t RMD_SETUP_TUNNEL = 18;
inline constexpr int32_t RMD_BREAKDOWN_TUNNEL = 19;
inline constexpr int32_t RMD_GET_PCKTSIZE = 32;
inline constexpr int32_t MGMT_FLASH_RECORD = 100;  // one firmware record, raw
inline constexpr int32_t RMD_START_NEW_FIRMWARE = 101;

inline constexpr std::size_t RMD_PARAMETER_AREA_SIZE = 257;

// The 8-byte alignment keeps pData (at 16) aligned; the parameter area itself is
// packed so that TargetSerial follows it at 265.
struct alignas(8) RMDRequest {
    int32_t nCommand;
    uint16_t wLength;  // request packet length, header included
    uint8_t byStatus;  // 0 in requests
    uint8_t reserved;
#pragma pack(push, 1)
    union {
        // Attribute codes.
        struct {
            // Count for ATTR_GET/SET/STORE; start attribute for ATTR_GETALL and
            // ATTR_GETNEXT; attribute number for RMD_GETOFFSET_CMD.
            uint16_t wCount;
            uint16_t wOffset;  // RMD_GETOFFSET_CMD: element offset
            uint8_t reserved2[4];
            // ATTR_GET: int16 attribute numbers; ATTR_SET/STORE: AttributeEntry
            // items; tunnel codes: the 7-byte context-level buffer.
            void* pData;
        };
        // Tunnel codes (pData as above).
        struct {
            uint8_t byHop;
            uint8_t byDepth;
        };
        // Raw codes: the packet payload, wLength - 4 bytes.
        uint8_t Payload[RMD_PARAMETER_AREA_SIZE];
    };
#pragma pack(pop)
    char TargetSerial[255];  // set for queued commands only
};
static_assert(sizeof(RMDRequest) == 520 && alignof(RMDRequest) == 8);
static_assert(offsetof(RMDRequest, nCommand) == 0);
static_assert(offsetof(RMDRequest, wLength) == 4);
static_assert(offsetof(RMDRequest, byStatus) == 6);
static_assert(offsetof(RMDRequest, wCount) == 8);
static_assert(offsetof(RMDRequest, wOffset) == 10);
static_assert(offsetof(RMDRequest, pData) == 16);
static_assert(offsetof(RMDRequest, byHop) == 8);
static_assert(offsetof(RMDRequest, byDepth) == 9);
static_assert(offsetof(RMDRequest, Payload) == 8);
static_assert(offsetof(RMDRequest, TargetSerial) == 265);
