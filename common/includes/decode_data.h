// The block of WM_DECODE: one decoded label.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_identity.h"

inline constexpr std::size_t DECODE_DATA_SIZE = 8192;
// nStatus of a record that carries data; the service drops any other value.
inline constexpr int32_t DECODE_STATUS_VALID = 3;

struct DecodeDataRecord {
    uint16_t wCodeType;
    uint8_t reserved1[2];
    uint32_t nDataLength;            // at most DECODE_DATA_SIZE
    uint8_t Data[DECODE_DATA_SIZE];  // the service inserts prefix and suffix in place
    uint32_t nRawLength;
    uint8_t RawData[DECODE_DATA_SIZE];     // as the scanner delivered it
    uint8_t PackedData[DECODE_DATA_SIZE];  // Bluetooth and network transports only
    uint16_t wPackedLength;
    uint8_t reserved2[2];
    int32_t nCount;           // copied into a notification derived from this record
    int32_t nStatus;          // DECODE_STATUS_VALID
    int32_t nComponent;       // copied into a notification derived from this record
    DeviceIdentity Identity;  // the scanner that read the label
    uint8_t reserved3[2];
};
static_assert(sizeof(DecodeDataRecord) == 24928 && alignof(DecodeDataRecord) == 4);
static_assert(offsetof(DecodeDataRecord, wCodeType) == 0);
static_assert(offsetof(DecodeDataRecord, nDataLength) == 4);
static_assert(offsetof(DecodeDataRecord, Data) == 8);
static_assert(offsetof(DecodeDataRecord, nRawLength) == 8200);
static_assert(offsetof(DecodeDataRecord, RawData) == 8204);
static_assert(offsetof(DecodeDataRecord, PackedData) == 16396);
static_assert(offsetof(DecodeDataRecord, wPackedLength) == 24588);
static_assert(offsetof(DecodeDataRecord, nCount) == 24592);
static_assert(offsetof(DecodeDataRecord, nStatus) == 24596);
static_assert(offsetof(DecodeDataRecord, nComponent) == 24600);
static_assert(offsetof(DecodeDataRecord, Identity) == 24604);
