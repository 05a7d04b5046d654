/*
 * Paints packed Code 128 words as black bars and turns the finished bitmap into a BMP image.
 * DrawBarcode has to run first on the memory context; SaveMemDCToBitmap then reads the pixels into
 * one block holding header and pixels. That block is the source for both the optional file and the
 * record posted to ghServiceWnd. The two outputs are independent: a file that cannot be written
 * does not stop the record.
 */
#include "PairingBitmap.h"

#include <cstring>
#include <memory>

#include "HalyardGlobals.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

// The two headers take 14 and 40 bytes, the 54 that kPairingBitmapMaxPixels sets aside.
constexpr DWORD kFileHeaderSize = sizeof(BITMAPFILEHEADER);
constexpr DWORD kInfoHeaderSize = sizeof(BITMAPINFOHEADER);

struct BrushDeleter {
    void operator()(HBRUSH brush) const { DeleteObject(brush); }
};

// A locked moveable block: unlocked and freed together.
struct LockedBlock {
    HGLOBAL handle = nullptr;
    BYTE* bytes = nullptr;
    // Handles a block that was allocated but could not be locked: it is freed without an unlock.
    // Early returns in SaveMemDCToBitmap rely on this.
    ~LockedBlock() {
        if (bytes != nullptr) GlobalUnlock(handle);
        if (handle != nullptr) GlobalFree(handle);
    }
};

// Runs for any non-null handle, so INVALID_HANDLE_VALUE must be released from a FileHandle before
// it is destroyed.
struct FileCloser {
    void operator()(HANDLE file) const { CloseHandle(file); }
};
using FileHandle = std::unique_ptr<void, FileCloser>;

// A short write, as on a full disk, counts as failure even when WriteFile itself succeeds.
bool WriteAll(HANDLE file, const void* bytes, DWORD length) {
    DWORD written = 0;
    return WriteFile(file, bytes, length, &written, nullptr) && written == length;
}

}  // namespace

BOOL DrawBarcode(HDC hdc, const uint16_t* words, int32_t x, int32_t count, int32_t barHeight,
                 uint16_t moduleWidth) {
    VX_LOG_WARN("DrawBarcode:: Started. Count = {}", count);
    std::unique_ptr<HBRUSH__, BrushDeleter> black(CreateSolidBrush(RGB(0, 0, 0)));
    // FillRect leaves out the right and bottom edges, so the last painted row is barHeight + 8 and
    // a bar is exactly as wide as its element.
    RECT bar{0, 10, 0, barHeight + 9};
    auto widthOf = [moduleWidth](unsigned field) {
        // With a module width of 3, field 0 gives 3 pixels and field 3 gives 12. The result is cut
        // to 16 bits.
        return static_cast<uint16_t>((field + 1) * moduleWidth);
    };
    for (int32_t i = 0; i < count; ++i) {
        VX_LOG_WARN("DrawBarcode:: Processing = {}", i);
        for (int element = 0; element < 6; ++element) {
            const uint16_t width = widthOf((words[i] >> (2 * element)) & 3u);
            if (element % 2 == 0) {
                bar.left = x;
                bar.right = x + width;
                FillRect(hdc, &bar, black.get());
            }
            // Moves on for spaces too; they are skipped, not painted, so the background must
            // already be light.
            x += width;
        }
    }
    // The loop takes six elements from each word, so the stop symbol's seventh is still to be
    // drawn. It works only if the stop is the last word: its field 1 gives a bar two modules wide.
    const unsigned last = count > 0 ? (words[count - 1] >> 12) & 3u : 0;
    bar.left = x;
    bar.right = x + widthOf(last);
    FillRect(hdc, &bar, black.get());
    // Releasing the pointer first keeps the deleter from deleting the brush a second time.
    return DeleteObject(black.release());
}

SavedPairingBitmap SaveMemDCToBitmap(HDC memoryDC, HBITMAP bitmap, const char* path) {
    VX_LOG_WARN("SaveMemDCToBitmap:: Starting");
    SavedPairingBitmap saved;
    BITMAP described{};
    if (GetObjectA(bitmap, sizeof described, &described) != static_cast<int>(sizeof described)) {
        VX_LOG_ERROR("SaveMemDCToBitmap:: the bitmap cannot be read");
        return saved;
    }
    const int64_t width = described.bmWidth, height = described.bmHeight;
    // The product is taken in 64 bits so that it cannot overflow. This limit also keeps the sizes
    // below within a DWORD and the later copies within the record's data area.
    if (width <= 0 || height <= 0 || width * height > kPairingBitmapMaxPixels) {
        VX_LOG_ERROR("SaveMemDCToBitmap:: {} x {} pixels do not fit the record", width, height);
        return saved;
    }
    BITMAPINFOHEADER header{};
    header.biSize = kInfoHeaderSize;
    header.biWidth = described.bmWidth;
    header.biHeight = described.bmHeight;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    // Rows are padded to 4 bytes, which changes nothing at 32 bits per pixel: 233 pixels give 932
    // bytes.
    const DWORD stride = static_cast<DWORD>((width * 32 + 31) / 32 * 4);
    const DWORD pixels = stride * static_cast<DWORD>(height);

    LockedBlock block;
    // The pixels follow the info header directly, since this format has no colour table. The block
    // therefore matches the file's layout after the file header and can be written in one piece.
    block.handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kInfoHeaderSize + pixels);
    if (block.handle != nullptr) block.bytes = static_cast<BYTE*>(GlobalLock(block.handle));
    if (block.bytes == nullptr) {
        VX_LOG_ERROR("SaveMemDCToBitmap:: no memory for {} bytes", kInfoHeaderSize + pixels);
        return saved;
    }
    std::memcpy(block.bytes, &header, sizeof header);
    // Returns the number of rows copied, so anything but the full height is treated as a failure.
    if (GetDIBits(memoryDC, bitmap, 0, static_cast<UINT>(height), block.bytes + kInfoHeaderSize,
                  reinterpret_cast<LPBITMAPINFO>(block.bytes),
                  DIB_RGB_COLORS) != static_cast<int>(height)) {
        VX_LOG_ERROR("SaveMemDCToBitmap:: the bitmap's pixels cannot be read");
        return saved;
    }
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    // For 233 x 100 pixels this is 54 + 93200 = 93254 bytes.
    file.bfSize = kFileHeaderSize + kInfoHeaderSize + pixels;
    file.bfOffBits = kFileHeaderSize + kInfoHeaderSize;
    // Set before the outputs are tried, so a non-zero size says only that the image was made;
    // written and posted tell what became of it.
    saved.size = static_cast<int32_t>(file.bfSize);

    if (path != nullptr) {
        FileHandle out(CreateFileA(
            path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
            nullptr));
        // Released so that the closer does not run on it; the pointer is then null and the test
        // below reports the file as not written.
        if (out.get() == INVALID_HANDLE_VALUE) out.release();
        saved.written = out != nullptr && WriteAll(out.get(), &file, sizeof file) &&
                        WriteAll(out.get(), block.bytes, kInfoHeaderSize + pixels);
        if (!saved.written) VX_LOG_WARN("SaveMemDCToBitmap:: the file {} is not written", path);
    }

    // Memory from GMEM_FIXED has its address as its handle, so the pointer can be posted and later
    // given to GlobalFree as it is. The block has the record's full size whatever the image needs;
    // nDataLength tells how much is used.
    auto* record =
        static_cast<ParameterBarcodeData*>(GlobalAlloc(GMEM_FIXED, sizeof(ParameterBarcodeData)));
    if (record == nullptr) {
        VX_LOG_ERROR("SaveMemDCToBitmap:: no memory for the record");
        return saved;
    }
    record->dwType = PAIRING_BARCODE_BITMAP;
    record->nDataLength = saved.size;
    std::memcpy(record->Data, &file, sizeof file);
    std::memcpy(record->Data + sizeof file, block.bytes, kInfoHeaderSize + pixels);
    VX_LOG_WARN("SaveMemDCToBitmap:: POS_EVT_PROG_BAR event created and pushed into the queue.");
    // Posting returns before the message is handled, so after success the record belongs to the
    // receiver and must not be touched here. Only a failed post leaves it to be freed below.
    saved.posted =
        PostMessageA(ghServiceWnd, WM_VX_BT_PAIRING, reinterpret_cast<WPARAM>(record), 0) != FALSE;
    if (!saved.posted) {
        VX_LOG_ERROR("SaveMemDCToBitmap:: the record could not be posted");
        GlobalFree(record);
    }
    VX_LOG_WARN("SaveMemDCToBitmap:: Completed");
    return saved;
}
