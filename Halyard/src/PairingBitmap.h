// Drawing the pairing barcode's bars into a memory bitmap, and handing the picture out as
// a BMP file and as the WM_VX_BT_PAIRING record for the service.
#pragma once

#include <cstdint>

#include "parameter_barcode.h"
#include "platform/gdi.h"

// The most pixels the record's data area holds at 32 bits per pixel, headers included.
inline constexpr int64_t kPairingBitmapMaxPixels =
    (static_cast<int64_t>(PARAMETER_BARCODE_DATA_SIZE) - 54) / 4;
static_assert(kPairingBitmapMaxPixels == 655986);

// Paints the bars of count pattern words (2 bits per element from bit 0, element width =
// field + 1 modules; bars are elements 1, 3 and 5) from column x on rows 10 to barHeight + 8,
// then the final bar of bits 12-13 of the last word. Spaces are left as they are. Returns
// the result of deleting its black brush.
BOOL DrawBarcode(HDC hdc, const uint16_t* words, int32_t x, int32_t count, int32_t barHeight,
                 uint16_t moduleWidth);

// What SaveMemDCToBitmap did. size is the image's length (54 + 4 x width x height), 0 when
// nothing was made (too many pixels for the record, or the bitmap could not be read).
struct SavedPairingBitmap {
    int32_t size = 0;
    bool written = false;  // the file holds the whole image
    bool posted = false;   // the record went to the service
};

// Reads the bitmap selected into memoryDC back at 32 bits per pixel, writes it as a BMP
// file at path (replacing one there; no file when path is null) and posts a copy in a new
// ParameterBarcodeData to the service's window. The context and the bitmap stay the
// caller's.
SavedPairingBitmap SaveMemDCToBitmap(HDC memoryDC, HBITMAP bitmap, const char* path);
