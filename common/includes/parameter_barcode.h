// The block of WM_VX_BT_PAIRING: the pairing-barcode bitmap or the state of the
// Bluetooth adapter.
#pragma once

#include <cstddef>
#include <cstdint>

// Record types (only the low 16 bits of dwType count; for the adapter states the
// transport writes the low byte only).
inline constexpr uint16_t PAIRING_BARCODE_BITMAP = 1;
inline constexpr uint16_t BLUETOOTH_ADAPTER_OFF = 2;
inline constexpr uint16_t BLUETOOTH_ADAPTER_ON = 3;

inline constexpr std::size_t PARAMETER_BARCODE_DATA_SIZE = 2624000;

struct ParameterBarcodeData {
    uint32_t dwType;
    int32_t nDataLength;  // 0 for the adapter states; never more than the data area
    // For PAIRING_BARCODE_BITMAP the bitmap file as written: file header, information
    // header and the 32-bit pixel rows.
    uint8_t Data[PARAMETER_BARCODE_DATA_SIZE];

    uint16_t RecordType() const { return static_cast<uint16_t>(dwType & 0xFFFF); }
};
static_assert(sizeof(ParameterBarcodeData) == 2624008);
static_assert(offsetof(ParameterBarcodeData, dwType) == 0);
static_assert(offsetof(ParameterBarcodeData, nDataLength) == 4);
static_assert(offsetof(ParameterBarcodeData, Data) == 8);
